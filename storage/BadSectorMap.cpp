/*
 * Keeps half-open sector ranges in a map from start to end, sorted, disjoint and never touching,
 * because each addition merges whatever it meets. Lookups rely on this: of the ranges starting at
 * or before a position, only the last can reach past it. The methods hold the mutex while they use
 * the map.
 */
#include "storage/BadSectorMap.h"

#include <algorithm>

bool CBadSectorMap::AddBadRange(int64_t start, int64_t end) {
  if (end <= start) return false;
  std::lock_guard<std::mutex> guard(m_lock);
  // First range that ends at or after start: it touches or follows the new one.
  auto it = m_ranges.upper_bound(start);
  if (it != m_ranges.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= start) it = prev;
  }
  // Already covered, so the map stays as it is and the caller gets false.
  if (it != m_ranges.end() && it->first <= start && it->second >= end) return false;
  int64_t newStart = start, newEnd = end;
  // Touching counts as overlap: with 10-20 stored, adding 20-30 leaves the single range 10-30.
  while (it != m_ranges.end() && it->first <= end) {
    newStart = std::min(newStart, it->first);
    newEnd = std::max(newEnd, it->second);
    it = m_ranges.erase(it);
  }
  m_ranges.emplace(newStart, newEnd);
  return true;
}

bool CBadSectorMap::IsInBadRange(int64_t first, int64_t end) const {
  if (end <= first) return false;
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_ranges.upper_bound(first);
  if (it != m_ranges.begin() && std::prev(it)->second > first) return true;
  return it != m_ranges.end() && it->first < end;
}

void CBadSectorMap::Query(int64_t first, int64_t end, CZeroFillReport* out) const {
  if (end <= first || !out) return;
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_ranges.upper_bound(first);
  if (it != m_ranges.begin() && std::prev(it)->second > first) --it;
  // Parts are clipped to the query: 15-30 against a stored 10-20 reports 15-20.
  for (; it != m_ranges.end() && it->first < end; ++it)
    out->Add(std::max(first, it->first), std::min(end, it->second));
}

std::vector<SectorRange> CBadSectorMap::Ranges() const {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<SectorRange> out;
  out.reserve(m_ranges.size());
  for (const auto& [s, e] : m_ranges) out.push_back({s, e});
  return out;
}

size_t CBadSectorMap::RangeCount() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_ranges.size();
}
