// The browser's decoder for pictures from outside (recovered files), behind the toolkit-free
// decoder interface: dimensions come from the header before any pixel is allocated; sizes are
// computed in 64 bits; above the pixel cap a picture is decoded scaled when its format allows
// it, else refused. Output is 32-bit ARGB.
#pragma once

#include <cstdint>
#include <memory>

class QImageReader;

#include "platform/ImageDecoding.h"

namespace nvk::gui {

class QtImageDecoder : public nvk::platform::IImageDecoder {
 public:
  static constexpr int64_t kDefaultMaxPixels = 64LL * 1024 * 1024;
  explicit QtImageDecoder(int64_t maxPixels = kDefaultMaxPixels) : cap(maxPixels) {}
  bool ReadSize(const std::string& path, const std::string& hint, int* width, int* height) override;
  bool Decode(const std::string& path, const std::string& hint, int width, int height,
              nvk::platform::ArgbImage* out) override;

 private:
  // A reader that can read the file (by its contents, else by the hint); null when none.
  static std::unique_ptr<QImageReader> Open(const std::string& path, const std::string& hint);
  int64_t cap;
};

}  // namespace nvk::gui
