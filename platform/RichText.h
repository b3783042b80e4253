// Rich text (RTF) turned into plain text: the one reader behind the plain text views and the
// rich-text preview. Only the text survives: destination groups (font, colour and style tables,
// \info, pictures, objects, \* groups) and \bin data are skipped. Damaged input gives what could
// be read, as valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nvk::platform {

inline constexpr size_t kMaxRtfText = 32u << 20;

// UTF-8 text of the document: \par and \line as line breaks, \tab as a tab, \'hh in the
// document's code page (\ansicpg, 1252 when absent), \uN with its \ucN fallbacks skipped,
// \binN data and the font, colour and style tables, \info, \pict, \object and \* groups skipped.
// Groups are walked with a stack of their own (no recursion per group); at most kMaxRtfText
// bytes are written.
std::string RtfToText(std::string_view rtf);

// For a plain text view: RtfToText of rich text, and text that does not start with "{\rtf"
// as it is (invalid UTF-8 replaced).
std::string RtfToPlainText(std::string_view rtf);

}  // namespace nvk::platform
