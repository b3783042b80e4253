/*
 * Runs the small modal dialogs and the preview's warning strip, with texts, fonts and pictures
 * taken from the shared CUiResManager. The update check does its work on a thread that stores an
 * outcome in a locked record and then posts a message; painting reads that record afresh each
 * time, so no other data passes between the two threads. The busy tip has no thread of its own: a
 * timer lets it serve its caller, test a watched counter and close itself. The warning strip is
 * made by the browser through a factory registered at program start, and it tells its parent
 * before it closes.
 */
#include "app/dialogs/Dialogs.h"

#include <cstring>

#include "app/TestOutputGui.h"
#include "app/core/Format.h"
#include "app/core/LanguageChoice.h"
#include "app/core/TipRules.h"
#include "app/core/VersionInfo.h"
#include "app/core/WarningText.h"
#include "file_browser/FileSelCtrlConfig.h"
#include "platform/Ini.h"
#include "platform/Opener.h"
#include "platform/gui/Paint.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/Picture.h"

namespace {

// Lies in the range from WM_APP up, clear of the system's own messages.
constexpr UINT kWmUpdateDone = 0x8000 + 0x42;

std::string Text(const char* key) { return CUiResManager::Instance().GetString(key); }

// Text over what is painted below it: white text on the busy tip's green, the warning strip's
// text on its band, never on a box of the device context's background colour.
void DrawTextIn(HDC dc, const std::string& text, RECT rc, int height, int weight, COLORREF color, unsigned flags) {
  // The old font, colour and mode are put back at the end, since the same device context goes on
  // to other drawing. DT_NOPREFIX keeps an ampersand in a text as a character instead of an
  // underline mark.
  HFONT old = dc->SelectObject(CUiResManager::Instance().GetFont(height, weight, 0));
  COLORREF oldColor = dc->SetTextColor(color);
  const int oldMode = dc->SetBkMode(TRANSPARENT);
  dc->DrawTextA(text, &rc, flags | DT_NOPREFIX);
  dc->SetBkMode(oldMode);
  dc->SetTextColor(oldColor);
  dc->SelectObject(old);
}

// Writes two records for the test output, the caption's items under a name ending in "-caption"
// and the layout's items under the plain name. The caption's items are first gathered into an
// ItemMap, the form in which DumpItemMap is given both sets.
void DumpDialog(const char* name, HomeBaseDialog& dialog) {
  UiCtrl::ItemMap all;
  for (const auto& [id, item] : dialog.CaptionItems()) all[id] = item;
  nvk::app::DumpItemMap(std::string(name) + "-caption", dialog.GetHwnd(), all);
  nvk::app::DumpItemMap(name, dialog.GetHwnd(), dialog.Items(), kCaptionHeight);
}

bool IsWebAddress(const std::string& address) {
  std::string lower = address.substr(0, 8);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

}  // namespace

// ---- About

bool AboutDlg::OnInitDialog() {
  HomeBaseDialog::OnInitDialog();
  LoadLayout("About");
  m_banner = CUiResManager::Instance().LoadPicture(320, RT_BITMAP);
  // The path names the running program, the one file ReadVersionStrings answers for. If it fails,
  // both texts stay empty.
  ReadVersionStrings("/proc/self/exe", m_version, m_legal);
  return true;
}

// The layout's OK button (801) closes the box as the caption's close does.
bool AboutDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
  if (wParam == 801) {
    EndDialog(IDOK);
    return true;
  }
  return HomeBaseDialog::OnCommand(wParam, lParam);
}

LRESULT AboutDlg::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // The base class goes first, so that the dump records the items as they stand after it has
  // handled the show message.
  LRESULT result = HomeBaseDialog::WndProc(message, wParam, lParam);
  if (message == WM_SHOWWINDOW && wParam != 0) DumpDialog("AboutDlg", *this);
  return result;
}

int AboutDlg::DrawBackground(HDC dc) { return PaintDialogFooter(dc, GetHwnd()); }

int AboutDlg::DrawForeground(HDC dc) {
  if (m_banner) CUiResManager::DrawPicture(dc, m_banner, 1, 0, 522, 84, 0);
  const COLORREF ink = 0x212121;
  DrawTextIn(dc, Text("Version"), RECT{25, 95, 160, 115}, 16, 600, ink, 0x8004);
  DrawTextIn(dc, Text("Homepage"), RECT{25, 125, 160, 145}, 16, 600, ink, 0x8004);
  DrawTextIn(dc, Text("AboutXVT"), RECT{25, 155, 450, 175}, 16, 600, ink, 0x8004);
  DrawTextIn(dc, m_version, RECT{160, 95, 450, 115}, 16, 100, ink, 0x8004);
  DrawTextIn(dc, Text("AboutDesc"), RECT{25, 180, 500, 300}, 16, 100, ink, DT_WORDBREAK);
  DrawTextIn(dc, m_legal, RECT{25, 320, 450, 350}, 16, 100, ink, DT_WORDBREAK | DT_CENTER);
  return 0;
}

void RunAboutDialog(HWND owner) {
  AboutDlg dialog(owner);
  dialog.DoModal();
}

// ---- update check

CheckUpdate::~CheckUpdate() { JoinWorker(); }

// Hides the update item, starts the spinner's timer and leaves the check itself to a thread, so
// that the dialog keeps painting. The worker stores its outcome before it posts kWmUpdateDone; in
// the other order ApplyOutcome could read an empty record.
bool CheckUpdate::OnInitDialog() {
  HomeBaseDialog::OnInitDialog();
  LoadLayout("CheckUpdate");
  if (UiCtrl::UiItem* update = Item(800)) update->SetVisible(false);
  SetTimer(GetHwnd(), 1, 100);
  // The window handle and the address are fetched on the dialog's thread and copied into the
  // lambda, which then needs neither GetHwnd nor the text lookup.
  HWND self = GetHwnd();
  std::string address = Text("UpgradeIni");
  m_worker = std::thread([this, self, address] {
    m_record.Store(nvk::app::RunUpdateCheck(GetFlorquentaInstance(), address, nvk::app::ProgramVersionWord()));
    PostMessage(self, kWmUpdateDone, 0, 0);
  });
  return true;
}

// Waits for the worker if there is one. A second call does nothing, because a joined thread is no
// longer joinable. The destructor needs it too: destroying a std::thread that is still joinable
// terminates the program.
void CheckUpdate::JoinWorker() {
  if (m_worker.joinable()) m_worker.join();
}

// Runs on the dialog's thread when kWmUpdateDone arrives, and changes the items as the outcome
// asks. The picture and the status text are not handled here: the repaint asked for at the end
// takes them from the record.
void CheckUpdate::ApplyOutcome() {
  nvk::app::UpdateOutcome outcome = m_record.Load();
  // Otherwise the timer would go on asking for a repaint every 100 ms with no spinner left to
  // turn.
  KillTimer(GetHwnd(), 1);
  m_spinnerRunning = false;
  if (!outcome.closeKey.empty()) {
    // The cast gives null when the layout has no item 801 or one of another type; the caption is
    // then left alone.
    if (auto* close = dynamic_cast<UiCtrl::UiBtnWithoutWnd*>(Item(801))) close->caption = Text(outcome.closeKey.c_str());
  }
  if (outcome.showUpdate) {
    if (auto* update = dynamic_cast<UiCtrl::UiBtnWithoutWnd*>(Item(800))) {
      update->caption = Text("Update");
      update->SetVisible(true);
    }
  }
  InvalidateRect(GetHwnd(), nullptr, false);
  DumpDialog("CheckUpdate", *this);
}

// Reads the record on each call, so a paint that falls between the worker's store and its message
// already shows the new text.
std::string CheckUpdate::StatusText() const {
  nvk::app::UpdateOutcome outcome = m_record.Load();
  return outcome.statusKey.empty() ? Text("Wait4Down") : Text(outcome.statusKey.c_str());
}

// Both ways out join the worker before the dialog ends, since the thread writes to a member of
// this object. The join holds up the dialog's thread until the check has returned. The dialog ends
// with 2 when closed and with 1 after "update".
bool CheckUpdate::OnCommand(WPARAM wParam, LPARAM) {
  switch (wParam) {
    case kCaptionClose:
    case 801:
      JoinWorker();
      EndDialog(2);
      return true;
    case 800: {
      JoinWorker();
      // Read after the join, so it is the worker's final address. If it is not a web address
      // nothing is opened, and the dialog ends with 1 all the same.
      std::string address = m_record.Load().address;
      // Only web addresses are opened, by the safe opener: never a file or a shell command.
      if (IsWebAddress(address)) ShellExecuteA(GetHwnd(), "open", address.c_str(), nullptr, nullptr, 3);
      EndDialog(1);
      return true;
    }
    default:
      return false;
  }
}

LRESULT CheckUpdate::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER && wParam == 1) {
    // Twelve frames, 0 to 11: at 100 ms a step one turn takes about 1.2 seconds.
    m_frame = m_frame >= 11 ? 0 : m_frame + 1;
    InvalidateRect(GetHwnd(), nullptr, false);
    return 0;
  }
  if (message == kWmUpdateDone) {
    ApplyOutcome();
    return 0;
  }
  LRESULT result = HomeBaseDialog::WndProc(message, wParam, lParam);
  if (message == WM_SHOWWINDOW && wParam != 0) DumpDialog("CheckUpdate", *this);
  return result;
}

int CheckUpdate::DrawBackground(HDC dc) { return PaintDialogFooter(dc, GetHwnd()); }

// A picture in the record takes precedence over the spinner, so the result can appear even before
// ApplyOutcome has cleared m_spinnerRunning.
int CheckUpdate::DrawForeground(HDC dc) {
  nvk::app::UpdateOutcome outcome = m_record.Load();
  auto& res = CUiResManager::Instance();
  if (outcome.picture != 0) {
    if (IPicture* picture = res.LoadPicture(outcome.picture, RT_BITMAP)) {
      // Picture 268 is drawn into a box of 46 by 46 pixels, the others into one of 52 by 52 from
      // the same corner.
      if (outcome.picture == 268) {
        CUiResManager::DrawPicture(dc, picture, 34, 45, 80, 91, 0);
      } else {
        CUiResManager::DrawPicture(dc, picture, 34, 45, 86, 97, 0);
      }
    }
  } else if (m_spinnerRunning) {
    if (IPicture* strip = res.LoadPicture(347, RT_BITMAP)) {
      // The frames lie side by side in one picture, 30 pixels wide each: frame 4 is cut from x 120
      // to 150.
      dc->DrawImage(strip->Image(), RECT{34, 45, 64, 75}, QRect(m_frame * 30, 0, 30, 30));
    }
  }
  DrawTextIn(dc, StatusText(), RECT{96, 55, 450, 90}, 17, 500, 0x212121, DT_WORDBREAK);
  return 0;
}

void RunUpdateDialog(HWND owner) {
  CheckUpdate dialog(owner);
  dialog.DoModal();
}

// ---- busy tip

FreezeTipDlg::~FreezeTipDlg() = default;

// Chooses between two forms. With value -1 a plain text is shown in a box fitted to it; with any
// other value the number is put into the text named by formatKey, in a fixed box of 450 by 110.
// The caller must set value, text and formatKey before the dialog opens, because they are read
// here once.
bool FreezeTipDlg::OnInitDialog() {
  SetTimer(GetHwnd(), 1, 20);
  if (value == -1) {
    m_textRect = RECT{25, 25, 440, 50};
    m_display = text.empty() ? Text("Wait4Search") : text;
    // The box fits the measured text, at least 300 wide.
    auto dc = Dc::CreateMemoryDc(450, 110);
    dc->SelectObject(CUiResManager::Instance().GetFont(17, 500, 0));
    // DT_CALCRECT draws nothing and changes the rectangle it is given, so a copy is measured and
    // m_textRect stays the area to paint in.
    RECT measured = m_textRect;
    dc->DrawTextA(m_display, &measured, DT_CALCRECT | DT_NOPREFIX);
    // The right edge is passed, not the width: it already includes the 25 pixels to the left of
    // the text.
    m_size = SIZE{nvk::app::BusyTipPlainWidth(measured.right), 70};
    SetSize(m_size.cx, m_size.cy);
  } else {
    m_textRect = RECT{23, 25, 440, 100};
    std::string format = Text(formatKey.c_str());
    // The format text comes from a language file: only its one integer is substituted, never
    // any other conversion it might hold.
    std::string number = std::to_string(value);
    size_t at = format.find("%d");
    // For value 7, "%d of 50%" becomes "7 of 50%". A text without "%d" is shown as it is.
    m_display = at == std::string::npos ? format : format.substr(0, at) + number + format.substr(at + 2);
    m_size = SIZE{450, 110};
    SetSize(450, 110);
  }
  RECT rc;
  GetWindowRect(GetHwnd(), &rc);
  // The top left corner stays where it was; only the size changes.
  MoveWindow(GetHwnd(), rc.left, rc.top, m_size.cx, m_size.cy, false);
  return true;
}

LRESULT FreezeTipDlg::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_TIMER:
      if (wParam == 1) {
        // Served before the counter is tested, so that work finished by this very call closes the
        // tip in the same tick. Without a watched counter the timer never closes it.
        if (serve) serve();
        if (watched != nullptr && watched->load() == 0) {
          EndDialog(1);
        } else {
          m_frame = m_frame >= 11 ? 0 : m_frame + 1;
          InvalidateRect(GetHwnd(), nullptr, false);
        }
        return 0;
      }
      break;
    case WM_ERASEBKGND:
      // Claims the background as erased: WM_PAINT fills the whole client area itself, and a
      // separate erase would only flicker.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(GetHwnd(), &ps);
      if (dc) {
        RECT client;
        GetClientRect(GetHwnd(), &client);
        // A COLORREF holds blue, green and red from the high byte down, so this is a green with
        // some blue and no red.
        dc->FillRect(client, 0x49C200);
        HPEN pen = CreatePen(PS_SOLID, 1, 0x6DCE33);
        HPEN oldPen = dc->SelectObject(pen);
        // The hollow brush makes Rectangle draw the outline alone and leave the fill below it.
        HBRUSH oldBrush = dc->SelectObject(GetHollowBrush());
        dc->Rectangle(client.left, client.top, client.right, client.bottom);
        dc->SelectObject(oldBrush);
        // The pen must be out of the device context before it is deleted.
        dc->SelectObject(oldPen);
        DeleteObject(pen);
        DrawTextIn(dc, m_display, m_textRect, 17, 500, 0xFFFFFF, DT_WORDBREAK);
      }
      EndPaint(GetHwnd(), &ps);
      return 0;
    }
    default:
      break;
  }
  return Dialog::WndProc(message, wParam, lParam);
}

// Swallows Esc and Enter, so that neither key can end the tip before the work it waits for is
// over.
bool FreezeTipDlg::PreTranslateMessage(MSG* msg) {
  return msg != nullptr && msg->message == WM_KEYDOWN && (msg->wParam == VK_ESCAPE || msg->wParam == VK_RETURN);
}

// ---- recovery tip

bool RecoveryTipInScanDlg::OnInitDialog() {
  HomeBaseDialog::OnInitDialog();
  LoadLayout("RecoveryTipInScan");
  // Looked up after the layout is loaded. If the item is missing, OnCommand treats the box as not
  // ticked.
  m_check = Item(802);
  return true;
}

LRESULT RecoveryTipInScanDlg::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = HomeBaseDialog::WndProc(message, wParam, lParam);
  if (message == WM_SHOWWINDOW && wParam != 0) DumpDialog("RecoveryTipInScanDlg", *this);
  return result;
}

// The check box is written to the settings at each click, so the choice holds whichever item ends
// the dialog afterwards. 800 ends it with 1 and 801 with 2.
bool RecoveryTipInScanDlg::OnCommand(WPARAM wParam, LPARAM) {
  switch (wParam) {
    case 802: {
      auto* box = dynamic_cast<UiCtrl::UiCheckBtn*>(m_check);
      bool checked = box != nullptr && box->checked;
      WritePrivateProfileStringA("register", "ShowTip", nvk::app::ShowTipValue(checked), GetLanguageConfigPath().c_str());
      return true;
    }
    case 800:
      EndDialog(1);
      return true;
    case 801:
      EndDialog(2);
      return true;
    default:
      return false;
  }
}

int RecoveryTipInScanDlg::DrawBackground(HDC dc) { return PaintDialogFooter(dc, GetHwnd()); }

int RecoveryTipInScanDlg::DrawForeground(HDC dc) {
  if (IPicture* picture = CUiResManager::Instance().LoadPicture(293, RT_BITMAP)) {
    CUiResManager::DrawPicture(dc, picture, 30, 40, 95, 105, 0);
  }
  DrawTextIn(dc, Text("RecoveryTipInScan"), RECT{100, 50, 450, 130}, 17, 100, 0, DT_WORDBREAK);
  return 0;
}

// ---- preview warning strip

namespace {

// The browser's preview dialog sits below the shell: it learns here how its strip is made.
const bool g_previewWarningRegistered = [] {
  // The bool is there only to give this call a place to run during static initialization. The
  // browser then makes strips through the interface and never names CWarningDialog.
  nvk::file_browser::SetPreviewWarningFactory(
      [](HWND parent) -> std::unique_ptr<nvk::file_browser::IPreviewWarningStrip> {
        return std::make_unique<CWarningDialog>(parent);
      });
  return true;
}();

}  // namespace

// Fails only when the window cannot be made. A picture that does not load leaves its sizes at 0
// and is skipped in painting. The rectangle given is in the parent's coordinates; the one passed
// on to LayoutControls starts at 0, 0.
bool CWarningDialog::Create(const RECT& rc) {
  if (!Window::Create(m_parent, rc.left, rc.top, rc.Width(), rc.Height(), WS_CHILD | WS_VISIBLE)) return false;
  auto& res = CUiResManager::Instance();
  m_picture = res.LoadPicture(493, RT_BITMAP);
  if (m_picture) {
    m_pictureWidth = m_picture->Width();
    m_pictureHeight = m_picture->Height();
  }
  m_text = nvk::app::ReadUncompletedWarning(FileSelCtrl::CFileSelCtrlConfig::GetInstance()->GetLayoutFilePath());
  m_button = res.LoadPicture(492, RT_BITMAP);
  if (m_button) {
    // The picture holds four cells of equal width side by side; m_buttonState picks the one to
    // paint.
    m_buttonWidth = m_button->Width() / 4;
    m_buttonHeight = m_button->Height();
  }
  LayoutControls(RECT{0, 0, rc.Width(), rc.Height()});
  return true;
}

// Uses the picture sizes found by Create, so it gives useful places only after them. For a strip
// of 600 by 60 with a picture of 32 by 32 and a button of 20 by 20, the picture spans x 20 to 57,
// the text 62 to 530 and the button 570 to 590, from y 12 to 35. In a narrow strip the text's
// right edge can fall left of its left edge, which WM_PAINT tests for.
void CWarningDialog::LayoutControls(const RECT& rc) {
  const int h = rc.bottom - rc.top;
  m_pictureRect = RECT{20, 8, m_pictureWidth + 25, m_pictureHeight + 8};
  m_textRect = RECT{m_pictureWidth + 30, 8, rc.right - 10 - m_buttonWidth - 40, m_pictureHeight + 8};
  const int half = static_cast<int>(static_cast<unsigned>(m_buttonHeight) / 2u);
  m_buttonRect = RECT{rc.right - 10 - m_buttonWidth, h / 2 - half - 8, rc.right - 10, h / 2 + 5};
  InvalidateRect(GetHwnd(), nullptr, true);
}

LRESULT CWarningDialog::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // The point is packed as two signed 16-bit halves. The casts keep a position left of or above
  // the strip negative: 0xFFFF is -1, not 65535.
  auto inButton = [&](LPARAM point) {
    int x = static_cast<int16_t>(point & 0xFFFF), y = static_cast<int16_t>((point >> 16) & 0xFFFF);
    return x >= m_buttonRect.left && x < m_buttonRect.right && y >= m_buttonRect.top && y < m_buttonRect.bottom;
  };
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(GetHwnd(), &ps);
      if (dc) {
        RECT client;
        GetClientRect(GetHwnd(), &client);
        dc->FillRect(client, 0xB8E2F9);
        if (m_picture) CUiResManager::DrawPicture(dc, m_picture, m_pictureRect.left, m_pictureRect.top,
                                                  m_pictureRect.left + m_pictureWidth, m_pictureRect.top + m_pictureHeight, 0);
        // A strip too narrow for the text shows none.
        if (m_textRect.right > m_textRect.left) {
          DrawTextIn(dc, m_text, m_textRect, 14, 400, 0x212121, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
        }
        if (m_button && m_buttonWidth > 0) {
          dc->DrawImage(m_button->Image(), m_buttonRect,
                        QRect(m_buttonState * m_buttonWidth, 0, m_buttonWidth, m_buttonHeight));
        }
      }
      EndPaint(GetHwnd(), &ps);
      return 0;
    }
    case WM_LBUTTONDOWN:
      // The press counts only if it began on the button, and the release is tested again, so
      // dragging off the button gives the click up.
      m_pressed = inButton(lParam);
      m_buttonState = m_pressed ? 2 : 0;
      InvalidateRect(GetHwnd(), nullptr, false);
      return 0;
    case WM_LBUTTONUP:
      if (m_pressed && inButton(lParam)) {
        // Cleared before the parent is told, as SendMessage runs the parent's code before it
        // returns.
        m_pressed = false;
        // The parent hears of it while the strip still exists.
        SendMessage(m_parent, kWmWarningClosed, 0, 0);
        // Posted, not sent, so that the window closes after this handler has returned.
        PostMessage(GetHwnd(), WM_CLOSE, 0, 0);
        return 0;
      }
      m_pressed = false;
      m_buttonState = 0;
      InvalidateRect(GetHwnd(), nullptr, false);
      return 0;
    default:
      break;
  }
  return Window::WndProc(message, wParam, lParam);
}
