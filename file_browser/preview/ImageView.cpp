/*
 * Shows a decoded picture in a scroll area, either shrunk to fit or at actual size. Load fills
 * m_image, which stays null on failure, and IsLoaded then decides between picture and warning
 * text. Zoom mode, image size and viewport size all meet in UpdateBars, which turns them into
 * scroll ranges. Painting reads the offsets back from the bars and lets ComputeImageDraw, which
 * touches no widget, work out the rectangles. Whatever changes the image, the mode or the viewport
 * size must therefore call UpdateBars before the next paint.
 */
#include "file_browser/preview/ImageView.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

#include "file_browser/readers/pictures/ImageDecoder.h"

namespace nvk::file_browser {

// Any size of zero or less gives two empty rectangles, which paintEvent takes as nothing to draw.
// Best fit only shrinks: an image no larger than the view falls through to the actual-size branch
// and is centred unscaled.
ImageDraw ComputeImageDraw(int w, int h, int cw, int ch, bool bestFit, int offsetX, int offsetY) {
  ImageDraw d;
  if (w <= 0 || h <= 0 || cw <= 0 || ch <= 0) return d;
  if (bestFit && (w > cw || h > ch)) {
    const float rx = float(w) / float(cw);
    const float ry = float(h) / float(ch);
    d.source = QRect(0, 0, w, h);
    // The side with the larger ratio fills the view and the other shrinks with it. A 2000 x 1000
    // image in a 500 x 500 view has rx 4 and ry 2, so sh is 250, y0 is 125 and the target is 498 x
    // 248 at (1, 126).
    if (ry < rx) {
      const int sh = int(float(ch) * ry / rx);
      const int y0 = (ch - sh) / 2;
      d.target = QRect(1, y0 + 1, std::max(0, cw - 2), std::max(0, sh - 2));
    } else {
      const int sw = int(float(cw) * rx / ry);
      const int x0 = (cw - sw) / 2;
      d.target = QRect(x0 + 1, 1, std::max(0, sw - 2), std::max(0, ch - 2));
    }
    return d;
  }
  offsetX = std::clamp(offsetX, 0, w);
  offsetY = std::clamp(offsetY, 0, h);
  // A 300 x 200 image in a 500 x 100 view at offset (0, 50) gives dw 300 and dh 100. The target
  // starts at x 100, centred, and y 0. Source and target have the same size, so nothing is scaled.
  const int dw = std::min(w - offsetX, cw);
  const int dh = std::min(h - offsetY, ch);
  const int x0 = dw < cw ? (cw - dw) / 2 : 0;
  const int y0 = dh < ch ? (ch - dh) / 2 : 0;
  d.source = QRect(offsetX, offsetY, dw, dh);
  d.target = QRect(x0, y0, dw, dh);
  return d;
}

ImageView::ImageView(const std::string& warningText, QWidget* parent)
    : QAbstractScrollArea(parent), m_warning(QString::fromStdString(warningText)) {
  setFrameShape(QFrame::NoFrame);
  setFocusPolicy(Qt::StrongFocus);
  viewport()->setAutoFillBackground(false);
  SetZoomMode(1);
}

bool ImageView::Load(const std::string& path, const std::string& hint) {
  // Clearing first means a failed load leaves no earlier picture behind. The source size stays set
  // when the header can be read but the decoding fails.
  m_image = QImage();
  m_sourceSize = QSize();
  nvk::gui::QtImageDecoder decoder;
  int w = 0, h = 0;
  if (decoder.ReadSize(path, hint, &w, &h) && w > 0 && h > 0) {
    m_sourceSize = QSize(w, h);
    // Dimensions first, in 64 bits: a picture above the cap is decoded scaled to it.
    int dw = w, dh = h;
    const int64_t pixels = int64_t(w) * int64_t(h);
    if (pixels > kMaxViewPixels) {
      // The square root spreads the reduction over both sides: 8192 x 8192 is four times the cap,
      // so the scale is 0.5 and the picture is decoded at 4096 x 4096.
      const double scale = std::sqrt(double(kMaxViewPixels) / double(pixels));
      dw = std::max(1, int(double(w) * scale));
      dh = std::max(1, int(double(h) * scale));
    }
    nvk::platform::ArgbImage argb;
    if (decoder.Decode(path, hint, dw, dh, &argb) && argb.width == dw && argb.height == dh &&
        argb.argb.size() == size_t(dw) * size_t(dh)) {
      QImage copy(dw, dh, QImage::Format_ARGB32);
      if (!copy.isNull()) {
        for (int y = 0; y < dh; ++y) {
          std::copy_n(argb.argb.data() + size_t(y) * size_t(dw), dw, reinterpret_cast<uint32_t*>(copy.scanLine(y)));
        }
        m_image = std::move(copy);
      }
    }
  }
  horizontalScrollBar()->setValue(0);
  verticalScrollBar()->setValue(0);
  UpdateBars();
  viewport()->update();
  return IsLoaded();
}

void ImageView::SetZoomMode(int mode) {
  m_bestFit = mode != 0;
  UpdateBars();
  viewport()->update();
}

QPoint ImageView::Offsets() const { return QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value()); }

// In best fit, or with no image, both ranges collapse to 0..0, which also pulls the offsets back
// to zero. At actual size an image 1000 wide in a view 400 wide gets the range 0..600.
void ImageView::UpdateBars() {
  const bool bars = !m_bestFit && IsLoaded();
  setHorizontalScrollBarPolicy(bars ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(bars ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  const QSize view = viewport()->size();
  // The range ends at the last full page: paging past the end shows no blank view, and a
  // resize keeps the offsets inside the image (the bars clamp their values to the new range).
  const int w = IsLoaded() ? m_image.width() : 0;
  const int h = IsLoaded() ? m_image.height() : 0;
  horizontalScrollBar()->setRange(0, bars ? std::max(0, w - view.width()) : 0);
  verticalScrollBar()->setRange(0, bars ? std::max(0, h - view.height()) : 0);
  horizontalScrollBar()->setPageStep(std::max(1, view.width()));
  verticalScrollBar()->setPageStep(std::max(1, view.height()));
}

void ImageView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // A bar that appears or goes changes the viewport size, and that comes back here as another
  // resize, so the ranges follow the final size.
  UpdateBars();
}

void ImageView::scrollContentsBy(int, int) { viewport()->update(); }

void ImageView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  const QRect c = viewport()->rect();
  p.fillRect(c, Qt::white);
  if (!IsLoaded()) {
    p.setPen(Qt::black);
    p.drawText(c, Qt::AlignCenter | Qt::TextSingleLine, m_warning);
  } else {
    const QPoint off = Offsets();
    const ImageDraw d = ComputeImageDraw(m_image.width(), m_image.height(), c.width(), c.height(), m_bestFit,
                                         m_bestFit ? 0 : off.x(), m_bestFit ? 0 : off.y());
    if (!d.target.isEmpty()) {
      p.setRenderHint(QPainter::SmoothPixmapTransform, true);
      p.drawImage(d.target, m_image, d.source);
    }
  }
  // The frame: light grey top and left, white bottom and right.
  p.setPen(QColor(232, 232, 232));
  p.drawLine(c.left(), c.top(), c.right(), c.top());
  p.drawLine(c.left(), c.top(), c.left(), c.bottom());
  p.setPen(Qt::white);
  p.drawLine(c.right(), c.top(), c.right(), c.bottom());
  p.drawLine(c.left(), c.bottom(), c.right(), c.bottom());
}

}  // namespace nvk::file_browser
