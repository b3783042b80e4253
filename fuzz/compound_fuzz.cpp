/*
 * Feeds one input to the compound-file reader twice, first from memory and then through a
 * MemoryFile path, reading the root's streams only in the memory pass.
 */
#include <string>
#include <string_view>

#include "file_browser/readers/CompoundFile.h"
#include "fuzz/FuzzDrivers.h"
#include "fuzz/MemoryFile.h"

namespace nvk::fuzz {

int FuzzCompound(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)file_browser::IsOfficeDocumentBytes(bytes);
  file_browser::CompoundFile file;
  if (file.OpenBytes(bytes)) {
    std::string out;
    for (const file_browser::CompoundEntry& e : file.Root()) {
      if (e.type != 2) continue;
      (void)file.ReadStream(e.name, 1 << 20, out);
      // ReadStream was given this same limit, so a longer result is a broken promise and crashes
      // the run.
      if (out.size() > (1u << 20)) __builtin_trap();
    }
  }
  // The same through the file: reads by offset rather than from memory.
  MemoryFile onDisk(data, size);
  if (onDisk.ok()) (void)file_browser::ReadCompoundRoot(onDisk.path());
  return 0;
}

}  // namespace nvk::fuzz
