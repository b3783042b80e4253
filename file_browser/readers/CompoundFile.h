// A small read-only reader of compound files (the container of .doc and .xls documents): the
// header, the allocation table through its DIFAT, and the names of the root storage's streams.
// Every index and chain is checked: loops, indices past the end and short reads refuse the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nvk::file_browser {

struct CompoundEntry {
  std::u16string name;
  uint8_t type = 0;  // 1 storage, 2 stream, 5 root
};

// The entries directly below the root storage; nothing when the file is no sound compound file.
std::optional<std::vector<CompoundEntry>> ReadCompoundRoot(const std::string& path);

// Whether a root entry is a stream of that name, compared without regard to (ASCII) case.
bool HasCompoundStream(const std::vector<CompoundEntry>& root, std::u16string_view name);

// A compound file with a "WordDocument", "Book" or "Workbook" stream.
bool IsOfficeDocument(const std::string& path);

}  // namespace nvk::file_browser
