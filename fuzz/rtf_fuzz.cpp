/*
 * Runs one input through the RTF text converter and the RTF file check, and traps if the text
 * exceeds kMaxRtfText by more than 4 bytes.
 */
#include <string_view>

#include "file_browser/readers/RtfReader.h"
#include "fuzz/FuzzDrivers.h"
#include "fuzz/MemoryFile.h"
#include "platform/RichText.h"

namespace nvk::fuzz {

int FuzzRtf(const uint8_t* data, size_t size) {
  const std::string text = platform::RtfToText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (text.size() > platform::kMaxRtfText + 4) __builtin_trap();
  MemoryFile file(data, size);
  if (file.ok()) (void)file_browser::IsRtfFile(file.path());
  return 0;
}

}  // namespace nvk::fuzz
