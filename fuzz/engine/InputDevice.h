// The fuzz input as a read-only device: its bytes, then zeros up to a floor size, so that a
// volume cut down to the sectors holding its structures still has the size its boot sector or
// superblock gives. Reads past the end fail as a disk's do.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "storage/StorageDevice.h"

namespace nvk::fuzz {

class InputDevice : public IStorageDevice {
 public:
  InputDevice(const uint8_t* data, size_t size, uint32_t sectorSize, uint64_t floorBytes)
      : m_data(data), m_size(size), m_sectorSize(sectorSize) {
    const uint64_t bytes = std::max<uint64_t>(size, floorBytes);
    m_totalSectors = (bytes + sectorSize - 1) / sectorSize;
  }

  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    return ReadSectorsWithReport(buffer, first, count, nullptr);
  }
  BOOL ReadSectorsWithReport(void* buffer, int64_t first, int64_t count, CZeroFillReport* report) override {
    if (report != nullptr) report->Clear();
    if (first < 0 || count < 0) return 0;
    const uint64_t end = uint64_t(first) + uint64_t(count);
    if (end < uint64_t(first) || end > m_totalSectors) return 0;
    const uint64_t from = uint64_t(first) * m_sectorSize;
    const uint64_t bytes = uint64_t(count) * m_sectorSize;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, bytes);
    if (from < m_size) std::memcpy(out, m_data + from, std::min<uint64_t>(bytes, m_size - from));
    return 1;
  }
  uint64_t GetTotalSectors() override { return m_totalSectors; }
  uint32_t GetSectorSize() override { return m_sectorSize; }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

 private:
  const uint8_t* m_data;
  size_t m_size;
  uint32_t m_sectorSize;
  uint64_t m_totalSectors = 0;
};

}  // namespace nvk::fuzz
