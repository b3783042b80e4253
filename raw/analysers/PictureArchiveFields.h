// Reads shared by the photo, picture and archive analysers. Every read of a carved file goes
// through a block reader and is checked against the bytes the device really returned; fields are
// read with the checked reader (base/ByteReader.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/ByteReader.h"
#include "model/scan/ScanOptions.h"
#include "raw/RawBlockReader.h"

namespace nvk::raw::fields {

inline uint64_t SizeLimit() { return GetScanOptions()->u64MaxCarvedFileSize; }

// Copies up to n bytes of the file from offset, across blocks; returns how many were read
// (fewer at the device end or a failing read).
inline size_t ReadUpTo(CRawBlockReader& reader, uint64_t offset, void* out, size_t n) {
  auto* dst = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < n) {
    if (offset + done < offset) break;
    size_t valid = 0;
    const uint8_t* p = reader.GetSpan(offset + done, &valid);
    if (p == nullptr || valid == 0) break;
    const size_t take = valid < n - done ? valid : n - done;
    std::memcpy(dst + done, p, take);
    done += take;
  }
  return done;
}

// All n bytes or false.
inline bool ReadExact(CRawBlockReader& reader, uint64_t offset, void* out, size_t n) {
  return ReadUpTo(reader, offset, out, n) == n;
}

// The first i < n where p[i] is `a` and p[i + 1] is `b`, or where p[n - 1] is `a` (the pair may
// go on in the next span); n when none. Sixteen bytes at a time where SSE2 is there (every x86-64),
// else eight: random data holds `a` about once in 256 bytes.
inline size_t FindBytePair(const uint8_t* p, size_t n, uint8_t a, uint8_t b) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(static_cast<char>(a));
  const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
  while (i + 17 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const int mask = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const uint64_t pattern = kOnes * a;
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    const uint64_t x = w ^ pattern;
    if (((x - kOnes) & ~x & kHighs) != 0) {
      for (size_t j = i; j < i + 8; ++j) {
        if (p[j] == a && (j + 1 == n || p[j + 1] == b)) return j;
      }
    }
    i += 8;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == a && (i + 1 == n || p[i + 1] == b)) return i;
  }
  return n;
}

// The first i < n where p[i] is FF and p[i + 1] is not 00 (a JPEG marker, not a stuffed FF), or
// where p[n - 1] is FF (the pair may go on in the next span); n when none. Sixteen bytes at a time
// where SSE2 is there: coded picture data holds a stuffed FF about once in 256 bytes.
inline size_t FindJpegMarker(const uint8_t* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i ff = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i zero = _mm_setzero_si128();
  while (i + 17 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const int mask = _mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(y, zero), _mm_cmpeq_epi8(x, ff)));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == 0xFF && (i + 1 == n || p[i + 1] != 0x00)) return i;
  }
  return n;
}

// ASCII-only case-insensitive comparison (never locale-dependent).
inline bool EqualsNoCase(const uint8_t* p, const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t a = p[i];
    uint8_t b = static_cast<uint8_t>(text[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<uint8_t>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b + 32);
    if (a != b) return false;
  }
  return true;
}

}  // namespace nvk::raw::fields
