/*
 * Keeps the state of a button or check box and paints it. WndProc and the hover filter turn mouse
 * events into flags and call Repaint, which only invalidates the window; the drawing happens
 * later, in WM_PAINT. There DrawItem first settles m_pressed and m_disabled, and StripPart then
 * derives from the flags the one look that background, strip and text colour share. StripPart
 * therefore answers for the pressed and disabled state of the last paint, not for a change still
 * waiting to be drawn.
 */
#include "ui_toolkit/qt/MsBtn.h"

#include <QEvent>
#include <QObject>
#include <QWidget>

#include <algorithm>

#include "platform/gui/Paint.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/Picture.h"

namespace {

// The system colours the design's buttons start with.
constexpr COLORREF kButtonFace = RGB(240, 240, 240);
constexpr COLORREF kButtonText = RGB(0, 0, 0);
constexpr COLORREF kButtonShadow = RGB(160, 160, 160);

}  // namespace

// Hover comes from the widget's enter and leave events.
class MsBtnHoverFilter : public QObject {
 public:
  explicit MsBtnHoverFilter(CMsBtn* button) : m_button(button) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Enter) m_button->OnEnter();
    if (e->type() == QEvent::Leave) m_button->OnLeave();
    // False lets the widget handle the event as well; the filter only listens.
    return false;
  }

 private:
  // Not owned. The button deletes this filter in its own destructor, so the pointer holds for the
  // filter's whole life.
  CMsBtn* m_button;
};

CMsBtn::CMsBtn() { Init(); }

CMsBtn::CMsBtn(uint32_t stripId, const RECT& out, const RECT& over, const RECT& pressed, const RECT& disabled) {
  Init();
  SetBitmap(stripId, out, over, pressed, disabled);
}

// Destroy runs first, because the filter and the paint code use what is released after it.
CMsBtn::~CMsBtn() {
  Destroy();
  delete m_hoverFilter;
  FreeIcons();
  if (m_font) DeleteObject(m_font);
}

void CMsBtn::Init() { SetDefaultColors(); }

HWND CMsBtn::CreateButton(HWND parent, const RECT& rect, UINT id, const std::string& caption, uint32_t style) {
  // Only the two check-box types: a test of bit 0x2 alone would also take owner-draw (0xB) and
  // the radio and group types.
  const uint32_t type = style & BS_TYPEMASK;
  m_checkBoxMode = type == BS_CHECKBOX || type == BS_AUTOCHECKBOX;
  // Mode and caption are set before CreateControl, so a message handled during creation already
  // finds them.
  m_caption = caption;
  // The type bits are taken off here and live on only as m_checkBoxMode.
  HWND h = CreateControl(parent, rect, id, style & ~BS_TYPEMASK);
  if (h && GetWidget()) {
    m_hoverFilter = new MsBtnHoverFilter(this);
    GetWidget()->installEventFilter(m_hoverFilter);
  }
  return h;
}

void CMsBtn::SetBitmap(uint32_t stripId, const RECT& out, const RECT& over, const RECT& pressed, const RECT& disabled) {
  m_stripId = stripId;
  // The order must match StripPart's results, which index this array.
  m_stateRects = {out, over, pressed, disabled};
  Repaint();
}

bool CMsBtn::SetIcon(int overId, int outId) {
  auto& res = CUiResManager::Instance();
  IPicture* over = overId ? res.LoadPicture(overId, RT_BITMAP) : nullptr;
  IPicture* out = outId ? res.LoadPicture(outId, RT_BITMAP) : nullptr;
  // The over icon is required and the out icon optional, but an out id that was given must load.
  // On failure the icons set earlier stay.
  if (!over || (outId && !out)) return false;
  return SetIconImages(over->Image(), out ? out->Image() : QImage());
}

bool CMsBtn::SetIconImages(const QImage& over, const QImage& out) {
  // Freed before the null test, so a null over image also clears the old pair.
  FreeIcons();
  if (over.isNull()) return false;
  m_icons[0] = over;
  m_icons[1] = out;
  Repaint();
  return true;
}

void CMsBtn::FreeIcons() {
  m_icons[0] = QImage();
  m_icons[1] = QImage();
}

void CMsBtn::SetBkColors(COLORREF out, COLORREF over, COLORREF pressed, COLORREF disabled) {
  m_colors[BkOut] = out;
  m_colors[BkOver] = over;
  m_colors[BkPressed] = pressed;
  m_colors[BkDisabled] = disabled;
  Repaint();
}

void CMsBtn::SetTextColors(COLORREF out, COLORREF over, COLORREF pressed, COLORREF disabled) {
  m_colors[TextOut] = out;
  m_colors[TextOver] = over;
  m_colors[TextPressed] = pressed;
  m_colors[TextDisabled] = disabled;
  Repaint();
}

void CMsBtn::SetDefaultColors() {
  // Background and text alternate, as in ColorIndex. Only the disabled text differs from the other
  // looks, in shadow grey.
  m_colors = {kButtonFace, kButtonText, kButtonFace, kButtonText, kButtonFace, kButtonText, kButtonFace, kButtonShadow};
  Repaint();
}

bool CMsBtn::GetColor(int index, COLORREF* out) const {
  if (index < 0 || index >= ColorCount || !out) return false;
  *out = m_colors[static_cast<size_t>(index)];
  return true;
}

bool CMsBtn::SetAlign(int align) {
  if (align != 0 && align != 1) return false;
  m_align = align;
  return true;
}

bool CMsBtn::SetTextFont(int height, const char* face, int weight, bool underline, bool italic) {
  if (!face) return false;
  // The old font is gone before the new one is created. If creation fails, m_font is null and the
  // caption is drawn in the font the DC already has.
  if (m_font) DeleteObject(m_font);
  const std::string cut(face, std::min<size_t>(std::char_traits<char>::length(face), 31));
  m_font = CreateFontA(height, weight, underline, cut.c_str());
  if (!m_font) return false;
  // CreateFontA is given no italic argument here, so the flag is set on the font it returned.
  m_font->font.setItalic(italic);
  Repaint();
  return true;
}

void CMsBtn::SetCheck(bool checked, bool repaint) {
  // A push button has no checked state, so the call leaves it unchanged.
  if (!m_checkBoxMode) return;
  m_checked = checked;
  if (repaint) Repaint();
}

void CMsBtn::SetText(const std::string& caption) {
  m_caption = caption;
  Repaint();
}

void CMsBtn::Repaint() {
  // Without a window there is nothing to invalidate, which lets the constructors and setters run
  // before CreateButton.
  if (GetHwnd()) InvalidateRect(GetHwnd(), nullptr, false);
}

void CMsBtn::OnEnter() {
  // A check box keeps its checked or unchecked look under the mouse.
  if (m_checkBoxMode) return;
  m_over = true;
  m_out = false;
  Repaint();
}

void CMsBtn::OnLeave() {
  // Nothing to do when a drag in WM_MOUSEMOVE has already marked the pointer as outside.
  if (m_checkBoxMode || !m_over) return;
  m_over = false;
  m_out = true;
  Repaint();
}

// The order of the tests decides. Disabled wins over everything, and a check box knows only 2 and
// 0. For a push button, out comes before pressed: held inside it gives 2, and dragged off while
// held it gives 0. m_over and m_out are always changed together, as opposites.
int CMsBtn::StripPart() const {
  if (m_disabled) return 3;
  if (m_checkBoxMode) return m_pressed ? 2 : 0;
  if (m_out) return 0;
  if (m_pressed || !m_over) return 2;
  return 1;
}

COLORREF CMsBtn::StateColor(int bkIndex) const {
  // Background and text colours come in pairs: out, over, pressed, disabled.
  const int part = StripPart();
  static constexpr int kPairOfPart[4] = {BkOut, BkOver, BkPressed, BkDisabled};
  // bkIndex is 0 for the background and 1 for the text. Pressed text, for example, is BkPressed
  // (4) + 1 = 5, TextPressed.
  return m_colors[static_cast<size_t>(kPairOfPart[part] + bkIndex)];
}

void CMsBtn::DrawItem(HDC dc, const RECT& item, bool selected, bool disabled) {
  // Both flags must be set before anything is drawn, since StripPart, StateColor and the icon
  // choice read them. A checked box counts as pressed even when no mouse button is down.
  m_pressed = selected || (m_checkBoxMode && m_checked);
  m_disabled = disabled;
  dc->SetBkMode(TRANSPARENT);
  // Transparent: the parent's pixels show through, as a child widget shows its parent.
  if (!m_transparent) dc->FillRect(item, StateColor(0));
  RECT caption = item;
  // Besides drawing, this narrows the caption rectangle, so it has to come before DrawTheText.
  if (!m_icons[0].isNull()) DrawTheIcon(dc, !m_caption.empty(), &caption);
  // All bits set means no strip; 0 is passed on as an ordinary id.
  if (m_stripId != 0xFFFFFFFFu) {
    if (IPicture* strip = CUiResManager::Instance().LoadPicture(static_cast<int>(m_stripId), RT_BITMAP)) {
      const RECT& src = m_stateRects[static_cast<size_t>(StripPart())];
      // The source is as large as the item: an 80 by 24 button takes 80 by 24 pixels from the
      // look's top left corner.
      dc->DrawImage(strip->Image(), item, QRect(src.left, src.top, item.Width(), item.Height()));
    }
  }
  if (!m_caption.empty()) DrawTheText(dc, m_caption, &caption);
}

void CMsBtn::DrawTheIcon(HDC dc, bool hasCaption, RECT* captionRect) {
  // The out icon serves an unchecked box, or a push button neither under the mouse nor pressed.
  // Without one, the over icon stands in for every look.
  const bool useOut = !m_icons[1].isNull() && ((m_checkBoxMode && !m_pressed) || (!m_checkBoxMode && !m_over && !m_pressed));
  const QImage& icon = m_icons[useOut ? 1 : 0];
  RECT client{0, 0, 0, 0};
  GetClientRect(GetHwnd(), &client);
  const int w = icon.width();
  const int h = icon.height();
  int x = 0;
  const int y = (client.Height() - h) / 2;
  if (m_align == 0) {
    if (hasCaption) {
      x = client.left + m_iconMargin.x;
      // The margin is applied on both sides of the icon: with a 16 wide icon and margin 2, the
      // icon starts at 2 and the caption at 20.
      captionRect->left = x + w + m_iconMargin.x;
    } else {
      x = (client.Width() - w) / 2;
    }
  } else if (hasCaption) {
    captionRect->left = m_iconMargin.x;
    // The caption ends where the icon begins: for a client width of 100, an icon of 16 and margin
    // 2, both are at 82.
    captionRect->right = client.Width() - w - m_iconMargin.x;
    x = client.right - w - m_iconMargin.x;
  } else {
    x = (client.Width() - w) / 2;
  }
  if (m_disabled) {
    dc->DrawDisabledImage(icon, x, y);
  } else {
    dc->DrawImage(icon, RECT{x, y, x + w, y + h});
  }
}

void CMsBtn::DrawTheText(HDC dc, const std::string& text, RECT* rc) {
  RECT area = *rc;
  // A check box is left out because its m_pressed also means checked, and a checked caption must
  // not sit shifted.
  if (m_pressed && !m_checkBoxMode && m_shiftPressedCaption) {
    area.left += m_captionShift.x;
    area.right += m_captionShift.x;
    area.top += m_captionShift.y;
    area.bottom += m_captionShift.y;
  }
  HFONT old = m_font ? dc->SelectObject(m_font) : nullptr;
  RECT measured = area;
  // DT_CALCRECT draws nothing and writes the wrapped size into measured. The block is then centred
  // by hand: 50 by 16 in an area of 80 by 24 gives dx 15 and dy 4.
  dc->DrawTextA(text, &measured, DT_CALCRECT | DT_WORDBREAK | DT_CENTER | DT_NOPREFIX);
  const int dx = (area.Width() - measured.Width()) / 2;
  const int dy = (area.Height() - measured.Height()) / 2;
  RECT shown{area.left + dx, area.top + dy, area.left + dx + measured.Width(), area.top + dy + measured.Height()};
  const COLORREF oldColor = dc->SetTextColor(StateColor(1));
  dc->DrawTextA(text, &shown, DT_WORDBREAK | DT_CENTER | DT_NOPREFIX);
  dc->SetTextColor(oldColor);
  if (m_font) dc->SelectObject(old);
}

LRESULT CMsBtn::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(GetHwnd(), &ps);
      if (dc) {
        RECT rc{0, 0, 0, 0};
        GetClientRect(GetHwnd(), &rc);
        // A held push button looks pressed only while the pointer is inside. A check box does not
        // track the pointer and looks pressed for the whole hold.
        DrawItem(dc, rc, m_mouseDown && (m_checkBoxMode || !m_out), !IsWindowEnabled(GetHwnd()));
      }
      EndPaint(GetHwnd(), &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      // Nonzero reports the background as erased, leaving all filling to WM_PAINT and avoiding a
      // flash between the two.
      return 1;
    case WM_LBUTTONDOWN:
      m_mouseDown = true;
      // The press is inside, whether or not an enter event came first.
      if (!m_checkBoxMode) {
        m_over = true;
        m_out = false;
      }
      // With the capture, moves and the release arrive here even when the pointer has left the
      // button.
      SetCapture(GetHwnd());
      Repaint();
      return 0;
    case WM_MOUSEMOVE: {
      if (!m_mouseDown || m_checkBoxMode) return 0;
      // While the button is held, the pressed look follows the pointer in and out.
      RECT rc{0, 0, 0, 0};
      GetClientRect(GetHwnd(), &rc);
      const bool inside = rc.Contains(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      // Equal values mean that the pointer has just crossed the edge: inside while still marked
      // out, or outside while marked in. Other moves cause no repaint.
      if (inside == m_out) {
        m_out = !inside;
        m_over = inside;
        Repaint();
      }
      return 0;
    }
    case WM_LBUTTONUP: {
      const bool was = m_mouseDown;
      // Cleared before ReleaseCapture, which raises WM_CAPTURECHANGED; that branch would otherwise
      // treat the release as a lost press.
      m_mouseDown = false;
      if (GetCapture() == GetHwnd()) ReleaseCapture();
      RECT rc{0, 0, 0, 0};
      GetClientRect(GetHwnd(), &rc);
      if (was && rc.Contains(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam))) {
        // Toggled before the parent is told, so its handler reads the new state from GetCheck.
        if (m_checkBoxMode) m_checked = !m_checked;
        Repaint();
        // The parent may destroy the button while handling the click. The handle is kept in a
        // local, and no member may be touched once IsWindow says it is gone.
        const HWND self = GetHwnd();
        Command(BN_CLICKED);
        if (!IsWindow(self)) return 0;
      }
      Repaint();
      return 0;
    }
    case WM_CAPTURECHANGED:
      // Another window took the capture in mid-press, so the press ends without a click.
      if (reinterpret_cast<HWND>(lParam) != GetHwnd() && m_mouseDown) {
        m_mouseDown = false;
        Repaint();
      }
      return 0;
    default:
      return Control::WndProc(message, wParam, lParam);
  }
}
