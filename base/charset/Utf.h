// UTF-8 and UTF-16 text in the forms the rest of the program uses.
//
// Text from a disk or a file is never trusted: unpaired surrogates and invalid UTF-8 bytes
// become U+FFFD (one per maximal ill-formed part, as the Unicode standard recommends), so every
// result here is well-formed and converts back unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nvk::utf {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one character of strict UTF-8 (at most four bytes, no overlong forms, no surrogates,
// nothing above U+10FFFF) from len > 0 bytes. A malformed part gives U+FFFD. Returns the bytes
// consumed (1 to 4, never more than len).
std::size_t DecodeReplacing(const unsigned char* p, std::size_t len, char32_t* cp);

// Appends the UTF-8 form of c; surrogates and values above U+10FFFF append U+FFFD.
void AppendUtf8(char32_t c, std::string& out);
// Appends the UTF-16 form of c; surrogates and values above U+10FFFF append U+FFFD.
void AppendUtf16(char32_t c, std::u16string& out);

std::string Utf16ToUtf8(std::u16string_view text);
// The same text written to out, which holds at least 3 * text.size() bytes (no unit takes more);
// returns the bytes written, without a terminator.
std::size_t Utf16ToUtf8(std::u16string_view text, char* out);
std::u16string Utf8ToUtf16(std::string_view text);

// On-disk UTF-16LE bytes. An odd last byte is half a unit and becomes U+FFFD.
std::u16string Utf16LeToUnits(const void* bytes, std::size_t byteCount);
std::string Utf16LeToUtf8(const void* bytes, std::size_t byteCount);
// UTF-8 to UTF-16LE bytes (the result holds bytes, two per unit).
std::string Utf8ToUtf16Le(std::string_view text);

bool IsValidUtf8(std::string_view text);
// The text with every malformed part replaced by U+FFFD; valid text comes back unchanged.
std::string SanitizeUtf8(std::string_view text);

// The length of the longest prefix of at most maxBytes bytes that ends on a character boundary
// (a malformed byte counts as a character of its own).
std::size_t Utf8CutLength(std::string_view text, std::size_t maxBytes);
std::string_view CutUtf8(std::string_view text, std::size_t maxBytes);

// Cuts a file name to at most maxBytes bytes on character boundaries, keeping its extension (from
// the last '.', not a leading one) when the extension takes at most half of maxBytes; the stem
// keeps at least one character then. Otherwise a plain cut.
std::string CutUtf8KeepingExtension(std::string_view name, std::size_t maxBytes);

}  // namespace nvk::utf
