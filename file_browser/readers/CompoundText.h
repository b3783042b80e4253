// Word 97-2003 (.doc) and Excel 97-2003 (.xls) documents by their compound file: the Word reader
// (WordText.h) for a file with a "WordDocument" stream, else the Excel reader (ExcelText.h).
#pragma once

#include <cstddef>
#include <string>

#include "file_browser/readers/CompoundFile.h"
#include "file_browser/readers/ExcelText.h"
#include "file_browser/readers/OfficePackage.h"
#include "file_browser/readers/WordText.h"

namespace nvk::file_browser {

// The text of a Word or an Excel compound file; compound files of neither kind give kind None.
OfficeText ReadCompoundDocumentText(const CompoundFile& file, size_t maxText = kMaxOfficeText);
OfficeText ReadCompoundDocumentText(const std::string& path, size_t maxText = kMaxOfficeText);

// Any office document by its content: a compound file, else a ZIP package.
OfficeText ReadOfficeText(const std::string& path, size_t maxText = kMaxOfficeText);

}  // namespace nvk::file_browser
