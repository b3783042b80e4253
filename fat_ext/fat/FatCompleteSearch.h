// The FAT member of the complete scan: every sector of the device passes once and is asked
// whether it is a FAT boot sector, the first sector of a FAT copy, or a directory sector. Boot
// sectors (FAT32 backups included) and directory clusters that begin with "." and ".." propose
// candidate volumes; FAT starts, backups and further directory clusters confirm them. After the
// walk the candidates are pruned and scored, and the tree of each accepted one is rebuilt from
// the directory sectors the walk remembered.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "fat_ext/fat/FATSearchedPartitionInfo.h"
#include "fat_ext/fat/FatDirectoryWalker.h"
#include "fat_ext/fat/FatFolderAnalyzer.h"
#include "model/scan/FileTypeSampleList.h"
#include "model/scan/SearchInterfaces.h"

class CFileNode;
class CFileSystemNode;
class CFATBootSector;
class CFatDirectoryWalker;
class CRawResultStore;
class IDirecotryTreeBuilder;
class IStorageDevice;

// Candidate evidence flags.
enum : uint32_t {
  kFatFlagBoot12 = 0x001,
  kFatFlagBoot16 = 0x002,
  kFatFlagBoot32 = 0x004,
  kFatFlagBackupBoot = 0x008,
  kFatFlagFolder = 0x010,
  kFatFlagFirstFat = 0x040,
  kFatFlagFirstFatTrusted = 0x080,
  kFatFlagSecondFat = 0x100,
  kFatFlagSecondFatTrusted = 0x200,
  // A candidate made from folders whose two FAT copies were found and agree: its FAT size, its
  // cluster count and its first FAT come from them.
  kFatFlagFatsLocated = 0x400,
  // Its two located FAT copies agree but for a few sectors: the tree reads them merged, the entry
  // that keeps the chains whole where they differ.
  kFatFlagFatsDiffer = 0x800,
  // A candidate with located FATs whose length is its partition entry's: without one, its FATs
  // only bound its length (a FAT's last sector counts clusters the volume may not have).
  kFatFlagEndFromPartition = 0x1000,
  // A candidate with located FATs but no boot sector or partition entry whose FAT, sized as
  // formatters size it (its last sector but one holding too few entries), ends at the first
  // sector of another volume resting on its own FATs: its length is the room up to that volume.
  kFatFlagEndFromFatSize = 0x2000,
  kFatFlagsFromBoot = 0x00F,
};

// How much evidence one search keeps: a disk flooded with boot sectors or folder sectors must
// not grow the search without end. Evidence past a bound is counted and logged once.
constexpr size_t kFatCandidateLimit = size_t{1} << 16;
constexpr size_t kFatFolderSectorLimit = size_t{1} << 21;
constexpr size_t kFatTypeSampleLimit = size_t{1} << 20;
constexpr size_t kFatStartSightingLimit = size_t{1} << 16;
// Sectors of a folder-made candidate's directories read at the hand-over to find where its
// files end.
constexpr uint64_t kFatEvidenceReadLimit = uint64_t{1} << 16;
// Work the hand-over spends looking for FAT copies and for where folder-made candidates end, all
// candidates together (directory sectors visited, FAT starts tried, FAT sectors compared): a disk
// flooded with folder sectors must not make it quadratic. The best-confirmed candidates go first.
constexpr uint64_t kFatRefineBudget = uint64_t{1} << 22;

struct FatFolderSector {
  uint32_t dot = 0xFFFFFFFF;     // "." cluster of a directory's first sector, else 0xFFFFFFFF
  uint32_t dotDot = 0xFFFFFFFF;  // its ".." cluster, else 0xFFFFFFFF
  bool operator==(const FatFolderSector& o) const { return dot == o.dot && dotDot == o.dotDot; }
};
using FatFolderSectorMap = std::map<uint64_t, FatFolderSector>;

struct FatCandidateLess {
  bool operator()(const CFATSearchedPartitionInfo* a, const CFATSearchedPartitionInfo* b) const {
    return static_cast<int64_t>(a->u64StartSector) < static_cast<int64_t>(b->u64StartSector);
  }
};
using FatCandidateSet = std::multiset<CFATSearchedPartitionInfo*, FatCandidateLess>;

struct FatCompleteStats : FatWalkStats {
  uint64_t bootSectors = 0;        // sectors taken as boot sectors
  uint64_t fatStarts = 0;          // expected FAT starts met
  uint64_t folderSectors = 0;      // directory sectors seen
  uint64_t evidenceLeftOut = 0;    // evidence past the bounds
  uint64_t lentChunks = 0;         // chunks walked in the cache's own block
};

class CFatCompleteSearch : public ICompleteFileSystemSearchController, public CFatFolderAnalyzeCB {
 public:
  CFatCompleteSearch();
  ~CFatCompleteSearch() override;
  CFatCompleteSearch(const CFatCompleteSearch&) = delete;
  CFatCompleteSearch& operator=(const CFatCompleteSearch&) = delete;

  void SetTreeBuilder(IDirecotryTreeBuilder* p) override { pTreeBuilder = p; }
  // Before EndSearch the candidates that would survive are lent; after it the candidates are
  // pruned and scored and the survivors handed over once. Records stay the search's (the
  // controller's records live as long as their searcher) and go with it.
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override;
  void SetStorageDevice(IStorageDevice* p) override;
  void SetSectorsPerRead(uint32_t n) override { nSectorsPerRead = n; }
  void BeginSearch() override;
  void EndSearch() override { bSearchEnded = true; }
  uint32_t AnalyzeSectors(uint64_t u64FirstSector, uint64_t u64SectorCount) override;
  void SetRawResultStore(CRawResultStore* p) override { pRawResultStore = p; }
  void BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) override;
  CPartitionClusterUse GetClusterUse(CSearchedPartitionInfo* pPartition) override;
  BOOL OwnsNode(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
  BOOL LoadFileProperties(CFileNode* pNode, CSearchedPartitionInfo* pPartition) override;
  // u32 count, then per directory sector u64 sector, u32 "." cluster, u32 ".." cluster.
  void SaveState(IRSData* pData) override;
  void LoadState(IRSData* pData) override;
  uint32_t GetKind() override { return kSearcherFAT; }
  // Read from the candidate's FAT entry of the cluster (in the copy its tree is built from).
  int SectorInUse(CSearchedPartitionInfo* pPartition, uint64_t u64Sector) override;
  int UsesSectorsIn(CSearchedPartitionInfo* pPartition, uint64_t u64First,
                    uint64_t u64End) override;
  int UsedRunsIn(CSearchedPartitionInfo* pPartition, uint64_t u64First, uint64_t u64End,
                 size_t nMaxRuns, std::vector<std::pair<uint64_t, uint64_t>>* pRuns) override;
  int ConfirmsExtent(CSearchedPartitionInfo* pPartition) override;
  uint64_t LeastSectors(CSearchedPartitionInfo* pPartition) override;
  // Its boot sector, read at its first sector (not a FAT32's backup alone) and checked against
  // the FATs found where it places them.
  uint64_t IntactStructureSector(CSearchedPartitionInfo* pPartition) override;
  // The fewest sectors a volume of the kind (FAT16 or FAT32) spans, head sectors before its
  // cluster 2 and FATs of perFat sectors: the kind follows from the cluster count alone. 0 for a
  // FAT12, or where the FAT is too short to count that many clusters (its kind or length misread).
  static uint64_t FewestSectorsOfKind(uint32_t kind, uint64_t perFat, uint64_t sectorSize,
                                      uint64_t sectorsPerCluster, uint64_t head);

  static bool IsOwnFsType(int type) { return type >= 0 && type <= 2; }
  CFileNode* SetCurrentRoot(CSearchedPartitionInfo* p);

  void OnEntry(CFatFolderAnalyzer* pRecord, const CFATDirEntry& entry, int32_t nLongNameIndex,
               uint32_t dwEntryIndex, bool bDotsSeen, uint32_t dwUser) override;

  // ---- the walk's steps (public for the tests that drive them with their own bytes) ----
  void AnalyzeSector(uint64_t s, const uint8_t* p);
  bool AnalyzeDBRSector(uint64_t s, const uint8_t* buffer);
  void AnalyzeFATStartSector(uint64_t s, const uint8_t* buffer);
  void AnalyzeFirstFolderSector(uint64_t s, uint32_t dotCluster);
  CFATSearchedPartitionInfo* CreatePartitionFromDBR(uint64_t start, const CFATBootSector& boot, bool bBackup);
  CFATSearchedPartitionInfo* CreatePartitionFromFolder(uint64_t s, uint32_t dotCluster, uint32_t sectorsPerCluster);
  CFATSearchedPartitionInfo* FindPartition(uint64_t origin, uint32_t sectorsPerCluster) const;
  // Whether the candidate is kept at the hand-over; when kept, its points.
  static bool KeepCandidate(const CFATSearchedPartitionInfo* c);
  static uint64_t ScoreCandidate(const CFATSearchedPartitionInfo* c);

  // ---- read-only views for tests and the bench ----
  const FatCandidateSet& GetCandidates() const { return candidates; }
  const FatFolderSectorMap& GetFolderSectors() const { return folderSectors; }
  FatFolderSectorMap& MutableFolderSectors() { return folderSectors; }
  const CFileTypeSampleList& GetTypeSamples() const { return typeSamples; }
  const std::vector<bool>& GetUsedClusters() const { return usedClusters; }
  const FatCompleteStats& GetStats() const { return stats; }
  IStorageDevice* GetDevice() const { return pDevice; }
  uint32_t GetSectorSize() const { return nSectorSize; }

 private:
  bool InsertCandidate(CFATSearchedPartitionInfo* c, bool bExpectFats);
  void NoteLimit(const char* what);
  void ReportNodes(std::list<CFileNode*>& nodes);
  void AddTypeSamples(uint64_t s, const uint8_t* p);
  void NoteFatStart(uint64_t s, const uint8_t* p);
  void DestroyCandidates();
  CFileSystemNode* Build(CFatDirectoryWalker* walker, CFATSearchedPartitionInfo* p);
  // A candidate made from folders: its FAT copies looked for among the FAT starts the walk saw
  // below its cluster origin; when two agree, its geometry is taken from them.
  bool LocateFats(CFATSearchedPartitionInfo* c);
  // Whether the copies agree, but for at most a few sectors (their count in *differing). A small
  // FAT (under 64 sectors) one sector apart is over the rate the rest are held to: that sector's
  // index in *overRate (UINT64_MAX when none), and the pair is the FATs only if SmallFatPairHolds.
  bool FatCopiesAgree(uint64_t first, uint64_t second, uint32_t sectorsPerFat, uint64_t* differing,
                      uint64_t* overRate);
  // Whether the small FAT12/16 copies at first and second, the sector `apart` of them differing,
  // are the candidate's FATs: its root (rootSectors long) begins right after them, and every entry
  // of the sectors that agree is free, bad, an end mark or a next cluster inside the volume.
  bool SmallFatPairHolds(const CFATSearchedPartitionInfo* c, uint64_t first, uint64_t second,
                         uint64_t rootSectors, int kind, uint64_t apart);
  // The highest cluster of the folder-made candidate that its directory sectors before end lie in
  // or their entries name (withSizes: reach with their sizes; without, of the sectors only the
  // first ones of folders whose "." names their cluster): FAT copies of the volume have an entry
  // for each.
  uint64_t FolderReach(const CFATSearchedPartitionInfo* c, uint64_t end, bool withSizes);
  // The end of the partition entry that holds the sector; the device's end without one.
  uint64_t PartitionEndAround(uint64_t sector);
  // The end the partition entry that holds the sector states, past the device's end where the
  // disk is shorter than the table says; 0 without one.
  uint64_t ListedPartitionEnd(uint64_t sector);
  // The start of the nearest volume past the sector that its own boot sector states and whose
  // FAT copies were seen where that boot sector puts them; the device's end without one.
  uint64_t NextVolumeAfter(uint64_t sector) const;
  // Whether the located FATs count the clusters of the candidate's size that its partition
  // entry's room holds, and half that size would not do (true without a partition entry).
  bool ClusterSizeFitsFats(const CFATSearchedPartitionInfo* c);
  // How the located FAT's chains of the live files its folders list fit the candidate's cluster
  // size: a file of size S whose chain holds N clusters needs ceil(S / cluster bytes) == N.
  // Counts the files that fit and those that do not; files whose chain cannot be followed to its
  // end, and files of one cluster at the smallest size, are counted in neither.
  // Files of one cluster at this size tell no size apart by their chains; their bytes do: the
  // sector that holds such a file's last byte at this size is read (tailsRead), and counted in
  // tails when its last byte that is not zero is the file's last (a file written to a clean
  // cluster leaves zeros after its end). At a wrong size the sector is another file's, another
  // cluster's part, or free space, and seldom ends there.
  struct ChainFit {
    uint64_t fits = 0, misfits = 0;
    uint64_t tails = 0, tailsRead = 0;
  };
  ChainFit ChainsFitClusterSize(const CFATSearchedPartitionInfo* c);
  // Whether a FAT12/16 candidate's root region (between its second FAT and its data area) holds
  // the first sector of a folder, which a root folder cannot be.
  bool RootRegionHoldsFolder(const CFATSearchedPartitionInfo* c) const;
  // The one cluster size of a group of candidates that located the same FATs, or none.
  CFATSearchedPartitionInfo* PickClusterSize(
      const std::vector<CFATSearchedPartitionInfo*>& group,
      const std::set<const CFATSearchedPartitionInfo*>& formatterMisfits);
  // The start of a volume whose first FAT is at firstFat and whose reserved sectors are gone,
  // and the sectors its partition entry gives (0 when none does).
  uint64_t StartBeforeFat(uint64_t firstFat, uint64_t origin, int kind, uint32_t sectorsPerCluster,
                          uint64_t* partitionSectors);
  // A candidate made from folders whose FATs were not found ends with the last cluster its
  // folders and their entries reach.
  void EndAtEvidence(CFATSearchedPartitionInfo* c);
  // A candidate rebuilt without its boot sector or partition entry, ended at the next volume's
  // boot sector (see NextVolumeAfter) well short of what its FAT counts, whose FAT, sized as
  // formatters size it, ends where another volume of `starts` begins: it reaches that volume,
  // the ones between beginning in its free clusters.
  void ReachVolumeItsFatIsSizedFor(CFATSearchedPartitionInfo* c, const std::set<uint64_t>& starts);

  IDirecotryTreeBuilder* pTreeBuilder = nullptr;
  IStorageDevice* pDevice = nullptr;
  CRawResultStore* pRawResultStore = nullptr;
  CFATSearchedPartitionInfo* pCurrentPartition = nullptr;
  CFileNode* pCurrentRoot = nullptr;
  uint32_t nSectorsPerRead = 0xFFFFFFFF;
  uint32_t nSectorSize = 512;
  uint64_t u64DeviceSectors = 0;
  std::vector<bool> usedClusters;
  bool bReportEntries = true;
  bool bSearchEnded = false;
  FatCandidateSet candidates;
  std::vector<CFATSearchedPartitionInfo*> handedOver;
  uint32_t dwDirParent = 0xFFFFFFFF;
  std::multimap<uint64_t, CFATSearchedPartitionInfo*> expectedFatStarts;
  uint64_t u64NextFatStart = UINT64_MAX;  // no expected FAT start below it is still ahead
  FatFolderSectorMap folderSectors;
  // Sectors that begin like a FAT (media byte, end marks), bit k set for FAT kind k.
  std::map<uint64_t, uint8_t> fatStartSightings;
  // Starts of volumes rebuilt from folders whose FAT copies were found (their boot sectors gone).
  std::set<uint64_t> headlessStarts;
  uint64_t u64RefineBudget = 0;
  CFileTypeSampleList typeSamples;
  std::unique_ptr<CFatFolderAnalyzer> analyzer;
  std::vector<uint8_t> chunkBuffer;
  uint64_t currentSector = 0;
  const uint8_t* scanBuffer = nullptr;  // the sector whose entries OnEntry turns into nodes
  std::list<CFileNode*> scanNodes;
  uint32_t dwLimitsLogged = 0;
  FatCompleteStats stats;
};

// "DIR%d" placeholders number on across partitions and scans of one program run.
uint32_t NextFatPlaceholderNumber();

ICompleteFileSystemSearchController* CreateFatCompleteSearch();
