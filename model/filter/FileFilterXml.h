// Reading the extension-to-category table of the scan filter from FileFilter.xml.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace nvk::model {

// Extension (lower-case, without the dot) -> filter category. One extension may carry several
// categories; equal keys keep the order in which they were entered.
using ExtensionCategoryMap = std::multimap<std::string, uint32_t>;

// Filter category of an iconIndex value of FileFilter.xml: 0 -> 3 (Photo), 3 -> 4 (Music),
// 4 -> 5 (Video), 2 -> 6 (Email), 1 -> 7 (OfficeDoc), 5 -> 8 (Other), anything else 9.
uint32_t CategoryOfIconIndex(int iconIndex);

// Limits on what is handed to the XML parser: the parser recurses once per nesting level, so a
// file nested deeper than this, or larger than this, is refused before it is parsed.
constexpr size_t kMaxFilterXmlBytes = 8u * 1024 * 1024;
constexpr int kMaxFilterXmlDepth = 64;

// Parses the XML text and enters the extensions of categories 3, 4, 5, 7, 6 and 8, in that order,
// into out. Text that cannot be parsed, a missing root element or a root not named "xml" enters
// nothing. Returns the number of entries added.
size_t LoadFilterCategoriesFromText(const std::string& xmlText, ExtensionCategoryMap& out);

// The same for a file; a file that cannot be read, or is too large, enters nothing.
size_t LoadFilterCategoriesFromFile(const std::string& path, ExtensionCategoryMap& out);

// Deepest element nesting of the text, counted without parsing it (comments, CDATA, processing
// instructions and quoted attribute values are skipped). Stops counting above limit.
int EstimateXmlDepth(const std::string& text, int limit);

}  // namespace nvk::model
