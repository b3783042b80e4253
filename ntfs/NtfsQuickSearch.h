// The quick search of an intact NTFS volume: walks the whole $MFT, deleted records included, and
// reports every file under its parent folder; plus the record access the writer and the data
// reader need for values kept inside a FILE record.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "model/nodes/Types.h"
#include "model/scan/SearchInterfaces.h"
#include "ntfs/MappingPairs.h"
#include "ntfs/NtfsDeletedClaims.h"

class CFileNode;
class CNtfsClusterBitmap;
class CNTFSFileProperties;
class CNTFSFileRecordSet;
class IDirecotryTreeBuilder;
class IProgress;
class IStorageDevice;

// Result codes of CNTFSQuickSearch::Search (high half: place, low half: kind).
enum : uint32_t {
  kNtfsQuickMissingArgument = 0x620005,
  kNtfsQuickNoBootSector = 0x720015,
  kNtfsQuickNoMFTRecord = 0x7D0016,
  kNtfsQuickRootRefused = 0x8C0017,
  kNtfsQuickNoMemory = 0x1BD0004,
};

// Device sectors of one $MFT batch read.
inline constexpr uint32_t kNtfsQuickBatchSectors = 128;

// Counts of one search, for the log and the bench.
struct NtfsQuickSearchStats {
  uint64_t recordsWalked = 0;   // record slots examined
  uint64_t entriesReported = 0; // nodes handed to the builder
  uint64_t orphans = 0;         // nodes whose parent record no longer is their folder
  uint64_t unnamed = 0;         // nodes without a usable name ("Record_<n>"), among the lost files
  uint64_t mftBytes = 0;        // bytes of the $MFT extents walked
  uint64_t filesCutByBitmap = 0;  // deleted files with clusters the $Bitmap marks used (missing)
  uint64_t filesCutByClaims = 0;  // deleted files with free clusters a newer deleted record named
  uint64_t filesPastExtent = 0;   // files reaching past the partition's extent (partial)
};

class CNTFSQuickSearch : public IQuickFileSystemSearchController {
 public:
  CNTFSQuickSearch();
  ~CNTFSQuickSearch() override;

  void SetTreeBuilder(IDirecotryTreeBuilder* pBuilder) override { pTreeBuilder = pBuilder; }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override;
  uint32_t Search(IStorageDevice* pVolume, IProgress* pProgress) override;

  const NtfsQuickSearchStats& GetStats() const { return stats; }
  // The $MFT's extents in clusters, clipped to the volume (valid after a search that found them).
  const CNTFSExtentList& GetMFTExtents() const { return mftExtents; }
  uint32_t GetClusterBytes() const { return clusterBytes; }
  uint32_t GetRecordSize() const { return recordSize; }

 private:
  struct PendingNode {
    CFileNode* node;
    uint64_t parentNumber;
    uint16_t parentSequence;
    bool lost = false;    // no name tells its folder: it goes among the lost files
    bool revise = false;  // a deleted file whose runs wait for every deleted record's claims
  };

  bool FindMFT(int64_t i64Cluster, std::vector<uint8_t>* pRecord, int64_t* pRecordByte);
  bool AssembleExtentsThroughList(uint8_t* pRecord);
  void ClipExtents();
  bool ReadRecordBytes(uint64_t nRecordNumber, uint8_t* pOut);
  // The volume's $Bitmap from record 6, which the deleted records' runs are checked against;
  // none when the record cannot be used.
  void ReadVolumeBitmap();
  uint32_t ReportRoot(const char* pszLabel);
  uint32_t WalkMFT();
  uint32_t ProcessBatch(uint8_t* pBuffer, uint32_t nSectors, const int64_t* pSectors, uint64_t nBatchIndex);
  uint32_t ProcessRecord(uint8_t* pRecord, uint32_t nLength, uint64_t nRecordNumber, int64_t nSector);
  uint32_t Report(CFileNode* pNode, uint64_t nParentNumber, uint16_t nParentSequence);
  void PlacePastExtent(CNTFSFileProperties* pProperties);
  // Hands the node to the builder as a lost file (no parent).
  uint32_t ReportLost(CFileNode* pNode);
  // Hands the node, its parent set, to the builder; a refusal deletes it and gives the error.
  uint32_t Add(CFileNode* pNode);
  uint32_t ReportDeferred();
  void DropDeferred();
  bool IsParentOf(uint64_t nParentNumber, uint16_t nParentSequence) const;
  void ReportProgress(uint64_t u64Total, uint64_t u64Done, uint32_t nResult);

  IDirecotryTreeBuilder* pTreeBuilder = nullptr;
  IStorageDevice* pVolume = nullptr;
  IProgress* pProgress = nullptr;
  CSearchedPartitionInfo partition;

  uint32_t sectorSize = 512;    // device bytes per sector
  uint32_t clusterBytes = 0;    // the volume's bytes per cluster
  uint32_t sectorsPerCluster = 0;  // device sectors per cluster
  uint32_t recordSize = 0;
  uint64_t volumeClusters = 0;
  // The clusters inside the partition's extent as its table states it; UINT64_MAX when the
  // device is the volume's whole claim.
  uint64_t extentClusters = UINT64_MAX;
  CNTFSExtentList mftExtents;
  std::unique_ptr<CNtfsClusterBitmap> bitmap;
  NtfsQuickSearchStats stats;
  // Folder records seen so far: sequence number in the low 16 bits, bit 16 set when in use.
  std::unordered_map<uint64_t, uint32_t> folders;
  // Nodes whose parent record lies further on in the $MFT than they do, and the deleted files,
  // whose clusters a deleted record further on may name too.
  std::vector<PendingNode> deferred;
  CNtfsDeletedClaims claims;
};

// The quick search's parent rule: a file belongs in the folder its parent reference names only
// when that record still is that folder (same sequence number), or is that folder deleted (not
// in use, sequence raised by one by the deletion).
bool NtfsParentMatches(uint16_t nFolderSequence, bool bFolderInUse, uint16_t nReferenceSequence);

// ---- record access for recovery ----
// Hands CopyResidentData and ReadLoggedUtilityStream to the recovery writer; every quick search
// does it when made, and it may be called any number of times.
void RegisterNtfsRecordAccess();
// The file's record set (base record and extension records), owned by the caller; null for a
// directory, a file-system node, a node of another file system or a record that cannot be read.
CNTFSFileRecordSet* ReadFileRecordOfNode(CFileNode* pNode, IStorageDevice* pDevice);
// Copies the resident value of the file's first unnamed $DATA attribute; FALSE when there is none,
// it is not resident or it does not fit nBufLen.
BOOL CopyResidentData(CFileNode* pNode, IStorageDevice* pDevice, uint64_t* pu64Size, void* pBuf, uint32_t nBufLen);
// Reads the file's $LOGGED_UTILITY_STREAM value (an encrypted file's EFS metadata) into pBuf;
// TRUE only when the stream's first eight bytes state its own size.
BOOL ReadLoggedUtilityStream(CFileNode* pNode, IStorageDevice* pDevice, uint64_t* pu64Size, void* pBuf,
                             uint32_t nBufLen);

IQuickFileSystemSearchController* CreateNTFSQuickSearch();
