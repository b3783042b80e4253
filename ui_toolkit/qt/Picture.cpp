/*
 * Decodes images under a pixel limit, keeps ready-to-draw copies of a picture and cuts strips into
 * cells. Both DecodeOutsideImage forms only set up a reader and leave the limit to Decode.
 * Prepared and SplitImageStrip share ApplyColourKey, but treat a key of 0 differently.
 */
#include "ui_toolkit/qt/Picture.h"

#include <QBuffer>
#include <QImageReader>

#include <cmath>

#include "platform/gui/Gdi.h"

namespace {

constexpr size_t kPreparedKept = 8;

// Pixels of exactly the key colour become transparent; the rest stay opaque.
QImage ApplyColourKey(const QImage& image, COLORREF key) {
  QImage out = image.convertToFormat(QImage::Format_ARGB32);
  const QRgb k = qRgb(GetRValue(key), GetGValue(key), GetBValue(key)) & 0xFFFFFF;
  for (int y = 0; y < out.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x) {
      // The alpha byte is masked off, so only red, green and blue are compared. Writing 0 clears
      // the alpha too.
      if ((line[x] & 0xFFFFFF) == k) line[x] = 0;
    }
  }
  return out;
}

QImage Decode(QImageReader& reader, int64_t maxPixels) {
  const QSize size = reader.size();  // from the header, before any pixel is allocated
  if (!size.isValid() || size.isEmpty()) return QImage();
  const int64_t pixels = static_cast<int64_t>(size.width()) * size.height();
  if (pixels > maxPixels) {
    if (!reader.supportsOption(QImageIOHandler::ScaledSize)) return QImage();
    // Both sides shrink by the root of the ratio: 4000 by 1000 with a limit of 1,000,000 gives
    // 0.5, so 2000 by 500.
    const double f = std::sqrt(static_cast<double>(maxPixels) / static_cast<double>(pixels));
    QSize scaled(std::max(1, static_cast<int>(size.width() * f)), std::max(1, static_cast<int>(size.height() * f)));
    reader.setScaledSize(scaled);
  }
  QImage image;
  if (!reader.read(&image)) return QImage();
  // Needed even after scaling, since no side goes below 1: 4,000,000 by 1 with a limit of
  // 1,000,000 becomes 2,000,000 by 1 and is refused here.
  if (static_cast<int64_t>(image.width()) * image.height() > maxPixels) return QImage();
  return image;
}

}  // namespace

const QImage& IPicture::Prepared(int width, int height, COLORREF transparent) {
  for (auto it = m_prepared.begin(); it != m_prepared.end(); ++it) {
    if (it->width == width && it->height == height && it->key == transparent) {
      // Splicing moves the node without copying the image. A returned reference stays valid until
      // eight other forms have been used after it.
      if (it != m_prepared.begin()) m_prepared.splice(m_prepared.begin(), m_prepared, it);
      return m_prepared.front().image;
    }
  }
  QImage scaled = (width == m_image.width() && height == m_image.height())
                      ? m_image
                      : m_image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::FastTransformation);
  // The key is applied after scaling, which works because nearest neighbour blends no colours. Key
  // 0 means none, so black cannot be a key here.
  QImage ready = transparent != 0 ? ApplyColourKey(scaled, transparent)
                                  : scaled.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (transparent != 0) ready = ready.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  m_prepared.push_front(Prepared_{width, height, transparent, std::move(ready)});
  if (m_prepared.size() > kPreparedKept) m_prepared.pop_back();
  return m_prepared.front().image;
}

namespace nvk::ui {

QImage DecodeOutsideImage(const std::string& path, int64_t maxPixels) {
  QImageReader reader(QString::fromStdString(path));
  reader.setAutoTransform(false);
  return Decode(reader, maxPixels);
}

QImage DecodeOutsideImage(const QByteArray& bytes, int64_t maxPixels) {
  QBuffer buffer;
  // The data must be set before the buffer is opened, and the buffer must outlive the reader.
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(false);
  return Decode(reader, maxPixels);
}

std::vector<QImage> SplitImageStrip(const QImage& strip, int cellWidth, COLORREF maskColour) {
  std::vector<QImage> out;
  if (strip.isNull()) return out;
  if (cellWidth <= 0) cellWidth = strip.height();
  if (cellWidth <= 0) return out;
  // There is no "none" value here: a mask of 0 makes black transparent.
  const QImage keyed = ApplyColourKey(strip, maskColour);
  // Only whole cells are taken: a strip 70 by 16 gives four cells of 16, and the last 6 columns
  // are dropped.
  for (int x = 0; x + cellWidth <= keyed.width(); x += cellWidth) out.push_back(keyed.copy(x, 0, cellWidth, keyed.height()));
  return out;
}

}  // namespace nvk::ui
