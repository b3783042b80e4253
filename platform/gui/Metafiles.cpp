/*
 * Recognises EMF and WMF drawings, works out their size in pixels and draws them into a QImage.
 * The functions that take bytes do the work; those that take a path read the file into memory
 * first and pass it on. A header test, EMF before WMF, decides which size reader or player is
 * used. Nothing is kept between calls.
 */
#include "platform/gui/Metafiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <cerrno>
#include <cmath>

#include "platform/gui/MetafileCanvas.h"

namespace nvk::gui {

namespace {

using metafile::Reader;

// Larger files are not taken for pictures.
constexpr uint64_t kMaxFileBytes = 64ULL * 1024 * 1024;
// Sides beyond this are scaled down: a drawing can be shown at any size.
constexpr double kMaxSide = 32767;

// The file's bytes (its first count bytes when count is not 0); false when it cannot be read
// or is too large.
bool ReadBytes(const std::string& path, size_t count, std::string* bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The size sets the buffer below, so only regular files within the limit go on.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t want = count == 0 ? size : std::min(count, size);
  bytes->assign(want, '\0');
  size_t have = 0;
  // pread may deliver less than asked, so it is repeated from the next offset; an interrupted call
  // is retried, and a file that ends early leaves a shorter result.
  while (have < want) {
    const ssize_t n = ::pread(fd, bytes->data() + have, want - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes->resize(have);
  return true;
}

bool IsEmf(const Reader& r) { return r.U32(0) == 1 && r.U32(40) == 0x464D4520; }

bool IsWmf(const Reader& r) {
  uint64_t at = 0;
  // A file that starts with this value has its header 22 bytes further on.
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
  // The longer side is brought down to the limit and the other follows: 65534 by 100 has scale 0.5
  // and becomes 32767 by 50.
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
  // The caller's image is replaced only after the drawing has succeeded.
  if (!(emf ? metafile::PlayEmf(r, &image) : metafile::PlayWmf(r, &image))) return false;
  *out = std::move(image);
  return true;
}

bool IsMetafile(const std::string& path) {
  std::string head;
  // 64 bytes are enough: the tests look no further than byte 44 for EMF and byte 40 for WMF.
  return ReadBytes(path, 64, &head) && IsMetafileBytes(head);
}

bool MetafileSize(const std::string& path, int* width, int* height) {
  // The headers give the size; only a plain WMF needs its records read for its window.
  std::string bytes;
  if (!ReadBytes(path, 4096, &bytes)) return false;
  if (MetafileSizeOfBytes(bytes, width, height)) return true;
  // Fewer than 4096 bytes means the file has already been seen whole, so a second read could not
  // help.
  return bytes.size() == 4096 && ReadBytes(path, 0, &bytes) && MetafileSizeOfBytes(bytes, width, height);
}

bool MetafileDecode(const std::string& path, int width, int height, int64_t maxPixels, QImage* out) {
  std::string bytes;
  return ReadBytes(path, 0, &bytes) && DrawMetafileBytes(bytes, width, height, maxPixels, out);
}

}  // namespace nvk::gui
