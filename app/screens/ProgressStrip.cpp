/*
 * Runs the strip that shows scan progress, with its pause, continue, stop and find buttons and a
 * search box. Scan state lives in m_strip and its model: user actions and state messages change it
 * there, and Sync then brings the timer, the buttons, the hover text and the picture in line with
 * it. The edit box's signals and repaint requests come back to WndProc as posted messages. Pause,
 * continue and a new search are posted on to the parent window, while closing a search is sent,
 * since its result is needed at once.
 */
#include <QCursor>
#include <QLineEdit>
#include <QWidget>

#include "app/TestOutputGui.h"
#include "app/screens/ScanScreens.h"
#include "app/screens/ScreenParts.h"
#include "model/scan/RecoveryGraph.h"
#include "platform/MessageQueue.h"
#include "platform/gui/Gdi.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/Picture.h"
#include "ui_toolkit/qt/QRMMessageBox.h"

namespace UiCtrl {

using namespace screen_parts;

// ---- progress strip ------------------------------------------------------------------------

RecoveryProgressWnd::RecoveryProgressWnd() : UiSdkWndBase("RecoveryProgressWnd"), m_strip(this) {}

// Both timers are tied to the window and use ids made from this object's address, so they are
// killed here while the window still exists.
RecoveryProgressWnd::~RecoveryProgressWnd() {
  if (IsWindow(GetHwnd())) {
    if (m_timer != 0) KillTimer(GetHwnd(), m_timer);
    if (m_refocus != 0) KillTimer(GetHwnd(), m_refocus);
  }
}

int RecoveryProgressWnd::Create(HWND parent, void* instance, int left, int top, int right, int bottom,
                                uint32_t style) {
  UiSdkWndBase::Create(parent, instance, left, top, right, bottom, style);
  CreateItemsFromLayout("RecoveryProgress", GetHwnd(), m_items);
  // The edit box needs a widget to live in. Without one m_edit stays null, which is why the other
  // methods test it before use.
  if (QWidget* w = GetWidget()) {
    m_edit = new QLineEdit(w);
    m_edit->setFrame(false);
    m_edit->setMaxLength(400);
    m_edit->hide();
    // The handlers capture the window handle, not this, and only post. The reaction to an emptied
    // box hides and clears the same edit, and posting lets the signal return before that happens.
    QObject::connect(m_edit, &QLineEdit::textEdited, [hwnd = GetHwnd()](const QString&) {
      PostMessage(hwnd, WM_SEARCH_TEXT_CHANGED, 0, 0);
    });
    QObject::connect(m_edit, &QLineEdit::returnPressed, [hwnd = GetHwnd()] {
      // The lParam of 0 matters: WndProc ignores a WM_COMMAND that carries anything else. Return
      // therefore takes the same path as a click on find.
      PostMessage(hwnd, WM_COMMAND, 402, 0);
    });
  }
  ApplyItems();
  OnSize(0, 0);
  return 0;
}

int RecoveryProgressWnd::ReloadText() {
  for (auto& [id, item] : m_items) {
    if (item) item->ReloadCaption();
  }
  InvalidateRect(GetHwnd(), nullptr, true);
  return 0;
}

void RecoveryProgressWnd::PostToParent(uint32_t message, uint64_t wParam, uint64_t lParam) {
  PostMessage(GetParent(GetHwnd()), message, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam));
}

void RecoveryProgressWnd::PostScanStateChanged() {
  PostMessage(GetHwnd(), nvk::app::WM_SCAN_STATE_CHANGED, 0, 0);
}

void RecoveryProgressWnd::BrowserSetScanning(bool scanning) {
  IFileSelTree* tree = nullptr;
  RecoveryGraph::GetInstance()->GetDirectoryTree(&tree);
  if (tree != nullptr) tree->SetScanning(scanning ? 1 : 0);
}

int RecoveryProgressWnd::AskStop() {
  return ShowMessageBox(nullptr, Text("Sure2Stop").c_str(), nullptr, MB_YESNO | MB_ICONWARNING, Text("Stop").c_str());
}

void RecoveryProgressWnd::Invalidate() { PostMessage(GetHwnd(), WM_SCREEN_REPAINT, 0, 0); }

// Call this after each change of scan state. The timer handle doubles as the "running" mark, so
// repeated calls neither start a second timer nor kill one twice.
void RecoveryProgressWnd::Sync() {
  const bool wanted = m_strip.Model().TimerRunning();
  if (wanted && m_timer == 0) {
    m_timer = SetTimer(GetHwnd(), reinterpret_cast<UINT_PTR>(this), 20);
    // A newly started run drops the old search silently: the box and the flag are reset, but the
    // parent is not asked to close any results.
    ResetSearch(true);
  } else if (!wanted && m_timer != 0) {
    KillTimer(GetHwnd(), m_timer);
    m_timer = 0;
  }
  ApplyItems();
  // A shown hover text belongs to the item that was under the pointer; pause turns into continue
  // (and back) under a still pointer, so the text follows what stands there now.
  if (m_toolTipShown) FollowToolTip(HitTest(m_lastMouse));
  InvalidateRect(GetHwnd(), nullptr, false);
  // The items move between states: the test output follows them.
  if (IsWindowVisible(GetHwnd())) nvk::app::DumpItemMap(GetClassName(), GetHwnd(), m_items);
}

// Button visibility comes from the model on each call, so nothing here needs undoing when the
// state changes. Only the search adds to it: while results are shown, 402 gives way to 405.
void RecoveryProgressWnd::ApplyItems() {
  const nvk::app::StripItems s = m_strip.Model().Items(m_strip.Scanning());
  Show(m_items, 401, s.pauseShown, s.pauseEnabled);
  Show(m_items, 400, s.stopShown, s.stopEnabled);
  Show(m_items, 404, s.continueShown, true);
  Show(m_items, 402, s.findShown && !m_searchShown, s.findEnabled);
  Show(m_items, 405, m_searchShown, true);
}

bool RecoveryProgressWnd::SearchBoxShown() const { return m_edit != nullptr && m_edit->isVisible(); }

void RecoveryProgressWnd::SetSearchText(const std::string& text) {
  if (!m_edit) return;
  // setText does not emit textEdited, so filling the box from code posts no
  // WM_SEARCH_TEXT_CHANGED, even when the text is empty.
  m_edit->setText(QString::fromStdString(text));
  m_edit->show();
}

// The model judges the text against the scan state first. A result of zero or less goes back to
// the caller unchanged, with the previous search text and buttons left as they were.
int RecoveryProgressWnd::Find() {
  const std::string text = m_edit ? m_edit->text().toStdString() : std::string();
  const int check = m_strip.Model().CheckFind(text, m_strip.Scanning(), m_strip.GetState() == CHeadlessProgress::kPaused);
  if (check <= 0) return check;
  m_searchText = text;
  m_searchShown = true;
  ApplyItems();
  InvalidateRect(GetHwnd(), nullptr, false);
  // The parent gets the address of the member, not a copy. The message is handled after this
  // method has returned, so a local string would be gone by then.
  PostToParent(nvk::app::WM_SEARCH_FILES, reinterpret_cast<uintptr_t>(&m_searchText), 0);
  return 1;
}

// Hides the box and ends the search. With silent set, the parent is not told, which suits callers
// that are closing the results themselves; otherwise the parent closes them and its answer is
// returned. When no search was shown, nothing is sent and the result is 0.
int RecoveryProgressWnd::ResetSearch(bool silent) {
  if (m_edit) {
    m_edit->clear();
    m_edit->hide();
  }
  int rc = 0;
  // The flag is saved and dropped before the synchronous send below, so a call that comes back in
  // during the send already finds the search closed.
  const bool wasShown = m_searchShown;
  m_searchShown = false;
  ApplyItems();
  InvalidateRect(GetHwnd(), nullptr, true);
  if (wasShown && !silent) {
    rc = static_cast<int>(SendMessage(GetParent(GetHwnd()), nvk::app::WM_CLOSE_SEARCH_RESULTS, 0, 0));
  }
  // A silent reset with no results on show keeps the stored text; every other reset empties it.
  if (wasShown || !silent) m_searchText.clear();
  return rc;
}

void RecoveryProgressWnd::ClearForHome() {
  if (m_edit) m_edit->hide();
  m_droppedText.clear();
}

int RecoveryProgressWnd::OnChar(WPARAM key, LPARAM) {
  if (!m_edit || !m_edit->hasFocus()) return 0;
  if (key == VK_RETURN) PostMessage(GetHwnd(), WM_COMMAND, 402, 0);
  if (key == VK_ESCAPE) m_edit->clear();
  return 0;
}

void RecoveryProgressWnd::KeyHook(void* context, MSG* msg) {
  if (context && msg) static_cast<RecoveryProgressWnd*>(context)->OnChar(msg->wParam, msg->lParam);
}

int RecoveryProgressWnd::OnLButtonDown(WPARAM wParam, LPARAM lParam) {
  // The casts to int16_t keep the sign: a low word of 0xFFFB becomes -5, not 65531, so a point
  // left of the window does not count as inside the box.
  const int x = static_cast<int16_t>(lParam & 0xFFFF), y = static_cast<int16_t>((lParam >> 16) & 0xFFFF);
  const bool inBox = x >= m_box.left && x < m_box.right && y >= m_box.top && y < m_box.bottom;
  UiItem* find = FindItem(m_items, 402);
  if (find && find->IsEnabled() && inBox && m_edit && !m_edit->isVisible()) {
    PostMessage(GetHwnd(), WM_SHOW_SEARCH_BOX, 0, 0);
  }
  // An empty box closes on a click elsewhere, except while results are shown or while the refocus
  // timer is about to open it again.
  if (!inBox && m_edit && m_edit->isVisible() && m_refocus == 0 && !m_searchShown && m_edit->text().isEmpty()) {
    m_edit->hide();
  }
  return UiSdkWndBase::OnLButtonDown(wParam, lParam);
}

int RecoveryProgressWnd::OnMouseMove(WPARAM wParam, LPARAM lParam) {
  UiSdkWndBase::OnMouseMove(wParam, lParam);
  // Kept in packed form so that Sync can run the hit test again when the buttons change without a
  // mouse move.
  m_lastMouse = lParam;
  FollowToolTip(HoveredItem());
  return 0;
}

// Shows the text for pause, continue or stop; for another item, or none, it takes down a text
// still on show. The flag makes sure the hide call goes out once, not on each mouse move.
void RecoveryProgressWnd::FollowToolTip(UiItem* under) {
  const int id = under ? under->GetId() : 0;
  const char* key = id == 401 ? "PauseTip" : id == 404 ? "ContinueTip" : id == 400 ? "StopTip" : nullptr;
  if (key && toolTip) {
    const QPoint at = QCursor::pos();
    toolTip(at.x(), at.y(), true, Text(key), false);
    m_toolTipShown = true;
  } else if (m_toolTipShown && toolTip) {
    m_toolTipShown = false;
    toolTip(0, 0, false, "", true);
  }
}

int RecoveryProgressWnd::OnMouseLeave(WPARAM wParam, LPARAM lParam) {
  if (m_toolTipShown && toolTip) {
    m_toolTipShown = false;
    toolTip(0, 0, false, "", true);
  }
  return UiSdkWndBase::OnMouseLeave(wParam, lParam);
}

int RecoveryProgressWnd::OnSize(WPARAM wParam, LPARAM lParam) {
  UiSdkWndBase::OnSize(wParam, lParam);
  RECT client;
  if (!GetClientRect(GetHwnd(), &client)) return 0;
  const int w = client.Width();
  // The buttons are as wide as their longest caption needs; the box sits between them and find.
  m_box = RECT{w - 306, 30, w - 106, 56};
  // setGeometry takes a width and a height, unlike the RECTs around it, which hold right and
  // bottom edges.
  if (m_edit) m_edit->setGeometry(m_box.left + 2, 34, 180, 18);
  PlaceItem(m_items, 400, m_box.left - 105, 29, m_box.left - 5, 57);
  // Pause and continue share one rectangle, as ApplyItems swaps one for the other.
  PlaceItem(m_items, 401, m_box.left - 220, 29, m_box.left - 110, 57);
  PlaceItem(m_items, 404, m_box.left - 220, 29, m_box.left - 110, 57);
  PlaceItem(m_items, 402, m_box.right + 6, 29, m_box.right + 96, 57);
  PlaceItem(m_items, 405, m_box.right - 22, 35, m_box.right - 6, 51);
  m_bar = RECT{0, 75, w, 80};
  InvalidateRect(GetHwnd(), nullptr, true);
  return 0;
}

int RecoveryProgressWnd::DrawBackground(HDC dc) {
  RECT client;
  GetClientRect(GetHwnd(), &client);
  dc->FillRect(client, 0xFFFFFF);
  return 0;
}

int RecoveryProgressWnd::DrawForeground(HDC dc) {
  ApplyItems();
  auto& res = CUiResManager::Instance();
  const nvk::app::ProgressStripModel& model = m_strip.Model();
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  const bool scanning = m_strip.Scanning();
  // Status line.
  std::string status = Text(model.StatusKey(scanning));
  if (scanning && graph->u64LiveFileCount.load() >= 1) {
    status += "   ";
    // Read once into a local, because the worker may raise the count meanwhile; the choice between
    // singular and plural then fits the number printed.
    const uint64_t live = graph->u64LiveFileCount.load();
    // One file has a text of its own: "1 files" reads wrong.
    status += nvk::app::ProgressStripModel::RunningFoundText(Text(live == 1 ? "FoundFileTip1One" : "FoundFileTip1"), live);
  }
  HFONT old = dc->SelectObject(res.GetFont(20, 500, 0));
  COLORREF oldColour = dc->SetTextColor(0x726255);
  RECT line{86, 20, 804, 38};
  dc->DrawTextA(status, &line, kDtSingle);
  COLORREF lastColour = 0x726255;
  if (scanning || model.TimerRunning()) {
    const bool paused = model.UserPaused();
    RECT icon{16, 20, 55, 59};
    // The frame offset applies only to the running picture; a paused scan has one fixed id. If no
    // picture loads, a coloured square with a white centre stands in, its inset moving with the
    // frame: frame 8 gives 6 + 8 % 6 = 8.
    if (IPicture* p = res.LoadPicture(paused ? 267 : 441 + model.Frame(), RT_BITMAP)) {
      CUiResManager::DrawPicture(dc, p, icon.left, icon.top, icon.right, icon.bottom, 0xF9EAD2);
    } else {
      dc->FillRect(icon, paused ? 0x8E827A : 0xFDAC0F);
      const int inset = paused ? 10 : 6 + model.Frame() % 6;
      dc->FillRect(RECT{icon.left + inset, icon.top + inset, icon.right - inset, icon.bottom - inset}, 0xFFFFFF);
    }
    dc->FillRect(m_bar, 0xF1F1F1);
    dc->FillRect(RECT{m_bar.left, m_bar.top, m_bar.left + model.BarFill(m_bar.right - m_bar.left), m_bar.bottom}, 0xFDAC0F);
    dc->SelectObject(res.GetFont(15, 100, 0));
    dc->SetTextColor(0xA98D77);
    lastColour = 0xA98D77;
    RECT time{86, 48, 766, 62};
    std::string timeText = Text(model.TimeKey());
    // Above 95 percent the caption stands alone with no time after it. Up to there, an empty time
    // text is replaced by the CalcTime wording.
    if (model.Percent() <= 95) timeText += model.TimeText().empty() ? Text("CalcTime") : model.TimeText();
    dc->DrawTextA(timeText, &time, kDtSingle);
  } else {
    DrawMark(dc, 225, RECT{16, 16, 55, 55}, 0x33CE6D);
    std::string found;
    // In mode 4 a count of zero prints no found text; other modes print the zero.
    if (model.Mode() != 4 || graph->dwFileCount.load() != 0) {
      const uint32_t files = graph->dwFileCount.load();
      found = nvk::app::ProgressStripModel::FoundText(Text(files == 1 ? "FoundFileTipOne" : "FoundFileTip"), files,
                                                      graph->u64FoundBytes.load());
    }
    if (!m_droppedText.empty()) found += "  " + m_droppedText;
    dc->SelectObject(res.GetFont(15, 100, 0));
    dc->SetTextColor(0x707070);
    lastColour = 0x707070;
    RECT rc{86, 40, 804, 54};
    dc->DrawTextA(found, &rc, kDtSingle);
  }
  // Search box.
  dc->FillRect(m_box, 0xF1F1F1);
  dc->FillRect(RECT{m_box.left + 1, m_box.top + 1, m_box.right - 1, m_box.bottom - 1}, 0xFFFFFF);
  // The placeholder gives way both to an open edit box and to a stored search text. When idle it
  // takes the colour of the line drawn last.
  if (m_searchText.empty() && !(m_edit && m_edit->isVisible())) {
    dc->SetTextColor(scanning ? 0x99AE97 : lastColour);
    RECT placeholder{m_box.left + 6, m_box.top + 2, m_box.right - 20, m_box.bottom - 2};
    dc->DrawTextA(Text("Find"), &placeholder, kDtSingle);
  }
  dc->SetTextColor(oldColour);
  dc->SelectObject(old);
  return 0;
}

LRESULT RecoveryProgressWnd::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER && wParam == reinterpret_cast<UINT_PTR>(this)) {
    m_strip.Tick();
    RECT rc{0, 10, 900, 80};
    InvalidateRect(GetHwnd(), &rc, false);
    return 0;
  }
  // This timer is meant to fire once, so it is killed on its first tick. Zeroing m_refocus also
  // lets a click outside close the empty box again.
  if (message == WM_TIMER && wParam == reinterpret_cast<UINT_PTR>(this) + 1) {
    KillTimer(GetHwnd(), m_refocus);
    m_refocus = 0;
    PostMessage(GetHwnd(), WM_SHOW_SEARCH_BOX, 0, 0);
    return 0;
  }
  LRESULT result = DefWndProc(message, wParam, lParam);
  switch (message) {
    case WM_COMMAND:
      if (lParam != 0) break;
      switch (wParam) {
        case 400:
          m_strip.UserStop(true);
          break;
        case 401:
          // The strip pauses first and tells the parent afterwards, so the scan state has already
          // been asked to change when the parent puts up its tip.
          m_strip.UserPause();
          PostToParent(WM_COMMAND, 401, 0);
          break;
        case 402:
          Find();
          break;
        case 404:
          if (m_strip.UserResume() == 0) ResetSearch(false);
          PostToParent(WM_COMMAND, 404, 0);
          break;
        case 405:
          ResetSearch(false);
          break;
        default:
          break;
      }
      // Reached after each accepted command, whatever its id, so the cases need not refresh the
      // buttons themselves.
      Sync();
      break;
    case nvk::app::WM_SCAN_STATE_CHANGED:
      ShowWindow(GetHwnd(), SW_SHOW);
      if (m_strip.HandleScanStateChanged()) ResetSearch(false);
      Sync();
      break;
    case WM_SHOW_SEARCH_BOX:
      if (m_edit) {
        m_edit->show();
        m_edit->setFocus();
        m_edit->setCursorPosition(0);
      }
      break;
    case WM_SEARCH_TEXT_CHANGED:
      // Emptying the box while results are shown counts as closing the search. The reset hides the
      // box, and the 100 ms timer brings it back with the focus so the user can type on.
      if (m_searchShown && m_edit && m_edit->text().isEmpty()) {
        ResetSearch(false);
        m_refocus = SetTimer(GetHwnd(), reinterpret_cast<UINT_PTR>(this) + 1, 100);
      }
      break;
    case WM_SCREEN_REPAINT:
      ApplyItems();
      InvalidateRect(GetHwnd(), nullptr, false);
      break;
    default:
      break;
  }
  return result;
}
}  // namespace UiCtrl
