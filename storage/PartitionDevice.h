// A run of sectors of another device presented as a device of its own, numbered from 0.
#pragma once

#include <cstdint>

#include "storage/StorageDevice.h"

class CBasicPartitionDevice : public IStorageDevice {
 public:
  // parent is not owned and must outlive the window. Nothing is read. tabledSectors: the
  // partition table's extent when the window runs past it, to the file system's claim (0: none).
  CBasicPartitionDevice(IStorageDevice* parent, uint64_t startSector, uint64_t sectorCount,
                        uint64_t tabledSectors = 0);

  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override;
  BOOL ReadSectorsWithReport(void* buffer, int64_t first, int64_t count,
                             CZeroFillReport* report) override;
  void GetKnownUnreadable(int64_t first, int64_t count, CZeroFillReport* out) override;
  uint64_t GetTotalSectors() override { return m_u64SectorCount; }
  uint64_t GetTabledSectors() override {
    return m_u64TabledSectors < m_u64SectorCount ? m_u64TabledSectors : 0;
  }
  uint32_t GetSectorSize() override;
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

  uint64_t GetStartSector() const { return m_u64StartSector; }

 private:
  IStorageDevice* m_pParent;
  uint64_t m_u64StartSector;
  uint64_t m_u64SectorCount;
  uint64_t m_u64TabledSectors;
};
