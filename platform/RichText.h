// Rich text (RTF, as the design's text views were given) turned into plain text for a plain
// text view. Only the text survives: groups of destinations (font and colour tables, pictures,
// hidden parts) are skipped, \par and \line become line breaks, \tab a tab, \'hh a Windows-1252
// character and \uN the Unicode character. Damaged input gives what could be read.
#pragma once

#include <string>
#include <string_view>

namespace nvk::platform {

// UTF-8 plain text of the rich text; text that does not start with "{\rtf" is returned as is.
std::string RtfToPlainText(std::string_view rtf);

}  // namespace nvk::platform
