// One exFAT volume as the searches know it: its geometry, a reader of its first FAT through a
// small cache of 1 MiB blocks, and the run lists and result nodes of its file entries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fat_ext/exfat/ExFatDataRunList.h"
#include "model/scan/SearchInterfaces.h"

class CFileNode;
class IStorageDevice;

// Reads FAT entries through at most kMaxBlocks blocks of 1 MiB; the lowest-addressed block goes
// first when a new one is needed.
class CExFatFatReader {
 public:
  static constexpr uint32_t kBlockBytes = 1048576;
  static constexpr size_t kMaxBlocks = 9;

  CExFatFatReader() = default;
  CExFatFatReader(const CExFatFatReader&) = delete;
  CExFatFatReader& operator=(const CExFatFatReader&) = delete;

  // Reads the first block of the FAT (at most its length). Leaves the reader empty when the
  // device is missing, the FAT is empty, does not end before the device's last sector, or the
  // read fails. The cluster count does not bound the reader: its length does.
  void Init(IStorageDevice* device, uint64_t fatStart, uint32_t fatSectors, uint32_t clusterCount);
  bool IsLoaded() const { return !blocks.empty(); }
  // The FAT entry of cluster c; 0xFFFFFFFF (end of chain) when nothing is loaded, the entry lies
  // at or beyond the FAT's length, or its block cannot be read.
  uint32_t GetEntry(uint32_t c);
  void Clear();

  // Device reads of blocks since Init (the first block included).
  uint64_t BlockReads() const { return blockReads; }
  size_t BlocksHeld() const { return blocks.size(); }
  bool HoldsBlockAt(uint64_t sector) const { return blocks.count(sector) != 0; }

 private:
  IStorageDevice* device = nullptr;
  uint64_t fatStart = 0;
  uint32_t fatSectors = 0;
  uint32_t sectorsPerBlock = 0;
  uint32_t sectorSize = 0;
  uint64_t blockReads = 0;
  // The block the last entry came from: chains mostly stay in one block.
  uint64_t lastKey = 0;
  const uint8_t* lastBlock = nullptr;
  // Block start sector -> the block's bytes (sectorsPerBlock sectors, of which only the FAT's are
  // read).
  std::map<uint64_t, std::unique_ptr<uint8_t[]>> blocks;
};

// The readers' name of the FAT reader, for the volume probe.
using CExFatFatCache = CExFatFatReader;

// What the directory readers take from one file entry set.
struct ExFatFileRecord {
  uint64_t dataLength = 0;
  uint32_t firstCluster = 0;
  uint8_t noFatChain = 0;
  uint8_t inUse = 0;  // 1 live, 0 deleted
  uint16_t attributes = 0;
  uint32_t createTime = 0;
  uint32_t modifiedTime = 0;
  uint32_t accessTime = 0;
  // The 10 ms increments of the create and modified times (0-199): of two files written within
  // one two-second step, they tell which came later.
  uint8_t create10ms = 0;
  uint8_t modified10ms = 0;
  uint64_t location = 0;  // the sector of the directory cluster that holds the file entry
  std::string name;       // UTF-8
};

// The record's fields a file entry states (attributes and times) and those its stream entry
// states (first cluster, length, chain flag), each entry 32 bytes; whether it is in use, where it
// lies and its name are the caller's to set.
void ReadExFatFileEntry(const uint8_t* entry, ExFatFileRecord* r);
void ReadExFatStreamEntry(const uint8_t* entry, ExFatFileRecord* r);

// Stretches of clusters [first, end), merged as they are added: what the deleted files and
// folders met so far take, for a deleted folder's search for its next cluster to step over.
class CExFatClusterStretches {
 public:
  void Add(uint32_t first, uint64_t count, uint32_t limit);
  // The end of the stretch holding c, or c itself when none does.
  uint32_t CoveredUntil(uint32_t c) const;
  bool Empty() const { return stretches.empty(); }
  void Clear() { stretches.clear(); }

 private:
  std::map<uint32_t, uint32_t> stretches;
};

// A time an entry set keeps, in an order that sorts as the times do: the DOS timestamp (two-second
// steps) refined by its 10 ms increment (0-199; a larger value adds nothing).
inline uint64_t ExFatInstant(uint32_t dosTimestamp, uint8_t tenMs) {
  return (uint64_t{dosTimestamp} << 8) | (tenMs < 200 ? tenMs : 0u);
}

// Clusters a deleted folder held, with the folder entry's times.
struct ExFatHeldStretch {
  uint32_t first = 0;
  uint64_t count = 0;
  uint32_t modifiedTime = 0;
  uint32_t createTime = 0;
  uint8_t modified10ms = 0;
  uint8_t create10ms = 0;
};

// What the run lists of deleted files met, for the scans' statistics and log.
struct ExFatDeletedReadStats {
  uint64_t overwritten = 0;       // first cluster in use: no byte of the file is taken
  uint64_t clustersInUse = 0;     // clusters of deleted files in use since (counted missing)
  uint64_t readOverFree = 0;      // chains zeroed: read over the free clusters after the first
  uint64_t skippedInUse = 0;      // clusters in use stepped over by those reads
  uint64_t chainKept = 0;         // deleted chained files whose chain was still in the FAT
  uint64_t contestedFiles = 0;    // deleted files sharing clusters with another deleted file
  uint64_t contestedClusters = 0;   // clusters two deleted files claim
  uint64_t contestedUndecided = 0;  // of those, given to neither (equal claims, equal times)
};

class CExFatPartition : public CSearchedPartitionInfo {
 public:
  CExFatPartition();
  ~CExFatPartition() override;

  uint32_t GetKind() override { return kPartitionExFat; }

  // Copies sectors per cluster, data start (the heap), sector size and total sectors into the
  // base fields.
  void UpdateBaseFields();
  uint64_t ClusterToSector(uint32_t c) const;
  // The FAT entry of c; c itself when keepWhenNoFat is set and no FAT is loaded; 0xFFFFFFFF for
  // anything at or above the cluster limit.
  uint32_t NextCluster(uint32_t c, bool keepWhenNoFat);
  // The runs of a file, in clusters counted from cluster 2 (the caller owns the list). A chain
  // ends at the first cluster met twice or after cluster-limit steps: the runs so far stand.
  CExFatDataRunList* BuildRunList(const ExFatFileRecord& record);
  // A new node with exFAT properties and its runs (copied into runsOut when given); null when it
  // cannot be made.
  CFileNode* MakeFileNode(const ExFatFileRecord& record, std::vector<CDataRun>* runsOut = nullptr);
  // The same with the runs given (a directory or an empty list: none).
  CFileNode* MakeFileNodeWithRuns(const ExFatFileRecord& record, const std::vector<CDataRun>& runs);
  // The runs of deleted files made together. A cluster two of them claim holds at most one's
  // bytes: the later-written file keeps it (modified, then created) when its own entry fixes it
  // (a NoFatChain extent, a chain left in the FAT, a first cluster), or when every claim is one
  // read over the free clusters after a zeroed chain's first. A later file's guess over a
  // cluster an earlier file's entry fixes, and claims of equal times, go to neither (a stretch of
  // unknown place in both): the later file may have been written around the cluster or over it,
  // the driver keeps whole seconds, and nothing else on the volume tells which holds it.
  // heldByFolders: the clusters deleted folders are known to have held, with their folders'
  // times; they contest the files' claims as fixed claims and are given to no file they win.
  // A file whose first cluster a live file or folder holds now is given nothing, but the clusters
  // it wrote after that one and that are free again contest the others' claims all the same, won
  // for no file: as many clusters after its first as it needs, free ones or those of files
  // written since (the holder, and the live files whose entry sets lie in the cluster it held),
  // stepping over the rest. A NoFatChain file's are the free ones of its piece, from the first
  // free one after the run the holder and the files after it hold; where a deleted file or folder
  // begins in that first free one, they filled the piece's hole in turn and it contests nothing.
  std::vector<std::vector<CDataRun>> BuildDeletedRunLists(
      const std::vector<const ExFatFileRecord*>& records,
      const std::vector<ExFatHeldStretch>& heldByFolders = {});
  void MarkClustersUsed(uint64_t first, uint64_t count);
  // In use by a live file, folder or the volume's own structures: the volume's allocation bitmap
  // when one was loaded (as far as it reaches), else the used-cluster bitmap the search marked.
  // Clusters outside the heap count as in use.
  bool IsClusterInUse(uint32_t c);
  // Whether the clusters in use are known: the volume's bitmap was loaded, or the search marked
  // its live files with their FAT at hand.
  bool UseIsKnown() const;
  // The first cluster from `from` on, below `end`, that is not in use; `end` when none.
  uint32_t NextFreeCluster(uint32_t from, uint32_t end);
  // Reads the allocation bitmap of `length` bytes from its first cluster (its FAT chain, or
  // consecutive clusters without a FAT). Kept only when it marks its own clusters and the root's
  // first cluster allocated; false otherwise (the scan then goes by the FAT).
  bool LoadAllocationBitmap(IStorageDevice* device, uint32_t first, uint64_t length);
  bool HasAllocationBitmap() const { return !allocation.empty(); }
  void ClearAllocationBitmap() { std::vector<uint8_t>().swap(allocation); }
  ExFatDeletedReadStats& DeletedStats() { return deletedStats; }
  // One log line per kind of choice made for deleted files (what prefixes each line).
  void LogDeletedStats(const char* what) const;
  // The clusters of the chain from first before one repeats (UINT64_MAX when none repeats within
  // the maxSteps clusters that matter, or the chain ends first).
  uint64_t DistinctChainLength(uint32_t first, uint64_t maxSteps);
  void PrepareClusterBitmap();
  const std::vector<bool>& UsedClusters() const { return usedClusters; }
  std::vector<bool>& MutableUsedClusters() { return usedClusters; }

  CExFatFatReader fat;
  uint32_t bytesPerSector = 512;
  uint32_t sectorsPerCluster = 1;
  uint32_t clusterLimit = 0;  // the first cluster number that is no longer valid
  uint32_t rootCluster = 0xFFFFFFFF;
  uint32_t bytesPerCluster = 512;
  uint64_t heapStart = 0;       // absolute on the scanned device
  uint64_t partitionStart = 0;
  uint64_t volumeLength = 0;    // sectors

 private:
  // Deleted files are never given clusters in use: those were written since. A zeroed chain is
  // followed over the free clusters after its first one.
  CExFatDataRunList* BuildDeletedRunList(const ExFatFileRecord& record);
  // Whether a deleted file's entry fixes all its clusters (NoFatChain, or its chain is still in
  // the FAT), not only its first: the rest is then no guess over the free clusters.
  bool DeletedClustersFixed(const ExFatFileRecord& record);
  bool AllocationBit(uint64_t index) const;
  // Notes the clusters a live file or folder was met in, held by the one whose first cluster is
  // holder and whose entry set lies in the folder cluster entryCluster; LiveHolder tells whose a
  // cluster is (0: no live file or folder met holds it), and where its entry set lies.
  void NoteLive(uint32_t first, uint64_t count, const ExFatFileRecord& holder);
  uint32_t LiveHolder(uint32_t c, uint32_t* entryCluster = nullptr) const;

  std::vector<bool> usedClusters;  // indexed by cluster - 2
  std::vector<uint8_t> allocation;  // the volume's allocation bitmap, bit n = cluster n + 2
  ExFatDeletedReadStats deletedStats;
  struct LiveStretch {
    uint64_t end;
    uint32_t holder;
    uint32_t entryCluster;
  };
  std::map<uint32_t, LiveStretch> liveHeld;  // first cluster of a stretch -> its end and holder
};

// Clusters a deleted chained file's read steps over, in use by other files, before the rest of
// the file is given up as missing: a bound on the time one damaged entry can cost.
inline constexpr uint64_t kExFatMaxSkippedClusters = 1u << 20;
