#include "model/scan/PartitionEvaluation.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "model/scan/SearchInterfaces.h"

namespace {

using Int128 = __int128;

SectorExtent ExtentOf(const CSearchedPartitionInfo* p) {
  // The record's fields are unsigned; the extent arithmetic is signed, as the ranges are.
  return SectorExtent{static_cast<int64_t>(p->u64AreaStart), static_cast<int64_t>(p->u64TotalSectors)};
}

Int128 EndOf(const SectorExtent& e) { return static_cast<Int128>(e.start) + e.length; }

}  // namespace

CFreeSectorRanges::CFreeSectorRanges(SectorExtent initial) { ranges.push_back(initial); }

bool CFreeSectorRanges::Contains(const SectorExtent& range, const SectorExtent& extent) {
  if (extent.start < 0 || extent.length < 0) return false;
  return extent.start >= range.start && EndOf(extent) <= EndOf(range);
}

std::list<SectorExtent>::iterator CFreeSectorRanges::FindContaining(const SectorExtent& extent) {
  for (auto it = ranges.begin(); it != ranges.end(); ++it) {
    if (Contains(*it, extent)) return it;
  }
  return ranges.end();
}

BOOL CFreeSectorRanges::Fits(const SectorExtent& extent) { return FindContaining(extent) != ranges.end() ? 1 : 0; }

void CFreeSectorRanges::Remove(const SectorExtent& extent) {
  auto it = FindContaining(extent);
  if (it == ranges.end()) return;
  const SectorExtent r = *it;
  it = ranges.erase(it);
  // Both pieces lie inside r, so their numbers fit in 64 bits.
  if (r.start < extent.start) ranges.insert(it, SectorExtent{r.start, extent.start - r.start});
  const Int128 eEnd = EndOf(extent);
  const Int128 rEnd = EndOf(r);
  if (eEnd < rEnd) {
    ranges.insert(it, SectorExtent{static_cast<int64_t>(eEnd), static_cast<int64_t>(rEnd - eEnd)});
  }
}

void CEvaluation::SetDiskInfo(uint64_t totalSectors, BOOL multiPartition) {
  u64DeviceSectors = totalSectors;
  bMultiPartition = multiPartition;
}

BOOL CEvaluation::AddCandidate(CSearchedPartitionInfo* pCandidate) {
  candidates.push_back(pCandidate);
  return 1;
}

void CEvaluation::Evaluate() {
  ScoreCandidates();
  // std::list::sort is stable: equal scores keep the order in which they were added.
  candidates.sort([](const CSearchedPartitionInfo* a, const CSearchedPartitionInfo* b) { return a->dScore > b->dScore; });
  scoreOrder.assign(candidates.begin(), candidates.end());
  SelectCandidates(u64DeviceSectors);
  bEvaluated = 1;
}

void CEvaluation::ScoreCandidates() {
  // Evidence counters come from the searchers; the sum wraps rather than overflows, and is then
  // read as a signed number, as the ranking compares it.
  auto raw = [](const CSearchedPartitionInfo* c) {
    uint64_t sum = c->u64Points + kConfirmationWeight * c->u64Confirmations + c->u64RawMatches;
    return static_cast<int64_t>(sum);
  };
  int64_t maxRaw = 0;
  for (const CSearchedPartitionInfo* c : candidates) maxRaw = std::max(maxRaw, raw(c));
  const double norm = maxRaw >= 2 ? std::log(static_cast<double>(maxRaw)) : 1.0;
  for (CSearchedPartitionInfo* c : candidates) {
    const int64_t r = raw(c);
    const double s = r >= 2 ? std::log(static_cast<double>(r)) : static_cast<double>(r);
    c->dScore = s / norm;
  }
}

void CEvaluation::SelectCandidates(uint64_t deviceSectors) {
  std::list<CSearchedPartitionInfo*> pending(candidates);
  CFreeSectorRanges freeRanges(SectorExtent{0, static_cast<int64_t>(deviceSectors)});
  uint32_t moved = 0;
  while (!pending.empty()) {
    auto best = pending.end();
    double bestScore = 0.0;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if ((*it)->dScore > bestScore && freeRanges.Fits(ExtentOf(*it))) {
        best = it;
        bestScore = (*it)->dScore;
      }
    }
    if (best == pending.end()) break;
    CSearchedPartitionInfo* chosen = *best;
    chosen->bAccepted = 1;
    pending.erase(best);
    freeRanges.Remove(ExtentOf(chosen));
    pending.remove_if([&](CSearchedPartitionInfo* c) { return !freeRanges.Fits(ExtentOf(c)); });
    if (moved < 4) MoveToSecond(chosen);
    ++moved;
  }

  // A candidate about the size of the whole device is kept even when its extent does not fit
  // (a partition that fills the disk, measured a little too large).
  size_t position = 0;
  for (CSearchedPartitionInfo* c : candidates) {
    const uint64_t diff = c->u64TotalSectors - deviceSectors;  // wraps; read as signed below
    const int64_t signedDiff = static_cast<int64_t>(diff);
    const uint64_t magnitude = signedDiff < 0 ? 0 - diff : diff;
    if (magnitude <= kWholeDeviceToleranceSectors) {
      if (position > 0) {
        c->bSpansDevice = 1;
        c->bAccepted = 1;
        MoveToSecond(c);
      }
      break;
    }
    ++position;
  }
}

void CEvaluation::MoveToSecond(CSearchedPartitionInfo* pCandidate) {
  auto it = std::find(candidates.begin(), candidates.end(), pCandidate);
  if (it == candidates.end() || std::distance(candidates.begin(), it) < 2) return;
  candidates.erase(it);
  auto second = std::next(candidates.begin());
  pCandidate->dScore = (*second)->dScore;
  candidates.insert(second, pCandidate);
}

void CEvaluation::GetSelected(std::vector<CSearchedPartitionInfo*>* pOut) {
  if (bEvaluated == 0) Evaluate();
  if (pOut == nullptr || candidates.empty()) return;
  size_t limit = 1;
  if (bMultiPartition != 0) {
    limit = 4;
  } else {
    for (auto it = std::next(candidates.begin()); it != candidates.end(); ++it) {
      if ((*it)->bSpansDevice != 0) {
        limit = 2;
        break;
      }
    }
  }

  size_t taken = 0;
  if (candidates.front()->bAccepted == 1) {
    for (CSearchedPartitionInfo* c : candidates) {
      if (c->bAccepted != 1 || taken >= limit) break;
      pOut->push_back(c);
      ++taken;
    }
    return;
  }
  // The top-ranked candidate was refused (its extent runs past the device, for instance): it
  // must not hide the partitions that were accepted. The best of them comes first.
  CSearchedPartitionInfo* best = nullptr;
  for (CSearchedPartitionInfo* c : scoreOrder) {
    if (c->bAccepted == 1) {
      best = c;
      break;
    }
  }
  if (best == nullptr) return;
  pOut->push_back(best);
  ++taken;
  for (CSearchedPartitionInfo* c : candidates) {
    if (taken >= limit) break;
    if (c->bAccepted != 1 || c == best) continue;
    pOut->push_back(c);
    ++taken;
  }
}
