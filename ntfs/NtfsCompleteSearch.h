// The complete search for NTFS volumes that no partition table describes: every sector of the
// device passes once and is asked whether it is a boot sector, a $LogFile restart page, a
// directory index record, a FILE record or a sector of the default $AttrDef or $UpCase tables.
// Each such structure is evidence of a volume whose start and cluster size follow from it; one
// candidate is kept per (start, sectors per cluster) with the kinds of evidence in its flags. At
// the end of the walk the candidates are scored and pruned, and the trees of the accepted ones
// are rebuilt from the FILE records the walk saw.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "model/scan/FileTypeSampleList.h"
#include "model/scan/SearchInterfaces.h"
#include "ntfs/NtfsFoundPartitions.h"

class CAttrDefCollection;
class CFileNode;
class CFileSystemNode;
class CLogFileCollection;
class CMFTRecordCollection;
class CSystemFileRecordInfoEx;
class CUpCaseCollection;
struct CMFTRecordPair;
class CMFTRecordEntry;
class CNTFSDBR;
class CNTFSFileRecord;
class CRawResultStore;
class IDirecotryTreeBuilder;
class IStorageDevice;

// Times one step of the search and, when it took more than 30 ms, sends a debug line naming the
// label and the sector. The clock is read when the step starts and when it ends, nothing else:
// the label is kept as given (a literal) and formatted only for a slow step.
class CNTFSStepTimer {
 public:
  CNTFSStepTimer(const char* pszLabel, int64_t i64Sector);
  ~CNTFSStepTimer();
  CNTFSStepTimer(const CNTFSStepTimer&) = delete;
  CNTFSStepTimer& operator=(const CNTFSStepTimer&) = delete;

  static constexpr uint32_t kReportAboveMs = 30;

 private:
  const char* m_pszLabel;
  int64_t m_i64Sector;
  uint32_t m_dwStart;
};

// One accepted INDX record.
struct CIndexRecordInfo {
  int64_t i64Sector = -1;
  int64_t i64VCN = -1;
  int64_t i64LSN = 0;
  // The low 32 bits of the parent reference of the record's first entry.
  uint64_t u64ParentRecordNumber = 0;
};

struct CIndexRecordInfoLess {
  bool operator()(const CIndexRecordInfo* a, const CIndexRecordInfo* b) const {
    return a->u64ParentRecordNumber < b->u64ParentRecordNumber;
  }
};

struct CFolderRecordInfoLess {
  bool operator()(const CFolderRecordInfo* a, const CFolderRecordInfo* b) const {
    return a->GetFolderRecordNumber() < b->GetFolderRecordNumber();
  }
};

class CNTFSSearchController : public ICompleteFileSystemSearchController {
 public:
  CNTFSSearchController();
  ~CNTFSSearchController() override;
  CNTFSSearchController(const CNTFSSearchController&) = delete;
  CNTFSSearchController& operator=(const CNTFSSearchController&) = delete;

  void SetTreeBuilder(IDirecotryTreeBuilder* p) override { pTreeBuilder = p; }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override;
  void SetStorageDevice(IStorageDevice* p) override;
  void SetSectorsPerRead(uint32_t n) override { nSectorsPerRead = n; }
  void BeginSearch() override;
  void EndSearch() override;
  uint32_t AnalyzeSectors(uint64_t u64FirstSector, uint64_t u64SectorCount) override;
  void SetRawResultStore(CRawResultStore* p) override { pRawResultStore = p; }
  void BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) override;
  CPartitionClusterUse GetClusterUse(CSearchedPartitionInfo* pPartition) override;
  BOOL OwnsNode(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
  BOOL LoadFileProperties(CFileNode* pNode, CSearchedPartitionInfo* pPartition) override;
  void SaveState(IRSData* pData) override;
  void LoadState(IRSData* pData) override;
  uint32_t GetKind() override { return kSearcherNTFS; }
  // Read from the volume's $Bitmap, where its $MFT's $Bitmap record says it lies.
  int SectorInUse(CSearchedPartitionInfo* pPartition, uint64_t u64Sector) override;
  // Also from the copy of the boot sector in the volume's last sector, when the search found both.
  int UsesSectorsIn(CSearchedPartitionInfo* pPartition, uint64_t u64First,
                    uint64_t u64End) override;
  // From the $Bitmap alone.
  int UsedRunsIn(CSearchedPartitionInfo* pPartition, uint64_t u64First, uint64_t u64End,
                 size_t nMaxRuns, std::vector<std::pair<uint64_t, uint64_t>>* pRuns) override;
  // The first record of its $MFT, where the search found it paired with its $MFTMirr.
  uint64_t IntactStructureSector(CSearchedPartitionInfo* pPartition) override;
  // The index blocks in use of the folders of its $MFT (read from that first record on, so many
  // records at most), in clusters its $Bitmap marks used.
  int OwnStructuresIn(CSearchedPartitionInfo* pPartition, uint64_t u64First, uint64_t u64End,
                      size_t nMax, std::vector<uint64_t>* pIntact,
                      std::vector<uint64_t>* pGone) override;

  // Points from the candidate's flags and content counts, written into its u64Points.
  static void ScorePartition(CSearchedNTFSPartitionInfo* c);

  // ---- the walk's steps (public for the tests that drive them with their own bytes) ----
  void AnalyzeNTFSDBRSector(uint64_t cur, const uint8_t* pSector);
  CSearchedNTFSPartitionInfo* CreatePartitionInfo(const CNTFSDBR* pDBR, int64_t i64Start, uint32_t dwFlags);
  bool IsBackupDBR(CSearchedNTFSPartitionInfo* c);
  void AdjustPartitionSizeAccordingtoDBR(CSearchedNTFSPartitionInfo* c);
  void AnalyzeINDXSector(uint64_t cur, const uint8_t* pSector, uint32_t nAvail);
  CIndexRecordInfo* CreateIndexRecordInfo(uint64_t cur, const uint8_t* pRecord, uint32_t nAvail);
  bool MergeFolderCandidate(CSearchedNTFSPartitionInfo* c);
  void AnalyzeNTFSFileRecordSector(uint64_t cur, const uint8_t* pSector, uint32_t nAvail);
  void AnalyzeFolderFileRecordHavingIndexAllocation(uint64_t cur, const uint8_t* pRecord, uint32_t nLength);
  void BuildPartitionInfoAccordingtoFolderFileRecordHavingIndexAllocation(CFolderRecordInfo* f);
  // Device sectors from one record of the run to the next: the record's allocated size over the
  // sector size (2 for records of 1024 bytes in 512-byte sectors).
  uint32_t SectorsPerRecord(const uint8_t* pRecord, uint32_t nLength) const;
  void AnalyzeOrdinaryFileRecord(uint64_t cur, CNTFSFileRecord* pView, const uint8_t* pRecord, uint32_t nAvail);
  void AddRecordNode(CFileNode* pNode);
  // A node of the record at u64Sector. With a partition: read as that volume's tree reads it,
  // pEntry the volume's $MFT numbering the record (null: not numbered), bInsideMFT whether any
  // $MFT of the volume holds the sector (IsOlderLayoutRecord).
  CFileNode* MakeFileNodeFromRecord(const uint8_t* pRecord, uint32_t nSize, uint64_t u64Sector,
                                    CSearchedNTFSPartitionInfo* pPartition, CMFTRecordEntry* pEntry,
                                    bool bInsideMFT = false);
  BOOL CreateScanRoot();

  // ---- results: trees, carved files and file properties after the walk ----
  CPartitionClusterUse ClusterUseOfPartition(CSearchedNTFSPartitionInfo* p, CFileSystemNode* pRoot);
  void ChooseMFTEntries(CSearchedNTFSPartitionInfo* p);
  bool BelongsToPartition(CMFTRecordEntry* e, CSearchedNTFSPartitionInfo* p);
  // The device sectors of the $MFTs that belong to another volume with a boot sector of its own
  // than p (an older layout's volume, a volume image kept as a file): the records found there are
  // that volume's, never p's.
  std::vector<std::pair<uint64_t, uint64_t>> ForeignMFTSectors(CSearchedNTFSPartitionInfo* p);
  CMFTRecordEntry* FindMFTEntryOfSector(uint64_t u64Start, uint8_t nSectorsPerCluster, uint64_t u64Sector);
  void CheckRootChild(CFileNode* pNode, CSearchedNTFSPartitionInfo* p);
  BOOL ReloadNodeFromRecord(CFileNode* pNode, CSearchedNTFSPartitionInfo* p);
  // While the walk runs (a paused scan recovering what it listed so far): the walk's node, made
  // from its record without a volume, is read again for p as p's tree will read it (its runs
  // through p's $Bitmap, an older volume's record read deleted). Its runs and deleted state change
  // in place; where p's $Bitmap or a $MFT of p holding the record is not known yet, the node is
  // marked kStateMayBeOverwritten: written whole, never called done.
  BOOL JudgeWalkNode(CFileNode* pNode, CSearchedNTFSPartitionInfo* p);

  // ---- read-only views for tests and the bench ----
  const CNTFSCandidateSet& GetCandidates() const { return candidates; }
  size_t GetIndexRecordCount() const { return indexRecords.size(); }
  size_t GetFolderRecordCount() const { return folderRecords.size(); }
  const std::vector<CFileRecordRun*>* GetRecordRuns() const { return pRecordRuns.get(); }
  const std::list<CMFTRecordEntry*>* GetMFTEntries() const { return pMFTEntries.get(); }
  // The $LogFile evidence of the walk; null before BeginSearch and after EndSearch.
  const CLogFileCollection* GetLogFileCollection() const { return pLogFileCollection.get(); }
  bool IsCollectingRecordNodes() const { return bCollectRecordNodes != 0; }
  // Sectors the walk handed to each kind of analysis (one count per structure, so a structure
  // split over two chunks counts once).
  struct WalkCounts {
    uint64_t bootSectors = 0;
    uint64_t restartPages = 0;
    uint64_t indexRecords = 0;
    uint64_t fileRecords = 0;
  };
  const WalkCounts& GetWalkCounts() const { return walkCounts; }
  // Chunks analysed straight from the read-ahead cache's block, without a copy.
  uint64_t GetLentChunkCount() const { return u64LentChunks; }

  // Takes the candidate into the set (the walk's own insert; tests seed the set through it). The
  // set stops growing at the evidence limit: a refused candidate is destroyed, false.
  bool InsertCandidate(CSearchedNTFSPartitionInfo* c);

  // Limit of folder/index pairings one search evaluates: a disk flooded with copies of one folder
  // record and of its index records would otherwise pair every copy with every other.
  static constexpr uint64_t kFolderPairBudget = uint64_t{1} << 24;
  void SetFolderPairBudget(uint64_t n) { u64FolderPairBudget = n; }
  // Runs of all kept folder records together.
  static constexpr uint64_t kFolderExtentLimit = uint64_t{1} << 22;
  uint64_t GetFolderPairCount() const { return u64FolderPairs; }

 private:
  void AnalyzeChunk(const uint8_t* pChunk, uint64_t u64First, uint64_t u64Count, uint32_t nSectorSize);
  void PairFolderAndIndex(CFolderRecordInfo* f, const CIndexRecordInfo* r);
  void NoteEvidenceLimit(const char* pszList);
  // A node of the FILE record at i64Sector, read from the device for p (null when the record is
  // not a usable base record). *pValid: a valid base record lies there; *pInsideMFT: a $MFT of p
  // among currentMFTEntries holds the sector. bNumberByMFT: numbered by that $MFT.
  CFileNode* NodeOfRecordFor(int64_t i64Sector, CSearchedNTFSPartitionInfo* p, bool bNumberByMFT,
                             bool* pValid, bool* pInsideMFT);
  void ReleaseWalkState();
  // Drops the candidates made of a volume's boot sector copy read as a first sector, and of a
  // volume's first boot sector read as the copy ending another volume.
  void DropCopiesTakenForVolumes();
  void DestroyCandidates();
  uint32_t SectorSize() const;

  // Fields of the search.
  IDirecotryTreeBuilder* pTreeBuilder = nullptr;
  uint32_t bCollectRecordNodes = 1;
  std::vector<CMFTRecordEntry*> currentMFTEntries;
  CSearchedNTFSPartitionInfo* pCurrentPartition = nullptr;
  // Entries pMFTEntries held when currentMFTEntries were chosen from it.
  size_t nMFTEntriesChosen = 0;
  uint32_t nSectorsPerRead = 0;
  IStorageDevice* pDevice = nullptr;
  std::unique_ptr<uint8_t[]> pChunkBuffer;
  size_t nChunkBufferBytes = 0;
  CRawResultStore* pRawResultStore = nullptr;
  std::multiset<CIndexRecordInfo*, CIndexRecordInfoLess> indexRecords;
  CNTFSCandidateSet candidates;
  // Start -> sectors of every volume a primary boot sector described, for the pairing of folder
  // records with index records (bounded by the candidate limit).
  std::map<uint64_t, uint64_t> bootVolumes;
  std::multiset<CFolderRecordInfo*, CFolderRecordInfoLess> folderRecords;
  std::list<CSystemFileRecordInfoEx*> mirrorRecords;
  std::list<CMFTRecordPair*> mftPairs;
  std::unique_ptr<std::list<CMFTRecordEntry*>> pMFTEntries;
  std::unique_ptr<std::vector<CFileRecordRun*>> pRecordRuns;
  std::unique_ptr<CMFTRecordCollection> pMFTCollection;
  std::unique_ptr<CAttrDefCollection> pAttrDefCollection;
  std::unique_ptr<CUpCaseCollection> pUpCaseCollection;
  std::unique_ptr<CLogFileCollection> pLogFileCollection;
  CPartitionFlagUpdater flagUpdater;
  CFileTypeSampleList fileTypeSamples;

  // The searched device's sector count and size, taken when the device is set.
  uint64_t u64DeviceSectors = 0;
  uint32_t nDeviceSectorSize = 512;

  // Stores that carry a structure begun in the last sectors of one chunk into the next chunk.
  struct PendingStore {
    int64_t i64Sector = -1;   // where the held structure starts (-1 none)
    uint32_t nHeldBytes = 0;  // bytes held
    bool bPending = false;
    void Clear() {
      i64Sector = -1;
      nHeldBytes = 0;
      bPending = false;
    }
  };
  PendingStore pendingIndx;
  uint8_t pendingIndxBytes[4096] = {};
  PendingStore pendingFile;
  uint8_t pendingFileBytes[4096] = {};
  // Sector of the last sector that began with "FILE" (the $MFT sequences also see the sectors
  // just after it); -1 none.
  int64_t i64LastFileMagic = -1;
  // An "RCRD" page began in the last 7 sectors of the previous chunk: the log pages of the next
  // chunk are looked at even when it holds no page start of its own.
  bool bLogTailPending = false;

  uint64_t u64FolderPairs = 0;
  uint64_t u64FolderExtents = 0;
  uint64_t u64FolderPairBudget = kFolderPairBudget;
  uint32_t dwLimitsLogged = 0;
  bool bSearchBegun = false;
  bool bSearchEnded = false;
  WalkCounts walkCounts;
  uint64_t u64LentChunks = 0;
};

ICompleteFileSystemSearchController* CreateNTFSSearchController();

// Numbers the partition trees the NTFS searchers build; never reset, so numbering continues
// across the scans of one program run.
extern uint32_t g_NTFSTreeCounter;
