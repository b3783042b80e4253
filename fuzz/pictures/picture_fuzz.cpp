#include <QImage>
#include <algorithm>
#include <string>
#include <string_view>

#include "file_browser/readers/pictures/ImageDecoder.h"
#include "file_browser/readers/pictures/Metafiles.h"
#include "file_browser/readers/pictures/PictureReaders.h"
#include "file_browser/readers/pictures/XcfReader.h"
#include "fuzz/MemoryFile.h"
#include "fuzz/pictures/PictureFuzzDrivers.h"

namespace nvk::fuzz {
namespace {

// Small enough that a fuzzer runs many inputs a second, large enough for every seed.
constexpr int64_t kMaxPixels = 1 << 22;

// A decoded picture must be what the header promised and never above the cap.
void CheckPicture(const QImage& image, int width, int height) {
  if (image.isNull() || image.width() != width || image.height() != height) __builtin_trap();
  if (int64_t(image.width()) * image.height() > kMaxPixels) __builtin_trap();
}

// PCX and TGA are recognised by their name's extension, so the input goes in under that hint,
// through the same path the browser's decoder takes, and through the whole decoder as well.
void OwnPicture(const uint8_t* data, size_t size, const std::string& hint) {
  MemoryFile file(data, size);
  if (!file.ok()) return;
  int width = 0;
  int height = 0;
  if (gui::IsOwnPictureFormat(file.path(), hint) && gui::OwnPictureSize(file.path(), hint, &width, &height)) {
    QImage image;
    if (gui::OwnPictureDecode(file.path(), hint, kMaxPixels, &image)) CheckPicture(image, width, height);
  }
  gui::QtImageDecoder decoder(kMaxPixels);
  if (decoder.ReadSize(file.path(), hint, &width, &height) && width > 0 && height > 0) {
    platform::ArgbImage image;
    (void)decoder.Decode(file.path(), hint, std::min(width, 64), std::min(height, 64), &image);
  }
}

// Metafiles are drawn at a fixed small size: every record is still played.
void Metafile(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!gui::IsMetafileBytes(bytes)) return;
  int width = 0;
  int height = 0;
  if (gui::MetafileSizeOfBytes(bytes, &width, &height) && (width < 1 || height < 1 || width > 32767 || height > 32767))
    __builtin_trap();
  QImage image;
  if (gui::DrawMetafileBytes(bytes, 96, 72, kMaxPixels, &image)) CheckPicture(image, 96, 72);
}

}  // namespace

int FuzzPcx(const uint8_t* data, size_t size) {
  OwnPicture(data, size, "pcx");
  return 0;
}

int FuzzTga(const uint8_t* data, size_t size) {
  OwnPicture(data, size, "tga");
  return 0;
}

int FuzzPsd(const uint8_t* data, size_t size) {
  OwnPicture(data, size, "psd");
  return 0;
}

int FuzzXcf(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  int width = 0;
  int height = 0;
  if (!gui::IsXcf(bytes) || !gui::XcfSize(bytes, &width, &height)) return 0;
  QImage image;
  // A small work budget keeps each input quick; the budget's own bound is tested apart.
  if (gui::XcfDecode(bytes, kMaxPixels, &image, 1 << 22)) CheckPicture(image, width, height);
  return 0;
}

int FuzzWmf(const uint8_t* data, size_t size) {
  Metafile(data, size);
  return 0;
}

int FuzzEmf(const uint8_t* data, size_t size) {
  Metafile(data, size);
  return 0;
}

}  // namespace nvk::fuzz
