/*
 * Recognises WMF and EMF pictures by their headers, works out a size in pixels and hands the
 * drawing to the matching player. The functions that take a path load bytes through
 * ReadPictureFile and pass them to the in-memory functions, so both routes apply the same checks.
 * Results are written only once everything has succeeded.
 */
#include "file_browser/readers/pictures/Metafiles.h"

#include <QImage>
#include <cmath>

#include "file_browser/readers/pictures/MetafileCanvas.h"
#include "file_browser/readers/pictures/PictureReaders.h"

namespace nvk::gui {

namespace {

using metafile::Reader;

// Larger files are not taken for pictures.
constexpr uint64_t kMaxFileBytes = 64ULL * 1024 * 1024;
// Sides beyond this are scaled down: a drawing can be shown at any size.
constexpr double kMaxSide = 32767;

// Reads past the end give 0, so an input shorter than 44 bytes fails the second comparison without
// a length check.
bool IsEmf(const Reader& r) { return r.U32(0) == 1 && r.U32(40) == 0x464D4520; }

bool IsWmf(const Reader& r) {
  uint64_t at = 0;
  if (r.U32(0) == 0x9AC6CDD7) at = 22;
  if (!r.Has(at, 18)) return false;
  const uint16_t type = r.U16(at);
  const uint16_t version = r.U16(at + 4);
  return (type == 1 || type == 2) && r.U16(at + 2) == 9 && (version == 0x100 || version == 0x300);
}

}  // namespace

bool IsMetafileBytes(std::string_view bytes) {
  const Reader r(bytes);
  return IsEmf(r) || IsWmf(r);
}

bool MetafileSizeOfBytes(std::string_view bytes, int* width, int* height) {
  const Reader r(bytes);
  double w = 0;
  double h = 0;
  const bool known = IsEmf(r) ? metafile::EmfSize(r, &w, &h) : IsWmf(r) && metafile::WmfSize(r, &w, &h);
  if (!known || !std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) return false;
  // One factor for both sides keeps the proportions: 65534 x 100 becomes 32767 x 50. A side that
  // rounds to 0 is then raised to 1.
  const double scale = std::max(w, h) > kMaxSide ? kMaxSide / std::max(w, h) : 1.0;
  *width = std::max(1, static_cast<int>(std::lround(w * scale)));
  *height = std::max(1, static_cast<int>(std::lround(h * scale)));
  return true;
}

bool DrawMetafileBytes(std::string_view bytes, int width, int height, int64_t maxPixels, QImage* out) {
  if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > maxPixels) return false;
  const Reader r(bytes);
  const bool emf = IsEmf(r);
  if (!emf && !IsWmf(r)) return false;
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return false;
  if (!(emf ? metafile::PlayEmf(r, &image) : metafile::PlayWmf(r, &image))) return false;
  *out = std::move(image);
  return true;
}

bool IsMetafile(const std::string& path) {
  std::string head;
  // 64 bytes cover both tests: the EMF one reads up to byte 44, the WMF one up to byte 40 behind a
  // placeable header.
  return ReadPictureFile(path, 64, kMaxFileBytes, &head) && IsMetafileBytes(head);
}

bool MetafileSize(const std::string& path, int* width, int* height) {
  // The headers give the size; only a plain WMF needs its records read for its window.
  std::string bytes;
  if (!ReadPictureFile(path, 4096, kMaxFileBytes, &bytes)) return false;
  if (MetafileSizeOfBytes(bytes, width, height)) return true;
  // Fewer than 4096 bytes means the first read already held the whole file, so reading again could
  // not help.
  return bytes.size() == 4096 && ReadPictureFile(path, 0, kMaxFileBytes, &bytes) &&
         MetafileSizeOfBytes(bytes, width, height);
}

bool MetafileDecode(const std::string& path, int width, int height, int64_t maxPixels, QImage* out) {
  std::string bytes;
  return ReadPictureFile(path, 0, kMaxFileBytes, &bytes) && DrawMetafileBytes(bytes, width, height, maxPixels, out);
}

}  // namespace nvk::gui
