// The complete search for exFAT volumes that no partition table describes. Every sector of the
// device passes once and is classified as a boot sector, the start of a FAT, the start of an
// up-case table or a sector of directory entries. Boot sectors become candidates at once;
// directory sectors are gathered into directory records (one per directory cluster seen) from
// which the candidate store confirms, corrects or invents candidates: a root directory placed by
// its up-case table or its own entries, a directory placed by one of its subdirectories, a single
// directory placed just before its first file. Each hypothesis is verified by walking the
// subdirectory tree it implies through the records seen. At the end the candidates are resolved
// into partitions owning their records, and the trees of the accepted ones are rebuilt from them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fat_ext/exfat/ExFatBootSector.h"
#include "fat_ext/exfat/ExFatCandidateStore.h"
#include "fat_ext/exfat/ExFatDirectoryCollector.h"
#include "fat_ext/exfat/ExFatPartition.h"
#include "model/scan/FileTypeSampleList.h"
#include "model/scan/SearchInterfaces.h"

class CFileNode;
class CFileSystemNode;
class CRawResultStore;
class IDirecotryTreeBuilder;
class IStorageDevice;

class CExFatCompleteSearch : public ICompleteFileSystemSearchController {
 public:
  CExFatCompleteSearch();
  ~CExFatCompleteSearch() override;
  CExFatCompleteSearch(const CExFatCompleteSearch&) = delete;
  CExFatCompleteSearch& operator=(const CExFatCompleteSearch&) = delete;

  void SetTreeBuilder(IDirecotryTreeBuilder* p) override { pTreeBuilder = p; }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override;
  void SetStorageDevice(IStorageDevice* p) override { pDevice = p; }
  void SetSectorsPerRead(uint32_t n) override { nSectorsPerRead = n; }
  void BeginSearch() override {}
  void EndSearch() override;
  // 1, or 0 when the chunk cannot be analysed.
  uint32_t AnalyzeSectors(uint64_t u64FirstSector, uint64_t u64SectorCount) override;
  void SetRawResultStore(CRawResultStore* p) override { pRawResultStore = p; }
  void BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) override;
  CPartitionClusterUse GetClusterUse(CSearchedPartitionInfo* pPartition) override;
  BOOL OwnsNode(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
  BOOL LoadFileProperties(CFileNode* pNode, CSearchedPartitionInfo* pPartition) override;
  void SaveState(IRSData*) override {}
  void LoadState(IRSData*) override {}
  uint32_t GetKind() override { return kSearcherExFat; }
  // Read from the candidate's allocation bitmap, found through its root folder.
  int SectorInUse(CSearchedPartitionInfo* pPartition, uint64_t u64Sector) override;
  int UsesSectorsIn(CSearchedPartitionInfo* pPartition, uint64_t u64First,
                    uint64_t u64End) override;
  int UsedRunsIn(CSearchedPartitionInfo* pPartition, uint64_t u64First, uint64_t u64End,
                 size_t nMaxRuns, std::vector<std::pair<uint64_t, uint64_t>>* pRuns) override;
  int ConfirmsExtent(CSearchedPartitionInfo* pPartition) override;
  // Whether a device sector lies in the boot region, its backup or the FATs, where the boot
  // sector that placed the candidate puts them: 1 yes, 0 no (before the volume, between its FATs
  // and its cluster heap, past its end), -1 in the heap (its bitmap, up-case table and root lie in
  // clusters) or for a candidate no boot sector placed.
  int KeepsStructureAt(CSearchedPartitionInfo* pPartition, uint64_t u64Sector) override;
  // The records of the candidate's folders its walk from the root claimed.
  std::vector<uint64_t> FoldersSeenIn(CSearchedPartitionInfo* pPartition, uint64_t u64First,
                                      uint64_t u64End, size_t nMax) override;

  // ---- read-only views for tests and the bench ----
  const CExFatCandidateStore& GetStore() const { return store; }
  CExFatDirectoryCollector& GetCollectorForTest() { return collector; }
  const std::vector<std::unique_ptr<CExFatPartitionEx>>& GetFound() const { return found; }
  int64_t GetLostRootId() const { return lostRootId; }
  uint64_t GetLentChunkCount() const { return lentChunks; }
  uint64_t GetRecordsHandled() const { return recordsHandled; }

 private:
  bool ReadChunk(uint64_t first, uint64_t count);
  // Classifies count sectors from buffer's start (sector firstSector, negative before the device),
  // the first `unknown` of them left out.
  void AnalyzeRange(const uint8_t* buffer, int64_t firstSector, uint64_t count, size_t bufferSectors,
                    uint32_t unknown);
  void ClassifySector(uint64_t sector, const uint8_t* p, size_t avail);
  void HandleRecord(uint64_t sector, std::unique_ptr<CExFatDirectoryRecord> r);
  void ReportLostFiles(const CExFatDirectoryRecord& r);
  bool CreateLostFilesRoot(uint64_t sector);
  CFileSystemNode* CreatePartitionRoot(CExFatPartitionEx* p);
  // The found partition that is p; null for anything this search does not own.
  CExFatPartitionEx* OwnPartition(CSearchedPartitionInfo* p) const;
  // Loads what the volume of `geometry` tells of its clusters into `into` (its FAT, when the
  // candidate found it, and the allocation bitmap its root directory names): deleted files' runs
  // then step over the clusters live files hold. True when the bitmap was taken.
  bool LoadClusterUse(const CExFatPartitionEx& geometry, CExFatPartition* into);
  // Lays out the runs of the tree's files that reach past the candidate's cut (CPastCutClusters).
  void PlacePastCut(const CSearchedPartitionInfo* info, const std::vector<CFileNode*>& nodes);
  // The candidate's geometry with its FAT and allocation bitmap loaded, for laying out the files
  // of the lost-files view while the search waits; kept while the next file is of the same one.
  CExFatPartition* ClusterUseView(const CExFatPartitionEx& candidate);
  void BuildPartitionTree(CExFatPartitionEx* p, std::vector<CFileNode*>* nodes);

  IStorageDevice* pDevice = nullptr;
  uint32_t nSectorsPerRead = 0;
  IDirecotryTreeBuilder* pTreeBuilder = nullptr;
  uint32_t sectorSize = 0;
  uint32_t sectorShift = 9;
  uint64_t totalSectors = 0;
  // The last two sectors of the previous chunk, analysed with the next one.
  std::vector<uint8_t> carry;
  int64_t carryFirst = INT64_MIN;  // the sector the carry starts at; INT64_MIN none
  uint32_t carryUnknown = 2;       // leading carry sectors whose bytes are not known
  std::vector<uint8_t> chunkBuffer;
  CExFatDirectoryCollector collector;
  // Deleted sets cut at a record's end whose rest the walk never met, kept from the collector
  // when the walk ends: each still names its file's clusters.
  std::vector<ExFatCutHead> cutHeads;
  CExFatCandidateStore store;
  std::vector<std::unique_ptr<CExFatPartitionEx>> found;
  CRawResultStore* pRawResultStore = nullptr;
  CFileTypeSampleList samples;
  bool searchEnded = false;
  bool lostRootMade = false;
  bool lostRootRefused = false;
  int64_t lostRootId = -1;
  uint64_t lentChunks = 0;
  uint64_t recordsHandled = 0;
  std::unique_ptr<CExFatPartition> useView;
  std::vector<uint64_t> useViewKey;
};

ICompleteFileSystemSearchController* CreateExFatCompleteSearch();
