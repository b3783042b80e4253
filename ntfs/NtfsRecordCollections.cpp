/*
 * Gathers evidence of NTFS volumes while a scan feeds it sectors: sectors equal to the default
 * tables, $LogFile pages, and the records $MFT, $MFTMirr and $Bitmap. Matched sectors are stored
 * as runs and file records as short summaries ordered by sector. Attaching a partition finds the
 * record belonging to it and counts the matched sectors inside that record's extents. The $LogFile
 * and $MFT collections also place partition candidates in a shared set, through one maker class
 * that either inserts a candidate or merges its flags into an equal one. Sectors are expected in
 * ascending order, and lone mirror copies are read only after the last $MFT sequence is finished.
 */
#include "ntfs/NtfsRecordCollections.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "model/scan/ScanOptions.h"
#include "ntfs/FileRecord.h"
#include "ntfs/LogPage.h"
#include "ntfs/NTFSFileProperties.h"
#include "ntfs/NtfsDefaultTables.h"
#include "platform/Log.h"
#include "storage/StorageDevice.h"

namespace {

// Copying the bytes lets p have any alignment; the value comes out in the byte order of the host.
uint16_t LoadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

uint64_t LoadU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The flag belongs to the calling collection, so each flag lets its message out once however often
// the limit is hit.
void LogLimit(bool* pLogged, const char* pszWhat) {
  if (*pLogged) return;
  *pLogged = true;
  LogInfo("NTFS search: %s reached %zu entries; later evidence of that kind is left out", pszWhat, kNtfsEvidenceLimit);
}

// Records arrive in ascending sector order; inserting in order keeps the lookups valid even when a
// record joined across a chunk boundary comes late.
template <typename T>
void InsertBySector(std::vector<std::unique_ptr<T>>& list, std::unique_ptr<T> item) {
  const int64_t s = item->GetSector();
  // upper_bound places a record after those with the same sector, so equal sectors keep their
  // order of arrival.
  auto at = std::upper_bound(list.begin(), list.end(), s,
                             [](int64_t v, const std::unique_ptr<T>& e) { return v < e->GetSector(); });
  list.insert(at, std::move(item));
}

// The record at exactly MFT sector + offset when the MFT sector is known; else (or when there is
// none) the first record inside [start, start + total sectors).
template <typename T>
const T* FindRecordOfPartition(const std::vector<std::unique_ptr<T>>& list, const CSearchedNTFSPartitionInfo* p,
                               uint32_t nOffset) {
  if (p == nullptr || list.empty()) return nullptr;
  auto bySector = [](const std::unique_ptr<T>& e, int64_t v) { return e->GetSector() < v; };
  // The test against INT64_MAX - nOffset keeps the sum below from overflowing. With an MFT sector
  // of 6291456 and an offset of 8, the record wanted is at exactly 6291464.
  if (p->i64MFTSector >= 0 && p->i64MFTSector <= INT64_MAX - nOffset) {
    const int64_t want = p->i64MFTSector + nOffset;
    auto it = std::lower_bound(list.begin(), list.end(), want, bySector);
    if (it != list.end() && (*it)->GetSector() == want) return it->get();
  }
  if (p->u64StartSector > static_cast<uint64_t>(INT64_MAX)) return nullptr;
  const int64_t start = static_cast<int64_t>(p->u64StartSector);
  // Start plus size may exceed 64 bits when the size comes from damaged data, so the end is held
  // in 128 bits. It is exclusive: a record at that sector is outside the partition.
  const __int128 end = static_cast<__int128>(start) + p->u64TotalSectors;
  auto it = std::lower_bound(list.begin(), list.end(), start, bySector);
  if (it != list.end() && (*it)->GetSector() < end) return it->get();
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- restart pages

BOOL IsRestartPage(const uint8_t* pPage, uint32_t nLength) {
  // Expects the page as it lies on disk, with the update sequence number still at the end of each
  // sector. 4096 bytes are needed because all eight sectors are checked.
  if (pPage == nullptr || nLength < 4096) return 0;
  if (std::memcmp(pPage, "RSTR", 4) != 0) return 0;
  static const uint8_t kNtfsText[8] = {'N', 0, 'T', 0, 'F', 0, 'S', 0};
  if (std::memcmp(pPage + 0x90, kNtfsText, 8) != 0) return 0;
  const uint16_t usn = LoadU16(pPage + 0x1E);
  // The last two bytes of every 512-byte sector must repeat the number at 0x1E: k = 1 reads offset
  // 510, k = 8 reads offset 4094. A page written only in part fails here.
  for (uint32_t k = 1; k <= 8; ++k) {
    if (LoadU16(pPage + k * 512 - 2) != usn) return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- sector runs

void CSectorRunCollection::AddSector(uint64_t u64Sector) {
  // m_byEnd maps the sector that would extend a run to the index of that run. Adding 100 makes the
  // run {100, 1} with key 101; adding 101 then makes it {100, 2} with key 102. Runs grow only at
  // their end, so sectors arriving in descending order give one run each.
  auto it = m_byEnd.find(u64Sector);
  if (it != m_byEnd.end()) {
    const size_t i = it->second;
    m_byEnd.erase(it);
    ++m_runs[i].u64SectorCount;
    // The last sector of the range has no next sector to wait for.
    if (u64Sector != UINT64_MAX) m_byEnd.emplace(u64Sector + 1, i);
    m_bIndexValid = false;
    return;
  }
  // The limit holds back new runs only; a sector that extends an existing run has already been
  // counted above.
  if (m_runs.size() >= kNtfsEvidenceLimit) {
    LogLimit(&m_bLimitLogged, "a matching-sector table");
    return;
  }
  m_runs.push_back(CSectorRun{u64Sector, 1});
  if (u64Sector != UINT64_MAX) m_byEnd.emplace(u64Sector + 1, m_runs.size() - 1);
  m_bIndexValid = false;
}

// Sorts a copy, because m_byEnd holds indexes into m_runs and would point at the wrong runs if
// that vector were reordered. Although const, it rewrites cached members, so calls that may
// rebuild the index must not run at the same time.
void CSectorRunCollection::BuildIndex() const {
  m_sorted = m_runs;
  std::sort(m_sorted.begin(), m_sorted.end(),
            [](const CSectorRun& a, const CSectorRun& b) { return a.u64FirstSector < b.u64FirstSector; });
  // m_prefix[k] is the number of sectors in the first k sorted runs, so the sum over runs i to j -
  // 1 is m_prefix[j] - m_prefix[i].
  m_prefix.assign(m_sorted.size() + 1, 0);
  m_bDisjoint = true;
  for (size_t i = 0; i < m_sorted.size(); ++i) {
    m_prefix[i + 1] = m_prefix[i] + m_sorted[i].u64SectorCount;
    // Comparing the distance between starts avoids adding start and count, which could wrap. After
    // {100, 5}, a run at 105 has distance 5 and is disjoint; one at 104 has distance 4 and
    // overlaps.
    if (i > 0 && m_sorted[i].u64FirstSector - m_sorted[i - 1].u64FirstSector < m_sorted[i - 1].u64SectorCount) {
      m_bDisjoint = false;
    }
  }
  m_bIndexValid = true;
}

// Both bounds are inclusive. The index is rebuilt only on the first query after a sector was
// added, so adding stays cheap during the scan.
uint64_t CSectorRunCollection::CountInRange(uint64_t u64First, uint64_t u64Last) const {
  if (u64First > u64Last || m_runs.empty()) return 0;
  if (!m_bIndexValid) BuildIndex();
  if (!m_bDisjoint) {
    // Only a sector added twice makes runs overlap; then every run is counted as it is.
    uint64_t sum = 0;
    for (const CSectorRun& r : m_runs) {
      // Using the inclusive last sector keeps a run that ends at UINT64_MAX from wrapping to zero.
      const uint64_t last = r.u64FirstSector + (r.u64SectorCount - 1);
      if (r.u64FirstSector <= u64First && u64Last <= last) return sum + (u64Last - u64First + 1);
      const uint64_t a = std::max(r.u64FirstSector, u64First);
      const uint64_t b = std::min(last, u64Last);
      if (a <= b) sum += b - a + 1;
    }
    return sum;
  }
  // Disjoint runs sorted by first sector also have sorted last sectors.
  auto lastOf = [](const CSectorRun& r) { return r.u64FirstSector + (r.u64SectorCount - 1); };
  // i is the first run that ends at or after u64First, and j below is one past the last run that
  // starts at or before u64Last. For runs {100, 5}, {200, 10}, {300, 4} and the range 102 to 204,
  // i is 0 and j is 2.
  const size_t i = static_cast<size_t>(
      std::partition_point(m_sorted.begin(), m_sorted.end(), [&](const CSectorRun& r) { return lastOf(r) < u64First; }) -
      m_sorted.begin());
  const size_t j = static_cast<size_t>(
      std::partition_point(m_sorted.begin(), m_sorted.end(),
                           [&](const CSectorRun& r) { return r.u64FirstSector <= u64Last; }) -
      m_sorted.begin());
  // The range lies in a gap between runs, or before the first or after the last of them.
  if (i >= j) return 0;
  // Whole runs are summed first, then the parts outside the range are cut off. In the example the
  // sum is 15, less 2 for sectors 100 and 101, less 5 for 205 to 209, which leaves 8. Both cuts
  // may fall on the same run.
  uint64_t sum = m_prefix[j] - m_prefix[i];
  if (m_sorted[i].u64FirstSector < u64First) sum -= u64First - m_sorted[i].u64FirstSector;
  if (lastOf(m_sorted[j - 1]) > u64Last) sum -= lastOf(m_sorted[j - 1]) - u64Last;
  return sum;
}

uint64_t CSectorRunCollection::CountInExtents(const CNTFSExtentList& extents, uint64_t u64PartitionStart,
                                              uint32_t nSectorsPerCluster) const {
  // Extents are taken one by one and the counts added, so their order does not matter.
  uint64_t total = 0;
  for (uint32_t k = 0; k < extents.GetCount(); ++k) {
    const NTFSExtent* e = extents.GetAt(k);
    // A negative physical start has no place on disk, as with a sparse extent, so nothing can
    // match there.
    if (e == nullptr || e->physicalStart < 0 || e->length <= 0) continue;
    // Turns clusters relative to the partition into absolute sectors. With a partition at 2048, 8
    // sectors per cluster and 4 clusters from cluster 100, a is 2848 and b is 2879. The 128-bit
    // type keeps extreme cluster numbers from wrapping into a range that looks valid.
    const __int128 a = static_cast<__int128>(u64PartitionStart) +
                       static_cast<__int128>(e->physicalStart) * nSectorsPerCluster;
    const __int128 b = a + static_cast<__int128>(e->length) * nSectorsPerCluster - 1;
    // With zero sectors per cluster b is a - 1, so such an extent is skipped here as well.
    if (a > static_cast<__int128>(UINT64_MAX) || b < a) continue;
    const uint64_t last = b > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<uint64_t>(b);
    total += CountInRange(static_cast<uint64_t>(a), last);
  }
  return total;
}

// ---------------------------------------------------------------- record summaries

BOOL CSystemFileRecordInfo::Init(const CNTFSFileRecord& view, uint64_t u64Sector) {
  // The sector is stored signed, hence the upper bound. It is set only on success, and a record
  // that yields no data extents leaves the list empty and is refused.
  if (!view.IsValid() || u64Sector > static_cast<uint64_t>(INT64_MAX)) return 0;
  m_extents.Clear();
  if (!GetDataExtents(view, &m_extents, false, nullptr) || m_extents.IsEmpty()) {
    m_extents.Clear();
    return 0;
  }
  m_i64Sector = static_cast<int64_t>(u64Sector);
  return 1;
}

BOOL CSystemFileRecordInfo::Init(const uint8_t* pRecord, uint32_t nLength, uint64_t u64Sector) {
  if (pRecord == nullptr || nLength < kNTFSMinRecordSize) return 0;
  // The view works on a copy that ends with this call, so nothing kept in the summary may point
  // into the record bytes. Input longer than the largest record size is cut to it.
  uint8_t copy[kNTFSMaxRecordSize];
  const uint32_t n = std::min(nLength, kNTFSMaxRecordSize);
  std::memcpy(copy, pRecord, n);
  CNTFSFileRecord view(copy, static_cast<int32_t>(n), false);
  return Init(view, u64Sector);
}

BOOL CSystemFileRecordInfoEx::Init(const CNTFSFileRecord& view, uint64_t u64Sector) {
  uint8_t spc = 0;
  // The cluster size is asked for first, so a record that cannot tell it is refused before the
  // base class clears or fills the extents.
  if (!GetSectorsPerClusterOfRecord(view, &spc)) return 0;
  if (!CSystemFileRecordInfo::Init(view, u64Sector)) return 0;
  m_nSectorsPerCluster = spc;
  return 1;
}

BOOL CSystemFileRecordInfoEx::Init(const uint8_t* pRecord, uint32_t nLength, uint64_t u64Sector) {
  if (pRecord == nullptr || nLength < kNTFSMinRecordSize) return 0;
  uint8_t copy[kNTFSMaxRecordSize];
  const uint32_t n = std::min(nLength, kNTFSMaxRecordSize);
  std::memcpy(copy, pRecord, n);
  CNTFSFileRecord view(copy, static_cast<int32_t>(n), false);
  return Init(view, u64Sector);
}

// ---------------------------------------------------------------- candidates

CSearchedNTFSPartitionInfo* CCandidateMaker::Build(uint64_t u64Sector, int64_t s64LCN, uint8_t nSpc,
                                                   uint32_t dwFlag) const {
  // Without a device, 512-byte sectors are assumed. The result may be null and otherwise belongs
  // to the caller, who must insert or delete it.
  const uint32_t sectorSize = m_pDevice != nullptr ? m_pDevice->GetSectorSize() : 512;
  return BuildPartitionInfoAccordingtoFileRecord(u64Sector, s64LCN, nSpc, dwFlag, m_u64DeviceSectors, sectorSize);
}

// Takes ownership on every path: the candidate goes into the set or is deleted. After a return of
// false the pointer must not be used.
bool CCandidateMaker::Insert(CSearchedNTFSPartitionInfo* c) {
  if (m_pCandidates == nullptr || m_pCandidates->size() >= kNtfsEvidenceLimit) {
    if (m_pCandidates != nullptr) LogLimit(&m_bLimitLogged, "the candidate set");
    delete c;
    return false;
  }
  m_pCandidates->insert(c);
  return true;
}

void CCandidateMaker::AddOrMerge(uint64_t u64Sector, int64_t s64LCN, uint8_t nSpc, uint32_t dwFlag) {
  CSearchedNTFSPartitionInfo* c = Build(u64Sector, s64LCN, nSpc, dwFlag);
  if (c == nullptr) return;
  // When the updater reports that it applied the flags, the new object has served only as a search
  // key and is dropped; otherwise it becomes a candidate itself.
  if (m_pUpdater != nullptr && m_pUpdater->UpdateFlags(c, dwFlag, 0)) {
    delete c;
    return;
  }
  Insert(c);
}

// ---------------------------------------------------------------- default-table collections

CSystemTableCollection::CSystemTableCollection(const uint8_t* pTable, uint32_t nSectors,
                                               uint32_t nRecordOffset, const char* pszName)
    : m_pTable(pTable), m_nRecordOffset(nRecordOffset), m_pszName(pszName) {
  // The slot count is a power of two, so the mask can replace a modulo, and at least four times
  // the sector count. A table of 40 sectors needs 160 and gets 256. Since at most a quarter of the
  // slots fill up, each probe meets an empty slot and ends.
  uint32_t slots = 16;
  while (slots < 4 * nSectors) slots <<= 1;
  m_slots.assign(slots, Slot{0, -1});
  m_slotMask = slots - 1;
  // The lookup is already used while the index is being filled, so the slots must be assigned
  // before this loop.
  for (uint32_t k = 0; k < nSectors; ++k) {
    const uint8_t* s = pTable + 512ull * k;
    // A later sector equal to an earlier one is never the first match.
    if (FindTableSector(s) >= 0) continue;
    const uint64_t prefix = LoadU64(s);
    // Sectors starting with eight zero bytes would all share one hash, so they go into a separate
    // list with their first nonzero word as a quick test. If the first nonzero byte is at 20, the
    // stored offset is 16. An all-zero sector stores offset 0 and word 0, leaving the decision to
    // the full comparison.
    if (prefix == 0) {
      uint32_t offset = 8;
      while (offset < 512 && LoadU64(s + offset) == 0) offset += 8;
      m_zeroPrefixed.push_back(ZeroPrefixed{offset == 512 ? 0 : offset, offset == 512 ? 0 : LoadU64(s + offset),
                                            static_cast<int32_t>(k)});
      continue;
    }
    // This must stay the same formula as in FindTableSector, or stored sectors would no longer be
    // found. Collisions move on to the next slot and wrap at the end.
    uint32_t i = static_cast<uint32_t>((prefix * 0x9E3779B97F4A7C15ull) >> 40) & m_slotMask;
    while (m_slots[i].index >= 0) i = (i + 1) & m_slotMask;
    m_slots[i] = Slot{prefix, static_cast<int32_t>(k)};
  }
}

CSystemTableCollection::~CSystemTableCollection() = default;

// Returns the index of the equal table sector or -1. pSector must have 512 readable bytes; the
// first word or the stored word filters out other sectors before the full comparison.
int CSystemTableCollection::FindTableSector(const uint8_t* pSector) const {
  if (pSector == nullptr) return -1;
  const uint64_t prefix = LoadU64(pSector);
  if (prefix == 0) {
    for (const ZeroPrefixed& z : m_zeroPrefixed) {
      if (LoadU64(pSector + z.offset) == z.word && std::memcmp(pSector, m_pTable + 512ull * z.index, 512) == 0) {
        return z.index;
      }
    }
    return -1;
  }
  if (m_slots.empty()) return -1;
  uint32_t i = static_cast<uint32_t>((prefix * 0x9E3779B97F4A7C15ull) >> 40) & m_slotMask;
  // An empty slot ends the search: entries are not removed, so a stored sector cannot lie beyond
  // it.
  for (; m_slots[i].index >= 0; i = (i + 1) & m_slotMask) {
    if (m_slots[i].prefix == prefix && std::memcmp(pSector, m_pTable + 512ull * m_slots[i].index, 512) == 0) {
      return m_slots[i].index;
    }
  }
  return -1;
}

BOOL CSystemTableCollection::AnalyzeSector(uint64_t u64Sector, const uint8_t* pSector) {
  if (FindTableSector(pSector) < 0) return 0;
  // Only the position is kept, not which table sector matched. The later count therefore tells how
  // many table sectors lie in the file's extents, not whether they are in the right order.
  m_runs.AddSector(u64Sector);
  return 1;
}

// The record's name is not checked here, so the caller must pass only records of the file this
// collection stands for. Records without usable data extents are dropped silently.
void CSystemTableCollection::AddFileRecord(uint64_t u64Sector, const uint8_t* pRecord, uint32_t nLength) {
  if (m_records.size() >= kNtfsEvidenceLimit) {
    LogLimit(&m_bLimitLogged, m_pszName);
    return;
  }
  auto info = std::make_unique<CSystemFileRecordInfo>();
  if (!info->Init(pRecord, nLength, u64Sector)) return;
  InsertBySector(m_records, std::move(info));
}

const CSystemFileRecordInfo* CSystemTableCollection::FindRecordOf(const CSearchedNTFSPartitionInfo* p) const {
  return FindRecordOfPartition(m_records, p, m_nRecordOffset);
}

// Counts what has been collected up to this call, so it belongs after the scan. The partition's
// start sector and cluster size must be set, because they place the extents on disk.
void CSystemTableCollection::AttachToPartition(CSearchedNTFSPartitionInfo* p) {
  if (p == nullptr) return;
  const CSystemFileRecordInfo* r = FindRecordOf(p);
  if (r == nullptr) {
    // Without a record there are no extents to count in, so the count becomes 0 and the record
    // sector in the partition stays as it was.
    Store(p, nullptr, 0);
    return;
  }
  const uint64_t n = m_runs.CountInExtents(r->GetExtents(), p->u64StartSector, p->dwSectorsPerCluster);
  Store(p, r, static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)));
}

// $AttrDef is record 4 of the $MFT, and at two sectors per record it lies 8 sectors in. With
// another record size the exact lookup misses and the search over the partition's range takes
// over.
CAttrDefCollection::CAttrDefCollection()
    : CSystemTableCollection(g_DefaultAttrDef.data(), kDefaultAttrDefBytes / 512, 8, "the $AttrDef record list") {}

void CAttrDefCollection::Store(CSearchedNTFSPartitionInfo* p, const CSystemFileRecordInfo* r, int64_t i64Count) {
  if (r != nullptr) p->i64AttrDefRecordSector = r->GetSector();
  p->i64AttrDefSectorsMatched = i64Count;
}

// $UpCase is record 10, which at two sectors per record gives the offset of 20.
CUpCaseCollection::CUpCaseCollection()
    : CSystemTableCollection(g_DefaultUpCase.data(), kDefaultUpCaseBytes / 512, 20, "the $UpCase record list") {}

void CUpCaseCollection::Store(CSearchedNTFSPartitionInfo* p, const CSystemFileRecordInfo* r, int64_t i64Count) {
  if (r != nullptr) p->i64UpCaseRecordSector = r->GetSector();
  p->i64UpCaseSectorsMatched = i64Count;
}

// ---------------------------------------------------------------- $LogFile

CLogFileCollection::CLogFileCollection(CNTFSCandidateSet* pCandidates, CPartitionFlagUpdater* pUpdater,
                                       IStorageDevice* pDevice)
    : m_maker(pCandidates, pUpdater, pDevice), m_pDevice(pDevice) {}

CLogFileCollection::~CLogFileCollection() = default;

void CLogFileCollection::NoteLimit() { LogLimit(&m_bLimitLogged, "the $LogFile evidence"); }

// Pages and records are combined with each other, so the work grows with the product of their
// numbers; this budget, shared by both directions, bounds it. Once it is spent, pages and records
// are still stored but place no more candidates.
bool CLogFileCollection::Derive() {
  if (m_u64DerivationBudget == 0) {
    if (!m_bBudgetLogged) {
      m_bBudgetLogged = true;
      LogInfo("NTFS search: $LogFile restart pages and records met too often; later ones place no candidates");
    }
    return false;
  }
  --m_u64DerivationBudget;
  return true;
}

// Combines the record with the restart pages seen so far, while AnalyzeRSTRRecord combines a new
// page with the placements seen so far. Together they cover both orders of arrival.
void CLogFileCollection::AddFileRecord(uint64_t u64Sector, const uint8_t* pRecord, uint32_t nLength) {
  if (m_records.size() >= kNtfsEvidenceLimit) {
    NoteLimit();
    return;
  }
  auto info = std::make_unique<CSystemFileRecordInfoEx>();
  if (!info->Init(pRecord, nLength, u64Sector)) return;
  const uint8_t spc = info->GetSectorsPerCluster();
  const int64_t lcn = info->GetFirstLCN();
  if (spc != 0 && lcn != -1) {
    // For pages at 1000, 1008 and 5000, the first two make one candidate with both flags. The page
    // at 5000 stands alone and may be either page of its pair, so candidates are made for a first
    // page at 5000 and at 4992.
    const size_t n = m_restartPages.size();
    for (size_t i = 0; i < n && Derive(); ++i) {
      const uint64_t p = m_restartPages[i];
      if (i + 1 < n && p <= UINT64_MAX - 8 && m_restartPages[i + 1] == p + 8) {
        m_maker.AddOrMerge(p, lcn, spc, kNtfsFlagRestart | kNtfsFlagSecondRestart);
        ++i;
        continue;
      }
      m_maker.AddOrMerge(p, lcn, spc, kNtfsFlagRestart);
      // A page at sector 8 or below cannot be the second page of a volume.
      if (p > 8) m_maker.AddOrMerge(p - 8, lcn, spc, kNtfsFlagSecondRestart);
    }
    // The key set lets each pair of first cluster and cluster size into m_placements once, so
    // later restart pages do not spend budget on repeats.
    if (m_placementKeys.emplace(lcn, spc).second) m_placements.push_back(Placement{lcn, spc});
  }
  InsertBySector(m_records, std::move(info));
}

// The page bytes are not looked at, so the caller must already have decided that this is a restart
// page.
void CLogFileCollection::AnalyzeRSTRRecord(uint64_t u64Sector, const uint8_t*, uint32_t) {
  if (m_restartPages.size() >= kNtfsEvidenceLimit) {
    NoteLimit();
    return;
  }
  const uint64_t s = u64Sector;
  // Only the last stored page is compared, which relies on pages arriving in ascending order. With
  // 1000 stored last, a page at 1008 is paired.
  const bool paired = !m_restartPages.empty() && s >= 8 && m_restartPages.back() == s - 8;
  // Every record with the same placement would repeat the same, idempotent, steps.
  for (const Placement& pl : m_placements) {
    if (!Derive()) break;
    if (!paired) {
      m_maker.AddOrMerge(s, pl.lcn, pl.spc, kNtfsFlagRestart);
      if (s > 8) m_maker.AddOrMerge(s - 8, pl.lcn, pl.spc, kNtfsFlagSecondRestart);
      continue;
    }
    // The page at s - 8 was handled earlier as a possible first page, so no candidate is inserted
    // here. Both objects built in this branch are only keys for changing flags and are deleted
    // afterwards.
    if (CSearchedNTFSPartitionInfo* c = m_maker.Build(s - 8, pl.lcn, pl.spc, kNtfsFlagSecondRestart)) {
      if (m_maker.Updater()) m_maker.Updater()->UpdateFlags(c, kNtfsFlagSecondRestart, 0);
      delete c;
    }
    if (CSearchedNTFSPartitionInfo* c = m_maker.Build(s, pl.lcn, pl.spc, kNtfsFlagRestart)) {
      if (m_maker.Updater()) m_maker.Updater()->UpdateFlags(c, 0, kNtfsFlagRestart);
      delete c;
    }
  }
  // Stored after the loop, since the pairing test above needs the previous page at the back. It is
  // stored even if the budget ran out.
  m_restartPages.push_back(s);
}

void CLogFileCollection::AnalyzePage(uint64_t u64Sector, const uint8_t* pPage) {
  if (!IsValidRCRDPage(pPage, kNTFSLogPageSize)) return;
  // Adds the page's eight sectors one by one, so neighbouring pages grow into a single run. The
  // bound stops the sector number from wrapping.
  for (uint64_t k = 0; k < 8 && u64Sector <= UINT64_MAX - k; ++k) m_pageRuns.AddSector(u64Sector + k);
}

// Chunks may cut a page in two, so its first sectors wait in m_join for the next call. While
// m_i64JoinFirst is not negative, m_nJoinHeld is between 1 and 7 and the held sectors are
// contiguous.
void CLogFileCollection::AnalyzeLogPages(const uint8_t* pChunk, uint64_t u64FirstSector, uint64_t u64SectorCount) {
  if (pChunk == nullptr || u64SectorCount == 0) return;
  uint64_t i = 0;
  if (m_i64JoinFirst >= 0) {
    const uint64_t j = static_cast<uint64_t>(m_i64JoinFirst);
    const uint64_t h = m_nJoinHeld;
    if (j + h == u64FirstSector) {
      // If a page begins at 2045 and the chunk ends after 2047, three sectors are held. The next
      // chunk, starting at 2048, supplies five more, and the search in it goes on at i = 5.
      if (h + u64SectorCount >= 8) {
        std::memcpy(m_join + h * 512, pChunk, (8 - h) * 512);
        m_i64JoinFirst = -1;
        m_nJoinHeld = 0;
        AnalyzePage(j, m_join);
        i = 8 - h;
      } else {
        // Still short of a whole page: hold these sectors too.
        std::memcpy(m_join + h * 512, pChunk, u64SectorCount * 512);
        m_nJoinHeld += static_cast<uint32_t>(u64SectorCount);
        return;
      }
    } else {
      // This chunk does not continue the held sectors, so the rest of that page cannot be joined
      // and they are dropped.
      m_i64JoinFirst = -1;
      m_nJoinHeld = 0;
    }
  }
  static const uint8_t kMagic[4] = {'R', 'C', 'R', 'D'};
  // Volumes may begin at any sector, so pages cannot be expected on multiples of eight; the search
  // moves by single sectors until a page signature turns up.
  while (i < u64SectorCount) {
    const uint8_t* p = pChunk + i * 512;
    if (std::memcmp(p, kMagic, 4) != 0) {
      ++i;
      continue;
    }
    if (u64SectorCount - i < 8) break;
    AnalyzePage(u64FirstSector + i, p);
    i += 8;
  }
  // True only when the loop stopped at a page that runs past the chunk, so between 1 and 7 sectors
  // are left to hold.
  if (i < u64SectorCount && u64FirstSector + i <= static_cast<uint64_t>(INT64_MAX)) {
    const uint64_t rest = u64SectorCount - i;
    std::memcpy(m_join, pChunk + i * 512, rest * 512);
    m_i64JoinFirst = static_cast<int64_t>(u64FirstSector + i);
    m_nJoinHeld = static_cast<uint32_t>(rest);
  }
}

// $LogFile is record 2, 4 sectors into an $MFT with two sectors per record.
const CSystemFileRecordInfo* CLogFileCollection::FindRecordOf(const CSearchedNTFSPartitionInfo* p) const {
  return FindRecordOfPartition(m_records, p, 4);
}

void CLogFileCollection::AttachToPartition(CSearchedNTFSPartitionInfo* p) {
  if (p == nullptr) return;
  const CSystemFileRecordInfo* r = FindRecordOf(p);
  if (r == nullptr) {
    p->i64LogFileSectorsMatched = 0;
    return;
  }
  p->i64LogFileRecordSector = r->GetSector();
  // Only sectors of pages that passed the RCRD check are counted; restart pages are not in these
  // runs.
  const uint64_t n = m_pageRuns.CountInExtents(r->GetExtents(), p->u64StartSector, p->dwSectorsPerCluster);
  p->i64LogFileSectorsMatched = static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX));
}

// ---------------------------------------------------------------- $MFT sequences

CMFTRecordCollection::CMFTRecordCollection(std::list<CMFTRecordEntry*>* pMFTEntries,
                                           std::list<CSystemFileRecordInfoEx*>* pMirrorRecords,
                                           CNTFSCandidateSet* pCandidates, CPartitionFlagUpdater* pUpdater,
                                           std::list<CMFTRecordPair*>* pPairs, IStorageDevice* pDevice)
    : m_pMFTEntries(pMFTEntries),
      m_pMirrorRecords(pMirrorRecords),
      m_pPairs(pPairs),
      m_maker(pCandidates, pUpdater, pDevice),
      m_pDevice(pDevice) {}

void CMFTRecordCollection::NoteLimit() { LogLimit(&m_bLimitLogged, "the $MFT or $MFTMirr record list"); }

// True only if this very record would be turned away because its own list is full; a full list
// does not affect records of other names.
BOOL CMFTRecordCollection::IsFull(CNTFSFileRecord* r) const {
  if (r == nullptr || !r->IsValid()) return 0;
  if (m_pMFTEntries && m_pMFTEntries->size() >= kNtfsEvidenceLimit && IsSystemFileNamed(*r, u"$MFT")) return 1;
  if (m_pMirrorRecords && m_pMirrorRecords->size() >= kNtfsEvidenceLimit && IsSystemFileNamed(*r, u"$MFTMirr")) {
    return 1;
  }
  return 0;
}

// The entry and mirror belong to the caller's lists, so only the pointers are dropped. A cluster
// count of -1 means that no $Bitmap was read, and two sectors per record is the starting
// assumption.
void CMFTRecordCollection::ClearSequence() {
  m_pEntry = nullptr;
  m_pMirror = nullptr;
  m_i64MFTSector = -1;
  m_i64ClusterCount = -1;
  m_bitmapRuns.clear();
  m_nSectorsPerRecord = 2;
  m_i64LastNumber = -1;
  m_u64MirrorBytes = 0;
}

uint32_t CMFTRecordCollection::SectorsPerRecord(const CNTFSFileRecord& r) const {
  const uint32_t sectorSize = m_pDevice != nullptr ? m_pDevice->GetSectorSize() : 512;
  const uint32_t bytes = GetBytesAllocated(r.GetData(), r.GetSize());
  if (sectorSize < 512 || sectorSize % 512 != 0 || bytes < 1024) return 2;
  // 1024 bytes on 512-byte sectors give 2, and 4096 on 4096-byte sectors give 1. 1024 bytes on
  // 4096-byte sectors would give 0 and are raised to 1, because AddFileRecord divides by this
  // value.
  return std::clamp<uint32_t>(bytes / sectorSize, 1, 8);
}

void CMFTRecordCollection::ApplySequence(CSearchedNTFSPartitionInfo* c) const {
  if (c->i64MFTSector == -1) c->i64MFTSector = m_i64MFTSector;
  const int64_t spc = c->dwSectorsPerCluster;
  // A size taken from the primary boot sector is left alone. Otherwise the smaller count wins,
  // since $Bitmap is sized in whole bytes: 1000003 clusters need 125001 bytes, which read back as
  // 1000008.
  if (!(c->dwFlags & kNtfsFlagPrimaryBoot) && m_i64ClusterCount > 0) {
    // A candidate whose size is unknown takes the $Bitmap's.
    const int64_t clusters =
        c->i64ClusterCount < 0 ? m_i64ClusterCount : std::min(c->i64ClusterCount, m_i64ClusterCount);
    c->i64ClusterCount = clusters;
    const unsigned __int128 total = static_cast<unsigned __int128>(clusters) * static_cast<uint64_t>(spc);
    c->u64TotalSectors = total > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(total);
  }
  // With no $Bitmap the count is -1 and the product stays negative, for example -8 at 8 sectors
  // per cluster.
  const __int128 bitmap = static_cast<__int128>(m_i64ClusterCount) * spc;
  c->i64BitmapSectors = bitmap > INT64_MAX ? INT64_MAX : static_cast<int64_t>(bitmap);
  if (c->bitmapRuns.empty()) c->bitmapRuns = m_bitmapRuns;
}

void CMFTRecordCollection::ApplySequenceToEqual(CSearchedNTFSPartitionInfo* pKey) const {
  CNTFSCandidateSet* set = m_maker.Candidates();
  if (set == nullptr) return;
  // Candidates are changed while they sit in the set, so its ordering must not depend on a field
  // that ApplySequence writes.
  auto [it, end] = set->equal_range(pKey);
  for (; it != end; ++it) {
    if (*it != pKey) ApplySequence(*it);
  }
}

void CMFTRecordCollection::CandidatesFromMFTRecord() {
  CSearchedNTFSPartitionInfo* c = m_maker.Build(static_cast<uint64_t>(m_pEntry->GetRecordSector()),
                                                m_pEntry->GetFirstLCN(), m_pEntry->GetSectorsPerCluster(),
                                                kNtfsFlagMFTOnly);
  if (c == nullptr) return;
  // Applied before the lookup, so a candidate that is inserted is already complete; if it merges
  // instead, the equal ones in the set receive the same data.
  ApplySequence(c);
  if (m_maker.Updater() != nullptr && m_maker.Updater()->UpdateFlags(c, kNtfsFlagMFTOnly, 0)) {
    ApplySequenceToEqual(c);
    delete c;
    return;
  }
  m_maker.Insert(c);
}

// An $MFT sequence can be the $MFT itself or its copy in $MFTMirr. This builds the volume as if it
// were the copy, then looks for something that confirms that reading and falls back to the $MFT
// reading if nothing does.
void CMFTRecordCollection::CandidatesFromPair(CMFTRecordPair* pPair) {
  const int64_t mirrorLCN = pPair->pMirror->GetFirstLCN();
  if (mirrorLCN == -1) {
    CandidatesFromMFTRecord();
    return;
  }
  const uint8_t spc = m_pEntry->GetSectorsPerCluster();
  CSearchedNTFSPartitionInfo* c =
      m_maker.Build(static_cast<uint64_t>(m_pEntry->GetRecordSector()), mirrorLCN, spc, kNtfsFlagMirrorOnly);
  if (c == nullptr) {
    CandidatesFromMFTRecord();
    return;
  }
  // This sequence may be the mirror copy of a volume whose primary $MFT was seen as a pair before:
  // the copy of the $MFT record carries the same first LCN.
  const __int128 primary = static_cast<__int128>(c->u64StartSector) +
                           static_cast<__int128>(m_pEntry->GetFirstLCN()) * spc;
  // Suppose c starts at 2048 with 8 sectors per cluster and the $MFT record names cluster 786432:
  // the primary $MFT would be at 6293504, and a pair seen there proves this sequence to be the
  // copy. The sector index is rebuilt when the size of the pair list no longer agrees with it.
  if (m_nPairsIndexed != (m_pPairs ? m_pPairs->size() : 0)) {
    m_pairMFTSectors.clear();
    if (m_pPairs) {
      for (CMFTRecordPair* p : *m_pPairs) {
        if (p && p->pMFTEntry) m_pairMFTSectors.insert(p->pMFTEntry->GetRecordSector());
      }
    }
    m_nPairsIndexed = m_pPairs ? m_pPairs->size() : 0;
  }
  const bool isMirrorCopy = primary >= 0 && primary <= INT64_MAX &&
                            m_pairMFTSectors.count(static_cast<int64_t>(primary)) > 0;
  CPartitionFlagUpdater* updater = m_maker.Updater();
  if (isMirrorCopy) {
    if (updater) updater->UpdateFlags(c, kNtfsFlagMFTAndMirror, kNtfsFlagMFTOnly);
  } else if (updater && updater->UpdateFlags(c, kNtfsFlagMirrorOnly, 0)) {
    // A volume already known agrees with the mirror reading, so it takes over the $MFT sector and
    // $Bitmap data of this sequence.
    ApplySequenceToEqual(c);
  } else {
    // Nothing confirms either reading. A sequence that stops right after the records a $MFTMirr
    // copies, where a $MFT would go on with $AttrDef, may be the mirror copy; which reading holds
    // is decided once every sector has been seen.
    const uint32_t sectorSize = m_pDevice != nullptr ? m_pDevice->GetSectorSize() : 512;
    // With 1024-byte records and 4096 bytes in $MFTMirr, the copy holds records 0 to 3. A sequence
    // whose last number is 3 fits, since 3 + 1 = 4096 / 1024. It is noted for later and still
    // placed as an $MFT for now.
    const uint64_t recordBytes = static_cast<uint64_t>(m_nSectorsPerRecord) * sectorSize;
    const int64_t mftLCN = m_pEntry->GetFirstLCN();
    if (recordBytes != 0 && m_u64MirrorBytes >= recordBytes &&
        m_u64MirrorBytes % recordBytes == 0 && m_i64LastNumber >= 1 &&
        static_cast<uint64_t>(m_i64LastNumber) + 1 == m_u64MirrorBytes / recordBytes &&
        mftLCN != -1 && mftLCN != mirrorLCN && m_loneCopies.size() < kNtfsEvidenceLimit) {
      m_loneCopies.push_back(LoneCopy{m_pEntry->GetRecordSector(), mftLCN, mirrorLCN, spc});
    }
    CandidatesFromMFTRecord();
  }
  // c was only a key for the updater and did not enter the set.
  delete c;
}

// Turns noted sequences from the $MFT reading to the mirror reading if nothing else supported the
// first one. It must run after the last sequence is finished, because later evidence can still
// change the flags it tests. The list is emptied at the end, so a second call does nothing.
void CMFTRecordCollection::ReadLoneMirrorCopies() {
  CNTFSCandidateSet* set = m_maker.Candidates();
  if (set == nullptr) return;
  for (const LoneCopy& copy : m_loneCopies) {
    std::unique_ptr<CSearchedNTFSPartitionInfo> asMFT(
        m_maker.Build(static_cast<uint64_t>(copy.sector), copy.mftLCN, copy.spc, kNtfsFlagMFTOnly));
    if (!asMFT) continue;
    // The volume the copy made, still resting on it alone: a boot sector there, or the mirror
    // copy of a sequence seen later, would have kept it.
    CSearchedNTFSPartitionInfo* own = nullptr;
    auto [it, end] = set->equal_range(asMFT.get());
    for (; it != end; ++it) {
      // The flags must be exactly this one value: a further flag means that other evidence
      // supports the volume, and it is then left as it is.
      if ((*it)->GetFlags() == kNtfsFlagMFTOnly && (*it)->i64MFTSector == copy.sector) {
        own = *it;
        break;
      }
    }
    if (own == nullptr) continue;
    CSearchedNTFSPartitionInfo* asMirror = m_maker.Build(
        static_cast<uint64_t>(copy.sector), copy.mirrorLCN, copy.spc, kNtfsFlagMirrorOnly);
    // If the mirror reading gives no volume, the candidate from the $MFT reading stays in the set.
    if (asMirror == nullptr) continue;
    asMirror->i64MFTSector = copy.sector;
    asMirror->i64BitmapSectors = own->i64BitmapSectors;
    // Erasing by iterator removes just this candidate and leaves others that compare equal. It
    // comes after the $Bitmap size was copied and before the next lookup, which must not find the
    // deleted object.
    set->erase(it);
    delete own;
    // A volume found otherwise there (its backup boot sector, say) takes the copy as its mirror.
    bool merged = false;
    auto [at, last] = set->equal_range(asMirror);
    for (; at != last; ++at) {
      (*at)->AddFlags(kNtfsFlagMirrorOnly);
      if ((*at)->i64MFTSector == -1) (*at)->i64MFTSector = copy.sector;
      merged = true;
    }
    if (merged)
      delete asMirror;
    else
      m_maker.Insert(asMirror);
  }
  m_loneCopies.clear();
}

// Candidates are made only when a sequence ends, so $MFTMirr and $Bitmap records that follow $MFT
// can still contribute. The state is not reset here; callers clear it right afterwards. The last
// open sequence needs this step too, or it yields no candidates.
void CMFTRecordCollection::FinishSequence() {
  if (m_pEntry == nullptr) return;
  if (m_pMirror == nullptr) {
    CandidatesFromMFTRecord();
    return;
  }
  auto* pair = new CMFTRecordPair{m_pEntry, m_pMirror};
  // Runs before the pair is listed, so the index it searches holds only pairs from earlier
  // sequences.
  CandidatesFromPair(pair);
  if (m_pPairs) {
    m_pPairs->push_back(pair);
    // Updating the index and its size together with the list spares the full rebuild for the next
    // pair.
    m_pairMFTSectors.insert(m_pEntry->GetRecordSector());
    m_nPairsIndexed = m_pPairs->size();
  } else {
    delete pair;
  }
}

// Follows one $MFT sequence at a time: $MFT opens it, records at their expected distance continue
// it, and anything else finishes it. An invalid record that falls inside a record of the open
// sequence is ignored, for example sector 1001 or 1003 when $MFT is at 1000 with two sectors per
// record.
BOOL CMFTRecordCollection::AddFileRecord(uint64_t u64Sector, CNTFSFileRecord* r) {
  const bool valid = r != nullptr && r->IsValid();
  const bool open = m_pEntry != nullptr && m_i64MFTSector >= 0;
  const int64_t s = u64Sector > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(u64Sector);
  // The distance is -1 when no sequence is open or the sector does not fit a signed number, which
  // counts as a break below.
  const int64_t d = (open && s >= 0) ? s - m_i64MFTSector : -1;
  // Records of 1024 bytes span two 512-byte sectors; those of 4096 bytes (on disks of 4096-byte
  // sectors) one sector each.
  const int64_t per = m_nSectorsPerRecord;
  // A later sector of a record of the sequence.
  if (!valid && open && d > 0 && d < 8 * per && d % per != 0) return 0;

  const uint32_t number = valid ? GetSystemFileNumber(*r) : 0xFFFFFFFF;
  // The distance must agree with the record's number: at two sectors per record, $Bitmap, number
  // 6, is expected 12 sectors after $MFT.
  const bool breaks = !valid || number == 0xFFFFFFFF || !open || d < 0 || d > 8 * per || static_cast<uint32_t>(d / per) != number;
  // Finishing must come before clearing, as it reads the sequence state, and both come before this
  // record is handled, since it may open a new sequence.
  if (breaks) {
    FinishSequence();
    ClearSequence();
  }
  if (!valid || s < 0) return 1;
  if (!breaks) m_i64LastNumber = number;

  if (IsSystemFileNamed(*r, u"$MFT")) {
    m_i64MFTSector = s;
    m_i64LastNumber = 0;
    if (m_pMFTEntries == nullptr || m_pMFTEntries->size() >= kNtfsEvidenceLimit) {
      NoteLimit();
      return 0;
    }
    CMFTRecordEntry* entry = CMFTRecordEntry::Create(*r, u64Sector);
    if (entry == nullptr) {
      FinishSequence();
      ClearSequence();
      return 0;
    }
    // Distances of the following records are divided by this value, so it is set as soon as the
    // sequence opens.
    m_nSectorsPerRecord = SectorsPerRecord(*r);
    entry->SetSectorsPerRecord(static_cast<uint8_t>(m_nSectorsPerRecord));
    // The list holds the entry and m_pEntry only refers to it, so the entry must stay in the list
    // while the sequence is open.
    m_pMFTEntries->push_back(entry);
    m_pEntry = entry;
    return 1;
  }
  if (IsSystemFileNamed(*r, u"$MFTMirr")) {
    if (m_pMirrorRecords == nullptr || m_pMirrorRecords->size() >= kNtfsEvidenceLimit) {
      NoteLimit();
      return 0;
    }
    auto* mirror = new CSystemFileRecordInfoEx;
    // An unreadable $MFTMirr record ends the sequence at once, and the $MFT record alone then
    // places the candidate.
    if (!mirror->Init(*r, u64Sector)) {
      delete mirror;
      FinishSequence();
      ClearSequence();
      return 0;
    }
    // A $MFTMirr record met without an open sequence is listed too, but forms no pair, because
    // FinishSequence does nothing without an entry.
    m_pMirrorRecords->push_back(mirror);
    m_pMirror = mirror;
    CNTFSExtentList copied;
    uint64_t mirrorBytes = 0;
    // If the size cannot be read it stays 0, and the sequence is then not noted as a possible
    // mirror copy.
    if (GetDataExtents(*r, &copied, true, &mirrorBytes)) m_u64MirrorBytes = mirrorBytes;
    return 1;
  }
  if (GetScanOptions()->bNTFSBitmapRecords == 0 || !IsSystemFileNamed(*r, u"$Bitmap")) return 1;
  CNTFSExtentList extents;
  uint64_t dataSize = 0;
  // Each bit stands for one cluster, so 3200000 bytes describe 25600000 clusters. The upper bound
  // on the size keeps the multiplication by 8 within a signed 64-bit number.
  if (GetDataExtents(*r, &extents, true, &dataSize) && !extents.IsEmpty() && dataSize > 0 &&
      dataSize <= static_cast<uint64_t>(INT64_MAX) / 8) {
    m_i64ClusterCount = static_cast<int64_t>(dataSize * 8);
    m_bitmapRuns.clear();
    for (uint32_t i = 0; i < extents.GetCount(); ++i) m_bitmapRuns.push_back(*extents.GetAt(i));
  }
  return 1;
}
