// A candidate NTFS volume found by the complete search, with the evidence gathered for it, and
// the set of candidates ordered the way the search looks them up (start sector, then sectors per
// cluster).
#pragma once

#include <cstdint>
#include <set>

#include "model/SearchInterfaces.h"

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
};

// Bytes the candidate's own fields take after the base fields in its stored form.
inline constexpr uint32_t kNtfsCandidateFieldsSize = 108;

struct CNTFSCandidateLess {
  bool operator()(const CSearchedNTFSPartitionInfo* a, const CSearchedNTFSPartitionInfo* b) const {
    if (a->u64StartSector != b->u64StartSector) return a->u64StartSector < b->u64StartSector;
    return a->dwSectorsPerCluster < b->dwSectorsPerCluster;
  }
};

// Candidates of one search; equal candidates (same start and sectors per cluster) may coexist.
using CNTFSCandidateSet = std::multiset<CSearchedNTFSPartitionInfo*, CNTFSCandidateLess>;
