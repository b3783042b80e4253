// Evidence of a volume's system metadata gathered anywhere on a device during the NTFS complete
// search: sectors holding the default $AttrDef and $UpCase tables and the FILE records of those
// files, $LogFile restart pages and log record pages with the $LogFile records, and the runs of
// system-file records that follow a $MFT record. The first three only record what they see until
// the end of the search, when each candidate receives its counts; the $LogFile and $MFT
// collections also create and confirm candidates while the walk runs.
//
// Every list stops growing at kNtfsEvidenceLimit elements (noted once in the log), so a device
// full of matching content bounds memory and the time of the derivations.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <utility>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "model/nodes/Types.h"
#include "ntfs/MappingPairs.h"
#include "ntfs/NtfsFoundPartitions.h"

class IStorageDevice;
class CNTFSFileRecord;
class CMFTRecordEntry;

// A $LogFile restart page: at least 4096 bytes, "RSTR", the UTF-16LE text "NTFS" at 0x90 and the
// update-sequence number (the word at 0x1E) at the end of each of the eight 512-byte sectors.
BOOL IsRestartPage(const uint8_t* pPage, uint32_t nLength);

struct CSectorRun {
  uint64_t u64FirstSector = 0;
  uint64_t u64SectorCount = 0;
};

// Matching sectors kept as runs of consecutive sectors.
class CSectorRunCollection {
 public:
  // Grows the run that ends at the sector, else starts a new run (dropped once the table is full).
  void AddSector(uint64_t u64Sector);
  // Sectors of all runs inside [u64First, u64Last].
  uint64_t CountInRange(uint64_t u64First, uint64_t u64Last) const;
  // Sectors inside the extents of a file placed at a partition start: each extent covers
  // start + LCN x spc for length x spc sectors; sparse extents cover nothing.
  uint64_t CountInExtents(const CNTFSExtentList& extents, uint64_t u64PartitionStart,
                          uint32_t nSectorsPerCluster) const;
  size_t GetRunCount() const { return m_runs.size(); }
  const std::vector<CSectorRun>& GetRuns() const { return m_runs; }
  bool IsFull() const { return m_runs.size() >= kNtfsEvidenceLimit; }

 private:
  void BuildIndex() const;

  std::vector<CSectorRun> m_runs;
  // End sector (first + count) -> index of a run ending there: sectors usually arrive in ascending
  // order, so the run to grow is found without scanning the table.
  std::unordered_map<uint64_t, size_t> m_byEnd;
  bool m_bLimitLogged = false;
  // Runs sorted by first sector with prefix sums, rebuilt after additions, for range counts.
  mutable bool m_bIndexValid = false;
  mutable bool m_bDisjoint = true;
  mutable std::vector<CSectorRun> m_sorted;
  mutable std::vector<uint64_t> m_prefix;
};

// One system file's FILE record: where it was found and the extents of its unnamed $DATA.
class CSystemFileRecordInfo {
 public:
  CSystemFileRecordInfo() = default;
  virtual ~CSystemFileRecordInfo() = default;
  CSystemFileRecordInfo(const CSystemFileRecordInfo&) = delete;
  CSystemFileRecordInfo& operator=(const CSystemFileRecordInfo&) = delete;

  // A valid record (read through a private copy, whether or not its fix-ups are applied) whose
  // unnamed $DATA extents decode into a non-empty list.
  BOOL Init(const uint8_t* pRecord, uint32_t nLength, uint64_t u64Sector);
  BOOL Init(const CNTFSFileRecord& view, uint64_t u64Sector);
  int64_t GetSector() const { return m_i64Sector; }
  const CNTFSExtentList& GetExtents() const { return m_extents; }
  // The LCN of VCN 0, -1 when none.
  int64_t GetFirstLCN() const { return m_extents.GetLCNOfVCN(0); }

 protected:
  int64_t m_i64Sector = -1;
  CNTFSExtentList m_extents;
};

// The same with the sectors-per-cluster estimate of the record's $DATA (0 when it gives none).
class CSystemFileRecordInfoEx : public CSystemFileRecordInfo {
 public:
  // The estimate must be computable (the $DATA runs pass the length check), then as the base.
  BOOL Init(const uint8_t* pRecord, uint32_t nLength, uint64_t u64Sector);
  BOOL Init(const CNTFSFileRecord& view, uint64_t u64Sector);
  uint8_t GetSectorsPerCluster() const { return m_nSectorsPerCluster; }

 private:
  uint8_t m_nSectorsPerCluster = 0;
};

// A $MFT record and the $MFTMirr record that followed it in one sequence; the pair list owns the
// pair, the $MFT and $MFTMirr lists own the records.
struct CMFTRecordPair {
  CMFTRecordEntry* pMFTEntry = nullptr;
  CSystemFileRecordInfoEx* pMirror = nullptr;
};

// Builds a candidate from a structure at u64Sector lying at cluster s64LCN and merges it with the
// equal candidates of the set (they gain the flag) or inserts it.
class CCandidateMaker {
 public:
  CCandidateMaker(CNTFSCandidateSet* pCandidates, CPartitionFlagUpdater* pUpdater, IStorageDevice* pDevice)
      : m_pCandidates(pCandidates), m_pUpdater(pUpdater), m_pDevice(pDevice) {}
  void SetDeviceSectorCount(uint64_t n) { m_u64DeviceSectors = n; }
  CSearchedNTFSPartitionInfo* Build(uint64_t u64Sector, int64_t s64LCN, uint8_t nSpc, uint32_t dwFlag) const;
  void AddOrMerge(uint64_t u64Sector, int64_t s64LCN, uint8_t nSpc, uint32_t dwFlag);
  // Inserts a new candidate unless the set is full (then destroys it); false when destroyed.
  bool Insert(CSearchedNTFSPartitionInfo* c);
  CNTFSCandidateSet* Candidates() const { return m_pCandidates; }
  CPartitionFlagUpdater* Updater() const { return m_pUpdater; }

 private:
  CNTFSCandidateSet* m_pCandidates;
  CPartitionFlagUpdater* m_pUpdater;
  IStorageDevice* m_pDevice;
  uint64_t m_u64DeviceSectors = 0;
  bool m_bLimitLogged = false;
};

// Sectors equal to one of a default table's sectors, and the FILE records of that table's file.
class CSystemTableCollection {
 public:
  virtual ~CSystemTableCollection();
  CSystemTableCollection(const CSystemTableCollection&) = delete;
  CSystemTableCollection& operator=(const CSystemTableCollection&) = delete;

  // A FILE record of the table's file (1024 bytes).
  void AddFileRecord(uint64_t u64Sector, const uint8_t* pRecord, uint32_t nLength);
  // Content test of one 512-byte sector; TRUE when it equals a sector of the default table.
  BOOL AnalyzeSector(uint64_t u64Sector, const uint8_t* pSector);
  // The candidate's record sector and matched-sector count (0 and the sector left as it was when
  // no record belongs to it).
  void AttachToPartition(CSearchedNTFSPartitionInfo* pPartition);

  // The index of the default table's sector equal to these 512 bytes, -1 when none.
  int FindTableSector(const uint8_t* pSector) const;
  const CSectorRunCollection& GetSectorRuns() const { return m_runs; }
  size_t GetRecordCount() const { return m_records.size(); }
  const CSystemFileRecordInfo* GetRecord(size_t i) const { return i < m_records.size() ? m_records[i].get() : nullptr; }
  // The record that belongs to the candidate: the one at MFT sector + the file's record offset when
  // the MFT sector is known, else the first one inside the candidate; null when none.
  const CSystemFileRecordInfo* FindRecordOf(const CSearchedNTFSPartitionInfo* pPartition) const;

 protected:
  // pTable: nSectors x 512 bytes; nRecordOffset: sectors from the $MFT record to the file's record.
  CSystemTableCollection(const uint8_t* pTable, uint32_t nSectors, uint32_t nRecordOffset, const char* pszName);
  virtual void Store(CSearchedNTFSPartitionInfo* p, const CSystemFileRecordInfo* r, int64_t i64Count) = 0;

 private:
  const uint8_t* m_pTable;
  uint32_t m_nRecordOffset;
  const char* m_pszName;
  // Open-addressed table from a sector's first eight bytes to the table sectors starting with them;
  // sectors of the table that start with eight zero bytes are told apart by their first non-zero
  // word instead (a zero-filled disk must not reach the full compare).
  struct Slot {
    uint64_t prefix;
    int32_t index;  // -1: empty
  };
  std::vector<Slot> m_slots;
  uint32_t m_slotMask = 0;
  struct ZeroPrefixed {
    uint32_t offset;
    uint64_t word;
    int32_t index;
  };
  std::vector<ZeroPrefixed> m_zeroPrefixed;
  std::vector<std::unique_ptr<CSystemFileRecordInfo>> m_records;  // ascending sector
  CSectorRunCollection m_runs;
  bool m_bLimitLogged = false;
};

// Sectors of the default $AttrDef (5 sectors) and $AttrDef FILE records (record 4).
class CAttrDefCollection : public CSystemTableCollection {
 public:
  CAttrDefCollection();

 private:
  void Store(CSearchedNTFSPartitionInfo* p, const CSystemFileRecordInfo* r, int64_t i64Count) override;
};

// Sectors of the default $UpCase (256 sectors) and $UpCase FILE records (record 10). A sector is
// matched with the table sector of equal content wherever it lies in the table.
class CUpCaseCollection : public CSystemTableCollection {
 public:
  CUpCaseCollection();

 private:
  void Store(CSearchedNTFSPartitionInfo* p, const CSystemFileRecordInfo* r, int64_t i64Count) override;
};

// $LogFile evidence: restart pages make and confirm candidates together with the $LogFile records
// (flags 64 and 128); log record pages are counted inside each candidate's $LogFile runs.
class CLogFileCollection {
 public:
  CLogFileCollection(CNTFSCandidateSet* pCandidates, CPartitionFlagUpdater* pUpdater, IStorageDevice* pDevice);
  ~CLogFileCollection();
  CLogFileCollection(const CLogFileCollection&) = delete;
  CLogFileCollection& operator=(const CLogFileCollection&) = delete;

  void SetDeviceSectorCount(uint64_t n) { m_maker.SetDeviceSectorCount(n); }
  // A $LogFile FILE record (1024 bytes).
  void AddFileRecord(uint64_t u64Sector, const uint8_t* pRecord, uint32_t nLength);
  BOOL IsFull() const { return m_records.size() >= kNtfsEvidenceLimit; }
  // A sector whose page passed IsRestartPage.
  void AnalyzeRSTRRecord(uint64_t u64Sector, const uint8_t* pPage, uint32_t nLength);
  // The chunk's sectors (512 bytes each). A page that starts in the last seven sectors is held and
  // analysed when the next chunk continues it; a chunk that does not continue drops it.
  void AnalyzeLogPages(const uint8_t* pChunk, uint64_t u64FirstSector, uint64_t u64SectorCount);
  void AttachToPartition(CSearchedNTFSPartitionInfo* pPartition);

  // Restart pages and $LogFile records meet pairwise; a disk crafted full of both would make the
  // derivations quadratic. After this many candidate derivations (far beyond any real disk's
  // handful) no more are made, noted once in the log.
  static constexpr uint64_t kDefaultDerivationBudget = uint64_t{1} << 25;
  void SetDerivationBudget(uint64_t n) { m_u64DerivationBudget = n; }
  uint64_t GetDerivationBudget() const { return m_u64DerivationBudget; }

  const CSectorRunCollection& GetLogPageRuns() const { return m_pageRuns; }
  const std::vector<uint64_t>& GetRestartPages() const { return m_restartPages; }
  size_t GetRecordCount() const { return m_records.size(); }
  const CSystemFileRecordInfo* FindRecordOf(const CSearchedNTFSPartitionInfo* pPartition) const;

 private:
  void AnalyzePage(uint64_t u64Sector, const uint8_t* pPage);
  void NoteLimit();
  // Takes one derivation from the budget; false once it is spent.
  bool Derive();

  CCandidateMaker m_maker;
  IStorageDevice* m_pDevice;
  std::vector<std::unique_ptr<CSystemFileRecordInfoEx>> m_records;  // ascending sector
  // The distinct (first LCN, sectors per cluster) of the records that can place a restart page, in
  // the order first seen: records that agree on both derive the very same candidates.
  struct Placement {
    int64_t lcn;
    uint8_t spc;
  };
  std::vector<Placement> m_placements;
  std::set<std::pair<int64_t, uint8_t>> m_placementKeys;
  std::vector<uint64_t> m_restartPages;  // in the order found
  CSectorRunCollection m_pageRuns;
  uint8_t m_join[4096];
  int64_t m_i64JoinFirst = -1;
  uint32_t m_nJoinHeld = 0;
  bool m_bLimitLogged = false;
  uint64_t m_u64DerivationBudget = kDefaultDerivationBudget;
  bool m_bBudgetLogged = false;
};

// Runs of system-file records that follow a $MFT record ($MFT, $MFTMirr, ... $Bitmap ... in MFT
// order), which place candidates (flags 4, 8 and 16), fix their MFT sector and trim their size to
// the clusters that the $Bitmap implies.
class CMFTRecordCollection {
 public:
  CMFTRecordCollection(std::list<CMFTRecordEntry*>* pMFTEntries, std::list<CSystemFileRecordInfoEx*>* pMirrorRecords,
                       CNTFSCandidateSet* pCandidates, CPartitionFlagUpdater* pUpdater,
                       std::list<CMFTRecordPair*>* pPairs, IStorageDevice* pDevice);
  ~CMFTRecordCollection() = default;
  CMFTRecordCollection(const CMFTRecordCollection&) = delete;
  CMFTRecordCollection& operator=(const CMFTRecordCollection&) = delete;

  void SetDeviceSectorCount(uint64_t n) { m_maker.SetDeviceSectorCount(n); }
  // Every sector tested as a FILE record, valid or not.
  BOOL AddFileRecord(uint64_t u64Sector, CNTFSFileRecord* pRecord);
  // TRUE for a $MFT record while the $MFT list is full, or a $MFTMirr record while that list is.
  BOOL IsFull(CNTFSFileRecord* pRecord) const;
  // Once every sector has been seen: a sequence that holds just the records a $MFTMirr copies and
  // made a volume of its own whose $MFT lies there, unconfirmed since, is read as the mirror copy
  // it looks like instead.
  void ReadLoneMirrorCopies();

 private:
  void FinishSequence();
  void ClearSequence();
  void CandidatesFromMFTRecord();
  void CandidatesFromPair(CMFTRecordPair* pPair);
  void ApplySequence(CSearchedNTFSPartitionInfo* c) const;
  void ApplySequenceToEqual(CSearchedNTFSPartitionInfo* pKey) const;
  void NoteLimit();
  // Device sectors per FILE record, from the allocated size of the $MFT record r.
  uint32_t SectorsPerRecord(const CNTFSFileRecord& r) const;

  CMFTRecordEntry* m_pEntry = nullptr;
  CSystemFileRecordInfoEx* m_pMirror = nullptr;
  int64_t m_i64MFTSector = -1;
  int64_t m_i64ClusterCount = -1;
  // The runs of the sequence's $Bitmap.
  std::vector<NTFSExtent> m_bitmapRuns;
  int64_t m_nSectorsPerRecord = 2;
  // The number of the sequence's last record, and the bytes its $MFTMirr record says it copies.
  int64_t m_i64LastNumber = -1;
  uint64_t m_u64MirrorBytes = 0;
  // Sequences of just the mirrored records, each taken for a volume whose $MFT lies there.
  struct LoneCopy {
    int64_t sector;
    int64_t mftLCN;
    int64_t mirrorLCN;
    uint8_t spc;
  };
  std::vector<LoneCopy> m_loneCopies;

  std::list<CMFTRecordEntry*>* m_pMFTEntries;
  std::list<CSystemFileRecordInfoEx*>* m_pMirrorRecords;
  std::list<CMFTRecordPair*>* m_pPairs;
  CCandidateMaker m_maker;
  IStorageDevice* m_pDevice;
  // Sectors of the $MFT records of the pairs, for the mirror test of a new pair.
  std::unordered_multiset<int64_t> m_pairMFTSectors;
  size_t m_nPairsIndexed = 0;
  bool m_bLimitLogged = false;
};
