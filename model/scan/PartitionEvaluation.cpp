#include "model/scan/PartitionEvaluation.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/scan/SearchInterfaces.h"
#include "platform/Log.h"

namespace {

using Int128 = __int128;

SectorExtent ExtentOf(const CSearchedPartitionInfo* p) {
  // The record's fields are unsigned; the extent arithmetic is signed, as the ranges are.
  return SectorExtent{static_cast<int64_t>(p->u64AreaStart), static_cast<int64_t>(p->u64TotalSectors)};
}

Int128 EndOf(const SectorExtent& e) { return static_cast<Int128>(e.start) + e.length; }

// The evidence a candidate's score is made of (points, confirmations, raw matches), unbounded.
Int128 Evidence(const CSearchedPartitionInfo* c) {
  return static_cast<Int128>(c->u64Points) +
         static_cast<Int128>(CEvaluation::kConfirmationWeight) * c->u64Confirmations +
         c->u64RawMatches;
}

}  // namespace

std::string CEvaluation::Describe(const CSearchedPartitionInfo* p) {
  // The names the scan's own reports give the types ("ntfs", "fat32").
  std::string name;
  if (const char* root = GetFileSystemRootName(p->dwFileSystemType); root != nullptr) {
    for (const char* q = root; *q != '\0'; ++q)
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(*q)));
    name += " partition";
  } else {
    name = "partition of type " + std::to_string(p->dwFileSystemType);
  }
  return name + " at " + std::to_string(p->u64AreaStart) + " (" +
         std::to_string(p->u64TotalSectors) + " sectors)";
}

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
  for (CSearchedPartitionInfo* c : candidates) {
    c->refusal.clear();
    c->u64ClaimedSectors = 0;
    c->pCutBy = nullptr;
    c->pLiesIn = nullptr;
  }
  EndClaimsAtVerifiedVolumes();
  SelectCandidates(u64DeviceSectors);
  RestoreClaimsOfRefusedCutters();
  PutEvidenceFirst();
  PutBesideLast();
  bEvaluated = 1;
}

void CEvaluation::EndClaimsAtVerifiedVolumes() {
  cuts.clear();
  writtenOver.clear();
  NoteVolumesFormattedOverAtTheirStart();
  // Where a verified volume begins, nothing before it can still be going on: a guessed extent
  // (folder records reaching to the device's end) ends there, and so does a length read from a
  // boot sector that a volume with its own boot sector inside the claimed range proves wrong (a
  // volume formatted larger than its partition). Candidates scoring 0 are evidence of nothing.
  // Two kinds of volume inside a claim end nothing (see LiesInside): a volume image kept as a
  // file, in clusters the claiming volume's allocation map marks used, and an older layout or a
  // deleted image, in its free clusters, where its own structures show it reaching past.
  std::vector<uint64_t> bootStarts, verifiedStarts;
  for (const CSearchedPartitionInfo* c : candidates) {
    if (c->dScore <= 0.0 || c->u64AreaStart >= u64DeviceSectors) continue;
    if (c->dwExtentEvidence == kExtentGuessed) continue;
    verifiedStarts.push_back(c->u64AreaStart);
    if (c->dwExtentEvidence == kExtentFromBoot) bootStarts.push_back(c->u64AreaStart);
  }
  std::sort(bootStarts.begin(), bootStarts.end());
  std::sort(verifiedStarts.begin(), verifiedStarts.end());
  bootStarts.erase(std::unique(bootStarts.begin(), bootStarts.end()), bootStarts.end());
  verifiedStarts.erase(std::unique(verifiedStarts.begin(), verifiedStarts.end()),
                       verifiedStarts.end());
  std::multimap<uint64_t, CSearchedPartitionInfo*> verifiedAt;
  for (CSearchedPartitionInfo* c : candidates) {
    if (c->dScore > 0.0 && c->dwExtentEvidence != kExtentGuessed) verifiedAt.emplace(c->u64AreaStart, c);
  }
  // Later volumes first: whether a volume inside a claim ends it depends on where that volume
  // itself ends, after its own claim was ended.
  std::vector<CSearchedPartitionInfo*> byStart(candidates.begin(), candidates.end());
  std::stable_sort(byStart.begin(), byStart.end(),
                   [](const CSearchedPartitionInfo* a, const CSearchedPartitionInfo* b) {
                     return a->u64AreaStart > b->u64AreaStart;
                   });
  for (CSearchedPartitionInfo* c : byStart) {
    // A length no boot sector states, only bounded by the volume's system structures (a FAT
    // rebuilt without its boot sector, as long as its FAT can count or the device's end), ends at
    // any volume resting on its own structures, one found from its backup boot sector too; a
    // length a boot sector states, only at a volume with its own boot sector, or at a partition
    // the table lists apart from the volume's own.
    const bool bootStated = c->dwExtentEvidence == kExtentFromBoot;
    if (!bootStated && c->dwExtentEvidence != kExtentGuessed &&
        c->dwExtentEvidence != kExtentFromStructures)
      continue;
    const Int128 end = static_cast<Int128>(c->u64AreaStart) + c->u64TotalSectors;
    auto next = std::upper_bound(verifiedStarts.begin(), verifiedStarts.end(), c->u64AreaStart);
    bool listed = false;
    // Volumes without a boot sector of their own that a boot sector's claim steps over.
    std::vector<uint64_t> steppedOver;
    for (; next != verifiedStarts.end() && static_cast<Int128>(*next) < end; ++next) {
      listed = ListedApart(c, *next);
      if (listed) break;
      if (bootStated && !std::binary_search(bootStarts.begin(), bootStarts.end(), *next)) {
        steppedOver.push_back(*next);
        continue;
      }
      if (!LiesInside(c, *next, end, verifiedAt)) break;
    }
    const bool ended = next != verifiedStarts.end() && static_cast<Int128>(*next) < end;
    if (!steppedOver.empty())
      NoteVolumesWithoutBootInFreeClusters(c, steppedOver, ended ? static_cast<Int128>(*next) : end,
                                           verifiedAt);
    if (!ended) continue;
    if (listed) {
      LogInfo(
          "partition evaluation: the %s reaches past its listed partition into the one the "
          "partition table lists at %llu",
          Describe(c).c_str(), static_cast<unsigned long long>(*next));
    }
    const uint64_t claimed = c->u64TotalSectors;
    // The volume verified where the claim ends (c itself begins before that sector).
    CSearchedPartitionInfo* by = nullptr;
    for (auto [at, last] = verifiedAt.equal_range(*next); at != last && by == nullptr; ++at) {
      if (at->second != c) by = at->second;
    }
    if (by != nullptr) {
      cuts[c] = Cut{claimed, by};
      EndClaimAt(c, claimed, by);
    } else {
      c->u64TotalSectors = *next - c->u64AreaStart;
      c->cut = "claim of " + std::to_string(claimed) + " sectors ended at " + std::to_string(*next);
    }
    LogInfo("partition evaluation: the %s: %s", Describe(c).c_str(), c->cut.c_str());
    // What is left must still hold the candidate's own data area (its cluster origin): a volume
    // whose clusters begin inside the next one is no volume. An ext volume counts its blocks from
    // its first sector, and its u64StartSector is where a superblock copy was found, in 512-byte
    // sectors (a backup may lie far past the cut): what is left must hold its primary superblock.
    const bool ext = c->dwFileSystemType == kFsEXT2 || c->dwFileSystemType == kFsEXT3;
    const bool noRoom =
        ext ? 1024 / std::max<uint32_t>(c->dwSectorSize, 512) >= *next - c->u64AreaStart
            : c->u64StartSector >= c->u64AreaStart && c->u64StartSector >= *next;
    if (noRoom) {
      withoutRoom.insert(c);
      c->refusal = std::string(ext ? "its superblock would lie" : "its clusters would begin") +
                   " inside the volume at " + std::to_string(*next);
    }
  }
}

void CEvaluation::RestoreClaimsOfRefusedCutters() {
  for (const auto& [c, cut] : cuts) {
    if (c->bAccepted != 1 || cut.by == nullptr || cut.by->bAccepted == 1) continue;
    // Only a volume that another accepted volume displaced: one that lost to the claim itself,
    // or that had no evidence, leaves the cut as it was.
    auto refused = std::find_if(refusedFor.begin(), refusedFor.end(),
                                [&](const auto& r) { return r.first == cut.by; });
    if (refused == refusedFor.end() || refused->second == c) continue;
    const Int128 now = EndOf(ExtentOf(c));
    Int128 end = std::min<Int128>(static_cast<Int128>(c->u64AreaStart) + cut.claimed,
                                  static_cast<Int128>(u64DeviceSectors));
    CSearchedPartitionInfo* next = nullptr;
    for (CSearchedPartitionInfo* a : candidates) {
      if (a == c || a->bAccepted != 1) continue;
      const Int128 aEnd = EndOf(ExtentOf(a));
      // Any accepted volume the longer claim would reach into ends it.
      if (aEnd > now && static_cast<Int128>(a->u64AreaStart) < end) {
        if (static_cast<Int128>(a->u64AreaStart) < now) {
          end = now;
          break;
        }
        end = a->u64AreaStart;
        next = a;
      }
    }
    if (end <= now) continue;
    const std::string was = c->cut;
    if (next != nullptr) {
      EndClaimAt(c, cut.claimed, next);
    } else {
      c->u64TotalSectors = static_cast<uint64_t>(end - c->u64AreaStart);
      c->u64ClaimedSectors = 0;
      c->pCutBy = nullptr;
      c->cut.clear();
    }
    LogInfo("partition evaluation: the %s: its claim was %s, which got no place (%s); %s",
            Describe(c).c_str(), was.c_str(), cut.by->refusal.c_str(),
            next == nullptr ? "it is whole again" : c->cut.c_str());
  }
}

void CEvaluation::NoteVolumesFormattedOverAtTheirStart() {
  for (CSearchedPartitionInfo* newer : candidates) {
    if (newer->dScore <= 0.0 || newer->dwExtentEvidence == kExtentGuessed) continue;
    ICompleteFileSystemSearchController* newerSearch = newer->GetSearchController();
    if (newerSearch == nullptr) continue;
    const uint64_t at = newerSearch->IntactStructureSector(newer);
    if (at == UINT64_MAX || at < newer->u64AreaStart) continue;
    for (CSearchedPartitionInfo* older : candidates) {
      if (older == newer || older->u64AreaStart != newer->u64AreaStart || older->dScore <= 0.0 ||
          older->dwExtentEvidence == kExtentGuessed || innerOf.count(older) != 0)
        continue;
      // The newer volume's boot sector, read at the first sector the two share, lies where the
      // other's formatting wrote its own boot sector: the other, found there without one (from
      // its backup), was formatted first, however many of its folders still confirm it (a newer
      // volume with no files has written none over them). A volume whose boot sector or
      // superblock states its extent may keep that structure in the same sector (a superblock
      // 1024 bytes into a 4096-byte sector, past a boot sector it never wrote): nothing tells
      // which came last. Elsewhere, only a volume resting on its first structure alone (no
      // confirmation) is taken for written over. A volume found only from a later copy of its
      // superblock, its first one gone from the sectors the newer volume's own structures now
      // fill right after that boot sector (the FATs over an ext volume's superblock at byte
      // 1024), was there first: formatted last, it would keep its first superblock intact.
      const bool headLost = at == older->u64AreaStart &&
                            older->dwExtentEvidence == kExtentFromBoot &&
                            HeadLostUnder(older, newer);
      if (at == older->u64AreaStart ? older->dwExtentEvidence == kExtentFromBoot && !headLost
                                    : older->u64Confirmations != 0)
        continue;
      // Another searcher's: a volume of another kind.
      ICompleteFileSystemSearchController* olderSearch = older->GetSearchController();
      if (olderSearch == nullptr || olderSearch == newerSearch ||
          static_cast<Int128>(at) >= EndOf(ExtentOf(older)))
        continue;
      // Had the older volume been made last, its own structures would be there now; its
      // allocation map is not asked, as it may lie in what the newer volume wrote.
      if (!headLost && olderSearch->KeepsStructureAt(older, at) != 1) continue;
      writtenOver.emplace(older, newer);
      // Its folders still confirm it: the newer volume wrote its own structures over the other's
      // head and none of its files over them (or only some). The other is no current volume, yet
      // its files are still on the disk: it is offered beside the newer one, read through the
      // newer one's map, its files partial where that map uses their clusters.
      if (at == older->u64AreaStart && older->u64Confirmations != 0) {
        innerOf.emplace(older, Inner{newer, Inner::kFree, true});
        LogInfo(
            "partition evaluation: the %s, found without its boot sector where the %s keeps an "
            "intact one, keeps folders of its own: an older layout, read through that volume's map",
            Describe(older).c_str(), Describe(newer).c_str());
        continue;
      }
      innerOf.emplace(older, Inner{newer, Inner::kOlderLayout});
      LogInfo(
          "partition evaluation: the %s is an older layout: the %s, formatted over it, keeps an "
          "intact structure at sector %llu, where its own structures belong",
          Describe(older).c_str(), Describe(newer).c_str(), static_cast<unsigned long long>(at));
    }
  }
}

void CEvaluation::NoteVolumesWithoutBootInFreeClusters(
    CSearchedPartitionInfo* holder, const std::vector<uint64_t>& starts, Int128 holderEnd,
    const std::multimap<uint64_t, CSearchedPartitionInfo*>& verifiedAt) {
  // A volume found without its boot sector (from its backup, its FAT copies, its $MFT and mirror)
  // ends no claim a boot sector states, yet left alone it would take its place by score and push
  // the holder out. Lying wholly inside the claim, beginning in a cluster the holder's map leaves
  // free, with the holder using sectors past it, it is an older layout or a deleted image in the
  // holder's range, and its first sector, where its boot sector belonged, was written over since:
  // whatever did so (the holder's files, deleted since) may have written over its files too. It
  // waits for the holder and is offered beside it, read through the holder's map, its files
  // partial. A volume the table lists where the holder's own start is not listed is the current
  // layout, and is left as it was.
  ICompleteFileSystemSearchController* searcher = holder->GetSearchController();
  if (searcher == nullptr) return;
  const bool holderListed = ListedAt(holder->u64AreaStart);
  for (const uint64_t start : starts) {
    if (static_cast<Int128>(start) >= holderEnd) break;
    if (ListedAt(start) && !holderListed) continue;
    for (auto [at, last] = verifiedAt.equal_range(start); at != last; ++at) {
      CSearchedPartitionInfo* c = at->second;
      if (c == holder || c->dwExtentEvidence == kExtentFromBoot || innerOf.count(c) != 0) continue;
      const Int128 end = EndOf(ExtentOf(c));
      if (end <= static_cast<Int128>(start) || end > holderEnd) continue;
      const auto innerEnd = static_cast<uint64_t>(end);
      if (searcher->SectorInUse(holder, start) != 0) continue;
      // A claim a later volume's boot sector ended is that of a holder formatted larger than its
      // partition: using nothing from the volume's start on (its files all before it), the volume
      // is the next partition after it, its files its own, and it is offered beside the holder.
      if (holderEnd < EndOf(ExtentOf(holder)) &&
          searcher->UsesSectorsIn(holder, start, UINT64_MAX) == 0) {
        innerOf.emplace(c, Inner{holder, Inner::kFree, false});
        LogInfo(
            "partition evaluation: the %s, found without its boot sector, begins in the %s "
            "past every sector it uses: offered beside it",
            Describe(c).c_str(), Describe(holder).c_str());
        continue;
      }
      if (searcher->UsesSectorsIn(holder, innerEnd, UINT64_MAX) != 1) continue;
      innerOf.emplace(c, Inner{holder, Inner::kFree, true});
      LogInfo(
          "partition evaluation: the %s, found without its boot sector, begins in a free cluster "
          "of the %s, which uses sectors past it: an older layout, read through that volume's map",
          Describe(c).c_str(), Describe(holder).c_str());
    }
  }
}

bool CEvaluation::LiesInside(CSearchedPartitionInfo* holder, uint64_t start, Int128 holderEnd,
                             const std::multimap<uint64_t, CSearchedPartitionInfo*>& verifiedAt) {
  // The rules are judged in this order, and the first that answers settles it: the partition
  // table; an older layout already found written over; the inner volume's first sector in the
  // holder's used clusters (the holder written over, or an image kept as a file); then, in its
  // free clusters, for each inner volume: the holder itself out of place (StraddlesFromBefore) or
  // written before it (FormattedAfter), the holder's structures past it, a copy of the holder's in
  // its used clusters, the inner volume straddling the holder's end (StraddlesBoth,
  // StraddlesIntoRebuilt), a rebuilt holder's FAT, and last its evidence against the holder's.
  // The order matters because one disk fits several of these: stronger evidence goes first, and a
  // rule that finds the holder out of place goes before those that take what the holder uses past
  // the inner volume for proof of its claim, which an older holder's own files would give as well.
  // A volume at a partition the table lists is the current layout: the claim of one the table
  // does not list (an older layout's remnant, a deleted partition) ends there, whatever lies in
  // its free clusters.
  if (ListedAt(start) && !ListedAt(holder->u64AreaStart)) return false;
  ICompleteFileSystemSearchController* searcher = holder->GetSearchController();
  if (searcher == nullptr) return false;
  std::vector<const CSearchedPartitionInfo*> inside;
  for (auto [at, last] = verifiedAt.equal_range(start); at != last; ++at) {
    if (at->second != holder) inside.push_back(at->second);
  }
  if (inside.empty()) return false;
  // An older layout another volume was formatted over (judged first: later volumes come first)
  // ends nothing it begins inside, though its superblock or boot sector left in the holder's free
  // clusters reaches past the holder's end: the holder keeps its whole claim, and the older
  // layout is offered nowhere the holder is.
  if (std::all_of(inside.begin(), inside.end(),
                  [&](const CSearchedPartitionInfo* c) { return writtenOver.count(c) != 0; })) {
    for (const CSearchedPartitionInfo* c : inside)
      innerOf.emplace(c, Inner{holder, Inner::kOlderLayout});
    return true;
  }
  const uint64_t claimEnd =
      holderEnd > static_cast<Int128>(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(holderEnd);
  // Inside the partition the table lists for the holder, a volume the table does not list is no
  // next partition: what it reaches past that partition's end is no question of the holder's.
  Int128 keptTo = -1;
  for (const SectorExtent& e : listedPartitions) {
    if (e.start >= 0 && e.length > 0 && static_cast<uint64_t>(e.start) == holder->u64AreaStart &&
        static_cast<Int128>(start) < EndOf(e) && !ListedAt(start))
      keptTo = EndOf(e);
  }
  const auto endOf = [&](const CSearchedPartitionInfo* c) {
    const Int128 end = static_cast<Int128>(c->u64AreaStart) + c->u64TotalSectors;
    return keptTo >= 0 && end > keptTo ? keptTo : end;
  };
  const int used = searcher->SectorInUse(holder, start);
  if (used == 1) {
    // The holder's used clusters keep the inner volume's first sector intact, yet the inner
    // volume, its own structures confirmed, ends in the holder's free clusters: no file of the
    // holder keeps it as an image (that would fill its range), so the holder's clusters there
    // were written over when the inner volume was formatted, and the holder is the older layout.
    // The inner volume ends its claim. Not so inside the partition the table lists for the
    // holder, where the inner volume has no partition of its own: the holder was formatted into
    // that partition, and a small file's cluster keeps what lay past its last byte (an older
    // layout's superblock) as intact as a volume formatted later would.
    for (const CSearchedPartitionInfo* c : inside) {
      if (keptTo >= 0) break;
      if (c->u64Confirmations == 0) continue;
      const Int128 innerEnd = std::min(endOf(c), holderEnd);
      if (innerEnd <= static_cast<Int128>(start) + 1) continue;
      if (searcher->SectorInUse(holder, static_cast<uint64_t>(innerEnd - 1)) != 0) continue;
      writtenOver.emplace(holder, c);
      LogInfo(
          "partition evaluation: the %s is an older layout: the %s, formatted over it, has "
          "its first sector in its used clusters and ends in its free ones",
          Describe(holder).c_str(), Describe(c).c_str());
      return false;
    }
    // A volume image kept as a file: its own clusters are the holder's, so it ends inside. The
    // partition the table lists for the holder is the holder's to its end: the sectors its
    // cluster-rounded length leaves over there (its boot sector's copy) are no other volume's.
    const Int128 ownEnd = std::max(holderEnd, keptTo);
    for (const CSearchedPartitionInfo* c : inside) {
      if (endOf(c) > ownEnd) return false;
    }
    // An image still kept as a file keeps its own first superblock or boot sector at its start.
    // One found only from a later copy, its start in a used cluster that now holds something
    // else, was deleted and its clusters given to newer files: it is read through the holder's
    // map, its files partial where the holder uses its clusters, never whole as the holder's
    // bytes.
    const bool deleted = std::all_of(inside.begin(), inside.end(), StartLost);
    for (const CSearchedPartitionInfo* c : inside) {
      if (deleted) {
        innerOf.emplace(c, Inner{holder, Inner::kFree, true});
        LogInfo(
            "partition evaluation: the %s, found only from a copy of its structures, begins in a "
            "used cluster of the %s that no longer holds its start: a deleted image written over, "
            "read through that volume's map",
            Describe(c).c_str(), Describe(holder).c_str());
        continue;
      }
      innerOf.emplace(c, Inner{holder, Inner::kHeld, ReachedPast(c, holderEnd)});
    }
    return true;
  }
  // In free clusters: an older layout, a deleted image, or the next partition after a volume
  // formatted larger than its own. Only the holder's own structures past the inner volume (used
  // clusters there, the copy of its boot sector in its last sector) tell the first two apart
  // from the third.
  // A volume wholly inside a claim that the holder's own structures size to its whole length (its
  // FAT, allocation bitmap or group descriptors, not its boot sector's length alone) ends nothing
  // either: the next partition after a volume formatted larger than its own begins inside the
  // claim but reaches past its end.
  int sized = -2;
  std::set<const CSearchedPartitionInfo*> straddlers;
  std::map<const CSearchedPartitionInfo*, const CSearchedPartitionInfo*> rebuiltAfter;
  for (const CSearchedPartitionInfo* c : inside) {
    // A claim within the partition the table lists for it is the current layout's, where the
    // holder's map has the inner volume in its free clusters; so is one the table ends there.
    if (keptTo >= 0 && (holderEnd <= keptTo || EndsAtNextListed(holder, keptTo, holderEnd)) &&
        used == 0)
      continue;
    const Int128 innerEnd = endOf(c);
    // Where the map cannot be read (a damaged run list of it), only the copy of the boot sector
    // at the claim's end can show the claim reaching past a volume wholly inside it.
    if (used != 0 && innerEnd > holderEnd) return false;
    // Reaching past the claim's end over all the holder keeps past its start but the copy of the
    // holder's boot sector there, it may be the holder that is out of place (see
    // StraddlesFromBefore): it then ends the claim.
    if (innerEnd > holderEnd && StraddlesFromBefore(holder, c, claimEnd)) return false;
    // Reaching past the claim's end with a copy of its own structures in the holder's used
    // clusters, it was formatted after the holder (see FormattedAfter): it ends the claim.
    if (innerEnd > holderEnd && FormattedAfter(holder, c, innerEnd)) return false;
    const uint64_t from = innerEnd < holderEnd ? static_cast<uint64_t>(innerEnd) : claimEnd - 1;
    if (searcher->UsesSectorsIn(holder, used != 0 ? claimEnd - 1 : from, UINT64_MAX) == 1) continue;
    // A copy of the holder's own structures found intact in clusters the inner volume's map marks
    // used (a backup superblock in its log file): the holder was written after the inner volume
    // was formatted, which is then an older layout, however far past the holder its claim reaches.
    if (used == 0 && KeepsCopyInUsedOf(holder, c, innerEnd)) continue;
    // Ended itself by the next volume's boot sector at or past the holder's end, it straddles
    // both: an older layout the holder and that volume were formatted over (see StraddlesBoth).
    if (used == 0 && StraddlesBoth(holder, c, holderEnd)) {
      straddlers.insert(c);
      continue;
    }
    // The same where the volume after the holder, at its end, lies wholly inside this one's
    // claim, taken so far for an older layout in its free clusters (see StraddlesIntoHeld).
    // The volume after the holder then stands on its own: it leaves c's hold here, at once, and
    // stays released even where another volume beginning here goes on to end the holder's claim.
    if (used == 0) {
      if (const CSearchedPartitionInfo* after = StraddlesIntoHeld(holder, c, holderEnd)) {
        innerOf.erase(after);
        straddlers.insert(c);
        rebuiltAfter[c] = after;
        continue;
      }
    }
    // The same where the volume after the holder lost its boot sector and was rebuilt from its
    // own structures, at the holder's end or the aligned boundary after it (see
    // StraddlesIntoRebuilt).
    if (used == 0) {
      if (const CSearchedPartitionInfo* after =
              StraddlesIntoRebuilt(holder, c, holderEnd, verifiedAt)) {
        straddlers.insert(c);
        rebuiltAfter[c] = after;
        continue;
      }
    }
    // A holder rebuilt without its boot sector, its claim only as far as its FAT can count, whose
    // FAT still needs it to reach past the inner volume's first sector (see LeastSectors): the
    // inner volume, ending inside that claim, is no partition after it but lies in its free
    // clusters.
    if (used == 0 && innerEnd <= holderEnd && holder->dwExtentEvidence == kExtentFromStructures) {
      const uint64_t least = searcher->LeastSectors(holder);
      if (least != 0 && static_cast<Int128>(holder->u64AreaStart) + least > start) continue;
    }
    // A holder resting on one structure alone, or an inner volume with far more evidence than
    // its holder, is more likely an older layout's remnant around the current volume.
    if (innerEnd > holderEnd || holder->u64Confirmations == 0 || Evidence(c) / 4 > Evidence(holder))
      return false;
    if (sized == -2) sized = searcher->ConfirmsExtent(holder);
    if (sized != 1) return false;
  }
  if (used != 0) {
    // Whether the holder has written into it cannot be told: it is not offered.
    for (const CSearchedPartitionInfo* c : inside)
      innerOf.emplace(c, Inner{holder, Inner::kUnknown});
    return true;
  }
  for (const CSearchedPartitionInfo* c : inside) {
    // A straddling older layout is read through the holder's map, its files partial where the
    // holder has written into it since.
    if (straddlers.count(c) != 0) {
      innerOf.emplace(c, Inner{holder, Inner::kFree, true});
      LogInfo(
          "partition evaluation: the %s begins in a free cluster of the %s, whose own "
          "structures hold its claim across it, and reaches past its end into the %s: an older "
          "layout, read through the map of the first",
          Describe(c).c_str(), Describe(holder).c_str(),
          Describe(c->pCutBy != nullptr ? c->pCutBy : rebuiltAfter[c]).c_str());
      continue;
    }
    // Where the holder has written into the inner volume since, its files may hold the holder's
    // bytes: it is offered only when the holder's map leaves all of it free.
    const Int128 innerEnd = endOf(c);
    const uint64_t to = innerEnd < holderEnd ? static_cast<uint64_t>(innerEnd) : claimEnd;
    const int written = searcher->UsesSectorsIn(holder, c->u64AreaStart, to);
    innerOf.emplace(c, Inner{holder, written == 0 ? Inner::kFree : Inner::kWrittenOver,
                             ReachedPast(c, holderEnd)});
  }
  return true;
}

bool CEvaluation::StraddlesBoth(CSearchedPartitionInfo* holder, const CSearchedPartitionInfo* c,
                                Int128 holderEnd) const {
  // The inner volume's claim, stated by its own boot sector, reached past the holder's end and
  // was ended by a volume whose boot sector stands at or past that end. Taken for the current
  // layout, it would be the next partition after a holder formatted larger than its own, and
  // itself formatted larger than its own, over the volume after it: two lengths their boot
  // sectors state proven wrong. Taken for an older layout, the holder and the volume after it
  // are as their boot sectors state, back to back, and only it is out of place. The inner
  // volume's first sector lying in a cluster the holder's map leaves free (where the holder never
  // wrote, as an older boot sector can stay), the holder's own structures settle it: sectors it
  // uses past that first sector, before its end (its structures and files, there now), or its
  // FAT, allocation bitmap or group descriptors sized for its whole claim.
  if (c->dwExtentEvidence != kExtentFromBoot || holder->dwExtentEvidence != kExtentFromBoot)
    return false;
  const CSearchedPartitionInfo* next = c->pCutBy;
  if (next == nullptr || next->dwExtentEvidence != kExtentFromBoot || next->dScore <= 0.0 ||
      static_cast<Int128>(next->u64AreaStart) < holderEnd ||
      static_cast<Int128>(c->u64AreaStart) + c->u64ClaimedSectors <= holderEnd)
    return false;
  ICompleteFileSystemSearchController* searcher = holder->GetSearchController();
  if (searcher == nullptr || holderEnd > static_cast<Int128>(UINT64_MAX)) return false;
  // A volume wholly between the holder's end and `next`'s start that the inner volume holds in its
  // free clusters, its own structures sized across it (an older layout of its own, so taken), is
  // the volume after the holder: the inner volume then reaches across the holder's tail, that
  // volume whole and `next`'s head, as a volume formatted over all three would, and the holder and
  // `next` are no neighbours whose boot sectors it was left between. Not so where the inner
  // volume is the neighbour of an older volume the holder was formatted over at its start (see
  // FollowsOlderAtStart): it is of that older layout, and so the volume it holds is the later.
  const bool olderNeighbour = FollowsOlderAtStart(c) == holder;
  for (const auto& [n, in] : innerOf) {
    if (!olderNeighbour && in.holder == c && in.kind == Inner::kFree && !in.olderLayout &&
        static_cast<Int128>(n->u64AreaStart) >= holderEnd &&
        EndOf(ExtentOf(n)) <= static_cast<Int128>(next->u64AreaStart))
      return false;
  }
  return searcher->UsesSectorsIn(holder, c->u64AreaStart, static_cast<uint64_t>(holderEnd)) == 1 ||
         searcher->ConfirmsExtent(holder) == 1;
}

const CSearchedPartitionInfo* CEvaluation::StraddlesIntoRebuilt(
    CSearchedPartitionInfo* holder, const CSearchedPartitionInfo* c, Int128 holderEnd,
    const std::multimap<uint64_t, CSearchedPartitionInfo*>& verifiedAt) {
  // As StraddlesBoth, where the volume after the holder has lost its boot sector: rebuilt from its
  // own structures (its FATs and folders, or an exFAT's backup boot sector), it ends no claim a
  // boot sector states, so nothing ended the inner volume's. Beginning where the holder's stated
  // length ends, or at the 1 MiB boundary partitions are aligned to that follows that end, inside
  // the inner volume's claim, with clusters of its own in use there, it is the holder's neighbour:
  // the inner volume, beginning in a cluster the holder's map leaves free and reaching across
  // both, is the older layout they were formatted over, once the holder's own structures hold its
  // claim across the inner volume's first sector.
  // A holder rebuilt without its boot sector states no length, but one whose own structures size
  // it for its whole claim (a FAT sized by its formatter to end at the volume after it) ends
  // where they say, as one its boot sector states does.
  ICompleteFileSystemSearchController* searcher = holder->GetSearchController();
  if (c->dwExtentEvidence != kExtentFromBoot || searcher == nullptr ||
      holderEnd > static_cast<Int128>(UINT64_MAX))
    return nullptr;
  const bool sized =
      holder->dwExtentEvidence == kExtentFromStructures && searcher->ConfirmsExtent(holder) == 1;
  if (holder->dwExtentEvidence != kExtentFromBoot && !sized) return nullptr;
  const auto at = static_cast<uint64_t>(holderEnd);
  const uint64_t claimed = c->pCutBy != nullptr && c->u64ClaimedSectors > c->u64TotalSectors
                               ? c->u64ClaimedSectors
                               : c->u64TotalSectors;
  const Int128 claimEnd = static_cast<Int128>(c->u64AreaStart) + claimed;
  if (claimEnd <= holderEnd || claimEnd > static_cast<Int128>(UINT64_MAX)) return nullptr;
  const uint64_t alignment = (uint64_t{1} << 20) / std::max<uint32_t>(holder->dwSectorSize, 512);
  const uint64_t aligned = at / alignment + 1;
  const uint64_t latest = aligned > UINT64_MAX / alignment ? UINT64_MAX : aligned * alignment;
  const CSearchedPartitionInfo* after = nullptr;
  for (auto it = verifiedAt.lower_bound(at); it != verifiedAt.end() && after == nullptr; ++it) {
    CSearchedPartitionInfo* n = it->second;
    if (n->u64AreaStart > latest || static_cast<Int128>(n->u64AreaStart) >= claimEnd) break;
    // Between the holder's end and that boundary, only where the boundary is: the first 1 MiB
    // boundary after the holder's end, or that end itself.
    if (n->u64AreaStart != at && n->u64AreaStart != latest) continue;
    if (n == holder || n == c || n->dScore <= 0.0 || n->dwExtentEvidence != kExtentFromStructures)
      continue;
    ICompleteFileSystemSearchController* own = n->GetSearchController();
    if (own != nullptr &&
        own->UsesSectorsIn(n, n->u64AreaStart, static_cast<uint64_t>(claimEnd)) == 1)
      after = n;
  }
  if (after == nullptr) return nullptr;
  return searcher->UsesSectorsIn(holder, c->u64AreaStart, at) == 1 ||
                 searcher->ConfirmsExtent(holder) == 1
             ? after
             : nullptr;
}

bool CEvaluation::StraddlesFromBefore(CSearchedPartitionInfo* holder,
                                      const CSearchedPartitionInfo* next, uint64_t claimEnd) const {
  // The holder's claim, stated by its boot sector, reaches across the start of `next`, whose own
  // boot sector states a claim reaching past the holder's end, and the holder begins inside the
  // claim of a volume before it whose boot sector states an end at `next`'s start, or short of it
  // by less than the 1 MiB partitions are aligned to. Taken for the current layout, the holder
  // would be the next partition after a volume formatted larger than its own, and `next` an older
  // layout in its free clusters that happens to begin where that volume's stated length ends.
  // Taken for an older layout, the volume before it and `next` stand back to back as their boot
  // sectors state, and only the holder is out of place: it straddles the one's end and the
  // other's start (see StraddlesBoth, which then offers it beside the volume before it). That is
  // the reading where nothing of the holder's lies past `next`'s start but the copy of its boot
  // sector at its claim's end (its files and structures all before: an older boot sector copy
  // stays in free clusters as easily as an older boot sector), the holder begins in a cluster
  // the earlier volume's map leaves free, and that volume's own structures hold its claim across
  // the holder's start: sectors it uses past it, or its FAT, allocation bitmap or group
  // descriptors sized for its whole claim. The holder's boot sector's copy must lie where `next`'s
  // map leaves clusters free, and a holder the table lists where it does not list `next` is the
  // current layout. An earlier volume that is itself the neighbour of an older volume formatted
  // over at its start (see FollowsOlderAtStart) is of the older layout and holds no claim here.
  // The holder may keep more past `next`'s start (an NTFS's $MFTMirr and $LogFile in the middle
  // of the volume, files) where the two maps do not clash: every sector the holder uses there in
  // clusters `next`'s map leaves free, and every sector `next` uses inside the holder's claim in
  // clusters the holder's map leaves free. Both readings then fit every byte, but they do not lose
  // alike: taken for the older layout, the holder is offered beside the earlier volume and read
  // where `next` leaves it free, which is all it uses, and the other two are whole; taken for the
  // current layout when it is not, the earlier volume is cut at the holder and `next`, a current
  // volume, is offered nowhere. A clash, or a map that cannot tell, keeps the holder current.
  const uint64_t start = next->u64AreaStart;
  if (holder->dwExtentEvidence != kExtentFromBoot || next->dwExtentEvidence != kExtentFromBoot ||
      claimEnd <= start + 1 || (ListedAt(holder->u64AreaStart) && !ListedAt(start)))
    return false;
  ICompleteFileSystemSearchController* own = holder->GetSearchController();
  if (own == nullptr) return false;
  const int keepsPast = own->UsesSectorsIn(holder, start, claimEnd - 1);
  if (keepsPast != 0 && keepsPast != 1) return false;
  // The copy lies in the claim's last sector or in the cluster-rounded rest after it; found in
  // clusters `next`'s map marks used, it was written after `next` was formatted.
  ICompleteFileSystemSearchController* nexts = next->GetSearchController();
  const uint64_t rest = std::max<uint32_t>(holder->dwSectorsPerCluster, 1);
  if (nexts == nullptr || claimEnd > UINT64_MAX - rest ||
      nexts->UsesSectorsIn(const_cast<CSearchedPartitionInfo*>(next), claimEnd - 1,
                           claimEnd + rest) != 0)
    return false;
  const uint64_t alignment = (uint64_t{1} << 20) / std::max<uint32_t>(holder->dwSectorSize, 512);
  for (CSearchedPartitionInfo* before : candidates) {
    if (before == holder || before == next || before->dScore <= 0.0 ||
        before->dwExtentEvidence != kExtentFromBoot ||
        before->u64AreaStart >= holder->u64AreaStart || writtenOver.count(before) != 0 ||
        innerOf.count(before) != 0)
      continue;
    const Int128 end = EndOf(ExtentOf(before));
    if (end <= static_cast<Int128>(holder->u64AreaStart) || end > static_cast<Int128>(start) ||
        static_cast<Int128>(start) - end >= static_cast<Int128>(alignment))
      continue;
    ICompleteFileSystemSearchController* its = before->GetSearchController();
    if (its == nullptr || its->SectorInUse(before, holder->u64AreaStart) != 0 ||
        FollowsOlderAtStart(before) != nullptr)
      continue;
    if (FollowsVolumeCutBy(holder, before) || FollowsVolumeInside(holder, before)) return false;
    if (its->UsesSectorsIn(before, holder->u64AreaStart, static_cast<uint64_t>(end)) == 1 ||
        its->ConfirmsExtent(before) == 1) {
      if (KeepsMoreBackToBack(holder, next, claimEnd, before)) return false;
      if (keepsPast == 0) {
        LogInfo(
            "partition evaluation: the %s begins in a free cluster of the %s, whose own "
            "structures hold its claim across it, and keeps nothing but its boot sector's copy "
            "past the start of the %s, where that claim ends: an older layout straddling both",
            Describe(holder).c_str(), Describe(before).c_str(), Describe(next).c_str());
        return true;
      }
      // The two maps' answer is the same whichever earlier volume holds the claim. Where they
      // clash, one wrote over the other: a holder beginning where the stated claim of an older
      // layout's volume, written over at its start, ends is that volume's neighbour, of its
      // layout, and it is `next` that wrote over it.
      const CSearchedPartitionInfo* older = nullptr;
      if (!UsesOnlyFreeOf(holder, next, start, claimEnd - 1) ||
          !UsesOnlyFreeOf(const_cast<CSearchedPartitionInfo*>(next), holder, start, claimEnd)) {
        older = FollowsWrittenOver(holder);
        if (older == nullptr) return false;
        LogInfo(
            "partition evaluation: the %s begins in a free cluster of the %s, whose own "
            "structures hold its claim across it, and where the %s, an older layout, ends: of "
            "that layout, it was written over by the %s, where that claim ends, and straddles both",
            Describe(holder).c_str(), Describe(before).c_str(), Describe(older).c_str(),
            Describe(next).c_str());
        return true;
      }
      LogInfo(
          "partition evaluation: the %s begins in a free cluster of the %s, whose own structures "
          "hold its claim across it, and keeps what it uses past the start of the %s, where that "
          "claim ends, in that volume's free clusters, as that volume keeps what it uses inside "
          "it in its free ones: an older layout straddling both",
          Describe(holder).c_str(), Describe(before).c_str(), Describe(next).c_str());
      return true;
    }
  }
  return false;
}

bool CEvaluation::KeepsMoreBackToBack(const CSearchedPartitionInfo* holder,
                                      const CSearchedPartitionInfo* next, uint64_t claimEnd,
                                      const CSearchedPartitionInfo* before) const {
  // The holder read as an older layout straddling `before`'s end and `next`'s start has a mirror
  // reading where `next` holds in its free clusters (or where the two maps keep apart: see
  // KeepsApartInside) a volume its boot sector states beginning at the holder's stated end, or
  // the 1 MiB boundary after it: `next` then straddles the holder's end and that volume's start
  // just as well (see StraddlesIntoHeld). Each reading keeps one pair back to back as their boot
  // sectors state and takes one volume for an older layout; the bytes on the disk fit both. The
  // pair with more evidence of its own (folders that confirm it) is the current layout.
  const uint64_t alignment = (uint64_t{1} << 20) / std::max<uint32_t>(holder->dwSectorSize, 512);
  const uint64_t aligned = claimEnd / alignment + 1;
  const uint64_t latest = aligned > UINT64_MAX / alignment ? UINT64_MAX : aligned * alignment;
  for (const auto& [n, in] : innerOf) {
    if (in.holder != next || in.olderLayout || n == holder || n == before || n->dScore <= 0.0 ||
        n->dwExtentEvidence != kExtentFromBoot ||
        (n->u64AreaStart != claimEnd && n->u64AreaStart != latest))
      continue;
    if (in.kind != Inner::kFree && (in.kind != Inner::kWrittenOver || !KeepsApartInside(next, n)))
      continue;
    if (Evidence(holder) + Evidence(n) <= Evidence(before) + Evidence(next)) continue;
    LogInfo(
        "partition evaluation: the %s begins in a free cluster of the %s and reaches past its "
        "end into the %s, which holds the %s at its end in its free clusters: the first and the "
        "last, back to back, have more evidence of their own than the other two, and the third is "
        "the older layout",
        Describe(holder).c_str(), Describe(before).c_str(), Describe(next).c_str(),
        Describe(n).c_str());
    return true;
  }
  return false;
}

const CSearchedPartitionInfo* CEvaluation::StraddlesIntoHeld(CSearchedPartitionInfo* holder,
                                                             const CSearchedPartitionInfo* c,
                                                             Int128 holderEnd) const {
  // As StraddlesBoth, where the volume after the holder, its boot sector at the holder's stated
  // end (or the 1 MiB boundary after it), ends no earlier than the inner volume's claim: nothing
  // cut the inner volume's claim, which took that volume for an older layout in its free
  // clusters. Taken for the current layout, the inner volume would be the next partition after a
  // holder formatted larger than its own; taken for an older layout, the holder and the volume
  // after it stand back to back as both boot sectors state. The holder's own structures across
  // the inner volume's first sector settle it; the caller then releases the volume after it to
  // stand on its own. A holder without its boot sector (a FAT32 found from its backup) ends where
  // its own structures, sized for its whole claim, say, as one its boot sector states does (see
  // StraddlesIntoRebuilt).
  ICompleteFileSystemSearchController* searcher = holder->GetSearchController();
  if (c->dwExtentEvidence != kExtentFromBoot || searcher == nullptr ||
      holderEnd > static_cast<Int128>(UINT64_MAX))
    return nullptr;
  const bool sized =
      holder->dwExtentEvidence == kExtentFromStructures && searcher->ConfirmsExtent(holder) == 1;
  if (holder->dwExtentEvidence != kExtentFromBoot && !sized) return nullptr;
  const auto at = static_cast<uint64_t>(holderEnd);
  const uint64_t alignment = (uint64_t{1} << 20) / std::max<uint32_t>(holder->dwSectorSize, 512);
  const uint64_t aligned = at / alignment + 1;
  const uint64_t latest = aligned > UINT64_MAX / alignment ? UINT64_MAX : aligned * alignment;
  const CSearchedPartitionInfo* after = nullptr;
  // The inner volume's claim, as its boot sector states it, reaching on across the whole of that
  // volume (held in its free clusters by its own structures) into a volume beyond it that ended
  // the claim: no older layout straddling the two, as a volume formatted over all of them would
  // lie just so; unless it is the neighbour of an older volume the holder was formatted over at
  // its start (see FollowsOlderAtStart). Where nothing beyond ended the claim, its tail lies past
  // that volume's end in room no volume states, as the partition of a volume formatted smaller
  // than it leaves, and settles nothing.
  const uint64_t claimed = c->pCutBy != nullptr && c->u64ClaimedSectors > c->u64TotalSectors
                               ? c->u64ClaimedSectors
                               : c->u64TotalSectors;
  const Int128 claimEnd = static_cast<Int128>(c->u64AreaStart) + claimed;
  for (const auto& [n, in] : innerOf) {
    if (in.holder != c || in.olderLayout || n == holder || n->dScore <= 0.0 ||
        n->dwExtentEvidence != kExtentFromBoot ||
        (n->u64AreaStart != at && n->u64AreaStart != latest))
      continue;
    if (EndOf(ExtentOf(n)) < claimEnd && c->pCutBy != nullptr &&
        static_cast<Int128>(c->pCutBy->u64AreaStart) >= EndOf(ExtentOf(n)) &&
        FollowsOlderAtStart(c) != holder)
      continue;
    if (in.kind != Inner::kFree && (in.kind != Inner::kWrittenOver || !KeepsApartInside(c, n)))
      continue;
    after = n;
    break;
  }
  if (after == nullptr) return nullptr;
  if (searcher->UsesSectorsIn(holder, c->u64AreaStart, at) != 1 &&
      searcher->ConfirmsExtent(holder) != 1)
    return nullptr;
  return after;
}

bool CEvaluation::KeepsApartInside(const CSearchedPartitionInfo* c,
                                   const CSearchedPartitionInfo* n) {
  // c, taken for an older layout in the holder's free clusters, holds n wholly inside its claim,
  // and uses sectors inside n (an ext volume's block group bitmaps and inode table, kept in every
  // group): c was read as written into n since. Where every sector c uses inside n lies in
  // clusters n's map leaves free, and every sector n uses in clusters c's map leaves free, the
  // two maps do not clash and either may be the later one: c's sectors there are as well left
  // over in n's free clusters as n's are in c's. The reading that keeps n and the holder back to
  // back, both as their boot sectors state, then loses nothing; a clash, or a map that cannot
  // tell, leaves n inside c.
  auto* outer = const_cast<CSearchedPartitionInfo*>(c);
  auto* inner = const_cast<CSearchedPartitionInfo*>(n);
  const Int128 end = std::min(EndOf(ExtentOf(c)), EndOf(ExtentOf(n)));
  if (end <= static_cast<Int128>(n->u64AreaStart) || end > static_cast<Int128>(UINT64_MAX))
    return false;
  const auto to = static_cast<uint64_t>(end);
  return UsesOnlyFreeOf(outer, n, n->u64AreaStart, to) &&
         UsesOnlyFreeOf(inner, c, n->u64AreaStart, to);
}

const CSearchedPartitionInfo* CEvaluation::FollowsOlderAtStart(
    const CSearchedPartitionInfo* v) const {
  // v begins where the claim of a volume w, stated by its boot sector, ends (or at the 1 MiB
  // boundary partitions are aligned to that follows), and w begins where a volume of another kind
  // does, confirmed where w is not, whose own claim reaches across v's start: that volume was
  // formatted over w, and v, w's neighbour just as both boot sectors state, is of w's layout, the
  // older one.
  const uint64_t alignment = (uint64_t{1} << 20) / std::max<uint32_t>(v->dwSectorSize, 512);
  for (const CSearchedPartitionInfo* w : candidates) {
    if (w == v || w->dScore <= 0.0 || w->dwExtentEvidence != kExtentFromBoot ||
        w->u64Confirmations != 0 || w->u64AreaStart >= v->u64AreaStart)
      continue;
    const Int128 end = static_cast<Int128>(w->u64AreaStart) + w->u64TotalSectors;
    if (end > static_cast<Int128>(v->u64AreaStart) ||
        static_cast<Int128>(v->u64AreaStart) - end >= static_cast<Int128>(alignment))
      continue;
    for (const CSearchedPartitionInfo* over : candidates) {
      if (over == w || over == v || over->u64AreaStart != w->u64AreaStart || over->dScore <= 0.0 ||
          over->dwExtentEvidence != kExtentFromBoot || over->u64Confirmations == 0 ||
          over->GetSearchController() == w->GetSearchController() || writtenOver.count(over) != 0)
        continue;
      const uint64_t claimed =
          over->pCutBy != nullptr && over->u64ClaimedSectors > over->u64TotalSectors
              ? over->u64ClaimedSectors
              : over->u64TotalSectors;
      if (static_cast<Int128>(over->u64AreaStart) + claimed > static_cast<Int128>(v->u64AreaStart))
        return over;
    }
  }
  return nullptr;
}

const CSearchedPartitionInfo* CEvaluation::FollowsWrittenOver(
    const CSearchedPartitionInfo* v) const {
  // v begins where the claim of a volume w, stated by its boot sector or superblock, ends (or at
  // the 1 MiB boundary partitions are aligned to that follows), and w was found written over by a
  // volume formatted at its start (see NoteVolumesFormattedOverAtTheirStart): v is w's
  // neighbour just as w's own structures state, of w's layout, the older one.
  const uint64_t alignment = (uint64_t{1} << 20) / std::max<uint32_t>(v->dwSectorSize, 512);
  // The map is ordered by address: of several, the one beginning first answers, whatever the run.
  const CSearchedPartitionInfo* found = nullptr;
  for (const auto& [w, newer] : writtenOver) {
    if (w == v || w->dScore <= 0.0 || w->dwExtentEvidence != kExtentFromBoot ||
        w->u64AreaStart >= v->u64AreaStart || innerOf.count(newer) != 0 ||
        newer->u64AreaStart != w->u64AreaStart)
      continue;
    const Int128 end = EndOf(ExtentOf(w));
    if (end > static_cast<Int128>(v->u64AreaStart) ||
        static_cast<Int128>(v->u64AreaStart) - end >= static_cast<Int128>(alignment))
      continue;
    if (found == nullptr || w->u64AreaStart < found->u64AreaStart) found = w;
  }
  return found;
}

bool CEvaluation::FollowsVolumeCutBy(const CSearchedPartitionInfo* holder,
                                     const CSearchedPartitionInfo* before) const {
  // The holder begins where a volume's boot sector states its end, or at the 1 MiB boundary
  // partitions are aligned to that follows it, and `before` begins inside that volume's claim.
  // Read with `before` current and the holder out of place, that volume would have been
  // formatted larger than its partition, its claim cut at `before`; read with the holder current,
  // the two stand back to back as both boot sectors state, and `before` is the older layout in
  // that volume's free clusters. Only the second holds every length a boot sector states.
  const uint64_t alignment = (uint64_t{1} << 20) / std::max<uint32_t>(holder->dwSectorSize, 512);
  for (const CSearchedPartitionInfo* v : candidates) {
    if (v == holder || v == before || v->dScore <= 0.0 || v->dwExtentEvidence != kExtentFromBoot ||
        writtenOver.count(v) != 0 || innerOf.count(v) != 0 ||
        v->u64AreaStart >= before->u64AreaStart)
      continue;
    const uint64_t claimed = v->pCutBy != nullptr && v->u64ClaimedSectors > v->u64TotalSectors
                                 ? v->u64ClaimedSectors
                                 : v->u64TotalSectors;
    const Int128 end = static_cast<Int128>(v->u64AreaStart) + claimed;
    if (end <= static_cast<Int128>(before->u64AreaStart) ||
        end > static_cast<Int128>(holder->u64AreaStart) ||
        static_cast<Int128>(holder->u64AreaStart) - end >= static_cast<Int128>(alignment))
      continue;
    // `before` beginning in that volume's used clusters, it was formatted over it: that volume
    // is the older layout, and the length its boot sector states tells nothing.
    ICompleteFileSystemSearchController* its = v->GetSearchController();
    if (its == nullptr ||
        its->SectorInUse(const_cast<CSearchedPartitionInfo*>(v), before->u64AreaStart) != 0)
      continue;
    LogInfo(
        "partition evaluation: the %s begins where the %s ends, as its boot sector states, "
        "and the %s begins inside that claim: the first is no older layout straddling the last",
        Describe(holder).c_str(), Describe(v).c_str(), Describe(before).c_str());
    return true;
  }
  return false;
}

bool CEvaluation::FollowsVolumeInside(const CSearchedPartitionInfo* holder,
                                      const CSearchedPartitionInfo* before) const {
  // The holder begins where a volume's boot sector states its end, or at the 1 MiB boundary
  // partitions are aligned to that follows it, and that volume begins inside `before`'s claim,
  // in a cluster `before`'s map leaves free. Read with `before` holding its claim across the
  // holder, that volume and the holder would both be out of place: an older volume in `before`'s
  // free clusters whose stated end happens to fall where the holder begins, and the holder an
  // older layout straddling `before`'s end. Read with the holder current, the two stand back to
  // back as both boot sectors state, and `before` is the one out of place. The holder is then not
  // the only volume the first reading moves, and it keeps its claim.
  const uint64_t alignment = (uint64_t{1} << 20) / std::max<uint32_t>(holder->dwSectorSize, 512);
  ICompleteFileSystemSearchController* its = before->GetSearchController();
  if (its == nullptr) return false;
  for (const CSearchedPartitionInfo* v : candidates) {
    if (v == holder || v == before || v->dScore <= 0.0 || v->dwExtentEvidence != kExtentFromBoot ||
        writtenOver.count(v) != 0 || innerOf.count(v) != 0 ||
        v->u64AreaStart <= before->u64AreaStart || v->u64AreaStart >= holder->u64AreaStart)
      continue;
    const uint64_t claimed = v->pCutBy != nullptr && v->u64ClaimedSectors > v->u64TotalSectors
                                 ? v->u64ClaimedSectors
                                 : v->u64TotalSectors;
    const Int128 end = static_cast<Int128>(v->u64AreaStart) + claimed;
    if (end > static_cast<Int128>(holder->u64AreaStart) ||
        static_cast<Int128>(holder->u64AreaStart) - end >= static_cast<Int128>(alignment))
      continue;
    if (its->SectorInUse(const_cast<CSearchedPartitionInfo*>(before), v->u64AreaStart) != 0)
      continue;
    LogInfo(
        "partition evaluation: the %s begins where the %s ends, as its boot sector states, "
        "and that volume lies in a free cluster of the %s: the first is no older layout "
        "straddling the last",
        Describe(holder).c_str(), Describe(v).c_str(), Describe(before).c_str());
    return true;
  }
  return false;
}

bool CEvaluation::UsesOnlyFreeOf(CSearchedPartitionInfo* a, const CSearchedPartitionInfo* b,
                                 uint64_t first, uint64_t end) {
  // Beyond so many runs (a volume in heavy use, each run a question of b's map) nothing is told.
  constexpr size_t kMaxRuns = 1024;
  ICompleteFileSystemSearchController* own = a->GetSearchController();
  ICompleteFileSystemSearchController* its = b->GetSearchController();
  if (own == nullptr || its == nullptr || end <= first) return false;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  if (own->UsedRunsIn(a, first, end, kMaxRuns, &runs) != 1) return false;
  return std::all_of(runs.begin(), runs.end(), [&](const std::pair<uint64_t, uint64_t>& r) {
    return r.first < r.second &&
           its->UsesSectorsIn(const_cast<CSearchedPartitionInfo*>(b), r.first, r.second) == 0;
  });
}

bool CEvaluation::FormattedAfter(CSearchedPartitionInfo* holder, const CSearchedPartitionInfo* c,
                                 Int128 innerEnd) {
  // c begins in a cluster the holder's map leaves free and reaches past the holder's end, both
  // claims stated by boot sectors. Taken for an older layout in the holder's free clusters, c was
  // there before the holder was formatted, and whatever the holder's map marks used was written
  // since: a copy of c's own structures found intact in such a cluster (an ext volume's backup
  // superblock and group descriptors inside an NTFS's $LogFile, which its formatting fills) was
  // written after the holder, and c is the later volume, the holder an older layout reaching
  // across c's start. So does a folder of c's found intact in the holder's used clusters, which
  // the holder's files would have written over, and so do the holder's own structures found
  // written over where c's map marks clusters used, intact where it leaves them free (see
  // WroteOverStructuresOf). A volume image kept as a file lies in used clusters from its first
  // sector and within the holder's claim; where the holder keeps a copy of its own in c's used
  // clusters as well, the two copies contradict each other and settle nothing.
  if (c->dwExtentEvidence != kExtentFromBoot || holder->dwExtentEvidence != kExtentFromBoot ||
      c->u64AreaStart <= holder->u64AreaStart)
    return false;
  const Int128 holderEnd = static_cast<Int128>(holder->u64AreaStart) + holder->u64TotalSectors;
  auto* inner = const_cast<CSearchedPartitionInfo*>(c);
  if (KeepsCopyInUsedOf(holder, c, innerEnd)) return false;
  if (KeepsCopyInUsedOf(inner, holder, holderEnd) || KeepsFolderInUsedOf(inner, holder)) {
    LogInfo(
        "partition evaluation: the %s reaches past the end of the %s and keeps structures of its "
        "own intact in that volume's used clusters: formatted after it, it ends its claim",
        Describe(c).c_str(), Describe(holder).c_str());
    return true;
  }
  if (!WroteOverStructuresOf(inner, holder)) return false;
  LogInfo(
      "partition evaluation: the %s reaches past the end of the %s, whose own structures are "
      "written over where its map marks clusters used and intact where it leaves them free: "
      "formatted after it, it ends its claim",
      Describe(c).c_str(), Describe(holder).c_str());
  return true;
}

bool CEvaluation::WroteOverStructuresOf(CSearchedPartitionInfo* inner,
                                        const CSearchedPartitionInfo* holder) {
  // The holder's structures that its own live records place past the inner volume's first sector
  // and inside its claim, in clusters its map marks used (an NTFS's folder index blocks): had the
  // holder been formatted over the inner volume, each would have been written after it and be
  // intact wherever it lies. Found holding other bytes where the inner volume's map marks
  // clusters used, none intact there, and intact where that map leaves clusters free, they were
  // written over by the inner volume's files: it came later. One intact in the inner volume's
  // used clusters, or the holder's intact structure there (its first $MFT record, matching its
  // mirror), says the opposite and settles nothing; blocks gone in the inner volume's free
  // clusters tell nothing (its files deleted since wrote there too). So many at most are asked.
  constexpr size_t kMaxStructures = 4096;
  ICompleteFileSystemSearchController* its = inner->GetSearchController();
  auto* h = const_cast<CSearchedPartitionInfo*>(holder);
  ICompleteFileSystemSearchController* own = h->GetSearchController();
  if (its == nullptr || own == nullptr) return false;
  const uint64_t end = holder->u64AreaStart + holder->u64TotalSectors;
  if (end <= inner->u64AreaStart) return false;
  const uint64_t mine = own->IntactStructureSector(h);
  if (mine != UINT64_MAX && mine >= inner->u64AreaStart && its->SectorInUse(inner, mine) == 1)
    return false;
  std::vector<uint64_t> intact, gone;
  if (own->OwnStructuresIn(h, inner->u64AreaStart, end, kMaxStructures, &intact, &gone) != 1)
    return false;
  bool intactInFree = false;
  for (const uint64_t at : intact) {
    const int used = its->SectorInUse(inner, at);
    if (used == 1) return false;
    if (used == 0) intactInFree = true;
  }
  if (!intactInFree) return false;
  return std::any_of(gone.begin(), gone.end(),
                     [&](uint64_t at) { return its->SectorInUse(inner, at) == 1; });
}

bool CEvaluation::KeepsFolderInUsedOf(CSearchedPartitionInfo* inner,
                                      const CSearchedPartitionInfo* holder) {
  // The inner volume's folders found intact in clusters the holder's map marks used (an exFAT's
  // directory clusters where an NTFS's files lie): had the holder been formatted over it and
  // written its files there since, those folders would hold the holder's bytes now. Only the part
  // inside the holder's claim is asked, and so many folders at most: a volume in heavy use answers
  // from its first ones.
  constexpr size_t kMaxFolders = 4096;
  ICompleteFileSystemSearchController* its = inner->GetSearchController();
  ICompleteFileSystemSearchController* own = holder->GetSearchController();
  if (its == nullptr || own == nullptr) return false;
  auto* h = const_cast<CSearchedPartitionInfo*>(holder);
  const uint64_t end = holder->u64AreaStart + holder->u64TotalSectors;
  if (end < holder->u64AreaStart) return false;
  // The holder's own intact structure (its first $MFT record, matching its mirror) in the inner
  // volume's used clusters says the opposite: the two contradict each other and settle nothing.
  const uint64_t mine = own->IntactStructureSector(h);
  if (mine != UINT64_MAX && mine >= inner->u64AreaStart && its->SectorInUse(inner, mine) == 1)
    return false;
  for (const uint64_t at : its->FoldersSeenIn(inner, inner->u64AreaStart, end, kMaxFolders)) {
    if (own->SectorInUse(h, at) == 1) return true;
  }
  return false;
}

bool CEvaluation::KeepsCopyInUsedOf(CSearchedPartitionInfo* holder,
                                    const CSearchedPartitionInfo* inner, Int128 innerEnd) {
  ICompleteFileSystemSearchController* own = holder->GetSearchController();
  ICompleteFileSystemSearchController* its = inner->GetSearchController();
  if (own == nullptr || its == nullptr) return false;
  for (const uint64_t at : own->CopiesSeen(holder)) {
    if (at <= inner->u64AreaStart || static_cast<Int128>(at) >= innerEnd) continue;
    if (its->SectorInUse(const_cast<CSearchedPartitionInfo*>(inner), at) == 1) return true;
  }
  return false;
}

bool CEvaluation::ReachesPastFrom(CSearchedPartitionInfo* c, const CSearchedPartitionInfo* holder) {
  // Resting on its own structures (not folder records alone), and no volume inside the claim.
  if (c->dwExtentEvidence != kExtentFromBoot && c->dwExtentEvidence != kExtentFromStructures)
    return false;
  if (holder->pLiesIn != nullptr || c->u64AreaStart <= holder->u64AreaStart) return false;
  const Int128 holderEnd = EndOf(ExtentOf(holder));
  const Int128 end = EndOf(ExtentOf(c));
  if (static_cast<Int128>(c->u64AreaStart) >= holderEnd || end <= holderEnd ||
      end > static_cast<Int128>(UINT64_MAX))
    return false;
  // Its own map uses clusters past the claim's end; or, a length it only assumes (as far as its
  // FAT could count), it is a volume in use in sectors the claim's map leaves free. A copy of
  // structures alone, whose map says nothing, reaches nowhere.
  ICompleteFileSystemSearchController* searcher = c->GetSearchController();
  if (searcher == nullptr) return false;
  const auto at = static_cast<uint64_t>(holderEnd);
  if (searcher->UsesSectorsIn(c, at, static_cast<uint64_t>(end)) == 1) return true;
  ICompleteFileSystemSearchController* holding = holder->GetSearchController();
  return holding != nullptr && searcher->UsesSectorsIn(c, c->u64AreaStart, at) == 1 &&
         holding->UsesSectorsIn(const_cast<CSearchedPartitionInfo*>(holder), c->u64AreaStart, at) ==
             0;
}

void CEvaluation::EndAtNextAccepted(CSearchedPartitionInfo* c,
                                    const CSearchedPartitionInfo* holder) {
  // An older layout reaching past the end of the volume it begins inside may reach on into the
  // next accepted volume, formatted over it as well: its claim ends there, and its clusters past
  // that end are read only where that volume's map leaves them free, as past any cut claim.
  const Int128 holderEnd = EndOf(ExtentOf(holder));
  const Int128 end = EndOf(ExtentOf(c));
  CSearchedPartitionInfo* next = nullptr;
  for (CSearchedPartitionInfo* a : candidates) {
    if (a == c || a == holder || a->bAccepted != 1 ||
        std::find(beside.begin(), beside.end(), a) != beside.end())
      continue;
    const auto aStart = static_cast<Int128>(a->u64AreaStart);
    if (aStart < holderEnd || aStart >= end || EndOf(ExtentOf(a)) <= aStart) continue;
    if (next == nullptr || a->u64AreaStart < next->u64AreaStart) next = a;
  }
  if (next == nullptr) return;
  EndClaimAt(c, c->u64TotalSectors, next);
  LogInfo("partition evaluation: the %s, an older layout: %s", Describe(c).c_str(), c->cut.c_str());
}

void CEvaluation::EndClaimAt(CSearchedPartitionInfo* c, uint64_t claimed,
                             CSearchedPartitionInfo* by) {
  c->u64TotalSectors = by->u64AreaStart - c->u64AreaStart;
  // Kept for the tree build: the files' clusters past the end that `by` leaves free are read
  // (and counted missing), not written as zeros.
  c->u64ClaimedSectors = claimed;
  c->pCutBy = by;
  c->cut = "claim of " + std::to_string(claimed) + " sectors ended at " +
           std::to_string(by->u64AreaStart) + " by the " + Describe(by);
}

bool CEvaluation::StartLost(const CSearchedPartitionInfo* c) {
  ICompleteFileSystemSearchController* searcher = c->GetSearchController();
  if (searcher == nullptr) return false;
  const std::vector<uint64_t> copies = searcher->CopiesSeen(const_cast<CSearchedPartitionInfo*>(c));
  if (copies.empty()) return false;
  // An ext volume's primary superblock lies at byte 1024; a boot sector at its first sector.
  const uint64_t head = std::max<uint64_t>(4096 / std::max<uint32_t>(c->dwSectorSize, 512), 1);
  return std::none_of(copies.begin(), copies.end(), [&](uint64_t at) {
    return at >= c->u64AreaStart && at - c->u64AreaStart < head;
  });
}

bool CEvaluation::HeadLostUnder(const CSearchedPartitionInfo* older,
                                const CSearchedPartitionInfo* newer) {
  // The older volume's first structure (an ext volume's superblock at byte 1024) belongs in its
  // first 4096 bytes, and no copy of it was found there; the newer volume, of another kind at the
  // same first sector, keeps structures of its own (its reserved sectors and FATs, not its
  // clusters) in a sector of that head where the older one's belong.
  if (!StartLost(older)) return false;
  ICompleteFileSystemSearchController* its = older->GetSearchController();
  ICompleteFileSystemSearchController* own = newer->GetSearchController();
  if (its == nullptr || own == nullptr || its == own) return false;
  auto* o = const_cast<CSearchedPartitionInfo*>(older);
  auto* n = const_cast<CSearchedPartitionInfo*>(newer);
  const uint64_t head = std::max<uint64_t>(4096 / std::max<uint32_t>(older->dwSectorSize, 512), 1);
  if (older->u64AreaStart > UINT64_MAX - head) return false;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  if (own->UsedRunsIn(n, older->u64AreaStart, older->u64AreaStart + head, head, &runs) != 1)
    return false;
  for (const auto& [first, end] : runs) {
    for (uint64_t s = first; s < end; ++s) {
      if (own->SectorInUse(n, s) == 1) continue;  // a cluster: a file may have written it since
      if (its->KeepsStructureAt(o, s) == 1) return true;
    }
  }
  return false;
}

bool CEvaluation::ReachedPast(const CSearchedPartitionInfo* c, Int128 holderEnd) {
  // A volume image kept as a file, or deleted, ends inside the volume that kept it; a claim of
  // its own that the next volume had to end was an older layout's.
  const uint64_t claimed = c->pCutBy != nullptr && c->u64ClaimedSectors > c->u64TotalSectors
                               ? c->u64ClaimedSectors
                               : c->u64TotalSectors;
  return static_cast<Int128>(c->u64AreaStart) + claimed > holderEnd;
}

bool CEvaluation::ListedApart(const CSearchedPartitionInfo* holder, uint64_t start) const {
  bool listedThere = false;
  bool ownEndsBefore = false;
  for (const SectorExtent& e : listedPartitions) {
    if (e.start < 0 || e.length <= 0) continue;
    const uint64_t first = static_cast<uint64_t>(e.start);
    listedThere = listedThere || first == start;
    ownEndsBefore = ownEndsBefore || (first == holder->u64AreaStart && first < start &&
                                      EndOf(e) <= static_cast<Int128>(start));
  }
  return listedThere && ownEndsBefore;
}

bool CEvaluation::EndsAtNextListed(const CSearchedPartitionInfo* holder, Int128 partitionEnd,
                                   Int128 holderEnd) const {
  // A volume formatted larger than its partition, over the next one: the table lists that next
  // partition right where the holder's own ends, and the claim ends there (see ListedApart).
  // What the claim holds before it is the holder's partition, as the table has it.
  if (partitionEnd >= holderEnd || partitionEnd > static_cast<Int128>(UINT64_MAX)) return false;
  return ListedApart(holder, static_cast<uint64_t>(partitionEnd));
}

bool CEvaluation::ListedAt(uint64_t start) const {
  return std::any_of(listedPartitions.begin(), listedPartitions.end(), [&](const SectorExtent& e) {
    return e.start >= 0 && e.length > 0 && static_cast<uint64_t>(e.start) == start;
  });
}

bool CEvaluation::WaitsForItsHolder(const CSearchedPartitionInfo* c, const std::list<CSearchedPartitionInfo*>& pending,
                                    CFreeSectorRanges& freeRanges) const {
  auto inner = innerOf.find(c);
  if (inner == innerOf.end()) return false;
  const CSearchedPartitionInfo* holder = inner->second.holder;
  // Only a holder that can still be placed is waited for.
  if (std::find(pending.begin(), pending.end(), holder) == pending.end()) return false;
  return holder->dScore > 0.0 && freeRanges.Fits(ExtentOf(holder)) && !HasNoRoom(holder);
}

bool CEvaluation::HasNoRoom(const CSearchedPartitionInfo* c) const {
  return withoutRoom.count(c) != 0;
}

void CEvaluation::PutBesideLast() {
  // A volume inside another's claim takes a tree place only when every other accepted volume has
  // one.
  if (beside.empty()) return;
  std::list<CSearchedPartitionInfo*> own, inner, rest;
  for (CSearchedPartitionInfo* c : candidates) {
    if (c->bAccepted != 1)
      rest.push_back(c);
    else if (std::find(beside.begin(), beside.end(), c) != beside.end())
      inner.push_back(c);
    else
      own.push_back(c);
  }
  candidates.clear();
  candidates.splice(candidates.end(), own);
  candidates.splice(candidates.end(), inner);
  candidates.splice(candidates.end(), rest);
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
  std::vector<std::pair<CSearchedPartitionInfo*, CSearchedPartitionInfo*>> straddling;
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
      if (auto inner = innerOf.find(c); inner != innerOf.end() && inner->second.holder == chosen) {
        // Inside the claim it does not end: offered beside the holder, after every other volume,
        // unless the holder has written into it since.
        if (inner->second.kind == Inner::kWrittenOver) {
          c->refusal = "lies in the free clusters of the accepted " + Describe(chosen) +
                       ", which has written into it since (an older layout)";
          refusedFor[c] = chosen;
        } else if (inner->second.kind == Inner::kOlderLayout) {
          auto over = writtenOver.find(c);
          c->refusal = "lies in the accepted " + Describe(chosen) + ", an older layout " +
                       (over == writtenOver.end() ? std::string("the volume")
                        : over->second == chosen  ? std::string("it")
                                                  : "the " + Describe(over->second)) +
                       " was formatted over";
          refusedFor[c] = chosen;
        } else if (inner->second.kind == Inner::kUnknown) {
          c->refusal = "lies inside the accepted " + Describe(chosen) +
                       ", whose allocation map cannot say whether it has written into it since";
          refusedFor[c] = chosen;
        } else {
          beside.push_back(c);
        }
        return true;
      }
      if (ReachesPastFrom(c, chosen)) {
        straddling.emplace_back(c, chosen);
        return true;
      }
      if (!CFreeSectorRanges::Contains(SectorExtent{0, static_cast<int64_t>(deviceSectors)}, ExtentOf(c)))
        c->refusal = "extent outside the device";
      else
        c->refusal = "overlaps the accepted " + Describe(chosen);
      refusedFor[c] = chosen;
      return true;
    });
    if (moved < 4) MoveToSecond(chosen);
    ++moved;
  }
  // A volume beginning inside an accepted claim it could not end (its boot sector lost) and
  // reaching past that claim's end: the next partition after a volume formatted larger than its
  // own, or an older layout the claim was formatted over; nothing tells which. It is offered
  // beside the claim where what lies past the claim is no other volume's. Where the claim's map
  // leaves all of the sectors they share free, they are read as its own, as a volume's in a
  // claim's free clusters are; otherwise only where that map leaves them free, and counted
  // missing all the same.
  for (auto [c, holder] : straddling) {
    const Int128 holderEnd = EndOf(ExtentOf(holder));
    const SectorExtent past{static_cast<int64_t>(holderEnd),
                            static_cast<int64_t>(EndOf(ExtentOf(c)) - holderEnd)};
    if (freeRanges.Fits(past)) {
      freeRanges.Remove(past);
      ICompleteFileSystemSearchController* searcher = holder->GetSearchController();
      const bool free =
          searcher != nullptr &&
          searcher->UsesSectorsIn(holder, c->u64AreaStart, static_cast<uint64_t>(holderEnd)) == 0;
      innerOf.emplace(c, Inner{holder, free ? Inner::kFree : Inner::kWrittenOver, !free});
      beside.push_back(c);
      LogInfo("partition evaluation: the %s begins inside the accepted %s and reaches past its end",
              Describe(c).c_str(), Describe(holder).c_str());
      continue;
    }
    c->refusal = "overlaps the accepted " + Describe(holder);
    refusedFor[c] = holder;
  }
  // The volumes offered beside their holders, best first, never overlapping each other.
  std::stable_sort(beside.begin(), beside.end(),
                   [](const CSearchedPartitionInfo* a, const CSearchedPartitionInfo* b) {
                     return a->dScore > b->dScore;
                   });
  CFreeSectorRanges besideRanges(SectorExtent{0, static_cast<int64_t>(deviceSectors)});
  std::vector<CSearchedPartitionInfo*> placed;
  for (CSearchedPartitionInfo* c : beside) {
    if (besideRanges.Fits(ExtentOf(c))) {
      besideRanges.Remove(ExtentOf(c));
      c->bAccepted = 1;
      // An older layout's files in the holder's range are read only where its map leaves them
      // free, and count missing all the same: the holder may have written there since.
      if (const Inner& in = innerOf.at(c); in.olderLayout) {
        c->pLiesIn = in.holder;
        LogInfo("partition evaluation: the %s, an older layout, is read through the map of the %s",
                Describe(c).c_str(), Describe(in.holder).c_str());
        EndAtNextAccepted(c, in.holder);
      }
      placed.push_back(c);
      continue;
    }
    c->refusal = "overlaps a volume offered beside the accepted " + Describe(innerOf.at(c).holder);
    for (const CSearchedPartitionInfo* p : placed) {
      if (EndOf(ExtentOf(p)) > static_cast<Int128>(c->u64AreaStart) &&
          EndOf(ExtentOf(c)) > static_cast<Int128>(p->u64AreaStart)) {
        c->refusal = "overlaps the " + Describe(p) + " offered beside the accepted " +
                     Describe(innerOf.at(p).holder);
        break;
      }
    }
  }
  beside.swap(placed);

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

void CEvaluation::KeepPlaces(std::vector<CSearchedPartitionInfo*>* pChosen, size_t limit) {
  std::vector<CSearchedPartitionInfo*>& chosen = *pChosen;
  if (chosen.size() <= limit) return;
  // A claim another volume's own structures ended is an older layout's remnant or a volume
  // formatted larger than its partition; the volume that ended it is the current layout either
  // way, and never loses its tree place to the remnant. The places go in the ranking's order
  // with every cut volume after the one that cut it; the ranking's order is kept for the rest.
  // A cutter begins after what it cuts, so cuts never come round; the bound only guards the loop.
  std::vector<CSearchedPartitionInfo*> order = chosen;
  for (size_t moves = 0; moves < order.size() * order.size(); ++moves) {
    bool moved = false;
    for (size_t i = 0; i < order.size() && !moved; ++i) {
      if (order[i]->pCutBy == nullptr) continue;
      const auto by = std::find(order.begin() + static_cast<std::ptrdiff_t>(i) + 1, order.end(),
                                order[i]->pCutBy);
      if (by == order.end()) continue;
      // Erasing the cut volume moves its cutter one place up: it goes in where the cutter was.
      const auto after = by - order.begin();
      CSearchedPartitionInfo* cut = order[i];
      order.erase(order.begin() + static_cast<std::ptrdiff_t>(i));
      order.insert(order.begin() + after, cut);
      moved = true;
    }
    if (!moved) break;
  }
  order.resize(limit);
  std::erase_if(chosen, [&](const CSearchedPartitionInfo* c) {
    return std::find(order.begin(), order.end(), c) == order.end();
  });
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
      if (c->bAccepted != 1) break;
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
        if (c->bAccepted != 1 || c == best) continue;
        chosen.push_back(c);
      }
    }
  }
  KeepPlaces(&chosen, limit);
  for (CSearchedPartitionInfo* c : candidates) {
    if (c->bAccepted == 1 && c->refusal.empty() && std::find(chosen.begin(), chosen.end(), c) == chosen.end())
      c->refusal = "accepted, but no tree place is left (" + std::to_string(limit) + " at most)";
  }
  // A refusal that names another volume says so when that one got no tree place either (said
  // once: the selection is asked for more than once).
  for (const auto& [c, by] : refusedFor) {
    if (std::find(chosen.begin(), chosen.end(), by) == chosen.end())
      c->refusal += " (which got no tree place either: " + std::to_string(limit) + " at most)";
  }
  refusedFor.clear();
  pOut->insert(pOut->end(), chosen.begin(), chosen.end());
}
