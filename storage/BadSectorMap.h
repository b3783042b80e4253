// The unreadable sectors of one disk, as merged half-open ranges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "storage/StorageDevice.h"

class CBadSectorMap {
 public:
  // Records [start, end). Returns true when some of it was not recorded before.
  bool AddBadRange(int64_t start, int64_t end);
  // Whether any recorded sector lies in [first, end).
  bool IsInBadRange(int64_t first, int64_t end) const;
  // The recorded sectors of [first, end), added to out.
  void Query(int64_t first, int64_t end, CZeroFillReport* out) const;
  std::vector<SectorRange> Ranges() const;
  size_t RangeCount() const;

 private:
  mutable std::mutex m_lock;
  std::map<int64_t, int64_t> m_ranges;  // start -> end, disjoint and not touching
};
