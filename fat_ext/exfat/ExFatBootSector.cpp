/*
 * Decides whether a sector can be an exFAT boot sector by testing its signature, its zeroed area,
 * its size shifts and then the order of FAT, cluster heap and volume end; the zero test and a
 * rounded-down log2 serve as helpers.
 */
#include "fat_ext/exfat/ExFatBootSector.h"

#include <cstring>

// ---- Boot sector -------------------------------------------------------------------------------

bool CExFatBootSector::IsValid(const uint8_t* s, uint32_t sectorSize) {
  if (s == nullptr) return false;
  const nvk::ByteReader b(s, kExFatBootSectorBytes);
  if (b.U16(510) != 0xAA55 || std::memcmp(s + 3, "EXFAT   ", 8) != 0) return false;
  if (!IsZeroFilled(s + 11, 53)) return false;
  const uint32_t sectorShift = s[108];
  const uint32_t clusterShift = s[109];
  if (sectorShift < 9 || sectorShift > 12 || (1u << sectorShift) != sectorSize) return false;
  // Shifts of 9 and 16 just pass. The limit also keeps the 64-bit shift of the cluster count below
  // from overflowing.
  if (sectorShift + clusterShift > kExFatMaxClusterShift) return false;
  if (s[110] != 1 && s[110] != 2) return false;
  const uint64_t volumeLength = b.U64(72);
  const uint32_t fatOffset = b.U32(80);
  const uint32_t fatLength = b.U32(84);
  const uint32_t heapOffset = b.U32(88);
  const uint32_t clusterCount = b.U32(92);
  const uint32_t rootCluster = b.U32(96);
  if (fatLength == 0 || heapOffset == 0 || fatOffset == 0 || volumeLength == 0 || clusterCount == 0) return false;
  if (rootCluster < 2) return false;
  // A 32-bit offset cannot lie past a length of 2^32 or more, so only shorter volumes need the
  // test.
  if (volumeLength < (uint64_t{1} << 32) && (fatOffset > volumeLength || heapOffset > volumeLength)) return false;
  const uint64_t fatEnd = uint64_t{fatOffset} + fatLength;
  if (fatEnd > 0xFFFFFFFFull || fatEnd > heapOffset) return false;
  // The first sector of the last cluster: heap 4096, 1000 clusters and shift 3 give 4096 + 999 * 8
  // = 12088.
  const uint64_t lastCluster = uint64_t{heapOffset} + (uint64_t{clusterCount - 1} << clusterShift);
  return lastCluster <= volumeLength;
}

// ---- Small helpers -----------------------------------------------------------------------------

bool IsZeroFilled(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

uint32_t IntegerLog2(uint64_t v) {
  uint32_t r = 0;
  while (v > 1) {
    v >>= 1;
    ++r;
  }
  return r;
}
