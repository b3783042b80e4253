// The printf-style helpers of the fixed buffers the program keeps: a path buffer of 260 bytes
// and a small one of 20. Both always terminate and never cut a UTF-8 character in half.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

inline constexpr size_t kMaxPathBuffer = 260;
inline constexpr size_t kBuf20 = 20;

// Formats into buffer (kMaxPathBuffer bytes); returns the bytes written, without the terminator.
int FormatMaxPath(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same into a buffer of kBuf20 bytes.
int SprintfBuf20(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));

namespace nvk::app {

// Formats into a buffer of that size: the result is cut to size - 1 bytes on a UTF-8 character
// boundary and terminated. A null buffer or size 0 writes nothing and gives 0.
int FormatBounded(char* buffer, size_t size, const char* format, va_list args);
// The UTF-8 text's longest prefix of at most maxBytes bytes that ends on a character boundary.
size_t Utf8PrefixLength(const std::string& text, size_t maxBytes);
// The number of characters (code points) of a UTF-8 text; every invalid byte counts as one.
size_t Utf8Length(const std::string& text);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string SanitizeUtf8(const std::string& text);
// The first maxChars characters of a valid UTF-8 text.
std::string Utf8Head(const std::string& text, size_t maxChars);

}  // namespace nvk::app
