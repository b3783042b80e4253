// Rich text (RTF, as the design's text views were given) turned into plain text for a plain
// text view. Only the text survives: groups of destinations (font and colour tables, pictures,
// hidden parts) are skipped, \par and \line become line breaks, \tab a tab, \'hh a Windows-1252
// character and \uN the Unicode character. Damaged input gives what could be read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nvk::platform {

// UTF-8 plain text of the rich text; text that does not start with "{\rtf" is returned as is.
std::string RtfToPlainText(std::string_view rtf);

inline constexpr size_t kMaxRtfText = 32u << 20;

// UTF-8 text of the document: \par and \line as line breaks, \tab as a tab, \'hh in the
// document's code page (\ansicpg, 1252 when absent), \uN with its \ucN fallbacks skipped,
// \binN data and the font, colour and style tables, \info, \pict, \object and \* groups skipped.
// Groups are walked with a stack of their own (no recursion per group); at most kMaxRtfText
// bytes are written.
std::string RtfToText(std::string_view rtf);

}  // namespace nvk::platform
