#include "ntfs/NtfsCompleteSearch.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

#include "model/filter/RecoveryFilter.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/nodes/NodeIndex.h"
#include "model/scan/RawResultStore.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/ScannerRecord.h"
#include "model/scan/SearchInterfaces.h"
#include "model/scan/TreeBuilder.h"
#include "model/store/RSData.h"
#include "ntfs/BootSector.h"
#include "ntfs/FileRecord.h"
#include "ntfs/IndexRecord.h"
#include "ntfs/MappingPairs.h"
#include "ntfs/NTFSFileProperties.h"
#include "ntfs/NtfsClusterBitmap.h"
#include "ntfs/NtfsCompleteSearchInner.h"
#include "ntfs/NtfsDefaultTables.h"
#include "ntfs/NtfsQuickSearch.h"
#include "ntfs/NtfsRecordCollections.h"
#include "ntfs/NtfsResultBuilder.h"
#include "platform/FileTime.h"
#include "platform/Log.h"
#include "storage/CacheDevice.h"
#include "storage/StorageDevice.h"

namespace {

using ntfs_complete::kMagicINDX;
using ntfs_complete::Load32;

constexpr uint32_t kMagicFILE = 0x454C4946;  // "FILE"
constexpr uint32_t kMagicRSTR = 0x52545352;  // "RSTR"
constexpr uint32_t kMagicRCRD = 0x44524352;  // "RCRD"
constexpr uint32_t kOemNTFS = 0x5346544E;    // "NTFS" at offset 3 of a boot sector

constexpr uint32_t kFileRecordBytes = 1024;
constexpr uint32_t kLogPageSectors = 8;
// A sector this close after one that began with "FILE" still goes to the $MFT sequences: the
// second half of a record and the sector after it end or continue a sequence.
constexpr uint64_t kFileWindow = 2;
// Sectors of the window the walk looks at from one position: records and pages need at most this.
constexpr uint64_t kMaxAvailSectors = 16;
constexpr uint32_t kMaxSectorSize = 65536;
// Chunk length used when the controller did not say.
constexpr uint32_t kDefaultSectorsPerRead = 8192;
// Sectors read back when a found file's record is reloaded.
constexpr uint32_t kReloadSectors = 128;

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Which default-table collection may want a sector, told from its first eight bytes alone, so
// that the per-sector walk calls a collection only for the few sectors that can match. Bit 1:
// a sector of the default $AttrDef, bit 2: of the default $UpCase. Table sectors that begin with
// eight zero bytes are told apart by their first non-zero word, so that zero-filled sectors, the
// commonest of all, go nowhere.
class CTableSectorFilter {
 public:
  static constexpr uint32_t kAttrDef = 1, kUpCase = 2;

  CTableSectorFilter() {
    Add(g_DefaultAttrDef.data(), kDefaultAttrDefBytes / 512, kAttrDef);
    Add(g_DefaultUpCase.data(), kDefaultUpCaseBytes / 512, kUpCase);
  }

  uint32_t Match(const uint8_t* p) const {
    const uint64_t head = Load64(p);
    if (head == 0) {
      uint32_t bits = 0;
      for (const ZeroHeaded& z : zeroHeaded) {
        if (Load64(p + z.offset) == z.word) bits |= z.bits;
      }
      return bits;
    }
    return slots[Slot(head)];
  }

 private:
  static uint32_t Slot(uint64_t head) { return static_cast<uint32_t>((head * 0x9E3779B97F4A7C15ull) >> 50); }

  void Add(const uint8_t* table, uint32_t sectors, uint32_t bits) {
    for (uint32_t k = 0; k < sectors; ++k) {
      const uint8_t* s = table + size_t{k} * 512;
      const uint64_t head = Load64(s);
      if (head != 0) {
        slots[Slot(head)] |= static_cast<uint8_t>(bits);
        continue;
      }
      uint32_t offset = 8;
      while (offset < 512 && Load64(s + offset) == 0) offset += 8;
      // An all-zero table sector would make every zero sector a match: none of the default
      // tables has one, and it would be no evidence anyway.
      if (offset < 512) zeroHeaded.push_back(ZeroHeaded{offset, Load64(s + offset), bits});
    }
  }

  struct ZeroHeaded {
    uint32_t offset;
    uint64_t word;
    uint32_t bits;
  };
  uint8_t slots[1u << 14] = {};
  std::vector<ZeroHeaded> zeroHeaded;
};

const CTableSectorFilter& TableFilter() {
  static const CTableSectorFilter filter;
  return filter;
}

// Weights of the evidence flags in a candidate's score.
constexpr struct {
  uint32_t flag;
  uint64_t weight;
} kFlagWeights[] = {{kNtfsFlagPrimaryBoot, 10},  {kNtfsFlagBackupBoot, 10}, {kNtfsFlagMFTAndMirror, 30},
                    {kNtfsFlagMFTOnly, 10},      {kNtfsFlagMirrorOnly, 10}, {kNtfsFlagIndex, 0},
                    {kNtfsFlagRestart, 10},      {kNtfsFlagSecondRestart, 10}};

// One content term: 10 once the count reaches the divisor, else 0. A count that was never set
// (-1) earns nothing.
uint64_t ContentTerm(int64_t count, uint64_t divisor) {
  if (count <= 0) return 0;
  return std::min<uint64_t>(10, (static_cast<uint64_t>(count) / divisor) * 10);
}

uint32_t ValidSectorSize(uint32_t s) {
  return (s >= 512 && s % 512 == 0 && s <= kMaxSectorSize) ? s : 0;
}

template <typename T>
void Put(IRSData* pData, T value) {
  pData->Write(&value, sizeof value);
}

template <typename T>
T Take(IRSData* pData) {
  T value{};
  pData->Read(&value, sizeof value);
  return value;
}

}  // namespace

// ---------------------------------------------------------------- step timer

CNTFSStepTimer::CNTFSStepTimer(const char* pszLabel, int64_t i64Sector)
    : m_pszLabel(pszLabel), m_i64Sector(i64Sector), m_dwStart(nvk::time::GetTickCount()) {}

CNTFSStepTimer::~CNTFSStepTimer() {
  const uint32_t elapsed = nvk::time::GetTickCount() - m_dwStart;
  if (elapsed > kReportAboveMs) {
    DebugTrace("%s curSector %" PRId64 " dwElapsedTime %u \n", m_pszLabel != nullptr ? m_pszLabel : "", m_i64Sector,
               elapsed);
  }
}

// ---------------------------------------------------------------- lifecycle

CNTFSSearchController::CNTFSSearchController()
    : pMFTEntries(std::make_unique<std::list<CMFTRecordEntry*>>()),
      pRecordRuns(std::make_unique<std::vector<CFileRecordRun*>>()),
      flagUpdater(&candidates) {
  // The trees this search builds hold resident files and named streams: the writer reads them
  // through the NTFS record access.
  RegisterNtfsRecordAccess();
}

CNTFSSearchController::~CNTFSSearchController() {
  ReleaseWalkState();
  if (pMFTEntries) {
    for (CMFTRecordEntry* e : *pMFTEntries) delete e;
    pMFTEntries->clear();
  }
  if (pRecordRuns) {
    for (CFileRecordRun* r : *pRecordRuns) delete r;
    pRecordRuns->clear();
  }
  currentMFTEntries.clear();
  pCurrentPartition = nullptr;
  DestroyCandidates();
}

void CNTFSSearchController::DestroyCandidates() {
  for (CSearchedNTFSPartitionInfo* c : candidates) delete c;
  candidates.clear();
}

void CNTFSSearchController::ReleaseWalkState() {
  pChunkBuffer.reset();
  nChunkBufferBytes = 0;
  pMFTCollection.reset();
  pAttrDefCollection.reset();
  pUpCaseCollection.reset();
  pLogFileCollection.reset();
  for (CMFTRecordPair* pair : mftPairs) delete pair;
  mftPairs.clear();
  for (CSystemFileRecordInfoEx* mirror : mirrorRecords) delete mirror;
  mirrorRecords.clear();
  for (CFolderRecordInfo* f : folderRecords) delete f;
  folderRecords.clear();
  bootVolumes.clear();
  u64FolderExtents = 0;
  for (CIndexRecordInfo* r : indexRecords) delete r;
  indexRecords.clear();
  fileTypeSamples.Clear();
  pendingIndx.Clear();
  pendingFile.Clear();
}

void CNTFSSearchController::SetStorageDevice(IStorageDevice* p) {
  pDevice = p;
  u64DeviceSectors = p != nullptr ? p->GetTotalSectors() : 0;
  nDeviceSectorSize = p != nullptr ? p->GetSectorSize() : 512;
  flagUpdater.SetDeviceSectorCount(u64DeviceSectors);
}

uint32_t CNTFSSearchController::SectorSize() const { return ValidSectorSize(nDeviceSectorSize); }

void CNTFSSearchController::GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) {
  if (pOut == nullptr) return;
  // Lent during the walk too (a paused scan asks them where its files lie): each answers for
  // its files through this search.
  for (CSearchedNTFSPartitionInfo* c : candidates) {
    c->SetSearchController(this);
    pOut->push_back(c);
  }
}

void CNTFSSearchController::NoteEvidenceLimit(const char* pszList) {
  if (dwLimitsLogged != 0) return;
  dwLimitsLogged = 1;
  LogInfo("NTFS search: the %s list is full (%zu entries); later evidence of that kind is left out", pszList,
          kNtfsEvidenceLimit);
}

bool CNTFSSearchController::InsertCandidate(CSearchedNTFSPartitionInfo* c) {
  if (candidates.size() >= kNtfsEvidenceLimit) {
    NoteEvidenceLimit("candidate");
    delete c;
    return false;
  }
  candidates.insert(c);
  return true;
}

void CNTFSSearchController::BeginSearch() {
  if (pDevice == nullptr) return;
  pChunkBuffer.reset();
  nChunkBufferBytes = 0;
  pAttrDefCollection = std::make_unique<CAttrDefCollection>();
  pUpCaseCollection = std::make_unique<CUpCaseCollection>();
  pLogFileCollection = std::make_unique<CLogFileCollection>(&candidates, &flagUpdater, pDevice);
  pMFTCollection = std::make_unique<CMFTRecordCollection>(pMFTEntries.get(), &mirrorRecords, &candidates,
                                                          &flagUpdater, &mftPairs, pDevice);
  pLogFileCollection->SetDeviceSectorCount(u64DeviceSectors);
  pMFTCollection->SetDeviceSectorCount(u64DeviceSectors);
  TableFilter();
  g_NTFSSearchSectorSize = nDeviceSectorSize;
  pendingIndx.Clear();
  pendingFile.Clear();
  i64LastFileMagic = -1;
  bLogTailPending = false;
  bSearchBegun = true;
  bSearchEnded = false;
  if (pTreeBuilder == nullptr || !CreateScanRoot()) bCollectRecordNodes = 0;
}

BOOL CNTFSSearchController::CreateScanRoot() {
  if (pTreeBuilder == nullptr) return 0;
  CFileSystemNode* root = CFileSystemNode::Create();
  if (root == nullptr) return 0;
  auto* properties = new (std::nothrow) CNTFSFileProperties();
  if (properties == nullptr) {
    CFileNode::DeleteNode(root);
    return 0;
  }
  properties->SetName("NTFS");
  properties->SetAttributes(kAttrDirectory);
  root->SetProperties(properties);
  root->SetFileSystemInfo(0, 0);
  root->SetFileSystemType(kFsNTFS);
  root->SetId(5);
  if (pTreeBuilder->AddRootNode(root) == 0) {
    CFileNode::DeleteNode(root);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- the sector walk

uint32_t CNTFSSearchController::AnalyzeSectors(uint64_t u64FirstSector, uint64_t u64SectorCount) {
  if (pDevice == nullptr || u64SectorCount == 0 || !bSearchBegun || bSearchEnded || !pMFTCollection) return 0;
  const uint32_t s = SectorSize();
  if (s == 0) return 0;
  const uint32_t perRead = nSectorsPerRead != 0 ? nSectorsPerRead : kDefaultSectorsPerRead;
  u64SectorCount = std::min<uint64_t>(u64SectorCount, perRead);

  // The read-ahead cache lends the block the controller made current for this chunk: the
  // walk reads it where it lies instead of copying it.
  if (const uint8_t* lent = LentChunk(pDevice, u64FirstSector, u64SectorCount)) {
    ++u64LentChunks;
    AnalyzeChunk(lent, u64FirstSector, u64SectorCount, s);
    return 0;
  }

  const size_t bytes = static_cast<size_t>(u64SectorCount) * s;
  if (nChunkBufferBytes < bytes) {
    pChunkBuffer.reset(new (std::nothrow) uint8_t[bytes]);
    nChunkBufferBytes = pChunkBuffer ? bytes : 0;
    if (!pChunkBuffer) return 0;
  }
  uint8_t* chunk = pChunkBuffer.get();
  if (!pDevice->ReadSectors(chunk, static_cast<int64_t>(u64FirstSector), static_cast<int64_t>(u64SectorCount))) {
    // A chunk that cannot be read whole is read sector by sector; what cannot be read is zeros,
    // never the previous chunk's bytes.
    for (uint64_t i = 0; i < u64SectorCount; ++i) {
      uint8_t* p = chunk + i * s;
      if (!pDevice->ReadSectors(p, static_cast<int64_t>(u64FirstSector + i), 1)) std::memset(p, 0, s);
    }
  }
  AnalyzeChunk(chunk, u64FirstSector, u64SectorCount, s);
  return 0;
}

void CNTFSSearchController::AnalyzeChunk(const uint8_t* pChunk, uint64_t u64First, uint64_t u64Count, uint32_t s) {
  const uint64_t end = u64First + u64Count;
  const uint32_t analyzeBoot = GetScanOptions()->bAnalyzeBootSectors;
  const CTableSectorFilter& tables = TableFilter();
  bool sawLogPage = false;
  bool logTail = false;
  for (uint64_t i = 0; i < u64Count; ++i) {
    const uint8_t* p = pChunk + i * s;
    const uint64_t cur = u64First + i;
    // One look at the sector's first bytes decides which recognisers need it at all.
    const uint32_t magic = Load32(p);
    const bool oem = Load32(p + 3) == kOemNTFS;
    const uint32_t table = tables.Match(p);
    const bool fileWindow =
        i64LastFileMagic >= 0 && cur - static_cast<uint64_t>(i64LastFileMagic) <= kFileWindow;
    if (magic != kMagicFILE && magic != kMagicINDX && magic != kMagicRSTR && magic != kMagicRCRD && !oem &&
        table == 0 && !fileWindow && !pendingIndx.bPending && !pendingFile.bPending) {
      continue;
    }
    const uint32_t nAvail = static_cast<uint32_t>(std::min<uint64_t>(kMaxAvailSectors, end - cur) * s);
    if (oem && IsValidNTFSDBR(p, s)) {
      ++walkCounts.bootSectors;
      if (analyzeBoot != 0) {
        CNTFSStepTimer timer("AnalyzeNTFSDBRSector", static_cast<int64_t>(cur));
        AnalyzeNTFSDBRSector(cur, p);
      }
    } else if (magic == kMagicRSTR && IsRestartPage(p, nAvail)) {
      ++walkCounts.restartPages;
      CNTFSStepTimer timer("AnalyzeRSTRRecord", static_cast<int64_t>(cur));
      pLogFileCollection->AnalyzeRSTRRecord(cur, p, nAvail);
    } else if (magic == kMagicINDX || pendingIndx.bPending) {
      AnalyzeINDXSector(cur, p, nAvail);
    }
    if (magic == kMagicFILE || pendingFile.bPending || fileWindow) {
      if (magic == kMagicFILE) i64LastFileMagic = static_cast<int64_t>(cur);
      AnalyzeNTFSFileRecordSector(cur, p, nAvail);
    }
    if ((table & CTableSectorFilter::kAttrDef) != 0) pAttrDefCollection->AnalyzeSector(cur, p);
    if ((table & CTableSectorFilter::kUpCase) != 0) pUpCaseCollection->AnalyzeSector(cur, p);
    if (magic == kMagicRCRD) {
      sawLogPage = true;
      if (end - cur < kLogPageSectors) logTail = true;
    }
  }
  // Log record pages are looked for only in chunks that hold a page start, or that may finish a
  // page the previous chunks began. The pages are counted in 512-byte sectors.
  if (s == 512 && (sawLogPage || bLogTailPending)) pLogFileCollection->AnalyzeLogPages(pChunk, u64First, u64Count);
  bLogTailPending = logTail || (bLogTailPending && u64Count < kLogPageSectors);
}

// ---------------------------------------------------------------- boot sectors

void CNTFSSearchController::AnalyzeNTFSDBRSector(uint64_t cur, const uint8_t* pSector) {
  CNTFSDBR dbr;
  if (pSector == nullptr || !dbr.LoadFromSector(pSector)) return;
  const int64_t total = dbr.GetTotalSectors();
  if (total <= 0 || cur > static_cast<uint64_t>(INT64_MAX)) return;
  const int64_t at = static_cast<int64_t>(cur);

  // Backup hypothesis: a volume keeps a copy of its boot sector in its last sector.
  if (CSearchedNTFSPartitionInfo* c = CreatePartitionInfo(&dbr, at - total, kNtfsFlagBackupBoot)) {
    bool backup = false;
    {
      CNTFSStepTimer timer("IsBackupDBR(__int64 i64CurSector, CNTFSDBR *pDBR)", 0);
      backup = IsBackupDBR(c);
    }
    if (backup) {
      // This is the backup of a volume already known: the candidate that the volume's primary
      // boot sector made under the backup hypothesis, T sectors before the volume, is spurious.
      if (c->u64StartSector >= static_cast<uint64_t>(total)) {
        c->u64StartSector -= static_cast<uint64_t>(total);
        flagUpdater.UpdateFlags(c, 0, kNtfsFlagBackupBoot);
      }
      delete c;
      return;
    }
    {
      CNTFSStepTimer timer("AdjustPartitionSizeAccordingtoDBR", 0);
      AdjustPartitionSizeAccordingtoDBR(c);
    }
    InsertCandidate(c);
  }
  // Primary hypothesis.
  if (CSearchedNTFSPartitionInfo* d = CreatePartitionInfo(&dbr, at, kNtfsFlagPrimaryBoot)) {
    const uint64_t start = d->u64StartSector, sectors = d->GetTotalSectors();
    if (InsertCandidate(d) && bootVolumes.size() < kNtfsEvidenceLimit) {
      uint64_t& known = bootVolumes[start];
      known = std::max(known, sectors);
    }
  }
}

CSearchedNTFSPartitionInfo* CNTFSSearchController::CreatePartitionInfo(const CNTFSDBR* pDBR, int64_t i64Start,
                                                                       uint32_t dwFlags) {
  if (pDBR == nullptr || i64Start < 0) return nullptr;
  const uint32_t spc = pDBR->GetSectorsPerCluster();
  if (spc == 0) return nullptr;
  const uint64_t start = static_cast<uint64_t>(i64Start);
  if (start >= u64DeviceSectors) return nullptr;
  const int64_t dbrTotal = pDBR->GetTotalSectors();
  if (dbrTotal < 0) return nullptr;
  const uint64_t size = std::min<uint64_t>(static_cast<uint64_t>(dbrTotal), u64DeviceSectors - start);
  if (size < 8) return nullptr;
  auto* c = new CSearchedNTFSPartitionInfo(nDeviceSectorSize);
  c->SetFlags(dwFlags);
  c->dwFileSystemType = kFsNTFS;
  c->dwSectorsPerCluster = spc;
  c->u64StartSector = start;
  c->u64AreaStart = start;
  c->SetSerialNumber(static_cast<uint64_t>(pDBR->GetSerialNumber()));
  const uint64_t clusters = size / spc;
  c->SetTotalSectors(clusters * spc);
  c->i64ClusterCount = static_cast<int64_t>(clusters);
  return c;
}

bool CNTFSSearchController::IsBackupDBR(CSearchedNTFSPartitionInfo* c) {
  if (c == nullptr) return false;
  bool backup = false;
  auto [it, last] = candidates.equal_range(c);
  for (; it != last; ++it) {
    CSearchedNTFSPartitionInfo* e = *it;
    if ((e->GetTotalSectors() == c->GetTotalSectors() && e->GetSerialNumber() == c->GetSerialNumber()) ||
        (e->GetFlags() & kNtfsFlagPrimaryBoot) != 0) {
      backup = true;
    }
    e->AddFlags(kNtfsFlagBackupBoot);
  }
  return backup;
}

void CNTFSSearchController::AdjustPartitionSizeAccordingtoDBR(CSearchedNTFSPartitionInfo* c) {
  if (c == nullptr) return;
  auto [it, last] = candidates.equal_range(c);
  for (; it != last; ++it) {
    if ((*it)->GetTotalSectors() != 0) continue;
    (*it)->SetTotalSectors(c->GetTotalSectors());
    (*it)->i64ClusterCount = c->i64ClusterCount;
  }
}

// ---------------------------------------------------------------- FILE records

uint32_t CNTFSSearchController::SectorsPerRecord(const uint8_t* pRecord, uint32_t nLength) const {
  const uint32_t s = SectorSize();
  const uint32_t bytes = GetBytesAllocated(pRecord, nLength);
  if (s < 512 || s % 512 != 0 || bytes < kFileRecordBytes) return 2;
  return std::clamp<uint32_t>(bytes / s, 1, 8);
}

void CNTFSSearchController::AnalyzeNTFSFileRecordSector(uint64_t cur, const uint8_t* pSector, uint32_t nAvail) {
  const uint32_t s = SectorSize();
  if (pSector == nullptr || s == 0) return;
  const uint8_t* rec = pSector;
  uint64_t at = cur;
  uint32_t avail = nAvail;
  if (!pendingFile.bPending) {
    if (nAvail < kFileRecordBytes && IsValidFileRecordHeader(pSector, nAvail)) {
      std::memcpy(pendingFileBytes, pSector, nAvail);
      pendingFile.i64Sector = static_cast<int64_t>(cur);
      pendingFile.nHeldBytes = nAvail;
      pendingFile.bPending = true;
      return;
    }
  } else {
    const uint64_t start = static_cast<uint64_t>(pendingFile.i64Sector);
    const uint32_t held = pendingFile.nHeldBytes;
    if (cur == start + held / s && nAvail >= kFileRecordBytes - held) {
      std::memcpy(pendingFileBytes + held, pSector, kFileRecordBytes - held);
      rec = pendingFileBytes;
      at = start;
      avail = kFileRecordBytes;
    }
    pendingFile.Clear();
  }

  if (Load32(rec) != kMagicFILE) {
    // Not a record: it only ends or continues the current $MFT sequence.
    CNTFSFileRecord none(nullptr, 0, false);
    pMFTCollection->AddFileRecord(at, &none);
    return;
  }
  CNTFSStepTimer timer("AnalyzeNTFSFileRecordSector begin", static_cast<int64_t>(at));
  ++walkCounts.fileRecords;
  const uint32_t n = std::min<uint32_t>(std::max<uint32_t>(kFileRecordBytes, s), std::min(avail, kNTFSMaxRecordSize));
  // The view applies the fix-ups to its own copy (the chunk may be the cache's block); the record
  // tests and summaries below read the bytes as found.
  uint8_t raw[kNTFSMaxRecordSize];
  uint8_t fixed[kNTFSMaxRecordSize];
  std::memcpy(raw, rec, n);
  std::memcpy(fixed, rec, n);
  CNTFSFileRecord view(fixed, static_cast<int32_t>(n), false);
  pMFTCollection->AddFileRecord(at, &view);
  if (!view.IsValid()) return;
  if (view.IsDirectory()) {
    const uint8_t* alloc = view.FindAttribute(kNtfsAttrIndexAllocation, 0);
    if (alloc != nullptr && !IsResidentAttribute(alloc)) {
      CNTFSStepTimer folderTimer("AnalyzeFolderFileRecordHavingIndexAllocation", static_cast<int64_t>(at));
      AnalyzeFolderFileRecordHavingIndexAllocation(at, raw, n);
      return;
    }
  }
  if (IsSystemFileNamed(view, u"$LogFile")) {
    pLogFileCollection->AddFileRecord(at, raw, n);
  } else if (IsSystemFileNamed(view, u"$AttrDef")) {
    pAttrDefCollection->AddFileRecord(at, raw, n);
  } else if (IsSystemFileNamed(view, u"$UpCase")) {
    pUpCaseCollection->AddFileRecord(at, raw, n);
  } else {
    AnalyzeOrdinaryFileRecord(at, &view, raw, n);
  }
}

void CNTFSSearchController::AnalyzeFolderFileRecordHavingIndexAllocation(uint64_t cur, const uint8_t* pRecord,
                                                                        uint32_t nLength) {
  auto* f = new CFolderRecordInfo;
  if (!f->Init(pRecord, nLength, cur)) {
    delete f;
    return;
  }
  // Folder records carry their run lists: crafted ones with hundreds of runs each must not
  // multiply the memory of the list's bound, so the runs kept are bounded too.
  const uint64_t runs = f->GetExtents().GetCount();
  const bool keep = folderRecords.size() < kNtfsEvidenceLimit && u64FolderExtents + runs <= kFolderExtentLimit;
  if (keep) {
    folderRecords.insert(f);
    u64FolderExtents += runs;
  } else {
    NoteEvidenceLimit("folder record");
  }
  BuildPartitionInfoAccordingtoFolderFileRecordHavingIndexAllocation(f);
  if (!keep) delete f;
  if (bCollectRecordNodes != 0) {
    if (CFileNode* node = MakeFileNodeFromRecord(pRecord, nLength, cur, nullptr, nullptr)) AddRecordNode(node);
  }
  if (pRecordRuns->size() < kNtfsEvidenceLimit) {
    pRecordRuns->push_back(new CFileRecordRun(cur, SectorsPerRecord(pRecord, nLength)));
  } else {
    NoteEvidenceLimit("record run");
  }
}

void CNTFSSearchController::BuildPartitionInfoAccordingtoFolderFileRecordHavingIndexAllocation(CFolderRecordInfo* f) {
  if (f == nullptr || f->GetFolderRecordNumber() < 0) return;
  CNTFSStepTimer timer("BuildPartitionInfoAccordingtoFolderFileRecordHavingIndexAllocation",
                       f->GetSector());
  CIndexRecordInfo key;
  key.u64ParentRecordNumber = static_cast<uint64_t>(f->GetFolderRecordNumber());
  auto [it, last] = indexRecords.equal_range(&key);
  for (; it != last; ++it) {
    const uint32_t before = nvk::time::GetTickCount();
    PairFolderAndIndex(f, *it);
    const uint32_t elapsed = nvk::time::GetTickCount() - before;
    if (elapsed > CNTFSStepTimer::kReportAboveMs) {
      DebugTrace("BuildPartitionInfoAccordingtoFileRecord(pIndexRecordInfo->u64Sector, s64ClusterNO) "
                 "dwElapsedTime %u \n",
                 elapsed);
    }
  }
}

void CNTFSSearchController::AnalyzeOrdinaryFileRecord(uint64_t cur, CNTFSFileRecord* pView, const uint8_t* pRecord,
                                                      uint32_t nAvail) {
  if (pView == nullptr || !pView->IsValid() || pView->IsExtensionRecord()) return;
  // Once the $MFT or $LogFile evidence is full, a flood of records is not worth the nodes.
  if ((pMFTCollection && pMFTCollection->IsFull(pView)) || (pLogFileCollection && pLogFileCollection->IsFull())) return;
  if (bCollectRecordNodes != 0) {
    if (CFileNode* node = MakeFileNodeFromRecord(pRecord, nAvail, cur, nullptr, nullptr)) AddRecordNode(node);
  }
  if (!pRecordRuns->empty() && pRecordRuns->back()->Extend(cur)) {
    // The record continues the last run.
  } else if (pRecordRuns->size() < kNtfsEvidenceLimit) {
    pRecordRuns->push_back(new CFileRecordRun(cur, SectorsPerRecord(pRecord, nAvail)));
  } else {
    NoteEvidenceLimit("record run");
  }
  CFileTypeClusterInfo sample;
  if (MakeFileTypeClusterInfo(pView, cur, &sample)) {
    if (fileTypeSamples.GetCount() < kNtfsEvidenceLimit) {
      fileTypeSamples.Add(sample);
    } else {
      NoteEvidenceLimit("named-file sample");
    }
  }
}

void CNTFSSearchController::AddRecordNode(CFileNode* pNode) {
  if (pNode == nullptr) return;
  uint32_t error = 0;
  if (pTreeBuilder == nullptr || pTreeBuilder->AddFoundEntry(pNode, kEntryNTFS, &error) == 0) {
    CFileNode::DeleteNode(pNode);
    // Without a found tree to take them, making nodes of the records is wasted work.
    if (pTreeBuilder == nullptr || (error & 0xFFFF) == 0x13 || error == kErrorNoFoundTree) bCollectRecordNodes = 0;
  }
}

CFileNode* CNTFSSearchController::MakeFileNodeFromRecord(const uint8_t* pRecord, uint32_t nSize,
                                                         uint64_t u64Sector,
                                                         CSearchedNTFSPartitionInfo* pPartition,
                                                         CMFTRecordEntry* pEntry, bool bInsideMFT) {
  if (pRecord == nullptr || nSize < kFileRecordBytes) return nullptr;
  // One record, read at its own size: the buffer may hold the sectors after it too.
  const uint32_t n = std::min(GetRecordExtent(pRecord, nSize), kNTFSMaxRecordSize);
  if (n < kFileRecordBytes) return nullptr;
  uint8_t record[kNTFSMaxRecordSize];
  std::memcpy(record, pRecord, n);

  const uint32_t spc = pPartition != nullptr ? pPartition->dwSectorsPerCluster : 0;
  const uint64_t start = pPartition != nullptr ? pPartition->u64StartSector : 0;
  const int64_t number =
      pPartition != nullptr && pEntry != nullptr
          ? GetMFTRecordNumberOfSector(u64Sector, pEntry, static_cast<int64_t>(start),
                                       static_cast<uint8_t>(std::min<uint32_t>(spc, 255)))
          : -1;
  // A record read again for an accepted volume is checked against that volume's $Bitmap, and
  // judged as the volume's tree judged it: an older volume's record is read as a deleted file's,
  // its runs through the $Bitmap, whatever its flag says.
  const std::unique_ptr<CNtfsClusterBitmap> bitmap =
      pPartition != nullptr ? ClusterBitmapOf(*pPartition, pDevice) : nullptr;
  const bool older =
      pPartition != nullptr &&
      IsOlderLayoutRecord(u64Sector, bInsideMFT, number,
                          number != -1 ? WrittenMFTRecords(pDevice, *pEntry) : UINT64_MAX,
                          bitmap.get(), start, spc);
  if (older) MarkOlderLayoutRecord(record, n);
  CCommonFileRecordInfo summary;
  {
    CNTFSFileRecord view(record, static_cast<int32_t>(n), false);
    if (!view.IsValid() || view.IsExtensionRecord() || IsHiddenSystemFile(view)) return nullptr;
    if (summary.Init(view, u64Sector) == 0) return nullptr;
  }
  if (number != -1) summary.SetRecordNumber(number);
  std::vector<ExtensionRecordRef> refs;
  if (pPartition != nullptr && pEntry != nullptr && spc != 0 && HasAttributeList(record, n)) {
    refs = GetExtensionRecordLocations(record, n, u64Sector, spc, start, pDevice, pEntry->GetExtents(), 2);
  }
  CNTFSFileRecordSet set(record, n, u64Sector, pDevice, &refs, summary.GetRecordNumber());
  const uint64_t clusterBytes = pPartition != nullptr ? uint64_t{nDeviceSectorSize} * spc : 0;
  int64_t chosenParent = -1;
  const uint64_t volumeClusters = pPartition != nullptr && spc != 0 ? pPartition->GetTotalSectors() / spc : 0;
  // Past a cut at the next volume, as the tree reads it too.
  std::unique_ptr<CPastCutClusters> pastCut =
      pPartition != nullptr ? std::make_unique<CPastCutClusters>(pPartition) : nullptr;
  if (pastCut && pastCut->Empty()) pastCut.reset();
  CNTFSFileProperties* properties = CreateNTFSFilePropertiesFromRecord(
      u64Sector, &set, clusterBytes, &chosenParent, volumeClusters, bitmap.get(), pastCut.get());
  if (properties == nullptr) return nullptr;
  if (pPartition != nullptr) RepairNegativeSize(properties, clusterBytes);
  if (older) ReadAsOlderLayout(properties);
  if (!refs.empty()) {
    auto list = std::make_unique<NTFSExtensionRecordList>();
    for (const ExtensionRecordRef& r : refs) {
      if (r.sector >= 0) list->push_back(NTFSExtensionRecordEntry{static_cast<uint64_t>(r.sector), r.recordNumber});
    }
    properties->SetExtensionRecords(std::move(list));
  }
  CFileNode* node = CFileNode::Create();
  if (node == nullptr) {
    properties->Release();
    return nullptr;
  }
  node->SetUserValue(static_cast<int64_t>(u64Sector));
  node->SetProperties(properties);
  node->SetId(summary.GetRecordNumber());
  node->SetParentId(summary.GetParentReference() != -1 ? summary.GetParentReference() : chosenParent);
  return node;
}

// ---------------------------------------------------------------- end of the walk

void CNTFSSearchController::ScorePartition(CSearchedNTFSPartitionInfo* c) {
  if (c == nullptr) return;
  uint64_t points = 0;
  for (const auto& w : kFlagWeights) {
    if ((c->GetFlags() & w.flag) != 0) points += w.weight;
  }
  points += ContentTerm(c->i64LogFileSectorsMatched, 10000);
  points += ContentTerm(c->i64AttrDefSectorsMatched, 5);
  points += ContentTerm(c->i64UpCaseSectorsMatched, 256);
  c->u64Points = points;
}

void CNTFSSearchController::EndSearch() {
  if (bSearchEnded) return;
  bSearchEnded = true;
  // A pause may have chosen $MFTs from the walk's list, which the end of the search changes.
  currentMFTEntries.clear();
  pCurrentPartition = nullptr;
  CNTFSStepTimer timer("EndSearch", -1);
  if (pMFTCollection) pMFTCollection->ReadLoneMirrorCopies();
  const CScanOptions* options = GetScanOptions();
  const size_t n = candidates.size();
  size_t i = 0;
  for (auto it = candidates.begin(); it != candidates.end(); ++i) {
    CSearchedNTFSPartitionInfo* c = *it;
    if (pAttrDefCollection) pAttrDefCollection->AttachToPartition(c);
    if (pUpCaseCollection) pUpCaseCollection->AttachToPartition(c);
    if (pLogFileCollection) pLogFileCollection->AttachToPartition(c);
    if (c->i64MFTSector != -1) {
      c->bGroupByMFT = options->dwNTFSCandidateSwitch1;
      c->bOnlyInsideMFT = options->dwNTFSCandidateSwitch2;
    }
    ScorePartition(c);
    // A boot sector states the volume's start and length; its $MFT states only its start; index
    // records and $LogFile pages alone imply a volume without proving one.
    const uint32_t flags = c->GetFlags();
    if ((flags & kNtfsFlagPrimaryBoot) != 0)
      c->dwExtentEvidence = kExtentFromBoot;
    else if ((flags & (kNtfsFlagBackupBoot | kNtfsFlagMFTAndMirror | kNtfsFlagMFTOnly | kNtfsFlagMirrorOnly)) != 0)
      c->dwExtentEvidence = kExtentFromStructures;
    else
      c->dwExtentEvidence = kExtentGuessed;
    if (n > 1000 && i >= 1000 && c->u64Points <= 10) {
      it = candidates.erase(it);
      delete c;
      continue;
    }
    c->u64AreaStart = c->u64StartSector;
    fileTypeSamples.CountRawMatches(pRawResultStore, c);
    ++it;
  }
  if (candidates.size() >= 50) {
    for (auto it = candidates.begin(); it != candidates.end();) {
      CSearchedNTFSPartitionInfo* c = *it;
      if (c->GetFlags() == kNtfsFlagIndex && c->u64Confirmations == 0 && c->u64RawMatches == 0) {
        it = candidates.erase(it);
        delete c;
      } else {
        ++it;
      }
    }
  }
  DropCopiesTakenForVolumes();
  for (CSearchedNTFSPartitionInfo* c : candidates) c->SetSearchController(this);
  ReleaseWalkState();
}

namespace {

// Whether d's boot sector lies in the last sector of c's volume, the place of its copy: the same
// serial number, and c's clusters ending right before d's start.
bool BootSectorEndsVolume(const CSearchedNTFSPartitionInfo* c,
                          const CSearchedNTFSPartitionInfo* d) {
  if (c == d || c->GetSerialNumber() != d->GetSerialNumber() ||
      c->u64StartSector >= d->u64StartSector || c->dwSectorsPerCluster == 0 ||
      c->i64ClusterCount <= 0)
    return false;
  const uint64_t gap = d->u64StartSector - c->u64StartSector;
  const uint64_t clusters = static_cast<uint64_t>(c->i64ClusterCount);
  return clusters <= UINT64_MAX / c->dwSectorsPerCluster - 1 &&
         gap >= clusters * c->dwSectorsPerCluster && gap < (clusters + 1) * c->dwSectorsPerCluster;
}

}  // namespace

void CNTFSSearchController::DropCopiesTakenForVolumes() {
  // Every boot sector is read both as a volume's first sector and as the copy in a volume's last
  // sector, and one sector cannot be both. A boot sector in the last sector of a volume it
  // describes is that volume's copy, whatever else its sector could be: read as a volume's first
  // sector it makes a volume of the same size with no $MFT of its own. And a boot sector whose
  // reading as a first sector found its volume's $MFT is that volume's first sector: read as a
  // copy it makes a volume ending there that has nothing else, no first boot sector and no $MFT.
  // Both kinds are told apart first and dropped after, so that neither decides the other.
  std::vector<CSearchedNTFSPartitionInfo*> drop;
  for (CSearchedNTFSPartitionInfo* d : candidates) {
    if ((d->GetFlags() & ~kNtfsFlagPrimaryBoot) != 0 || d->i64MFTSector != -1) continue;
    for (const CSearchedNTFSPartitionInfo* c : candidates) {
      if ((c->GetFlags() & kNtfsFlagBackupBoot) != 0 && BootSectorEndsVolume(c, d)) {
        drop.push_back(d);
        break;
      }
    }
  }
  for (CSearchedNTFSPartitionInfo* c : candidates) {
    if (c->GetFlags() != kNtfsFlagBackupBoot || c->i64MFTSector != -1) continue;
    for (const CSearchedNTFSPartitionInfo* d : candidates) {
      if ((d->GetFlags() & kNtfsFlagPrimaryBoot) != 0 && d->i64MFTSector != -1 &&
          d->dwSectorsPerCluster == c->dwSectorsPerCluster && BootSectorEndsVolume(c, d)) {
        drop.push_back(c);
        break;
      }
    }
  }
  for (CSearchedNTFSPartitionInfo* x : drop) {
    auto [it, last] = candidates.equal_range(x);
    while (it != last && *it != x) ++it;
    if (it != last) candidates.erase(it);
    delete x;
  }
}

// ---------------------------------------------------------------- results

void CNTFSSearchController::BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) {
  // The controller asks for one accepted partition at a time: only the first is built.
  if (partitions.empty() || partitions.front() == nullptr) return;
  CSearchedPartitionInfo* p = partitions.front();
  const uint32_t k = g_NTFSTreeCounter++;
  // The builder reads the lists; they stay the searcher's.
  const std::vector<CMFTRecordEntry*> entries(pMFTEntries->begin(), pMFTEntries->end());
  CCollectedRecords records;
  records.pMFTEntries = &entries;
  records.pRecordRuns = pRecordRuns.get();
  const std::vector<std::pair<uint64_t, uint64_t>> foreign =
      p->GetKind() == kPartitionNTFS
          ? ForeignMFTSectors(static_cast<CSearchedNTFSPartitionInfo*>(p))
          : std::vector<std::pair<uint64_t, uint64_t>>{};
  records.pForeignMFTSectors = &foreign;
  CNTFSResultBuilder builder;
  CFileSystemNode* root = builder.Build(&records, p, 0, pDevice, k, pTreeBuilder);
  if (root == nullptr) return;
  if (pTreeBuilder == nullptr || pTreeBuilder->SetPartitionTree(root, p) == 0) {
    // No tree takes it: the nodes are still ours.
    std::vector<CFileNode*> stack{root};
    while (!stack.empty()) {
      CFileNode* n = stack.back();
      stack.pop_back();
      for (CFileNode* child = n->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
        stack.push_back(child);
      }
      CFileNode::DeleteNode(n);
    }
  }
}

std::vector<std::pair<uint64_t, uint64_t>> CNTFSSearchController::ForeignMFTSectors(
    CSearchedNTFSPartitionInfo* p) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (p == nullptr || !pMFTEntries) return out;
  for (CMFTRecordEntry* e : *pMFTEntries) {
    if (e == nullptr || BelongsToPartition(e, p)) continue;
    // Only a volume that its own boot sector (or its copy) places elsewhere: a $MFT record copy
    // alone (the mirror's) says nothing of where another volume begins.
    const CSearchedNTFSPartitionInfo* owner = nullptr;
    for (CSearchedNTFSPartitionInfo* c : candidates) {
      if (c == nullptr || c == p || c->u64StartSector == p->u64StartSector) continue;
      if ((c->GetFlags() & (kNtfsFlagPrimaryBoot | kNtfsFlagBackupBoot)) == 0) continue;
      if (BelongsToPartition(e, c)) {
        owner = c;
        break;
      }
    }
    if (owner == nullptr) continue;
    const uint64_t spc = owner->dwSectorsPerCluster;
    const CNTFSExtentList* extents = e->GetExtents();
    for (uint32_t k = 0; k < extents->GetCount(); ++k) {
      const NTFSExtent* x = extents->GetAt(k);
      if (x == nullptr || x->physicalStart < 0 || x->length <= 0) continue;
      // BelongsToPartition keeps the extents inside the owner, so the sums cannot overflow.
      const uint64_t first = owner->u64StartSector + static_cast<uint64_t>(x->physicalStart) * spc;
      out.emplace_back(first, first + static_cast<uint64_t>(x->length) * spc);
    }
  }
  return out;
}

bool CNTFSSearchController::BelongsToPartition(CMFTRecordEntry* e, CSearchedNTFSPartitionInfo* p) {
  if (e == nullptr || p == nullptr || p->dwSectorsPerCluster == 0 || e->GetRecordSector() < 0) return false;
  const int64_t first = e->GetFirstLCN();
  if (first < 0) return false;
  if (!IsSectorOfCluster(static_cast<uint64_t>(e->GetRecordSector()), static_cast<uint64_t>(first),
                         p->u64StartSector, p->dwSectorsPerCluster)) {
    return false;
  }
  const CNTFSExtentList* extents = e->GetExtents();
  uint64_t highest = 0;
  for (uint32_t k = 0; k < extents->GetCount(); ++k) {
    const NTFSExtent* x = extents->GetAt(k);
    if (x == nullptr || x->physicalStart < 0 || x->length <= 0) continue;
    const unsigned __int128 last = static_cast<unsigned __int128>(x->physicalStart) + x->length - 1;
    if (last > highest) highest = last > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(last);
  }
  const unsigned __int128 sectors = static_cast<unsigned __int128>(highest) * p->dwSectorsPerCluster;
  return sectors < p->GetTotalSectors();
}

void CNTFSSearchController::ChooseMFTEntries(CSearchedNTFSPartitionInfo* p) {
  currentMFTEntries.clear();
  pCurrentPartition = p;
  nMFTEntriesChosen = pMFTEntries ? pMFTEntries->size() : 0;
  if (p == nullptr || !pMFTEntries) return;
  for (CMFTRecordEntry* e : *pMFTEntries) {
    if (BelongsToPartition(e, p)) currentMFTEntries.push_back(e);
  }
}

CMFTRecordEntry* CNTFSSearchController::FindMFTEntryOfSector(uint64_t u64Start, uint8_t nSectorsPerCluster,
                                                             uint64_t u64Sector) {
  if (nSectorsPerCluster == 0 || u64Sector < u64Start) return nullptr;
  const uint64_t cluster = (u64Sector - u64Start) / nSectorsPerCluster;
  for (CMFTRecordEntry* e : currentMFTEntries) {
    if (e->GetExtents()->ContainsLCN(cluster)) return e;
  }
  return nullptr;
}

void CNTFSSearchController::CheckRootChild(CFileNode* pNode, CSearchedNTFSPartitionInfo* p) {
  if (pNode == nullptr || p == nullptr || pNode->GetParentId() != 5) return;
  if (pCurrentPartition != p) ChooseMFTEntries(p);
  const int64_t sector = pNode->GetUserValue();
  if (sector < 0 ||
      FindMFTEntryOfSector(p->u64StartSector, static_cast<uint8_t>(std::min<uint32_t>(p->dwSectorsPerCluster, 255)),
                           static_cast<uint64_t>(sector)) == nullptr) {
    pNode->SetParentId(-1);
  }
}

CFileNode* CNTFSSearchController::NodeOfRecordFor(int64_t i64Sector, CSearchedNTFSPartitionInfo* p,
                                                  bool bNumberByMFT, bool* pValid,
                                                  bool* pInsideMFT) {
  *pValid = false;
  *pInsideMFT = false;
  const uint32_t s = SectorSize();
  if (s == 0 || i64Sector < 0) return nullptr;
  const uint64_t sector = static_cast<uint64_t>(i64Sector);
  const size_t bytes = size_t{kReloadSectors} * s;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bytes]());
  if (!buffer) return nullptr;
  const uint64_t count = sector < u64DeviceSectors ? std::min<uint64_t>(kReloadSectors, u64DeviceSectors - sector) : 0;
  if (count != 0) pDevice->ReadSectors(buffer.get(), static_cast<int64_t>(sector), static_cast<int64_t>(count));
  const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(bytes), kNTFSMaxRecordSize);
  uint8_t check[kNTFSMaxRecordSize];
  std::memcpy(check, buffer.get(), n);
  if (!IsValidFileRecord(check, n) || IsExtensionRecord(buffer.get(), n)) return nullptr;
  *pValid = true;
  // The $MFT of the volume the record lies in, as the volume's tree found it: the record's number
  // comes from it while the records are grouped by their $MFTs.
  CMFTRecordEntry* mft = nullptr;
  for (CMFTRecordEntry* c : currentMFTEntries) {
    if (!IsMFTOfVolume(*c, p->u64StartSector, p->dwSectorsPerCluster, p->GetTotalSectors()))
      continue;
    if (sector >= p->u64StartSector &&
        c->GetExtents()->ContainsLCN((sector - p->u64StartSector) / p->dwSectorsPerCluster)) {
      mft = c;
      break;
    }
  }
  *pInsideMFT = mft != nullptr;
  CMFTRecordEntry* e = bNumberByMFT ? mft : nullptr;
  return MakeFileNodeFromRecord(buffer.get(), static_cast<uint32_t>(bytes), sector, p, e,
                                mft != nullptr);
}

BOOL CNTFSSearchController::ReloadNodeFromRecord(CFileNode* pNode, CSearchedNTFSPartitionInfo* p) {
  if (pNode == nullptr || p == nullptr || p->dwFileSystemType != kFsNTFS || pDevice == nullptr)
    return 0;
  if (SectorSize() == 0 || pNode->GetUserValue() < 0) return 0;
  if (pCurrentPartition != p) ChooseMFTEntries(p);
  bool valid = false, insideMFT = false;
  CFileNode* fresh =
      NodeOfRecordFor(pNode->GetUserValue(), p, p->bGroupByMFT != 0, &valid, &insideMFT);
  if (!valid) return 0;
  if (fresh != nullptr) {
    pNode->SetId(fresh->GetId());
    pNode->SetParentId(fresh->GetParentId());
    IFileProperties* old = pNode->GetProperties();
    pNode->SetProperties(fresh->GetProperties());
    fresh->SetProperties(old);
    CFileNode::DeleteNode(fresh);
  }
  return 1;
}

BOOL CNTFSSearchController::JudgeWalkNode(CFileNode* pNode, CSearchedNTFSPartitionInfo* p) {
  IFileProperties* props = pNode->GetProperties();
  if (props == nullptr || props->GetKind() != kPropertiesNTFS || pDevice == nullptr) return 0;
  // The walk made the node from its record alone, before any volume was judged: its runs name
  // every cluster the record names, those the volume has given to newer files since included, and
  // an older volume's record passes for a file of this one. It is read again for the volume the
  // file was found in, through that volume's $Bitmap and the $MFTs the walk has found so far (the
  // list grows with the walk: they are chosen again once it has grown), as the volume's tree will
  // read it.
  if (pCurrentPartition != p || !pMFTEntries || nMFTEntriesChosen != pMFTEntries->size())
    ChooseMFTEntries(p);
  bool valid = false, insideMFT = false;
  CFileNode* fresh = SectorSize() != 0 && pNode->GetUserValue() >= 0
                         ? NodeOfRecordFor(pNode->GetUserValue(), p, true, &valid, &insideMFT)
                         : nullptr;
  // The rules need a $MFT of the volume holding the record (else nothing tells this volume's
  // record from an older one's) and, for a deleted file, the volume's $Bitmap (else nothing tells
  // its clusters from a newer file's). Without them the file is written whole, but never called
  // done.
  const bool deleted = fresh != nullptr && fresh->GetProperties() != nullptr &&
                       (fresh->GetProperties()->GetState() & kStateDeleted) != 0;
  const std::unique_ptr<CNtfsClusterBitmap> bitmap =
      deleted ? ClusterBitmapOf(*p, pDevice) : nullptr;
  const bool judged =
      fresh != nullptr && insideMFT && (!deleted || (bitmap != nullptr && bitmap->Usable()));
  uint8_t state = props->GetState();
  if (fresh != nullptr && fresh->GetProperties() != nullptr) {
    IFileProperties* read = fresh->GetProperties();
    // In place: the browser may be showing the node. Only what the reading decides changes.
    if (IDataRunList* runs = read->GetDataRunList())
      static_cast<CNTFSFileProperties*>(props)->SetDataRuns(runs);
    state |= static_cast<uint8_t>(read->GetState() & kStateDeleted);
  }
  if (!judged) state |= kStateMayBeOverwritten;
  props->SetState(state);
  if (fresh != nullptr) CFileNode::DeleteNode(fresh);
  return 1;
}

BOOL CNTFSSearchController::LoadFileProperties(CFileNode* pNode, CSearchedPartitionInfo* pPartition) {
  if (pNode == nullptr || pPartition == nullptr || pPartition->dwFileSystemType != kFsNTFS ||
      pPartition->GetKind() != kPartitionNTFS) {
    return 0;
  }
  auto* p = static_cast<CSearchedNTFSPartitionInfo*>(pPartition);
  if (bSearchBegun && !bSearchEnded) return JudgeWalkNode(pNode, p);
  IFileProperties* properties = pNode->GetProperties();
  if (properties != nullptr &&
      (properties->GetFlag() != 0 || static_cast<int64_t>(properties->GetSize()) < 0)) {
    return ReloadNodeFromRecord(pNode, p);
  }
  CheckRootChild(pNode, p);
  return 1;
}

void CNTFSSearchController::SaveState(IRSData* pData) {
  if (pData == nullptr) return;
  Put<uint64_t>(pData, pMFTEntries->size());
  for (CMFTRecordEntry* e : *pMFTEntries) e->Save(pData);
  Put<uint64_t>(pData, pRecordRuns->size());
  for (const CFileRecordRun* r : *pRecordRuns) r->Save(pData);
}

void CNTFSSearchController::LoadState(IRSData* pData) {
  if (pData == nullptr) return;
  // Counts come from the file: none may ask for more records than the block can hold (an entry
  // takes at least 18 bytes, a run 16).
  const uint64_t room = pData->GetBlockLength();
  const uint64_t entries = Take<uint64_t>(pData);
  if (entries > room / 18) return;
  for (uint64_t k = 0; k < entries; ++k) {
    auto e = std::make_unique<CMFTRecordEntry>();
    e->Load(pData);
    pMFTEntries->push_back(e.release());
  }
  const uint64_t runs = Take<uint64_t>(pData);
  if (runs > room / 16) return;
  for (uint64_t k = 0; k < runs; ++k) {
    auto r = std::make_unique<CFileRecordRun>();
    r->Load(pData);
    pRecordRuns->push_back(r.release());
  }
}

uint32_t g_NTFSTreeCounter = 0;

ICompleteFileSystemSearchController* CreateNTFSSearchController() {
  return new (std::nothrow) CNTFSSearchController();
}
