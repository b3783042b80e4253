// The carver's analysers: every analyser class asked about the input's first sector, and the
// ones that take it asked where the file ends, over the input as a device of 512-byte sectors
// (the file starting at its first sector). The sector sits alone in a heap buffer of its size.
#include <cstring>
#include <memory>

#include "fuzz/engine/EngineFuzzDrivers.h"
#include "fuzz/engine/InputDevice.h"
#include "model/scan/RawFileInfo.h"
#include "raw/AnalyserRegistry.h"
#include "raw/RawAnalyser.h"

namespace nvk::fuzz {

int FuzzCarving(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> sector(new uint8_t[512]);
  std::memset(sector.get(), 0, 512);
  std::memcpy(sector.get(), data, size < 512 ? size : 512);
  InputDevice device(data, size, 512, 0);
  for (const nvk::raw::AnalyserRow& row : nvk::raw::AnalyserTable()) {
    if (row.make == nullptr) continue;
    std::unique_ptr<IRawFileAnalyser> analyser(row.make());
    CRawFileInfo info;
    try {
      if (!analyser->MatchHeader(sector.get(), &info)) continue;
      (void)analyser->GetNamePrefix();
      (void)analyser->GetMetadataText();
      if (info.GetSize() != 0) continue;
      info.SetStart(0);
      (void)analyser->FindEnd(&info, &device);
      (void)analyser->GetMetadataText();
    } catch (...) {
      // The carver's own guard: an analyser that throws loses the hit.
    }
  }
  return 0;
}

}  // namespace nvk::fuzz
