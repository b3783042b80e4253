#include "fat_ext/exfat/ExFatBootSector.h"

#include <cstring>

namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

}  // namespace

// ---- Boot sector -------------------------------------------------------------------------------

uint32_t CExFatBootSector::U32(size_t at) const { return Le32(p + at); }
uint64_t CExFatBootSector::GetVolumeLength() const { return Le64(p + 72); }

bool CExFatBootSector::IsValid(const uint8_t* s, uint32_t sectorSize) {
  if (s == nullptr) return false;
  if (Le16(s + 510) != 0xAA55 || std::memcmp(s + 3, "EXFAT   ", 8) != 0) return false;
  if (!IsZeroFilled(s + 11, 53)) return false;
  const uint32_t sectorShift = s[108];
  const uint32_t clusterShift = s[109];
  if (sectorShift < 9 || sectorShift > 12 || (1u << sectorShift) != sectorSize) return false;
  if (sectorShift + clusterShift > kExFatMaxClusterShift) return false;
  if (s[110] != 1 && s[110] != 2) return false;
  const uint64_t volumeLength = Le64(s + 72);
  const uint32_t fatOffset = Le32(s + 80);
  const uint32_t fatLength = Le32(s + 84);
  const uint32_t heapOffset = Le32(s + 88);
  const uint32_t clusterCount = Le32(s + 92);
  const uint32_t rootCluster = Le32(s + 96);
  if (fatLength == 0 || heapOffset == 0 || fatOffset == 0 || volumeLength == 0 || clusterCount == 0) return false;
  if (rootCluster < 2) return false;
  if (volumeLength < (uint64_t{1} << 32) && (fatOffset > volumeLength || heapOffset > volumeLength)) return false;
  const uint64_t fatEnd = uint64_t{fatOffset} + fatLength;
  if (fatEnd > 0xFFFFFFFFull || fatEnd > heapOffset) return false;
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
