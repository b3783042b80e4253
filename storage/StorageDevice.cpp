/*
 * Provides the shared parts of sector devices: the merged list of zero-filled ranges, the view
 * that cuts larger sectors into 512-byte ones, and the process-wide skip switch. A read on the
 * view becomes reads of whole inner sectors, and the inner device's report is scaled back and
 * clipped to the request. The view holds one inner sector between calls, so its buffer, mark and
 * zero-filled flag must change together under m_lock.
 */
#include "storage/StorageDevice.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

// --- CZeroFillReport ---

void CZeroFillReport::Add(int64_t first, int64_t end) {
  // Empty and inverted ranges are dropped here, so AddScaled can pass on a range that clipping
  // left with nothing.
  if (end <= first) return;
  // Reads report in ascending order, so the common case appends or extends the last range.
  if (m_ranges.empty() || first > m_ranges.back().end) {
    m_ranges.push_back({first, end});
    return;
  }
  if (first >= m_ranges.back().first) {
    // The new range may lie inside the last one: [0,10) followed by [2,5) must still end at 10.
    m_ranges.back().end = std::max(m_ranges.back().end, end);
    return;
  }
  // Out of order: insert and merge the neighbours it touches.
  auto it = std::lower_bound(m_ranges.begin(), m_ranges.end(), first,
                             [](const SectorRange& r, int64_t v) { return r.end < v; });
  // Starts at the first range that ends at or after first. With [0,2) [10,12) [20,22) held, adding
  // [2,10) absorbs the first two, since both touch it, and leaves [0,12) [20,22).
  SectorRange merged{first, end};
  auto last = it;
  while (last != m_ranges.end() && last->first <= end) {
    merged.first = std::min(merged.first, last->first);
    merged.end = std::max(merged.end, last->end);
    ++last;
  }
  it = m_ranges.erase(it, last);
  m_ranges.insert(it, merged);
}

uint64_t CZeroFillReport::SectorCount() const {
  uint64_t n = 0;
  for (const SectorRange& r : m_ranges) n += static_cast<uint64_t>(r.end - r.first);
  return n;
}

bool CZeroFillReport::Contains(int64_t sector) const {
  // Finds the first range starting after the sector; only the one before it can hold the sector.
  // With [0,12) [20,22), sector 15 steps back to [0,12) and fails the end test.
  auto it = std::upper_bound(m_ranges.begin(), m_ranges.end(), sector,
                             [](int64_t v, const SectorRange& r) { return v < r.first; });
  if (it == m_ranges.begin()) return false;
  --it;
  return sector < it->end;
}

// --- IStorageDevice ---

IStorageDevice::IStorageDevice() = default;
IStorageDevice::~IStorageDevice() = default;

BOOL IStorageDevice::ReadSectorsWithReport(void* buffer, int64_t first, int64_t count,
                                           CZeroFillReport* report) {
  // Cleared so that ranges from an earlier read are not taken for this one's.
  if (report) report->Clear();
  return ReadSectors(buffer, first, count);
}

void IStorageDevice::GetKnownUnreadable(int64_t, int64_t, CZeroFillReport* out) {
  if (out) out->Clear();
}

IStorageDevice& IStorageDevice::Get512ByteSectorDevice() {
  if (GetSectorSize() == 512) return *this;
  // Two first calls at once must not make two views (and free one that is in use).
  std::call_once(m_viewOnce, [this] { m_p512View = std::make_unique<CSimulateStorageDevice>(this); });
  return *m_p512View;
}

// --- CSimulateStorageDevice ---

CSimulateStorageDevice::CSimulateStorageDevice(IStorageDevice* inner)
    : m_pInner(inner), m_nRatio(1), m_bUsable(false) {
  if (!inner) return;
  const uint32_t size = inner->GetSectorSize();
  // A sector below 512 bytes or not a whole number of 512-byte sectors cannot be cut into
  // 512-byte sectors: such a view refuses every read rather than misplace bytes.
  m_bUsable = size >= 512 && size % 512 == 0;
  // 4096-byte sectors give a ratio of 8. An unusable size keeps 1, so GetTotalSectors then passes
  // the inner count through unchanged.
  m_nRatio = m_bUsable ? static_cast<int32_t>(size / 512) : 1;
  if (m_bUsable) m_pSectorBuf.resize(size);
}

CSimulateStorageDevice::~CSimulateStorageDevice() = default;

uint64_t CSimulateStorageDevice::GetTotalSectors() {
  if (!m_pInner) return 0;
  const uint64_t inner = m_pInner->GetTotalSectors();
  uint64_t total;
  if (__builtin_mul_overflow(inner, static_cast<uint64_t>(m_nRatio), &total))
    return std::numeric_limits<uint64_t>::max();
  return total;
}

BOOL CSimulateStorageDevice::ReadSectors(void* buffer, int64_t first, int64_t count) {
  return ReadSectorsWithReport(buffer, first, count, nullptr);
}

namespace {

// Adds the inner report's ranges, scaled to 512-byte sectors and clipped to [lo, hi).
void AddScaled(const CZeroFillReport& inner, int64_t ratio, int64_t lo, int64_t hi,
               CZeroFillReport* out) {
  if (!out) return;
  for (const SectorRange& r : inner.Ranges()) {
    // With ratio 8, inner sector 2 becomes [16,24); a request for [18,20) keeps only [18,20) of
    // it.
    const int64_t a = std::max(lo, r.first * ratio);
    const int64_t b = std::min(hi, r.end * ratio);
    out->Add(a, b);
  }
}

}  // namespace

BOOL CSimulateStorageDevice::ReadSectorsWithReport(void* buffer, int64_t first, int64_t count,
                                                   CZeroFillReport* report) {
  std::lock_guard<std::mutex> guard(m_lock);
  return ReadLocked(buffer, first, count, report);
}

// Needs m_lock held. Moves s towards end in steps served from the held sector, through it, or
// straight into the caller's buffer. With ratio 8 and nothing held, [6,20) takes 6-7 from inner
// sector 0 by way of the held buffer, 8-15 as a direct read of inner sector 1, and 16-19 from
// inner sector 2, which stays held. On failure the buffer may be partly filled, and the report
// keeps what was gathered so far.
BOOL CSimulateStorageDevice::ReadLocked(void* buffer, int64_t first, int64_t count,
                                        CZeroFillReport* report) {
  if (report) report->Clear();
  // An empty request succeeds even on a view that refuses other reads.
  if (count == 0) return 1;
  int64_t end;
  if (first < 0 || count < 0 || __builtin_add_overflow(first, count, &end)) return 0;
  if (!m_pInner || !m_bUsable) return 0;
  size_t bytesTotal;
  if (!nvk::storage::SectorBytes(count, 512, &bytesTotal)) return 0;

  const int64_t ratio = m_nRatio;
  const size_t innerSize = static_cast<size_t>(ratio) * 512;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  CZeroFillReport innerReport;
  int64_t s = first;

  // Reads one inner sector into the held buffer.
  auto holdInner = [&](int64_t inner) -> bool {
    m_i64CachedMark = inner;
    if (!m_pInner->ReadSectorsWithReport(m_pSectorBuf.data(), inner, 1, &innerReport)) {
      // The failed read may have overwritten part of the buffer, so nothing counts as held any
      // more.
      m_i64CachedMark = 0;
      AddScaled(innerReport, ratio, s, end, report);
      return false;
    }
    m_i64CachedMark = inner + 1;
    // Remembered with the sector, so later copies served from the buffer report their zeros too.
    m_bHeldZeroFilled = !innerReport.Empty();
    return true;
  };
  auto copyHeld = [&](int64_t stop) {
    const int64_t inner = m_i64CachedMark - 1;
    // For s = 18 and inner sector 2 at ratio 8, the copy starts (18 - 16) * 512 = 1024 bytes into
    // the buffer.
    const size_t off = static_cast<size_t>(s - inner * ratio) * 512;
    const size_t n = static_cast<size_t>(stop - s) * 512;
    std::memcpy(out, m_pSectorBuf.data() + off, n);
    if (m_bHeldZeroFilled && report) report->Add(s, stop);
    out += n;
    s = stop;
  };
  auto isHeld = [&](int64_t sector) {
    // A mark of 3 means inner sector 2 is held, which covers 16 to 23 at ratio 8.
    return m_i64CachedMark > 0 && (m_i64CachedMark - 1) * ratio <= sector &&
           sector < m_i64CachedMark * ratio;
  };

  while (s < end) {
    const int64_t inner = s / ratio;
    const int64_t innerEnd512 = (inner + 1) * ratio;
    if (isHeld(s)) {
      copyHeld(std::min(end, innerEnd512));
      continue;
    }
    if (s % ratio != 0 || end < innerEnd512) {
      // The request covers only part of this inner sector: hold it and copy the part.
      if (!holdInner(inner)) return 0;
      copyHeld(std::min(end, innerEnd512));
      continue;
    }
    // Whole inner sectors: one inner read straight into the caller's buffer.
    const int64_t runCount = end / ratio - inner;
    if (!m_pInner->ReadSectorsWithReport(out, inner, runCount, &innerReport)) {
      m_i64CachedMark = 0;
      AddScaled(innerReport, ratio, s, end, report);
      return 0;
    }
    AddScaled(innerReport, ratio, s, end, report);
    // Keep the last inner sector of the run, as a one-sector read would have.
    const int64_t lastInner = inner + runCount - 1;
    // Must run before out moves on, since it copies from the tail of what was just read.
    std::memcpy(m_pSectorBuf.data(), out + static_cast<size_t>(runCount - 1) * innerSize,
                innerSize);
    m_i64CachedMark = lastInner + 1;
    m_bHeldZeroFilled = innerReport.Contains(lastInner);
    out += static_cast<size_t>(runCount) * innerSize;
    s = (inner + runCount) * ratio;
  }
  return 1;
}

void CSimulateStorageDevice::GetKnownUnreadable(int64_t first, int64_t count,
                                                CZeroFillReport* out) {
  if (!out) return;
  out->Clear();
  int64_t end;
  if (!m_pInner || !m_bUsable || first < 0 || count <= 0 ||
      __builtin_add_overflow(first, count, &end))
    return;
  const int64_t ratio = m_nRatio;
  const int64_t innerFirst = first / ratio;
  // Rounded up so a partly covered last sector is asked about too: [6,20) at ratio 8 asks for
  // inner sectors 0 to 2, and AddScaled clips the answer back.
  const int64_t innerEnd = (end + ratio - 1) / ratio;
  CZeroFillReport inner;
  m_pInner->GetKnownUnreadable(innerFirst, innerEnd - innerFirst, &inner);
  AddScaled(inner, ratio, first, end, out);
}

// --- skip switch and helpers ---

namespace nvk::storage {

namespace {
std::atomic<bool> g_skipUnreadable{true};
std::atomic<SkipSwitchSource> g_skipSource{nullptr};
}  // namespace

bool GetSkipUnreadableSectors() {
  // Loaded once into a local, so a source reset to null by another thread cannot slip in between
  // the test and the call.
  if (SkipSwitchSource source = g_skipSource.load(std::memory_order_acquire)) return source();
  return g_skipUnreadable.load(std::memory_order_relaxed);
}

void SetSkipUnreadableSectorsSource(SkipSwitchSource source) {
  g_skipSource.store(source, std::memory_order_release);
}
void SetSkipUnreadableSectors(bool skip) { g_skipUnreadable.store(skip, std::memory_order_relaxed); }

bool SectorBytes(int64_t count, uint32_t size, size_t* bytes) {
  if (count < 0) return false;
  uint64_t b;
  if (__builtin_mul_overflow(static_cast<uint64_t>(count), static_cast<uint64_t>(size), &b))
    return false;
  // Half the range of size_t, so the result also fits a signed size of the same width. *bytes is
  // left untouched on failure.
  if (b > std::numeric_limits<size_t>::max() / 2) return false;
  *bytes = static_cast<size_t>(b);
  return true;
}

}  // namespace nvk::storage
