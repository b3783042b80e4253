/*
 * Draws and runs controls that have no window of their own: they paint into a context they are
 * given and report clicks to the owner window as posted WM_COMMAND messages with their id.
 * CreateItemsFromLayout makes the objects from a layout section, lets each read its attributes in
 * InitFromXml and puts them into a map that owns them until DeleteItems. A state number chooses
 * the look at the next Paint: 0 normal, 1 pointer over, 2 pressed, 3 disabled. Pictures, fonts and
 * texts come from CUiResManager and are not freed here.
 */
#include "ui_toolkit/qt/UiItems.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "platform/Opener.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/Picture.h"

namespace UiCtrl {
namespace {

// Coordinates from a damaged layout may be anything an int holds; arithmetic on them is done in
// 64 bits and brought back into a range where sums and differences cannot overflow.
constexpr int64_t kCoordLimit = int64_t{1} << 28;
// The limit is 268435456, so the width between two clamped edges is at most 536870912, well within
// 32 bits.
int32_t Clamp(int64_t v) { return static_cast<int32_t>(std::clamp(v, -kCoordLimit, kCoordLimit)); }
RECT ClampRect(const RECT& rc) { return RECT{Clamp(rc.left), Clamp(rc.top), Clamp(rc.right), Clamp(rc.bottom)}; }

// Id 0 is what XmlInt gives for an absent attribute, so it means no picture and is not looked up.
IPicture* Bitmap(int id) { return id == 0 ? nullptr : CUiResManager::Instance().LoadPicture(id, RT_BITMAP); }

// The attribute holds a key into the string table, not the text to show.
std::string Text(const TiXmlElement* element, const char* name) {
  const char* key = element->Attribute(name);
  return CUiResManager::Instance().GetString(key);
}

// The width of the text in the font, measured without a window (DT_CALCRECT).
int MeasureWidth(const std::string& text, HFONT font) {
  // One tiny context is made at first use and shared by later calls. Its size does not matter, as
  // DT_CALCRECT computes the rectangle without drawing.
  static std::unique_ptr<Dc> measuring = Dc::CreateMemoryDc(1, 1);
  HFONT old = measuring->SelectObject(font);
  RECT rc{0, 0, 0, 0};
  measuring->DrawTextA(text, &rc, DT_CALCRECT);
  // Puts the former font back, so the shared context does not go on holding the caller's.
  measuring->SelectObject(old);
  return rc.Width();
}

// What painting changes in a context and puts back afterwards.
class DcState {
 public:
  // The setters return the old value, so font and colour are read by setting a dummy and put back
  // at once in the body. The background mode alone stays changed, transparent, until the
  // destructor.
  explicit DcState(HDC dc) : m_dc(dc), m_font(dc->SelectObject(HFONT{})), m_color(dc->SetTextColor(0)), m_mode(dc->SetBkMode(TRANSPARENT)) {
    dc->SelectObject(m_font);
    dc->SetTextColor(m_color);
  }
  ~DcState() {
    m_dc->SelectObject(m_font);
    m_dc->SetTextColor(m_color);
    m_dc->SetBkMode(m_mode);
  }
  DcState(const DcState&) = delete;
  DcState& operator=(const DcState&) = delete;

 private:
  HDC m_dc;
  HFONT m_font;
  COLORREF m_color;
  int m_mode;
};

HCURSOR HandCursor() {
  static HCURSOR hand = LoadStdCursor(StdCursor::Hand);
  return hand;
}

}  // namespace

// ---- base item

uint64_t UiItem::NextSerial() {
  // The first serial is 1, and each item that asks gets a new one.
  static uint64_t next = 0;  // items live on the UI thread only
  return ++next;
}

int UiItem::Paint(HDC) { return 0; }

// Only records the state; the new look appears when the item is next painted.
bool UiItem::SetState(int state, HDC) {
  m_state = state;
  return false;
}

// Enabling goes back to state 0, because a disabled push button is put into state 3 by its own
// Paint and would otherwise keep that look.
void UiItem::Enable(bool enable) {
  m_enabled = enable;
  if (enable) m_state = 0;
}

bool UiItem::Init(HWND owner, int id, int type, int left, int top, int right, int bottom) {
  m_owner = owner;
  m_id = id;
  m_type = type;
  m_rect = RECT{left, top, right, bottom};
  return false;
}

bool UiItem::InitFromXml(HWND, int, int, int, int, int, TiXmlElement*) { return false; }
int UiItem::OnMouseLBtnDown(WPARAM, LPARAM) { return 0; }
int UiItem::OnMouseLBtnUp(WPARAM, LPARAM) { return 0; }
int UiItem::OnMouseMove(WPARAM, LPARAM) { return 0; }

// Returns the pointer it was given, so a call can be used in an expression; null is passed back
// untouched.
RECT* UiItem::GetRect(RECT* out) const {
  if (out) *out = m_rect;
  return out;
}

bool UiItem::SetText(const std::string& text) {
  m_text = text;
  return true;
}

bool UiItem::ReloadCaption() { return false; }

// The derived InitFromXml methods call this before they check the element, so an item has its
// owner, id and rectangle even when there is no XML to read.
void UiItem::StoreBasics(HWND owner, int id, int left, int top, int right, int bottom) {
  m_rect = RECT{left, top, right, bottom};
  m_id = id;
  m_owner = owner;
}

void UiItem::PostCommand(LPARAM lParam) const {
  // The cast through uint32_t keeps a negative id from spreading into the upper half of a 64-bit
  // WPARAM: -1 becomes 0xFFFFFFFF. The message is posted, so the owner acts after the mouse
  // handler has returned.
  PostMessage(m_owner, WM_COMMAND, static_cast<WPARAM>(static_cast<uint32_t>(m_id)), lParam);
}

// ---- push button

UiBtnWithoutWnd::UiBtnWithoutWnd() = default;

bool UiBtnWithoutWnd::InitFromXml(HWND owner, int id, int left, int top, int right, int bottom,
                                  TiXmlElement* element) {
  StoreBasics(owner, id, left, top, right, bottom);
  if (!element) return false;
  caption = Text(element, "caption");
  defaultValue = XmlInt(element, "default");
  const int n = XmlInt(element, "normal");
  const int o = XmlInt(element, "over");
  const int c = XmlInt(element, "click");
  const int d = XmlInt(element, "disable");
  // A button names its own pictures only as a whole: without both normal and over it keeps the
  // shared ones.
  if (n != 0 && o != 0) {
    normal = Bitmap(n);
    over = Bitmap(o);
    click = Bitmap(c);
    disable = Bitmap(d);
  }
  // These colours are read as decimal numbers, unlike the hexadecimal ones of links and static
  // texts. Zero stands for not set.
  nColor = static_cast<COLORREF>(XmlInt(element, "nColor"));
  hColor = static_cast<COLORREF>(XmlInt(element, "hColor"));
  pColor = static_cast<COLORREF>(XmlInt(element, "pColor"));
  dColor = static_cast<COLORREF>(XmlInt(element, "dColor"));
  return true;
}

// Chooses picture and text colour by state, stretches the picture whole or in three slices
// depending on the width, and draws the caption over it.
int UiBtnWithoutWnd::Paint(HDC dc) {
  if (!m_visible || !dc) return 0;
  // Overrides whatever state the mouse left behind; Enable(true) leads back to 0.
  if (!m_enabled) m_state = 3;
  DcState keep(dc);
  dc->SetBkMode(TRANSPARENT);
  auto& res = CUiResManager::Instance();
  // The shared pictures come through the cache on every paint, so that the look marker is
  // compared with the very picture the cache hands out.
  const bool defaultLook = normal != nullptr && normal == res.LoadPicture(350, RT_BITMAP);
  // The row is the look and the column the state: a default button under the pointer, row 1 and
  // column 1, takes picture 199 unless it has its own.
  static constexpr int kShared[2][4] = {{204, 203, 205, 202}, {200, 199, 201, 202}};
  const int* shared = kShared[defaultLook ? 1 : 0];
  IPicture* picture = nullptr;
  COLORREF textColor = RGB(255, 255, 255);
  switch (m_state) {
    case 0: picture = normal ? normal : Bitmap(shared[0]); break;
    case 1: picture = over ? over : Bitmap(shared[1]); break;
    case 2: picture = click ? click : Bitmap(shared[2]); break;
    case 3:
      // The disabled look is the same on every button, whatever picture it names.
      picture = Bitmap(shared[3]);
      // A dColor of 0 counts as not set and gives the grey, so pure black cannot be chosen as the
      // disabled colour.
      textColor = defaultLook ? RGB(0xBE, 0xBE, 0xBE) : (dColor != 0 ? dColor : RGB(0xBE, 0xBE, 0xBE));
      break;
    // An unknown state leaves the picture null; the caption is still drawn.
    default: break;
  }
  const RECT rc = ClampRect(m_rect);
  // With nColor set, only the upper 26 of the picture's 28 rows are used.
  const int sourceHeight = nColor != 0 ? 26 : 28;
  if (picture && rc.Width() > 0 && rc.Height() > 0) {
    // Up to 96 pixels the whole 80 pixel picture is stretched over the button. Wider buttons keep
    // a 25 pixel left end and a 5 pixel right end and repeat a 20 pixel slice between them.
    if (rc.Width() <= 80 + 16) {
      if (sourceHeight == 28) {
        DrawPictureClipped(dc, picture, rc, 0);
      } else {
        dc->DrawImage(picture->Prepared(80, 28, 0), rc, QRect(0, 0, 80, sourceHeight));
      }
    } else {
      const QImage& strip = picture->Prepared(80, 28, 0);
      dc->DrawImage(strip, RECT{rc.left, rc.top, rc.left + 25, rc.bottom}, QRect(0, 0, 25, sourceHeight));
      // The middle slice repeats only where the context can show it.
      const QRect bounds = dc->Bounds();
      const int end = rc.right - 5;
      int x = rc.left + 25;
      // Skips whole slices left of the context, so the pattern keeps its place while a huge
      // rectangle costs few rounds. With bounds starting at 0 and x at -125, five slices are
      // skipped and x becomes -25.
      if (x < bounds.left() - 20) x += (bounds.left() - 20 - x) / 20 * 20;
      for (; x < end && x <= bounds.right(); x += 20) {
        // The last piece runs to the right edge itself. For a button from 0 to 200, end is 195 and
        // the slice starting at 185 would pass it, so it is drawn 15 wide, up to 200.
        const int w = x + 20 > end ? rc.right - x : 20;
        dc->DrawImage(strip, RECT{x, rc.top, x + w, rc.bottom}, QRect(25, 0, w, sourceHeight));
      }
      // Drawn after the middle, because it has to cover the last 5 pixels of the final slice.
      dc->DrawImage(strip, RECT{rc.right - 5, rc.top, rc.right, rc.bottom}, QRect(75, 0, 5, sourceHeight));
    }
  }
  dc->SelectObject(res.GetFont(16, defaultLook ? 600 : 500, 0));
  dc->SetTextColor(textColor);
  RECT text = rc;
  // Moves the centring area to the right when nColor is set, which shifts the caption by half of
  // the 20 pixels.
  if (nColor != 0) text.left += 20;
  dc->DrawTextA(caption, &text, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  return 0;
}

// The position is not looked at, so the caller must already have found that the release belongs to
// this button.
int UiBtnWithoutWnd::OnMouseLBtnUp(WPARAM, LPARAM) {
  if (m_enabled) PostCommand(0);
  return 0;
}

// Fetches the text for the stored key again. A button without a key keeps the caption it has.
bool UiBtnWithoutWnd::ReloadCaption() {
  if (m_captionKey.empty()) return false;
  caption = CUiResManager::Instance().GetString(m_captionKey.c_str());
  return true;
}

// ---- picture button

bool UIPicButton::InitFromXml(HWND owner, int id, int left, int top, int right, int bottom, TiXmlElement* element) {
  StoreBasics(owner, id, left, top, right, bottom);
  if (!element) return false;
  SetImages(XmlInt(element, "normal"), XmlInt(element, "over"), XmlInt(element, "click"), XmlInt(element, "disable"));
  return true;
}

// An id of 0 clears that picture, and Paint then draws nothing in the state that uses it.
void UIPicButton::SetImages(int normalId, int overId, int clickId, int disableId) {
  normal = Bitmap(normalId);
  over = Bitmap(overId);
  click = Bitmap(clickId);
  disable = Bitmap(disableId);
}

int UIPicButton::Paint(HDC dc) {
  if (!m_visible || !dc) return 0;
  IPicture* picture = nullptr;
  switch (m_state) {
    case 0: picture = m_enabled ? normal : disable; break;
    case 1: picture = m_enabled ? over : disable; break;
    case 2: picture = click; break;
    case 3: picture = disable; break;
    default: break;
  }
  // A null picture is allowed here; DrawPictureClipped returns without drawing.
  DrawPictureClipped(dc, picture, ClampRect(m_rect), RGB(255, 255, 255));
  return 0;
}

int UIPicButton::OnMouseLBtnUp(WPARAM, LPARAM) {
  if (m_enabled && m_visible) {
    // Goes from the pressed look to the pointer-over look. No repaint is requested here, so the
    // caller has to see to it.
    m_state = 1;
    PostCommand(0);
  }
  return 0;
}

// ---- link

UILinkItem::UILinkItem() { HandCursor(); }

bool UILinkItem::InitFromXml(HWND owner, int id, int left, int top, int right, int bottom, TiXmlElement* element) {
  StoreBasics(owner, id, left, top, right, bottom);
  if (!element) return false;
  color = XmlHexColor(element, "color");
  caption = Text(element, "caption");
  url = Text(element, "url");
  if (caption.empty() && !url.empty()) caption = url;
  maxRight = XmlInt(element, "MaxRight");
  // Must come after caption and maxRight are read, since it measures the one and applies the
  // other. The right edge from the layout is replaced by the measured one.
  MoveTo(left);
  return true;
}

// Makes the link as wide as its text. With left 100 and a text 80 wide the right edge is 180; a
// maxRight of 150 cuts it to 150, and Paint ends the text with an ellipsis. A maxRight of 0 sets
// no limit.
void UILinkItem::MoveTo(int left) {
  const int width = MeasureWidth(caption, CUiResManager::Instance().GetFont(16, 500, 1));
  m_rect.left = left;
  m_rect.right = Clamp(int64_t{left} + width);
  if (maxRight != 0 && maxRight < m_rect.right) m_rect.right = maxRight;
}

int UILinkItem::Paint(HDC dc) {
  if (!m_visible || !dc) return 0;
  DcState keep(dc);
  dc->SetBkMode(TRANSPARENT);
  // Colour 0 means not set and keeps the context's own. The state colours come later and so win
  // over the link's colour; COLORREF has blue in its high byte, which makes 0xFF8A00 a blue.
  if (color != 0) dc->SetTextColor(color);
  if (m_state == 1) dc->SetTextColor(0xFF8A00);
  if (m_state == 2) dc->SetTextColor(0x985404);
  dc->SelectObject(CUiResManager::Instance().GetFont(16, 500, 1));
  RECT rc = ClampRect(m_rect);
  dc->DrawTextA(caption, &rc, DT_END_ELLIPSIS | DT_VCENTER);
  return 0;
}

bool UILinkItem::SetState(int state, HDC dc) {
  // The old cursor is saved only on the step from 0 to 1. Repeated moves over the link, or 2 back
  // to 1, leave it alone, so the hand is not saved as the cursor to return to.
  if (m_state == 0 && state == 1) {
    previousCursor = SetCursor(HandCursor());
  } else if (m_state != 0 && state == 0 && previousCursor) {
    // Also after a press: a link left in its pressed look would keep the hand for good.
    SetCursor(previousCursor);
    previousCursor = nullptr;
  }
  return UiItem::SetState(state, dc);
}

int UILinkItem::OnMouseLBtnUp(WPARAM, LPARAM) {
  // The owner is told in either case; a link without a url is a plain command and opens nothing.
  PostCommand(0);
  if (url.empty()) return 0;
  // The opener decides what may be opened: web addresses and folders, nothing else.
  const long rc = ShellExecuteA(m_owner, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  UiTrace("[%s:%d] goto %s\r\n", "UiCtrl::UILinkItem::OnMouseLBtnUp", static_cast<int>(rc), url.c_str());
  return static_cast<int>(rc);
}

// Changes the text only; the rectangle keeps its width until MoveTo measures again.
bool UILinkItem::ReloadCaption() {
  if (m_captionKey.empty()) return true;
  caption = CUiResManager::Instance().GetString(m_captionKey.c_str());
  return false;
}

// ---- static text

bool UIStaticItem::InitFromXml(HWND owner, int id, int left, int top, int right, int bottom, TiXmlElement* element) {
  StoreBasics(owner, id, left, top, right, bottom);
  if (!element) return false;
  color = XmlHexColor(element, "color");
  beTitle = XmlInt(element, "beTitle") != 0;
  // beTitle has to be read before this call, because it chooses the font the text is measured in.
  SetTextFit(Text(element, "caption"));
  return false;
}

// Makes the item as wide as its text, so the right edge from the layout is not kept: left 20 and a
// width of 135 give 155. The result is also copied to textRect, which GetTextRect hands out.
int UIStaticItem::SetTextFit(const std::string& text) {
  caption = text;
  auto& res = CUiResManager::Instance();
  const int width = MeasureWidth(caption, beTitle ? res.GetFont(21, 500, 0) : res.GetFont(16, 100, 0));
  m_rect.right = Clamp(int64_t{m_rect.left} + width);
  textRect = m_rect;
  return 0;
}

RECT* UIStaticItem::GetTextRect(RECT* out) const {
  if (out) *out = textRect;
  return out;
}

int UIStaticItem::Paint(HDC dc) {
  if (!m_visible || !dc) return 0;
  DcState keep(dc);
  dc->SetBkMode(TRANSPARENT);
  if (color != 0) dc->SetTextColor(color);
  auto& res = CUiResManager::Instance();
  dc->SelectObject(beTitle ? res.GetFont(21, 500, 0) : res.GetFont(16, 500, 0));
  RECT rc = ClampRect(m_rect);
  dc->DrawTextA(caption, &rc, DT_END_ELLIPSIS | DT_VCENTER);
  return 0;
}

bool UIStaticItem::ReloadCaption() {
  if (m_captionKey.empty()) return true;
  // Goes through SetTextFit so that the width follows the new text.
  SetTextFit(CUiResManager::Instance().GetString(m_captionKey.c_str()));
  return false;
}

// ---- check box

UiCheckBtn::UiCheckBtn() = default;

bool UiCheckBtn::InitFromXml(HWND owner, int id, int left, int top, int right, int bottom, TiXmlElement* element) {
  StoreBasics(owner, id, left, top, right, bottom);
  if (!element) return false;
  caption = Text(element, "caption");
  return true;
}

int UiCheckBtn::Paint(HDC dc) {
  if (!m_visible || !dc) return 0;
  DcState keep(dc);
  dc->SetBkMode(TRANSPARENT);
  dc->SetTextColor(RGB(0x68, 0x68, 0x68));
  const RECT rc = ClampRect(m_rect);
  // The box takes 13 by 13 pixels in the upper left corner, whatever the item's size; the caption
  // starts 21 pixels from the left, which leaves a gap of 8.
  DrawPictureClipped(dc, Bitmap(checked ? 195 : 193), RECT{rc.left, rc.top, rc.left + 13, rc.top + 13}, 0);
  RECT text{rc.left + 21, rc.top - 2, rc.right, rc.bottom};
  dc->SelectObject(CUiResManager::Instance().GetFont(16, 400, 0));
  dc->DrawTextA(caption, &text, 0);
  return 0;
}

int UiCheckBtn::OnMouseLBtnUp(WPARAM, LPARAM lParam) {
  if (!m_enabled) return 0;
  // The words are read unsigned, so a coordinate of -1 arrives as 65535 and misses a box at an
  // ordinary place. The sums below are done in 64 bits and cannot overflow.
  const int64_t x = LOWORD(static_cast<uintptr_t>(lParam));
  const int64_t y = HIWORD(static_cast<uintptr_t>(lParam));
  const int64_t left = m_rect.left;
  const int64_t top = m_rect.top;
  // The active area is a fixed 160 by 16 pixels from the upper left corner, whatever the width of
  // the rectangle. With left 10, x from 10 to 169 counts.
  if (x < left || x >= left + 160 || y < top || y >= top + 16) return 0;
  checked = !checked;
  // The new state travels in lParam, so the owner need not ask the item.
  PostCommand(checked ? 1 : 0);
  InvalidateRect(m_owner, &m_rect, false);
  return 0;
}

bool UiCheckBtn::ReloadCaption() {
  if (m_captionKey.empty()) return false;
  caption = CUiResManager::Instance().GetString(m_captionKey.c_str());
  return true;
}

// ---- selection tile

bool UiCheckBtnWithoutWnd::InitFromXml(HWND owner, int id, int left, int top, int right, int bottom,
                                       TiXmlElement* element) {
  StoreBasics(owner, id, left, top, right, bottom);
  if (!element) return false;
  const char* k1 = element->Attribute("caption1");
  const char* k2 = element->Attribute("caption2");
  // The keys are kept for ReloadCaption. An absent attribute becomes an empty key, as a
  // std::string must not be made from a null pointer.
  caption1Key = k1 ? k1 : "";
  caption2Key = k2 ? k2 : "";
  caption1 = CUiResManager::Instance().GetString(k1);
  caption2 = CUiResManager::Instance().GetString(k2);
  normal = Bitmap(XmlInt(element, "normal"));
  over = Bitmap(XmlInt(element, "over"));
  radio = XmlInt(element, "radio") != 0;
  root = XmlInt(element, "root") != 0;
  return true;
}

// A root tile is a heading: no border, no icon, one line of text. A radio tile has no check mark
// and shows its choice by the border and the over picture.
int UiCheckBtnWithoutWnd::Paint(HDC dc) {
  if (!dc) return 0;
  DcState keep(dc);
  dc->SetBkMode(TRANSPARENT);
  const RECT rc = ClampRect(m_rect);
  const int h = rc.bottom - rc.top;
  IPicture* icon = normal;
  COLORREF border = CLR_INVALID;
  if (m_state == 1) {
    if (!root) border = 0xFEAD0E;
    icon = over;
  } else if (m_state == 2 || (radio && checked)) {
    if (!root) border = 0xDF772B;
    icon = over;
  }
  if (border != CLR_INVALID) {
    HPEN pen = CreatePen(PS_SOLID, 1, border);
    HPEN old = dc->SelectObject(pen);
    dc->RoundRect(rc.left + 16, rc.top, rc.right, rc.bottom, 10, 10);
    // The pen must be out of the context before it is deleted.
    dc->SelectObject(old);
    DeleteObject(pen);
  }
  IPicture* mark = nullptr;
  // Checked wins over partly checked when both are set.
  if (!radio) mark = Bitmap(checked ? 518 : partlyChecked ? 517 : 519);
  if (!root) {
    DrawPictureClipped(dc, icon, RECT{rc.left + 30, rc.top + 10, rc.left + 62, rc.top + 42}, RGB(255, 255, 255));
  }
  auto& res = CUiResManager::Instance();
  dc->SelectObject(root ? res.GetFont(18, 700, 0) : res.GetFont(17, 700, 0));
  dc->SetTextColor(0x726255);
  RECT first = root ? RECT{rc.left + 35, rc.top, rc.right, rc.top + 20}
                    : RECT{rc.left + 95, rc.top + 5, rc.right, rc.top + h / 2 + 5};
  dc->DrawTextA(caption1, &first, DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS);
  if (!root) {
    dc->SetTextColor(0xA98D77);
    dc->SelectObject(res.GetFont(16, 300, 0));
    RECT second{rc.left + 95, rc.top + 34, rc.right, rc.bottom + 10};
    dc->DrawTextA(caption2, &second, DT_WORDBREAK);
  }
  const RECT markRect = root ? RECT{rc.left + 8, rc.top + 1, rc.left + 26, rc.top + 19}
                             : RECT{rc.left + 69, rc.top + 20, rc.left + 87, rc.top + 38};
  DrawPictureClipped(dc, mark, markRect, RGB(255, 255, 255));
  return 0;
}

// Reacts to the press and not to the release, and does so for radio tiles as well; unchecking the
// other tiles is left to the owner. lParam is 0, so the new state has to be read from the item.
int UiCheckBtnWithoutWnd::OnMouseLBtnDown(WPARAM, LPARAM) {
  checked = !checked;
  return PostMessage(m_owner, WM_COMMAND, static_cast<WPARAM>(static_cast<uint32_t>(m_id)), 0) ? 1 : 0;
}

bool UiCheckBtnWithoutWnd::ReloadCaption() {
  caption1 = CUiResManager::Instance().GetString(caption1Key.c_str());
  caption2 = CUiResManager::Instance().GetString(caption2Key.c_str());
  return false;
}

// ---- factory and helpers

int XmlInt(const TiXmlElement* element, const char* name) {
  const char* v = element ? element->Attribute(name) : nullptr;
  if (!v) return 0;
  // atoi's reading without its undefined overflow: digits beyond the int range saturate.
  const long long n = std::strtoll(v, nullptr, 10);
  return static_cast<int>(std::clamp<long long>(n, INT32_MIN, INT32_MAX));
}

COLORREF XmlHexColor(const TiXmlElement* element, const char* name) {
  const char* v = element ? element->Attribute(name) : nullptr;
  if (!v) return 0;
  // Takes the digits with or without a leading 0x. They are in COLORREF order, so "FF0000" is
  // blue. The mask cuts to 32 bits where unsigned long is wider.
  return static_cast<COLORREF>(std::strtoul(v, nullptr, 16) & 0xFFFFFFFFu);
}

namespace {

// The caller owns the new item; a type not listed gives null.
UiItem* MakeItem(int type) {
  switch (type) {
    case kTypeTile: return new UiCheckBtnWithoutWnd;
    case kTypePushButton: return new UiBtnWithoutWnd;
    case kTypeLink: return new UILinkItem;
    case kTypeStatic: return new UIStaticItem;
    case kTypePicButton: return new UIPicButton;
    case kTypeCheckBox: return new UiCheckBtn;
    default: return nullptr;
  }
}

}  // namespace

// Returns -1 only when the section is missing. Elements without an id or of an unknown type are
// skipped and the result is still 0.
int CreateItemsFromLayout(const char* section, HWND owner, ItemMap& items) {
  TiXmlElement* layout = GetLayoutSection(section);
  if (!layout) return -1;
  for (TiXmlElement* e = layout->FirstChildElement(); e; e = e->NextSiblingElement()) {
    const int id = XmlInt(e, "id");
    if (id == 0) continue;
    const int left = XmlInt(e, "left");
    const int top = XmlInt(e, "top");
    const int right = XmlInt(e, "right");
    const int bottom = XmlInt(e, "bottom");
    const int type = XmlInt(e, "type");
    UiItem* item = MakeItem(type);
    if (!item) continue;
    // The result is not used, because a static text returns false even after reading its
    // attributes in full.
    item->InitFromXml(owner, id, left, top, right, bottom, e);
    item->SetType(type);
    if (const char* key = e->Attribute("caption")) item->SetCaptionKey(key);
    // From here on the map owns the item.
    auto [it, inserted] = items.emplace(id, item);
    if (!inserted) {
      // The later element wins; the item it replaces would otherwise be lost.
      delete it->second;
      it->second = item;
    }
  }
  return 0;
}

void DeleteItems(ItemMap& items) {
  for (auto& [id, item] : items) delete item;
  // Empties the map so that no deleted pointer stays behind and a second call finds nothing to
  // delete.
  items.clear();
}

void DrawPictureClipped(HDC dc, IPicture* picture, const RECT& rc, COLORREF transparent) {
  // Null pictures and empty rectangles are ordinary cases here, so callers need not check for
  // them.
  if (!dc || !picture || rc.Width() <= 0 || rc.Height() <= 0 || picture->Width() <= 0) return;
  const QRect bounds = dc->Bounds();
  // The rectangle's right and bottom lie one past the last pixel, while QRect's are the last pixel
  // itself. A context 100 wide has bounds.right() 99 and still takes an rc.right of 100.
  if (rc.left >= bounds.left() && rc.top >= bounds.top() && rc.right <= bounds.right() + 1 &&
      rc.bottom <= bounds.bottom() + 1) {
    CUiResManager::DrawPicture(dc, picture, rc.left, rc.top, rc.right, rc.bottom, transparent);
    return;
  }
  // Larger than the context: the painter stretches the picture's own size and clips it.
  const QRect visible = bounds.intersected(QRect(rc.left, rc.top, rc.Width(), rc.Height()));
  if (visible.isEmpty()) return;
  // The picture is requested at its own size, so memory depends on the picture and not on a
  // rectangle that may be hundreds of millions of pixels wide.
  dc->DrawImage(picture->Prepared(picture->Width(), picture->Height(), transparent), rc);
}

}  // namespace UiCtrl

// The edges may be any int; they are clamped before the context computes with them. A nonzero
// vertical is passed on as true.
void DrawGradientRect(HDC dc, int left, int top, int right, int bottom, COLORREF from, COLORREF to, int vertical) {
  if (!dc) return;
  dc->GradientFill(UiCtrl::ClampRect(RECT{left, top, right, bottom}), from, to, vertical != 0);
}
