// Colour references of the layout file as Qt colours.
#pragma once

#include <QColor>

#include <cstdint>

namespace FileSelCtrl {

// A colour reference holds red in the low byte, then green, then blue; it is always opaque.
inline QColor ColorOf(int32_t ref) {
  const uint32_t v = static_cast<uint32_t>(ref);
  return QColor(static_cast<int>(v & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>((v >> 16) & 0xff));
}

}  // namespace FileSelCtrl
