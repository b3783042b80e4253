// A candidate NTFS volume found by the complete search, with the evidence gathered for it, and
// the set of candidates ordered the way the search looks them up (start sector, then sectors per
// cluster).
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <vector>

#include "model/scan/SearchInterfaces.h"
#include "ntfs/MappingPairs.h"

class CNTFSFileRecord;
class CFileTypeClusterInfo;

// Evidence flags of a candidate.
enum : uint32_t {
  kNtfsFlagPrimaryBoot = 1,
  kNtfsFlagBackupBoot = 2,
  kNtfsFlagMFTAndMirror = 4,
  kNtfsFlagMFTOnly = 8,
  kNtfsFlagMirrorOnly = 16,
  kNtfsFlagIndex = 32,
  kNtfsFlagRestart = 64,
  kNtfsFlagSecondRestart = 128,
};

// Upper bound of every evidence list of one search.
inline constexpr size_t kNtfsEvidenceLimit = 500000;

class CSearchedNTFSPartitionInfo : public CSearchedPartitionInfo {
 public:
  explicit CSearchedNTFSPartitionInfo(uint32_t nSectorSize);
  uint32_t GetKind() override { return kPartitionNTFS; }
  bool Save(IRSData* pData) override;
  bool Load(IRSData* pData) override;

  uint32_t GetFlags() const { return dwFlags; }
  void SetFlags(uint32_t f) { dwFlags = f; }
  void AddFlags(uint32_t f) { dwFlags |= f; }
  void SetSerialNumber(uint64_t n) { u64SerialNumber = n; }
  uint64_t GetSerialNumber() const { return u64SerialNumber; }

  uint64_t u64SerialNumber = 0;
  uint32_t nFileRecordSectors = 2;
  uint32_t dwFlags = 0;
  uint32_t bGroupByMFT = 0;
  uint32_t bOnlyInsideMFT = 0;
  int64_t i64ClusterCount = -1;
  int64_t i64LogFileSectorsMatched = -1;
  int64_t i64AttrDefSectorsMatched = -1;
  int64_t i64UpCaseSectorsMatched = -1;
  int64_t i64MFTSector = -1;
  int64_t i64LogFileRecordSector = -1;
  int64_t i64AttrDefRecordSector = -1;
  int64_t i64UpCaseRecordSector = -1;
  int64_t i64BitmapSectors = -1;
  // Where the volume's $Bitmap lies (clusters from the volume's start), from the $Bitmap record
  // of its $MFT; empty when none was read. Not stored.
  std::vector<NTFSExtent> bitmapRuns;
};

// Bytes the candidate's own fields take after the base fields in its stored form: serial, record
// sectors, flags and the two switches (24 bytes), 12 reserved zero bytes, then the nine 64-bit
// fields in declaration order (72 bytes).
inline constexpr uint32_t kNtfsCandidateReservedSize = 12;
inline constexpr uint32_t kNtfsCandidateFieldsSize = 108;

struct CNTFSCandidateLess {
  bool operator()(const CSearchedNTFSPartitionInfo* a, const CSearchedNTFSPartitionInfo* b) const {
    if (a->u64StartSector != b->u64StartSector) return a->u64StartSector < b->u64StartSector;
    return a->dwSectorsPerCluster < b->dwSectorsPerCluster;
  }
};

// Candidates of one search; equal candidates (same start and sectors per cluster) may coexist.
using CNTFSCandidateSet = std::multiset<CSearchedNTFSPartitionInfo*, CNTFSCandidateLess>;

// Changes the flags of every candidate equal to a key (same start, same sectors per cluster); a
// candidate left without any flag is evidence of nothing and leaves the set.
class CPartitionFlagUpdater {
 public:
  explicit CPartitionFlagUpdater(CNTFSCandidateSet* pCandidates = nullptr)
      : m_pCandidates(pCandidates) {}
  void SetDeviceSectorCount(uint64_t n) { m_u64DeviceSectors = n; }

  // flags = (flags & ~dwClear) | dwSet on every equal candidate; those left at 0 are removed and
  // destroyed. TRUE when at least one equal candidate existed. pKey is not changed and need not be
  // in the set.
  BOOL UpdateFlags(CSearchedNTFSPartitionInfo* pKey, uint32_t dwSet, uint32_t dwClear);

 private:
  CNTFSCandidateSet* m_pCandidates;
  uint64_t m_u64DeviceSectors = 0;
};

// A candidate for the volume in which a structure found at u64Sector lies at cluster
// s64ClusterNO: start = sector - cluster x spc. Null when that start is before sector 0, less than
// 8 sectors before the structure, or not representable (the product overflows), and for 0 sectors
// per cluster. The candidate reaches to the device's end.
CSearchedNTFSPartitionInfo* BuildPartitionInfoAccordingtoFileRecord(uint64_t u64Sector, int64_t s64ClusterNO,
                                                                    uint8_t nSectorsPerCluster, uint32_t dwFlag,
                                                                    uint64_t u64DeviceSectors, uint32_t nSectorSize);
// The same for 1, 2, 4 ... 128 sectors per cluster, in that order; every candidate made is appended.
void BuildPartitionInfoForAllClusterSizes(uint64_t u64Sector, int64_t s64ClusterNO, uint32_t dwFlag,
                                          uint64_t u64DeviceSectors, std::list<CSearchedNTFSPartitionInfo*>& out,
                                          uint32_t nSectorSize);

// A folder FILE record with a non-resident $INDEX_ALLOCATION, kept so that index records found
// anywhere can be placed inside the volume that holds both.
class CFolderRecordInfo {
 public:
  CFolderRecordInfo() = default;
  ~CFolderRecordInfo() = default;
  CFolderRecordInfo(const CFolderRecordInfo&) = delete;
  CFolderRecordInfo& operator=(const CFolderRecordInfo&) = delete;

  // pRecord: the record as found (fix-ups applied or not); it is read through a private copy.
  // Fails for extension records, the root folder, a folder without usable index allocation runs
  // or cluster-size estimate, and one whose record number cannot be told.
  BOOL Init(const uint8_t* pRecord, uint32_t nLength, uint64_t u64Sector);
  int64_t GetFolderRecordNumber() const { return m_i64FolderRecordNumber; }
  void SetFolderRecordNumber(int64_t n) { m_i64FolderRecordNumber = n; }
  uint32_t GetSectorsPerCluster() const { return m_nSectorsPerCluster; }
  int64_t GetSector() const { return m_i64Sector; }
  // Bytes of one index record of this folder (from its $INDEX_ROOT; 4096 when it does not say).
  uint32_t GetIndexBlockSize() const { return m_nIndexBlockSize; }
  const CNTFSExtentList& GetExtents() const { return m_extents; }

  // The LCN of the allocation's cluster vcn; -1 when no extent holds it (or it is sparse).
  int64_t GetLCNOfVCN(uint64_t vcn) const;

  // Where the index record with this VCN lies: its cluster's LCN (-1 none) and, in
  // *pSectorsIntoCluster, how many device sectors of nSectorSize bytes into that cluster it begins.
  // When a cluster is larger than the index block the record VCN counts 512-byte units, not
  // clusters (several index records share a cluster), so the VCN is turned into a byte offset
  // first; otherwise it names the cluster itself.
  int64_t GetLCNOfIndexVCN(uint64_t vcn, uint32_t nSectorSize, uint64_t* pSectorsIntoCluster) const;

 private:
  int64_t m_i64Sector = -1;
  CNTFSExtentList m_extents;
  int64_t m_i64FolderRecordNumber = -1;
  uint32_t m_nSectorsPerCluster = 0;
  uint32_t m_nIndexBlockSize = 4096;
};

// A run of FILE records found one after the other: records at first + 2 x k for k below count.
class CFileRecordRun {
 public:
  CFileRecordRun() = default;
  // nSectorsPerRecord: 2 for records of 1024 bytes in 512-byte sectors, 1 where a record fills a
  // sector (4096-byte records on disks of 4096-byte sectors).
  explicit CFileRecordRun(uint64_t u64FirstSector, uint32_t nSectorsPerRecord = 2)
      : m_i64FirstSector(static_cast<int64_t>(u64FirstSector)),
        m_i64Count(1),
        m_nSectorsPerRecord(nSectorsPerRecord == 0 ? 2 : nSectorsPerRecord) {}

  // Grows the run when s is the sector of its next record; FALSE otherwise (the caller then starts
  // a new run at s).
  BOOL Extend(uint64_t u64Sector);
  int64_t GetFirstSector() const { return m_i64FirstSector; }
  int64_t GetRecordCount() const { return m_i64Count; }
  // Not stored: a run read back from a scan-result file steps by 2.
  uint32_t GetSectorsPerRecord() const { return m_nSectorsPerRecord; }
  // First sector (8 bytes), then count (8 bytes).
  void Save(IRSData* pData) const;
  void Load(IRSData* pData);

 private:
  int64_t m_i64FirstSector = -1;
  int64_t m_i64Count = 0;
  uint32_t m_nSectorsPerRecord = 2;
};

// The named-file sample of a FILE record: its first name's type and the LCN of its data's VCN 0.
BOOL MakeFileTypeClusterInfo(CNTFSFileRecord* pRecord, uint64_t u64Sector, CFileTypeClusterInfo* pOut);
