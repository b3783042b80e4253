// Excel 97-2003 (.xls) documents: the plain text of a compound file's "Workbook" stream, in the
// same form as the packages' text (OfficePackage.h). Every offset, count and length the workbook
// states is checked against its stream; a record pointing past its stream ends the text there and
// marks it damaged.
#pragma once

#include <cstddef>
#include <string_view>

#include "file_browser/readers/CompoundFile.h"
#include "file_browser/readers/OfficePackage.h"

namespace nvk::file_browser {

// The largest Excel record body; longer ones are damage.
inline constexpr size_t kMaxBiffRecord = 8224;
// The most strings a shared-string table may bring (as many as a sheet's rows).
inline constexpr size_t kMaxBiffStrings = 1u << 20;

// Each worksheet's rows as lines, cells at their columns separated by tabs, sheets in the
// workbook's order separated by an empty line (their names in sheetNames). A compound file
// without the stream gives kind None.
OfficeText ReadWorkbookText(const CompoundFile& file, size_t maxText = kMaxOfficeText);

// The same over a workbook stream already read.
OfficeText WorkbookTextOfStream(std::string_view workbook, size_t maxText = kMaxOfficeText);

}  // namespace nvk::file_browser
