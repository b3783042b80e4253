// Word 97-2003 (.doc) and Excel 97-2003 (.xls) documents: the plain text of a compound file's
// "WordDocument" or "Workbook" stream, in the same form as the packages' text (OfficePackage.h).
// Every offset, count and length the document states is checked against its stream; a piece or
// record pointing past its stream ends the text there and marks it damaged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "file_browser/readers/CompoundFile.h"
#include "file_browser/readers/OfficePackage.h"

namespace nvk::file_browser {

// The largest Excel record body; longer ones are damage.
inline constexpr size_t kMaxBiffRecord = 8224;
// The most strings a shared-string table may bring (as many as a sheet's rows).
inline constexpr size_t kMaxBiffStrings = 1u << 20;

// Word: the main document's paragraphs as lines, table cells separated by tabs and rows ended
// with a line break, only the shown result of fields. Excel: each worksheet's rows as lines,
// cells at their columns separated by tabs, sheets in the workbook's order separated by an empty
// line (their names in sheetNames). Compound files of neither kind give kind None.
OfficeText ReadWordText(const CompoundFile& file, size_t maxText = kMaxOfficeText);
OfficeText ReadWorkbookText(const CompoundFile& file, size_t maxText = kMaxOfficeText);
OfficeText ReadCompoundDocumentText(const CompoundFile& file, size_t maxText = kMaxOfficeText);
OfficeText ReadCompoundDocumentText(const std::string& path, size_t maxText = kMaxOfficeText);

// The same over streams already read: the WordDocument stream with the table stream its header
// names, and a workbook stream.
OfficeText WordTextOfStreams(std::string_view wordDocument, std::string_view table, size_t maxText = kMaxOfficeText);
OfficeText WorkbookTextOfStream(std::string_view workbook, size_t maxText = kMaxOfficeText);

// Any office document by its content: a compound file, else a ZIP package.
OfficeText ReadOfficeText(const std::string& path, size_t maxText = kMaxOfficeText);

}  // namespace nvk::file_browser
