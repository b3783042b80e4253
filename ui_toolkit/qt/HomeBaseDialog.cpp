/*
 * Draws a frameless window with its own caption band and turns raw mouse messages into button and
 * item clicks. WndProc is the hub: it sends each mouse message to either the caption handlers, in
 * window coordinates, or the body handlers, in client coordinates 32 pixels lower. The handlers
 * only change item states and invalidate; the drawing happens later in PaintClient, which builds
 * the window in two memory buffers and copies it out once. A completed caption click comes back as
 * a posted WM_COMMAND, offered to OnCommand first and then to OnCaptionCommand. Caption hover and
 * press are remembered by id, body hover and press by pointer plus serial, because layouts can
 * replace the items at run time.
 */
#include "ui_toolkit/qt/HomeBaseDialog.h"

#include <tinyxml.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

#include "platform/Opener.h"
#include "platform/gui/Paint.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/Picture.h"

namespace {

constexpr COLORREF kFrameColor = 0xA98D77;
constexpr COLORREF kCaptionColor = 0xF1F1F1;
constexpr COLORREF kFooterColor = 0xF4F4F4;
constexpr COLORREF kTitleColor = 0x726255;
constexpr COLORREF kWhite = 0xFFFFFF;
constexpr int kProgramIcon = 245;
constexpr int kFooterHeight = 45;
constexpr int kRestoredWidth = 900;
constexpr int kRestoredHeight = 565;
constexpr int kWideClient = 908;
// A damaged caption section may list any number of elements of any width: the row stops once it
// has left the window far behind, and widths are kept to what a caption can show.
constexpr int kMaxCaptionItems = 64;
constexpr int64_t kMaxCaptionWidth = 4096;

// Half-open test: the left and top edges belong to the rectangle, the right and bottom do not. Two
// items that touch never both claim a pixel, and an empty rectangle holds none.
bool Holds(const RECT& rc, int x, int y) { return x >= rc.left && x < rc.right && y >= rc.top && y < rc.bottom; }

IPicture* CaptionPicture(int id, bool jpeg) {
  if (id == 0) return nullptr;
  auto& res = CUiResManager::Instance();
  return jpeg ? res.LoadPicture(id, kPictureTypeJpeg) : res.LoadPicture(id, RT_BITMAP);
}

// Falls back from the widget's screen to the primary one, then to a fixed 1024x768, so callers
// always get an area to centre in.
QRect AvailableArea(QWidget* widget) {
  QScreen* screen = widget ? widget->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

}  // namespace

// ---- caption item

void HomeBaseDialog::CaptionItem::SetImages(int normalId, int overId, int clickId, int disableId, bool jpeg) {
  normal = CaptionPicture(normalId, jpeg);
  over = CaptionPicture(overId, jpeg);
  click = CaptionPicture(clickId, jpeg);
  disable = CaptionPicture(disableId, jpeg);
}

// Returns 0 when hidden or given no dc, and 1 otherwise, even if there was no picture to draw.
int HomeBaseDialog::CaptionItem::Paint(HDC dc) {
  if (!m_visible || !dc) return 0;
  IPicture* picture = nullptr;
  switch (m_state) {
    case 0: picture = normal; break;
    case 1: picture = over; break;
    case 2: picture = click; break;
    case 3: picture = disable; break;
    default: break;
  }
  // The enabled flag outranks the state, but only if a disabled picture exists; without one the
  // button keeps the picture of its state.
  if (!m_enabled && disable) picture = disable;
  if (!picture) return 1;
  UiCtrl::DrawPictureClipped(dc, picture, m_rect, 0);
  return 1;
}

// With a null dc only the state is recorded. The dialog's mouse handlers use it that way and
// invalidate afterwards, so the picture changes at the next paint.
bool HomeBaseDialog::CaptionItem::SetState(int state, HDC dc) {
  m_state = state;
  if (dc) Paint(dc);
  return true;
}

bool HomeBaseDialog::CaptionItem::ReloadCaption() {
  // An item without a language key keeps the text it has.
  if (m_captionKey.empty()) return false;
  SetText(CUiResManager::Instance().GetString(m_captionKey.c_str()));
  return true;
}

// ---- dialog

HomeBaseDialog::HomeBaseDialog(int templateId, HWND parent, const DialogTemplate& tmpl)
    : Dialog(parent, tmpl.width, tmpl.height),
      m_mainDialog(templateId == kMainDialogTemplate),
      m_maximizeBox(tmpl.maximizeBox),
      m_thickFrame(tmpl.thickFrame) {
  // A second click on the band is a double-click (maximise and restore).
  SetClassStyle(CS_DBLCLKS);
}

HomeBaseDialog::~HomeBaseDialog() {
  // The window goes first, while the items it refers to still exist; the raw hover and press
  // pointers are dropped before the items are deleted.
  Destroy();
  m_hovered = nullptr;
  m_pressed = nullptr;
  for (auto& [id, item] : m_captionItems) delete item;
  m_captionItems.clear();
  UiCtrl::DeleteItems(m_items);
}

bool HomeBaseDialog::OnInitDialog() {
  if (QWidget* w = GetWidget()) w->setObjectName(QString::fromLatin1(kSkinDialogClass));
  LoadCaptionItems();
  UpdateTitle();
  return true;
}

HomeBaseDialog::CaptionItem* HomeBaseDialog::GetCaptionItem(int id) const {
  auto it = m_captionItems.find(id);
  return it == m_captionItems.end() ? nullptr : it->second;
}

UiCtrl::UiItem* HomeBaseDialog::Item(int id) const {
  auto it = m_items.find(id);
  return it == m_items.end() ? nullptr : it->second;
}

// The width is that of the whole window, side frames included; only the caption height is taken
// off. A 900x565 window gives 900x533, and one shorter than the band gives height 0.
RECT HomeBaseDialog::ClientRect() const {
  RECT rc{0, 0, 0, 0};
  if (QWidget* w = GetWidget()) {
    rc.right = w->width();
    rc.bottom = std::max(0, w->height() - kCaptionHeight);
  }
  return rc;
}

// Lays the buttons out from right to left, starting 9 pixels inside the right edge. At a window
// width of 900 the first button spans 875 to 891. The old items are gone even when the section is
// missing and -1 is returned.
int HomeBaseDialog::LoadCaptionItems() {
  RECT window{0, 0, 0, 0};
  GetWindowRect(GetHwnd(), &window);
  // The baseline for OnSizeChanged, which shifts the buttons by the width gained since this
  // rectangle was taken.
  m_lastWindowRect = window;
  m_maximizeBox = m_mainDialog || m_maximizeBox;
  for (auto& [id, item] : m_captionItems) delete item;
  m_captionItems.clear();
  // The ids named items that have just been deleted; 0 means no button.
  m_hoveredCaption = 0;
  m_pressedCaption = 0;
  TiXmlElement* section = GetLayoutSection(m_maximizeBox ? "HomeCaption" : "PopBaseCaption");
  if (!section) return -1;
  // Positions are kept in 64 bits so that extreme widths in the layout cannot overflow while the
  // row is worked out.
  int64_t right = window.Width() - 9;
  int64_t left = right - 16;
  int count = 0;
  for (TiXmlElement* e = section->FirstChildElement(); e && count < kMaxCaptionItems; e = e->NextSiblingElement()) {
    const int id = UiCtrl::XmlInt(e, "id");
    // Id 0 stands for "none" in the hover and press fields, so no button may carry it.
    if (id == 0) continue;
    ++count;
    const bool show = UiCtrl::XmlInt(e, "show") != 0;
    const bool jpeg = e->Attribute("Catalog") != nullptr;
    const int64_t bottom = 6 + std::clamp<int64_t>(UiCtrl::XmlInt(e, "bottom"), -kMaxCaptionWidth, kMaxCaptionWidth);
    auto* item = new CaptionItem;
    item->Init(GetHwnd(), id, 0, static_cast<int>(left), 6, static_cast<int>(right), static_cast<int>(bottom));
    item->SetImages(UiCtrl::XmlInt(e, "normal"), UiCtrl::XmlInt(e, "over"), UiCtrl::XmlInt(e, "click"),
                    UiCtrl::XmlInt(e, "disable"), jpeg);
    item->SetVisible(show);
    const char* key = e->Attribute("caption");
    item->SetCaptionKey(key ? key : "");
    item->SetText(CUiResManager::Instance().GetString(key));
    // ToggleMaximizeButtons is what enables this button in the main dialog.
    if (m_mainDialog && id == kCaptionMaximize) item->Enable(false);
    auto [it, inserted] = m_captionItems.emplace(id, item);
    // For a repeated id the later element wins and the earlier item is freed, though both have
    // used up room in the row.
    if (!inserted) {
      delete it->second;
      it->second = item;
    }
    // Maximise does not advance the row, so the element after it, normally restore, lands in the
    // same slot; visibility decides which of the two is seen. After other buttons the next slot
    // starts 6 pixels further left, with its width taken from the element just read: after 875 to
    // 891 and a width of 16 comes 853 to 869.
    if (id != kCaptionMaximize) {
      const int64_t width = std::clamp<int64_t>(int64_t{UiCtrl::XmlInt(e, "right")} - UiCtrl::XmlInt(e, "left"), 0, kMaxCaptionWidth);
      right = left - 6;
      left = right - width;
    }
    // In a popup with a maximise box, restore ends the row; elements listed after it are not read.
    if (id == kCaptionRestore && !m_mainDialog && m_maximizeBox) break;
    // Far left of any window: nothing more could show.
    if (right < -kMaxCaptionWidth) break;
  }
  return 0;
}

int HomeBaseDialog::LoadLayout(const char* section) {
  // Both pointers refer to items that the next call may replace.
  m_hovered = nullptr;
  m_pressed = nullptr;
  const int result = UiCtrl::CreateItemsFromLayout(section, GetHwnd(), m_items);
  TiXmlElement* layout = GetLayoutSection(section);
  TiXmlElement* first = layout ? layout->FirstChildElement() : nullptr;
  // The result of the item creation is passed on only when the section is missing or has no child
  // elements.
  if (!first) return result;
  const int width = UiCtrl::XmlInt(first, "width");
  const int height = UiCtrl::XmlInt(first, "height");
  if (width > 0 && height > 0 && GetWidget()) {
    // A layout asks for what a screen can hold.
    const int w = std::min(width, 16384);
    const int h = std::min(height, 16384);
    GetWidget()->resize(w, h);
    SetSize(w, h);
  }
  return 0;
}

void HomeBaseDialog::UpdateTitle() { SetWindowTextA(GetHwnd(), CUiResManager::Instance().GetString("caption").c_str()); }

void HomeBaseDialog::ToggleMaximizeButtons() {
  m_maximizeToggle = !m_maximizeToggle;
  // A client exactly 908 wide still counts as narrow. The restored width of 900 is below the
  // limit, so a restored window offers maximise.
  const bool wide = ClientRect().Width() > kWideClient;
  if (CaptionItem* max = GetCaptionItem(kCaptionMaximize)) {
    max->Enable(m_maximizeToggle);
    max->SetVisible(!wide);
  }
  if (CaptionItem* restore = GetCaptionItem(kCaptionRestore)) {
    restore->Enable(m_maximizeToggle);
    restore->SetVisible(wide);
  }
  DrawNonClient(0, 0);
}

bool HomeBaseDialog::ShowCaptionTip(int, int, bool, const std::string&, bool) { return false; }
void HomeBaseDialog::OnMaximizeChanged(bool) {}
int HomeBaseDialog::DrawBackground(HDC) { return 0; }
int HomeBaseDialog::DrawForeground(HDC) { return 0; }
// False sends the command on to OnCaptionCommand.
bool HomeBaseDialog::OnCommand(WPARAM, LPARAM) { return false; }

int HomeBaseDialog::OnCaptionCommand(WPARAM wParam, LPARAM) {
  QWidget* widget = GetWidget();
  switch (wParam) {
    case kCaptionMaximize:
    case kCaptionRestore: {
      if (!widget) return 0;
      const bool maximize = wParam == kCaptionMaximize;
      CaptionItem* max = GetCaptionItem(kCaptionMaximize);
      CaptionItem* restore = GetCaptionItem(kCaptionRestore);
      // The pair is swapped before the window moves, so a repaint caused by the move already shows
      // the right button.
      if (max) max->SetVisible(!maximize);
      if (restore) restore->SetVisible(maximize);
      const QRect area = AvailableArea(widget);
      if (maximize) {
        MoveWindow(GetHwnd(), area.x(), area.y(), area.width(), area.height());
      } else {
        // Restoring uses a fixed size, not the geometry from before maximising. On a 1920x1040
        // area at the origin the window goes to x = (1920 - 900) / 2 = 510 and y = (1040 - 565) /
        // 2 = 237.
        MoveWindow(GetHwnd(), area.x() + (area.width() - kRestoredWidth) / 2,
                   area.y() + (area.height() - kRestoredHeight) / 2, kRestoredWidth, kRestoredHeight);
      }
      // The hook runs before m_maximized changes, so inside it IsMaximized() still gives the old
      // state; overrides should use the argument.
      OnMaximizeChanged(maximize);
      m_maximized = maximize;
      RecreateMemory();
      DrawNonClient(0, 0);
      InvalidateRect(GetHwnd(), nullptr, true);
      return 0;
    }
    case kCaptionMinimize:
      if (widget) widget->showMinimized();
      return 0;
    case kCaptionClose:
      // The main dialog does nothing here; its close has to be dealt with in OnCommand.
      if (!m_mainDialog) EndDialog(IDCANCEL);
      return 0;
    default:
      return 0;
  }
}

// Keeps both buffers the size of the widget. With no widget or no area both are dropped, and
// PaintClient then draws nothing; a window no taller than the caption loses only the client
// buffer.
void HomeBaseDialog::RecreateMemory() {
  QWidget* w = GetWidget();
  if (!w || w->width() < 1 || w->height() < 1) {
    m_memDc.reset();
    m_clientDc.reset();
    return;
  }
  m_memDc = Dc::CreateMemoryDc(w->width(), w->height());
  m_memDc->SetBkMode(TRANSPARENT);
  const RECT client = ClientRect();
  if (client.Width() > 0 && client.Height() > 0) {
    m_clientDc = Dc::CreateMemoryDc(client.Width(), client.Height());
    m_clientDc->SetBkMode(TRANSPARENT);
  } else {
    m_clientDc.reset();
  }
}

// Keeps the caption buttons at a fixed distance from the right edge. Widening from 900 to 1200
// moves them by 300, so one at 875 goes to 1175.
void HomeBaseDialog::OnSizeChanged() {
  RecreateMemory();
  RECT window{0, 0, 0, 0};
  GetWindowRect(GetHwnd(), &window);
  const int delta = window.Width() - m_lastWindowRect.Width();
  for (auto& [id, item] : m_captionItems) {
    RECT rc = item->Rect();
    rc.left += delta;
    rc.right += delta;
    item->SetRect(rc);
  }
  // Must follow the shift: the old width is needed for the difference, and the new one is the base
  // for the next resize.
  m_lastWindowRect = window;
  DrawNonClient(0, 23);
}

// Both arguments are ignored: the whole window is marked for repaint, and PaintClient does the
// drawing.
LRESULT HomeBaseDialog::DrawNonClient(WPARAM, LPARAM) {
  InvalidateRect(GetHwnd(), nullptr, false);
  return 0;
}

void HomeBaseDialog::InvalidateCaption() {
  QWidget* w = GetWidget();
  if (!w) return;
  RECT band{0, 0, w->width(), kCaptionHeight};
  InvalidateRect(GetHwnd(), &band, false);
}

// Composes caption and frame in one buffer and the client area in another, lays the second over
// the first and copies the result to the window in one step, so no half-drawn state shows.
int HomeBaseDialog::PaintClient() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(GetHwnd(), &ps);
  QWidget* widget = GetWidget();
  if (!dc || !widget || !m_memDc) {
    // Each BeginPaint needs its EndPaint, on this early way out too.
    EndPaint(GetHwnd(), &ps);
    return 1;
  }
  const int W = widget->width();
  const int H = widget->height();
  // Caption band and frame.
  Dc& mem = *m_memDc;
  // The buffer outlives a single paint, so a clip left from earlier drawing has to go first.
  mem.ResetClip();
  // The whole window takes the frame colour; the later fills stay 1 pixel inside, and what remains
  // uncovered is the border.
  mem.FillRect(RECT{0, 0, W, H}, kFrameColor);
  mem.FillRect(RECT{1, 1, W - 1, 2}, kCaptionColor);
  mem.FillRect(RECT{1, 2, W - 1, kCaptionHeight}, kCaptionColor);
  for (auto& [id, item] : m_captionItems) item->Paint(&mem);
  auto& res = CUiResManager::Instance();
  HFONT oldFont = mem.SelectObject(res.GetFont(15, 500, 0));
  COLORREF oldColor = mem.SetTextColor(kTitleColor);
  if (IPicture* icon = res.LoadPicture(kProgramIcon, RT_BITMAP)) {
    UiCtrl::DrawPictureClipped(&mem, icon, RECT{8, 4, 32, 28}, 0);
  }
  // Leaves room for the buttons on the right: at a width of 900 the title ends at 800 with a
  // maximise box and at 830 without.
  RECT title{36, 8, W - 100 + (m_maximizeBox ? 0 : 30), kCaptionHeight};
  std::string text = widget->windowTitle().toStdString();
  // In a very narrow window no room is left, and the title is skipped.
  if (title.right > title.left) {
    mem.DrawTextA(text, &title, DT_END_ELLIPSIS | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  }
  mem.SetTextColor(oldColor);
  mem.SelectObject(oldFont);
  // The client area below the band, inside the frame: white wherever the copy does not reach.
  mem.FillRect(RECT{1, kCaptionHeight, W - 1, H - 1}, kWhite);
  if (m_clientDc) {
    const RECT client = ClientRect();
    const int w = client.Width();
    const int h = client.Height();
    Dc& cdc = *m_clientDc;
    cdc.ResetClip();
    cdc.FillRect(RECT{0, 0, w, h}, kWhite);
    // The order sets the layers: background, then items, then foreground on top.
    DrawBackground(&cdc);
    for (auto& [id, item] : m_items) item->Paint(&cdc);
    DrawForeground(&cdc);
    // The copy may reach the outermost pixels, so the clip protects the frame.
    mem.IntersectClipRect(1, kCaptionHeight, W - 1, H - 1);
    // A thick frame copies the client unshifted. Otherwise it is inset: for a 900x565 window an
    // 895x529 piece goes to (2, 33), ending at 897 and 562, with a white margin up to the frame.
    if (m_thickFrame) {
      mem.BitBlt(0, kCaptionHeight, w, h, cdc, 0, 0);
    } else if (w > 5 && h > 4) {
      mem.BitBlt(2, kCaptionHeight + 1, w - 5, h - 4, cdc, 0, 0);
    }
    mem.ResetClip();
  }
  dc->BitBlt(0, 0, W, H, mem, 0, 0);
  EndPaint(GetHwnd(), &ps);
  return 1;
}

QImage HomeBaseDialog::Render() { return nvk::gui::RenderWindow(GetHwnd()); }

// Hidden buttons are passed over, which is what tells maximise and restore apart in their shared
// slot. Disabled ones are still returned; press and release check that themselves.
HomeBaseDialog::CaptionItem* HomeBaseDialog::CaptionHit(int x, int y) const {
  for (const auto& [id, item] : m_captionItems) {
    if (item->IsVisible() && Holds(item->Rect(), x, y)) return item;
  }
  return nullptr;
}

// Takes client coordinates and returns disabled items too; BodyPress turns those away.
UiCtrl::UiItem* HomeBaseDialog::BodyHit(int x, int y) const {
  for (const auto& [id, item] : m_items) {
    if (item->IsVisible() && Holds(item->Rect(), x, y)) return item;
  }
  return nullptr;
}

UiCtrl::UiItem* HomeBaseDialog::LiveBody(UiCtrl::UiItem* item, uint64_t serial) const {
  // A derived dialog may have replaced the item meanwhile: the address alone could be a later
  // item's.
  if (!item) return nullptr;
  // The given pointer is only compared, never followed, since it may point to a deleted item; the
  // serial is read through the map's own pointer.
  for (const auto& [id, held] : m_items) {
    if (held == item && held->Serial() == serial) return item;
  }
  return nullptr;
}

void HomeBaseDialog::CaptionMouseMove(int x, int y) {
  CaptionItem* hit = CaptionHit(x, y);
  QPoint screen = GetWidget() ? GetWidget()->mapToGlobal(QPoint(x, y)) : QPoint(x, y);
  if (hit && hit->GetId() != m_hoveredCaption) {
    if (CaptionItem* old = GetCaptionItem(m_hoveredCaption)) {
      if (old->GetState() != 0) old->SetState(0, nullptr);
    }
    m_hoveredCaption = hit->GetId();
    // Only a button at rest is raised to hover. If a pressed button is left and entered again it
    // shows hover rather than pressed, yet a release on it still counts, because m_pressedCaption
    // is kept.
    if (hit->GetState() == 0) hit->SetState(1, nullptr);
    ShowCaptionTip(screen.x(), screen.y(), true, hit->GetText(), true);
    InvalidateCaption();
  } else if (!hit && m_hoveredCaption != 0) {
    if (CaptionItem* old = GetCaptionItem(m_hoveredCaption)) old->SetState(0, nullptr);
    m_hoveredCaption = 0;
    ShowCaptionTip(screen.x(), screen.y(), false, std::string(), true);
    InvalidateCaption();
  }
}

void HomeBaseDialog::CaptionLeave() {
  // WndProc calls this for moves over the body, so the usual case of nothing hovered returns
  // without a repaint.
  if (m_hoveredCaption == 0) return;
  if (CaptionItem* old = GetCaptionItem(m_hoveredCaption)) old->SetState(0, nullptr);
  m_hoveredCaption = 0;
  ShowCaptionTip(0, 0, false, std::string(), true);
  InvalidateCaption();
}

void HomeBaseDialog::CaptionPress(int x, int y) {
  ShowCaptionTip(x, y, false, std::string(), true);
  CaptionItem* hit = CaptionHit(x, y);
  if (hit) {
    // A disabled button records the press but does not look pressed, and the press does not start
    // a window drag either.
    m_pressedCaption = hit->GetId();
    if (hit->IsEnabled()) hit->SetState(2, nullptr);
    InvalidateCaption();
    return;
  }
  m_pressedCaption = 0;
  if (CaptionItem* old = GetCaptionItem(m_hoveredCaption)) old->SetState(0, nullptr);
  m_hoveredCaption = 0;
  // The band moves the window once the pointer moves with the button held: handed to the window
  // manager at the press, the second click of a double-click would never reach us.
  m_bandPress = true;
  m_bandPressAt = QPoint(x, y);
}

void HomeBaseDialog::BandDrag(int x, int y) {
  // Ignores small jitter so that a click stays a click: a move by (1, 1) sums to 2 and is ignored,
  // (2, 1) sums to 3 and starts the drag.
  if ((QPoint(x, y) - m_bandPressAt).manhattanLength() < 3) return;
  // Cleared before the window manager takes over, since the button release may then never arrive
  // here.
  m_bandPress = false;
  QWidget* w = GetWidget();
  if (w && w->windowHandle()) w->windowHandle()->startSystemMove();
}

void HomeBaseDialog::CaptionRelease(int x, int y) {
  m_bandPress = false;
  ShowCaptionTip(x, y, false, std::string(), true);
  const int pressed = m_pressedCaption;
  // Cleared at once, so a release ends the press wherever it lands.
  m_pressedCaption = 0;
  CaptionItem* hit = CaptionHit(x, y);
  if (CaptionItem* was = GetCaptionItem(pressed); was && was != hit && was->GetState() == 2) {
    was->SetState(0, nullptr);
  }
  if (hit && hit->IsEnabled() && hit->GetId() == pressed) {
    // Posted rather than called, so the command runs after this handler and the item is still
    // there for the next line. The cast through uint32_t keeps a negative id from being
    // sign-extended.
    PostMessage(GetHwnd(), WM_COMMAND, static_cast<WPARAM>(static_cast<uint32_t>(hit->GetId())), 0);
    hit->SetState(1, nullptr);
  }
  InvalidateCaption();
}

void HomeBaseDialog::CaptionDoubleClick() {
  if (!GetCaptionItem(kCaptionMaximize) || !m_maximizeBox) return;
  // The main dialog answers a double-click only while its toggle flag is on, matching the enabled
  // state of its buttons.
  if (m_mainDialog && !m_maximizeToggle) return;
  // A direct call: unlike a click on the button, this does not pass through OnCommand.
  OnCaptionCommand(m_maximized ? kCaptionRestore : kCaptionMaximize, 0);
}

void HomeBaseDialog::BodyMouseMove(WPARAM wParam, int x, int y) {
  // The remembered item may have been replaced since the last move, so it is checked before use.
  m_hovered = LiveBody(m_hovered, m_hoveredSerial);
  UiCtrl::UiItem* hit = BodyHit(x, y);
  bool changed = false;
  if (hit && hit != m_hovered) {
    if (m_hovered && m_hovered->GetState() != 0) m_hovered->SetState(0, nullptr);
    m_hovered = hit;
    m_hoveredSerial = hit->Serial();
    if (hit->GetState() == 0) hit->SetState(1, nullptr);
    changed = true;
  } else if (hit) {
    // The move that enters an item only sets the hover; the item receives OnMouseMove from the
    // next move on.
    hit->OnMouseMove(wParam, MAKELPARAM(x, y));
  } else if (m_hovered) {
    if (m_hovered->GetState() != 0) m_hovered->SetState(0, nullptr);
    m_hovered = nullptr;
    changed = true;
  }
  if (changed) InvalidateRect(GetHwnd(), nullptr, false);
}

void HomeBaseDialog::BodyLeave() {
  m_hovered = LiveBody(m_hovered, m_hoveredSerial);
  if (!m_hovered) return;
  m_hovered->SetState(0, nullptr);
  m_hovered = nullptr;
  InvalidateRect(GetHwnd(), nullptr, false);
}

void HomeBaseDialog::BodyPress(WPARAM wParam, int x, int y) {
  SetFocus(GetHwnd());
  UiCtrl::UiItem* hit = BodyHit(x, y);
  // Set even when no item was hit, so that the moves and the release that follow stay with the
  // body although the pointer crosses the caption.
  m_bodyPressActive = true;
  SetCapture(GetHwnd());
  // A disabled item takes no press: a disabled tile would otherwise toggle and post.
  if (!hit || !hit->IsEnabled()) {
    m_pressed = nullptr;
    m_pressedSerial = 0;
    return;
  }
  m_pressed = hit;
  // Taken before the item's handler runs, because the handler may replace the items; hit is not
  // used after that call.
  m_pressedSerial = hit->Serial();
  hit->SetState(2, nullptr);
  hit->OnMouseLBtnDown(wParam, MAKELPARAM(x, y));
  InvalidateRect(GetHwnd(), nullptr, false);
}

void HomeBaseDialog::BodyRelease(WPARAM wParam, int x, int y) {
  UiCtrl::UiItem* pressed = LiveBody(m_pressed, m_pressedSerial);
  m_pressed = nullptr;
  // Must come before ReleaseCapture: the WM_CAPTURECHANGED it causes would otherwise be handled as
  // a lost press.
  m_bodyPressActive = false;
  if (GetCapture() == GetHwnd()) ReleaseCapture();
  if (!pressed) return;
  UiCtrl::UiItem* hit = BodyHit(x, y);
  if (hit == pressed) {
    hit->OnMouseLBtnUp(wParam, MAKELPARAM(x, y));
    // The item's handler may have rebuilt the layout, so the item is looked up again before its
    // state is read.
    if (LiveBody(hit, m_pressedSerial) && hit->GetState() == 2) hit->SetState(1, nullptr);
  } else if (pressed->GetState() == 2) {
    pressed->SetState(0, nullptr);
    // Forgetting the hover lets the next move over this item count as a fresh entry.
    if (pressed == m_hovered) m_hovered = nullptr;
  }
  InvalidateRect(GetHwnd(), nullptr, false);
}

// Centres once, at the first show; later shows leave the window where the user put it. A 392x164
// dialog over an owner of 900x565 at (100, 100) goes to (354, 300).
void HomeBaseDialog::CentreOnShow() {
  if (m_centred) return;
  m_centred = true;
  QWidget* w = GetWidget();
  if (!w) return;
  QRect area;
  if (nvk::gui::Window* owner = nvk::gui::FromHandle(GetOwner()); owner && owner->GetWidget()) {
    area = owner->GetWidget()->frameGeometry();
  } else {
    area = AvailableArea(w);
  }
  w->move(area.x() + (area.width() - w->width()) / 2, area.y() + (area.height() - w->height()) / 2);
}

LRESULT HomeBaseDialog::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIZE:
      OnSizeChanged();
      return 0;
    case WM_PAINT:
      return PaintClient();
    case WM_ERASEBKGND:
      // Claims the background as erased; PaintClient covers the whole window, and erasing first
      // would flicker.
      return 1;
    case WM_SHOWWINDOW:
      if (wParam) CentreOnShow();
      return 0;
    case WM_CLOSE:
      // The window manager's close (Alt+F4, the taskbar) is the caption's close button.
      return WndProc(WM_COMMAND, kCaptionClose, 0);
    case WM_COMMAND:
      if (!OnCommand(wParam, lParam)) OnCaptionCommand(wParam, lParam);
      return 0;
    case WM_MOUSEMOVE: {
      const int x = GET_X_LPARAM(lParam);
      const int y = GET_Y_LPARAM(lParam);
      // Leave tracking is used up by one WM_MOUSELEAVE, so the first move after it asks again.
      if (!m_tracking) {
        m_tracking = true;
        TRACKMOUSEEVENT track;
        track.dwFlags = TME_LEAVE;
        track.hwndTrack = GetHwnd();
        TrackMouseEvent(&track);
      }
      if (m_bandPress) {
        if (wParam & MK_LBUTTON) {
          BandDrag(x, y);
        } else {
          // The button was let go without a release reaching this window, so the waiting drag is
          // dropped.
          m_bandPress = false;
        }
        return 0;
      }
      // A press holds on to the moves: one begun in the body keeps them there above the band, one
      // begun on a button keeps them in the caption below it. With nothing pressed, y decides.
      if (!m_bodyPressActive && (y < kCaptionHeight || m_pressedCaption != 0)) {
        BodyLeave();
        CaptionMouseMove(x, y);
      } else {
        CaptionLeave();
        // Window y 40 becomes client y 8; during a captured press the value can be negative.
        BodyMouseMove(wParam, x, y - kCaptionHeight);
      }
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      const int x = GET_X_LPARAM(lParam);
      const int y = GET_Y_LPARAM(lParam);
      if (y < kCaptionHeight) {
        // A double-click message replaces the second press, so on a button it is handled as a
        // press; otherwise fast clicking would lose every other click.
        if (message == WM_LBUTTONDBLCLK && !CaptionHit(x, y)) {
          CaptionDoubleClick();
        } else {
          CaptionPress(x, y);
        }
      } else {
        BodyPress(wParam, x, y - kCaptionHeight);
      }
      return 0;
    }
    case WM_LBUTTONUP: {
      const int x = GET_X_LPARAM(lParam);
      const int y = GET_Y_LPARAM(lParam);
      // The release goes to the side that took the press, wherever the pointer is now.
      if (m_bodyPressActive) {
        BodyRelease(wParam, x, y - kCaptionHeight);
      } else {
        CaptionRelease(x, y);
      }
      return 0;
    }
    case WM_MOUSELEAVE:
      m_tracking = false;
      CaptionLeave();
      BodyLeave();
      return 0;
    case WM_CAPTURECHANGED:
      // Another window took the capture in mid-press: the press is cancelled without a click, and
      // the item returns to rest.
      if (reinterpret_cast<HWND>(lParam) != GetHwnd() && m_bodyPressActive) {
        m_bodyPressActive = false;
        if (UiCtrl::UiItem* pressed = LiveBody(m_pressed, m_pressedSerial); pressed && pressed->GetState() != 0) {
          pressed->SetState(0, nullptr);
          if (pressed == m_hovered) m_hovered = nullptr;
        }
        m_pressed = nullptr;
        InvalidateRect(GetHwnd(), nullptr, false);
      }
      return 0;
    case WM_MOUSEWHEEL:
      return 0;
    default:
      return Dialog::WndProc(message, wParam, lParam);
  }
}

bool HomeBaseDialog::PreTranslateMessage(MSG* msg) {
  if (msg && msg->message == WM_KEYDOWN) {
    // Swallowed here, so the base dialog never gets to act on Escape or Return.
    if (msg->wParam == VK_ESCAPE || msg->wParam == VK_RETURN) return true;
    if (msg->wParam == VK_F1) {
      const std::string url = CUiResManager::Instance().GetString("helpUrl");
      const long result = ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
      UiTrace("[%s:%d] goto %s\r\n", "HomeBaseDialog::PreTranslateMessage", static_cast<int>(result), url.c_str());
      return true;
    }
  }
  return Dialog::PreTranslateMessage(msg);
}

int PaintDialogFooter(HDC dc, HWND window) {
  if (!dc) return 0;
  RECT client{0, 0, 0, 0};
  // A skinned dialog supplies its own client rectangle, which excludes the caption band and
  // matches the buffer given to DrawBackground; other windows use the platform's.
  if (auto* dialog = dynamic_cast<HomeBaseDialog*>(nvk::gui::FromHandle(window))) {
    client = dialog->ClientRect();
  } else {
    GetClientRect(window, &client);
  }
  // Created at the first call and reused by later ones.
  static const HBRUSH footer = CreateSolidBrush(kFooterColor);
  // For a 900x533 client this fills columns 1 to 898 and rows 488 to 532.
  dc->FillRect(RECT{client.left + 1, client.bottom - kFooterHeight, client.right - 1, client.bottom}, footer);
  return 0;
}
