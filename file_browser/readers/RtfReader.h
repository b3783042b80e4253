// Rich text for the read-only rich-text preview: the test of a file's content, and our own
// reader that keeps the text and drops the formatting. The reader walks groups with a stack of
// its own (no recursion per group) and writes at most kMaxRtfText bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nvk::file_browser {

// Starts with "{\rt" (any case) and ends with '}' before trailing CR, LF and NUL bytes.
bool IsRtfFile(const std::string& path);

inline constexpr size_t kMaxRtfText = 32u << 20;

// UTF-8 text of the document: \par and \line as line breaks, \tab as a tab, \'hh in the
// document's code page (\ansicpg, 1252 when absent), \uN with its \ucN fallbacks skipped,
// \binN data and the font, colour and style tables, \info, \pict, \object and \* groups skipped.
std::string RtfToText(std::string_view rtf);

}  // namespace nvk::file_browser
