// How the file-system scanners plug into the scan control: the complete search (fed every
// sector of a device chunk by chunk) and the quick search (one known volume), and the record of
// a partition found by either.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/nodes/DataRun.h"
#include "model/nodes/Types.h"
#include "model/scan/ClusterUse.h"
#include "storage/StorageDevice.h"

class IRSData;
class IProgress;
class CFileNode;
class CRawResultStore;
class CSearchedPartitionInfo;
class IDirecotryTreeBuilder;

// Searcher codes (GetKind of a complete searcher).
enum : uint32_t {
  kSearcherNTFS = 0,
  kSearcherFAT = 1,
  kSearcherRAW = 2,
  kSearcherExt2 = 3,
  kSearcherExFat = 4,
};

// Partition codes (GetKind of a partition record). Code 3 stands for RAW in the translation.
enum : uint32_t {
  kPartitionNTFS = 0,
  kPartitionFAT = 1,
  kPartitionExt2 = 2,
  kPartitionRAW = 3,
  kPartitionExFat = 4,
  kPartitionBase = 5,
};

constexpr uint32_t kNoSearcher = 0xFFFFFFFFu;

// The clusters a searched volume's files use, as its search knows them, by which the carved hits
// inside them are left out of the volume's tree, and the device the search reads the volume
// through (the carved hits count its sectors). A null test: nothing is placed.
struct CPartitionClusterUse {
  std::unique_ptr<IIsClusterUsed> usedClusters;
  IStorageDevice* device = nullptr;
  // A view of the device that the search made for the volume, owned here; device points at it.
  std::unique_ptr<IStorageDevice> ownView;
};

// Partition code -> searcher code (0->0, 1->1, 2->3, 3->2, 4->4); kNoSearcher above 4.
uint32_t PartitionCodeToSearcherCode(uint32_t partitionCode);

class IFileSystemSearchController {
 public:
  virtual void SetTreeBuilder(IDirecotryTreeBuilder* pBuilder) = 0;
  // Appends the searcher's records; they stay owned by the searcher.
  virtual void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) = 0;

 protected:
  IFileSystemSearchController() = default;
  // Nothing deletes a searcher through this base.
  ~IFileSystemSearchController() = default;
};

// Adds the used sectors [first, end) to runs kept in ascending order (see UsedRunsIn), joined to
// the last run where they touch it: false once there would be more than maxRuns.
inline bool AddUsedRun(std::vector<std::pair<uint64_t, uint64_t>>* runs, uint64_t first,
                       uint64_t end, size_t maxRuns) {
  if (end <= first) return true;
  if (!runs->empty() && runs->back().second >= first) {
    runs->back().second = std::max(runs->back().second, end);
    return true;
  }
  if (runs->size() >= maxRuns) return false;
  runs->emplace_back(first, end);
  return true;
}

class ICompleteFileSystemSearchController : public IFileSystemSearchController {
 public:
  virtual ~ICompleteFileSystemSearchController() = default;
  virtual void SetStorageDevice(IStorageDevice* pDevice) = 0;
  virtual void SetSectorsPerRead(uint32_t nSectors) = 0;
  virtual void BeginSearch() = 0;
  virtual void EndSearch() = 0;
  // Chunks arrive in ascending order, each at most sectors-per-read long. The controller
  // ignores the result.
  virtual uint32_t AnalyzeSectors(uint64_t u64FirstSector, uint64_t u64SectorCount) = 0;
  virtual void SetRawResultStore(CRawResultStore* pStore) = 0;
  virtual void BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) = 0;
  // The used clusters of a partition whose tree the search built; an empty record when the
  // search has no map for it, no carved hits are waiting, or the partition is not its own.
  virtual CPartitionClusterUse GetClusterUse(CSearchedPartitionInfo* /*pPartition*/) { return {}; }
  virtual BOOL OwnsNode(CFileNode* pNode, CSearchedPartitionInfo* pPartition) = 0;
  virtual BOOL LoadFileProperties(CFileNode* pNode, CSearchedPartitionInfo* pPartition) = 0;
  virtual void SaveState(IRSData* pData) = 0;
  virtual void LoadState(IRSData* pData) = 0;
  virtual uint32_t GetKind() = 0;
  // The sink the searcher hands to the tree builds it runs itself (the Ext2/3 searcher builds
  // confirmed partitions during the walk); the others need none.
  virtual void SetProgress(IProgress* /*pProgress*/) {}
  // The candidate the search assigned a node to, for a searcher that can say; null otherwise.
  virtual CSearchedPartitionInfo* GetNodePartition(CFileNode* /*pNode*/) { return nullptr; }
  // Whether the volume a candidate of this search describes keeps a device sector in a cluster
  // its own allocation map marks used: 1 used, 0 free, -1 not known (no map found, the sector
  // outside its clusters, or a read failed). The evaluation asks before a volume beginning
  // inside the candidate's claim may end it: a volume image kept as a file lies in used clusters,
  // the next partition after a volume formatted larger than its own does not.
  virtual int SectorInUse(CSearchedPartitionInfo* /*pPartition*/, uint64_t /*u64Sector*/) { return -1; }
  // Whether the volume's own structures show device sectors in [u64First, u64End) in use: a
  // cluster its allocation map marks used there, or the copy of its boot sector it keeps in its
  // last sector, found there by the search: 1 yes, 0 no, -1 not known. The evaluation asks it
  // whether a volume's claim reaches past a volume beginning inside it (an older layout in its
  // free space is then no end of it), and whether it has written into such a volume since.
  virtual int UsesSectorsIn(CSearchedPartitionInfo* /*pPartition*/, uint64_t /*u64First*/,
                            uint64_t /*u64End*/) {
    return -1;
  }
  // The runs of device sectors in [u64First, u64End) the volume keeps in use, as [first, end)
  // pairs in ascending order, clipped to the range, appended to *pRuns: the clusters its
  // allocation map marks used, and the structures before its first cluster that no map covers (a
  // FAT's reserved sectors, FATs and root folder). 1 when all are known, -1 when not (no map
  // found, a read failed, or more than nMaxRuns runs: a question that large is not answered).
  // The evaluation asks it whether two volumes overlapping each other each keep all they use in
  // the other's free clusters.
  virtual int UsedRunsIn(CSearchedPartitionInfo* /*pPartition*/, uint64_t /*u64First*/,
                         uint64_t /*u64End*/, size_t /*nMaxRuns*/,
                         std::vector<std::pair<uint64_t, uint64_t>>* /*pRuns*/) {
    return -1;
  }
  // Whether the volume's own structures, besides the length its boot sector or superblock states,
  // are sized for its whole claim: the FAT's length and cluster count, the exFAT allocation
  // bitmap's length, every block group's descriptor: 1 yes, 0 no, -1 not known. A claim so
  // confirmed is not ended by a volume lying wholly inside it (a volume image kept as a file or
  // deleted, an older layout): the next partition after a volume formatted larger than its own
  // reaches past the claim's end.
  virtual int ConfirmsExtent(CSearchedPartitionInfo* /*pPartition*/) { return -1; }
  // For a volume whose length no boot sector states (rebuilt from its FATs and folders, its claim
  // only as far as its FAT can count), the fewest sectors from its first that its own structures
  // allow: a FAT of 16-bit entries counts at least 4,085 clusters, one of 32-bit entries at least
  // 65,525 (fewer make a FAT12 or a FAT16). 0 when nothing is known, or its length is stated. A
  // volume beginning before that many sectors is no partition after it.
  virtual uint64_t LeastSectors(CSearchedPartitionInfo* /*pPartition*/) { return 0; }
  // The device sectors where the search found copies of the volume's own structures intact, each
  // placing the volume where the candidate has it (an ext volume's superblock and the backups that
  // confirmed it); empty when none are known. Such a copy inside clusters another volume's map
  // marks used was written after that volume was formatted.
  virtual std::vector<uint64_t> CopiesSeen(CSearchedPartitionInfo* /*pPartition*/) { return {}; }
  // The first sectors of folders the search found intact in [u64First, u64End) and placed in the
  // volume (an exFAT's directory clusters where their parents or subfolders put them, an ext
  // volume's folders reached from its root through its inode table), ascending, at most nMax of
  // them; empty when none are known. Such a folder inside clusters another volume's map marks used
  // was written after that volume's files were, as a copy of its structures there would be.
  virtual std::vector<uint64_t> FoldersSeenIn(CSearchedPartitionInfo* /*pPartition*/,
                                              uint64_t /*u64First*/, uint64_t /*u64End*/,
                                              size_t /*nMax*/) {
    return {};
  }
  // The structures the volume's own live records place in [u64First, u64End), in clusters its
  // allocation map marks used, read where they are placed (an NTFS's folder index blocks, where
  // the $INDEX_ALLOCATION runs of the in-use folders of its $MFT put them): the first sectors of
  // those found intact appended to *pIntact, of those found holding other bytes to *pGone, both
  // ascending, so many at most in all (a volume in heavy use answers from its first ones). 1 when
  // answered, -1 when not known (no records or map found, a read failed). Such a structure gone
  // where another volume's map marks clusters used, while those in that volume's free clusters
  // are intact, was written over by that volume, formatted after this one.
  virtual int OwnStructuresIn(CSearchedPartitionInfo* /*pPartition*/, uint64_t /*u64First*/,
                              uint64_t /*u64End*/, size_t /*nMax*/,
                              std::vector<uint64_t>* /*pIntact*/,
                              std::vector<uint64_t>* /*pGone*/) {
    return -1;
  }
  // A device sector holding a structure of the volume that the search found intact and checked
  // against its copy elsewhere (an NTFS volume's first $MFT record, matching its $MFTMirr), one a
  // volume formatted over it later would have written into; UINT64_MAX when the search has none.
  // Where another volume keeps structures of its own there, that volume was written over.
  virtual uint64_t IntactStructureSector(CSearchedPartitionInfo* /*pPartition*/) {
    return UINT64_MAX;
  }
  // Whether a device sector lies where the volume's own structures (which its making wrote, not
  // its files) belong, as its surviving structures place them: 1 yes, 0 no, -1 not known. Unlike
  // its allocation map, which may itself lie in what a later volume wrote, this needs no block
  // of the volume but those that said where it is.
  virtual int KeepsStructureAt(CSearchedPartitionInfo* /*pPartition*/, uint64_t /*u64Sector*/) {
    return -1;
  }
};

class IQuickFileSystemSearchController : public IFileSystemSearchController {
 public:
  virtual ~IQuickFileSystemSearchController() = default;
  // Reads the whole volume and reports its tree; 0 on success, else an error code of the search.
  virtual uint32_t Search(IStorageDevice* pVolume, IProgress* pProgress) = 0;
};

// One partition found by a search: a candidate of a complete search or the volume of a quick
// search. The fields are read and written directly by the searchers and the evaluation.
class CSearchedPartitionInfo {
 public:
  // A sector size of 0 or not a multiple of 512 is taken as 512.
  explicit CSearchedPartitionInfo(uint32_t nSectorSize);
  CSearchedPartitionInfo(const CSearchedPartitionInfo&) = delete;
  CSearchedPartitionInfo& operator=(const CSearchedPartitionInfo&) = delete;

  virtual ~CSearchedPartitionInfo() = default;
  virtual uint32_t GetKind() { return kPartitionBase; }
  // 0 without a searcher, else the searcher's answer for (node, this).
  virtual BOOL OwnsNode(CFileNode* pNode);
  virtual BOOL LoadFileProperties(CFileNode* pNode);
  // The 76-byte stored form of the base fields; subclasses write their own fields after it.
  virtual bool Save(IRSData* pData) { return SaveFields(pData); }
  virtual bool Load(IRSData* pData) { return LoadFields(pData); }

  bool SaveFields(IRSData* pData);
  bool LoadFields(IRSData* pData);

  void SetSearchController(ICompleteFileSystemSearchController* p) { pSearchController = p; }
  ICompleteFileSystemSearchController* GetSearchController() const { return pSearchController; }
  void SetTotalSectors(uint64_t n) { u64TotalSectors = n; }
  uint64_t GetTotalSectors() const { return u64TotalSectors; }

  // File-system type code of the partition nodes.
  uint32_t dwFileSystemType = 8;
  uint32_t dwSectorsPerCluster = 0;
  // Origin of run unit 0: the cluster-2 sector for FAT and exFAT.
  uint64_t u64StartSector = 0;
  // First sector of the area the candidate occupies on the scanned device.
  uint64_t u64AreaStart = 0;
  // Typed file samples whose data start meets a carved hit of the same type.
  uint64_t u64RawMatches = 0;
  uint64_t u64Confirmations = 0;
  uint32_t dwSectorSize = 512;
  // Set by a kind-specific searcher; stored, never interpreted.
  uint32_t dwTag = 0;
  uint64_t u64TotalSectors = 0;
  uint64_t u64Points = 1;
  double dScore = 0.0;
  // Not stored.
  uint32_t bSpansDevice = 0;
  uint32_t bAccepted = 0;
  // What the candidate's extent rests on (kExtent...), set by its searcher; not stored.
  uint32_t dwExtentEvidence = 0;
  // Why the evaluation did not make a tree of it (empty when it did or has not run); not stored.
  std::string refusal;
  // Where the evaluation ended the claim and which volume ended it (empty when it did not);
  // not stored.
  std::string cut;
  // The claim before the evaluation ended it, in sectors, and the volume that ended it (0 and
  // null when it was not ended short); not stored, valid only while the searchers live.
  uint64_t u64ClaimedSectors = 0;
  CSearchedPartitionInfo* pCutBy = nullptr;
  // An older layout's volume offered beside the accepted volume it begins inside, its own claim
  // reaching past that volume's end: that volume's map, not this one's, says what its clusters
  // inside it hold now (null otherwise); not stored, valid only while the searchers live.
  CSearchedPartitionInfo* pLiesIn = nullptr;
  // Not stored; valid only while the searcher lives.
  ICompleteFileSystemSearchController* pSearchController = nullptr;
};

// What lies past the end a candidate's claim was cut to (a volume formatted larger than its
// partition, ended where the next volume begins), for the tree build of that candidate while the
// searchers live: which of its clusters there the volume that ended the claim leaves free, as that
// volume's searcher tells from its allocation map (UsesSectorsIn). Only clusters inside that
// volume's cluster area count as free: sectors before its cluster origin or in its first 4 KiB (its
// boot structures, which no allocation map covers everywhere), past its end, or where its searcher
// cannot tell, never do.
class CPastCutClusters {
 public:
  // Asks at most this many questions per tree build; past them, nothing more is free.
  static constexpr uint32_t kMaxQuestions = 1u << 16;

  // Null, or a candidate whose claim was not cut, or without a cluster size: nothing past it.
  explicit CPastCutClusters(const CSearchedPartitionInfo* pCandidate);
  // The same for a candidate whose cluster 0 does not lie at its u64StartSector (an ext volume
  // counts its blocks from its first sector): cluster c at origin + c x sectorsPerCluster, both
  // in the device's sectors.
  CPastCutClusters(const CSearchedPartitionInfo* pCandidate, uint64_t origin,
                   uint64_t sectorsPerCluster);
  // A candidate whose clusters [firstCluster, endCluster) lie inside the accepted volume pBy (a
  // volume that began inside it, no cut between them): which of them pBy leaves free, asked the
  // same way. CutClusters() and ClaimedClusters() are then those bounds.
  CPastCutClusters(CSearchedPartitionInfo* pBy, uint64_t origin, uint64_t sectorsPerCluster,
                   uint64_t firstCluster, uint64_t endCluster);

  // The candidate's clusters (cluster c at u64StartSector + c x sectors per cluster) below the
  // cut, and below the end of the claim; both 0 when nothing lies past a cut.
  uint64_t CutClusters() const { return cutClusters; }
  uint64_t ClaimedClusters() const { return claimedClusters; }
  // The candidate's clusters from 0 that lie inside the volume it lies in (pLiesIn), read only
  // where that volume leaves them free and counted missing all the same; 0 when none.
  uint64_t FrontClusters() const { return frontClusters; }
  // Whether any of the candidate's clusters are laid out by another volume's map.
  bool Empty() const { return cutClusters == 0 && frontClusters == 0; }
  // Splits the clusters [first, first + count), past the cut and inside the claim, into stretches
  // that the volume that ended the claim leaves free or not, handed to `out` in order, each
  // stretch as long as it goes (neighbours never of the same kind).
  template <typename Out>
  void Split(uint64_t first, uint64_t count, Out&& out) {
    pendingLength = 0;
    SplitInto(first, count, [&](uint64_t n, bool free) { Emit(n, free, out); });
    if (pendingLength != 0) out(pendingLength, pendingFree);
    pendingLength = 0;
  }

  // The runs of a file of the candidate's tree (starts in its cluster numbering) laid out past
  // the cut, in a new list of the kind List: a run's clusters below the cut stay as they are;
  // those past it inside the claim become past-cut runs where the volume that ended the claim
  // leaves them free, stretches without a place where it does not, and so do any past the claim.
  // Null when no run reaches past the cut.
  template <typename List>
  std::unique_ptr<List> PlaceRuns(IDataRunList* in) {
    if (in == nullptr || Empty()) return nullptr;
    bool past = false;
    for (CDataRun* r = in->GetFirstRun(); r != nullptr && !past; r = in->GetNextRun())
      past = r->start >= 0 && r->length > 0 &&
             (static_cast<uint64_t>(r->start) < frontClusters ||
              static_cast<uint64_t>(r->length) > RoomBelowCut(static_cast<uint64_t>(r->start)));
    if (!past) return nullptr;
    auto out = std::make_unique<List>();
    const uint64_t claimed = std::min<uint64_t>(claimedClusters, kMaxPastCutCluster);
    for (CDataRun* r = in->GetFirstRun(); r != nullptr; r = in->GetNextRun()) {
      if (r->start < 0 || r->length <= 0) {
        out->AddRun(*r);
        continue;
      }
      uint64_t first = static_cast<uint64_t>(r->start);
      uint64_t length = static_cast<uint64_t>(r->length);
      if (first < frontClusters) {
        // Inside the volume this one lies in: only what that volume leaves free is read.
        uint64_t at = first;
        const uint64_t front = std::min(length, frontClusters - first);
        Split(at, front, [&](uint64_t n, bool free) {
          const bool placed = free && at + n - 1 <= static_cast<uint64_t>(kMaxPastCutCluster);
          out->AddRun(
              CDataRun{placed ? PastCutRunStart(static_cast<int64_t>(at)) : kRunUnknownPlace,
                       static_cast<int64_t>(n)});
          at += n;
        });
        first += front;
        length -= front;
        if (length == 0) continue;
      }
      const uint64_t inside = std::min(length, RoomBelowCut(first));
      if (inside != 0)
        out->AddRun(CDataRun{static_cast<int64_t>(first), static_cast<int64_t>(inside)});
      uint64_t at = first + inside;
      const uint64_t pastCut = at < claimed ? std::min(length - inside, claimed - at) : 0;
      Split(at, pastCut, [&](uint64_t n, bool free) {
        out->AddRun(CDataRun{free ? PastCutRunStart(static_cast<int64_t>(at)) : kRunUnknownPlace,
                             static_cast<int64_t>(n)});
        at += n;
      });
      if (inside + pastCut < length)
        out->AddRun(CDataRun{kRunUnknownPlace, static_cast<int64_t>(length - inside - pastCut)});
    }
    return out;
  }

 private:
  // The clusters from `first` below the cut.
  uint64_t RoomBelowCut(uint64_t first) const {
    return first < cutClusters ? cutClusters - first : 0;
  }
  template <typename Out>
  void Emit(uint64_t n, bool free, Out& out) {
    if (pendingLength != 0 && pendingFree != free) {
      out(pendingLength, pendingFree);
      pendingLength = 0;
    }
    pendingFree = free;
    pendingLength += n;
  }
  template <typename Piece>
  void SplitInto(uint64_t first, uint64_t count, const Piece& piece) {
    if (count == 0) return;
    const int free = Free(first, count);
    if (free == 1 || free == -1 || count == 1) {
      piece(count, free == 1);
      return;
    }
    // Not all of them free: each half is asked again, down to single clusters.
    const uint64_t half = count / 2;
    SplitInto(first, half, piece);
    SplitInto(first + half, count - half, piece);
  }
  // 1 every sector of the clusters free in the volume that ended the claim; 0 not all free or not
  // known (worth asking about in parts); -1 none of them free (outside its cluster area, or out
  // of questions).
  int Free(uint64_t first, uint64_t count);
  // Where the volume b that holds the clusters may call them free.
  void SetVolume(CSearchedPartitionInfo* b);
  // The clusters from 0 that lie inside the accepted volume p lies in (its pLiesIn).
  void SetFront(const CSearchedPartitionInfo* p);
  // 1, 0 or -1 as Free, for clusters inside the volume p lies in.
  int FrontFree(uint64_t first, uint64_t count);

  CSearchedPartitionInfo* by = nullptr;
  CSearchedPartitionInfo* frontBy = nullptr;
  uint64_t frontClusters = 0;
  uint64_t frontFreeFirst = 0;
  uint64_t frontFreeEnd = 0;
  uint64_t origin = 0;
  uint64_t sectorsPerCluster = 0;
  uint64_t cutClusters = 0;
  uint64_t claimedClusters = 0;
  // The sectors of the volume that ended the claim whose clusters its map may call free.
  uint64_t freeFirst = 0;
  uint64_t freeEnd = 0;
  uint32_t questions = 0;
  uint64_t pendingLength = 0;
  bool pendingFree = false;
};

// The runs of a file of a volume read through a device that runs past its partition's extent (a
// volume formatted larger than its partition, read by the deleted-file scan, which holds no map of
// whatever lies past that extent now): its clusters from cutClusters on may be another volume's
// since, so they become past-cut runs, read and counted missing all the same, and the file is
// partial, never done. Runs past kMaxPastCutCluster become stretches without a place. Null when
// no run reaches cutClusters.
template <typename List>
std::unique_ptr<List> PlaceRunsPastExtent(IDataRunList* in, uint64_t cutClusters) {
  if (in == nullptr) return nullptr;
  auto room = [cutClusters](uint64_t first) {
    return first < cutClusters ? cutClusters - first : 0;
  };
  bool past = false;
  for (CDataRun* r = in->GetFirstRun(); r != nullptr && !past; r = in->GetNextRun())
    past = r->start >= 0 && r->length > 0 &&
           static_cast<uint64_t>(r->length) > room(static_cast<uint64_t>(r->start));
  if (!past) return nullptr;
  auto out = std::make_unique<List>();
  const auto most = static_cast<uint64_t>(kMaxPastCutCluster);
  for (CDataRun* r = in->GetFirstRun(); r != nullptr; r = in->GetNextRun()) {
    if (r->start < 0 || r->length <= 0) {
      out->AddRun(*r);
      continue;
    }
    const auto first = static_cast<uint64_t>(r->start);
    const auto length = static_cast<uint64_t>(r->length);
    const uint64_t inside = std::min(length, room(first));
    if (inside != 0) out->AddRun(CDataRun{r->start, static_cast<int64_t>(inside)});
    const uint64_t at = first + inside;
    const uint64_t placed = at <= most ? std::min(length - inside, most - at + 1) : 0;
    if (placed != 0)
      out->AddRun(
          CDataRun{PastCutRunStart(static_cast<int64_t>(at)), static_cast<int64_t>(placed)});
    if (inside + placed < length)
      out->AddRun(CDataRun{kRunUnknownPlace, static_cast<int64_t>(length - inside - placed)});
  }
  return out;
}

// What a candidate's extent rests on, for the evaluation. Evidence outranks guesses: a candidate
// built on its volume's own structures is never dropped or cut off for one built on folder
// records alone.
enum : uint32_t {
  // Not said by the searcher: ranked as evidence, never cut and cutting nothing.
  kExtentUnknown = 0,
  // Start and length read from the volume's own boot sector or superblock, checked against its
  // other structures (its FATs, $MFT, bitmap); the length is only a claim, so it ends where the
  // next such volume begins.
  kExtentFromBoot = 1,
  // The volume's own system structures ($MFT and its mirror, for instance) give the start; the
  // length is not known.
  kExtentFromStructures = 2,
  // Folder or index records alone: start and length are inferred.
  kExtentGuessed = 3,
};

// Size of the stored base fields.
constexpr uint32_t kPartitionRecordSize = 76;
