/*
 * Formats text into fixed buffers and counts, cuts and repairs UTF-8. The two variadic helpers
 * hand their arguments to FormatBounded, which builds the whole text before Utf8PrefixLength picks
 * the cut. The functions that walk characters rely on SequenceLength and step one byte where it
 * returns 0, so they advance on invalid input too.
 */
#include "app/core/Format.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace nvk::app {
namespace {

// The length of the valid UTF-8 sequence at pos, or 0 when the bytes there are not one.
size_t SequenceLength(const std::string& text, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;
  size_t n = 0;
  uint32_t cp = 0;
  // Leads C0 and C1 could only begin overlong forms, so they are left out here and the final check
  // needs no two-byte case.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (pos + n > text.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

size_t Utf8PrefixLength(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  // The size test above keeps text[cut] in range. For bytes 61 E2 82 AC and a limit of 3, cut
  // moves from 3 to 1, dropping the whole three-byte character.
  size_t cut = maxBytes;
  // Step back over continuation bytes to the start of the character that would be cut.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

size_t Utf8Length(const std::string& text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    size_t n = SequenceLength(text, pos);
    pos += n == 0 ? 1 : n;
  }
  return count;
}

std::string SanitizeUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t n = SequenceLength(text, pos);
    if (n == 0) {
      // Each invalid byte gets its own mark, so a trailing E2 82 becomes two, and the output can
      // outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(text, pos, n);
      pos += n;
    }
  }
  return out;
}

std::string Utf8Head(const std::string& text, size_t maxChars) {
  size_t pos = 0;
  for (size_t count = 0; pos < text.size() && count < maxChars; ++count) {
    size_t n = SequenceLength(text, pos);
    pos += n == 0 ? 1 : n;
  }
  return text.substr(0, pos);
}

int FormatBounded(char* buffer, size_t size, const char* format, va_list args) {
  if (buffer == nullptr || size == 0) return 0;
  if (format == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  va_list copy;
  // Measuring uses up a va_list, so it runs on a copy and args remains valid for the second pass.
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (needed < 0) {
    buffer[0] = '\0';
    return 0;
  }
  std::vector<char> whole(static_cast<size_t>(needed) + 1);
  std::vsnprintf(whole.data(), whole.size(), format, args);
  std::string text(whole.data(), static_cast<size_t>(needed));
  // Keeping at most size - 1 bytes leaves room for the terminator: a 20-byte buffer holds up to 19
  // bytes of text.
  size_t keep = Utf8PrefixLength(text, size - 1);
  text.copy(buffer, keep);
  buffer[keep] = '\0';
  return static_cast<int>(keep);
}

}  // namespace nvk::app

int FormatMaxPath(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = nvk::app::FormatBounded(buffer, kMaxPathBuffer, format, args);
  va_end(args);
  return n;
}

int SprintfBuf20(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = nvk::app::FormatBounded(buffer, kBuf20, format, args);
  va_end(args);
  return n;
}
