#include "file_browser/readers/pictures/ImageDecoder.h"

#include <fcntl.h>
#include <libheif/heif.h>
#include <libraw/libraw.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QString>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>

#include "file_browser/readers/pictures/Metafiles.h"
#include "file_browser/readers/pictures/PictureReaders.h"

namespace nvk::gui {

namespace {

using nvk::platform::ArgbImage;

// Camera raw files by extension: most are TIFF inside, which the TIFF reader would take for
// their small first picture (or refuse), so the raw library reads them when the name says so.
bool IsRawHint(const std::string& hint) {
  static const char* const kRaw[] = {"raw", "cr2", "nef", "orf", "arw", "dng"};
  return std::any_of(std::begin(kRaw), std::end(kRaw), [&](const char* e) { return hint == e; });
}

// The first bytes of a file (fewer when it is shorter).
std::string Head(const std::string& path, size_t count) {
  std::string bytes(count, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t have = 0;
  while (have < count) {
    const ssize_t n = ::pread(fd, bytes.data() + have, count - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(have);
  return bytes;
}

// HEIF (HEIC) files are told by their 'ftyp' box, whatever their name.
bool LooksLikeHeif(const std::string& path) {
  const std::string head = Head(path, 64);
  if (head.size() < 12) return false;
  return heif_check_filetype(reinterpret_cast<const uint8_t*>(head.data()), static_cast<int>(head.size())) ==
         heif_filetype_yes_supported;
}

bool SizeOk(int width, int height) { return width > 0 && height > 0; }

// An SVG drawing may name other files (an image element's link): the vector reader would open
// them, whatever they are (a pipe that never answers, a huge picture read whole). Only drawings
// whose links stay inside the file (fragments and inline data) are read, and only as plain text.
bool SvgIsSelfContained(const std::string& path) {
  std::string text;
  {
    const std::string head = Head(path, 2);
    if (head.size() == 2 && static_cast<uint8_t>(head[0]) == 0x1F && static_cast<uint8_t>(head[1]) == 0x8B) {
      return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      if (text.size() > 64u * 1024 * 1024) break;
    }
    ::close(fd);
  }
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Every link's target (href, xlink:href, and url(...) in styles) must start with '#' or data:.
  for (size_t at = text.find("href"); at != std::string::npos; at = text.find("href", at + 4)) {
    size_t v = at + 4;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t' || text[v] == '\r' || text[v] == '\n')) ++v;
    if (v >= text.size() || text[v] != '=') continue;
    ++v;
    while (v < text.size() && (text[v] == ' ' || text[v] == '\t' || text[v] == '\r' || text[v] == '\n' ||
                               text[v] == '"' || text[v] == '\'')) {
      ++v;
    }
    if (v >= text.size()) return false;
    if (text[v] != '#' && text.compare(v, 5, "data:") != 0) return false;
  }
  for (size_t at = text.find("url("); at != std::string::npos; at = text.find("url(", at + 4)) {
    size_t v = at + 4;
    while (v < text.size() && (text[v] == ' ' || text[v] == '"' || text[v] == '\'')) ++v;
    if (v >= text.size() || (text[v] != '#' && text.compare(v, 5, "data:") != 0)) return false;
  }
  return true;
}

// The picture brought to exactly width x height 32-bit ARGB pixels.
bool Deliver(QImage image, int width, int height, ArgbImage* out) {
  if (image.isNull()) return false;
  if (image.width() != width || image.height() != height) {
    image = image.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  image = image.convertToFormat(QImage::Format_ARGB32);
  if (image.isNull() || image.width() != width || image.height() != height) return false;
  out->width = width;
  out->height = height;
  out->argb.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    const auto* line = reinterpret_cast<const uint32_t*>(image.constScanLine(y));
    std::copy(line, line + width,
              out->argb.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(y) * static_cast<size_t>(width)));
  }
  return true;
}

// Reads through an opened reader: its size first, then the pixels, scaled while reading where
// the format allows it; a picture that cannot be scaled while reading must fit the cap whole.
bool ReadScaled(QImageReader& reader, int width, int height, int64_t cap, ArgbImage* out) {
  const QSize size = reader.size();
  if (!size.isValid() || !SizeOk(size.width(), size.height())) return false;
  const int64_t pixels = static_cast<int64_t>(size.width()) * size.height();
  const bool scalesWhileReading = reader.supportsOption(QImageIOHandler::ScaledSize);
  if (!scalesWhileReading && pixels > cap) return false;
  if (scalesWhileReading && (size.width() != width || size.height() != height)) {
    reader.setScaledSize(QSize(width, height));
  }
  QImage image;
  if (!reader.read(&image) || image.isNull()) return false;
  if (static_cast<int64_t>(image.width()) * image.height() > cap) return false;
  return Deliver(std::move(image), width, height, out);
}

// ---- HEIF ------------------------------------------------------------------------------------

void HeifInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

struct HeifFile {
  heif_context* context = nullptr;
  heif_image_handle* handle = nullptr;
  ~HeifFile() {
    if (handle != nullptr) heif_image_handle_release(handle);
    if (context != nullptr) heif_context_free(context);
  }
  // Parses the boxes (no picture data is decoded) and takes the primary picture.
  bool Open(const std::string& path) {
    HeifInitOnce();
    context = heif_context_alloc();
    if (context == nullptr) return false;
    // The library's own bound on a side, before any of its allocations.
    heif_context_set_maximum_image_size_limit(context, 32768);
    if (heif_context_read_from_file(context, path.c_str(), nullptr).code != heif_error_Ok) return false;
    return heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok && handle != nullptr;
  }
};

bool HeifSize(const std::string& path, int* width, int* height) {
  HeifFile file;
  if (!file.Open(path)) return false;
  const int w = heif_image_handle_get_width(file.handle);
  const int h = heif_image_handle_get_height(file.handle);
  if (!SizeOk(w, h)) return false;
  *width = w;
  *height = h;
  return true;
}

bool HeifDecode(const std::string& path, int width, int height, int64_t cap, ArgbImage* out) {
  HeifFile file;
  if (!file.Open(path)) return false;
  const int w = heif_image_handle_get_width(file.handle);
  const int h = heif_image_handle_get_height(file.handle);
  // No scaled decoding in this format: the whole picture must fit the cap.
  if (!SizeOk(w, h) || static_cast<int64_t>(w) * h > cap) return false;
  heif_image* image = nullptr;
  if (heif_decode_image(file.handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
          heif_error_Ok ||
      image == nullptr) {
    if (image != nullptr) heif_image_release(image);
    return false;
  }
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
  const int iw = heif_image_get_width(image, heif_channel_interleaved);
  const int ih = heif_image_get_height(image, heif_channel_interleaved);
  bool ok = false;
  if (plane != nullptr && SizeOk(iw, ih) && stride >= iw * 4 && static_cast<int64_t>(iw) * ih <= cap) {
    // A view of the library's buffer; Deliver copies before the buffer goes.
    const QImage view(plane, iw, ih, stride, QImage::Format_RGBA8888);
    ok = Deliver(view, width, height, out);
  }
  heif_image_release(image);
  return ok;
}

// ---- Camera raw ------------------------------------------------------------------------------

struct RawFile {
  libraw_data_t* raw = nullptr;
  ~RawFile() {
    if (raw != nullptr) libraw_close(raw);
  }
  // Reads the file's structure and sizes (no picture data is unpacked).
  bool Open(const std::string& path) {
    raw = libraw_init(0);
    if (raw == nullptr) return false;
    raw->params.max_raw_memory_mb = 512;
    // The picture as the sensor holds it: other formats are not turned by their orientation
    // tag either.
    raw->params.user_flip = 0;
    return libraw_open_file(raw, path.c_str()) == LIBRAW_SUCCESS;
  }
};

bool RawSize(const std::string& path, int* width, int* height) {
  RawFile file;
  if (!file.Open(path)) return false;
  const int w = file.raw->sizes.width;
  const int h = file.raw->sizes.height;
  if (!SizeOk(w, h)) return false;
  *width = w;
  *height = h;
  return true;
}

// The camera's own preview, when it is a JPEG of about the picture's shape and at least the
// thumbnail's size: far cheaper than developing the sensor data.
bool RawPreview(RawFile& file, int width, int height, int64_t cap, ArgbImage* out) {
  if (libraw_unpack_thumb(file.raw) != LIBRAW_SUCCESS) return false;
  const libraw_thumbnail_t& thumb = file.raw->thumbnail;
  if (thumb.tformat != LIBRAW_THUMBNAIL_JPEG || thumb.thumb == nullptr || thumb.tlength == 0) return false;
  QByteArray bytes(thumb.thumb, static_cast<qsizetype>(thumb.tlength));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "jpeg");
  reader.setAutoTransform(false);
  const QSize size = reader.size();
  if (!size.isValid() || size.width() < width || size.height() < height) return false;
  const double rawAspect = static_cast<double>(file.raw->sizes.width) / file.raw->sizes.height;
  const double previewAspect = static_cast<double>(size.width()) / size.height();
  if (std::fabs(previewAspect / rawAspect - 1.0) > 0.05) return false;
  return ReadScaled(reader, width, height, cap, out);
}

bool RawDecode(const std::string& path, int width, int height, int64_t cap, ArgbImage* out) {
  RawFile file;
  if (!file.Open(path)) return false;
  if (!SizeOk(file.raw->sizes.width, file.raw->sizes.height)) return false;
  if (RawPreview(file, width, height, cap, out)) return true;
  // Developed at half size (each 2 x 2 sensor block one pixel): a thumbnail needs no more, and
  // the sensor data must fit the cap.
  const int64_t sensor = static_cast<int64_t>(file.raw->sizes.raw_width) * file.raw->sizes.raw_height;
  if (sensor <= 0 || sensor > cap) return false;
  file.raw->params.half_size = 1;
  if (libraw_unpack(file.raw) != LIBRAW_SUCCESS) return false;
  if (libraw_dcraw_process(file.raw) != LIBRAW_SUCCESS) return false;
  int error = 0;
  libraw_processed_image_t* image = libraw_dcraw_make_mem_image(file.raw, &error);
  if (image == nullptr) return false;
  bool ok = false;
  if (image->type == LIBRAW_IMAGE_BITMAP && image->colors == 3 && image->bits == 8 &&
      SizeOk(image->width, image->height) &&
      static_cast<uint64_t>(image->data_size) >= static_cast<uint64_t>(image->width) * image->height * 3u) {
    const QImage view(image->data, image->width, image->height, image->width * 3, QImage::Format_RGB888);
    ok = Deliver(view, width, height, out);
  }
  libraw_dcraw_clear_mem(image);
  return ok;
}

// The reader, unless it reads a drawing that links to other files.
std::unique_ptr<QImageReader> SelfContained(std::unique_ptr<QImageReader> reader, const std::string& path) {
  const QByteArray format = reader->format().toLower();
  if ((format == "svg" || format == "svgz") && !SvgIsSelfContained(path)) return nullptr;
  return reader;
}

}  // namespace

std::unique_ptr<QImageReader> QtImageDecoder::Open(const std::string& path, const std::string& hint) {
  // The named format first when its reader accepts the contents (formats with a signature check
  // it), else whatever the contents are: a recovered file's name may lie, and some formats
  // (TGA) have no signature to detect them by.
  std::unique_ptr<QImageReader> reader;
  if (!hint.empty() && QImageReader::supportedImageFormats().contains(QByteArray::fromStdString(hint))) {
    reader = std::make_unique<QImageReader>(QString::fromStdString(path), QByteArray::fromStdString(hint));
    reader->setAutoDetectImageFormat(false);
    reader->setAutoTransform(false);
    if (reader->canRead()) return SelfContained(std::move(reader), path);
  }
  reader = std::make_unique<QImageReader>(QString::fromStdString(path));
  reader->setDecideFormatFromContent(true);
  reader->setAutoTransform(false);
  if (reader->canRead()) return SelfContained(std::move(reader), path);
  return nullptr;
}

bool QtImageDecoder::ReadSize(const std::string& path, const std::string& hint, int* width, int* height) {
  int w = 0;
  int h = 0;
  bool known = false;
  if (LooksLikeHeif(path)) {
    known = HeifSize(path, &w, &h);
  } else if (IsRawHint(hint) && RawSize(path, &w, &h)) {
    known = true;
  } else if (IsMetafile(path)) {
    known = MetafileSize(path, &w, &h);
  } else if (IsOwnPictureFormat(path, hint)) {
    known = OwnPictureSize(path, hint, &w, &h);
  } else if (std::unique_ptr<QImageReader> opened = Open(path, hint)) {
    const QSize size = opened->size();
    known = size.isValid();
    w = size.width();
    h = size.height();
  }
  if (!known || !SizeOk(w, h)) return false;
  *width = w;
  *height = h;
  return true;
}

bool QtImageDecoder::Decode(const std::string& path, const std::string& hint, int width, int height,
                            nvk::platform::ArgbImage* out) {
  if (width <= 0 || height <= 0 || out == nullptr) return false;
  if (static_cast<int64_t>(width) * height > cap) return false;
  if (LooksLikeHeif(path)) return HeifDecode(path, width, height, cap, out);
  if (IsRawHint(hint)) {
    int w = 0;
    int h = 0;
    // A file the raw library does not know may still be a picture of another kind.
    if (RawSize(path, &w, &h)) return RawDecode(path, width, height, cap, out);
  }
  if (IsMetafile(path)) {
    // Drawn at the size asked for: a drawing needs no scaling afterwards.
    QImage image;
    if (!MetafileDecode(path, width, height, cap, &image)) return false;
    return Deliver(std::move(image), width, height, out);
  }
  if (IsOwnPictureFormat(path, hint)) {
    QImage image;
    if (!OwnPictureDecode(path, hint, cap, &image)) return false;
    return Deliver(std::move(image), width, height, out);
  }
  std::unique_ptr<QImageReader> opened = Open(path, hint);
  if (!opened) return false;
  return ReadScaled(*opened, width, height, cap, out);
}

}  // namespace nvk::gui
