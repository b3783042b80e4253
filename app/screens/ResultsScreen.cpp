/*
 * Hosts the results of a scan: the file browser, the progress strip, a tip and the bottom row of
 * buttons. Decisions are left to m_core, which calls back into this window for questions, tips and
 * browser work; SyncItems then copies its state to the buttons. Recovery and saving go out through
 * hooks that are set from elsewhere. The scan worker and the browser model report by posted
 * messages, which WndProc handles. Create wires graph, strip, browser and core together, and the
 * destructor stops the worker before taking that apart.
 */
#include <algorithm>

#include "app/TestOutputGui.h"
#include "app/core/LanguageSetting.h"
#include "app/core/MainFlow.h"
#include "app/core/TestOutput.h"
#include "app/dialogs/Dialogs.h"
#include "app/screens/ScanScreens.h"
#include "app/screens/ScreenParts.h"
#include "file_browser/FileListData.h"
#include "file_browser/FileVirtualNodeManager.h"
#include "file_browser/preview/RightPanePreviews.h"
#include "file_browser/views/FileSelCtrlContainer.h"
#include "file_browser/views/FileTreeCtrl.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/RecoveryGraph.h"
#include "platform/MessageQueue.h"
#include "platform/ThreadStart.h"
#include "platform/gui/Gdi.h"
#include "storage/SystemSurvey.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/QRMMessageBox.h"

namespace nvk::app {

// Lists the files below the given roots, one per line as path, size and deleted flag. A deleted
// 12-byte a.txt in docs gives "/docs/a.txt|12|1". Root names are not part of the path, and sorting
// makes the result independent of the order of the nodes in the tree.
std::string ResultFilesDump(const std::vector<CFileNode*>& roots) {
  std::vector<std::string> lines;
  for (CFileNode* root : roots) {
    // An explicit stack replaces recursion, so a very deep folder tree cannot exhaust the call
    // stack.
    std::vector<std::pair<CFileNode*, std::string>> stack;
    for (CFileNode* c = root->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back({c, ""});
    while (!stack.empty()) {
      // The pair is copied, not bound by reference: pop_back destroys the element, and the later
      // push_back calls may move the storage.
      auto [n, parent] = stack.back();
      stack.pop_back();
      IFileProperties* props = n->GetProperties();
      const char* name = props != nullptr ? props->GetName() : nullptr;
      const std::string path = parent + "/" + (name != nullptr ? name : "?");
      // Folders give no line of their own, and neither does a node without properties. Such a node
      // still appears as "?" in the paths of its children, which are visited all the same.
      if (props != nullptr && (props->GetAttributes() & kAttrDirectory) == 0) {
        lines.push_back(path + "|" + std::to_string(props->GetSize()) + "|" +
                        ((props->GetState() & kStateDeleted) != 0 ? "1" : "0"));
      }
      for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back({c, path});
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

}  // namespace nvk::app

namespace UiCtrl {

using namespace screen_parts;

// ---- results screen ------------------------------------------------------------------------

namespace {

std::mutex g_resultsHooksLock;
ResultsScreenHooks g_resultsHooks;

// Returns a copy taken under the lock, so a hook runs without the lock held. A hook may open
// dialogs or set new hooks without blocking on it.
ResultsScreenHooks ResultsHooks() {
  std::lock_guard<std::mutex> guard(g_resultsHooksLock);
  return g_resultsHooks;
}

std::string DroppedText(RecoveryGraph& graph) {
  const uint64_t entries = graph.u64DroppedEntries.load();
  const uint32_t partitions = graph.dwDroppedPartitions.load();
  // An empty result makes the strip leave the dropped part out of its line altogether.
  if (entries == 0 && partitions == 0) return {};
  return nvk::app::ProgressStripModel::DroppedText(Text("DroppedTip"), entries, partitions);
}

// What a busy tip does on its ticks: the work it waits for may wait until the views applied the
// browser's events.
void ServeBrowserEvents() { FileSelCtrl::CFileVirtualNodeManager::GetInstance()->DrainEvents(); }

}  // namespace

void SetResultsScreenHooks(const ResultsScreenHooks& hooks) {
  std::lock_guard<std::mutex> guard(g_resultsHooksLock);
  g_resultsHooks = hooks;
}

RecoveryGraphWnd::RecoveryGraphWnd() : UiSdkWndBase("RecoveryGraphWnd") {}

RecoveryGraphWnd::~RecoveryGraphWnd() {
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  if (m_core) {
    // Whatever the way out, no worker outlives the strip it reports to; a worker parked in a
    // pause is woken by the stop.
    graph->SetDirectoryTree(nullptr);
    m_progress.Strip().UserStop(false);
    graph->StopWorker();
    m_core.reset();
  }
  // The graph was given the strip and this window's handle in Create. It must let go of both
  // before the members are destroyed, and only after the worker has stopped.
  graph->SetWindows(nullptr, nullptr);
  if (m_browser) {
    FileSelCtrl::CFileVirtualNodeManager* model = m_browser->GetModel();
    model->onChecked = nullptr;
    // The browser is a shared instance, so the sink and the container are cleared only if they are
    // still this screen's own.
    if (m_browser->GetSink() == this) m_browser->SetSink(nullptr);
    if (m_browser->GetContainer() == m_container) m_browser->SetContainer(nullptr);
    // The panes go before this window's widget, and the model stops waking them; what the model
    // queued for them (the list's too) is applied while they still exist.
    model->DrainEvents();
    model->SetListModel(nullptr);
    // The loaders stop before the decoder and the devices they read go.
    FileSelCtrl::CFileListData::StopLoaders();
    FileSelCtrl::CFileListData::SetDeviceSource(nullptr);
    // The previews were built on the container's right pane, so they go before the container is
    // deleted.
    m_previews.reset();
    delete m_container;
    m_container = nullptr;
    model->SetWake(nullptr);
    model->SetUiThread(std::thread::id());
  }
}

// The order matters: the strip gets its window before the graph is pointed at it, and the core is
// made last. Until then m_core is null, and methods such as SyncItems and StartScan return early.
int RecoveryGraphWnd::Create(HWND parent, void* instance, int left, int top, int right, int bottom, uint32_t style) {
  UiSdkWndBase::Create(parent, instance, left, top, right, bottom, style);
  HWND self = GetHwnd();
  m_progress.Create(self, nullptr, 1, 0, 1000, 80, WS_VISIBLE);
  ShowWindow(m_progress.GetHwnd(), SW_SHOW);
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  graph->SetWindows(&m_progress.Strip(), self);
  const int width = right - left, height = bottom - top;
  // Centres a tip of 436 by 128. In a parent area 1000 wide it runs from 282 to 718.
  m_tip.Create(self, nullptr, (width - 436) / 2, (height - 128) / 2, (width - 436) / 2 + 436, (height - 128) / 2 + 128, 0);
  ShowWindow(m_tip.GetHwnd(), SW_HIDE);
  CreateItemsFromLayout("RecoveryGraph", self, m_items);
  if (UiItem* recover = FindItem(m_items, 205)) recover->Enable(false);
  m_browser = FileSelCtrl::CFileSelCtrl::GetInstance();
  if (m_browser) {
    // The browser's panes: their container is a child of this screen.
    m_container = new FileSelCtrl::CFileSelCtrlContainer(GetWidget());
    m_browser->SetContainer(m_container);
    m_browser->Create();
    nvk::app::WatchBrowserChecks(m_container);
    // The folder list hears of the shown folder, its new rows and the browser's reset: without
    // it the list stays empty after a scan, and a reset leaves rows over nodes about to be freed.
    m_browser->GetModel()->SetListModel(FileSelCtrl::CFileListData::GetNormal());
    // Thumbnails read the files of the scanned location; the previews show them beside the list,
    // in the icon view and in the preview dialog, and a folder row opened there opens in the tree.
    FileSelCtrl::CFileListData::SetDeviceSource([] { return RecoveryGraph::GetInstance()->GetFirstSelectedId(); });
    // Started after the device source is set, so the loaders have one from their first request.
    // The decoder is shared with the previews and has to outlive both.
    FileSelCtrl::CFileListData::StartLoaders(&m_decoder);
    if (FileSelCtrl::CWndRightView* right = m_container->RightPane()) {
      m_previews = std::make_unique<nvk::file_browser::RightPanePreviews>(right, &m_decoder);
      m_previews->openFolder = [](FileSelCtrl::CBindingNode* folder) {
        auto* tree = dynamic_cast<FileSelCtrl::CFileTreeCtrl*>(
            FileSelCtrl::CFileVirtualNodeManager::GetInstance()->GetActiveTree());
        // A folder may have no row in the tree, or the active tree may be of another type. The
        // request is then dropped and the selection stays as it is.
        void* item = folder != nullptr ? folder->GetTreeItem() : nullptr;
        if (tree != nullptr && item != nullptr) tree->SelectNodeItem(static_cast<FileSelCtrl::TreeRow*>(item));
      };
    }
    m_browser->SetLanguage(CUiResManager::Instance().GetLanguageIndex());
    m_browser->SetSink(this);
    // Check changes may come from the scan worker: they only post.
    m_browser->GetModel()->onChecked = [self](bool any) {
      PostMessage(self, nvk::app::WM_FILESEL_SELCHANGED, any ? 1 : 0, 0);
    };
    graph->SetDirectoryTree(m_browser);
  }
  m_core = std::make_unique<nvk::app::ResultsScreenCore>(*graph, m_progress.Strip(), *this);
  OnSize(0, 0);
  return 0;
}

int RecoveryGraphWnd::ReloadText() {
  for (auto& [id, item] : m_items) {
    if (item) item->ReloadCaption();
  }
  m_progress.ReloadText();
  m_tip.ReloadText();
  if (m_browser) m_browser->SetLanguage(CUiResManager::Instance().GetLanguageIndex());
  // The size text is handed out as a finished string, so a selection change is reported again to
  // have the core rebuild it in the new language. With no text there is nothing to rebuild.
  if (m_core && !m_core->SizeText().empty()) m_core->OnSelectionChanged(true);
  OnSize(0, 0);
  return 0;
}

// The one place where core state reaches the buttons and the strip. Call it after anything that
// may change the core, as the core itself does not touch the items here.
void RecoveryGraphWnd::SyncItems() {
  if (!m_core) return;
  Show(m_items, 203, true, m_core->HomeEnabled());
  Show(m_items, 204, m_core->DeepShown(), m_core->DeepEnabled());
  Show(m_items, 205, true, m_core->RecoverEnabled());
  m_progress.Sync();
  InvalidateRect(GetHwnd(), nullptr, false);
}

int RecoveryGraphWnd::StartScan(int kind) {
  if (!m_core) return -1;
  // Cleared before the core starts, so the dropped count of the previous scan does not stand
  // beside the new one.
  m_progress.SetDroppedText("");
  const int rc = m_core->StartScan(kind);
  SyncItems();
  return rc;
}

int RecoveryGraphWnd::DeepScan() {
  if (!m_core) return -1;
  m_progress.SetDroppedText("");
  const int rc = m_core->DeepScan();
  SyncItems();
  return rc;
}

// A null node comes from the recover button, a real one from the browser through RecoverNode.
// Without a hook the result is 0.
int RecoveryGraphWnd::Recover(CFileNode* node) {
  ResultsScreenHooks hooks = ResultsHooks();
  if (!hooks.recover) return 0;
  // The recovery commits the check marks itself, once the scan worker is parked: it links and
  // frees result nodes while it runs.
  return hooks.recover(GetHwnd(), node);
}

int RecoveryGraphWnd::CheckSaveTarget(CFileNode* node, const std::string& path) {
  ResultsScreenHooks hooks = ResultsHooks();
  if (!hooks.checkSaveTarget || node == nullptr || path.empty()) return 0;
  return hooks.checkSaveTarget(GetHwnd(), node, path);
}

int RecoveryGraphWnd::SaveScanResult() {
  ResultsScreenHooks hooks = ResultsHooks();
  if (!hooks.saveScanResult) return 0;
  const int rc = hooks.saveScanResult(GetHwnd());
  // Only a result of 1 marks the scan as saved; any other value leaves the core's mark alone.
  if (rc == 1 && m_core) m_core->SetSaved(true);
  return rc;
}

int RecoveryGraphWnd::OnCommand(UINT id) {
  switch (id) {
    case nvk::app::CMD_GO_HOME:
      if (!m_core) return -1;
      m_core->GoHome();
      SyncItems();
      return 0;
    case 204:
      return DeepScan();
    case 205:
      return Recover(nullptr);
    case 206:
      return SaveScanResult();
    case 401:
      // Commands 401 and 404 are posted by the strip once it has handled its own pause or continue
      // click. All that is left here is to show or hide the tip.
      m_tip.ShowTip("Sure2Pause");
      return 0;
    case 404:
      m_tip.HideTip();
      return 0;
    default:
      // Unknown commands go on to the parent with this window as lParam, which tells the parent
      // where they came from.
      PostMessage(GetParent(GetHwnd()), WM_COMMAND, id, reinterpret_cast<LPARAM>(GetHwnd()));
      return 0;
  }
}

// The core decides what to do and is handed a probe that reports whether the disk still answers.
// The probe holds the hooks by reference, so it may only run inside this call, not be kept for
// later. Without a core the result is -2.
int RecoveryGraphWnd::OnDeviceLost() {
  if (!m_core) return -2;
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  const ResultsScreenHooks hooks = ResultsHooks();
  const int rc = m_core->OnDeviceLost(IsWindowVisible(GetHwnd()), [graph, &hooks] {
    const bool answers = GetDiskGeometryOfRecord(graph->GetFirstSelected());
    // An export or save reading the lost device ends now, without the cancel question.
    if (!answers && hooks.cancelOpenDialog) hooks.cancelOpenDialog();
    return answers;
  });
  SyncItems();
  return rc;
}

int RecoveryGraphWnd::ClearResults() {
  if (!m_browser) return -1;
  m_browser->Reset();
  return 0;
}

void RecoveryGraphWnd::Shutdown() {
  if (m_shutDown || !m_core) return;
  // Set before the core is called, so a second request that arrives during the shutdown returns at
  // once.
  m_shutDown = true;
  m_core->Shutdown();
  m_progress.Sync();
}

void RecoveryGraphWnd::DumpTree() {
  if (!m_browser || nvk::app::TestOutputFolder().empty()) return;
  // Events still queued in the browser model are applied before the tree is read. Without a test
  // output folder the method has already returned, so normal runs pay nothing.
  m_browser->GetModel()->DrainEvents();
  nvk::app::WriteTestOutput("tree", nvk::app::ResultFilesDump(RecoveryGraph::GetInstance()->GetRoots()));
}

void RecoveryGraphWnd::BrowserReset() {
  if (m_browser) m_browser->Reset();
}

void RecoveryGraphWnd::BrowserRefresh() {
  if (m_browser) m_browser->Refresh();
}

void RecoveryGraphWnd::BrowserSearch(const std::string& text) {
  // The search worker: the model only; the panes show the search tab on this window's thread.
  if (m_browser) m_browser->GetModel()->SearchByName(text);
}

void RecoveryGraphWnd::OnCheckChanged(bool anyChecked) {
  PostMessage(GetHwnd(), nvk::app::WM_FILESEL_SELCHANGED, anyChecked ? 1 : 0, 0);
}

// Silent, because the browser has closed the results already. A normal reset would send the parent
// a request to close them once more.
void RecoveryGraphWnd::OnSearchClosed() { m_progress.ResetSearch(true); }

IStorageDevice* RecoveryGraphWnd::GetCurrentDevice(IStorageDevice** device) {
  IStorageDevice* current = RecoveryGraph::GetInstance()->GetFirstSelectedId();
  if (device) *device = current;
  return current;
}

void RecoveryGraphWnd::RecoverNode(CFileNode* file) { Recover(file); }

int RecoveryGraphWnd::Ask(const char* key, unsigned type) {
  HWND owner = std::string(key) == "LostDevice" ? GetHwnd() : nullptr;
  return ShowMessageBox(owner, Text(key).c_str(), nullptr, type);
}

void RecoveryGraphWnd::ShowTip(const char* key) { m_tip.ShowTip(key); }

void RecoveryGraphWnd::HideTip() { m_tip.HideTip(); }

void RecoveryGraphWnd::ForwardHome() {
  m_progress.ClearForHome();
  // A silent reset drops the search without sending WM_CLOSE_SEARCH_RESULTS back to this window
  // while it is leaving for the home screen.
  m_progress.ResetSearch(true);
  PostMessage(GetParent(GetHwnd()), WM_COMMAND, nvk::app::CMD_GO_HOME, reinterpret_cast<LPARAM>(GetHwnd()));
}

// Runs the work on another thread while a modal tip keeps this window's thread serving browser
// events. False means the work never started, and no tip was shown.
bool RecoveryGraphWnd::RunBehindBusyTip(const char* key, std::function<void()> work) {
  std::thread worker;
  if (m_startThread) {
    // A replacement starter looks after its own thread, so worker stays empty on this path and the
    // join below is skipped.
    if (!m_startThread(work)) return false;
  } else {
    try {
      worker = nvk::platform::StartThread(std::move(work));
    } catch (const std::system_error&) {
      return false;
    }
  }
  ++m_busyTips;
  FreezeTipDlg tip(GetHwnd());
  tip.value = -1;
  tip.watched = m_core->BusyFlagPtr();
  tip.serve = ServeBrowserEvents;
  if (key && *key) tip.text = Text(key);
  tip.DoModal();
  // Destroying a joinable std::thread ends the program. The join also guarantees that the work has
  // returned before the caller goes on.
  if (worker.joinable()) worker.join();
  return true;
}

void RecoveryGraphWnd::PumpUntil(const std::function<bool()>& done) { nvk::msg::WaitPumping(done); }

void RecoveryGraphWnd::SizeTextChanged() { PostMessage(GetHwnd(), WM_SCREEN_REPAINT, 0, 0); }

// Only queues a message; SyncItems runs later on the window's own thread, so the caller need not
// be on it.
void RecoveryGraphWnd::Invalidate() { PostMessage(GetHwnd(), WM_SCREEN_REPAINT, 0, 0); }

// Lays out from the edges inwards: the buttons keep their width and move to the bottom, and the
// browser takes what is left. At a height of 600 the browser covers 80 to 552 and the buttons 562
// to 590.
int RecoveryGraphWnd::OnSize(WPARAM wParam, LPARAM lParam) {
  UiSdkWndBase::OnSize(wParam, lParam);
  RECT client;
  if (!GetClientRect(GetHwnd(), &client)) return 0;
  const int w = client.Width(), h = client.Height();
  if (UiItem* home = FindItem(m_items, 203)) {
    RECT rc = home->Rect();
    home->SetRect(RECT{rc.left, h - 38, rc.right, h - 10});
  }
  int sizeLeft = 0;
  if (UiItem* deep = FindItem(m_items, 204)) {
    RECT rc = deep->Rect();
    deep->SetRect(RECT{rc.left, h - 38, rc.right, h - 10});
    sizeLeft = rc.right + 20;
  }
  // Packs 205 and then 206 from the right. With a window 1000 wide and buttons of 100 and 80, they
  // land at 880 to 980 and 790 to 870, and the size text must end at 780.
  int right = w - 20;
  for (int id : {205, 206}) {
    if (UiItem* item = FindItem(m_items, id)) {
      RECT rc = item->Rect();
      const int width = rc.right - rc.left;
      item->SetRect(RECT{right - width, h - 38, right, h - 10});
      right -= width + 10;
    }
  }
  m_sizeRect = RECT{sizeLeft, h - 38, right, h - 10};
  // The handle checks let this run before Create has made the strip and the tip. The strip keeps
  // its height but is never set below 80.
  if (m_progress.GetHwnd()) {
    RECT strip;
    GetClientRect(m_progress.GetHwnd(), &strip);
    ::MoveWindow(m_progress.GetHwnd(), 1, 0, std::max(0, w - 2), std::max(80, static_cast<int>(strip.Height())), true);
  }
  if (m_tip.GetHwnd()) {
    ::MoveWindow(m_tip.GetHwnd(), (w - 436) / 2, (h - 128) / 2, 436, 128, IsWindowVisible(m_tip.GetHwnd()));
  }
  if (m_browser) m_browser->MoveWindow(client.left + 1, 80, w - 2, h - 48 - 80);
  InvalidateRect(GetHwnd(), nullptr, true);
  return 0;
}

int RecoveryGraphWnd::DrawForeground(HDC dc) {
  if (!m_core) return 0;
  const std::string size = m_core->SizeText();
  // In a narrow window the buttons can leave no room between them; the text is then left out
  // instead of being drawn over them.
  if (size.empty() || m_sizeRect.right <= m_sizeRect.left) return 0;
  auto& res = CUiResManager::Instance();
  HFONT old = dc->SelectObject(res.GetFont(16, 100, 0));
  COLORREF oldColour = dc->SetTextColor(0x515151);
  RECT rc = m_sizeRect;
  dc->DrawTextA(size, &rc, DT_SINGLELINE | DT_VCENTER | DT_RIGHT | DT_NOPREFIX | DT_END_ELLIPSIS);
  dc->SetTextColor(oldColour);
  dc->SelectObject(old);
  return 0;
}

LRESULT RecoveryGraphWnd::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // The worker is stopped before the base class handles the destruction, while the window it posts
  // to still exists.
  if (message == WM_DESTROY) RecoveryGraph::GetInstance()->StopWorker();
  LRESULT result = DefWndProc(message, wParam, lParam);
  DumpOnShow(message, wParam, *this);
  if (message == WM_SHOWWINDOW && wParam != 0) {
    nvk::app::DumpItemMap(m_progress.GetClassName(), m_progress.GetHwnd(), m_progress.Items());
  }
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  switch (message) {
    case WM_COMMAND:
      // Accepts commands with no sender or with the strip as sender; others are ignored here.
      if (lParam == 0 || reinterpret_cast<HWND>(lParam) == m_progress.GetHwnd()) {
        OnCommand(static_cast<UINT>(wParam));
      }
      break;
    case nvk::app::WM_SCAN_STATE_CHANGED:
      if (!m_core) break;
      m_progress.SetDroppedText(DroppedText(*graph));
      // The dump is written before the core reacts, so it shows the tree as the scan left it.
      DumpTree();
      m_core->OnScanOver();
      SyncItems();
      break;
    case nvk::app::WM_SEARCH_FILES: {
      if (!m_core || wParam == 0 || !m_browser) return -1;
      // wParam is the address of the strip's own search string, so it stays valid as long as the
      // strip does. The search tab opens only on a result of 0.
      const int rc = m_core->Search(*reinterpret_cast<const std::string*>(wParam));
      if (rc == 0 && m_browser->GetContainer()) m_browser->GetContainer()->ShowSearchTab(true);
      return rc;
    }
    case nvk::app::WM_CLOSE_SEARCH_RESULTS:
      if (!m_browser) return -1;
      return m_browser->CloseSearchResults() ? 1 : 0;
    case nvk::app::WM_SCAN_FINISHED: {
      if (!m_core || graph->bClosing.load() != 0) break;
      // The tip opens only if this very message turned the busy flag on. A second notice while the
      // core is already busy therefore does not stack another tip on the first.
      const bool wasBusy = m_core->BusyFlag() == 1;
      m_core->OnScanFinished(wParam, static_cast<uint64_t>(lParam));
      if (wParam != 0 && !wasBusy && m_core->BusyFlag() == 1) {
        ++m_busyTips;
        FreezeTipDlg tip(nullptr);
        // Takes the low 32 bits and clears the top one, so 0x80000005 becomes 5. The value cannot
        // turn negative, which matters because RunBehindBusyTip uses -1 for a tip without a value.
        tip.value = static_cast<int>(static_cast<uint32_t>(lParam) & 0x7FFFFFFF);
        tip.watched = m_core->BusyFlagPtr();
        // The scan's finishing steps replace its trees and wait until the views let go of them.
        tip.serve = ServeBrowserEvents;
        tip.formatKey = m_progress.Strip().Model().StoppedByUser() ? "Wait4Stoped" : "Wait4Freeze";
        tip.DoModal();
      }
      break;
    }
    case nvk::app::WM_FILESEL_SELCHANGED:
      if (!m_core) break;
      m_core->OnSelectionChanged(wParam != 0);
      SyncItems();
      break;
    case WM_SCREEN_REPAINT:
      SyncItems();
      break;
    default:
      break;
  }
  return result;
}

}  // namespace UiCtrl
