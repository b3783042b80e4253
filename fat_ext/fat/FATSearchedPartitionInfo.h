// A FAT partition believed in by a search: the common partition record plus the FAT geometry
// and the evidence flags.
#pragma once

#include <cstdint>

#include "model/scan/SearchInterfaces.h"

class CFATSearchedPartitionInfo : public CSearchedPartitionInfo {
 public:
  explicit CFATSearchedPartitionInfo(uint32_t nSectorSize) : CSearchedPartitionInfo(nSectorSize) {}

  uint32_t GetKind() override { return kPartitionFAT; }
  // The common record, then u16 reserved sectors, u32 sectors per FAT, u32 cluster count,
  // u32 root field and u32 flags, little-endian.
  bool Save(IRSData* pData) override;
  bool Load(IRSData* pData) override;

  // The partition's first sector (its boot sector).
  void SetStartSector(uint64_t value) { u64AreaStart = value; }
  uint64_t GetStartSector() const { return u64AreaStart; }
  void SetReservedSectors(uint16_t value) { reservedSectors = value; }
  uint16_t GetReservedSectors() const { return reservedSectors; }
  void SetSectorsPerFAT(uint32_t value) { sectorsPerFAT = value; }
  uint32_t GetSectorsPerFAT() const { return sectorsPerFAT; }
  void SetClusterCount(uint32_t value) { clusterCount = value; }
  uint32_t GetClusterCount() const { return clusterCount; }
  // FAT12/16: sectors of the root area; FAT32: the root directory's first cluster.
  void SetRootField(uint32_t value) { rootField = value; }
  uint32_t GetRootField() const { return rootField; }
  void AddFlags(uint32_t value) { flags |= value; }
  uint32_t GetFlags() const { return flags; }

 private:
  uint16_t reservedSectors = 0;
  uint32_t sectorsPerFAT = 0;
  uint32_t clusterCount = 0;
  uint32_t rootField = 0;
  uint32_t flags = 0;
};

// Size of the stored record: the common fields and the FAT ones.
constexpr uint32_t kFatPartitionRecordSize = kPartitionRecordSize + 18;

CFATSearchedPartitionInfo* CreateFATSearchedPartitionInfo(uint32_t nSectorSize);
void DestroySearchedPartitionInfo(CSearchedPartitionInfo* pRecord);
