// The NTFS complete search's directory index records: an INDX record met in the walk (held across
// two chunks when it runs past the first) is checked and its fix-ups applied, then paired with
// the FILE records of the folder it belongs to, whose index allocation places it in a volume of
// that start and cluster size: a candidate, or a confirmation of one already found.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ntfs/IndexRecord.h"
#include "ntfs/NtfsCompleteSearch.h"
#include "ntfs/NtfsCompleteSearchInner.h"
#include "ntfs/NtfsFoundPartitions.h"

namespace {

using ntfs_complete::kIndexBytes;
using ntfs_complete::kMagicINDX;
using ntfs_complete::Load32;

}  // namespace

void CNTFSSearchController::AnalyzeINDXSector(uint64_t cur, const uint8_t* pSector,
                                              uint32_t nAvail) {
  const uint32_t s = SectorSize();
  if (pSector == nullptr || s == 0) return;
  const uint8_t* rec = pSector;
  uint64_t at = cur;
  uint32_t avail = nAvail;
  if (!pendingIndx.bPending) {
    if (nAvail < kIndexBytes && Load32(pSector) == kMagicINDX) {
      // The record runs past the chunk: hold what there is until the next chunk.
      std::memcpy(pendingIndxBytes, pSector, nAvail);
      pendingIndx.i64Sector = static_cast<int64_t>(cur);
      pendingIndx.nHeldBytes = nAvail;
      pendingIndx.bPending = true;
      return;
    }
  } else {
    const uint64_t start = static_cast<uint64_t>(pendingIndx.i64Sector);
    const uint32_t held = pendingIndx.nHeldBytes;
    const uint64_t next = start + held / s;
    if (cur >= start && cur < next) return;
    const bool join = cur == next && nAvail >= kIndexBytes - held;
    if (join) {
      std::memcpy(pendingIndxBytes + held, pSector, kIndexBytes - held);
      rec = pendingIndxBytes;
      at = start;
      avail = kIndexBytes;
    }
    pendingIndx.Clear();
  }
  if (Load32(rec) != kMagicINDX) return;
  ++walkCounts.indexRecords;

  // The tests apply the fix-ups in place: they work on a copy, the chunk may be the cache's.
  uint8_t copy[2 * kIndexBytes];
  const uint32_t n = std::min<uint32_t>(avail, sizeof copy);
  std::memcpy(copy, rec, n);
  if (!IsValidIndexRecord(copy, n)) return;
  ApplyIndexFixups(copy, n);
  CIndexRecordInfo* r = CreateIndexRecordInfo(at, copy, n);
  if (r == nullptr) return;

  CFolderRecordInfo key;
  key.SetFolderRecordNumber(static_cast<int64_t>(r->u64ParentRecordNumber));
  auto [it, last] = folderRecords.equal_range(&key);
  for (; it != last; ++it) PairFolderAndIndex(*it, r);
  if (indexRecords.size() >= kNtfsEvidenceLimit) {
    NoteEvidenceLimit("index record");
    delete r;
    return;
  }
  indexRecords.insert(r);
}

CIndexRecordInfo* CNTFSSearchController::CreateIndexRecordInfo(uint64_t cur, const uint8_t* pRecord,
                                                               uint32_t nAvail) {
  if (pRecord == nullptr || cur > static_cast<uint64_t>(INT64_MAX)) return nullptr;
  const uint64_t reference = GetIndexRecordParentReference(pRecord, nAvail);
  if (reference == ~uint64_t{0}) return nullptr;
  const uint64_t parent = reference & 0xFFFFFFFFu;
  if (parent == 5) return nullptr;
  auto* r = new CIndexRecordInfo;
  r->i64Sector = static_cast<int64_t>(cur);
  r->i64VCN = GetIndexRecordVCN(pRecord, nAvail);
  r->i64LSN = GetIndexRecordLSN(pRecord, nAvail);
  r->u64ParentRecordNumber = parent;
  return r;
}

bool CNTFSSearchController::MergeFolderCandidate(CSearchedNTFSPartitionInfo* c) {
  if (c == nullptr) return false;
  bool found = false;
  auto [it, last] = candidates.equal_range(c);
  for (; it != last; ++it) {
    (*it)->AddFlags(kNtfsFlagIndex);
    ++(*it)->u64Confirmations;
    found = true;
  }
  return found;
}

void CNTFSSearchController::PairFolderAndIndex(CFolderRecordInfo* f, const CIndexRecordInfo* r) {
  if (u64FolderPairs >= u64FolderPairBudget) {
    NoteEvidenceLimit("folder and index pairing");
    return;
  }
  ++u64FolderPairs;
  if (r->i64VCN < 0 || r->i64Sector < 0) return;
  const uint32_t spc = f->GetSectorsPerCluster();
  if (spc == 0 || spc > 255) return;
  // With clusters larger than an index block, the record's VCN counts 512-byte units: the
  // record then begins some sectors into its cluster.
  uint64_t into = 0;
  const int64_t lcn =
      f->GetLCNOfIndexVCN(static_cast<uint64_t>(r->i64VCN), nDeviceSectorSize, &into);
  if (lcn < 0 || into > static_cast<uint64_t>(r->i64Sector)) return;
  CSearchedNTFSPartitionInfo* c = BuildPartitionInfoAccordingtoFileRecord(
      static_cast<uint64_t>(r->i64Sector) - into, lcn, static_cast<uint8_t>(spc), kNtfsFlagIndex,
      u64DeviceSectors, nDeviceSectorSize);
  if (c == nullptr) return;
  // The folder's FILE record lies in its volume's $MFT: a start after that record names no volume
  // (an index record of a like-numbered folder of another volume, or an old copy of one).
  if (f->GetSector() >= 0 && c->u64StartSector > static_cast<uint64_t>(f->GetSector())) {
    delete c;
    return;
  }
  // Nor can the pair place the folder's record in another volume than the one whose boot sector
  // covers it: volumes made alike hold folders of the same record numbers, and an index record
  // of one paired with the folder record of another invents a volume in between.
  if (f->GetSector() >= 0 && !bootVolumes.empty()) {
    const uint64_t folder = static_cast<uint64_t>(f->GetSector());
    auto it = bootVolumes.upper_bound(folder);
    if (it != bootVolumes.begin()) {
      --it;
      const bool inside = folder - it->first < it->second;
      if (inside && it->first != c->u64StartSector) {
        delete c;
        return;
      }
    }
  }
  if (MergeFolderCandidate(c)) {
    delete c;
  } else {
    InsertCandidate(c);
  }
}
