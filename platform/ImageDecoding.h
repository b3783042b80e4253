// The picture decoder as layers without a window toolkit reach it (the GUI layer implements it
// over its image readers). Input is untrusted: a decoder reads the dimensions before it
// allocates any pixel and refuses or scales pictures above its pixel cap.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvk::platform {

// 32-bit ARGB pixels (0xAARRGGBB), row after row.
struct ArgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> argb;
};

class IImageDecoder {
 public:
  virtual ~IImageDecoder() = default;
  // The picture's dimensions from its header; false when unknown, damaged or zero. The format
  // comes from the contents; hint (an extension such as "tga", may be empty) names it for
  // formats without a signature.
  virtual bool ReadSize(const std::string& path, const std::string& hint, int* width, int* height) = 0;
  // The picture decoded to exactly width x height pixels (scaled while decoding where the
  // format allows it); false when refused.
  virtual bool Decode(const std::string& path, const std::string& hint, int width, int height, ArgbImage* out) = 0;
};

}  // namespace nvk::platform
