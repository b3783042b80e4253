/*
 * Draws scroll bars from picture strips and sets them around a scroll area whose native bars stay
 * hidden but keep doing the scrolling. CScrollBarState holds the parts and answers mouse input
 * with a request; the bar passes it to its handler, and CFileSelScrollWnd applies it to the native
 * bar. The native bar's signals then lead to Sync, which copies range, page and value back into
 * the skinned bar. Scroll values thus come from the native bar, and code that scrolls the view
 * directly moves the skinned bar too.
 */
#include "file_browser/views/FileSelScrollBar.h"

#include <QAbstractScrollArea>
#include <QGridLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

namespace FileSelCtrl {

// One set shared by all bars in the process, returned by reference so that it can be filled in
// place.
ScrollBarImages& GetScrollBarImages() {
  static ScrollBarImages images;
  return images;
}

namespace {

QRect ToQRect(const ViewRect& r) { return QRect(r.left, r.top, r.Width(), r.Height()); }

// Without pictures the bar still shows its parts, in flat colours.
const QColor kTrackColour(236, 236, 236);
// Indexed by a part's state, so the state values must stay within 0 to 2.
const QColor kPartColours[3] = {QColor(190, 190, 190), QColor(150, 150, 150), QColor(120, 120, 120)};

}  // namespace

// A cell size of 0 or less becomes 9. The cell is both the bar's thickness and the side of one
// square in the picture strips.
CFileSelScrollBar::CFileSelScrollBar(Qt::Orientation orientation, int cell, QWidget* parent)
    : QWidget(parent), state(orientation == Qt::Vertical, cell > 0 ? cell : 9) {
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (orientation == Qt::Vertical)
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  else
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize CFileSelScrollBar::sizeHint() const {
  return state.Vertical() ? QSize(state.Cell(), 100) : QSize(100, state.Cell());
}

void CFileSelScrollBar::SetScrollInfo(int minimum, int maximum, int page, int pos) {
  state.SetInfo(minimum, maximum, page, pos);
  update();
}

void CFileSelScrollBar::resizeEvent(QResizeEvent*) {
  state.SetLength(state.Vertical() ? height() : width());
}

// Each strip is a row of square cells: a vertical bar uses cells 0 to 3, a horizontal one 5 to 8.
// The last of each four is the track, taken from the normal strip whatever the parts' states.
void CFileSelScrollBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const ScrollBarImages& img = GetScrollBarImages();
  const int cell = state.Cell();
  const int base = state.Vertical() ? 0 : 5;
  auto cellRect = [&](int index) { return QRect(index * cell, 0, cell, cell); };
  // Guards against a missing or short strip. With a cell of 9, the horizontal track is cell 8 and
  // needs a strip at least 81 wide and 9 high.
  auto usable = [&](const QImage& i, int index) { return !i.isNull() && i.width() >= (index + 1) * cell && i.height() >= cell; };
  if (usable(img.normal, base + 3))
    p.drawImage(rect(), img.normal, cellRect(base + 3));
  else
    p.fillRect(rect(), kTrackColour);
  static const int cellOf[3] = {1, 2, 0};  // first arrow, thumb, second arrow
  for (int k = 0; k < 3; ++k) {
    const auto& part = state.GetPart(k);
    if (part.rect.IsEmpty()) continue;
    const QImage& src = part.state == CScrollBarState::kPressed ? img.pressed
                        : part.state == CScrollBarState::kHover ? img.hover
                                                                : img.normal;
    const QRect r = ToQRect(part.rect);
    const int index = base + cellOf[k];
    // Checked for each part, so a missing hover strip costs only the hovered part its picture.
    if (!usable(src, index)) {
      p.fillRect(r, kPartColours[part.state]);
      continue;
    }
    const QRect c = cellRect(index);
    if (k != CScrollBarState::kThumb) {
      p.drawImage(r, src, c);
    } else if (state.Vertical()) {
      // Three slices: the ends one row each, the middle stretched to any length.
      p.drawImage(QRect(r.left(), r.top(), r.width(), 1), src, QRect(c.left(), 0, cell, 1));
      // A thumb 40 high with a cell of 9 takes 1 + 38 + 1 rows from source rows of 1 + 7 + 1,
      // which keeps the end lines unstretched.
      p.drawImage(QRect(r.left(), r.top() + 1, r.width(), r.height() - 2), src, QRect(c.left(), 1, cell, cell - 2));
      p.drawImage(QRect(r.left(), r.bottom(), r.width(), 1), src, QRect(c.left(), cell - 1, cell, 1));
    } else {
      // The same slices by columns. Cell 7 of size 9 gives source columns 63, 64 to 70, and 71.
      p.drawImage(QRect(r.left(), r.top(), 1, r.height()), src, QRect(c.left(), 0, 1, cell));
      p.drawImage(QRect(r.left() + 1, r.top(), r.width() - 2, r.height()), src, QRect(c.left() + 1, 0, cell - 2, cell));
      p.drawImage(QRect(r.right(), r.top(), 1, r.height()), src, QRect(c.right(), 0, 1, cell));
    }
  }
}

// Mouse handlers pass on whatever the state filled in; steps that ask for no scrolling end here.
void CFileSelScrollBar::Send(const CScrollBarState::Request& r) {
  if (r.code != CScrollBarState::kNone && onRequest) onRequest(r);
}

void CFileSelScrollBar::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  CScrollBarState::Request r;
  // The return value tells whether the look changed, and the request is separate from it: either
  // can occur without the other.
  if (state.ButtonDown(e->position().toPoint().x(), e->position().toPoint().y(), &r)) update();
  Send(r);
}

// Qt delivers the second press of a quick pair as a double click, so without this handler fast
// clicking on an arrow would lose steps.
void CFileSelScrollBar::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  CScrollBarState::Request r;
  if (state.DoubleClick(e->position().toPoint().x(), e->position().toPoint().y(), &r)) update();
  Send(r);
}

// No button test here: with tracking on, plain hovering arrives as well as dragging, and the state
// tells them apart.
void CFileSelScrollBar::mouseMoveEvent(QMouseEvent* e) {
  CScrollBarState::Request r;
  if (state.MouseMove(e->position().toPoint().x(), e->position().toPoint().y(), &r)) update();
  Send(r);
}

void CFileSelScrollBar::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  if (state.ButtonUp(e->position().toPoint().x(), e->position().toPoint().y())) update();
}

void CFileSelScrollBar::leaveEvent(QEvent*) {
  if (state.MouseLeave()) update();
}

// Takes the view over as a child, so it is deleted with this window. Both skinned bars must exist
// before the signals are connected and the first Sync runs, since Sync uses them.
CFileSelScrollWnd::CFileSelScrollWnd(QAbstractScrollArea* hosted, int cell, QWidget* parent)
    : QWidget(parent), view(hosted) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  view->setParent(this);
  // The native bars are never shown; they keep the view's scroll state for the skinned ones.
  view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  vbar = new CFileSelScrollBar(Qt::Vertical, cell, this);
  hbar = new CFileSelScrollBar(Qt::Horizontal, cell, this);
  grid->addWidget(view, 0, 0);
  grid->addWidget(vbar, 0, 1);
  grid->addWidget(hbar, 1, 0);
  // The connections and handlers below hold on to these two native bars, so the view must not be
  // given other scroll bars later.
  QScrollBar* nv = view->verticalScrollBar();
  QScrollBar* nh = view->horizontalScrollBar();
  for (QScrollBar* n : {nv, nh}) {
    connect(n, &QScrollBar::rangeChanged, this, [this] { Sync(); });
    connect(n, &QScrollBar::valueChanged, this, [this] { Sync(); });
  }
  vbar->SetRequestHandler([this, nv](const CScrollBarState::Request& r) { Handle(nv, r); });
  hbar->SetRequestHandler([this, nh](const CScrollBarState::Request& r) { Handle(nh, r); });
  view->installEventFilter(this);
  view->viewport()->installEventFilter(this);
  Sync();
}

// QScrollBar has no signal for a changed page step, so resizes and layout requests also lead to a
// Sync. The event itself is passed on, not consumed.
bool CFileSelScrollWnd::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest) Sync();
  return QWidget::eventFilter(watched, event);
}

void CFileSelScrollWnd::Sync() {
  struct Pair {
    QScrollBar* native;
    CFileSelScrollBar* bar;
  } pairs[2] = {{view->verticalScrollBar(), vbar}, {view->horizontalScrollBar(), hbar}};
  for (const Pair& p : pairs) {
    const int page = std::max(0, p.native->pageStep());
    const bool needed = p.native->maximum() > p.native->minimum();
    // The skinned state keeps the windowed form: the maximum is the last unit, the page
    // covers the rest, so the largest position stays maximum − page + 1.
    const int64_t max = int64_t(p.native->maximum()) + std::max(page, 1) - 1;
    // A native range of 0 to 100 with page 20 becomes a maximum of 119, and 119 - 20 + 1 is 100
    // again. A page of 0 counts as 1. The sum is made in 64 bits and capped, so a huge range
    // cannot overflow.
    p.bar->SetScrollInfo(p.native->minimum(), static_cast<int>(std::min<int64_t>(max, INT32_MAX)),
                         std::max(page, 1), p.native->value());
    // isVisibleTo ignores whether this window is shown yet, so the test also holds before the
    // first show. Changing visibility makes the grid resize the view, which comes back here
    // through the event filter; the comparison lets that settle.
    if (p.bar->isVisibleTo(this) != needed) p.bar->setVisible(needed);
  }
}

// Step sizes are the native bar's own, and it keeps the value within its range. A changed value is
// signalled and reaches the skinned bar through Sync, so nothing is set on it here.
void CFileSelScrollWnd::Handle(QScrollBar* native, const CScrollBarState::Request& r) {
  switch (r.code) {
    case CScrollBarState::kLineUp: native->triggerAction(QAbstractSlider::SliderSingleStepSub); break;
    case CScrollBarState::kLineDown: native->triggerAction(QAbstractSlider::SliderSingleStepAdd); break;
    case CScrollBarState::kPageUp: native->triggerAction(QAbstractSlider::SliderPageStepSub); break;
    case CScrollBarState::kPageDown: native->triggerAction(QAbstractSlider::SliderPageStepAdd); break;
    case CScrollBarState::kThumbTrack: native->setValue(r.position); break;
    default: break;
  }
}

}  // namespace FileSelCtrl
