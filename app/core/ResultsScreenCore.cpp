#include "app/core/ResultsScreenCore.h"

#include <chrono>
#include <cstdio>

#include "app/core/ProgressStripCore.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/RecoveryGraph.h"
#include "storage/DiskDevice.h"
#include "ui_toolkit/UiResManager.h"

namespace nvk::app {

ScanStartPlan PlanStartScan(int kind) {
  switch (kind) {
    case 0:
      return {0, DeepItem::Show, nullptr};
    case 1:
      return {1, DeepItem::Hide, "TipLostPartitonScan"};
    case 2:
    case 3:
      return {1, DeepItem::Hide, nullptr};
    default:
      return {0, DeepItem::Keep, nullptr};
  }
}

ScanOverAction PlanScanOver(uint32_t lastMode, bool stoppedByUser, uint32_t foundFiles) {
  if (lastMode != 0) return ScanOverAction::HideDeep;
  if (stoppedByUser) return ScanOverAction::EnableDeep;
  return foundFiles == 0 ? ScanOverAction::DeepScanNow : ScanOverAction::OfferDeepScan;
}

bool ShouldAskGoHome(uint32_t foundFiles, uint32_t lastMode, bool saved) {
  return foundFiles != 0 && lastMode != 4 && !saved;
}

std::string CheckedSizeText(const std::string& format, uint32_t count, uint64_t bytes) {
  double divisor = 1024.0;
  const char* unit = "KB";
  if (bytes > 1073741824ULL) {
    divisor = 1073741824.0;
    unit = "GB";
  } else if (bytes > 1048576ULL) {
    divisor = 1048576.0;
    unit = "MB";
  }
  const double value = static_cast<float>(static_cast<double>(bytes) / divisor);
  // The language file's format is used only when it has exactly the conversions given.
  int conversions = 0;
  bool ok = true;
  const char expected[3] = {'d', 'f', 's'};
  for (size_t i = 0; i < format.size() && ok; ++i) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && (format[j] == '.' || (format[j] >= '0' && format[j] <= '9'))) ++j;
    ok = j < format.size() && conversions < 3 &&
         (format[j] == expected[conversions] || (conversions == 0 && format[j] == 'u'));
    ++conversions;
    i = j;
  }
  const std::string fmt = ok && conversions == 3 ? format : "%u files (%.2f %s)";
  char buffer[512];
  std::snprintf(buffer, sizeof(buffer), fmt.c_str(), count, value, unit);
  return buffer;
}

ResultsScreenCore::ResultsScreenCore(RecoveryGraph& graph, CStripProgress& strip,
                                     IResultsHost& host,
                                     std::function<std::string(const char*)> text)
    : m_graph(graph), m_strip(strip), m_host(host), m_text(std::move(text)) {
  if (!m_text) m_text = [](const char* key) { return CUiResManager::Instance().GetString(key); };
  m_sizeThread = std::thread(&ResultsScreenCore::SizeThread, this);
}

ResultsScreenCore::~ResultsScreenCore() { StopSizeThread(); }

void ResultsScreenCore::StopSizeThread() {
  {
    std::lock_guard<std::mutex> guard(m_sizeLock);
    m_closing = true;
  }
  m_sizeWake.notify_all();
  if (m_sizeThread.joinable()) m_sizeThread.join();
}

bool ResultsScreenCore::RunBusy(const char* key, std::function<void()> work) {
  m_busyWork.fetch_add(1);
  const bool started = m_host.RunBehindBusyTip(key, [this, work = std::move(work)] {
    work();
    m_busyWork.fetch_sub(1);
  });
  if (!started) m_busyWork.fetch_sub(1);
  return started;
}

void ResultsScreenCore::ClearForScan() {
  m_saved = false;
  {
    std::lock_guard<std::mutex> guard(m_sizeLock);
    m_sizeText.clear();
    m_droppedText.clear();
  }
  m_recoverEnabled.store(false);
  m_homeEnabled.store(false);
  m_deepEnabled.store(false);
}

static uint64_t DeviceBytesOf(RecoveryGraph& graph) {
  IStorageDevice* device = graph.GetFirstSelectedId();
  if (!device) return 0;
  const uint64_t sectors = device->GetTotalSectors();
  const uint64_t size = device->GetSectorSize();
  return size != 0 && sectors > UINT64_MAX / size ? UINT64_MAX : sectors * size;
}

int ResultsScreenCore::StartScan(int kind) {
  const ScanStartPlan plan = PlanStartScan(kind);
  if (plan.deep == DeepItem::Show) m_deepShown.store(true);
  if (plan.deep == DeepItem::Hide) m_deepShown.store(false);
  if (plan.tip) m_host.ShowTip(plan.tip);
  // The strip is ready before the worker can report: a first report never meets a stale flag.
  m_strip.PrepareScan(DeviceBytesOf(m_graph), plan.mode);
  m_graph.bDeviceLost.store(0);
  ClearForScan();
  {
    std::lock_guard<std::mutex> walk(m_walkLock);
    m_graph.DoScan(plan.mode);
  }
  m_host.BrowserRefresh();
  m_host.Invalidate();
  return 0;
}

void ResultsScreenCore::OnScanOver() {
  if (m_shutDown || m_graph.bClosing.load() != 0 || m_graph.bDeviceLost.load() != 0) {
    // The scan ended because its disk went away or the program closes: no complete scan of a
    // disk that is gone, and no offer of one.
    m_deepShown.store(false);
    m_deepEnabled.store(false);
    m_homeEnabled.store(true);
    m_host.Invalidate();
    return;
  }
  const uint32_t mode = m_graph.GetScanMode();
  const ScanOverAction action =
      PlanScanOver(mode, m_strip.Model().StoppedByUser(), m_graph.dwFileCount.load());
  switch (action) {
    case ScanOverAction::DeepScanNow:
      m_deepShown.store(false);
      DeepScan();
      return;
    case ScanOverAction::OfferDeepScan:
      m_endBoxOpen.store(true);
      m_host.Ask("canDeepScan", 64);
      m_endBoxOpen.store(false);
      // A disk lost while the offer showed leaves nothing to scan completely.
      m_deepEnabled.store(m_graph.bDeviceLost.load() == 0);
      break;
    case ScanOverAction::EnableDeep:
      m_deepEnabled.store(true);
      break;
    case ScanOverAction::HideDeep:
      m_deepShown.store(false);
      break;
  }
  m_homeEnabled.store(true);
  m_host.Invalidate();
}

int ResultsScreenCore::DeepScan() {
  if (m_graph.dwLossReason.load() != 0) return -1;
  if (m_shutDown || m_graph.bClosing.load() != 0 || m_graph.bDeviceLost.load() != 0) return -1;
  m_host.BrowserReset();
  {
    // The size thread walks the trees released here only under this lock.
    std::lock_guard<std::mutex> walk(m_walkLock);
    m_graph.ReleaseController(1);
    m_strip.PrepareScan(DeviceBytesOf(m_graph), kScanModeComplete);
    m_graph.DoScan(kScanModeComplete);
  }
  m_saved = false;
  {
    std::lock_guard<std::mutex> guard(m_sizeLock);
    m_sizeText.clear();
    m_droppedText.clear();
  }
  m_deepShown.store(false);
  m_recoverEnabled.store(false);
  m_homeEnabled.store(false);
  m_host.Invalidate();
  m_host.ShowTip("TipDeep");
  return 0;
}

int ResultsScreenCore::GoHome() {
  if (ShouldAskGoHome(m_graph.dwFileCount.load(), m_graph.GetScanMode(), m_saved) &&
      m_host.Ask("whetherGoHome", 36) != 1)
    return -1;
  auto clear = [this] {
    m_host.BrowserReset();
    std::lock_guard<std::mutex> guard(m_sizeLock);
    m_sizeText.clear();
    m_droppedText.clear();
  };
  if (m_graph.GetScanMode() != kScanModeDeleted) {
    m_busy.store(1);
    const bool started = RunBusy("Wait4GoHome", [this, clear] {
      clear();
      ReleaseResults(true);
      m_busy.store(0);
    });
    if (!started) {
      clear();
      ReleaseResults(true);
      m_busy.store(0);
    }
  } else {
    m_busy.store(0);
    clear();
    ReleaseResults(false);
  }
  m_recoverEnabled.store(false);
  m_anyChecked.store(false);
  m_graph.SelectPartition(nullptr, 0);
  m_host.ForwardHome();
  return 0;
}

void ResultsScreenCore::ReleaseResults(bool wait) {
  // A walk of the size thread in progress ends first: roots that are not a controller's (a
  // loaded result) are freed by the release itself.
  std::lock_guard<std::mutex> walk(m_walkLock);
  m_graph.ReleaseController(wait ? 1 : 0);
}

int ResultsScreenCore::Search(const std::string& text) {
  if (text.empty()) return -1;
  m_busy.store(1);
  const std::string query = text;
  const bool started = RunBusy("", [this, query] {
    m_host.BrowserSearch(query);
    m_busy.store(0);
  });
  if (!started) {
    // Later busy tips would otherwise think a worker still runs.
    m_busy.store(0);
    return -2;
  }
  return 0;
}

void ResultsScreenCore::OnScanFinished(uint64_t wParam, uint64_t /*lParam*/) {
  if (m_graph.bClosing.load() != 0) return;
  if (wParam != 0) {
    m_host.HideTip();
    if (m_busy.load() == 1) return;
    m_busy.store(1);
  } else {
    m_busy.store(0);
  }
}

void ResultsScreenCore::OnSelectionChanged(bool anyChecked) {
  m_anyChecked.store(anyChecked);
  m_recoverEnabled.store(anyChecked);
  {
    std::lock_guard<std::mutex> guard(m_sizeLock);
    m_sizeSignal = true;
  }
  m_sizeWake.notify_all();
}

int ResultsScreenCore::OnDeviceLost(bool visible, const std::function<bool()>& diskAnswers) {
  if (m_graph.GetFirstSelected() == nullptr) return -2;
  if (diskAnswers()) return 0;
  if (!visible) return -4;
  if (m_graph.bDeviceLost.load() != 0) return 0;
  const bool scanEnded = !m_graph.IsWorkerRunning();
  m_graph.bDeviceLost.store(1);
  m_graph.CancelScan();
  // A scan that did not come to its end stopped; one that did keeps its outcome: the loss after
  // it does not turn "Scan completed" into "Scan stopped".
  if (!scanEnded) m_strip.StopForDeviceLoss();
  m_deepEnabled.store(false);
  // One box at a time, one outcome: while the scan's end is being told, the loss adds no second
  // box over it (the complete scan it offers is withdrawn).
  if (!m_endBoxOpen.load()) m_host.Ask("LostDevice", 0);
  m_host.PumpUntil([this] { return !m_graph.IsWorkerRunning(); });
  m_deepShown.store(false);
  return 0;
}

void ResultsScreenCore::Shutdown() {
  if (m_shutDown) return;
  m_shutDown = true;
  // The size thread ends first: it must not walk result trees that are let go below.
  StopSizeThread();
  m_graph.SetDirectoryTree(nullptr);
  m_graph.CancelScan();
  m_strip.UserStop(false);
  // Work behind a busy tip (going home, a search) empties the browser and releases the results
  // itself: it ends before this thread touches them.
  m_host.PumpUntil([this] { return !m_graph.IsWorkerRunning() && m_busyWork.load() == 0; });
  m_host.BrowserReset();
  // A busy tip still open (the end of a scan) waits for a message that closing no longer
  // handles: it closes now.
  m_busy.store(0);
}

std::string ResultsScreenCore::SizeText() const {
  std::lock_guard<std::mutex> guard(m_sizeLock);
  return m_sizeText;
}

void ResultsScreenCore::SetDroppedText(std::string text) {
  std::lock_guard<std::mutex> guard(m_sizeLock);
  m_droppedText = std::move(text);
}

std::string ResultsScreenCore::DroppedText() const {
  std::lock_guard<std::mutex> guard(m_sizeLock);
  return m_droppedText;
}

namespace {

// The checked files under a root and their bytes, read only: the roots' own counts belong to
// whoever recounts them on their own thread (the export does).
void CountCheckedUnder(CFileNode* root, uint64_t* files, uint64_t* bytes) {
  std::vector<CFileNode*> stack{root};
  while (!stack.empty()) {
    CFileNode* node = stack.back();
    stack.pop_back();
    if (IFileProperties* p = node->GetProperties();
        p != nullptr && (p->GetAttributes() & kAttrDirectory) == 0 && node->GetSelectState() == kSelected) {
      *files += 1;
      *bytes = AddSizes(*bytes, p->GetSize());
    }
    for (CFileNode* child = node->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
      stack.push_back(child);
    }
  }
}

}  // namespace

bool ResultsScreenCore::WalkChecked(uint32_t* count, uint64_t* bytes) {
  // Releases made by this screen wait for the walk; any other release leaves the nodes alive
  // while the controller taken below is held.
  std::lock_guard<std::mutex> walk(m_walkLock);
  // The worker changes the trees without a lock while it runs: read them only while it is
  // parked in a pause or has ended.
  if (m_graph.IsWorkerRunning() && m_strip.GetParkedThreads() == 0) {
    m_deferrals.fetch_add(1);
    return false;
  }
  const std::shared_ptr<IRecoveryController> held = m_graph.AcquireController();
  std::vector<CFileNode*> roots = m_graph.GetRoots();
  // Roots taken while another controller came in belong to that one, which is not held: again
  // at the next wake.
  if (held != m_graph.AcquireController()) return false;
  if (roots.empty()) return false;
  m_walks.fetch_add(1);
  if (m_walkHook) m_walkHook();
  uint64_t files = 0;
  uint64_t total = 0;
  for (CFileNode* root : roots) {
    if (!root->IsFileSystemNode()) continue;
    CountCheckedUnder(root, &files, &total);
  }
  *count = files > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(files);
  *bytes = total;
  return true;
}

void ResultsScreenCore::SizeThread() {
  std::unique_lock<std::mutex> guard(m_sizeLock);
  bool pending = false;
  while (!m_closing && m_graph.bClosing.load() == 0) {
    m_sizeWake.wait_for(guard, std::chrono::milliseconds(1000),
                        [this] { return m_sizeSignal || m_closing; });
    if (m_closing) break;
    // One walk answers every signal that came before it.
    pending = pending || m_sizeSignal;
    m_sizeSignal = false;
    if (!pending) continue;
    guard.unlock();
    std::string text;
    bool done = true;
    if (m_anyChecked.load()) {
      uint32_t count = 0;
      uint64_t bytes = 0;
      done = WalkChecked(&count, &bytes);
      if (done) text = CheckedSizeText(m_text("SelectedFileTip"), count, bytes);
    }
    guard.lock();
    if (!done) continue;  // again at the next wake, once the worker parked or ended
    pending = false;
    m_sizeText = text;
    guard.unlock();
    m_host.SizeTextChanged();
    guard.lock();
  }
}

}  // namespace nvk::app
