// Conversions between UTF-8, UTF-16 and the narrow ("ANSI") code page, and a UTF-8 code-point
// encoder and decoder.
//
// The narrow code page of this program is UTF-8, so the ANSI conversions check the UTF-8 they are
// given and write it again. UTF-16 is char16_t in host order.
//
// The decoder reads the six-byte form of the first UTF-8 definition (lead bytes 0xF8-0xFD
// announce four or five trailing bytes) but refuses what would let a name on disk change
// meaning: overlong forms (C0 AF is not "/", C0 80 is not NUL) and encoded surrogates.
//
// None of the outputs is zero-terminated. Bad input gives 0 or a shortened output; only
// EncodeUtf8 throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

namespace dnc {

class XCharError : public std::exception {
 public:
  explicit XCharError(int code) noexcept;
  int Code() const noexcept { return m_code; }
  const char* what() const noexcept override { return m_message; }

 private:
  int m_code;
  char m_message[101];
};

// UTF-8 to UTF-8, checked: the result is 0 for bad UTF-8 (see Utf8ToUtf16) and when the checked
// text does not fit in cap bytes.
std::size_t Utf8ToAnsi(const char* src, std::size_t len, char* dst, std::size_t cap);

// A sequence cut by the end of the input ends the conversion with what was converted before it;
// a malformed sequence (bad lead or trailing byte, overlong form, encoded surrogate) makes the
// result 0. A code point above U+10FFFF makes the result 0 when fewer than 33 units were written
// and ends the conversion otherwise. A surrogate pair that does not fit ends the conversion.
// Returns the units written.
std::size_t Utf8ToUtf16(const char* src, std::size_t len, char16_t* dst, std::size_t cap);

// Narrow text to UTF-8: invalid bytes become U+FFFD; the output stops before the first character
// that does not fit. 0 when the input is empty.
std::size_t AnsiToUtf8(const char* src, std::size_t len, char* dst, std::size_t cap);

// A high surrogate pairs only with a following low surrogate; any other surrogate becomes U+FFFD
// (the unit after a lone high surrogate is converted on its own). A high surrogate in the last
// unit ends the conversion, as the input was evidently cut inside a pair. The output stops before
// the first character that does not fit. Returns the bytes written.
std::size_t Utf16ToUtf8(const char16_t* src, std::size_t count, char* dst, std::size_t cap);

// Writes 1 to 6 bytes (out must hold 6). Negative values and values below 0x80 are written as one
// byte, their low eight bits. Throws XCharError with the value (as an int) above 0x7FFFFFFF.
int EncodeUtf8(std::int64_t c, char* out);

// Decodes one sequence starting at p. Returns the bytes used (1-6), 0 for a bad sequence (nothing
// stored then). Reads no byte after the first one that is not a trailing byte, so a
// zero-terminated text is never read past its terminator.
int DecodeUtf8(const char* p, std::uint32_t* pc);
// The same with the bytes available: a sequence longer than len is bad.
int DecodeUtf8(const char* p, std::size_t len, std::uint32_t* pc);
// The code point at p, 0 for a bad sequence.
std::uint32_t DecodeUtf8CodePoint(const char* p);

// With n == kNoLimit an ordinary zero-terminated byte comparison. Otherwise the first
// min(len a, len b, n) bytes are compared; when equal, the longer text is the greater (even when
// both are longer than n). Returns negative, 0 or positive.
constexpr std::uint32_t kNoLimit = 0xFFFFFFFFu;
int CompareText(const char* a, const char* b, std::uint32_t n);

// Walks s until its terminating zero or until limit bytes were examined; counts the bytes
// examined and the characters (every byte that is not a trailing byte 0x80-0xBF).
void CountUtf8Chars(const char* s, std::size_t* pnChars, std::size_t* pnBytes, std::size_t limit);

}  // namespace dnc
