/*
 * Asks the user a question in a modal box and returns the number of the chosen button.
 * ShowMessageBox either passes the question to the hook or fills a box and runs it. Texts and type
 * must be set before DoModal, because OnInitDialog reads them once to label and place the buttons.
 * OnCommand then ends the dialog with the result, while DrawForeground paints text and icon. The
 * hook and the observer are shared by the whole process.
 */
#include "ui_toolkit/qt/QRMMessageBox.h"

#include <QTimer>
#include <QWidget>

#include "platform/gui/Popups.h"
#include "ui_toolkit/ConfigLanguage.h"
#include "ui_toolkit/UiResManager.h"

namespace {

constexpr COLORREF kTextColor = 0x212121;
constexpr int kIconId = 361;
constexpr RECT kTextArea{96, 45, 381, 135};
// Its middle, 65, is nearly level with the icon's, which is drawn from 39 to 93.
constexpr RECT kOneLineBand{96, 55, 381, 75};
// The box text is the program's own and shown as written: no "&" mnemonics.
constexpr unsigned kTextFormat = DT_WORDBREAK | DT_VCENTER | DT_NOPREFIX;

nvk::ui::MessageBoxHook& Hook() {
  // Created on first use and never deleted, so it can still be called while other static objects
  // are being destroyed.
  static auto* hook = new nvk::ui::MessageBoxHook;
  return *hook;
}

nvk::ui::MessageBoxShownObserver& ShownObserver() {
  static auto* observer = new nvk::ui::MessageBoxShownObserver;
  return *observer;
}

}  // namespace

QRMMessageBox::QRMMessageBox(HWND parent) : HomeBaseDialog(kPopupTemplate, parent, DialogTemplate{392, 164, false, false}) {}

int QRMMessageBox::SetMessage(const char* text, const char* caption, unsigned type) {
  EndMenu();
  m_text = text ? text : "";
  m_caption = caption ? std::string(caption) : CUiResManager::Instance().GetString("caption");
  m_type = type;
  return 0;
}

int QRMMessageBox::SetButtonText(int id, const char* text) {
  // Null becomes empty, which OnInitDialog takes as "no text given".
  const std::string value = text ? text : "";
  switch (id) {
    case kMsgBoxYes: m_yesText = value; break;
    case kMsgBoxNo: m_noText = value; break;
    case kMsgBoxThird: m_thirdText = value; break;
    default: break;
  }
  return 0;
}

bool QRMMessageBox::OnInitDialog() {
  const bool result = HomeBaseDialog::OnInitDialog();
  LoadLayout("MessageBox");
  // The cast gives null when the layout has no such button, so each use below tests the pointer.
  auto* yes = dynamic_cast<UiCtrl::UiBtnWithoutWnd*>(Item(kMsgBoxYes));
  auto* no = dynamic_cast<UiCtrl::UiBtnWithoutWnd*>(Item(kMsgBoxNo));
  auto& res = CUiResManager::Instance();
  // Three buttons appear only when all three texts are set; otherwise the type bits decide.
  if (!m_yesText.empty() && !m_noText.empty() && !m_thirdText.empty()) {
    if (yes) {
      const RECT a = yes->Rect();
      const int width = UiCtrl::ConfigLanguageIndex() != 0 ? 120 : 80;
      yes->caption = m_yesText;
      // Yes moves to the left of its old place with a gap of 10: if that place starts at 200 and
      // the width is 80, it now spans 110 to 190.
      yes->SetRect(RECT{a.left - 10 - width, a.top, a.left - 10, a.bottom});
      yes->SetVisible(true);
      if (no) {
        // Copied before no is moved, because the third button takes this place while no takes the
        // old place of yes.
        const RECT b = no->Rect();
        no->caption = m_noText;
        no->SetRect(a);
        no->SetVisible(true);
        auto* third = new UiCtrl::UiBtnWithoutWnd;
        third->Init(GetHwnd(), kMsgBoxThird, UiCtrl::kTypePushButton, b.left, b.top, b.right, b.bottom);
        third->caption = m_thirdText;
        // emplace leaves an existing entry alone, so inserted tells whether the id was already
        // taken.
        auto [it, inserted] = m_items.emplace(kMsgBoxThird, third);
        if (!inserted) {
          // A layout that names a 502 of its own: the built-in one replaces it.
          delete it->second;
          it->second = third;
        }
      }
    }
  } else {
    // Only bits 0 and 2 count: 0x30 (warning icon) gives one button, 0x24 (yes and no with the
    // question icon) gives two.
    bool showSecond = (m_type & MB_OKCANCEL) != 0;
    if (m_type & MB_YESNO) {
      if (yes) yes->caption = !m_yesText.empty() ? m_yesText : res.GetString("YES");
      if (no) no->caption = !m_noText.empty() ? m_noText : res.GetString("NO");
      showSecond = true;
    }
    if (yes) yes->SetVisible(true);
    if (no) no->SetVisible(showSecond);
    // A single button stands where the second one would have been.
    if (yes && no && !showSecond) yes->SetRect(no->Rect());
  }
  m_icon = res.LoadPicture(kIconId, RT_BITMAP);
  return result;
}

LRESULT QRMMessageBox::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // The base class goes first, so the steps below see the box after it has handled the message.
  const LRESULT result = HomeBaseDialog::WndProc(message, wParam, lParam);
  if (message == WM_SHOWWINDOW && wParam != 0) {
    // The box comes to the front and takes the keyboard once it is shown (a window manager may
    // refuse the activation).
    if (QWidget* w = GetWidget()) {
      // A delay of 0 runs this from the event loop, after the current message is done. With w as
      // the context object, the call is dropped if the widget is destroyed first.
      QTimer::singleShot(0, w, [w] {
        w->raise();
        w->activateWindow();
        w->setFocus(Qt::ActiveWindowFocusReason);
      });
    }
  }
  // A window manager may place the box anew once it shows: the observer hears of that too.
  if (ShownObserver() && ((message == WM_SHOWWINDOW && wParam != 0) ||
                          ((message == WM_MOVE || message == WM_SIZE) && IsWindowVisible(GetHwnd())))) {
    // Moves and size changes made while the box is still hidden are not reported.
    ShownObserver()(*this);
  }
  return result;
}

bool QRMMessageBox::OnCommand(WPARAM wParam, LPARAM) {
  switch (wParam) {
    case kCaptionClose:
      // Closing by the caption gives 3 only if a third text was set; otherwise no result is set
      // here.
      if (!m_thirdText.empty()) {
        EndDialog(3);
        return true;
      }
      return false;
    case kMsgBoxNo: EndDialog(2); return false;
    case kMsgBoxYes: EndDialog(1); return false;
    case kMsgBoxThird: EndDialog(3); return false;
    default: return false;
  }
}

int QRMMessageBox::DrawBackground(HDC dc) { return PaintDialogFooter(dc, GetHwnd()); }

// Measures with whatever font the DC holds, so the caller must select the box's font first, as
// DrawForeground does.
RECT QRMMessageBox::TextRectFor(HDC dc, const std::string& text) {
  RECT measured = kTextArea;
  dc->DrawTextA(text, &measured, DT_CALCRECT | kTextFormat);
  // The text starts at 45, so a height under 30 counts as one line: a height of 20 ends at 65 and
  // takes the band, 40 ends at 85 and takes the full area.
  return measured.bottom < 75 ? kOneLineBand : kTextArea;
}

RECT QRMMessageBox::MeasureText(HDC dc, const std::string& text) {
  // Must stay the same font as in DrawForeground, or the measured size no longer matches what is
  // painted.
  HFONT oldFont = dc->SelectObject(CUiResManager::Instance().GetFont(17, 100, 0));
  RECT measured = kTextArea;
  dc->DrawTextA(text, &measured, DT_CALCRECT | kTextFormat);
  dc->SelectObject(oldFont);
  return measured;
}

// The area shows about five lines of a few dozen characters: a text of any length is laid out
// only as far as its first few thousand bytes, which hold everything the area can show.
std::string QRMMessageBox::ShownPart(const std::string& text) {
  constexpr size_t kShownBytes = 4096;
  // Longer texts only from here on, so text[cut] below is always a valid index.
  if (text.size() <= kShownBytes) return text;
  size_t cut = kShownBytes;
  // Never half a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // If a three-byte character starts at 4095, the cut steps back from 4096 to 4095 and leaves that
  // character out whole.
  return text.substr(0, cut);
}

int QRMMessageBox::DrawForeground(HDC dc) {
  if (!dc) return 0;
  HFONT oldFont = dc->SelectObject(CUiResManager::Instance().GetFont(17, 100, 0));
  COLORREF oldColor = dc->SetTextColor(kTextColor);
  const std::string shown = ShownPart(m_text);
  // Measured and drawn from the same shortened text, so the chosen rectangle fits what is painted.
  RECT rc = TextRectFor(dc, shown);
  dc->DrawTextA(shown, &rc, kTextFormat);
  dc->SetTextColor(oldColor);
  dc->SelectObject(oldFont);
  if (m_icon) UiCtrl::DrawPictureClipped(dc, m_icon, RECT{31, 39, 85, 93}, 0);
  return 0;
}

int ShowMessageBox(HWND owner, const char* text, const char* caption, unsigned type, const char* yesText) {
  // With a hook set, no box is built at all. The call carries the caption a real box would have
  // had, so null is resolved in the same way as in SetMessage.
  if (Hook()) {
    MessageBoxCall call;
    call.owner = owner;
    call.text = text ? text : "";
    call.captionGiven = caption != nullptr;
    call.caption = caption ? std::string(caption) : CUiResManager::Instance().GetString("caption");
    call.type = type;
    call.yesText = yesText ? yesText : "";
    return Hook()(call);
  }
  QRMMessageBox box(owner);
  box.SetMessage(text, caption, type);
  // An empty yes text counts as none and leaves the label to OnInitDialog.
  if (yesText != nullptr && *yesText != '\0') box.SetButtonText(kMsgBoxYes, yesText);
  // The box lives on the stack, and DoModal returns only once the dialog has ended.
  return static_cast<int>(box.DoModal());
}

namespace nvk::ui {

void SetMessageBoxHook(MessageBoxHook hook) { Hook() = std::move(hook); }

void SetMessageBoxShownObserver(MessageBoxShownObserver observer) { ShownObserver() = std::move(observer); }

}  // namespace nvk::ui
