/*
 * Runs one scan at a time on a worker thread and owns its results until they are released. DoScan
 * ends the previous worker and starts a new one, which frees the old results, runs a controller
 * over each selected location and computes the totals. Builders report through a DetourTree, a
 * proxy that can be cut off from the browser tree while a controller still holds it. m_opLock
 * serialises starting, stopping and releasing and is taken before m_lock, which guards the
 * driver's fields; m_rootsLock guards the root list and is never requested while m_lock is held.
 */
#include "model/scan/RecoveryGraph.h"
#include "platform/MountTable.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>

#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/DirectoryTreeBuilder.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanOptions.h"
#include "platform/ThreadStart.h"

namespace {


constexpr uint64_t kLiveSizeLimit = 2147483648ull;
constexpr size_t kMaxNameLength = 259;
// A worker or clean-up still running after this long is waited for further, and counted.
constexpr auto kWatchdog = std::chrono::seconds(30);

std::atomic<uint64_t> g_waitTimeouts{0};

// Callers read the size through GetProperties() right after a true result, so a node without
// properties has to give false here.
bool IsCountedFile(CFileNode* pNode) {
  if (pNode == nullptr || pNode->GetProperties() == nullptr) return false;
  return (pNode->GetProperties()->GetAttributes() & kAttrDirectory) == 0;
}

// Nodes of a result tree read from a scan-result file belong to the driver: children are
// collected before their parent goes.
void DeleteSubtree(CFileNode* pRoot) {
  // An explicit stack instead of recursion, so a deep tree cannot exhaust the call stack. With
  // children A and B under the root and C under A, B goes first, then A (after C was pushed), then
  // C, and the root last.
  std::vector<CFileNode*> pending;
  for (CFileNode* child = pRoot->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
    pending.push_back(child);
  }
  while (!pending.empty()) {
    CFileNode* node = pending.back();
    pending.pop_back();
    for (CFileNode* child = node->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
      pending.push_back(child);
    }
    if (node->IsFileSystemNode()) {
      DeleteFileSystemNode(static_cast<CFileSystemNode*>(node));
    } else {
      DeleteFileNode(node);
    }
  }
  if (pRoot->IsFileSystemNode()) {
    DeleteFileSystemNode(static_cast<CFileSystemNode*>(pRoot));
  } else {
    DeleteFileNode(pRoot);
  }
}

}  // namespace

// ---- the proxy ----

int RecoveryGraph::DetourTree::SetRootName(const char* pszName) {
  // The pointer is loaded once and that copy is both tested and used, so a detach in between
  // cannot turn it into null. A detached proxy answers 0 and drops the call.
  IFileSelTree* target = pTarget.load();
  return target == nullptr ? 0 : target->SetRootName(pszName);
}

// Forwards the nodes and counts only those the target put into accepted. This happens in the
// deleted mode alone; otherwise files are counted by the visitor that AddRoot passes on, or by
// ComputeTotals at the end.
int RecoveryGraph::DetourTree::AddNodes(std::vector<CFileNode*>* pNodes, uint32_t dwExtra) {
  IFileSelTree* target = pTarget.load();
  if (target == nullptr) return 0;
  accepted.clear();
  const int rc = target->AddNodesEx(pNodes, &accepted, dwExtra);
  RecoveryGraph* graph = pGraph.load();
  if (graph != nullptr && graph->dwScanMode.load() == kScanModeDeleted) {
    for (CFileNode* node : accepted) {
      if (!IsCountedFile(node)) continue;
      const uint64_t size = node->GetProperties()->GetSize();
      graph->dwFileCount.fetch_add(1);
      graph->u64FoundBytes2.fetch_add(size);
      graph->u64FoundBytes.fetch_add(size);
    }
  }
  return rc;
}

// The driver records the root before the browser sees it, so ComputeTotals and the later release
// can find it. With no target the root is not recorded either.
int RecoveryGraph::DetourTree::AddRoot(CFileNode* pRoot, BOOL bWalk) {
  IFileSelTree* target = pTarget.load();
  if (target == nullptr || pRoot == nullptr) return 0;
  if (RecoveryGraph* graph = pGraph.load()) graph->AddRoot(pRoot);
  return target->AddRootEx(pRoot, &RecoveryGraph::CountFileVisitor, this, bWalk);
}

// Unlike AddRoot this works on a detached proxy too: the driver's list must drop the root even
// when no browser is attached.
int RecoveryGraph::DetourTree::RemoveRoot(CFileNode* pRoot) {
  if (RecoveryGraph* graph = pGraph.load()) graph->RemoveRoot(pRoot);
  IFileSelTree* target = pTarget.load();
  return target == nullptr ? 0 : target->RemoveRoot(pRoot);
}

void RecoveryGraph::DetourTree::OnFileFound(CFileNode* pNode) {
  RecoveryGraph* graph = pGraph.load();
  if (graph == nullptr || !IsCountedFile(pNode)) return;
  graph->u64LiveFileCount.fetch_add(1);
  const uint64_t size = pNode->GetProperties()->GetSize();
  // A larger file still raises the file count but adds no bytes: 2147483648 bytes are added,
  // 2147483649 are not.
  if (size <= kLiveSizeLimit) graph->u64LiveBytes.fetch_add(size);
}

void RecoveryGraph::DetourTree::UpdateNode(CFileNode* pNode) {
  if (IFileSelTree* target = pTarget.load()) target->UpdateNode(pNode);
}

// The context is the proxy, not the driver, so a proxy whose driver is gone gives false instead of
// touching freed counters. Directories give true without being counted; a counted file gives false
// once bAbortWalk is set.
bool RecoveryGraph::CountFileVisitor(CFileNode* pNode, void* pContext) {
  if (pNode == nullptr || pContext == nullptr || pNode->GetProperties() == nullptr) return false;
  if ((pNode->GetProperties()->GetAttributes() & kAttrDirectory) != 0) return true;
  RecoveryGraph* graph = static_cast<DetourTree*>(pContext)->GetGraph();
  if (graph == nullptr) return false;
  const uint64_t size = pNode->GetProperties()->GetSize();
  graph->dwFileCount.fetch_add(1);
  graph->u64FoundBytes2.fetch_add(size);
  graph->u64FoundBytes.fetch_add(size);
  return graph->bAbortWalk.load() == 0;
}

// ---- the driver ----

RecoveryGraph* RecoveryGraph::GetInstance() {
  // Built on the first call, which the language makes thread-safe, and destroyed at program exit,
  // where the destructor waits for the threads.
  static RecoveryGraph instance;
  return &instance;
}

RecoveryGraph::RecoveryGraph()
    : m_detour(std::make_shared<DetourTree>(this)), m_factory(CreateRecoveryController) {}

RecoveryGraph::~RecoveryGraph() {
  // The worker goes first because it uses the members and could still produce results. Clean-up
  // threads started by earlier releases are joined last; a std::thread destroyed while joinable
  // would end the program.
  StopWorker();
  ReleaseController(1);
  JoinCleanups();
  std::lock_guard<std::mutex> guard(m_lock);
  // A controller a recovery job still holds may outlive the driver: its proxy forgets it.
  if (m_detour) m_detour->SetGraph(nullptr);
}

uint32_t RecoveryGraph::SetFilter(uint32_t dwMask) {
  filter.SetMask(dwMask);
  return dwMask;
}

// A location is appended; null instead clears the whole selection, its path keys and the counters.
// An extra value of 0xFFFFFFFF leaves the stored one as it was. The holder, when given, is kept
// until the selection is cleared.
int RecoveryGraph::SelectPartition(LocationRecord* pLocation, uint32_t dwExtra,
                                   std::shared_ptr<const void> holder) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (pLocation != nullptr) {
    if (dwExtra != 0xFFFFFFFFu) dwSelectionExtra = dwExtra;
    lstSelection.push_back(pLocation);
    if (holder) m_selectionHolders.push_back(std::move(holder));
    bNothingSelected.store(0);
    return 0;
  }
  lstSelection.clear();
  m_selectionHolders.clear();
  setPathKeys.clear();
  dwFileCount.store(0);
  u64FoundBytes.store(0);
  u64FoundBytes2.store(0);
  u64LiveFileCount.store(0);
  u64LiveBytes.store(0);
  bAbortWalk.store(0);
  bNothingSelected.store(1);
  strLocationName.clear();
  return 0;
}

IStorageDevice* RecoveryGraph::GetFirstSelectedId() {
  std::lock_guard<std::mutex> guard(m_lock);
  return lstSelection.empty() ? nullptr : lstSelection.front()->device;
}

LocationRecord* RecoveryGraph::GetFirstSelected() {
  std::lock_guard<std::mutex> guard(m_lock);
  return lstSelection.empty() ? nullptr : lstSelection.front();
}

int RecoveryGraph::AddSelectionKey(const std::string& strPath) {
  std::lock_guard<std::mutex> guard(m_lock);
  setPathKeys.insert(strPath);
  return 0;
}

// Outside the deleted mode the set is left untouched and the result is still 0, so the caller
// should pass an empty set.
int RecoveryGraph::GetDeletedScanSelection(std::set<std::string>* pOut) {
  if (pOut == nullptr) return 0;
  std::lock_guard<std::mutex> guard(m_lock);
  if (dwScanMode.load() == kScanModeDeleted) *pOut = setPathKeys;
  return 0;
}

int RecoveryGraph::SetWindows(IProgressStrip* progress, HWND hWindow) {
  std::lock_guard<std::mutex> guard(m_lock);
  pProgress = progress;
  hResultWindow = hWindow;
  return 0;
}

int RecoveryGraph::SetDirectoryTree(IFileSelTree* pTree) {
  std::lock_guard<std::mutex> guard(m_lock);
  pDirectoryTree = pTree;
  return 0;
}

int RecoveryGraph::GetDirectoryTree(IFileSelTree** ppTree) {
  if (ppTree == nullptr) return -1;
  std::lock_guard<std::mutex> guard(m_lock);
  *ppTree = pDirectoryTree;
  return 0;
}

int RecoveryGraph::AddRoot(CFileNode* pRoot) {
  if (pRoot == nullptr || pRoot->GetFileSystemType() > kFsNone) return -1;
  std::lock_guard<std::mutex> guard(m_rootsLock);
  // A root reported twice is kept once; a second entry would make ComputeTotals count its files
  // twice and DeleteSubtree free it twice.
  if (std::find(lstRoots.begin(), lstRoots.end(), pRoot) == lstRoots.end()) lstRoots.push_back(pRoot);
  return 0;
}

int RecoveryGraph::RemoveRoot(CFileNode* pRoot) {
  if (pRoot == nullptr || pRoot->GetFileSystemType() > kFsNone) return -1;
  std::lock_guard<std::mutex> guard(m_rootsLock);
  lstRoots.erase(std::remove(lstRoots.begin(), lstRoots.end(), pRoot), lstRoots.end());
  return 0;
}

std::vector<CFileNode*> RecoveryGraph::GetRoots() {
  std::lock_guard<std::mutex> guard(m_rootsLock);
  return lstRoots;
}

// The raw pointer is protected only during the call. A caller that uses the controller while a
// release or a new scan is possible needs AcquireController, whose shared pointer keeps it alive.
IRecoveryController* RecoveryGraph::GetController() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_controller.get();
}

std::shared_ptr<IRecoveryController> RecoveryGraph::AcquireController() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_controller;
}

// The next DoScan replaces the proxy, so this pointer must not be kept across scans.
IDirectoryTree* RecoveryGraph::GetDetour() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_detour.get();
}

// Stays true through the padding and the strip's OnScanEnded, since done is set after both.
bool RecoveryGraph::IsWorkerRunning() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_job && !m_job->done;
}

void RecoveryGraph::SetClosing() {
  bClosing.store(1);
  std::lock_guard<std::mutex> guard(m_lock);
  m_wake.notify_all();
}

void RecoveryGraph::SetControllerFactoryForTest(std::function<IRecoveryController*(uint32_t)> factory) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_factory = factory ? std::move(factory) : std::function<IRecoveryController*(uint32_t)>(CreateRecoveryController);
}

void RecoveryGraph::SetPadForTest(uint32_t minScanMs, uint32_t padMs) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_minScanMs = minScanMs;
  m_padMs = padMs;
}

uint64_t RecoveryGraph::GetWaitTimeouts() { return g_waitTimeouts.load(); }

// The label is read with a bound because it may fill its array without a terminator. A label DATA
// gives "DATA (E:)" for drive letter E and "DATA (*:)" for letter 0; a mount point wins over an
// image name, and that over the letter.
std::string RecoveryGraph::LocationName(const LocationRecord& record) {
  std::string name(record.label, strnlen(record.label, sizeof(record.label)));
  name += " (";
  if (!record.mountPoint.empty()) {
    // Shown, never used as a path: bytes that are no UTF-8 become '?'.
    name += nvk::platform::CleanPathText(record.mountPoint);
    name += ")";
  } else if (!record.imageName.empty()) {
    name += nvk::platform::CleanPathText(record.imageName);
    name += ")";
  } else {
    name += record.driveLetter != 0 ? record.driveLetter : '*';
    name += ":)";
  }
  if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
  return name;
}

// Returns -1 when no controller exists yet, but the job's cancel flag is set all the same and
// RunScan passes it on once the controller is there.
int RecoveryGraph::CancelScan() {
  std::lock_guard<std::mutex> guard(m_lock);
  const bool hadController = m_controller != nullptr;
  CancelWorkerLocked();
  if (!hadController) return -1;
  m_controller->Cancel();
  return 0;
}

// The caller holds m_lock. Stop is called under it, so a strip must not call back into the driver
// from Stop.
void RecoveryGraph::CancelWorkerLocked() {
  if (!m_job || m_job->done) return;
  m_job->cancel.store(true);
  if (m_controller) m_controller->Cancel();
  // A paused worker wakes; a running one stops at its next chunk or entry.
  if (pProgress != nullptr) pProgress->Stop();
  m_wake.notify_all();
}

int RecoveryGraph::Pause(BOOL bPause) {
  IProgressStrip* strip;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    strip = pProgress;
  }
  if (strip == nullptr) return -1;
  if (bPause) {
    // State 1 is a running scan and 2 a paused one. bPaused notes that the pause came through
    // here, and without it the resume branch does nothing.
    if (strip->GetState() == 1) {
      bPaused.store(1);
      strip->Pause();
    }
  } else if (bPaused.load() == 1) {
    strip->Resume();
    bPaused.store(0);
  }
  return 0;
}

// Polls every millisecond until a scan thread is really blocked, as the paused state alone does
// not mean the worker has stopped changing the trees. True also when no worker runs; false when
// there is no strip or the pause was lifted. The pump runs with no lock held.
bool RecoveryGraph::WaitUntilParked(const std::function<void()>& pump) {
  for (;;) {
    if (!IsWorkerRunning()) return true;
    IProgressStrip* strip;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      strip = pProgress;
    }
    if (strip == nullptr || strip->GetState() != 2) return false;
    if (strip->GetParkedThreads() > 0) return true;
    if (pump) pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The caller holds m_opLock. The proxy is detached before the cancel, so calls that start later no
// longer reach the browser.
void RecoveryGraph::StopAndJoin() {
  std::thread worker;
  std::shared_ptr<ScanJob> job;
  {
    std::unique_lock<std::mutex> guard(m_lock);
    if (m_detour) m_detour->SetTarget(nullptr);
    CancelWorkerLocked();
    job = m_job;
    worker = std::move(m_worker);
    while (job && !job->done) {
      // The timeout only counts and the wait goes on, because the worker still uses this object. A
      // worker that needs 95 seconds adds 3 to the counter, at 30, 60 and 90 seconds.
      if (!m_wake.wait_for(guard, kWatchdog, [&job] { return job->done; })) {
        g_waitTimeouts.fetch_add(1);
      }
    }
  }
  if (worker.joinable()) worker.join();
}

int RecoveryGraph::StopWorker() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // The worker's own call: it is about to end by itself.
    if (m_job && !m_job->done && std::this_thread::get_id() == m_workerId) return 0;
  }
  // Taken only after the check above: another thread may hold m_opLock while it waits for this
  // very worker, and both would then wait for ever.
  std::lock_guard<std::mutex> op(m_opLock);
  StopAndJoin();
  return 0;
}

int RecoveryGraph::DoScan(uint32_t dwMode) {
  std::lock_guard<std::mutex> op(m_opLock);
  StopAndJoin();
  JoinCleanups();
  std::lock_guard<std::mutex> guard(m_lock);
  dwScanMode.store(dwMode);
  dwFileCount.store(0);
  u64FoundBytes.store(0);
  u64FoundBytes2.store(0);
  u64LiveFileCount.store(0);
  u64LiveBytes.store(0);
  bAbortWalk.store(0);
  bPaused.store(0);
  // A proxy per scan: a controller that outlives its scan (held by a recovery job) keeps its
  // own, detached one.
  if (m_detour) m_detour->SetTarget(nullptr);
  m_detour = std::make_shared<DetourTree>(this);
  // The roots of an earlier import stay the driver's until they are released (a scan's worker
  // releases them first).
  if (dwMode == kScanModeImported) {
    // An import has no worker or controller. This flag makes the driver the owner of the roots
    // that arrive, so that ReleaseResults frees their nodes.
    m_importStarted = true;
    m_detour->SetTarget(pDirectoryTree);
    return 0;
  }
  auto job = std::make_shared<ScanJob>();
  job->mode = dwMode;
  try {
    // Started while m_lock is held: the worker's first step takes that lock, so it cannot run on
    // before m_job and m_workerId are set. StopAndJoin has emptied m_worker; assigning over a
    // joinable thread would end the program.
    m_worker = nvk::platform::StartThread(&RecoveryGraph::Worker, this, job, m_detour);
  } catch (const std::system_error&) {
    return -1;
  }
  m_job = job;
  m_workerId = m_worker.get_id();
  return 0;
}

void RecoveryGraph::Worker(std::shared_ptr<ScanJob> job, std::shared_ptr<DetourTree> detour) {
  IProgressStrip* strip;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    strip = pProgress;
  }
  // The headless strip forgets an earlier stop here, but job->cancel still holds it and RunScan
  // tests that flag.
  if (strip != nullptr) strip->OnScanStarting();
  // The previous results go first, on this thread: nothing here waits for another worker.
  ReleaseResults(TakeResults());
  const auto start = std::chrono::steady_clock::now();
  const uint32_t rc = RunScan(job, detour);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  PadWait(job, static_cast<uint32_t>(std::min<int64_t>(elapsed.count(), UINT32_MAX)));
  const bool cancelled = job->cancel.load();
  // After a cancel or on closing the counters keep what was gathered during the scan.
  if (bClosing.load() == 0 && !cancelled) ComputeTotals();
  // Called without m_lock, so the strip may query the driver, and before done is set, so whoever
  // sees the job done knows the strip was told.
  if (strip != nullptr) strip->OnScanEnded(rc, cancelled);
  std::lock_guard<std::mutex> guard(m_lock);
  job->done = true;
  m_wake.notify_all();
}

uint32_t RecoveryGraph::RunScan(const std::shared_ptr<ScanJob>& job,
                                const std::shared_ptr<DetourTree>& detour) {
  std::function<IRecoveryController*(uint32_t)> factory;
  IProgressStrip* strip;
  IFileSelTree* browser;
  std::vector<LocationRecord*> selection;
  std::set<std::string> keys;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Copied so that the long scan runs without m_lock. Only pointers to the locations are copied,
    // so the records must stay alive until the last Run returns.
    factory = m_factory;
    strip = pProgress;
    browser = pDirectoryTree;
    selection = lstSelection;
    keys = setPathKeys;
  }
  u64DroppedEntries.store(0);
  dwDroppedPartitions.store(0);
  IRecoveryController* raw = factory ? factory(job->mode) : nullptr;
  if (raw == nullptr) return kDriverNoController;
  if (raw->Init(&filter) != 1) {
    // No shared pointer owns the controller yet, so it has to be released by hand.
    raw->Release();
    return kDriverInitRefused;
  }
  // The proxy lives as long as the controller whose builders report through it.
  std::shared_ptr<IRecoveryController> controller(raw, [detour](IRecoveryController* p) { p->Release(); });
  CScanOptions* options = GetScanOptions();
  // Clears the flag that Stop of an earlier scan left set, which would otherwise carry over into
  // this one.
  options->bStopCarving.store(0);
  options->ReloadScanRaw();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // A stop that came first detached the proxy for good.
    if (!job->cancel.load()) detour->SetTarget(browser);
  }
  if (job->mode == kScanModeDeleted && browser != nullptr) {
    for (const std::string& key : keys) browser->AddPathFilter(key);
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_controller = controller;
    // A cancel that came before the controller existed reaches it now.
    if (job->cancel.load()) controller->Cancel();
  }
  uint32_t rc = 0;
  for (LocationRecord* location : selection) {
    if (job->cancel.load()) break;
    const std::string name = LocationName(*location);
    controller->SetPartition(static_cast<uint32_t>(location->fileSystemType), name.c_str());
    const uint32_t one = controller->Run(location->device, strip, detour.get(), name.c_str(),
                                         dwLossReason.load());
    // The first failure is kept and the remaining locations are still scanned: results 0, 0x4D0001
    // and 0x5C0012 give 0x4D0001.
    if (rc == 0) rc = one;
  }
  // The builders' bounds were only logged: the user hears of what they left out.
  {
    uint64_t entries = 0;
    uint64_t partitions = 0;
    for (IDirecotryTreeBuilder* builder : controller->GetAllTreeBuilders()) {
      const CTreeBuilderCapReport caps = GetTreeBuilderCapReport(builder);
      // The sum stops at the maximum instead of wrapping: with 5 left below UINT64_MAX, adding 10
      // gives UINT64_MAX.
      entries = caps.droppedEntries > UINT64_MAX - entries ? UINT64_MAX : entries + caps.droppedEntries;
      partitions += caps.droppedPartitionTypes.size();
    }
    u64DroppedEntries.store(entries);
    dwDroppedPartitions.store(static_cast<uint32_t>(std::min<uint64_t>(partitions, UINT32_MAX)));
  }
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // The results may have been taken during the run, and the global must not then point to a
    // controller the driver no longer keeps.
    if (m_controller == controller) g_pCurrentRecoveryController = controller.get();
  }
  return rc;
}

// A short scan waits the full pad, not the rest of the minimum: with a minimum of 500 ms and a pad
// of 1500 ms, a scan of 200 ms waits 1500 ms more and one of 500 ms none. A cancel or closing ends
// the wait early.
void RecoveryGraph::PadWait(const std::shared_ptr<ScanJob>& job, uint32_t elapsedMs) {
  std::unique_lock<std::mutex> guard(m_lock);
  if (elapsedMs >= m_minScanMs || m_padMs == 0) return;
  // Closing may also be written straight into the field: it is looked at every 100 ms.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_padMs);
  while (!job->cancel.load() && bClosing.load() == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    m_wake.wait_for(guard, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(100)));
  }
}

int RecoveryGraph::ComputeTotals() {
  std::lock_guard<std::mutex> roots(m_rootsLock);
  bool recount;
  IProgressStrip* strip;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // With path keys in the deleted mode the running counters stand, since they count the nodes
    // the browser accepted. Otherwise the sums from the file-system roots replace them.
    recount = dwScanMode.load() == kScanModeComplete ||
              (dwScanMode.load() == kScanModeDeleted && setPathKeys.empty());
    strip = pProgress;
  }
  if (recount) {
    uint32_t files = 0;
    uint64_t bytes = 0;
    for (CFileNode* root : lstRoots) {
      if (!root->IsFileSystemNode()) continue;
      auto* fs = static_cast<CFileSystemNode*>(root);
      fs->RecountStats();
      CFileSystemStats stats;
      fs->GetStats(&stats);
      files += stats.fileCount;
      bytes = AddSizes(bytes, stats.totalBytes);
    }
    dwFileCount.store(files);
    u64FoundBytes.store(bytes);
    u64FoundBytes2.store(bytes);
  }
  // m_rootsLock is still held, so the strip must not call GetRoots, AddRoot or RemoveRoot on this
  // thread from here.
  return strip != nullptr ? strip->PostScanStateChanged() : 0;
}

// Moves everything out of the driver under its locks, so that each result is released by one
// caller only and the slow freeing needs no lock. The two locks are taken one after the other, not
// nested.
RecoveryGraph::Results RecoveryGraph::TakeResults() {
  Results results;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    results.controller = std::move(m_controller);
    m_controller.reset();
    results.browser = pDirectoryTree;
    results.mode = dwScanMode.load();
    results.ownsRoots = m_importStarted;
    m_importStarted = false;
    g_pCurrentRecoveryController = nullptr;
  }
  {
    std::lock_guard<std::mutex> roots(m_rootsLock);
    results.roots.swap(lstRoots);
  }
  return results;
}

// Uses only what Results carries, which lets it run on a clean-up thread. Roots of a scan are not
// deleted here because they live in the controller's builders; only an import's roots are freed
// node by node.
void RecoveryGraph::ReleaseResults(Results results) {
  // The browser lets go of every root before any node is freed.
  if (results.browser != nullptr) {
    for (CFileNode* root : results.roots) results.browser->RemoveRoot(root);
  }
  if (results.controller) {
    // The last holder releases it: now, or when a recovery job that took it ends.
    results.controller.reset();
  } else if (results.ownsRoots) {
    for (CFileNode* root : results.roots) DeleteSubtree(root);
  }
}

void RecoveryGraph::JoinCleanups() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    done.swap(m_cleanups);
  }
  // Joined outside m_lock, so a long clean-up does not block the driver's other calls.
  for (std::thread& t : done) t.join();
}

// With bWait the results are freed before the return; without it a clean-up thread frees them, and
// the next DoScan or the destructor joins that thread.
int RecoveryGraph::ReleaseController(BOOL bWait) {
  bool fromWorker;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    fromWorker = m_job && !m_job->done && std::this_thread::get_id() == m_workerId;
  }
  if (fromWorker) {
    // Asked by the running worker itself: there is nothing to join.
    ReleaseResults(TakeResults());
    return 0;
  }
  std::lock_guard<std::mutex> op(m_opLock);
  StopAndJoin();
  Results results = TakeResults();
  // Nothing to free, so no thread is started.
  if (!results.controller && results.roots.empty()) return 0;
  if (bWait) {
    ReleaseResults(std::move(results));
  } else {
    std::thread cleanup = nvk::platform::StartThread(&RecoveryGraph::ReleaseResults, std::move(results));
    std::lock_guard<std::mutex> guard(m_lock);
    m_cleanups.push_back(std::move(cleanup));
  }
  return 0;
}
