// The preview warning's text from the browser's layout file.
#pragma once

#include <string>

namespace nvk::app {

inline constexpr size_t kWarningTextChars = 259;

// The text of <root>/PreviewWnd/<first child>/UncompletedWarning; empty when the file does not
// load or an element is missing. Invalid UTF-8 is replaced, and the text cut to 259 characters
// on a character boundary.
std::string ReadUncompletedWarning(const std::string& layoutPath);
std::string CutWarningText(const std::string& text);

}  // namespace nvk::app
