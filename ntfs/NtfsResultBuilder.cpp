#include "ntfs/NtfsResultBuilder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <new>
#include <string>

#include "model/filter/RecoveryFilter.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/NodeDataReader.h"
#include "model/scan/ClusterUse.h"
#include "model/scan/RecycleBin.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/SearchInterfaces.h"
#include "model/scan/TreeBuilder.h"
#include "ntfs/BootSector.h"
#include "ntfs/FileRecord.h"
#include "ntfs/NTFSFileProperties.h"
#include "ntfs/NtfsClusterBitmap.h"
#include "ntfs/NtfsFoundPartitions.h"
#include "ntfs/NtfsQuickSearch.h"
#include "platform/Log.h"
#include "storage/StorageDevice.h"

namespace {

// FILE records of 1024 bytes: two 512-byte sectors. Record runs and $MFT entries carry their own
// step where records fill a sector; this one is the default and a margin.
constexpr uint32_t kRecordBytes = 1024;
constexpr uint32_t kSectorsPerRecord = 2;
// Sectors a chunk starts records in, and the most a record may reach past its first sector.
constexpr uint32_t kChunkSectors = 128;
constexpr uint32_t kMaxRecordSectors = 16;
// The root folder's record number; records below this never adopt lost files.
constexpr int64_t kRootRecord = 5;
constexpr int64_t kFirstUserRecord = 25;
constexpr size_t kMaxRootName = 98;
constexpr uint32_t kMaxLabelCharacters = 64;

// The next record sector of the runs, in their stored order.
class RecordCursor {
 public:
  explicit RecordCursor(const std::vector<CFileRecordRun*>* runs) : m_runs(runs) { Settle(); }
  bool Valid() const { return m_runs != nullptr && m_run < m_runs->size(); }
  uint64_t Sector() const {
    const CFileRecordRun* r = (*m_runs)[m_run];
    return static_cast<uint64_t>(r->GetFirstSector()) + uint64_t{r->GetSectorsPerRecord()} * m_index;
  }
  void Next() {
    ++m_index;
    Settle();
  }
  // Jumps over the records of the current run below u64Sector without visiting them one by one.
  void SkipBelow(uint64_t u64Sector) {
    if (!Valid()) return;
    const CFileRecordRun* r = (*m_runs)[m_run];
    const uint64_t first = static_cast<uint64_t>(r->GetFirstSector());
    if (u64Sector <= first) return;
    const uint64_t per = r->GetSectorsPerRecord();
    const uint64_t k = (u64Sector - first + per - 1) / per;
    if (k > m_index) m_index = k;
    Settle();
  }

 private:
  // Moves to the first run that still has a record at or after the index; runs that cannot be
  // followed (no first sector, a count that is not positive) are passed over.
  void Settle() {
    while (m_runs != nullptr && m_run < m_runs->size()) {
      const CFileRecordRun* r = (*m_runs)[m_run];
      if (r != nullptr && r->GetFirstSector() >= 0 && r->GetRecordCount() > 0 &&
          m_index < static_cast<uint64_t>(r->GetRecordCount()) &&
          static_cast<uint64_t>(r->GetFirstSector()) <= UINT64_MAX - uint64_t{r->GetSectorsPerRecord()} * m_index) {
        return;
      }
      ++m_run;
      m_index = 0;
    }
  }
  const std::vector<CFileRecordRun*>* m_runs;
  size_t m_run = 0;
  uint64_t m_index = 0;
};

bool IsDirectoryNode(CFileNode* pNode) {
  IFileProperties* p = pNode != nullptr ? pNode->GetProperties() : nullptr;
  return p != nullptr && (p->GetAttributes() & kAttrDirectory) != 0;
}

// Characters of UTF-8 text (continuation bytes do not count).
size_t CountCharacters(const char* text) {
  size_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Cuts UTF-8 text to at most nBytes bytes on a character boundary.
std::string CutText(const std::string& text, size_t nBytes) {
  if (text.size() <= nBytes) return text;
  size_t end = nBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

CNTFSFileProperties* NewFolderProperties(const char* pszName) {
  auto* p = new (std::nothrow) CNTFSFileProperties();
  if (p == nullptr) return nullptr;
  p->SetName(pszName);
  p->SetAttributes(kAttrDirectory);
  return p;
}

// Summaries ordered by the record number their parent reference names.
bool ParentBefore(const CCommonFileRecordInfo* a, const CCommonFileRecordInfo* b) {
  return a->GetParentReference() < b->GetParentReference();
}

}  // namespace

bool CNTFSResultBuilder::ParentLess::operator()(const CCommonFileRecordInfo* a,
                                                const CCommonFileRecordInfo* b) const {
  return ParentBefore(a, b);
}

CMFTRecordGroup::~CMFTRecordGroup() {
  ClearPointerList(records);
  CFileNode::DeleteNode(pTempNode);
}

CNTFSResultBuilder::~CNTFSResultBuilder() { CleanUp(); }

uint32_t GetFileRecordBufferSize(IStorageDevice* pDevice) {
  if (pDevice == nullptr) return kRecordBytes;
  const uint32_t size = pDevice->GetSectorSize();
  return size == 512 ? kRecordBytes : size;
}

int64_t GetMFTRecordNumberOfSector(uint64_t u64Sector, CMFTRecordEntry* pEntry, int64_t i64PartitionStart,
                                   uint8_t nSectorsPerCluster) {
  if (pEntry == nullptr || nSectorsPerCluster == 0 || i64PartitionStart < 0) return -1;
  const uint64_t start = static_cast<uint64_t>(i64PartitionStart);
  if (u64Sector < start) return -1;
  const uint64_t offset = u64Sector - start;
  const uint64_t cluster = offset / nSectorsPerCluster;
  const uint64_t rest = offset % nSectorsPerCluster;
  const int64_t vcn = pEntry->GetExtents()->GetVCNOfLCN(cluster);
  if (vcn < 0) return -1;
  unsigned __int128 position = static_cast<unsigned __int128>(vcn) * nSectorsPerCluster + rest;
  const uint32_t perRecord = pEntry->GetSectorsPerRecord() != 0 ? pEntry->GetSectorsPerRecord() : kSectorsPerRecord;
  if (position % perRecord != 0) return -1;
  position /= perRecord;
  if (position > static_cast<unsigned __int128>(INT64_MAX)) return -1;
  return static_cast<int64_t>(position);
}

uint64_t WrittenMFTRecords(IStorageDevice* pDevice, uint64_t u64Sector,
                           uint32_t nSectorsPerRecord) {
  if (pDevice == nullptr || nSectorsPerRecord == 0 || u64Sector > static_cast<uint64_t>(INT64_MAX))
    return UINT64_MAX;
  const uint32_t sectorSize = pDevice->GetSectorSize();
  if (sectorSize < 512 || sectorSize > 65536) return UINT64_MAX;
  const uint64_t bytes = static_cast<uint64_t>(nSectorsPerRecord) * sectorSize;
  if (bytes < kNTFSMinRecordSize || bytes > kNTFSMaxRecordSize) return UINT64_MAX;
  std::vector<uint8_t> record(static_cast<size_t>(bytes));
  if (!pDevice->ReadSectors(record.data(), static_cast<int64_t>(u64Sector), nSectorsPerRecord))
    return UINT64_MAX;
  CNTFSFileRecord view(record.data(), static_cast<int32_t>(bytes), false);
  if (!view.IsValid() || view.GetSize() == 0) return UINT64_MAX;
  for (uint32_t k = 0;; ++k) {
    const uint8_t* a = view.FindAttribute(kNtfsAttrData, k);
    if (a == nullptr) return UINT64_MAX;
    if (IsNamedAttribute(a) || IsResidentAttribute(a) || GetStartingVCN(a) != 0) continue;
    const int64_t initialized = GetInitializedSize(a);
    if (initialized < 0 || initialized > GetAllocatedSize(a)) return UINT64_MAX;
    // A record the initialized bytes reach into counts as written.
    return (static_cast<uint64_t>(initialized) + view.GetSize() - 1) / view.GetSize();
  }
}

uint64_t WrittenMFTRecords(IStorageDevice* pDevice, const CMFTRecordEntry& entry) {
  if (entry.GetRecordSector() < 0) return UINT64_MAX;
  return WrittenMFTRecords(
      pDevice, static_cast<uint64_t>(entry.GetRecordSector()),
      entry.GetSectorsPerRecord() != 0 ? entry.GetSectorsPerRecord() : kSectorsPerRecord);
}

bool IsMFTOfVolume(CMFTRecordEntry& entry, uint64_t u64Start, uint32_t nSectorsPerCluster,
                   uint64_t u64TotalSectors) {
  if (entry.GetRecordSector() < 0 || nSectorsPerCluster == 0) return false;
  const uint64_t sector = static_cast<uint64_t>(entry.GetRecordSector());
  const uint64_t spc = nSectorsPerCluster;
  if (sector < u64Start || (sector - u64Start) % spc != 0) return false;
  const int64_t firstLCN = entry.GetFirstLCN();
  if (firstLCN < 0 || static_cast<uint64_t>(firstLCN) != (sector - u64Start) / spc) return false;
  int64_t last = 0;
  const CNTFSExtentList* extents = entry.GetExtents();
  for (uint32_t i = 0; i < extents->GetCount(); ++i) {
    const NTFSExtent* x = extents->GetAt(i);
    if (x == nullptr || x->physicalStart < 0 || x->length <= 0) continue;
    int64_t end = 0;
    if (__builtin_add_overflow(x->physicalStart, x->length - 1, &end)) end = INT64_MAX;
    last = std::max(last, end);
  }
  const unsigned __int128 lastSector = static_cast<unsigned __int128>(last) * spc;
  return lastSector < u64TotalSectors;
}

bool IsOlderLayoutRecord(uint64_t u64Sector, bool bInsideMFT, int64_t nNumber,
                         uint64_t u64WrittenRecords, CNtfsClusterBitmap* pBitmap, uint64_t u64Start,
                         uint32_t nSectorsPerCluster) {
  if (nNumber >= 0 && static_cast<uint64_t>(nNumber) >= u64WrittenRecords) return true;
  return !bInsideMFT && pBitmap != nullptr && nSectorsPerCluster != 0 && u64Sector >= u64Start &&
         pBitmap->State((u64Sector - u64Start) / nSectorsPerCluster) == 0;
}

void MarkOlderLayoutRecord(uint8_t* pRecord, uint32_t nBytes) {
  if (pRecord != nullptr && IsRecordInUse(pRecord, nBytes))
    pRecord[0x16] = static_cast<uint8_t>(pRecord[0x16] & ~1u);
}

void ReadAsOlderLayout(CNTFSFileProperties* pProperties) {
  if (pProperties == nullptr) return;
  std::unique_ptr<IDataRunList> list(pProperties->GetDataRunList());
  if (!list || list->IsResident() || list->GetKind() != kRunListNonResidentNTFS) return;
  // An encrypted stream is read in whole units that know only clusters inside the volume: none
  // of it is read. Compressed units are decoded from past-cut stretches as plain data are read.
  const bool encrypted = (pProperties->GetAttributes() & kAttrNtfsEncryptedStream) != 0;
  auto runs = std::make_unique<CNoneResidentNTFSDataRunList>();
  for (CDataRun* r = list->GetFirstRun(); r != nullptr && !encrypted; r = list->GetNextRun()) {
    CDataRun out = *r;
    if (r->start >= 0 && r->length > 0)
      out.start = r->start <= kMaxPastCutCluster ? PastCutRunStart(r->start) : kRunUnknownPlace;
    runs->AddRun(out);
  }
  pProperties->SetDataRuns(runs.release());
}

uint32_t CNTFSResultBuilder::SectorSize() const {
  const uint32_t size = pDevice != nullptr ? pDevice->GetSectorSize() : 512;
  return size >= 512 && size % 512 == 0 && size <= 65536 ? size : 512;
}

void CNTFSResultBuilder::CleanUp() {
  for (CMFTRecordGroup* g : groups) delete g;
  groups.clear();
  ClearPointerList(ungrouped);
  nodeSummaries.clear();
  parentWithoutSequence.clear();
  bitmap.reset();
  claims = CNtfsDeletedClaims();
  pastCut.reset();
}

CFileSystemNode* CNTFSResultBuilder::Build(CCollectedRecords* pCollected, CSearchedPartitionInfo* pPart,
                                           uint32_t /*dwReserved*/, IStorageDevice* pDev, uint32_t nNumber,
                                           IDirecotryTreeBuilder* pBuilder) {
  CleanUp();
  // The writer copies resident data and EFS streams through the NTFS record access; a tree built
  // here is recovered without any quick search having been made.
  RegisterNtfsRecordAccess();
  nLostFiles = 0;
  pRoot = nullptr;
  pRecords = pCollected;
  pPartition = pPart;
  pDevice = pDev;
  nPartitionNumber = nNumber;
  pTreeBuilder = pBuilder;
  auto* ntfs = dynamic_cast<CSearchedNTFSPartitionInfo*>(pPart);
  if (ntfs == nullptr || pDev == nullptr || ntfs->dwSectorsPerCluster == 0 || ntfs->dwSectorsPerCluster > 255 ||
      ntfs->u64StartSector > static_cast<uint64_t>(INT64_MAX)) {
    bDone = 1;
    return nullptr;
  }
  i64Start = static_cast<int64_t>(ntfs->u64StartSector);
  nSectorsPerCluster = static_cast<uint8_t>(ntfs->dwSectorsPerCluster);
  u64TotalSectors = ntfs->GetTotalSectors();
  bGroupByMFT = ntfs->bGroupByMFT != 0;
  bOnlyInsideMFT = ntfs->bOnlyInsideMFT != 0;
  const uint64_t start = ntfs->u64StartSector;
  bitmap = ClusterBitmapOf(*ntfs, pDev);
  // Past a cut at the next volume, and inside the newer volume an older layout's began in.
  pastCut = std::make_unique<CPastCutClusters>(ntfs);
  if (pastCut->Empty()) pastCut.reset();

  // One group per $MFT of this volume: its record lies where its own $DATA says the MFT begins,
  // and its extents end inside the volume.
  if (pCollected != nullptr && pCollected->pMFTEntries != nullptr) {
    for (CMFTRecordEntry* e : *pCollected->pMFTEntries) {
      if (e == nullptr || !IsMFTOfVolume(*e, start, nSectorsPerCluster, u64TotalSectors)) continue;
      auto* g = new (std::nothrow) CMFTRecordGroup();
      if (g == nullptr) continue;
      g->pEntry = e;
      g->u64WrittenRecords = WrittenMFTRecords(pDev, *e);
      // The group's tree waits under a node that already carries the volume's position, so that
      // recycle-bin index files can be read while the records are linked.
      CFileSystemNode* temp = CFileSystemNode::Create();
      if (temp == nullptr) {
        delete g;
        continue;
      }
      temp->SetFileSystemInfo(i64Start, nSectorsPerCluster);
      temp->SetFileSystemType(kFsNTFS);
      g->pTempNode = temp;
      groups.push_back(g);
    }
  }

  ReadRecords();
  ReviseDeletedRuns();
  for (CMFTRecordGroup* g : groups) LinkGroup(g);

  char label[kNTFSLabelBytes + 1] = {};
  ReadVolumeLabel(label, sizeof label);
  pRoot = MakeRoot(label);
  if (pRoot == nullptr) {
    CleanUp();
    bDone = 1;
    return nullptr;
  }
  for (CMFTRecordGroup* g : groups) {
    while (CFileNode* child = g->pTempNode->GetFirstChild()) {
      g->pTempNode->RemoveChild(child);
      pRoot->AddChild(child);
    }
  }
  // Records outside every $MFT: only the orphan step, under the root itself.
  if (!ungrouped.empty()) {
    CRecordParentIndex index;
    for (CCommonFileRecordInfo* s : ungrouped) index.insert(s);
    if (CFileNode* lost = CollectOrphans(index)) pRoot->AddChild(lost);
  }
  if (claims.filesCut != 0) {
    LogInfo(
        "NTFS volume at sector %llu: %llu deleted files lost %llu free clusters that another "
        "deleted record names, or a compressed file's unit wrote and freed, and may have written "
        "later; they are missing\n",
        static_cast<unsigned long long>(start), static_cast<unsigned long long>(claims.filesCut),
        static_cast<unsigned long long>(claims.clustersCut));
  }
  if (claims.filesUnproven != 0) {
    LogInfo(
        "NTFS volume at sector %llu: %llu deleted files hold %llu free clusters that a file "
        "removed since, whose record went to a newer file, may have written later; they are read "
        "but counted missing\n",
        static_cast<unsigned long long>(start),
        static_cast<unsigned long long>(claims.filesUnproven),
        static_cast<unsigned long long>(claims.clustersUnproven));
  }
  if (bitmap && bitmap->filesCut != 0) {
    LogInfo(
        "NTFS volume at sector %llu: %llu deleted files lost %llu clusters that its $Bitmap gives "
        "to other "
        "files now; they are missing\n",
        static_cast<unsigned long long>(start), static_cast<unsigned long long>(bitmap->filesCut),
        static_cast<unsigned long long>(bitmap->clustersCut));
  }
  CFileSystemNode* root = pRoot;
  CleanUp();
  bDone = 1;
  return root;
}

void CNTFSResultBuilder::ReadRecords() {
  if (pRecords == nullptr || pRecords->pRecordRuns == nullptr) return;
  const uint64_t start = static_cast<uint64_t>(i64Start);
  const uint64_t end = u64TotalSectors > UINT64_MAX - start ? UINT64_MAX : start + u64TotalSectors;
  const uint64_t deviceSectors = pDevice->GetTotalSectors();
  const uint32_t sectorSize = SectorSize();
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(static_cast<size_t>(kChunkSectors + kSectorsPerRecord + kMaxRecordSectors) * sectorSize);
  } catch (const std::bad_alloc&) {
    return;
  }
  // Record sectors already taken: runs may overlap, and no record may appear twice.
  std::unordered_set<uint64_t> taken;
  RecordCursor cursor(pRecords->pRecordRuns);
  while (cursor.Valid()) {
    uint64_t c = cursor.Sector();
    if (c < start) {
      cursor.SkipBelow(start);
      continue;
    }
    if (c >= end) {
      // Past this volume: runs further on may still come back inside it.
      cursor.Next();
      continue;
    }
    uint64_t last = c;
    cursor.Next();
    while (cursor.Valid()) {
      const uint64_t s = cursor.Sector();
      if (s <= last || s >= c + kChunkSectors || s >= end) break;
      last = s;
      cursor.Next();
    }
    // The chunk ends after its last record, so that no record is cut at a chunk's end; a record
    // of an odd sector just before it reaches into the bytes read past it.
    const uint64_t owned = last - c + kSectorsPerRecord;
    uint64_t length = owned + kMaxRecordSectors;
    if (c >= deviceSectors) continue;
    length = std::min(length, deviceSectors - c);
    ReadChunk(c, static_cast<uint32_t>(length), buffer);
    const uint64_t tested = std::min(owned, length);
    for (uint64_t i = 0; i < tested; ++i) {
      uint8_t* p = buffer.data() + i * sectorSize;
      if (std::memcmp(p, "FILE", 4) != 0) continue;
      const uint64_t s = c + i;
      if (taken.count(s) != 0) continue;
      const uint64_t available = std::min<uint64_t>((length - i) * sectorSize, kMaxRecordSectors * 512ull);
      const uint32_t bytes = GetRecordExtent(p, static_cast<uint32_t>(available));
      if (bytes < kNTFSMinRecordSize || !IsValidFileRecord(p, bytes) || IsExtensionRecord(p, bytes)) continue;
      taken.insert(s);
      AddRecord(p, bytes, s);
    }
  }
}

void CNTFSResultBuilder::ReviseDeletedRuns() {
  claims.Seal();
  if (claims.Empty()) return;
  auto revise = [&](const std::vector<CCommonFileRecordInfo*>& list) {
    for (CCommonFileRecordInfo* s : list) {
      if (s == nullptr || s->IsInUse() || s->IsDirectory() != 0 || s->GetProperties() == nullptr)
        continue;
      if (s->GetProperties()->GetKind() != kPropertiesNTFS) continue;
      claims.Revise(static_cast<CNTFSFileProperties*>(s->GetProperties()), s->GetRecordPosition());
    }
  };
  for (CMFTRecordGroup* g : groups) revise(g->records);
  revise(ungrouped);
}

void CNTFSResultBuilder::ReadChunk(uint64_t u64Start, uint32_t nSectors, std::vector<uint8_t>& buffer) {
  const size_t bytes = static_cast<size_t>(nSectors) * SectorSize();
  std::memset(buffer.data(), 0, buffer.size());
  if (pDevice->ReadSectors(buffer.data(), static_cast<int64_t>(u64Start), nSectors)) return;
  // A chunk that cannot be read whole is read sector by sector: unreadable sectors stay zeros.
  std::memset(buffer.data(), 0, bytes);
  for (uint32_t i = 0; i < nSectors; ++i) {
    uint8_t* p = buffer.data() + static_cast<size_t>(i) * SectorSize();
    if (!pDevice->ReadSectors(p, static_cast<int64_t>(u64Start + i), 1)) std::memset(p, 0, SectorSize());
  }
}

bool CNTFSResultBuilder::InForeignMFT(uint64_t u64Sector) const {
  if (pRecords == nullptr || pRecords->pForeignMFTSectors == nullptr) return false;
  return std::any_of(pRecords->pForeignMFTSectors->begin(), pRecords->pForeignMFTSectors->end(),
                     [&](const std::pair<uint64_t, uint64_t>& r) {
                       return u64Sector >= r.first && u64Sector < r.second;
                     });
}

CMFTRecordGroup* CNTFSResultBuilder::FindGroupOfSector(uint64_t u64Sector) {
  const uint64_t start = static_cast<uint64_t>(i64Start);
  if (u64Sector < start) return nullptr;
  const uint64_t cluster = (u64Sector - start) / nSectorsPerCluster;
  for (CMFTRecordGroup* g : groups) {
    if (g->pEntry->GetExtents()->ContainsLCN(cluster)) return g;
  }
  return nullptr;
}

void CNTFSResultBuilder::AddRecord(uint8_t* pRecord, uint32_t nBytes, uint64_t u64Sector) {
  CMFTRecordGroup* group = FindGroupOfSector(u64Sector);
  if (bOnlyInsideMFT && group == nullptr) return;
  if (group == nullptr && InForeignMFT(u64Sector)) return;
  // The record's number in its $MFT, while the records are grouped by their $MFTs. The record
  // read again later for its file's properties is judged by the same rule
  // (CNTFSSearchController::ReloadNodeFromRecord).
  CMFTRecordGroup* numbered = bGroupByMFT ? group : nullptr;
  const int64_t n = numbered != nullptr ? GetMFTRecordNumberOfSector(u64Sector, numbered->pEntry,
                                                                     i64Start, nSectorsPerCluster)
                                        : -1;
  const bool older =
      IsOlderLayoutRecord(u64Sector, group != nullptr, n,
                          numbered != nullptr ? numbered->u64WrittenRecords : UINT64_MAX,
                          bitmap.get(), static_cast<uint64_t>(i64Start), nSectorsPerCluster);
  group = numbered;
  CCommonFileRecordInfo* summary = MakeSummary(pRecord, nBytes, u64Sector, group, n, older);
  if (summary == nullptr) return;
  std::vector<CCommonFileRecordInfo*>& list = group != nullptr ? group->records : ungrouped;
  try {
    list.push_back(summary);
  } catch (const std::bad_alloc&) {
    delete summary;
  }
}

CCommonFileRecordInfo* CNTFSResultBuilder::MakeSummary(uint8_t* pRecord, uint32_t nBytes,
                                                       uint64_t u64Sector, CMFTRecordGroup* pGroup,
                                                       int64_t n, bool bOlder) {
  // The MFT's own files, the root folder and $Extend's files never appear in the tree.
  if (IsHiddenSystemFileRecord(pRecord, nBytes) != 0) return nullptr;
  // A record past what the $MFT has written, or in a free cluster outside it, is no record of
  // this volume, whatever its flag says: an older volume's at the same place (formatted over at
  // the same start), naming clusters this volume may have written since, used or freed again. It
  // is listed as deleted; its clusters the $Bitmap leaves free are read and counted missing all
  // the same, the others are missing.
  if (bOlder) MarkOlderLayoutRecord(pRecord, nBytes);
  auto summary = std::unique_ptr<CCommonFileRecordInfo>(new (std::nothrow) CCommonFileRecordInfo());
  if (!summary || summary->InitFromBuffer(pRecord, nBytes, u64Sector) == 0) return nullptr;
  if (n != -1 && summary->GetRecordNumber() == -1) summary->SetRecordNumber(n);

  std::vector<ExtensionRecordRef> refs;
  if (pGroup != nullptr && HasAttributeList(pRecord, nBytes)) {
    refs = GetExtensionRecordLocations(pRecord, nBytes, u64Sector, nSectorsPerCluster, static_cast<uint64_t>(i64Start),
                                       pDevice, pGroup->pEntry->GetExtents(),
                                       pGroup->pEntry->GetSectorsPerRecord() != 0 ? pGroup->pEntry->GetSectorsPerRecord()
                                                                                 : kSectorsPerRecord);
  }
  CNTFSFileRecordSet set(pRecord, nBytes, u64Sector, pDevice, &refs, summary->GetRecordNumber());
  const uint64_t clusterBytes = static_cast<uint64_t>(SectorSize()) * nSectorsPerCluster;
  // A deleted record's clusters, and the shadows of any record's compressed units. An older
  // volume's record tells nothing of when this volume's deleted files were written.
  if (!bOlder) claims.Note(&set, u64Sector, clusterBytes);
  int64_t parent = -1;
  const uint64_t volumeClusters = nSectorsPerCluster != 0 ? u64TotalSectors / nSectorsPerCluster : 0;
  CNTFSFileProperties* properties = CreateNTFSFilePropertiesFromRecord(
      u64Sector, &set, clusterBytes, &parent, volumeClusters, bitmap.get(), pastCut.get());
  if (properties == nullptr) return nullptr;

  if (pTreeBuilder != nullptr && pTreeBuilder->GetFilter() != nullptr && (properties->GetAttributes() & kAttrDirectory) == 0) {
    CFileNode* probe = CFileNode::Create();
    if (probe == nullptr) {
      properties->Release();
      return nullptr;
    }
    probe->SetProperties(properties);
    const BOOL accepted = pTreeBuilder->GetFilter()->Accept(probe);
    probe->SetProperties(nullptr);
    CFileNode::DeleteNode(probe);
    if (accepted == 0) {
      properties->Release();
      return nullptr;
    }
  }
  RepairNegativeSize(properties, clusterBytes);
  if (bOlder) ReadAsOlderLayout(properties);
  if (!refs.empty()) {
    auto list = std::unique_ptr<NTFSExtensionRecordList>(new (std::nothrow) NTFSExtensionRecordList());
    if (list) {
      for (const ExtensionRecordRef& r : refs) {
        if (r.sector >= 0) list->push_back(NTFSExtensionRecordEntry{static_cast<uint64_t>(r.sector), r.recordNumber});
      }
      properties->SetExtensionRecords(std::move(list));
    }
  }
  summary->SetProperties(properties);
  if (summary->GetParentReference() == -1 && parent != -1) {
    summary->SetParentReference(parent);
    parentWithoutSequence.insert(summary.get());
  }
  return summary.release();
}

// The deleted-file scan's rule: a record is the folder a file's reference names only while it
// still is that folder (same sequence), or is that folder deleted (not in use, sequence one
// higher). The root folder has no summary and is taken by its number.
bool CNTFSResultBuilder::ParentMatches(const CCommonFileRecordInfo* pChild,
                                       const CCommonFileRecordInfo* pFolder) const {
  if (pFolder == nullptr) return true;
  if (parentWithoutSequence.count(pChild) != 0) return true;
  return NtfsParentMatches(pFolder->GetSequenceNumber(), pFolder->IsInUse(), pChild->GetParentSequence());
}

void CNTFSResultBuilder::LinkGroup(CMFTRecordGroup* pGroup) {
  CRecordParentIndex index;
  for (CCommonFileRecordInfo* s : pGroup->records) index.insert(s);

  std::deque<CFileNode*> queue;
  CFileNode* current = pGroup->pTempNode;
  int64_t number = kRootRecord;
  CCommonFileRecordInfo* folder = nullptr;
  CCommonFileRecordInfo key;
  for (;;) {
    // A directory whose number is not known adopts nothing: its children wait for the lost files.
    if (number >= 0) {
      key.SetParentReference(number);
      std::list<CFileNode*> waiting;
      const bool inRecycleBin = IsInRecycleBin(current) != 0;
      auto range = index.equal_range(&key);
      for (auto it = range.first; it != range.second;) {
        CCommonFileRecordInfo* s = *it;
        if (!ParentMatches(s, folder)) {
          ++it;
          continue;
        }
        if (s->GetProperties() != nullptr) {
          CFileNode* node = CFileNode::Create();
          if (node != nullptr) {
            node->SetProperties(s->GetProperties());
            s->SetProperties(nullptr);
            node->SetUserValue(static_cast<int64_t>(s->GetRecordPosition()));
            node->SetParentId(number);
            node->SetId(s->GetRecordNumber());
            current->AddChild(node);
            nodeSummaries[node] = s;
            if (s->IsDirectory() != 0) queue.push_back(node);
            if (inRecycleBin) {
              if (CFileNode* partner = FindRecycleBinPartner(&waiting, node)) {
                if (IsRecycleBinIndexFile(partner) != 0) {
                  RestoreRecycledFileName(pDevice, node, partner);
                } else {
                  RestoreRecycledFileName(pDevice, partner, node);
                }
              }
            }
          }
        }
        it = index.erase(it);
      }
    }
    if (queue.empty()) break;
    current = queue.front();
    queue.pop_front();
    auto found = nodeSummaries.find(current);
    folder = found != nodeSummaries.end() ? found->second : nullptr;
    number = folder != nullptr ? folder->GetRecordNumber() : -1;
    if (number == -1 && folder != nullptr) {
      number = GetMFTRecordNumberOfSector(folder->GetRecordPosition(), pGroup->pEntry, i64Start, nSectorsPerCluster);
    }
  }
  if (CFileNode* lost = CollectOrphans(index)) pGroup->pTempNode->AddChild(lost);
}

CFileNode* CNTFSResultBuilder::MakeLostFilesFolder() {
  CFileNode* folder = CFileNode::Create();
  if (folder == nullptr) return nullptr;
  ++nLostFiles;
  char name[32];
  std::snprintf(name, sizeof name, "LostFiles%u", nLostFiles);
  CNTFSFileProperties* p = NewFolderProperties(name);
  if (p == nullptr) {
    CFileNode::DeleteNode(folder);
    return nullptr;
  }
  p->SetState(8);
  folder->SetProperties(p);
  return folder;
}

CFileNode* CNTFSResultBuilder::CollectOrphans(CRecordParentIndex& index) {
  // Nodes by the number of the folder they claim, in ascending order.
  std::multimap<int64_t, CFileNode*> byParent;
  for (CCommonFileRecordInfo* s : index) {
    if (s->GetProperties() == nullptr) continue;
    CFileNode* node = CFileNode::Create();
    if (node == nullptr) continue;
    node->SetProperties(s->GetProperties());
    s->SetProperties(nullptr);
    // The record's sector and number stay with the node: the recovery reads the record again.
    node->SetUserValue(static_cast<int64_t>(s->GetRecordPosition()));
    node->SetId(s->GetRecordNumber());
    nodeSummaries[node] = s;
    byParent.emplace(s->GetParentReference(), node);
  }
  index.clear();
  if (byParent.empty()) return nullptr;

  for (auto& [key, dir] : byParent) {
    (void)key;
    if (!IsDirectoryNode(dir)) continue;
    CCommonFileRecordInfo* folder = nodeSummaries[dir];
    const int64_t number = folder->GetRecordNumber();
    if (number < kFirstUserRecord) continue;
    auto range = byParent.equal_range(number);
    for (auto it = range.first; it != range.second; ++it) {
      CFileNode* child = it->second;
      if (child == dir || child->GetParent() != nullptr) continue;
      bool ancestor = false;
      for (CFileNode* a = dir->GetParent(); a != nullptr; a = a->GetParent()) {
        if (a == child) {
          ancestor = true;
          break;
        }
      }
      if (ancestor || !ParentMatches(nodeSummaries[child], folder)) continue;
      child->SetParentId(number);
      dir->AddChild(child);
    }
  }
  std::vector<CFileNode*> remaining;
  for (auto& entry : byParent) {
    if (entry.second->GetParent() == nullptr) remaining.push_back(entry.second);
  }
  if (remaining.empty()) return nullptr;
  CFileNode* lost = MakeLostFilesFolder();
  if (lost == nullptr) {
    // Nothing to hold them: free the nodes with their whole subtrees.
    std::vector<CFileNode*> stack(remaining.begin(), remaining.end());
    while (!stack.empty()) {
      CFileNode* n = stack.back();
      stack.pop_back();
      for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
      CFileNode::DeleteNode(n);
    }
    return nullptr;
  }
  for (CFileNode* n : remaining) lost->AddChild(n);
  return lost;
}

void CNTFSResultBuilder::ReadVolumeLabel(char* pszLabel, size_t nSize) {
  if (nSize == 0) return;
  pszLabel[0] = '\0';
  auto* ntfs = static_cast<CSearchedNTFSPartitionInfo*>(pPartition);
  if (ntfs->i64MFTSector < 0) return;
  const uint32_t recordSize = GetFileRecordBufferSize(pDevice);
  if (recordSize < 1024 || recordSize > 4096) return;
  const uint32_t sectorSize = SectorSize();
  // MFT record 3 ($Volume): three records past the $MFT's own (of 1024 bytes, or of a sector
  // where sectors are larger).
  const unsigned __int128 offset =
      static_cast<unsigned __int128>(ntfs->i64MFTSector) * sectorSize + 3ull * recordSize;
  if (offset > UINT64_MAX - 4096) return;
  uint8_t record[4096] = {};
  if (!ReadDeviceBytes(pDevice, static_cast<uint64_t>(offset), record, sizeof record)) return;
  char text[kNTFSLabelBytes + 1] = {};
  GetVolumeLabelFromRecord(record, text, static_cast<int>(recordSize));
  text[kNTFSLabelBytes] = '\0';
  std::snprintf(pszLabel, nSize, "%s", text);
}

CFileSystemNode* CNTFSResultBuilder::MakeRoot(const char* pszLabel) {
  CFileSystemNode* root = CFileSystemNode::Create();
  if (root == nullptr) return nullptr;
  const std::string name =
      CutText(GetScanOptions()->label.FormatDisplayName("NTFS", static_cast<int>(nPartitionNumber) + 1), kMaxRootName);
  CNTFSFileProperties* p = NewFolderProperties(name.c_str());
  if (p == nullptr) {
    CFileNode::DeleteNode(root);
    return nullptr;
  }
  root->SetProperties(p);
  root->SetFileSystemInfo(i64Start, nSectorsPerCluster);
  root->SetFileSystemType(kFsNTFS);
  const size_t characters = CountCharacters(pszLabel);
  if (characters >= 1 && characters <= kMaxLabelCharacters) root->SetVolumeLabel(pszLabel);
  return root;
}

CClusterUseBitMap* CNTFSClusterUseBuilder::Build(CFileSystemNode* pRoot, std::vector<bool>& bits,
                                                 uint64_t u64ClusterCount, uint32_t nSectorSize) {
  if (pRoot == nullptr) return nullptr;
  int64_t start = -1;
  uint32_t spc = 0;
  if (pRoot->GetFileSystemInfo(&start, &spc) == 0 || start < 0 || spc == 0) return nullptr;
  if (nSectorSize < 512 || nSectorSize % 512 != 0) nSectorSize = 512;
  auto* map = new (std::nothrow)
      CClusterUseBitMap(CClusterUseInfo(&bits, static_cast<uint64_t>(start), spc, u64ClusterCount));
  if (map == nullptr) return nullptr;
  const uint64_t clusterBytes = static_cast<uint64_t>(spc) * nSectorSize;
  const uint64_t recordSectors = std::max<uint64_t>(1, kRecordBytes / nSectorSize);

  std::deque<CFileNode*> queue{pRoot};
  while (!queue.empty()) {
    CFileNode* node = queue.front();
    queue.pop_front();
    for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) queue.push_back(c);
    IFileProperties* p = node->GetProperties();
    if (p == nullptr || node->IsFileSystemNode() != 0) continue;
    std::unique_ptr<IDataRunList> runs(p->GetDataRunList());
    if (runs) {
      if (runs->IsResident() != 0) {
        CDataRun* first = runs->GetFirstRun();
        if (first != nullptr && first->start >= 0) map->MarkSectors(static_cast<uint64_t>(first->start), recordSectors);
      } else {
        // The clusters the file's size needs, in VCN order; holes take their share of the size.
        const uint64_t size = p->GetSize();
        uint64_t needed = size / clusterBytes + (size % clusterBytes != 0 ? 1 : 0);
        needed = std::max<uint64_t>(needed, 1);
        uint64_t vcn = 0;
        for (CDataRun* r = runs->GetFirstRun(); r != nullptr && vcn < needed; r = runs->GetNextRun()) {
          if (r->length <= 0) continue;
          const uint64_t length = std::min<uint64_t>(static_cast<uint64_t>(r->length), needed - vcn);
          if (r->start >= 0) map->MarkClusters(static_cast<uint64_t>(r->start), length);
          vcn += length;
        }
      }
    }
    if (p->GetKind() == kPropertiesNTFS) {
      map->MarkSectors(static_cast<CNTFSFileProperties*>(p)->GetRecordPosition(), recordSectors);
    }
  }
  return map;
}
