// Turns one NTFS volume accepted by the complete search into a result tree: the FILE records the
// search saw inside the volume are read again from the device, grouped by the $MFT they lie in,
// linked by the parent references of their names, and what cannot be linked is collected in
// "LostFiles%d" folders. Also maps the clusters a built tree's files occupy, so that carved hits
// inside them can be left out.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "model/nodes/Types.h"
#include "ntfs/NtfsClusterBitmap.h"
#include "ntfs/NtfsDeletedClaims.h"

class CClusterUseBitMap;
class CCommonFileRecordInfo;
class CFileNode;
class CFileRecordRun;
class CFileSystemNode;
class CMFTRecordEntry;
class CNTFSFileProperties;
class CPastCutClusters;
class CSearchedPartitionInfo;
class IDirecotryTreeBuilder;
class IStorageDevice;

// Deletes every element of an owning list of pointers, then empties the list.
template <typename List>
void ClearPointerList(List& list) {
  for (auto* p : list) delete p;
  list.clear();
}

// What the search's walk left behind for the builds: every $MFT record seen and the runs of
// FILE-record sectors, both owned by the search controller and left unchanged by a build.
struct CCollectedRecords {
  const std::vector<CMFTRecordEntry*>* pMFTEntries = nullptr;
  const std::vector<CFileRecordRun*>* pRecordRuns = nullptr;
  // Device sectors [first, end) of the $MFTs of other volumes (null: none known): a record there
  // that no $MFT of the volume holds is the other volume's, its runs counted from its start.
  const std::vector<std::pair<uint64_t, uint64_t>>* pForeignMFTSectors = nullptr;
};

// One $MFT of the volume and the records that lie inside its extents.
struct CMFTRecordGroup {
  CMFTRecordGroup() = default;
  ~CMFTRecordGroup();
  CMFTRecordGroup(const CMFTRecordGroup&) = delete;
  CMFTRecordGroup& operator=(const CMFTRecordGroup&) = delete;

  CMFTRecordEntry* pEntry = nullptr;             // not owned
  std::vector<CCommonFileRecordInfo*> records;   // owned
  CFileNode* pTempNode = nullptr;                // owned; holds the group's tree until it moves
  // The records the $MFT has written (its $DATA's initialized size): a record past them lies in
  // clusters the $MFT holds but never wrote, what an older volume left there. All of them when
  // the $MFT's record cannot be read again.
  uint64_t u64WrittenRecords = UINT64_MAX;
};

// The records the $MFT whose record lies at u64Sector has written, from its unnamed $DATA's
// initialized size; UINT64_MAX when the record cannot be read or gives none.
uint64_t WrittenMFTRecords(IStorageDevice* pDevice, uint64_t u64Sector, uint32_t nSectorsPerRecord);
// The same for a $MFT entry, read at its own record's sector and step.
uint64_t WrittenMFTRecords(IStorageDevice* pDevice, const CMFTRecordEntry& entry);
// Whether the $MFT whose record the entry is belongs to the volume at u64Start (clusters of
// nSectorsPerCluster, u64TotalSectors long): its record lies where its own $DATA says the $MFT
// begins, and its extents end inside the volume. A volume's records are its $MFTs' records.
bool IsMFTOfVolume(CMFTRecordEntry& entry, uint64_t u64Start, uint32_t nSectorsPerCluster,
                   uint64_t u64TotalSectors);
// Whether the FILE record at u64Sector is an older volume's (a disk formatted over at the same
// start), whatever its flag says: it lies past what its $MFT has written (nNumber, its number in
// that $MFT, at or past u64WrittenRecords), or outside every $MFT of the volume (bInsideMFT false)
// in a cluster the volume's $Bitmap leaves free (the volume keeps all its $MFT's clusters in use).
// nNumber -1: not numbered by a $MFT; pBitmap null: the $Bitmap is not known.
bool IsOlderLayoutRecord(uint64_t u64Sector, bool bInsideMFT, int64_t nNumber,
                         uint64_t u64WrittenRecords, CNtfsClusterBitmap* pBitmap, uint64_t u64Start,
                         uint32_t nSectorsPerCluster);
// Clears an older volume's record's in-use flag, so that it is read as a deleted file's: through
// the $Bitmap, and claiming nothing as this volume's own.
void MarkOlderLayoutRecord(uint8_t* pRecord, uint32_t nBytes);
// Lays out the runs of an older volume's file read through this volume's $Bitmap: every cluster
// with a place becomes a past-cut run (read, counted missing: this volume may have written it
// since), compressed or encrypted data loses its runs.
void ReadAsOlderLayout(CNTFSFileProperties* pProperties);

class CNTFSResultBuilder {
 public:
  CNTFSResultBuilder() = default;
  ~CNTFSResultBuilder();
  CNTFSResultBuilder(const CNTFSResultBuilder&) = delete;
  CNTFSResultBuilder& operator=(const CNTFSResultBuilder&) = delete;

  // The tree of one accepted partition, or null when the partition is not an NTFS candidate (or
  // nothing can be allocated). pDevice is the whole scanned device; the root's position and
  // every record position are its sectors. nPartitionNumber + 1 numbers the root's name.
  // dwReserved is not used. The caller owns the returned root (normally handed to the tree
  // builder's SetPartitionTree).
  CFileSystemNode* Build(CCollectedRecords* pRecords, CSearchedPartitionInfo* pPartition, uint32_t dwReserved,
                         IStorageDevice* pDevice, uint32_t nPartitionNumber, IDirecotryTreeBuilder* pTreeBuilder);

  // The number the last "LostFiles%d" folder of the build got (0: none); restarts with every
  // build.
  uint32_t GetLostFilesCount() const { return nLostFiles; }

 private:
  struct ParentLess {
    bool operator()(const CCommonFileRecordInfo* a, const CCommonFileRecordInfo* b) const;
  };
  using CRecordParentIndex = std::multiset<CCommonFileRecordInfo*, ParentLess>;

  void ReadRecords();
  void ReadChunk(uint64_t u64Start, uint32_t nSectors, std::vector<uint8_t>& buffer);
  // The deleted files' runs, checked against every deleted record's claims once all are read.
  void ReviseDeletedRuns();
  void AddRecord(uint8_t* pRecord, uint32_t nBytes, uint64_t u64Sector);
  // n: the record's number in pGroup's $MFT (-1: none); bOlder: the record is an older volume's
  // (IsOlderLayoutRecord).
  CCommonFileRecordInfo* MakeSummary(uint8_t* pRecord, uint32_t nBytes, uint64_t u64Sector,
                                     CMFTRecordGroup* pGroup, int64_t n, bool bOlder);
  CMFTRecordGroup* FindGroupOfSector(uint64_t u64Sector);
  // Whether the sector lies in the $MFT of another volume (an older layout's, a volume image's).
  bool InForeignMFT(uint64_t u64Sector) const;
  void LinkGroup(CMFTRecordGroup* pGroup);
  CFileNode* CollectOrphans(CRecordParentIndex& index);
  CFileNode* MakeLostFilesFolder();
  void ReadVolumeLabel(char* pszLabel, size_t nSize);
  CFileSystemNode* MakeRoot(const char* pszLabel);
  void CleanUp();
  bool ParentMatches(const CCommonFileRecordInfo* pChild, const CCommonFileRecordInfo* pFolder) const;
  uint32_t SectorSize() const;

  std::vector<CMFTRecordGroup*> groups;            // owned
  std::vector<CCommonFileRecordInfo*> ungrouped;   // owned
  IStorageDevice* pDevice = nullptr;
  int64_t i64Start = 0;
  uint8_t nSectorsPerCluster = 0;
  uint64_t u64TotalSectors = 0;
  CCollectedRecords* pRecords = nullptr;
  CSearchedPartitionInfo* pPartition = nullptr;
  uint32_t nPartitionNumber = 0;
  CFileSystemNode* pRoot = nullptr;
  uint32_t bDone = 0;
  IDirecotryTreeBuilder* pTreeBuilder = nullptr;
  bool bGroupByMFT = false;
  bool bOnlyInsideMFT = false;
  uint32_t nLostFiles = 0;
  // Node to summary, while the build runs (the summaries die with it).
  std::unordered_map<CFileNode*, CCommonFileRecordInfo*> nodeSummaries;
  // Summaries whose parent number came from the properties' filler, without a sequence to test.
  std::unordered_set<const CCommonFileRecordInfo*> parentWithoutSequence;
  // The volume's $Bitmap, against which the deleted records' runs are checked; null when unknown.
  std::unique_ptr<CNtfsClusterBitmap> bitmap;
  // The clusters the volume's deleted records name, each record by its sector: a deleted file's
  // free cluster that another deleted record may have written later is not the file's.
  CNtfsDeletedClaims claims;
  // The clusters past the end the evaluation cut the volume's claim to that the next volume
  // leaves free; null when the claim was not cut.
  std::unique_ptr<CPastCutClusters> pastCut;
};

// The clusters a built NTFS tree's files occupy, as a bit map over bits (u64ClusterCount bits
// from the root's start sector, nSectorSize-byte sectors), or null when the root has no position.
// The caller deletes the map; bits must outlive it.
class CNTFSClusterUseBuilder {
 public:
  static CClusterUseBitMap* Build(CFileSystemNode* pRoot, std::vector<bool>& bits, uint64_t u64ClusterCount,
                                  uint32_t nSectorSize = 512);
};

// The MFT record number of a FILE record found at u64Sector of the device, through the $MFT's
// extents and the volume's geometry; -1 when the sector is not a record start inside that $MFT.
int64_t GetMFTRecordNumberOfSector(uint64_t u64Sector, CMFTRecordEntry* pEntry, int64_t i64PartitionStart,
                                   uint8_t nSectorsPerCluster);

// Bytes a FILE-record read takes on the device: 1024 for a null device or 512-byte sectors, else
// the device's sector size.
uint32_t GetFileRecordBufferSize(IStorageDevice* pDevice);
