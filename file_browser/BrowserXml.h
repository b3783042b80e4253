// Reading the browser's resource files (FileType.xml, FileSelCtrl.xml). They are delivered with
// the program but may be damaged or replaced: the parser recurses once per nesting level, so a
// file nested deeper than any real one is refused before it is parsed, as is one far larger.
#pragma once

#include <cstddef>
#include <string>

class TiXmlDocument;

namespace FileSelCtrl {

inline constexpr size_t kMaxBrowserXmlBytes = size_t{32} << 20;
inline constexpr int kMaxBrowserXmlDepth = 64;

// False (doc untouched or empty) for a missing or unreadable file, one over kMaxBrowserXmlBytes,
// one nested deeper than kMaxBrowserXmlDepth, or one that is not well-formed.
bool LoadBrowserXml(const std::string& path, TiXmlDocument* doc);

}  // namespace FileSelCtrl
