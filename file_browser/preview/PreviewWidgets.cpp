/*
 * Paints the picture buttons and the tabs by hand and turns the strip's Qt signals into window
 * messages. A button loads its pictures once, in its constructor; press, enabled state and hover
 * then only choose which of them is painted. Each currentChanged signal of the tab strip goes
 * through OnChanged, where m_quiet and m_previous decide whether the target is told. The scroll
 * window moves no content itself: it keeps its bar at full size and posts WM_VSCROLL on.
 */
#include "file_browser/preview/PreviewWidgets.h"

#include <QEnterEvent>
#include <QPainter>
#include <QPaintEvent>

#include <algorithm>

#include "platform/Log.h"
#include "platform/gui/Dc.h"
#include "ui_toolkit/UiResManager.h"
#include "ui_toolkit/qt/Picture.h"
#include "ui_toolkit/qt/UiItems.h"

namespace nvk::file_browser {

// The ids stand in ButtonLook order, not in numeric order: the German "Recovery" button rests on
// 385 and shows 384 under the mouse. Every index other than German, Japanese included, takes the
// second set.
PreviewButtonIds PreviewButtonPictures(int languageIndex) {
  if (languageIndex == kLanguageGerman) return {{385, 384, 386, 383}, {204, 203, 205, 202}};
  return {{375, 373, 377, 378}, {374, 372, 376, 370}};
}

// ---- picture button

CButtonPlus::CButtonPlus(int normal, int hover, int pushed, int disabled, QWidget* parent)
    : QAbstractButton(parent), m_ids{normal, hover, pushed, disabled} {
  DebugTrace("------------------------ParmInfo:UINT uNormal=%d, UINT uHover=%d, UINT uPush=%d, UINT uDisable=%d", normal,
           hover, pushed, disabled);
  auto& res = CUiResManager::Instance();
  for (size_t i = 0; i < m_ids.size(); ++i) {
    // An id of 0 leaves the null pointer the array starts with. The id stays in m_ids even when no
    // picture was found, so the pointer, not the id, tells whether a look can be drawn.
    if (m_ids[i] != 0) m_pictures[i] = res.LoadPicture(m_ids[i], RT_BITMAP);
  }
  setMouseTracking(true);
  setFocusPolicy(Qt::NoFocus);
  // Qt does not clear the background before an opaque paint, so paintEvent must cover the whole
  // rectangle itself; its white fill does that.
  setAttribute(Qt::WA_OpaquePaintEvent);
  const QSize size = GetBitmapSize();
  if (!size.isEmpty()) resize(size);
}

QSize CButtonPlus::GetBitmapSize() const {
  IPicture* normal = m_pictures[0];
  return normal ? QSize(normal->Width(), normal->Height()) : QSize(0, 0);
}

// The order of the tests is the rank of the looks: pushed beats disabled, and disabled beats
// hover. A button disabled under the mouse, with m_hover still true, thus shows its disabled
// picture. Normal is returned without a look at its picture, so callers must test for null.
ButtonLook CButtonPlus::CurrentLook() const {
  // An empty look falls back to the normal picture.
  if (isDown() && m_pictures[2]) return ButtonLook::Pushed;
  if (!isEnabled() && m_pictures[3]) return ButtonLook::Disabled;
  if (m_hover && m_pictures[1]) return ButtonLook::Hover;
  return ButtonLook::Normal;
}

int CButtonPlus::CurrentPictureId() const {
  const size_t look = static_cast<size_t>(CurrentLook());
  return m_pictures[look] ? m_ids[look] : 0;
}

void CButtonPlus::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  Dc dc(&painter, rect());
  if (IPicture* picture = m_pictures[static_cast<size_t>(CurrentLook())]) {
    // The rectangle has the picture's size, not the button's: a button made larger shows white to
    // the right and below.
    UiCtrl::DrawPictureClipped(&dc, picture, RECT{0, 0, picture->Width(), picture->Height()}, 0);
  }
  const std::string caption = text().toStdString();
  if (caption.empty()) return;
  // The caption in the context's own text colour (black), on the picture.
  HFONT old = dc.SelectObject(CUiResManager::Instance().GetFont(16, 400, 0));
  const COLORREF oldColor = dc.SetTextColor(RGB(0, 0, 0));
  const int oldMode = dc.SetBkMode(TRANSPARENT);
  RECT rc{0, 0, width(), height()};
  dc.DrawTextA(caption, &rc, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  dc.SetBkMode(oldMode);
  dc.SetTextColor(oldColor);
  dc.SelectObject(old);
}

void CButtonPlus::enterEvent(QEnterEvent* event) {
  m_hover = true;
  update();
  QAbstractButton::enterEvent(event);
}

void CButtonPlus::leaveEvent(QEvent* event) {
  m_hover = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void CButtonPlus::focusOutEvent(QFocusEvent* event) {
  m_hover = false;
  update();
  QAbstractButton::focusOutEvent(event);
}

// ---- tab strip

CXPTabCtrl::CXPTabCtrl(QWidget* parent) : QTabBar(parent) {
  m_font.setFamily(QString::fromUtf8(UiFontFace.load()));
  m_font.setPixelSize(14);
  m_font.setWeight(QFont::Normal);
  setFont(m_font);
  setExpanding(false);
  setDrawBase(false);
  setUsesScrollButtons(false);
  setElideMode(Qt::ElideRight);
  setMouseTracking(true);
  QObject::connect(this, &QTabBar::currentChanged, this, [this](int index) { OnChanged(index); });
}

// setCurrentIndex emits currentChanged before it returns, so the flag needs to be up only around
// the call. The selection is read back because Qt ignores an index out of range: with three tabs,
// SetCurSel(9) leaves the old one.
void CXPTabCtrl::SetCurSel(int index) {
  m_quiet = true;
  setCurrentIndex(index);
  m_quiet = false;
  m_previous = currentIndex();
}

// Removing a tab can change the current index and emit the signal, though the user chose nothing.
// With tab 2 selected, removing tab 0 moves the selection to index 1, and m_previous must follow
// or the next change would be compared with a stale index.
void CXPTabCtrl::RemoveTabQuietly(int index) {
  m_quiet = true;
  removeTab(index);
  m_quiet = false;
  m_previous = currentIndex();
}

void CXPTabCtrl::SetItemSize(int width, int height) {
  m_itemWidth = std::max(1, width);
  m_itemHeight = std::max(1, height);
  // The bar caches its tab sizes: setting a text again makes it ask the hint anew.
  for (int i = 0; i < count(); ++i) setTabText(i, tabText(i));
  updateGeometry();
  update();
}

QSize CXPTabCtrl::tabSizeHint(int) const { return QSize(m_itemWidth, m_itemHeight); }

QFont CXPTabCtrl::SelectedTabFont() const {
  QFont bold = m_font;
  bold.setWeight(CUiResManager::Instance().GetLanguageIndex() == kLanguageJapanese ? QFont::Normal : QFont::Bold);
  return bold;
}

void CXPTabCtrl::OnChanged(int index) {
  // Stored before the early return below, so that an untold change is still the base of the next
  // one: the first tab added takes it silently from -1 to 0, and a click on tab 2 then sends 2.
  const int previous = m_previous;
  m_previous = index;
  // The owner's own settings, the first tab added and a removal of tabs are not the user's
  // changes: only a change from a known selection is told.
  if (m_quiet || index < 0 || previous < 0 || index == previous) return;
  // After a removal the old index can lie past the last tab, hence the range test.
  if (previous < count()) update(tabRect(previous).adjusted(-2, -2, 2, 2));
  ++m_notices;
  if (m_target) SendMessage(m_target, kWmTabSelChanged, static_cast<WPARAM>(index), 0);
}

void CXPTabCtrl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(222, 222, 222));
  // The light band of the top 30 pixels, in bands of 3.
  for (int y = 0; y < std::min(30, height()); y += 3) p.fillRect(QRect(0, y, width(), std::min(3, 30 - y)), QColor(246, 246, 246));
  if (count() == 0) return;
  const int selected = currentIndex();
  auto drawTab = [&](int i) {
    QRect r = tabRect(i);
    r.adjust(2, 1, 0, 2);
    const bool isSelected = i == selected;
    p.setFont(isSelected ? SelectedTabFont() : m_font);
    p.setPen(isSelected ? QColor(26, 26, 26) : QColor(67, 67, 67));
    // The text starts 10 pixels left of the tab's centre, whatever its width.
    const int x = r.left() + r.width() / 2 - 10;
    // drawText takes a baseline, not a top edge. For a 100 x 27 tab at 0,0 the adjusted r is 98 x
    // 28 at 2,1, which gives x = 41 and y = 11, and a baseline half the ascent below 12.
    const int y = r.height() / 2 - 3;
    const QFontMetrics metrics(p.font());
    p.drawText(QPoint(x, r.top() + y + metrics.ascent() / 2), tabText(i));
  };
  // The selected tab comes last: text is not clipped to its tab, so where two captions meet the
  // selected one lies on top.
  for (int i = 0; i < count(); ++i) {
    if (i != selected) drawTab(i);
  }
  if (selected >= 0) drawTab(selected);
}

// ---- scroll window

QWidget* CVscrollwnd::MakeWidget(QWidget* parent) {
  QWidget* w = Window::MakeWidget(parent);
  m_bar = new QScrollBar(Qt::Vertical, w);
  return w;
}

HWND CVscrollwnd::CreateScroll(HWND parent, const QRect& rect) {
  return Create(parent, rect.x(), rect.y(), rect.width(), rect.height(), WS_CHILD | WS_VISIBLE);
}

// A target whose window no longer exists counts as none, and the parent gets the message instead.
// Only that route keeps the thumb position: a high word of 120 makes m_lastThumb 120. The base
// class sees every message, passed on or not.
LRESULT CVscrollwnd::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_SIZE && m_bar && GetWidget()) m_bar->setGeometry(GetWidget()->rect());
  if (message == WM_VSCROLL) {
    if (m_target && IsWindow(m_target)) {
      PostMessage(m_target, message, wParam, lParam);
    } else if (HWND parent = GetParent(GetHwnd())) {
      m_lastThumb = HIWORD(wParam);
      PostMessage(parent, message, wParam, lParam);
    }
  }
  return Window::WndProc(message, wParam, lParam);
}

}  // namespace nvk::file_browser
