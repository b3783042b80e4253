// The exFAT boot sector as the scanners read it, the cluster values every exFAT structure shares,
// and the small helpers of the exFAT readers. Stateless; every function reads only the caller's
// buffer, all values little-endian. Every structure is hostile input: a bad one gives false, never
// a crash. The directory entries are read by ExFatDirEntry.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/ByteReader.h"

// Cluster values from here up are not data clusters (0xFFFFFFF7 bad, 0xFFFFFFFF end of chain).
inline constexpr uint32_t kExFatClusterEnd = 0xFFFFFFF6;
inline constexpr uint32_t kExFatEndOfChain = 0xFFFFFFFF;
// The largest cluster shift in bytes (32 MiB clusters).
inline constexpr uint32_t kExFatMaxClusterShift = 25;

// The bytes of a boot sector that its fields lie in.
inline constexpr size_t kExFatBootSectorBytes = 512;

// A view of one boot sector (at least 512 bytes of the caller's).
class CExFatBootSector {
 public:
  explicit CExFatBootSector(const uint8_t* sector) : p(sector, kExFatBootSectorBytes) {}

  // sectorSize is the device's sector size in bytes.
  static bool IsValid(const uint8_t* sector, uint32_t sectorSize);
  bool IsValid(uint32_t sectorSize) const { return IsValid(p.data(), sectorSize); }

  uint32_t GetSectorsPerCluster() const { return 1u << (p.U8(109) & 31); }
  uint32_t GetBytesPerSector() const { return 1u << (p.U8(108) & 31); }
  uint32_t GetFatOffset() const { return p.U32(80); }
  uint32_t GetNumberOfFats() const { return p.U8(110); }
  uint32_t GetFatLength() const { return p.U32(84); }
  uint64_t GetVolumeLength() const { return p.U64(72); }
  uint32_t GetRootDirectoryCluster() const { return p.U32(96); }
  uint64_t GetClusterHeapOffset() const { return p.U32(88); }
  uint32_t GetClusterCount() const { return p.U32(92); }

 private:
  nvk::ByteReader p;
};

// The readers' names of the boot-sector check, for the volume probe.
inline bool IsValidExFatBootSector(const uint8_t* sector, uint32_t sectorSize) {
  return CExFatBootSector::IsValid(sector, sectorSize);
}

bool IsZeroFilled(const void* p, size_t n);
// floor(log2 v); 0 for 0 and 1.
uint32_t IntegerLog2(uint64_t v);
