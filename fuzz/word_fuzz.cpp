#include <algorithm>
#include <string_view>

#include "file_browser/readers/CompoundText.h"
#include "fuzz/FuzzDrivers.h"

namespace nvk::fuzz {

namespace {
constexpr size_t kFuzzText = 1 << 16;
}

// A compound file is read whole; other input is a table stream (its length in the first two
// bytes) followed by the WordDocument stream, so that the fuzzer reaches the piece table without
// having to build a compound file around it.
int FuzzWordText(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  file_browser::OfficeText t;
  file_browser::CompoundFile file;
  if (file.OpenBytes(bytes)) {
    t = file_browser::ReadWordText(file, kFuzzText);
  } else if (size >= 2) {
    const size_t tableSize = std::min<size_t>(size - 2, size_t(data[0] | (data[1] << 8)));
    t = file_browser::WordTextOfStreams(bytes.substr(2 + tableSize), bytes.substr(2, tableSize), kFuzzText);
  }
  if (t.text.size() > kFuzzText) __builtin_trap();
  return 0;
}

}  // namespace nvk::fuzz
