/*
 * Converts text between UTF-8 and UTF-16, and cuts or repairs UTF-8, one code point at a time.
 * UTF-8 input passes through DecodeReplacing and UTF-16 input through ForEachUtf16; both yield
 * scalar values, with U+FFFD for what is malformed, and the append functions or the raw-buffer
 * writer encode these again. Validation and cutting use the same decoder, so they agree with the
 * conversions on where a character or malformed part ends. The functions share no state beyond
 * their arguments.
 */
#include "base/charset/Utf.h"

#include <cstdint>

namespace nvk::utf {

namespace {

bool IsScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

// Reads p[0] before looking at len, so callers must pass at least one byte. The result is at least
// 1, which is what lets the loops over it advance and end.
std::size_t DecodeReplacing(const unsigned char* p, std::size_t len, char32_t* cp) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t need;
  // The second byte's range is what rules out overlong forms (E0, F0), surrogates (ED) and
  // values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms, so they fall through to the last branch with stray
  // trailing bytes and F5-FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *cp = kReplacementChar;
    return 1;
  }
  // Only the lead byte is consumed here: the second byte may itself start a character and is
  // decoded afresh by the next call.
  if (len < 2 || p[1] < lo || p[1] > hi) {
    *cp = kReplacementChar;
    return 1;
  }
  // The shift keeps just the payload bits of the lead byte: masks 0x1F, 0x0F and 0x07 for one, two
  // and three trailing bytes.
  char32_t c = b0 & (0x7Fu >> (need + 1));
  c = (c << 6) | (p[1] & 0x3Fu);
  std::size_t i = 2;
  for (; i <= need; ++i) {
    if (i >= len || (p[i] & 0xC0) != 0x80) {
      *cp = kReplacementChar;
      // Consumes the good bytes but not the one that failed. E2 82 41 returns 2, giving a single
      // U+FFFD, and the next call decodes 41 as "A".
      return i;
    }
    c = (c << 6) | (p[i] & 0x3Fu);
  }
  *cp = c;
  return i;
}

void AppendUtf8(char32_t c, std::string& out) {
  if (!IsScalar(c)) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void AppendUtf16(char32_t c, std::u16string& out) {
  if (!IsScalar(c)) c = kReplacementChar;
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    // U+1F600 gives 0xF600 after the subtraction, hence D83D and DE00. The low unit can skip the
    // subtraction because 0x10000 has no bits in the low ten.
    out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

namespace {

// Calls f(code point) for each character of UTF-16 units, lone surrogates as U+FFFD.
template <class F>
void ForEachUtf16(std::u16string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char16_t u = s[i];
    // The bound on i + 1 comes before the read of s[i + 1]; a high surrogate in the last unit
    // therefore falls to the U+FFFD branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      f(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (s[i + 1] - 0xDC00u));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      f(kReplacementChar);
    } else {
      f(static_cast<char32_t>(u));
    }
  }
}

template <class F>
void ForEachUtf8(std::string_view s, F&& f) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    i += DecodeReplacing(p + i, s.size() - i, &c);
    f(c);
  }
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  ForEachUtf16(text, [&](char32_t c) { AppendUtf8(c, out); });
  return out;
}

// Does no bounds check. Three bytes per unit suffice, since a surrogate pair spends two units on
// four bytes.
std::size_t Utf16ToUtf8(std::u16string_view text, char* out) {
  char* to = out;
  ForEachUtf16(text, [&](char32_t c) {
    // ForEachUtf16 gives scalars only: unpaired surrogates are already U+FFFD.
    if (c < 0x80) {
      *to++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *to++ = static_cast<char>(0xC0 | (c >> 6));
      *to++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *to++ = static_cast<char>(0xE0 | (c >> 12));
      *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *to++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *to++ = static_cast<char>(0xF0 | (c >> 18));
      *to++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *to++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  });
  return static_cast<std::size_t>(to - out);
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: no character or malformed part yields more units than it has bytes.
  out.reserve(text.size());
  ForEachUtf8(text, [&](char32_t c) { AppendUtf16(c, out); });
  return out;
}

std::u16string Utf16LeToUnits(const void* bytes, std::size_t byteCount) {
  std::u16string out;
  if (bytes == nullptr) return out;
  const auto* p = static_cast<const unsigned char*>(bytes);
  out.reserve(byteCount / 2 + 1);
  // Testing i + 1 leaves an odd last byte out of the loop, to be replaced below.
  for (std::size_t i = 0; i + 1 < byteCount; i += 2) {
    out.push_back(static_cast<char16_t>(p[i] | (p[i + 1] << 8)));
  }
  if (byteCount % 2 != 0) out.push_back(static_cast<char16_t>(kReplacementChar));
  return out;
}

std::string Utf16LeToUtf8(const void* bytes, std::size_t byteCount) {
  return Utf16ToUtf8(Utf16LeToUnits(bytes, byteCount));
}

std::string Utf8ToUtf16Le(std::string_view text) {
  const std::u16string units = Utf8ToUtf16(text);
  std::string out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    // Low byte first by arithmetic, so the result doesn't depend on the host's byte order.
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    // A malformed part led by EF consumes at most two bytes, so three bytes used with EF in front
    // can only be a complete character.
    const std::size_t used = DecodeReplacing(p + i, text.size() - i, &c);
    // U+FFFD written as EF BF BD is valid; one that stands for a malformed part is not.
    if (c == kReplacementChar && !(used == 3 && p[i] == 0xEF)) return false;
    i += used;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  ForEachUtf8(text, [&](char32_t c) { AppendUtf8(c, out); });
  return out;
}

std::size_t Utf8CutLength(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    // Decodes with the whole remaining text, not just maxBytes, so a character across the limit is
    // seen in full and left out. For 61 C3 A9 and a limit of 2 the result is 1.
    const std::size_t used = DecodeReplacing(p + i, text.size() - i, &c);
    if (i + used > maxBytes) break;
    i += used;
  }
  return i;
}

std::string_view CutUtf8(std::string_view text, std::size_t maxBytes) {
  return text.substr(0, Utf8CutLength(text, maxBytes));
}

std::string CutUtf8KeepingExtension(std::string_view name, std::size_t maxBytes) {
  if (name.size() <= maxBytes) return std::string(name);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    const std::string_view ext = name.substr(dot);
    // This also keeps the subtraction below from wrapping. With a limit of 10, "photograph.jpeg"
    // has a 5-byte extension, leaving 5 for the stem: "photo.jpeg".
    if (ext.size() <= maxBytes / 2) {
      const std::string_view stem = CutUtf8(name.substr(0, dot), maxBytes - ext.size());
      // The stem is empty when its first character is wider than the room left, as with a 3-byte
      // character, ".c" and a limit of 4; the plain cut then applies.
      if (!stem.empty()) {
        std::string out(stem);
        out.append(ext);
        return out;
      }
    }
  }
  return std::string(CutUtf8(name, maxBytes));
}

}  // namespace nvk::utf
