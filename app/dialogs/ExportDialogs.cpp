/*
 * Takes a recovery through its dialogs: choosing a target folder, running the export, and listing
 * what could not be recovered; a further dialog runs the saving or loading of a scan result. Both
 * progress dialogs follow one scheme. A worker thread writes to a progress object, a 100 ms timer
 * on the dialog's thread copies what is to be painted, and the worker's last act is to post
 * command 501, which joins it and ends the dialog. Cancelling only signals the worker, so the
 * dialog still ends through 501. The workers use members of their dialog, so the destructors
 * cancel and join them.
 */
#include "app/dialogs/ExportDialogs.h"

#include <QEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QWidget>

#include "app/TestOutputGui.h"
#include "app/core/TestOutput.h"
#include "app/core/ExportTargetCheck.h"
#include "app/core/TargetFolderSetting.h"
#include "model/nodes/FileNode.h"
#include "model/scan/RecoveryGraph.h"
#include "platform/Log.h"
#include "platform/Opener.h"
#include "platform/ThreadStart.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/Picture.h"
#include "ui_toolkit/qt/QRMMessageBox.h"
#include "ui_toolkit/qt/ShellTreeCtrl.h"

namespace {

// Carries a question from the worker to the dialog's thread; AskImagePath sends it and WndProc
// answers.
constexpr UINT kWmAskImagePath = 0x8000 + 0x44;
constexpr int kShowMaximized = 3;

std::string Text(const char* key) { return CUiResManager::Instance().GetString(key); }

// Leaves the background mode as the device context has it. Font and text colour are restored for
// whatever is drawn next.
void DrawTextIn(HDC dc, const std::string& text, RECT rc, int height, int weight, COLORREF color, unsigned flags) {
  HFONT old = dc->SelectObject(CUiResManager::Instance().GetFont(height, weight, 0));
  COLORREF oldColor = dc->SetTextColor(color);
  dc->DrawTextA(text, &rc, flags | DT_NOPREFIX);
  dc->SetTextColor(oldColor);
  dc->SelectObject(old);
}

// Four strips one pixel thick, all inside the rectangle, because right and bottom are exclusive:
// with right at 432 the last column filled is 431.
void FrameRect(HDC dc, const RECT& rc, COLORREF color) {
  dc->FillRect(RECT{rc.left, rc.top, rc.right, rc.top + 1}, color);
  dc->FillRect(RECT{rc.left, rc.bottom - 1, rc.right, rc.bottom}, color);
  dc->FillRect(RECT{rc.left, rc.top, rc.left + 1, rc.bottom}, color);
  dc->FillRect(RECT{rc.right - 1, rc.top, rc.right, rc.bottom}, color);
}

void DumpDialog(const char* name, HomeBaseDialog& dialog) {
  UiCtrl::ItemMap all;
  for (const auto& [id, item] : dialog.CaptionItems()) all[id] = item;
  nvk::app::DumpItemMap(std::string(name) + "-caption", dialog.GetHwnd(), all);
  nvk::app::DumpItemMap(name, dialog.GetHwnd(), dialog.Items(), kCaptionHeight);
}

// Used by the two progress dialogs, which are to end only when their worker has.
void HideCaptionClose(HomeBaseDialog& dialog) {
  if (UiCtrl::UiItem* close = dialog.GetCaptionItem(kCaptionClose)) close->SetVisible(false);
}

// The bar of both progress dialogs: white, framed, filled up to the percent.
void DrawBar(HDC dc, int percent) {
  // 417 pixels wide, the width FilledWidth scales to; the two must be changed together.
  const RECT bar{15, 80, 432, 100};
  dc->FillRect(bar, RGB(255, 255, 255));
  FrameRect(dc, bar, 0xEED7B5);
  const int filled = ExportProgress::FilledWidth(percent);
  // The fill keeps one pixel clear of the bar's edge on each side, so a width of 2 or less leaves
  // nothing to draw. At 50 percent FilledWidth gives 208 and the fill runs from x 16 to 222.
  if (filled > 2) dc->FillRect(RECT{bar.left + 1, bar.top + 1, bar.left + filled - 1, bar.bottom - 1}, 0xDAA026);
}

// Replaces %1..%4 in a language text: a translated text never reaches a printf format.
std::string PutNumbers(std::string text, const std::vector<uint64_t>& numbers) {
  // Goes from the highest number down, so that with ten or more numbers "%1" cannot eat the start
  // of "%10".
  for (size_t i = numbers.size(); i-- > 0;) {
    const std::string mark = "%" + std::to_string(i + 1);
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
      const std::string value = std::to_string(numbers[i]);
      text.replace(at, mark.size(), value);
      // Moves to the last character put in, and the loop's at + 1 then searches behind it. When
      // "250" replaces a mark at 4, the search goes on at 7.
      at += value.size() - 1;
    }
  }
  return text;
}

// The folder tree's rows as the test output "shelltree": the view's screen rectangle, the
// selected path, then one line per row made so far, "row <left> <top> <right> <bottom>
// visible=<0|1> expanded=<0|1> <path>" in screen coordinates (the path runs to the line's end;
// "Computer" has none). A check picks a folder by clicking rows, never by guessed pixels.
void DumpShellTree(CShellTreeCtrl& shell) {
  QTreeWidget* tree = shell.Tree();
  // In a run without a test output folder nothing is gathered or written.
  if (tree == nullptr || nvk::app::TestOutputFolder().empty()) return;
  QWidget* view = tree->viewport();
  const QRect shown = view->rect();
  const QPoint origin = view->mapToGlobal(QPoint(0, 0));
  std::string text = "window SelExportPathDlg-tree " + std::to_string(origin.x()) + " " + std::to_string(origin.y()) +
                     " " + std::to_string(origin.x() + shown.width()) + " " +
                     std::to_string(origin.y() + shown.height()) + "\n";
  const nvk::ui::ShellItem* selected = shell.GetShellItem(shell.GetSelectedItem());
  text += "selected " + (selected != nullptr ? selected->path : std::string()) + "\n";
  for (QTreeWidgetItemIterator it(tree); *it; ++it) {
    QTreeWidgetItem* item = *it;
    const nvk::ui::ShellItem* shellItem = shell.GetShellItem(reinterpret_cast<HTREEITEM>(item));
    const std::string path = shellItem != nullptr ? shellItem->path : std::string();
    // A line break in the path would split the row in two, so such a folder is left out.
    if (path.find('\n') != std::string::npos) continue;
    bool open = true;
    // A row can be on screen only when each folder above it is open; the walk stops at the first
    // closed one. A top row has no parent and counts as open.
    for (QTreeWidgetItem* up = item->parent(); up != nullptr && open; up = up->parent()) open = up->isExpanded();
    // A default QRect is invalid, so a row in a closed folder is written with visible=0 and both
    // its corners at the view's origin.
    const QRect r = open && !item->isHidden() ? tree->visualItemRect(item) : QRect();
    const bool visible = r.isValid() && tree->isVisible() && shown.contains(r.center());
    // QRect's right and bottom name the last pixel inside, so 1 is added to write exclusive edges
    // like those of the window line.
    text += "row " + std::to_string(origin.x() + r.left()) + " " + std::to_string(origin.y() + r.top()) + " " +
            std::to_string(origin.x() + r.right() + 1) + " " + std::to_string(origin.y() + r.bottom() + 1) +
            " visible=" + (visible ? "1" : "0") + " expanded=" + (item->isExpanded() ? "1" : "0") + " " + path + "\n";
  }
  nvk::app::WriteTestOutput("shelltree", text);
}

// Set as the timer's object name, by which the dialog finds it again when its window is destroyed.
constexpr const char* kShellTreeDumpTimer = "shellTreeDump";

// Starts the dump timer when the dialog is shown, moved or resized: the window manager places a
// dialog after it is mapped, so rows written before that carry a stale screen position.
class ShellTreePlacementWatch : public QObject {
 public:
  ShellTreePlacementWatch(QTimer* timer, QObject* parent) : QObject(parent), m_timer(timer) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    // Starting a running timer sets it back to its full interval, so a burst of moves ends in one
    // dump after the last of them.
    if (type == QEvent::Move || type == QEvent::Show || type == QEvent::Resize) m_timer->start();
    return QObject::eventFilter(watched, event);
  }

 private:
  QTimer* m_timer;
};

// Rewrites the rows a moment after each change (selection, opening, closing, scrolling), once
// the view has laid them out.
void WatchShellTree(CShellTreeCtrl& shell) {
  QTreeWidget* tree = shell.Tree();
  if (tree == nullptr || nvk::app::TestOutputFolder().empty()) return;
  // Owned by the tree. It is also the context object of the connections below, so they are dropped
  // when it is deleted.
  auto* timer = new QTimer(tree);
  timer->setObjectName(kShellTreeDumpTimer);
  timer->setSingleShot(true);
  timer->setInterval(100);
  // The lambda holds a reference to the control, which belongs to the dialog, while the timer
  // belongs to the Qt widget. The timer must therefore be gone before the control is, which
  // SelExportPathDlg sees to at WM_DESTROY.
  QObject::connect(timer, &QTimer::timeout, tree, [&shell] { DumpShellTree(shell); });
  auto later = [timer] { timer->start(); };
  QObject::connect(tree, &QTreeWidget::currentItemChanged, timer, later);
  QObject::connect(tree, &QTreeWidget::itemExpanded, timer, later);
  QObject::connect(tree, &QTreeWidget::itemCollapsed, timer, later);
  QObject::connect(tree->verticalScrollBar(), &QScrollBar::valueChanged, timer, later);
  QObject::connect(tree->horizontalScrollBar(), &QScrollBar::valueChanged, timer, later);
  // The watch is a child of the timer, so deleting the timer takes the event filter away as well.
  if (QWidget* window = tree->window()) window->installEventFilter(new ShellTreePlacementWatch(timer, timer));
  // Asks for a first dump even if nothing changes afterwards.
  later();
}

}  // namespace

// ---- target folder

SelExportPathDlg::SelExportPathDlg(HWND owner, RecoveryGraph& graph)
    : HomeBaseDialog(kPopupTemplate, owner), m_graph(graph) {}

SelExportPathDlg::~SelExportPathDlg() = default;

bool SelExportPathDlg::OnInitDialog() {
  HomeBaseDialog::OnInitDialog();
  LoadLayout("SelExportPath");
  m_tree = std::make_unique<CShellTreeCtrl>();
  if (m_tree->CreateControl(GetHwnd(), RECT{23, kCaptionHeight + 17, 563, kCaptionHeight + 241}, 0) != nullptr) {
    m_tree->SetBkColor(RGB(255, 255, 255));
    // Registered before SelectItem below, so that the start folder can reach m_selected too and
    // not just a later click.
    m_tree->SetSelChangedCallback(static_cast<LPFUNTREESELCHANGED>(&SelExportPathDlg::OnSelChanged), this);
    m_tree->PopulateTree(1);
    m_tree->ExpandMyComputer();
    // Without a desktop user the root is root's own home: a folder chosen before in this run is
    // offered instead, so that OK at once does not recover into root's home.
    HTREEITEM start = nullptr;
    if (m_tree->WithoutDesktopUser() && !m_graph.strExportFolder.empty())
      start = m_tree->ExpandToPath(m_graph.strExportFolder);
    // Reached when no earlier folder applies or the tree could not expand to it: the first top row
    // is taken.
    if (start == nullptr) start = m_tree->GetChildItem(nvk::gui::TVI_ROOT);
    if (start != nullptr) {
      m_tree->SelectItem(start);
      // The tree handle is the address of the Qt item itself, hence the cast.
      if (QTreeWidget* widget = m_tree->Tree()) widget->scrollToItem(reinterpret_cast<QTreeWidgetItem*>(start));
    }
    // Connected after the tree is filled and the start row selected, so those steps do not set the
    // timer off.
    WatchShellTree(*m_tree);
  }
  return true;
}

void SelExportPathDlg::OnSelChanged(std::string path) { m_selected = std::move(path); }

// Returns 0 when the folder can be used. CheckExportFolder is given the chosen folder, the byte
// total of the checked files and the source ranges of the first selected record; its messages come
// back through the callback as a language key and a box type.
int SelExportPathDlg::CheckPath() {
  // Stays empty when the graph has no roots, which tells the check that the total is unknown and
  // not that it is zero.
  std::optional<uint64_t> checked;
  const std::vector<CFileNode*> roots = m_graph.GetRoots();
  if (!roots.empty()) checked = RecountCheckedTotals(roots).bytes;
  return nvk::app::CheckExportFolder(m_selected, checked, nvk::app::SourceRangesOfRecord(m_graph.GetFirstSelected()),
                                     [](const char* key, uint32_t type) {
                                       ShowMessageBox(nullptr, Text(key).c_str(), nullptr, type);
                                     });
}

bool SelExportPathDlg::PreTranslateMessage(MSG* msg) {
  // Esc is the dialog's cancel, as in any dialog with a choice to back out of.
  if (msg != nullptr && msg->message == WM_KEYDOWN && msg->wParam == VK_ESCAPE) {
    EndDialog(2);
    return true;
  }
  return HomeBaseDialog::PreTranslateMessage(msg);
}

bool SelExportPathDlg::OnCommand(WPARAM wParam, LPARAM) {
  switch (wParam) {
    case 500:
    case kCaptionClose:
      EndDialog(2);
      return true;
    case 501:
      // A refused folder leaves the dialog open for another choice. Only a folder that passed is
      // put into the graph and stored as the setting.
      if (CheckPath() != 0) return true;
      m_graph.strExportFolder = m_selected;
      nvk::app::StoreTargetFolder(m_selected);
      EndDialog(1);
      return true;
    default:
      return false;
  }
}

LRESULT SelExportPathDlg::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // The tree's widget is deleted later than the tree: its pending rewrite goes first.
  if (message == WM_DESTROY && m_tree && m_tree->Tree() != nullptr) {
    // WatchShellTree made the timer a direct child of the tree. Where it set up none, findChild
    // gives null and delete does nothing.
    delete m_tree->Tree()->findChild<QTimer*>(kShellTreeDumpTimer, Qt::FindDirectChildrenOnly);
  }
  LRESULT result = HomeBaseDialog::WndProc(message, wParam, lParam);
  if (message == WM_SHOWWINDOW && wParam != 0) {
    DumpDialog("SelExportPathDlg", *this);
    if (m_tree) DumpShellTree(*m_tree);
  }
  return result;
}

int SelExportPathDlg::DrawBackground(HDC dc) {
  dc->FillRect(RECT{20, 15, 562, 241}, 0xC4C4C4);
  return PaintDialogFooter(dc, GetHwnd());
}

std::vector<std::string> SelExportPathDlg::NoteLines() const {
  const std::string note = Text("DontSaveInSrc");
  if (CUiResManager::Instance().GetLanguageIndex() != 3) return {note};
  // Spanish runs long: the first seven eighths of its characters (not bytes) on the first line.
  std::vector<size_t> starts;
  for (size_t i = 0; i < note.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only first bytes are noted:
    // starts[n] is the byte offset of character n.
    if ((static_cast<unsigned char>(note[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  // With 80 characters the cut is 70, so the first line gets characters 0 to 69 and the second the
  // last ten. An empty note gives two empty lines.
  const size_t cut = starts.size() * 7 / 8;
  const size_t at = cut < starts.size() ? starts[cut] : note.size();
  return {note.substr(0, at), note.substr(at)};
}

int SelExportPathDlg::DrawForeground(HDC dc) {
  if (IPicture* picture = CUiResManager::Instance().LoadPicture(269, RT_BITMAP)) {
    CUiResManager::DrawPicture(dc, picture, 22, 250, 38, 266, 0);
  }
  const std::vector<std::string> lines = NoteLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    const int top = 250 + static_cast<int>(i) * 20;
    DrawTextIn(dc, lines[i], RECT{40, top, 570, top + 20}, 16, 100, 0x545454,
               DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
  }
  return 0;
}

// ---- export progress

ExportProgress::ExportProgress(HWND owner, nvk::app::ExportRequest request)
    : HomeBaseDialog(kPopupTemplate, owner), m_request(std::move(request)) {}

// The cancel comes before the join; without it, destroying the dialog early would wait for the
// whole export. The join keeps m_request, m_state and m_run alive until the worker is done with
// them.
ExportProgress::~ExportProgress() {
  m_state.Cancel();
  JoinWorker();
}

void ExportProgress::JoinWorker() {
  if (m_worker.joinable()) m_worker.join();
}

// Limits the percent to 0 to 100 and scales it to the bar, rounding down: 33 gives 137, 100 gives
// 417 and -1 gives 0.
int ExportProgress::FilledWidth(int percent) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  return percent * 417 / 100;
}

bool ExportProgress::OnInitDialog() {
  HomeBaseDialog::OnInitDialog();
  LoadLayout("ExportProgress");
  HideCaptionClose(*this);
  SetTimer(GetHwnd(), 1, 100);
  HWND self = GetHwnd();
  try {
    m_worker = nvk::platform::StartThread([this, self] {
      // m_run needs no lock: the worker fills it before posting, and command 501 joins the thread
      // before it reads the result.
      m_run = nvk::app::RunExport(m_request, m_state);
      // The worker's last touch of the dialog: the window joins it when this arrives.
      PostMessage(self, WM_COMMAND, 501, 0);
    });
  } catch (const std::system_error&) {
    // No thread could be started. The failure is noted and the same command posted, so the dialog
    // closes by its usual way with nothing to join.
    m_run.result = kRecoverFailed;
    PostMessage(self, WM_COMMAND, 501, 0);
  }
  return true;
}

bool ExportProgress::OnCommand(WPARAM wParam, LPARAM) {
  switch (wParam) {
    case 500:
      // The worker goes on while the question is open. An answer of 1 only signals it to stop; the
      // dialog stays until command 501 arrives.
      if (ShowMessageBox(nullptr, Text("ConfirmCancel").c_str(), nullptr, MB_YESNO | MB_ICONQUESTION) == 1) {
        m_state.Cancel();
      }
      return true;
    case 501:
      // The message can arrive while the thread is still on its way out, so it is joined before
      // m_run is read and the dialog ends.
      JoinWorker();
      KillTimer(GetHwnd(), 1);
      // Only a cancelled run ends with 2. A failed one ends with 1 like a complete one, so the
      // caller must look at the run's own result to tell them apart.
      EndDialog(m_run.result == kRecoverCancelled ? 2 : 1);
      return true;
    case kCaptionClose:
      return true;  // hidden: the dialog ends through its worker only
    default:
      return false;
  }
}

LRESULT ExportProgress::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER && wParam == 1) {
    const int percent = m_state.Percent();
    const uint32_t serial = m_state.NameSerial();
    // Repaints only when the percent or the file name has changed. Both are copied into members
    // here, so that DrawForeground does not touch the state the worker is writing to.
    if (percent != m_painted || serial != m_nameSerial) {
      m_painted = percent;
      m_nameSerial = serial;
      m_name = m_state.CurrentName();
      InvalidateRect(GetHwnd(), nullptr, false);
    }
    return 0;
  }
  if (message == kWmCancelWithoutAsking) {
    // The same cancel as command 500 but without its question; the dialog still ends through 501.
    m_state.Cancel();
    return 0;
  }
  LRESULT result = HomeBaseDialog::WndProc(message, wParam, lParam);
  if (message == WM_SHOWWINDOW && wParam != 0) DumpDialog("ExportProgress", *this);
  return result;
}

int ExportProgress::DrawBackground(HDC dc) { return PaintDialogFooter(dc, GetHwnd()); }

int ExportProgress::DrawForeground(HDC dc) {
  DrawTextIn(dc, Text("RecoveryFile") + m_name, RECT{15, 60, 432, 80}, 16, 100, 0x212121,
             DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
  DrawBar(dc, m_painted);
  return 0;
}

// ---- export result

namespace {

// The language key of a state a file not done can be in.
const char* StateKey(RecoveredState state) {
  switch (state) {
    case RecoveredState::kPartial:
      return "RecoveryStatePartial";
    case RecoveredState::kEncrypted:
      return "RecoveryStateEncrypted";
    case RecoveredState::kFailed:
      return "RecoveryStateFailed";
    case RecoveredState::kCancelled:
      return "RecoveryStateCancelled";
    default:
      // NotDoneRow takes null as the sign to use the English name of the state.
      return nullptr;
  }
}

}  // namespace

// Builds one line from the file's name and state, then adds the reason and the two byte counts
// where there are any. A log row for a file with 512 unreadable bytes and none missing ends in ",
// unreadable bytes 512".
std::string NotDoneRow(const RecoveredFileReport& e, bool forLog) {
  // The log keeps English words whatever the language, so that it reads the same for everyone.
  const auto say = [forLog](const char* key, const char* english) {
    return forLog ? std::string(english) : Text(key);
  };
  const char* stateKey = StateKey(e.state);
  std::string row = e.name + " - " +
                    (stateKey != nullptr ? say(stateKey, RecoveredStateName(e.state))
                                         : std::string(RecoveredStateName(e.state)));
  // The reason is the writer's own (English) account of the failure.
  if (!e.reason.empty()) row += ": " + e.reason;
  if (e.unreadableBytes != 0) {
    row += ", " +
           PutNumbers(say("RecoveryUnreadableBytes", "unreadable bytes %1"), {e.unreadableBytes});
  }
  if (e.missingBytes != 0) {
    row += ", " + PutNumbers(say("RecoveryMissingBytes", "missing bytes %1"), {e.missingBytes});
  }
  return row;
}

std::string NotAttemptedRow(size_t count, bool forLog) {
  const char* english =
      "%1 checked files not attempted: the recovery stopped at a failure of the target";
  return PutNumbers(forLog ? std::string(english) : Text("RecoveryNotAttempted"), {count});
}

std::string RecoveryCountsText(const nvk::app::ExportOutcome& o) {
  // The order is fixed for the language texts: %1 is done, %2 partial, %3 encrypted and %4 failed.
  return PutNumbers(Text("RecoveryCounts"), {o.done, o.partial, o.encrypted, o.failed});
}

ExportResult::ExportResult(HWND owner, std::string folder, nvk::app::ExportOutcome outcome)
    : HomeBaseDialog(kPopupTemplate, owner), m_folder(std::move(folder)), m_outcome(std::move(outcome)) {}

// False both when the layout has no link and when OnInitDialog has hidden it because nothing was
// written.
bool ExportResult::LinkShown() const {
  UiCtrl::UiItem* link = Item(301);
  return link != nullptr && link->IsVisible();
}

bool ExportResult::OnInitDialog() {
  HomeBaseDialog::OnInitDialog();
  LoadLayout("ExportResult");
  m_title = Text(m_outcome.titleKey);
  m_counts = RecoveryCountsText(m_outcome);
  if (auto* badge = dynamic_cast<UiCtrl::UIPicButton*>(Item(305))) {
    // 321 when the folder is to be opened, 293 when files were written but the folder is not
    // opened, and 324 when nothing was written.
    const int picture = m_outcome.openFolder ? 321 : (m_outcome.anyWritten ? 293 : 324);
    // The same picture in all four places, so the badge does not change its look as a button
    // would.
    badge->SetImages(picture, picture, picture, picture);
  }
  RECT textRect{0, 0, 0, 0};
  if (auto* label = dynamic_cast<UiCtrl::UIStaticItem*>(Item(300))) label->GetTextRect(&textRect);
  if (auto* link = dynamic_cast<UiCtrl::UILinkItem*>(Item(301))) {
    link->caption = m_folder;
    link->url = m_folder;
    // The link starts 4 pixels behind the label's text, whose length depends on the language.
    link->MoveTo(textRect.right + 4);
  }
  // With nothing written there is no result in the folder to point to.
  if (!m_outcome.anyWritten) {
    if (UiCtrl::UiItem* label = Item(300)) label->SetVisible(false);
    if (UiCtrl::UiItem* link = Item(301)) link->SetVisible(false);
  }
  // Every file not done goes to the log; the list shows the first few hundred.
  for (const RecoveredFileReport* e : m_outcome.notDone) {
    // notDone holds pointers, so the reports behind them must still exist when the dialog opens.
    // The rows are copied into strings here.
    LogInfo("Not recovered completely: %s", NotDoneRow(*e, true).c_str());
    if (m_rows.size() < kMaxListedNotDone) m_rows.push_back(NotDoneRow(*e));
  }
  if (m_outcome.notDone.size() > kMaxListedNotDone) {
    // Gives the number of files that only the log names, so that the list still accounts for every
    // one.
    m_rows.push_back(PutNumbers(Text("RecoveryMoreInLog"), {m_outcome.notDone.size() - kMaxListedNotDone}));
  }
  if (m_outcome.notAttempted != 0) {
    // Files without a row of their own: the run stopped before it reached them.
    LogInfo("Not recovered: %s", NotAttemptedRow(m_outcome.notAttempted, true).c_str());
    // Added outside the limit on listed files, so it appears however long the list is.
    m_rows.push_back(NotAttemptedRow(m_outcome.notAttempted));
  }
  if (!m_rows.empty()) {
    if (QWidget* parent = GetWidget()) {
      // Made only when there are rows to show. The dialog's widget is its parent and deletes it,
      // so m_list is a plain pointer that owns nothing.
      m_list = new QPlainTextEdit(parent);
      m_list->setReadOnly(true);
      m_list->setLineWrapMode(QPlainTextEdit::NoWrap);
      m_list->setGeometry(20, kCaptionHeight + 112, 520, 170);
      std::string all;
      for (const std::string& row : m_rows) all += row + "\n";
      m_list->setPlainText(QString::fromStdString(all));
      m_list->show();
    }
  }
  if (m_outcome.openFolder) ShellExecuteA(GetHwnd(), "open", m_folder.c_str(), nullptr, nullptr, kShowMaximized);
  return true;
}

bool ExportResult::OnCommand(WPARAM wParam, LPARAM) {
  switch (wParam) {
    case 502:
      EndDialog(1);
      return true;
    case kCaptionClose:
      EndDialog(2);
      return true;
    default:
      return false;
  }
}

LRESULT ExportResult::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = HomeBaseDialog::WndProc(message, wParam, lParam);
  if (message == WM_SHOWWINDOW && wParam != 0) DumpDialog("ExportResult", *this);
  return result;
}

int ExportResult::DrawBackground(HDC dc) { return PaintDialogFooter(dc, GetHwnd()); }

int ExportResult::DrawForeground(HDC dc) {
  // Without the label and the link the title and the counts move down by 12 pixels.
  const bool low = !m_outcome.anyWritten;
  DrawTextIn(dc, m_title, low ? RECT{68, 44, 540, 64} : RECT{68, 32, 540, 52}, 17, 600, 0,
             DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
  DrawTextIn(dc, m_counts, low ? RECT{68, 68, 540, 88} : RECT{68, 56, 540, 76}, 16, 100, 0x212121,
             DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
  return 0;
}

// ---- save and load

SaveRestoreScanResult::SaveRestoreScanResult(HWND owner, bool exportMode, Work work, std::function<void()> onCancel)
    : HomeBaseDialog(kPopupTemplate, owner), m_export(exportMode), m_work(std::move(work)), m_onCancel(std::move(onCancel)) {}

// Signals the worker before waiting for it, as it uses m_work, m_progress and m_result. The
// m_onCancel callback is not run here, only in CancelNow.
SaveRestoreScanResult::~SaveRestoreScanResult() {
  m_progress.Cancel();
  JoinWorker();
}

void SaveRestoreScanResult::JoinWorker() {
  if (m_worker.joinable()) m_worker.join();
}

bool SaveRestoreScanResult::OnInitDialog() {
  HomeBaseDialog::OnInitDialog();
  LoadLayout("SaveRestoreScanResult");
  m_title = Text(m_export ? "Export" : "Import");
  HideCaptionClose(*this);
  SetTimer(GetHwnd(), 1, 100);
  HWND self = GetHwnd();
  try {
    m_worker = nvk::platform::StartThread([this, self] {
      // A missing work function counts as result 0, which ends the dialog with 2.
      m_result.store(m_work ? m_work(m_progress, self) : 0);
      PostMessage(self, WM_COMMAND, 501, 0);
    });
  } catch (const std::system_error&) {
    // Takes the same way out as a finished worker; there is no thread to join.
    PostMessage(self, WM_COMMAND, 501, 0);
  }
  return true;
}

// The progress is marked as cancelled before the callback runs, so the callback finds it in that
// state. Each cancel command comes through here, so m_onCancel may be called more than once.
void SaveRestoreScanResult::CancelNow() {
  m_progress.Cancel();
  if (m_onCancel) m_onCancel();
}

bool SaveRestoreScanResult::OnCommand(WPARAM wParam, LPARAM) {
  switch (wParam) {
    case 500:
      // Cancels without a question, unlike the export. The dialog stays open until the worker has
      // stopped and posted 501.
      CancelNow();
      return true;
    case 501:
      JoinWorker();
      KillTimer(GetHwnd(), 1);
      // Only a result of 1 counts as success; any other ends the dialog with 2.
      EndDialog(m_result.load() == 1 ? 1 : 2);
      return true;
    case kCaptionClose:
      return true;
    default:
      return false;
  }
}

// For use by the work function, which gets the window handle as its second argument. SendMessage
// returns only after the dialog's thread has handled the question, so the worker waits for the
// answer and the pointer to the path stays valid meanwhile. A posted message would give neither.
bool SaveRestoreScanResult::AskImagePath(HWND dialog, const std::string& path) {
  return SendMessage(dialog, kWmAskImagePath, 0, reinterpret_cast<LPARAM>(&path)) == 1;
}

LRESULT SaveRestoreScanResult::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER && wParam == 1) {
    const int percent = m_progress.Percent();
    if (percent != m_painted) {
      m_painted = percent;
      // Past half way the work is nearly done: the cancel item goes.
      if (percent > 50) {
        // Only the item goes: kWmCancelWithoutAsking still cancels after this point.
        if (UiCtrl::UiItem* cancel = Item(500)) cancel->SetVisible(false);
      }
      InvalidateRect(GetHwnd(), nullptr, false);
    }
    return 0;
  }
  if (message == kWmCancelWithoutAsking) {
    CancelNow();
    return 0;
  }
  if (message == kWmAskImagePath) {
    const auto* path = reinterpret_cast<const std::string*>(lParam);
    std::string question = Text("ImageImportAsk");
    const size_t at = question.find("%s");
    // Plain replacement of the first "%s", so that no percent sign in the path or the translation
    // is read as a format. "Open %s?" with /a/b gives "Open /a/b?"; a text without the mark gets
    // the path on a line of its own.
    if (at != std::string::npos) question.replace(at, 2, *path); else question += "\n" + *path;
    // 1 is the yes that AskImagePath compares with; it becomes the return value of the worker's
    // SendMessage.
    return ShowMessageBox(GetHwnd(), question.c_str(), nullptr, MB_YESNO | MB_ICONQUESTION) == 1 ? 1 : 0;
  }
  LRESULT result = HomeBaseDialog::WndProc(message, wParam, lParam);
  if (message == WM_SHOWWINDOW && wParam != 0) DumpDialog("SaveRestoreScanResult", *this);
  return result;
}

int SaveRestoreScanResult::DrawBackground(HDC dc) { return PaintDialogFooter(dc, GetHwnd()); }

int SaveRestoreScanResult::DrawForeground(HDC dc) {
  DrawTextIn(dc, m_title, RECT{15, 60, 432, 80}, 16, 100, 0x616161, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
  // m_painted is the dialog thread's own copy of the percent, taken by the timer.
  DrawBar(dc, m_painted);
  return 0;
}
