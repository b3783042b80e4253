// Run lists: where a found file's data lies, as (start, length) stretches in the list kind's own
// unit, and the packed form (NTFS mapping pairs plus a resident size) in which every properties
// object keeps its runs and stores them in a scan-result file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "model/nodes/Types.h"

class IRSData;

struct CDataRun {
  // First unit of the run; -1 marks a sparse hole in NTFS lists, kRunUnknownPlace a stretch whose
  // place is not known, a start from kRunPastCutOrigin down a stretch past the volume's cut.
  int64_t start = 0;
  int64_t length = 0;
};

// A stretch of an NTFS file whose clusters cannot be named: the record that held its runs is
// lost, or its run leaves the volume. It keeps the later runs at their place in the file; it is
// never read, and a file holding one is not complete.
inline constexpr int64_t kRunUnknownPlace = -2;

// A stretch of a file past the end its volume was cut to (a volume formatted larger than its
// partition ends where the next volume begins), in clusters that next volume's allocation map
// leaves free: the bytes there are most likely still the file's, so they are read, but nothing
// proves them its own, so they count missing and the file is never complete. The start carries
// the cluster in a band of its own far below every other start (kRunPastCutOrigin - cluster), so
// that the stored form keeps it, a reader that does not know the kind takes it for a stretch
// without a place, and a damaged start a little below -1 stays a damaged one.
inline constexpr int64_t kRunPastCutOrigin = INT64_MIN / 2;
// The largest cluster a past-cut run can carry (2^62).
inline constexpr int64_t kMaxPastCutCluster = kRunPastCutOrigin - INT64_MIN;
constexpr bool IsPastCutRun(int64_t start) { return start <= kRunPastCutOrigin; }
// For 0 <= cluster <= kMaxPastCutCluster.
constexpr int64_t PastCutRunStart(int64_t cluster) { return kRunPastCutOrigin - cluster; }
// For a past-cut start: its cluster, 0 to kMaxPastCutCluster.
constexpr int64_t PastCutCluster(int64_t start) { return kRunPastCutOrigin - start; }

// Kind codes of IDataRunList::GetKind.
enum : uint32_t {
  kRunListFAT = 0,
  kRunListResidentNTFS = 1,
  kRunListNonResidentNTFS = 2,
  kRunListRAW = 3,
  kRunListExt2 = 4,
  kRunListExFat = 5,
};

class IDataRunList {
 public:
  IDataRunList() = default;
  IDataRunList(const IDataRunList&) = delete;
  IDataRunList& operator=(const IDataRunList&) = delete;
  virtual ~IDataRunList();
  virtual int IsResident() { return 0; }
  virtual uint32_t GetResidentSize() { return 0; }
  // Stored form: u32 run count, then per run i64 start and i64 length, little-endian.
  virtual void Save(IRSData* pData);
  // Appends the runs read from the stream (one at a time, so a lying count ends in the
  // stream's CRSException, never in a large allocation).
  virtual void Load(IRSData* pData);
  virtual uint32_t GetKind() = 0;

  // Built-in iterator. The runs stay owned by the list.
  CDataRun* GetFirstRun();
  CDataRun* GetNextRun();
  int IsAtEnd();

  size_t GetRunCount() const { return count; }

 protected:
  // Appends a copy of the run.
  void AppendRun(const CDataRun& run);
  // The last run, or null for an empty list.
  CDataRun* LastRun() { return count == 0 ? nullptr : RunAt(count - 1); }

 private:
  CDataRun* RunAt(size_t i) { return i == 0 ? &firstRun : laterRuns[i - 1]; }

  // Most files are one run and a list is made (and mostly dropped once packed) for every file a
  // scan finds: the first run lives in the list itself. The later ones are allocated one by one
  // so that a run handed out stays where it is while the list grows.
  CDataRun firstRun;
  std::vector<CDataRun*> laterRuns;
  size_t count = 0;
  // Index of the iterator's run; count is the end.
  size_t position = 0;
};

// Kind 0: runs in clusters counted from cluster 2.
class CFATDataRunList : public IDataRunList {
 public:
  // Merged into the last run when that one starts at a non-negative unit and ends exactly where
  // the new one starts.
  void AddRun(const CDataRun& run);
  uint32_t GetKind() override { return kRunListFAT; }
};

// Kind 1: one run (the position of the FILE record holding the value, length 1) and the byte
// offset of the value inside that record.
class CResidentNTFSDataRunList : public IDataRunList {
 public:
  void SetRun(int64_t start, int64_t length, uint32_t residentSize);
  int IsResident() override { return 1; }
  uint32_t GetResidentSize() override { return residentSize; }
  // The resident size follows the runs.
  void Save(IRSData* pData) override;
  void Load(IRSData* pData) override;
  uint32_t GetKind() override { return kRunListResidentNTFS; }

 private:
  uint32_t residentSize = 0;
};

// Kind 2: NTFS runs in clusters, never merged.
class CNoneResidentNTFSDataRunList : public IDataRunList {
 public:
  void AddRun(const CDataRun& run);
  // Appends the runs encoded in the first size bytes of the array. 1 when the pairs were read
  // up to their 0 terminator or to the end of the array; 0 (with the runs decoded so far kept)
  // when a header announces a field wider than 8 bytes or a pair runs past size.
  int DecodeMappingPairs(const uint8_t* pairs, int size);
  uint32_t GetKind() override { return kRunListNonResidentNTFS; }
};

// Kind 3: carved files, in sectors of 512 bytes.
class CRAWDataRunList : public IDataRunList {
 public:
  void SetRun(int64_t start, int64_t length);
  void SetRun(uint64_t start, uint64_t length) {
    SetRun(static_cast<int64_t>(start), static_cast<int64_t>(length));
  }
  uint32_t GetKind() override { return kRunListRAW; }
};

// Kind 4: Ext2/3 runs in blocks; a hole has start 0 and is written as zeros.
class CExt2DataRunList : public IDataRunList {
 public:
  // Merged into the last run when it continues it, or when both start at 0 (runs of holes).
  void AddRun(const CDataRun& run);
  void AddRun(uint64_t start, uint64_t length) {
    AddRun(CDataRun{static_cast<int64_t>(start), static_cast<int64_t>(length)});
  }
  uint32_t GetKind() override { return kRunListExt2; }
};

// Bytes needed for v as a two's-complement number: 1 to 8.
uint32_t MinimalSignedWidth(int64_t v);

// The runs of a list packed as NTFS mapping pairs; owned by one properties object.
class CPackedDataRuns {
 public:
  CPackedDataRuns() = default;
  CPackedDataRuns(const CPackedDataRuns&) = delete;
  CPackedDataRuns& operator=(const CPackedDataRuns&) = delete;
  ~CPackedDataRuns() = default;

  // Null for a null list or a list without runs.
  static CPackedDataRuns* Pack(IDataRunList* pList);
  // A new list the caller owns, or null when there are no pairs or they cannot be decoded.
  IDataRunList* Unpack() const;
  // Stored form: u32 n (pair bytes including the 0 terminator, 0 when none), the n bytes, u16
  // resident size. Nothing for a null stream.
  void Save(IRSData* pData) const;
  // Null for a null stream or when the store fails while reading (its CRSException does not
  // pass on; any other exception, such as running out of memory, does). The pair bytes are
  // taken as they arrive, so a lying n costs no more memory than the stream really holds.
  static CPackedDataRuns* Load(IRSData* pData);

  // Writes the stored form of p, or of an empty object when p is null.
  static void SaveOrEmpty(const CPackedDataRuns* p, IRSData* pData);

  uint16_t GetResidentSize() const { return residentSize; }
  // Null when there are no pairs.
  const uint8_t* GetMappingPairs() const {
    return pairBytes == 0 ? nullptr : pairBytes <= kInlinePairBytes ? inlinePairs : heapPairs.get();
  }
  uint32_t GetMappingPairsSize() const { return pairBytes; }

  // Builds an object from raw pieces (tests and loaders); bytes may be null when count is 0.
  static CPackedDataRuns* FromBytes(const uint8_t* bytes, uint32_t count, uint16_t residentSize);

 private:
  // Every found file keeps one of these: the pairs of a one-run file (at most 17 bytes and the
  // terminator) are kept in the object, longer ones in a buffer of their own.
  static constexpr uint32_t kInlinePairBytes = 18;

  std::unique_ptr<uint8_t[]> heapPairs;
  uint32_t pairBytes = 0;
  uint16_t residentSize = 0;
  uint8_t inlinePairs[kInlinePairBytes] = {};
};
