#include <string_view>

#include "file_browser/readers/CompoundText.h"
#include "fuzz/FuzzDrivers.h"

namespace nvk::fuzz {

namespace {
constexpr size_t kFuzzSheetText = 1 << 16;
}

// A compound file is read whole; other input is the workbook stream itself.
int FuzzWorkbookText(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  file_browser::OfficeText t;
  file_browser::CompoundFile file;
  if (file.OpenBytes(bytes)) t = file_browser::ReadWorkbookText(file, kFuzzSheetText);
  else t = file_browser::WorkbookTextOfStream(bytes, kFuzzSheetText);
  if (t.text.size() > kFuzzSheetText) __builtin_trap();
  return 0;
}

}  // namespace nvk::fuzz
