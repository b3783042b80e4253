/*
 * Looks for a deleted folder's next cluster by probing upward from its last known one. The
 * follower only steps and counts; the caller's callbacks say which clusters are taken and what
 * each holds, and the free functions are stateless tests on entry types and first clusters.
 */
#include "fat_ext/exfat/ExFatFolderFollow.h"

#include <algorithm>

#include "base/ByteReader.h"
#include "fat_ext/exfat/ExFatDirEntry.h"

bool ExFatContinuationAgrees(ExFatSetCut cut, uint8_t firstType) {
  // A deleted folder's entries are all deleted: types without the in-use bit.
  switch (cut) {
    case ExFatSetCut::kStream:
      // On exFAT a stream entry is 0xC0 in use and 0x40 once deleted.
      return firstType == (kExFatEntryStream & 0x7F);
    case ExFatSetCut::kName:
      return firstType == (kExFatEntryName & 0x7F);
    case ExFatSetCut::kNone:
      return firstType == (kExFatEntryFile & 0x7F);
  }
  return false;
}

bool ExFatAnotherFolderGrewThere(uint32_t cluster, uint32_t firstFile, uint32_t ownLastFile,
                                 const std::vector<ExFatOpenFolderEnd>& others) {
  if (firstFile < 2 || ownLastFile < 2 || firstFile >= ownLastFile) return false;
  // Another folder whose last cluster lies before this one could have grown into it, and its last
  // file came before the one this cluster names.
  return std::any_of(others.begin(), others.end(), [&](const ExFatOpenFolderEnd& o) {
    // With cluster 50, firstFile 40 and ownLastFile 60, a folder with last 45 and lastFile 30
    // matches.
    return o.last != 0 && o.last < cluster && o.lastFile >= 2 && o.lastFile < firstFile;
  });
}

uint32_t ExFatFirstNamedCluster(const uint8_t* buffer, size_t size, uint32_t sectorShift,
                                uint32_t clusterShift, uint64_t sectorLimit) {
  for (size_t at = 0; at + kExFatEntrySize <= size;) {
    const uint32_t n =
        ExFatWholeEntrySetAt(buffer + at, size - at, sectorShift, clusterShift, sectorLimit);
    if (n == 0) return 0;
    const uint32_t first = nvk::ByteReader(buffer + at + kExFatEntrySize, kExFatEntrySize).U32(20);
    // A set naming no cluster, such as an empty file's, is stepped over whole.
    if (first >= 2) return first;
    at += size_t{n} * kExFatEntrySize;
  }
  return 0;
}

uint32_t CExFatFolderFollower::Next(uint32_t last, uint32_t limit,
                                    const std::function<uint64_t(uint64_t)>& firstUntaken,
                                    const std::function<ExFatFolderProbe(uint32_t)>& probe) {
  uint64_t c = uint64_t{last} + 1;
  // tried restarts with each call, while probes adds up across calls until Reset.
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
