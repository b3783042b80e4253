#include "fat_ext/exfat/ExFatFolderFollow.h"

#include "fat_ext/exfat/ExFatDirEntry.h"

bool ExFatContinuationAgrees(ExFatSetCut cut, uint8_t firstType) {
  // A deleted folder's entries are all deleted: types without the in-use bit.
  switch (cut) {
    case ExFatSetCut::kStream:
      return firstType == (kExFatEntryStream & 0x7F);
    case ExFatSetCut::kName:
      return firstType == (kExFatEntryName & 0x7F);
    case ExFatSetCut::kNone:
      return firstType == (kExFatEntryFile & 0x7F);
  }
  return false;
}

uint32_t CExFatFolderFollower::Next(uint32_t last, uint32_t limit,
                                    const std::function<uint64_t(uint64_t)>& firstUntaken,
                                    const std::function<ExFatFolderProbe(uint32_t)>& probe) {
  uint64_t c = uint64_t{last} + 1;
  for (uint64_t tried = 0; tried < kExFatFolderGapProbes && probes < kExFatFolderProbes; ++tried) {
    c = firstUntaken(c);
    if (c >= limit) return 0;
    ++probes;
    if (probe(static_cast<uint32_t>(c)) == ExFatFolderProbe::kContinues)
      return static_cast<uint32_t>(c);
    ++c;
  }
  return 0;
}
