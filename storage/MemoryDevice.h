// A device over bytes held in memory: for data already loaded, and for tests that flip bytes of
// a structure without an image file. Reads past the end are zero-filled and fail, like a disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <vector>

#include "storage/StorageDevice.h"

class CMemoryStorageDevice : public IStorageDevice {
 public:
  // sectorSize 0 or not a multiple of 512 becomes 512; a partial last sector reads with zeros.
  explicit CMemoryStorageDevice(std::vector<uint8_t> bytes, uint32_t sectorSize = 512);

  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override;
  BOOL ReadSectorsWithReport(void* buffer, int64_t first, int64_t count,
                             CZeroFillReport* report) override;
  uint64_t GetTotalSectors() override { return m_totalSectors; }
  uint32_t GetSectorSize() override { return m_sectorSize; }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

  // The bytes, to change between reads (the total does not change).
  std::vector<uint8_t>& Bytes() { return m_bytes; }
  // Sectors whose reads fail: the read returns false with those sectors zeroed.
  void SetFailingSectors(std::set<int64_t> sectors) { m_failing = std::move(sectors); }
  // Calls of ReadSectors / ReadSectorsWithReport so far.
  uint64_t ReadCalls() const { return m_readCalls.load(std::memory_order_relaxed); }

 private:
  std::vector<uint8_t> m_bytes;
  uint32_t m_sectorSize;
  uint64_t m_totalSectors;
  std::set<int64_t> m_failing;
  // Counted from any thread: the bytes themselves are only read.
  std::atomic<uint64_t> m_readCalls{0};
};
