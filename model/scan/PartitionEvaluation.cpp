#include "model/scan/PartitionEvaluation.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <string>

#include "model/scan/SearchInterfaces.h"

namespace {

using Int128 = __int128;

SectorExtent ExtentOf(const CSearchedPartitionInfo* p) {
  // The record's fields are unsigned; the extent arithmetic is signed, as the ranges are.
  return SectorExtent{static_cast<int64_t>(p->u64AreaStart), static_cast<int64_t>(p->u64TotalSectors)};
}

Int128 EndOf(const SectorExtent& e) { return static_cast<Int128>(e.start) + e.length; }

std::string DescribeExtent(const CSearchedPartitionInfo* p) {
  return "partition of type " + std::to_string(p->dwFileSystemType) + " at " + std::to_string(p->u64AreaStart) +
         " (" + std::to_string(p->u64TotalSectors) + " sectors)";
}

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
  for (CSearchedPartitionInfo* c : candidates) c->refusal.clear();
  EndClaimsAtVerifiedVolumes();
  SelectCandidates(u64DeviceSectors);
  PutEvidenceFirst();
  bEvaluated = 1;
}

void CEvaluation::EndClaimsAtVerifiedVolumes() {
  // Where a verified volume begins, nothing before it can still be going on: a guessed extent
  // (folder records reaching to the device's end) ends there, and so does a length read from a
  // boot sector that a volume with its own boot sector inside the claimed range proves wrong (a
  // volume formatted larger than its partition). Candidates scoring 0 are evidence of nothing.
  // A volume that begins in clusters the claiming volume's own allocation map marks used, and
  // ends inside its claim, is a volume image kept as a file of it: it ends nothing, and waits for
  // its holder to be placed (see SelectCandidates).
  std::vector<uint64_t> bootStarts, verifiedStarts;
  for (const CSearchedPartitionInfo* c : candidates) {
    if (c->dScore <= 0.0 || c->u64AreaStart >= u64DeviceSectors) continue;
    if (c->dwExtentEvidence == kExtentGuessed) continue;
    verifiedStarts.push_back(c->u64AreaStart);
    if (c->dwExtentEvidence == kExtentFromBoot) bootStarts.push_back(c->u64AreaStart);
  }
  std::sort(bootStarts.begin(), bootStarts.end());
  std::sort(verifiedStarts.begin(), verifiedStarts.end());
  std::multimap<uint64_t, const CSearchedPartitionInfo*> verifiedAt;
  for (const CSearchedPartitionInfo* c : candidates) {
    if (c->dScore > 0.0 && c->dwExtentEvidence != kExtentGuessed) verifiedAt.emplace(c->u64AreaStart, c);
  }
  for (CSearchedPartitionInfo* c : candidates) {
    const std::vector<uint64_t>* cutters = nullptr;
    if (c->dwExtentEvidence == kExtentGuessed) {
      cutters = &verifiedStarts;
    } else if (c->dwExtentEvidence == kExtentFromBoot || c->dwExtentEvidence == kExtentFromStructures) {
      cutters = &bootStarts;
    } else {
      continue;
    }
    const Int128 end = static_cast<Int128>(c->u64AreaStart) + c->u64TotalSectors;
    auto next = std::upper_bound(cutters->begin(), cutters->end(), c->u64AreaStart);
    while (next != cutters->end() && static_cast<Int128>(*next) < end && HoldsAsFile(c, *next, end, verifiedAt)) {
      ++next;
    }
    if (next == cutters->end() || static_cast<Int128>(*next) >= end) continue;
    c->u64TotalSectors = *next - c->u64AreaStart;
    // What is left must still hold the candidate's own data area (its cluster origin): a volume
    // whose clusters begin inside the next one is no volume.
    if (c->u64StartSector >= c->u64AreaStart && c->u64StartSector >= *next) {
      withoutRoom.insert(c);
      c->refusal = "its clusters would begin inside the volume at " + std::to_string(*next);
    }
  }
}

bool CEvaluation::HoldsAsFile(CSearchedPartitionInfo* holder, uint64_t start, Int128 holderEnd,
                              const std::multimap<uint64_t, const CSearchedPartitionInfo*>& verifiedAt) {
  ICompleteFileSystemSearchController* searcher = holder->GetSearchController();
  std::vector<const CSearchedPartitionInfo*> inside;
  for (auto [at, last] = verifiedAt.equal_range(start); at != last; ++at) {
    const CSearchedPartitionInfo* c = at->second;
    if (c == holder) continue;
    // A volume reaching past the claim is no file of it.
    if (static_cast<Int128>(c->u64AreaStart) + c->u64TotalSectors > holderEnd) return false;
    inside.push_back(c);
  }
  if (inside.empty() || searcher == nullptr || searcher->SectorInUse(holder, start) != 1) return false;
  for (const CSearchedPartitionInfo* c : inside) heldIn.emplace(c, holder);
  return true;
}

bool CEvaluation::WaitsForItsHolder(const CSearchedPartitionInfo* c, const std::list<CSearchedPartitionInfo*>& pending,
                                    CFreeSectorRanges& freeRanges) const {
  auto held = heldIn.find(c);
  if (held == heldIn.end()) return false;
  const CSearchedPartitionInfo* holder = held->second;
  // Only a holder that can still be placed is waited for.
  if (std::find(pending.begin(), pending.end(), holder) == pending.end()) return false;
  return holder->dScore > 0.0 && freeRanges.Fits(ExtentOf(holder)) && !HasNoRoom(holder);
}

bool CEvaluation::HasNoRoom(const CSearchedPartitionInfo* c) const {
  return withoutRoom.count(c) != 0;
}

void CEvaluation::PutEvidenceFirst() {
  // A guessed candidate accepted in a gap never takes a tree place ahead of a verified volume.
  bool guessedAccepted = false;
  for (const CSearchedPartitionInfo* c : candidates)
    guessedAccepted = guessedAccepted || (c->bAccepted == 1 && c->dwExtentEvidence == kExtentGuessed);
  if (!guessedAccepted) return;
  std::list<CSearchedPartitionInfo*> verified, guessed, rest;
  for (CSearchedPartitionInfo* c : candidates) {
    if (c->bAccepted != 1)
      rest.push_back(c);
    else if (c->dwExtentEvidence == kExtentGuessed)
      guessed.push_back(c);
    else
      verified.push_back(c);
  }
  candidates.clear();
  candidates.splice(candidates.end(), verified);
  candidates.splice(candidates.end(), guessed);
  candidates.splice(candidates.end(), rest);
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
    // Candidates resting on their own structures are placed first; a guessed one only takes
    // what none of them wants, whatever its score.
    auto best = pending.end();
    for (const bool guessed : {false, true}) {
      double bestScore = 0.0;
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (((*it)->dwExtentEvidence == kExtentGuessed) != guessed) continue;
        if ((*it)->dScore > bestScore && freeRanges.Fits(ExtentOf(*it)) && !HasNoRoom(*it) &&
            !WaitsForItsHolder(*it, pending, freeRanges)) {
          best = it;
          bestScore = (*it)->dScore;
        }
      }
      if (best != pending.end()) break;
    }
    if (best == pending.end()) break;
    CSearchedPartitionInfo* chosen = *best;
    chosen->bAccepted = 1;
    pending.erase(best);
    freeRanges.Remove(ExtentOf(chosen));
    pending.remove_if([&](CSearchedPartitionInfo* c) {
      if (freeRanges.Fits(ExtentOf(c))) return false;
      if (HasNoRoom(c)) return true;
      if (!CFreeSectorRanges::Contains(SectorExtent{0, static_cast<int64_t>(deviceSectors)}, ExtentOf(c)))
        c->refusal = "extent outside the device";
      else if (auto held = heldIn.find(c); held != heldIn.end() && held->second == chosen)
        c->refusal = "lies in clusters the accepted " + DescribeExtent(chosen) + " uses (a volume image kept as a file)";
      else
        c->refusal = "overlaps the accepted " + DescribeExtent(chosen);
      return true;
    });
    if (moved < 4) MoveToSecond(chosen);
    ++moved;
  }

  // A candidate about the size of the whole device is kept even when its extent does not fit
  // (a partition that fills the disk, measured a little too large).
  for (CSearchedPartitionInfo* c : pending) {
    if (HasNoRoom(c)) continue;
    if (c->dScore <= 0.0)
      c->refusal = "no evidence (score 0)";
    else
      c->refusal = "extent outside the device";
  }
  // Folder records alone never make a volume the size of the device: they are stepped over.
  size_t position = 0;
  for (CSearchedPartitionInfo* c : candidates) {
    if (c->dwExtentEvidence == kExtentGuessed) {
      ++position;
      continue;
    }
    const uint64_t diff = c->u64TotalSectors - deviceSectors;  // wraps; read as signed below
    const int64_t signedDiff = static_cast<int64_t>(diff);
    const uint64_t magnitude = signedDiff < 0 ? 0 - diff : diff;
    if (magnitude <= kWholeDeviceToleranceSectors) {
      if (position > 0) {
        c->bSpansDevice = 1;
        c->bAccepted = 1;
        c->refusal.clear();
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

  std::vector<CSearchedPartitionInfo*> chosen;
  if (candidates.front()->bAccepted == 1) {
    for (CSearchedPartitionInfo* c : candidates) {
      if (c->bAccepted != 1 || chosen.size() >= limit) break;
      chosen.push_back(c);
    }
  } else {
    // The top-ranked candidate was refused (its extent runs past the device, for instance): it
    // must not hide the partitions that were accepted. The best of them comes first.
    CSearchedPartitionInfo* best = nullptr;
    for (CSearchedPartitionInfo* c : scoreOrder) {
      if (c->bAccepted == 1) {
        best = c;
        break;
      }
    }
    if (best != nullptr) {
      chosen.push_back(best);
      for (CSearchedPartitionInfo* c : candidates) {
        if (chosen.size() >= limit) break;
        if (c->bAccepted != 1 || c == best) continue;
        chosen.push_back(c);
      }
    }
  }
  for (CSearchedPartitionInfo* c : candidates) {
    if (c->bAccepted == 1 && c->refusal.empty() && std::find(chosen.begin(), chosen.end(), c) == chosen.end())
      c->refusal = "accepted, but no tree place is left (" + std::to_string(limit) + " at most)";
  }
  pOut->insert(pOut->end(), chosen.begin(), chosen.end());
}
