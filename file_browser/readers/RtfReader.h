// Rich text for the read-only rich-text preview: the test of a file's content. The text itself
// comes from the shared reader, platform::RtfToText (platform/RichText.h).
#pragma once

#include <string>

namespace nvk::file_browser {

// Starts with "{\rt" (any case) and ends with '}' before trailing CR, LF and NUL bytes.
bool IsRtfFile(const std::string& path);

}  // namespace nvk::file_browser
