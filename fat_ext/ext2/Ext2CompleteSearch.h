// The complete search for Ext2 and Ext3 file systems that no partition table describes: every
// 512-byte sector of the device is asked whether a valid superblock copy starts there; such a
// copy becomes the current candidate, which collects the group-descriptor table that follows it
// on disk and is confirmed when that table is whole and valid. A confirmed candidate that lies
// in no listed partition is listed, and its files are reported at once through the quick
// search's walk; the trees of the partitions the builder accepts are built again into them.
//
// The walk reads each chunk once, where the read-ahead cache lends it, tests the magic of every
// 512-byte sector before anything else and carries the last 7 sectors into the next chunk, so
// that a superblock near a chunk's end is seen as whole as in one long read. Every tree build
// reads through a 512-byte view of the device of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "fat_ext/ext2/Ext2SearchedPartitionInfo.h"
#include "model/scan/SearchInterfaces.h"

class CFileNode;
class CRawResultStore;
class IDirecotryTreeBuilder;
class IProgress;
class IStorageDevice;

// Listed candidates one search keeps at most: a disk made of many small file systems (or a
// hostile one) stops adding partitions there, with one log line.
inline constexpr size_t kExt2CandidateLimit = 1024;

struct Ext2CompleteSearchStats {
  uint64_t sectorsSeen = 0;           // 512-byte sectors that passed through the window
  uint64_t superBlocks = 0;           // valid superblock copies that became candidates
  uint64_t confirmed = 0;             // candidates whose table was whole and valid
  uint64_t noGroupOneCopy = 0;        // group-0 copies whose group-1 copy is not where it should be
  uint64_t journalCopies = 0;         // group-0 copies a journal transaction logged
  uint64_t insideListed = 0;          // of them, inside an already listed partition
  uint64_t backupsCounted = 0;  // of those, copies of that partition counted as its confirmations
  // Of them, inside a listed partition but of another file system (formatted inside it later).
  uint64_t otherInsideListed = 0;
  uint64_t merged = 0;                // of them, equal to a listed one
  uint64_t builds = 0;                // tree builds run (during the walk and after it)
  uint64_t walkBuildNanoseconds = 0;  // time of the builds run from AnalyzeSectors
  uint64_t lentChunks = 0;            // chunks read where the read-ahead cache holds them
  bool limitReached = false;
};

class CExt2SearchController : public ICompleteFileSystemSearchController {
 public:
  CExt2SearchController();
  ~CExt2SearchController() override;
  CExt2SearchController(const CExt2SearchController&) = delete;
  CExt2SearchController& operator=(const CExt2SearchController&) = delete;

  void SetTreeBuilder(IDirecotryTreeBuilder* p) override { pTreeBuilder = p; }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override;
  void SetStorageDevice(IStorageDevice* p) override;
  void SetSectorsPerRead(uint32_t n) override { nSectorsPerRead = n; }
  void BeginSearch() override;
  void EndSearch() override;
  // First and count in device sectors; 1.
  uint32_t AnalyzeSectors(uint64_t u64FirstSector, uint64_t u64SectorCount) override;
  void SetRawResultStore(CRawResultStore* p) override { pRawResultStore = p; }
  void BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) override;
  CPartitionClusterUse GetClusterUse(CSearchedPartitionInfo* pPartition) override;
  BOOL OwnsNode(CFileNode* pNode, CSearchedPartitionInfo* pPartition) override;
  BOOL LoadFileProperties(CFileNode*, CSearchedPartitionInfo*) override { return 1; }
  void SaveState(IRSData*) override {}
  void LoadState(IRSData*) override {}
  uint32_t GetKind() override { return kSearcherExt2; }
  void SetProgress(IProgress* p) override { pProgress = p; }
  CSearchedPartitionInfo* GetNodePartition(CFileNode* pNode) override;
  // Read from the block bitmaps its group descriptors place.
  int SectorInUse(CSearchedPartitionInfo* pPartition, uint64_t u64Sector) override;
  int UsesSectorsIn(CSearchedPartitionInfo* pPartition, uint64_t u64First,
                    uint64_t u64End) override;
  int UsedRunsIn(CSearchedPartitionInfo* pPartition, uint64_t u64First, uint64_t u64End,
                 size_t nMaxRuns, std::vector<std::pair<uint64_t, uint64_t>>* pRuns) override;
  int ConfirmsExtent(CSearchedPartitionInfo* pPartition) override;
  std::vector<uint64_t> CopiesSeen(CSearchedPartitionInfo* pPartition) override;
  // The first blocks of the folders reached from the root through the inode table, each one
  // beginning with "." naming its own inode and ".." its parent's: a folder so placed stands where
  // this file system wrote it. The walk reads a bounded number of inodes and blocks, and a folder
  // whose blocks cannot be read or do not check out is left out with what lies below it.
  std::vector<uint64_t> FoldersSeenIn(CSearchedPartitionInfo* pPartition, uint64_t u64First,
                                      uint64_t u64End, size_t nMax) override;
  // Whether a device sector lies in the blocks group 0's superblock and descriptors place the
  // file system's own structures in, which mke2fs writes: the superblock, the descriptors and the
  // blocks reserved for them, the bitmaps, and the inode table where the file system cannot
  // leave it unwritten (no group checksums): 1 yes, 0 no, -1 not known.
  int KeepsStructureAt(CSearchedPartitionInfo* pPartition, uint64_t u64Sector) override;

  static bool IsOwnFsType(uint32_t type) { return type == 4 || type == 5; }

  // The weight of a candidate from its sightings, its superblock's validity, whether it was
  // found at its primary place and its validity flag; a candidate never sighted keeps its own.
  static uint64_t Weigh(const CExt2SearchedPartitionInfo& c);

  // ---- steps, public for the tests ----
  // The window of 8 sectors from u64Sector (only its first two are looked at).
  void TestSuperBlockWindow(uint64_t u64Sector, const uint8_t* pWindow);
  // False when the device holds something other than this file system's group-1 superblock copy
  // where that copy belongs (a copy that cannot be read, or lies past the device, agrees).
  bool GroupOneBackupAgrees(const CExt2SearchedPartitionInfo& c);
  // Whether the candidate's root folder lies where its inode table places it from the candidate's
  // start: inode 2 a live folder whose first block begins with "." and "..", both naming inode 2.
  bool RootFolderAtItsPlace(const CExt2SearchedPartitionInfo& c);
  // True when a group-0 copy lies in a journal: the descriptor block of its transaction, before
  // it, names the superblock's block at the copy's place.
  bool IsJournalCopy(const CExt2SearchedPartitionInfo& c);
  // 0; -1 without a partition; -2 when its table cannot be read again. A target index of 0
  // reports into the scan's found tree, any other into the partition's own tree.
  int BuildPartitionTree(CExt2SearchedPartitionInfo* p, uint32_t index);

  const std::vector<CExt2SearchedPartitionInfo*>& GetCandidates() const { return listed; }
  const CExt2SearchedPartitionInfo* GetCurrentCandidate() const { return current.get(); }
  const Ext2CompleteSearchStats& GetStats() const { return stats; }

 private:
  void AnalyzeChunk(const uint8_t* data, uint64_t first512, uint64_t count512);
  void Confirm();
  // Ends the claim of a volume the device ends inside its last block group at the device's end.
  void ClaimUpToTheDeviceEnd(CExt2SearchedPartitionInfo* c) const;
  void AddOrMerge(CExt2SearchedPartitionInfo* c);
  bool IsListed(const CSearchedPartitionInfo* p) const;
  void ForgetRootsOf(const CExt2SearchedPartitionInfo* p);

  IStorageDevice* pDevice = nullptr;
  uint32_t nSectorsPerRead = 0;
  std::vector<CExt2SearchedPartitionInfo*> listed;
  std::map<CFileNode*, CExt2SearchedPartitionInfo*> roots;
  // The last 7 sectors seen, carried into the next chunk: a superblock's window may end there.
  uint8_t carry[7 * 512] = {};
  uint32_t carryCount = 0;
  uint64_t carryNext = 0;  // the sector after the carried ones
  IDirecotryTreeBuilder* pTreeBuilder = nullptr;
  IProgress* pProgress = nullptr;
  std::unique_ptr<CExt2SearchedPartitionInfo> current;
  uint32_t ratio = 1;
  uint32_t nDeviceSectorSize = 512;
  CRawResultStore* pRawResultStore = nullptr;
  std::vector<uint8_t> chunkBuffer;
  Ext2CompleteSearchStats stats;
};

ICompleteFileSystemSearchController* CreateExt2SearchController();
