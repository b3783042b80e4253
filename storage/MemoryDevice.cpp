#include "storage/MemoryDevice.h"

#include <algorithm>
#include <cstring>

CMemoryStorageDevice::CMemoryStorageDevice(std::vector<uint8_t> bytes, uint32_t sectorSize)
    : m_bytes(std::move(bytes)),
      m_sectorSize((sectorSize == 0 || sectorSize % 512 != 0) ? 512 : sectorSize),
      m_totalSectors((m_bytes.size() + m_sectorSize - 1) / m_sectorSize) {}

BOOL CMemoryStorageDevice::ReadSectors(void* buffer, int64_t first, int64_t count) {
  return ReadSectorsWithReport(buffer, first, count, nullptr);
}

BOOL CMemoryStorageDevice::ReadSectorsWithReport(void* buffer, int64_t first, int64_t count,
                                                 CZeroFillReport* report) {
  if (report) report->Clear();
  m_readCalls.fetch_add(1, std::memory_order_relaxed);
  size_t bytes;
  int64_t end;
  if (first < 0 || !nvk::storage::SectorBytes(count, m_sectorSize, &bytes) ||
      __builtin_add_overflow(first, count, &end))
    return 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  std::memset(out, 0, bytes);
  BOOL ok = 1;
  for (int64_t s = first; s < end; ++s) {
    if (static_cast<uint64_t>(s) >= m_totalSectors) return 0;
    if (m_failing.count(s)) {
      ok = 0;
      continue;
    }
    const uint64_t from = static_cast<uint64_t>(s) * m_sectorSize;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(m_sectorSize, m_bytes.size() - from));
    std::memcpy(out + static_cast<size_t>(s - first) * m_sectorSize, m_bytes.data() + from, n);
  }
  return ok;
}
