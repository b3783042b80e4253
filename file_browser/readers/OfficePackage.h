// Word and Excel documents of the ZIP package form (.docx, .xlsx): which of the two a file is,
// by its parts rather than its name, and the plain text of its body, read with a bounded scan of
// the XML parts (no recursion per element; parts nested deeper than kMaxXmlDepth are refused).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nvk::file_browser {

enum class OfficePackageKind { None, Word, Excel };

// Word when the package has "word/document.xml", Excel when it has "xl/workbook.xml".
OfficePackageKind GetOfficePackageKind(const std::string& path);

inline constexpr size_t kMaxOfficeText = 16u << 20;
inline constexpr size_t kMaxOfficePart = 64u << 20;
inline constexpr size_t kMaxXmlDepth = 1024;
inline constexpr size_t kMaxSheets = 256;

struct OfficeText {
  OfficePackageKind kind = OfficePackageKind::None;
  std::string text;     // UTF-8; bytes that are not valid UTF-8 become U+FFFD
  bool capped = false;  // the text or a part was cut at its cap
  bool damaged = false; // a part could not be read to its end, or was refused
  bool unsupported = false;  // a form not read (encrypted, or older than Word 97 / Excel 97)
  std::vector<std::string> sheetNames;  // Excel 97 workbooks: the sheets read, in order
};

// Word: paragraphs as lines, tabs and breaks kept. Excel: each sheet's rows as lines, cells
// separated by tabs (shared and inline strings resolved), sheets separated by an empty line.
OfficeText ReadOfficePackageText(const std::string& path, size_t maxText = kMaxOfficeText);

// The element walk the readers use, exposed for its own tests: calls the sink with each start
// tag (local name, attributes text, self-closing), end tag (local name) and text run (entities
// decoded). False when the XML nests deeper than kMaxXmlDepth or is cut inside a tag.
class XmlSink {
 public:
  virtual ~XmlSink() = default;
  virtual void Start(std::string_view name, std::string_view attributes, bool empty) = 0;
  virtual void End(std::string_view name) = 0;
  virtual void Text(std::string_view text) = 0;
  // True to stop the walk early (the output is full).
  virtual bool Full() const { return false; }
};
bool WalkXml(std::string_view xml, XmlSink& sink);

// The value of attribute `name` (local name, any prefix) in a start tag's attributes text.
std::string XmlAttribute(std::string_view attributes, std::string_view name);

}  // namespace nvk::file_browser
