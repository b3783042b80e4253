/*
 * Serves reads on a window of a parent device by adding the window's start to the sector number
 * and passing the request on. Plain reads take the same path as reporting ones, with no report.
 * Ranges the parent reports come back in its own numbering and are shifted to the window's before
 * the caller sees them.
 */
#include "storage/PartitionDevice.h"

#include <cstring>

CBasicPartitionDevice::CBasicPartitionDevice(IStorageDevice* parent, uint64_t startSector,
                                             uint64_t sectorCount, uint64_t tabledSectors)
    : m_pParent(parent),
      m_u64StartSector(startSector),
      m_u64SectorCount(sectorCount),
      m_u64TabledSectors(tabledSectors) {}

uint32_t CBasicPartitionDevice::GetSectorSize() {
  return m_pParent ? m_pParent->GetSectorSize() : 512;
}

BOOL CBasicPartitionDevice::ReadSectors(void* buffer, int64_t first, int64_t count) {
  return ReadSectorsWithReport(buffer, first, count, nullptr);
}

BOOL CBasicPartitionDevice::ReadSectorsWithReport(void* buffer, int64_t first, int64_t count,
                                                  CZeroFillReport* report) {
  // Cleared before the checks, so a refused request leaves an empty report, not the ranges of an
  // earlier read.
  if (report) report->Clear();
  // The request's count is checked against the window's length, not its end: a request that
  // runs past the end is served up to the end, with zeros after it.
  if (first < 0 || count < 0 || static_cast<uint64_t>(first) >= m_u64SectorCount ||
      static_cast<uint64_t>(count) > m_u64SectorCount || !m_pParent)
    return 0;
  const uint32_t size = m_pParent->GetSectorSize();
  size_t bytes;
  if (!nvk::storage::SectorBytes(count, size, &bytes)) return 0;
  int64_t n = count;
  // The sum can't wrap: both values are non-negative int64_t. In a window of 100 sectors, first 90
  // and count 20 give n = 10, and the last 10 sectors of the buffer are zeroed.
  if (static_cast<uint64_t>(first) + static_cast<uint64_t>(count) > m_u64SectorCount)
    n = static_cast<int64_t>(m_u64SectorCount - static_cast<uint64_t>(first));
  uint8_t* out = static_cast<uint8_t*>(buffer);
  std::memset(out + static_cast<size_t>(n) * size, 0, static_cast<size_t>(count - n) * size);
  // A window placed beyond what signed sector numbers reach (a hostile table) reads nothing.
  uint64_t parentFirst;
  // Past this check parentFirst + n is at most INT64_MAX, so the casts to signed below keep their
  // values.
  if (__builtin_add_overflow(m_u64StartSector, static_cast<uint64_t>(first), &parentFirst) ||
      parentFirst > static_cast<uint64_t>(INT64_MAX - n)) {
    std::memset(out, 0, static_cast<size_t>(n) * size);
    return 0;
  }
  CZeroFillReport inner;
  const BOOL ok = m_pParent->ReadSectorsWithReport(out, static_cast<int64_t>(parentFirst), n,
                                                   report ? &inner : nullptr);
  if (report) {
    // The shift equals the window's start: with a start of 2048, the parent's range 2058 to 2060
    // is reported as 10 to 12.
    const int64_t shift = static_cast<int64_t>(parentFirst) - first;
    for (const SectorRange& r : inner.Ranges()) report->Add(r.first - shift, r.end - shift);
  }
  return ok;
}

void CBasicPartitionDevice::GetKnownUnreadable(int64_t first, int64_t count,
                                               CZeroFillReport* out) {
  if (!out) return;
  out->Clear();
  if (!m_pParent || first < 0 || count <= 0 || static_cast<uint64_t>(first) >= m_u64SectorCount)
    return;
  uint64_t n = static_cast<uint64_t>(count);
  // A count longer than the window is cut to what remains after first, where a read would refuse
  // it.
  if (n > m_u64SectorCount - static_cast<uint64_t>(first))
    n = m_u64SectorCount - static_cast<uint64_t>(first);
  uint64_t parentFirst;
  if (__builtin_add_overflow(m_u64StartSector, static_cast<uint64_t>(first), &parentFirst) ||
      parentFirst > static_cast<uint64_t>(INT64_MAX) - n)
    return;
  CZeroFillReport inner;
  m_pParent->GetKnownUnreadable(static_cast<int64_t>(parentFirst), static_cast<int64_t>(n),
                                &inner);
  const int64_t shift = static_cast<int64_t>(parentFirst) - first;
  for (const SectorRange& r : inner.Ranges()) out->Add(r.first - shift, r.end - shift);
}
