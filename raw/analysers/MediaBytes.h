// Byte helpers shared by the analysers of songs, videos, fonts, drawings, gzip and LHA archives
// and web pages: ASCII-only comparisons, the caps every carved size keeps to, and copies of a
// carved file's bytes. Fields are read with the checked reader (base/ByteReader.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/ByteReader.h"
#include "model/scan/ScanOptions.h"

class CRawBlockReader;

namespace nvk::raw::media {

// ASCII letters only: the result never depends on the locale.
inline uint8_t FoldAscii(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }
inline bool EqualsNoCase(const uint8_t* p, const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (FoldAscii(p[i]) != FoldAscii(static_cast<uint8_t>(text[i]))) return false;
  }
  return true;
}
inline bool Equals(const uint8_t* p, const char* text, size_t n) { return std::memcmp(p, text, n) == 0; }

inline uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t SaturatingMul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// The scan options' size limit, read at each call; the media walks may go ten times as far.
inline uint64_t SizeLimit() { return GetScanOptions()->u64MaxCarvedFileSize; }
inline uint64_t MediaLimit() { return SaturatingMul(SizeLimit(), 10); }
inline uint64_t CapToLimit(uint64_t size) { return std::min(size, SizeLimit()); }
inline uint64_t CapToMediaLimit(uint64_t size) { return std::min(size, MediaLimit()); }

// Copies n bytes of the carved file from offset into out, across blocks; the count copied
// (less at the device end or at a failing read).
size_t ReadCarvedBytes(CRawBlockReader& reader, uint64_t offset, uint8_t* out, size_t n);

}  // namespace nvk::raw::media
