#include "base/charset/Charset.h"

#include "base/charset/Utf.h"

#include <cstdio>
#include <cstring>

namespace dnc {

namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

// Trailing bytes announced by a lead byte; 0x80-0xBF announce none and then fail their mask.
int TrailCount(unsigned char b) {
  if (b < 0xC0) return 0;
  if (b < 0xE0) return 1;
  if (b < 0xF0) return 2;
  if (b < 0xF8) return 3;
  if (b < 0xFC) return 4;
  return 5;
}

bool LeadMatches(unsigned char b, int n) {
  static constexpr unsigned char kMask[6] = {0x80, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
  static constexpr unsigned char kPattern[6] = {0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  return (b & kMask[n]) == kPattern[n];
}

// The smallest code point that needs n trailing bytes; anything below it is an overlong form.
constexpr std::uint32_t kMinForLength[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};

bool IsSurrogate(std::uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// One sequence from at most avail bytes. Bytes are read in order and reading ends at the first
// one that is not a trailing byte, so a zero-terminated text is never read past its end.
int DecodeBounded(const unsigned char* p, std::size_t avail, std::uint32_t* pc) {
  if (avail == 0) return 0;
  const unsigned char lead = p[0];
  if (lead < 0x80) {
    *pc = lead;
    return 1;
  }
  const int n = TrailCount(lead);
  if (!LeadMatches(lead, n)) return 0;
  if (static_cast<std::size_t>(n) >= avail) return 0;
  std::uint32_t c = lead & (0x7Fu >> (n + 1));
  for (int k = 1; k <= n; ++k) {
    const unsigned char t = p[k];
    if ((t & 0xC0) != 0x80) return 0;
    c = (c << 6) | (t & 0x3Fu);
  }
  if (c < kMinForLength[n] || IsSurrogate(c)) return 0;
  *pc = c;
  return n + 1;
}

int EncodedLength(std::uint32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000) return 3;
  if (c < 0x200000) return 4;
  if (c < 0x4000000) return 5;
  return 6;
}

void EncodeUnchecked(std::uint32_t c, int len, char* out) {
  static constexpr unsigned char kFirstMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  for (int k = len - 1; k > 0; --k) {
    out[k] = static_cast<char>(0x80 | (c & 0x3F));
    c >>= 6;
  }
  out[0] = static_cast<char>(kFirstMark[len] | c);
}

enum class WalkResult { kConverted, kBad };

// The UTF-8 walk shared by the UTF-16 and the checked narrow conversions. The output is counted
// in UTF-16 units against unitCap; sink receives each accepted code point.
template <class Sink>
WalkResult WalkUtf8(const unsigned char* s, std::size_t len, std::size_t unitCap, Sink&& sink) {
  std::size_t i = 0;
  std::size_t units = 0;
  while (i < len && units < unitCap) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      if (!sink(b)) break;
      ++units;
      ++i;
      continue;
    }
    const int n = TrailCount(b);
    // A sequence cut by the end of the input (a name cut short) keeps what came before it.
    if (i + static_cast<std::size_t>(n) >= len) break;
    std::uint32_t c = 0;
    const int used = DecodeBounded(s + i, len - i, &c);
    if (used == 0) return WalkResult::kBad;
    if (c < 0x10000) {
      if (!sink(c)) break;
      ++units;
    } else if (c > 0x10FFFF) {
      if (units < 33) return WalkResult::kBad;
      break;
    } else {
      if (unitCap - units < 2) break;
      if (!sink(c)) break;
      units += 2;
    }
    i += static_cast<std::size_t>(used);
  }
  return WalkResult::kConverted;
}

}  // namespace

XCharError::XCharError(int code) noexcept : m_code(code) {
  std::snprintf(m_message, sizeof(m_message), "XCharError:%i", code);
}

std::size_t Utf8ToUtf16(const char* src, std::size_t len, char16_t* dst, std::size_t cap) {
  if (src == nullptr || dst == nullptr || cap == 0) return 0;
  std::size_t out = 0;
  const WalkResult r = WalkUtf8(reinterpret_cast<const unsigned char*>(src), len, cap,
                                [&](std::uint32_t c) {
                                  if (c < 0x10000) {
                                    dst[out++] = static_cast<char16_t>(c);
                                  } else {
                                    dst[out++] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                                    dst[out++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
                                  }
                                  return true;
                                });
  return r == WalkResult::kBad ? 0 : out;
}

std::size_t Utf8ToAnsi(const char* src, std::size_t len, char* dst, std::size_t cap) {
  if (src == nullptr || dst == nullptr || cap == 0) return 0;
  // The text is first held to cap UTF-16 units, then written out again; like the wide-to-narrow
  // call of the original design, the write fails as a whole when it does not fit.
  std::size_t out = 0;
  bool overflow = false;
  const WalkResult r = WalkUtf8(reinterpret_cast<const unsigned char*>(src), len, cap,
                                [&](std::uint32_t c) {
                                  const int k = EncodedLength(c);
                                  if (cap - out < static_cast<std::size_t>(k)) {
                                    overflow = true;
                                    return false;
                                  }
                                  EncodeUnchecked(c, k, dst + out);
                                  out += static_cast<std::size_t>(k);
                                  return true;
                                });
  if (r == WalkResult::kBad || overflow) return 0;
  return out;
}

std::size_t AnsiToUtf8(const char* src, std::size_t len, char* dst, std::size_t cap) {
  if (src == nullptr || dst == nullptr || len == 0 || cap == 0) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  std::size_t i = 0;
  std::size_t out = 0;
  while (i < len) {
    char32_t cp = 0;
    const std::size_t used = nvk::utf::DecodeReplacing(s + i, len - i, &cp);
    const auto c = static_cast<std::uint32_t>(cp);
    const int k = EncodedLength(c);
    if (cap - out < static_cast<std::size_t>(k)) break;
    EncodeUnchecked(c, k, dst + out);
    out += static_cast<std::size_t>(k);
    i += used;
  }
  return out;
}

std::size_t Utf16ToUtf8(const char16_t* src, std::size_t count, char* dst, std::size_t cap) {
  if (src == nullptr || dst == nullptr || count == 0 || cap == 0) return 0;
  std::size_t i = 0;
  std::size_t out = 0;
  while (i < count) {
    const std::uint32_t u = src[i];
    std::uint32_t c = u;
    std::size_t used = 1;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == count) break;
      const std::uint32_t next = src[i + 1];
      if (next >= 0xDC00 && next <= 0xDFFF) {
        c = 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00);
        used = 2;
      } else {
        c = kReplacement;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      c = kReplacement;
    }
    const int k = EncodedLength(c);
    if (cap - out < static_cast<std::size_t>(k)) break;
    EncodeUnchecked(c, k, dst + out);
    out += static_cast<std::size_t>(k);
    i += used;
  }
  return out;
}

int EncodeUtf8(std::int64_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(static_cast<unsigned char>(c & 0xFF));
    return 1;
  }
  if (c > 0x7FFFFFFF) throw XCharError(static_cast<int>(c));
  const auto v = static_cast<std::uint32_t>(c);
  const int k = EncodedLength(v);
  EncodeUnchecked(v, k, out);
  return k;
}

int DecodeUtf8(const char* p, std::uint32_t* pc) {
  if (p == nullptr || pc == nullptr) return 0;
  // At most six bytes are ever looked at, and none after the first non-trailing byte.
  return DecodeBounded(reinterpret_cast<const unsigned char*>(p), 6, pc);
}

int DecodeUtf8(const char* p, std::size_t len, std::uint32_t* pc) {
  if (p == nullptr || pc == nullptr) return 0;
  return DecodeBounded(reinterpret_cast<const unsigned char*>(p), len, pc);
}

std::uint32_t DecodeUtf8CodePoint(const char* p) {
  std::uint32_t c = 0;
  return DecodeUtf8(p, &c) == 0 ? 0 : c;
}

int CompareText(const char* a, const char* b, std::uint32_t n) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  if (n == kNoLimit) return std::strcmp(a, b);
  const std::size_t la = std::strlen(a);
  const std::size_t lb = std::strlen(b);
  std::size_t m = la < lb ? la : lb;
  if (n < m) m = n;
  const int r = std::memcmp(a, b, m);
  if (r != 0) return r;
  if (la > lb) return 1;
  if (la < lb) return -1;
  return 0;
}

void CountUtf8Chars(const char* s, std::size_t* pnChars, std::size_t* pnBytes, std::size_t limit) {
  std::size_t chars = 0;
  std::size_t bytes = 0;
  if (s != nullptr) {
    while (bytes < limit && s[bytes] != '\0') {
      const auto b = static_cast<unsigned char>(s[bytes]);
      if (b < 0x80 || b >= 0xC0) ++chars;
      ++bytes;
    }
  }
  if (pnChars != nullptr) *pnChars = chars;
  if (pnBytes != nullptr) *pnBytes = bytes;
}

}  // namespace dnc
