/*
 * Reads the pixel size of a picture file and decodes it to 32-bit ARGB at a size the caller asks
 * for, using Qt's image readers. The size query and the decode choose the format in the same way,
 * and each opens the file anew, so nothing is kept between calls. The requested size is checked
 * against the pixel cap before the file is opened, and the image that comes back is checked again.
 */
#include "platform/gui/ImageDecoder.h"

#include <QImage>
#include <QImageReader>
#include <QString>

namespace nvk::gui {

std::unique_ptr<QImageReader> QtImageDecoder::Open(const std::string& path, const std::string& hint) {
  // The named format first when its reader accepts the contents (formats with a signature check
  // it), else whatever the contents are: a recovered file's name may lie, and some formats
  // (TGA) have no signature to detect them by.
  std::unique_ptr<QImageReader> reader;
  if (!hint.empty() && QImageReader::supportedImageFormats().contains(QByteArray::fromStdString(hint))) {
    reader = std::make_unique<QImageReader>(QString::fromStdString(path), QByteArray::fromStdString(hint));
    // With detection off, canRead answers for the named format alone; otherwise Qt could accept
    // the file as some other format.
    reader->setAutoDetectImageFormat(false);
    reader->setAutoTransform(false);
    if (reader->canRead()) return reader;
  }
  reader = std::make_unique<QImageReader>(QString::fromStdString(path));
  reader->setDecideFormatFromContent(true);
  reader->setAutoTransform(false);
  if (reader->canRead()) return reader;
  return nullptr;
}

bool QtImageDecoder::ReadSize(const std::string& path, const std::string& hint, int* width, int* height) {
  std::unique_ptr<QImageReader> opened = Open(path, hint);
  if (!opened) return false;
  QImageReader& reader = *opened;
  const QSize size = reader.size();
  if (!size.isValid() || size.width() <= 0 || size.height() <= 0) return false;
  *width = size.width();
  *height = size.height();
  return true;
}

bool QtImageDecoder::Decode(const std::string& path, const std::string& hint, int width, int height,
                            nvk::platform::ArgbImage* out) {
  if (width <= 0 || height <= 0 || out == nullptr) return false;
  // Widened to 64 bits before multiplying: 65536 by 65536 is 4294967296, which an int cannot hold.
  if (static_cast<int64_t>(width) * height > cap) return false;
  std::unique_ptr<QImageReader> opened = Open(path, hint);
  if (!opened) return false;
  QImageReader& reader = *opened;
  const QSize size = reader.size();
  if (!size.isValid() || size.width() <= 0 || size.height() <= 0) return false;
  const int64_t pixels = static_cast<int64_t>(size.width()) * size.height();
  const bool scalesWhileReading = reader.supportsOption(QImageIOHandler::ScaledSize);
  // A picture the format cannot scale while reading is read whole, so it must fit the cap.
  if (!scalesWhileReading && pixels > cap) return false;
  if (scalesWhileReading && (size.width() != width || size.height() != height)) {
    reader.setScaledSize(QSize(width, height));
  }
  QImage image;
  if (!reader.read(&image) || image.isNull()) return false;
  if (static_cast<int64_t>(image.width()) * image.height() > cap) return false;
  // Still needed for formats without scaled reading, and when a reader returns another size than
  // it was asked for.
  if (image.width() != width || image.height() != height) {
    image = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  // This format holds one unpremultiplied 32-bit value per pixel, which lets the loop below copy
  // whole rows as uint32_t.
  image = image.convertToFormat(QImage::Format_ARGB32);
  if (image.isNull() || image.width() != width || image.height() != height) return false;
  out->width = width;
  out->height = height;
  out->argb.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    const auto* line = reinterpret_cast<const uint32_t*>(image.constScanLine(y));
    // Row y starts at y * width in the output: at width 100, row 3 fills elements 300 to 399.
    std::copy(line, line + width, out->argb.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(y) * width));
  }
  return true;
}

}  // namespace nvk::gui
