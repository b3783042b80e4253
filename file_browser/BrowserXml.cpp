/*
 * Reads a whole file into memory, checks its size and then its nesting on the raw text, and only
 * then hands it to TinyXML.
 */
#include "file_browser/BrowserXml.h"

#include <tinyxml.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "model/filter/FileFilterXml.h"

namespace FileSelCtrl {

bool LoadBrowserXml(const std::string& path, TiXmlDocument* doc) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg gives -1 on failure, so the sign is tested before the cast.
  if (size < 0 || static_cast<uint64_t>(size) > kMaxBrowserXmlBytes) {
    std::fprintf(stderr, "%s: not read, larger than %zu bytes\n", path.c_str(), kMaxBrowserXmlBytes);
    return false;
  }
  in.seekg(0, std::ios::beg);
  std::string text(static_cast<size_t>(size), '\0');
  if (size > 0 && !in.read(text.data(), size)) return false;
  if (nvk::model::EstimateXmlDepth(text, kMaxBrowserXmlDepth) > kMaxBrowserXmlDepth) {
    std::fprintf(stderr, "%s: not read, nested deeper than %d elements\n", path.c_str(), kMaxBrowserXmlDepth);
    return false;
  }
  doc->Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  // A text with no element, such as a lone comment, leaves no root and fails too.
  return !doc->Error() && doc->RootElement() != nullptr;
}

}  // namespace FileSelCtrl
