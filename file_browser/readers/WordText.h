// Word 97-2003 (.doc) documents: the plain text of a compound file's "WordDocument" stream, in the
// same form as the packages' text (OfficePackage.h). Every offset, count and length the document
// states is checked against its stream; a piece pointing past its stream ends the text there and
// marks it damaged.
#pragma once

#include <cstddef>
#include <string_view>

#include "file_browser/readers/CompoundFile.h"
#include "file_browser/readers/OfficePackage.h"

namespace nvk::file_browser {

// The main document's paragraphs as lines, table cells separated by tabs and rows ended with a
// line break, only the shown result of fields. A compound file without the stream gives kind None.
OfficeText ReadWordText(const CompoundFile& file, size_t maxText = kMaxOfficeText);

// The same over streams already read: the WordDocument stream with the table stream its header
// names.
OfficeText WordTextOfStreams(std::string_view wordDocument, std::string_view table, size_t maxText = kMaxOfficeText);

}  // namespace nvk::file_browser
