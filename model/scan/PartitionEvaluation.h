// Ranking and selection of the candidate partitions of a complete scan.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/nodes/Types.h"

class CSearchedPartitionInfo;

// An extent of sectors: start .. start + length - 1.
struct SectorExtent {
  int64_t start = 0;
  int64_t length = 0;
};

// The parts of the device not yet taken by an accepted candidate. The ranges never overlap;
// their order carries no meaning. Extents come from damaged disks, so every end is computed in
// 128-bit arithmetic, and an extent with a negative start or length fits nowhere.
class CFreeSectorRanges {
 public:
  explicit CFreeSectorRanges(SectorExtent initial);

  static bool Contains(const SectorExtent& range, const SectorExtent& extent);
  std::list<SectorExtent>::iterator FindContaining(const SectorExtent& extent);
  BOOL Fits(const SectorExtent& extent);
  // Replaces the range that contains the extent by its parts outside it; nothing when no range
  // contains it.
  void Remove(const SectorExtent& extent);

  const std::list<SectorExtent>& GetRanges() const { return ranges; }

 private:
  std::list<SectorExtent> ranges;
};

class CEvaluation {
 public:
  // Evidence weight of one confirmation, and the whole-device tolerance in sectors of 512 bytes.
  static constexpr uint64_t kConfirmationWeight = 50;
  static constexpr uint64_t kWholeDeviceToleranceSectors = 0x1000000 / 512;

  CEvaluation() = default;
  virtual ~CEvaluation() = default;
  CEvaluation(const CEvaluation&) = delete;
  CEvaluation& operator=(const CEvaluation&) = delete;

  void SetDiskInfo(uint64_t totalSectors, BOOL multiPartition);
  // The partitions the device's partition table lists, as its entries state them.
  void SetListedPartitions(std::vector<SectorExtent> listed) {
    listedPartitions = std::move(listed);
  }
  BOOL AddCandidate(CSearchedPartitionInfo* pCandidate);
  // Evaluates on the first call, then appends the accepted candidates in rank order: up to 4
  // with the multi-partition switch, else 2 when a candidate after the first spans the device,
  // else 1. When the top-ranked candidate was not accepted, the best accepted one comes first
  // and candidates that were not accepted are stepped over.
  void GetSelected(std::vector<CSearchedPartitionInfo*>* pOut);

  // The candidates: in the order added, and after the evaluation in rank order.
  const std::list<CSearchedPartitionInfo*>& GetRanking() const { return candidates; }
  // The candidates' owners (the searchers) are going: no record is kept, and nothing is
  // selected any more.
  void ForgetCandidates() {
    candidates.clear();
    scoreOrder.clear();
    withoutRoom.clear();
    innerOf.clear();
    writtenOver.clear();
    beside.clear();
    refusedFor.clear();
    cuts.clear();
    bEvaluated = 1;
  }

 private:
  void Evaluate();
  void ScoreCandidates();
  void SelectCandidates(uint64_t deviceSectors);
  void MoveToSecond(CSearchedPartitionInfo* pCandidate);
  void EndClaimsAtVerifiedVolumes();
  // Two volumes of different kinds beginning at the same sector cannot both be current: one
  // whose intact structure (see ICompleteFileSystemSearchController::IntactStructureSector) lies
  // where the other keeps structures of its own (KeepsStructureAt) was formatted over that other,
  // which then rests on its first structure alone (no confirmation), or, where that structure is
  // the newer one's boot sector at the shared first sector, was found without a boot sector of its
  // own there, or found from a later copy of its superblock, its first one gone from the sectors
  // the newer one's own structures fill at that start. The older one is noted as written over.
  // Found that way with folders of its own that confirm it, it is offered beside the newer one,
  // read through its map; else nowhere the newer one is.
  void NoteVolumesFormattedOverAtTheirStart();
  void PutEvidenceFirst();
  bool HasNoRoom(const CSearchedPartitionInfo* c) const;
  void PutBesideLast();
  // Leaves `limit` of the chosen volumes, in their order: a volume whose claim another chosen
  // volume ended gets its tree place after that volume.
  static void KeepPlaces(std::vector<CSearchedPartitionInfo*>* pChosen, size_t limit);
  // A claim ended at a volume that got no place of its own (it overlaps another accepted volume:
  // an older layout's remnant reaching from inside the claim into the next partition) is given
  // back, up to the next accepted volume.
  void RestoreClaimsOfRefusedCutters();
  // Whether the verified candidates beginning at `start` (verifiedAt: such candidates by start)
  // lie inside the holder's claim without ending it, asked of the holder's searcher: in clusters
  // its allocation map marks used, ending inside the claim (a volume image kept as a file), or in
  // free clusters with the holder's own structures showing it reaching past them (an older
  // layout, a deleted image). They are then noted as inner volumes of it.
  bool LiesInside(CSearchedPartitionInfo* holder, uint64_t start, __int128 holderEnd,
                  const std::multimap<uint64_t, CSearchedPartitionInfo*>& verifiedAt);
  // Notes the volumes beginning at `starts` inside the holder's claim (which ends at holderEnd)
  // that rest on no boot sector of their own, which the holder's boot sector claim steps over,
  // as older layouts inside it where they lie wholly inside the claim, begin in its free clusters
  // and it uses sectors past them.
  void NoteVolumesWithoutBootInFreeClusters(
      CSearchedPartitionInfo* holder, const std::vector<uint64_t>& starts, __int128 holderEnd,
      const std::multimap<uint64_t, CSearchedPartitionInfo*>& verifiedAt);
  // Whether c, beginning in the holder's free clusters, is an older layout straddling the holder's
  // end and the start of the volume that ended c's own claim: all three claims stated by boot
  // sectors, that volume beginning at or past holderEnd with no volume c holds inside between,
  // and the holder using sectors past c's first sector before its end or its structures sized
  // for its whole claim.
  bool StraddlesBoth(CSearchedPartitionInfo* holder, const CSearchedPartitionInfo* c,
                     __int128 holderEnd) const;
  // The volume rebuilt from its own structures (no boot sector) that begins right at holderEnd,
  // inside c's claim, using sectors of it, where c, stated by its boot sector, begins in the
  // holder's free clusters and the holder (its length stated too, or rebuilt with its structures
  // sized for its whole claim) uses sectors past c's first sector before its end or has its
  // structures sized for its whole claim: c is then an older layout straddling the two. Null
  // where it is not.
  static const CSearchedPartitionInfo* StraddlesIntoRebuilt(
      CSearchedPartitionInfo* holder, const CSearchedPartitionInfo* c, __int128 holderEnd,
      const std::multimap<uint64_t, CSearchedPartitionInfo*>& verifiedAt);
  // The volume found written over at its start (see NoteVolumesFormattedOverAtTheirStart) whose
  // stated claim ends where v begins, or at most one 1 MiB alignment before; nullptr if none.
  const CSearchedPartitionInfo* FollowsWrittenOver(const CSearchedPartitionInfo* v) const;
  // Whether the holder, whose claim (ending at claimEnd) `next` begins inside and reaches past,
  // is itself an older layout straddling the end of a volume before it and `next`'s start: both
  // claims stated by boot sectors, back to back, the holder keeping nothing past `next`'s start
  // but its boot sector's copy, or nothing there that `next` uses and `next` nothing in it that
  // the holder uses, and beginning in the earlier volume's free clusters with that volume using
  // sectors past it or its structures sized for its whole claim; not where the mirror reading,
  // `next` straddling the holder's end and the volume after it, keeps more (see
  // KeepsMoreBackToBack).
  bool StraddlesFromBefore(CSearchedPartitionInfo* holder, const CSearchedPartitionInfo* next,
                           uint64_t claimEnd) const;
  // Whether StraddlesFromBefore's reading of the holder (an older layout straddling `before`'s end
  // and `next`'s start) has a mirror with more evidence: `next` holding a volume its boot sector
  // states at the holder's stated end (claimEnd) or the 1 MiB boundary after it in its free
  // clusters, the holder and that volume having more evidence of their own than `before` and
  // `next`. The holder is then read as the current layout, `next` as the older one.
  bool KeepsMoreBackToBack(const CSearchedPartitionInfo* holder, const CSearchedPartitionInfo* next,
                           uint64_t claimEnd, const CSearchedPartitionInfo* before) const;
  // The volume at the holder's end (or the aligned boundary after it) that c, reaching past that
  // end, took for an older layout in its free clusters (or one it wrote into since, where the two
  // maps keep apart: see KeepsApartInside), ending no earlier than c's claim, where the holder's
  // own structures hold its claim across c's start: c then straddles both (the caller releases
  // that volume from c's hold), else nullptr.
  const CSearchedPartitionInfo* StraddlesIntoHeld(CSearchedPartitionInfo* holder,
                                                  const CSearchedPartitionInfo* c,
                                                  __int128 holderEnd) const;
  // Whether c, holding n wholly inside its claim, uses inside n only sectors n's map leaves free,
  // and n only sectors c's map leaves free: false where either map cannot tell.
  static bool KeepsApartInside(const CSearchedPartitionInfo* c, const CSearchedPartitionInfo* n);
  // The confirmed volume formatted over an unconfirmed one whose stated claim ends where v begins
  // (or at the 1 MiB boundary after), both beginning at one sector, that volume's claim reaching
  // across v's start: v is then of the older layout. nullptr where there is none.
  const CSearchedPartitionInfo* FollowsOlderAtStart(const CSearchedPartitionInfo* v) const;
  // Whether the holder begins where (or at the 1 MiB boundary after where) the stated claim of
  // another volume ends, a boot sector stating both, that claim holding `before`'s start.
  bool FollowsVolumeCutBy(const CSearchedPartitionInfo* holder,
                          const CSearchedPartitionInfo* before) const;
  // Whether the holder begins where (or at the 1 MiB boundary after where) the stated claim of
  // another volume ends, a boot sector stating both, that volume beginning in a free cluster of
  // `before`, inside its claim.
  bool FollowsVolumeInside(const CSearchedPartitionInfo* holder,
                           const CSearchedPartitionInfo* before) const;
  // Whether every sector in [first, end) that a's map keeps in use lies in clusters b's map leaves
  // free: false where either cannot tell.
  static bool UsesOnlyFreeOf(CSearchedPartitionInfo* a, const CSearchedPartitionInfo* b,
                             uint64_t first, uint64_t end);
  // Whether c, beginning inside the holder's claim and reaching past its end (at innerEnd), both
  // claims stated by boot sectors, keeps a copy of its own structures intact in a cluster the
  // holder's map marks used, or folders of its own there (see KeepsFolderInUsedOf), or has written
  // over the holder's own structures (see WroteOverStructuresOf), the holder keeping no copy of
  // its own structures in c's used clusters: c was then formatted after the holder.
  static bool FormattedAfter(CSearchedPartitionInfo* holder, const CSearchedPartitionInfo* c,
                             __int128 innerEnd);
  // Whether a copy of the holder's own structures that its searcher found intact lies past the
  // inner volume's first sector, before innerEnd, in a cluster the inner volume's map marks used.
  static bool KeepsCopyInUsedOf(CSearchedPartitionInfo* holder, const CSearchedPartitionInfo* inner,
                                __int128 innerEnd);
  // Whether a folder the inner volume's searcher found intact and placed in it lies, inside the
  // holder's claim, in a cluster the holder's map marks used, the holder's own intact structure
  // (see ICompleteFileSystemSearchController::IntactStructureSector) lying in none of the inner
  // volume's used clusters.
  static bool KeepsFolderInUsedOf(CSearchedPartitionInfo* inner,
                                  const CSearchedPartitionInfo* holder);
  // Whether the holder's own structures that its records place inside its claim past the inner
  // volume's first sector (see ICompleteFileSystemSearchController::OwnStructuresIn) are found
  // written over in clusters the inner volume's map marks used, none intact there, and intact in
  // clusters it leaves free: the inner volume's files wrote over them, formatted after the holder.
  static bool WroteOverStructuresOf(CSearchedPartitionInfo* inner,
                                    const CSearchedPartitionInfo* holder);
  // Whether the partition table lists a partition beginning at `start` and the holder's own
  // partition ending by then: the holder's claim reaching into the next listed partition (a
  // volume formatted larger than its partition) ends there, whatever the holder's structures say.
  bool ListedApart(const CSearchedPartitionInfo* holder, uint64_t start) const;
  // Whether the partition table lists a partition beginning at partitionEnd, where the holder's
  // own listed partition ends, before holderEnd: the holder's claim ends there whatever its
  // structures say, and no further than its own partition.
  bool EndsAtNextListed(const CSearchedPartitionInfo* holder, __int128 partitionEnd,
                        __int128 holderEnd) const;
  // Whether c, resting on its own structures, begins inside the holder's extent and reaches past
  // its end with clusters its own map uses.
  static bool ReachesPastFrom(CSearchedPartitionInfo* c, const CSearchedPartitionInfo* holder);
  // Whether c's searcher found copies of its own structures intact, none of them in its first
  // 4 KiB (where its primary superblock or boot sector belongs): found only from a later copy, its
  // start lost. False where the searcher knows of no copies.
  static bool StartLost(const CSearchedPartitionInfo* c);
  // Whether the older volume, found without its first structure (see StartLost), has the newer
  // one's own structures before its clusters where that first structure belongs.
  static bool HeadLostUnder(const CSearchedPartitionInfo* older,
                            const CSearchedPartitionInfo* newer);
  // Whether the claim of c, before any cut, reached past holderEnd.
  static bool ReachedPast(const CSearchedPartitionInfo* c, __int128 holderEnd);
  // Ends the claim of an older layout offered beside its holder where it reaches on into the next
  // accepted volume past the holder's end (a cut, as EndClaimsAtVerifiedVolumes makes).
  void EndAtNextAccepted(CSearchedPartitionInfo* c, const CSearchedPartitionInfo* holder);
  // Ends c's claim of `claimed` sectors where `by` begins, and says so in c->cut.
  static void EndClaimAt(CSearchedPartitionInfo* c, uint64_t claimed, CSearchedPartitionInfo* by);
  // "ntfs partition at 2048 (819192 sectors)".
  static std::string Describe(const CSearchedPartitionInfo* p);
  // Whether a candidate held by another must wait for that one, which can still be placed.
  bool WaitsForItsHolder(const CSearchedPartitionInfo* c, const std::list<CSearchedPartitionInfo*>& pending,
                         CFreeSectorRanges& freeRanges) const;
  // Whether the partition table lists a partition beginning at `start`.
  bool ListedAt(uint64_t start) const;

  std::list<CSearchedPartitionInfo*> candidates;
  std::vector<SectorExtent> listedPartitions;
  uint64_t u64DeviceSectors = 0;
  uint32_t bEvaluated = 0;
  uint32_t bMultiPartition = 0;
  // The ranking as it stood before the selection moved accepted candidates forward.
  std::vector<CSearchedPartitionInfo*> scoreOrder;
  // Candidates whose extent, ended at the next verified volume, no longer holds their own data.
  std::set<const CSearchedPartitionInfo*> withoutRoom;
  // Candidates lying inside another's claim without ending it, with the candidate that holds them.
  struct Inner {
    CSearchedPartitionInfo* holder = nullptr;
    // In the holder's used clusters (a volume image kept as a file); in its free clusters, all of
    // them; in its free clusters, but with clusters it uses inside (an older layout written over);
    // inside a claim the copy of the holder's boot sector at its end confirms, where its
    // allocation map cannot be read; an older layout another volume was formatted over (see
    // writtenOver), whatever the holder's map says.
    enum Kind { kHeld, kFree, kWrittenOver, kUnknown, kOlderLayout } kind = kHeld;
    // Its own claim reached past the holder's end, or its boot sector was written over in the
    // holder's free clusters: no file the holder keeps or deleted, but an older layout's volume
    // the holder was formatted over, its clusters there read through the holder's map (see
    // CSearchedPartitionInfo::pLiesIn).
    bool olderLayout = false;
  };
  std::map<const CSearchedPartitionInfo*, Inner> innerOf;
  // Older layouts: candidates whose used clusters keep the intact first sector of a confirmed
  // volume beginning inside their claim and ending in their free clusters (formatted over them
  // since, not a volume image they keep as a file), with that volume. Such a candidate ends the
  // claim of no volume it begins inside.
  std::map<const CSearchedPartitionInfo*, const CSearchedPartitionInfo*> writtenOver;
  // The inner candidates accepted beside their holders, after every other accepted candidate.
  std::vector<CSearchedPartitionInfo*> beside;
  // Candidates refused for another accepted candidate, with that one.
  std::map<CSearchedPartitionInfo*, const CSearchedPartitionInfo*> refusedFor;
  // Claims ended short: the sectors claimed, and the candidate that ended them.
  struct Cut {
    uint64_t claimed = 0;
    CSearchedPartitionInfo* by = nullptr;
  };
  std::map<CSearchedPartitionInfo*, Cut> cuts;
};
