#include "fat_ext/exfat/ExFatCompleteSearch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <tuple>

#include "base/ByteReader.h"
#include "fat_ext/exfat/ExFatBootSector.h"
#include "fat_ext/exfat/ExFatDataRunList.h"
#include "fat_ext/exfat/ExFatDirEntry.h"
#include "fat_ext/exfat/ExFatFileProperties.h"
#include "fat_ext/exfat/ExFatFolderFollow.h"
#include "model/nodes/FileNode.h"
#include "model/scan/ClusterUse.h"
#include "model/scan/RawResultStore.h"
#include "model/scan/ScannerRecord.h"
#include "model/scan/TreeBuilder.h"
#include "platform/Log.h"
#include "storage/CacheDevice.h"
#include "storage/StorageDevice.h"

namespace {

// The first 16 bytes of every up-case table: the identity mapping of characters 0 to 7.
constexpr uint8_t kUpcaseStart[16] = {0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0};
// The largest directory exFAT allows.
constexpr uint64_t kMaxDirectoryBytes = 256ull << 20;

bool IsEntryType(uint8_t t) {
  switch (t) {
    case 0x03:
    case 0x05:
    case 0x85:
    case 0x40:
    case 0xC0:
    case 0x41:
    case 0xC1:
    case 0x81:
    case 0x82:
    case 0x83:
      return true;
    default:
      return false;
  }
}

// A node of the lost-files view: the entry's properties without runs.
CFileNode* MakeLostNode(const ExFatFileRecord& r) {
  CFileNode* node = CFileNode::Create();
  if (node == nullptr) return nullptr;
  auto* properties = new (std::nothrow) CExFatFileProperties();
  if (properties == nullptr) {
    CFileNode::DeleteNode(node);
    return nullptr;
  }
  properties->SetFirstCluster(r.firstCluster);
  properties->SetAttributes(r.attributes);
  properties->SetCreationTime(DosTimestampToFileTime(r.createTime));
  properties->SetWriteTime(DosTimestampToFileTime(r.modifiedTime));
  properties->SetAccessTime(DosTimestampToFileTime(r.accessTime));
  properties->SetName(r.name.c_str());
  properties->SetSize(r.dataLength);
  if (r.inUse == 0) properties->SetState(kStateDeleted);
  node->SetProperties(properties);
  node->SetUserValue(static_cast<int64_t>(r.location));
  return node;
}

}  // namespace

// ---- Controller --------------------------------------------------------------------------------

CExFatCompleteSearch::CExFatCompleteSearch() = default;

CExFatCompleteSearch::~CExFatCompleteSearch() = default;

uint32_t CExFatCompleteSearch::AnalyzeSectors(uint64_t first, uint64_t count) {
  if (pDevice == nullptr || pTreeBuilder == nullptr || nSectorsPerRead == 0 || count == 0 || searchEnded) return 0;
  if (sectorSize == 0) {
    const uint32_t size = pDevice->GetSectorSize();
    if (size < 512 || size > 4096 || (size & (size - 1)) != 0) return 0;
    sectorSize = size;
    sectorShift = IntegerLog2(size);
    totalSectors = pDevice->GetTotalSectors();
    collector.Init(sectorShift, kExFatMaxClusterShift, totalSectors);
    store.SetGeometry(sectorSize, totalSectors);
    carry.assign(size_t{2} * sectorSize, 0);
  }
  if (first >= totalSectors) return 0;
  count = std::min<uint64_t>(count, totalSectors - first);
  const size_t ss = sectorSize;
  // The carry holds the two sectors before this chunk only when the chunks follow each other;
  // otherwise those sectors are not known and are not classified.
  if (carryFirst == INT64_MIN || carryFirst + 2 != static_cast<int64_t>(first)) {
    std::fill(carry.begin(), carry.end(), 0);
    carryUnknown = 2;
  }

  if (const uint8_t* lent = count >= 2 ? LentChunk(pDevice, first, count) : nullptr) {
    ++lentChunks;
    // The two carried sectors see the chunk's first two behind them; the rest is read where the
    // cache holds it.
    uint8_t join[4 * 4096];
    std::memcpy(join, carry.data(), 2 * ss);
    std::memcpy(join + 2 * ss, lent, 2 * ss);
    AnalyzeRange(join, static_cast<int64_t>(first) - 2, 2, 4, carryUnknown);
    AnalyzeRange(lent, static_cast<int64_t>(first), count - 2, static_cast<size_t>(count), 0);
    std::memcpy(carry.data(), lent + (count - 2) * ss, 2 * ss);
    carryFirst = static_cast<int64_t>(first + count) - 2;
    carryUnknown = 0;
    return 1;
  }
  const size_t bytes = static_cast<size_t>(count + 2) * ss;
  if (chunkBuffer.size() < bytes) chunkBuffer.resize(bytes);
  uint8_t* buffer = chunkBuffer.data();
  std::memcpy(buffer, carry.data(), 2 * ss);
  uint8_t* chunk = buffer + 2 * ss;
  if (pDevice->ReadSectors(chunk, static_cast<int64_t>(first), static_cast<int64_t>(count)) == 0) {
    // A chunk that cannot be read whole is read sector by sector; what cannot be read is zeros,
    // never the previous chunk's bytes.
    for (uint64_t i = 0; i < count; ++i) {
      uint8_t* p = chunk + i * ss;
      if (pDevice->ReadSectors(p, static_cast<int64_t>(first + i), 1) == 0) std::memset(p, 0, ss);
    }
  }
  AnalyzeRange(buffer, static_cast<int64_t>(first) - 2, count, static_cast<size_t>(count + 2), carryUnknown);
  std::memcpy(carry.data(), buffer + static_cast<size_t>(count) * ss, 2 * ss);
  carryFirst = static_cast<int64_t>(first + count) - 2;
  carryUnknown = count >= carryUnknown ? 0 : carryUnknown - static_cast<uint32_t>(count);
  return 1;
}

void CExFatCompleteSearch::AnalyzeRange(const uint8_t* buffer, int64_t firstSector, uint64_t count,
                                        size_t bufferSectors, uint32_t unknown) {
  const size_t ss = sectorSize;
  // The last two sectors of the device are never classified: each sector is read with the two
  // after it.
  const uint64_t classifiable = totalSectors >= 2 ? totalSectors - 2 : 0;
  for (uint64_t i = unknown; i < count; ++i) {
    if (firstSector + static_cast<int64_t>(i) < 0) continue;
    const uint64_t sector = static_cast<uint64_t>(firstSector + static_cast<int64_t>(i));
    if (sector >= classifiable) break;
    const size_t avail = std::min<size_t>(3, bufferSectors - static_cast<size_t>(i)) * ss;
    ClassifySector(sector, buffer + i * ss, avail);
  }
}

void CExFatCompleteSearch::ClassifySector(uint64_t sector, const uint8_t* p, size_t avail) {
  std::unique_ptr<CExFatDirectoryRecord> r;
  const nvk::ByteReader bytes(p, avail);
  if (p[0] != 0) {
    if (p[510] == 0x55 && p[511] == 0xAA && CExFatBootSector::IsValid(p, sectorSize)) {
      store.AddBootSector(sector, p);
      const CExFatBootSector bs(p);
      collector.NoteVolume(sector, bs.GetVolumeLength(), bs.GetClusterHeapOffset(),
                           bs.GetSectorsPerCluster());
      r = collector.Flush();
    } else if (bytes.U32(0) == 0xFFFFFFF8u && bytes.U32(4) == 0xFFFFFFFFu) {
      store.OnFatStart(sector);
      r = collector.Flush();
    } else if (!IsEntryType(p[0])) {
      // The first entry ends the walk: nothing taken, as a parse would find. A removed folder's
      // cluster whose start a later file's last piece covers still holds the entry sets after
      // it: whole ones whose checksums hold are taken, so that their files are listed and
      // contest the clusters they held.
      collector.EndWithoutEntries();
      r = collector.Flush();
      collector.TakeLateSets(sector, p, avail);
    } else {
      if (collector.OpensRestOfEarlierHead(sector, p, avail))
        HandleRecord(sector, collector.Flush());
      if (collector.ParseSector(sector, p, avail)) {
        r = collector.Flush();
        // A last piece whose first byte reads as an entry type, but is none.
        if (collector.LastSectorTookNothing()) collector.TakeLateSets(sector, p, avail);
      }
    }
  } else {
    if (std::memcmp(p, kUpcaseStart, sizeof kUpcaseStart) == 0) store.NoteUpcaseTable(sector);
    r = collector.Flush();
    // A last piece whose first byte is zero (an end mark's value) over a removed folder's start.
    collector.TakeLateSets(sector, p, avail);
  }
  HandleRecord(sector, std::move(r));
}

void CExFatCompleteSearch::HandleRecord(uint64_t sector, std::unique_ptr<CExFatDirectoryRecord> r) {
  CExFatDirectoryRecord* raw = r.get();
  if (raw != nullptr) {
    ++recordsHandled;
    auto addTyped = [&](const std::vector<ExFatFileRecord>& list) {
      for (const ExFatFileRecord& f : list) {
        if ((f.attributes & kExFatAttrDirectory) != 0 || f.firstCluster < 2) continue;
        samples.AddFile(f.name.c_str(), static_cast<uint8_t>(std::min<size_t>(f.name.size(), 255)),
                        static_cast<int64_t>(f.firstCluster) - 2, static_cast<int64_t>(raw->firstSector));
      }
    };
    addTyped(raw->live);
    addTyped(raw->deleted);
    const uint64_t tail = (raw->flags & kExFatRecSplitHead) != 0 ? collector.TailOf(raw->firstSector) : UINT64_MAX;
    const uint64_t head = (raw->flags & kExFatRecContinuation) != 0 ? collector.HeadOf(raw->firstSector) : UINT64_MAX;
    store.InsertRecord(std::move(r), head, tail);
    // A record refused by the store (a sector already known) is gone.
    if (store.FindRecordBySector(raw->firstSector) != raw) raw = nullptr;
  }
  store.MaybeAnalyze(sector);
  if (raw != nullptr) ReportLostFiles(*raw);
}

bool CExFatCompleteSearch::CreateLostFilesRoot(uint64_t sector) {
  CFileSystemNode* root = CFileSystemNode::Create();
  if (root == nullptr) return false;
  auto* properties = new (std::nothrow) CExFatFileProperties();
  if (properties == nullptr) {
    CFileNode::DeleteNode(root);
    return false;
  }
  properties->SetName("EXFAT");
  properties->SetAttributes(kExFatAttrDirectory);
  properties->SetFirstCluster(0);
  properties->SetMarkerWord(0xFFFFFFFFu);
  root->SetProperties(properties);
  root->SetFileSystemInfo(0, 1);
  root->SetFileSystemType(kFsEXFAT);
  // Even: the id space of the scan-time roots.
  root->SetId(static_cast<int64_t>(sector & ~uint64_t{1}));
  if (pTreeBuilder->AddRootNode(root) == 0) {
    CFileNode::DeleteNode(root);
    return false;
  }
  lostRootId = static_cast<int64_t>(sector & ~uint64_t{1});
  return true;
}

void CExFatCompleteSearch::ReportLostFiles(const CExFatDirectoryRecord& r) {
  if (pTreeBuilder == nullptr || lostRootRefused) return;
  if (!lostRootMade) {
    if (!CreateLostFilesRoot(r.firstSector)) {
      lostRootRefused = true;
      return;
    }
    lostRootMade = true;
  }
  auto report = [&](const std::vector<ExFatFileRecord>& list) {
    for (const ExFatFileRecord& f : list) {
      CFileNode* node = MakeLostNode(f);
      if (node == nullptr) continue;
      node->SetParentId(lostRootId);
      uint32_t error = 0;
      if (pTreeBuilder->AddFoundEntry(node, kEntryExFat, &error) == 0) CFileNode::DeleteNode(node);
    }
  };
  report(r.live);
  report(r.deleted);
}

void CExFatCompleteSearch::EndSearch() {
  if (searchEnded) return;
  searchEnded = true;
  cutHeads = collector.UnjoinedFileHeads();
  collector.Clear();
  store.GroupCandidates(&found);
  for (auto& p : found) {
    p->SetSearchController(this);
    samples.CountRawMatches(pRawResultStore, p.get());
    // A main boot sector states where the volume begins and how long it is; a backup found
    // alone proves the volume but guesses its start; folder records alone prove neither.
    if ((p->flags & kExFatCandMain) != 0)
      p->dwExtentEvidence = kExtentFromBoot;
    else if ((p->flags & kExFatCandBackup) != 0)
      p->dwExtentEvidence = kExtentFromStructures;
    else
      p->dwExtentEvidence = kExtentGuessed;
  }
  samples.Clear();
  useView.reset();
  useViewKey.clear();
  if (collector.SkippedEntries() != 0) {
    LogInfo("exFAT search: %llu directory entries that fail their checks skipped with their entry sets; the "
            "directories were read on",
            static_cast<unsigned long long>(collector.SkippedEntries()));
  }
  if (collector.DroppedRecords() != 0 || collector.DroppedFiles() != 0 || collector.DroppedSplits() != 0 ||
      store.DroppedUpcase() != 0 || store.DroppedBoot() != 0) {
    LogInfo("exFAT search: dropped at the limits: %llu records, %llu file entries, %llu split sets, %llu up-case "
            "sightings, %llu boot sectors",
            static_cast<unsigned long long>(collector.DroppedRecords()),
            static_cast<unsigned long long>(collector.DroppedFiles()),
            static_cast<unsigned long long>(collector.DroppedSplits()),
            static_cast<unsigned long long>(store.DroppedUpcase()), static_cast<unsigned long long>(store.DroppedBoot()));
  }
}

void CExFatCompleteSearch::GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) {
  if (pOut == nullptr) return;
  if (!found.empty() || searchEnded) {
    for (auto& p : found) pOut->push_back(p.get());
    return;
  }
  const size_t before = pOut->size();
  store.CollectCandidates(pOut);
  if (pOut->size() == before) {
    store.AnalyzeNext();
    store.CollectCandidates(pOut);
  }
  for (size_t i = before; i < pOut->size(); ++i) (*pOut)[i]->SetSearchController(this);
}

CExFatPartitionEx* CExFatCompleteSearch::OwnPartition(CSearchedPartitionInfo* p) const {
  for (const auto& q : found) {
    if (q.get() == p) return q.get();
  }
  return nullptr;
}

CFileSystemNode* CExFatCompleteSearch::CreatePartitionRoot(CExFatPartitionEx* p) {
  CFileSystemNode* root = CFileSystemNode::Create();
  if (root == nullptr) return nullptr;
  auto* properties = new (std::nothrow) CExFatFileProperties();
  if (properties == nullptr) {
    CFileNode::DeleteNode(root);
    return nullptr;
  }
  properties->SetName("EXFAT");
  properties->SetAttributes(kExFatAttrDirectory);
  properties->SetFirstCluster(0);
  properties->SetMarkerWord(0xFFFFFFFFu);
  root->SetProperties(properties);
  root->SetFileSystemInfo(static_cast<int64_t>(p->heapStart), p->sectorsPerCluster);
  root->SetFileSystemType(kFsEXFAT);
  root->SetId(-1);
  return root;
}

void CExFatCompleteSearch::BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) {
  if (pTreeBuilder == nullptr) return;
  for (CSearchedPartitionInfo* info : partitions) {
    CExFatPartitionEx* p = OwnPartition(info);
    if (p == nullptr) continue;
    if ((p->flags & kExFatCandFat1) != 0 && p->fatLength != 0) {
      p->fat.Init(pDevice, p->partitionStart + p->fatOffset, p->fatLength, p->clusterLimit);
    }
    CFileSystemNode* root = CreatePartitionRoot(p);
    if (root == nullptr) continue;
    // The root goes over empty: every node after it is offered one by one, so that each is
    // indexed by the tree that owns it.
    if (pTreeBuilder->SetPartitionTree(root, p) == 0) {
      CFileNode::DeleteNode(root);
      p->fat.Clear();
      continue;
    }
    p->PrepareClusterBitmap();
    if (p->UsedClusters().empty() && p->clusterLimit >= 2) p->MutableUsedClusters().assign(uint64_t{p->clusterLimit} + 3, false);
    if (!LoadClusterUse(*p, p)) {
      ReleaseTrace(
          "exFAT search: no allocation bitmap of the volume at sector %llu could be used; "
          "deleted files go by the live files found",
          static_cast<unsigned long long>(p->partitionStart));
    }
    std::vector<CFileNode*> nodes;
    BuildPartitionTree(p, &nodes);
    PlacePastCut(info, nodes);
    size_t i = 0;
    for (; i < nodes.size(); ++i) {
      if (pTreeBuilder->AddEntry(nodes[i], p) == 0) break;
    }
    for (; i < nodes.size(); ++i) CFileNode::DeleteNode(nodes[i]);
    p->fat.Clear();
    p->ClearAllocationBitmap();
  }
}

void CExFatCompleteSearch::PlacePastCut(const CSearchedPartitionInfo* info,
                                        const std::vector<CFileNode*>& nodes) {
  // A volume formatted larger than its partition, its claim cut where the next volume begins: its
  // files' clusters past the cut are read only where that volume leaves them free, and count
  // missing all the same, so such a file is partial, never done. So are an older layout's files
  // in the range of the newer volume it begins inside (pLiesIn), read through that volume's map.
  CPastCutClusters past(info);
  if (past.Empty()) return;
  uint64_t placed = 0;
  for (CFileNode* n : nodes) {
    IFileProperties* base = n != nullptr ? n->GetProperties() : nullptr;
    if (base == nullptr || base->GetKind() != kPropertiesExFat ||
        (base->GetAttributes() & kExFatAttrDirectory) != 0)
      continue;
    auto* props = static_cast<CExFatFileProperties*>(base);
    const std::unique_ptr<IDataRunList> runs(props->GetDataRunList());
    if (auto laid = past.PlaceRuns<CExFatDataRunList>(runs.get())) {
      props->SetDataRuns(laid.release());
      ++placed;
    }
  }
  if (placed != 0)
    ReleaseTrace(
        "exFAT search: %llu files reach past the volume's cut or into a newer volume (partial)",
        static_cast<unsigned long long>(placed));
}

bool CExFatCompleteSearch::LoadClusterUse(const CExFatPartitionEx& geometry,
                                          CExFatPartition* into) {
  if ((geometry.flags & kExFatCandFat1) != 0 && geometry.fatLength != 0 && !into->fat.IsLoaded()) {
    into->fat.Init(pDevice, geometry.partitionStart + geometry.fatOffset, geometry.fatLength,
                   into->clusterLimit);
  }
  if (geometry.rootCluster < 2 || geometry.rootCluster >= into->clusterLimit) return false;
  const CExFatDirectoryRecord* root =
      store.FindRecordBySector(geometry.ClusterToSector(geometry.rootCluster));
  if (root == nullptr || (root->flags & kExFatRecBitmap) == 0 || root->bitmapFirst < 2)
    return false;
  // A length the entry lied about was dropped: the cluster count's own.
  const uint64_t length =
      root->bitmapLength != 0 ? root->bitmapLength : (uint64_t{into->clusterLimit} - 2 + 7) / 8;
  return into->LoadAllocationBitmap(pDevice, root->bitmapFirst, length);
}

int CExFatCompleteSearch::SectorInUse(CSearchedPartitionInfo* pPartition, uint64_t u64Sector) {
  const CExFatPartitionEx* c = OwnPartition(pPartition);
  if (c == nullptr || pDevice == nullptr || c->sectorsPerCluster == 0 || u64Sector < c->heapStart) return -1;
  CExFatPartition* view = ClusterUseView(*c);
  if (view == nullptr || !view->HasAllocationBitmap()) return -1;
  const uint64_t cluster = (u64Sector - c->heapStart) / c->sectorsPerCluster + 2;
  if (cluster >= view->clusterLimit) return -1;
  return view->IsClusterInUse(static_cast<uint32_t>(cluster)) ? 1 : 0;
}

int CExFatCompleteSearch::UsesSectorsIn(CSearchedPartitionInfo* pPartition, uint64_t u64First,
                                        uint64_t u64End) {
  const CExFatPartitionEx* c = OwnPartition(pPartition);
  if (c == nullptr || pDevice == nullptr || c->sectorsPerCluster == 0 || u64End <= u64First)
    return -1;
  CExFatPartition* view = ClusterUseView(*c);
  if (view == nullptr || !view->HasAllocationBitmap()) return -1;
  const uint64_t spc = c->sectorsPerCluster;
  const uint64_t first = u64First > c->heapStart ? (u64First - c->heapStart) / spc + 2 : 2;
  const uint64_t end = std::min<uint64_t>(
      view->clusterLimit, u64End > c->heapStart ? (u64End - c->heapStart + spc - 1) / spc + 2 : 2);
  for (uint64_t cluster = first; cluster < end; ++cluster) {
    if (view->IsClusterInUse(static_cast<uint32_t>(cluster))) return 1;
  }
  return 0;
}

int CExFatCompleteSearch::UsedRunsIn(CSearchedPartitionInfo* pPartition, uint64_t u64First,
                                     uint64_t u64End, size_t nMaxRuns,
                                     std::vector<std::pair<uint64_t, uint64_t>>* pRuns) {
  const CExFatPartitionEx* c = OwnPartition(pPartition);
  if (c == nullptr || pDevice == nullptr || pRuns == nullptr || c->sectorsPerCluster == 0 ||
      u64End <= u64First || c->u64AreaStart > c->heapStart)
    return -1;
  CExFatPartition* view = ClusterUseView(*c);
  if (view == nullptr || !view->HasAllocationBitmap()) return -1;
  const uint64_t spc = c->sectorsPerCluster;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  // Before the cluster heap: the boot region and its backup, the FAT, none of it in the bitmap.
  if (!AddUsedRun(&runs, std::max(u64First, c->u64AreaStart), std::min(u64End, c->heapStart),
                  nMaxRuns))
    return -1;
  const uint64_t first = u64First > c->heapStart ? (u64First - c->heapStart) / spc + 2 : 2;
  const uint64_t end = std::min<uint64_t>(
      view->clusterLimit, u64End > c->heapStart ? (u64End - c->heapStart + spc - 1) / spc + 2 : 2);
  for (uint64_t cluster = first; cluster < end; ++cluster) {
    if (!view->IsClusterInUse(static_cast<uint32_t>(cluster))) continue;
    const uint64_t at = c->heapStart + (cluster - 2) * spc;
    if (!AddUsedRun(&runs, std::max(u64First, at), std::min(u64End, at + spc), nMaxRuns)) return -1;
  }
  pRuns->insert(pRuns->end(), runs.begin(), runs.end());
  return 1;
}

int CExFatCompleteSearch::ConfirmsExtent(CSearchedPartitionInfo* pPartition) {
  const CExFatPartitionEx* c = OwnPartition(pPartition);
  if (c == nullptr || pDevice == nullptr || c->sectorsPerCluster == 0 || c->bytesPerSector == 0 ||
      c->clusterLimit <= 2 || c->rootCluster < 2 || c->rootCluster >= c->clusterLimit ||
      (c->flags & (kExFatCandMain | kExFatCandBackup)) == 0)
    return -1;
  CExFatPartition* view = ClusterUseView(*c);
  if (view == nullptr || !view->HasAllocationBitmap()) return -1;
  // The allocation bitmap's length in the root's entry (a lying one was dropped) and the FAT's
  // length: mkfs sized both for the whole heap. The heap they span reaches the claim's end, less
  // a partial last cluster.
  const CExFatDirectoryRecord* root = store.FindRecordBySector(c->ClusterToSector(c->rootCluster));
  if (root == nullptr || root->bitmapLength == 0) return -1;
  const uint64_t bits = root->bitmapLength * 8;
  if (bits > kExFatClusterEnd) return 0;
  if ((c->flags & kExFatCandFat1) != 0 &&
      uint64_t{c->fatLength} * c->bytesPerSector / 4 + 7 < bits + 2)
    return 0;
  // The bitmap holds a bit for every cluster, rounded up to a byte; a claim the device's end cut
  // short is a volume formatted larger than its room.
  const unsigned __int128 claimEnd =
      static_cast<unsigned __int128>(c->u64AreaStart) + c->u64TotalSectors;
  const unsigned __int128 heap = c->heapStart;
  return heap + static_cast<unsigned __int128>(bits + 1) * c->sectorsPerCluster >= claimEnd &&
                 claimEnd >= heap + static_cast<unsigned __int128>(bits - 7) * c->sectorsPerCluster
             ? 1
             : 0;
}

int CExFatCompleteSearch::KeepsStructureAt(CSearchedPartitionInfo* pPartition, uint64_t u64Sector) {
  const CExFatPartitionEx* c = OwnPartition(pPartition);
  if (c == nullptr || (c->flags & (kExFatCandMain | kExFatCandBackup)) == 0 ||
      u64Sector == UINT64_MAX)
    return -1;
  if (u64Sector < c->partitionStart) return 0;
  const uint64_t at = u64Sector - c->partitionStart;
  if (c->volumeLength != 0 && at >= c->volumeLength) return 0;
  // The boot region and its backup, 12 sectors each, open the volume; formatting writes both
  // whole. A volume found from its backup alone still had its boot sector at its first sector.
  constexpr uint64_t kBootRegions = 24;
  if (at < kBootRegions) return 1;
  const uint64_t fats = uint64_t{c->fatLength} * std::max<uint32_t>(c->numberOfFats, 1);
  if (at >= c->fatOffset && at - c->fatOffset < fats) return 1;
  return u64Sector < c->heapStart ? 0 : -1;
}

std::vector<uint64_t> CExFatCompleteSearch::FoldersSeenIn(CSearchedPartitionInfo* pPartition,
                                                          uint64_t u64First, uint64_t u64End,
                                                          size_t nMax) {
  // Only the folders the search placed in the volume (at the clusters their parents name, or
  // with their subfolders where the volume's geometry puts them): a record merely lying in the
  // claim may be another volume's (an image's, an older layout's) fitting its geometry by chance.
  std::vector<uint64_t> out;
  const CExFatPartitionEx* c = OwnPartition(pPartition);
  if (c == nullptr || u64End <= u64First) return out;
  for (auto it = c->claimed.lower_bound(u64First);
       it != c->claimed.end() && it->first < u64End && out.size() < nMax; ++it)
    out.push_back(it->first);
  return out;
}

CExFatPartition* CExFatCompleteSearch::ClusterUseView(const CExFatPartitionEx& c) {
  // A candidate made from folders alone may not know its cluster count yet: the clusters that fit
  // between its heap and the device's end.
  const uint32_t limit = c.clusterLimit != 0
                             ? c.clusterLimit
                             : static_cast<uint32_t>(std::min<uint64_t>(
                                   c.volumeLength / c.sectorsPerCluster + 2, kExFatClusterEnd));
  const bool fat1 = (c.flags & kExFatCandFat1) != 0;
  std::vector<uint64_t> key{
      c.heapStart, c.partitionStart, c.sectorsPerCluster,    c.bytesPerSector,
      limit,       c.rootCluster,    fat1 ? c.fatOffset : 0, fat1 ? c.fatLength : 0};
  if (useView && key == useViewKey) return useView.get();
  useView = std::make_unique<CExFatPartition>();
  useViewKey = std::move(key);
  CExFatPartition& v = *useView;
  v.heapStart = c.heapStart;
  v.partitionStart = c.partitionStart;
  v.sectorsPerCluster = c.sectorsPerCluster;
  v.bytesPerSector = c.bytesPerSector;
  v.bytesPerCluster = c.bytesPerSector * c.sectorsPerCluster;
  v.volumeLength = c.volumeLength;
  v.clusterLimit = limit;
  v.rootCluster = c.rootCluster;
  v.UpdateBaseFields();
  LoadClusterUse(c, &v);
  return &v;
}

namespace {

// The tree of one found partition, built from the directory records the search kept, in the
// steps BuildPartitionTree takes them. Directory ids are the sectors of their first clusters.
class CExFatTreeBuild {
 public:
  CExFatTreeBuild(CExFatPartitionEx* partition, const CExFatCandidateStore& records,
                  const std::vector<ExFatCutHead>& heads, std::vector<CFileNode*>* out)
      : p(partition),
        store(records),
        cutHeads(heads),
        nodes(out),
        spc(partition->sectorsPerCluster),
        hasRoot(partition->rootCluster >= 2 && partition->rootCluster < kExFatClusterEnd),
        rootSector(hasRoot ? partition->ClusterToSector(partition->rootCluster) : UINT64_MAX),
        clusterBytes(uint64_t{spc} * partition->bytesPerSector),
        limit(partition->clusterLimit) {}

  // The records of the partition's aligned sectors, but those another accepted volume of found
  // took into its own tree; the clusters of their live directories noted and, with the root's
  // chain, marked used.
  void NoteLiveDirectories(const std::vector<std::unique_ptr<CExFatPartitionEx>>& found);
  // The folder clusters of an older layout: free in the volume's bitmap, reached by no live
  // folder's chain, yet holding entry sets still in use. A live file's folder is always reached
  // and in use, so those sets are no files of this volume: they name clusters in the numbering
  // of the volume they were written in, which nothing here gives.
  void NoteOlderLayoutClusters();
  // The live files' nodes first: they mark the clusters in use, and a deleted file is given
  // none of those.
  void MakeLiveNodes();
  // Every deleted folder's own clusters are noted before any is read on, so that none is taken
  // for another's next cluster.
  void NoteDeletedFolders();
  // Deleted folders: the clusters their entries name, then, with the chain gone, the free
  // clusters after those while they hold records of deleted entries alone; a folder's own deleted
  // files and the known folders are stepped over.
  void FollowDeletedFolders();
  // Every record's live files and deleted folders handed over under its directory; its deleted
  // files kept for MakeDeletedFiles.
  void EmitRecords();
  // The deleted files, made at the end, when every deleted file's claim on the clusters is known.
  void MakeDeletedFiles();
  // Nothing made is left behind: every record was emitted, but a node never handed over is freed.
  void FreeUnhanded();

 private:
  // A deleted folder being read on: where it stands, what its own files take, and whether its
  // last entry read is a folder's.
  struct OpenFolder {
    int64_t id = 0;
    const CExFatDirectoryRecord* at = nullptr;
    CExFatClusterStretches covered;
    bool endsWithFolder = false;
  };

  int64_t SectorOfFirst(uint32_t c) const {
    // Below cluster 2 the subtraction wraps in 32 bits, as every id of this tree does.
    return static_cast<int64_t>(uint64_t{static_cast<uint32_t>(c - 2)} * spc + p->heapStart);
  }
  void MarkUsed(uint32_t c) {
    if (c >= 2 && c < limit) p->MarkClustersUsed(c - 2ull, 1);
  }
  // Directory chain notes: the sector of each directory cluster -> the directory's id. All are
  // noted before any record is placed, so that a directory lying before its parent on disk is
  // still found. Returns the last cluster noted (0: none).
  uint32_t NoteDirectory(const ExFatFileRecord& f);
  std::vector<CFileNode*>& MakeLive(const CExFatDirectoryRecord* r);
  void CoverDeletedFiles(const CExFatDirectoryRecord* r, CExFatClusterStretches* covered);
  // The last cluster a record reaches (one record may span a folder's consecutive clusters).
  uint32_t RecordCluster(const CExFatDirectoryRecord* r) const {
    const uint64_t end = r->firstSector + std::max<uint32_t>(r->sectorCount, 1) - 1;
    return static_cast<uint32_t>((end - p->heapStart) / spc + 2);
  }
  // The deleted sets of r in the order the driver wrote them. A record that opens with the rest of
  // a set cut at the folder's cluster before is given that set once its first sector is read
  // (its file entry lies in the head's sector, before this cluster): it was written first, though
  // it follows the sets of that sector in the list, behind them all when the cluster is one
  // sector.
  static bool JoinedHere(const CExFatDirectoryRecord* r, const ExFatFileRecord& f) {
    return f.location - r->firstSector >= std::max<uint32_t>(r->sectorCount, 1);
  }
  template <typename Pred>
  static const ExFatFileRecord* LastWritten(const CExFatDirectoryRecord* r, Pred pred) {
    for (const bool joined : {false, true}) {
      for (auto it = r->deleted.rbegin(); it != r->deleted.rend(); ++it) {
        if (JoinedHere(r, *it) == joined && pred(*it)) return &*it;
      }
    }
    return nullptr;
  }
  static bool EndsWithFolder(const CExFatDirectoryRecord* r) {
    const ExFatFileRecord* last = LastWritten(r, [](const ExFatFileRecord&) { return true; });
    return last != nullptr && (last->attributes & kExFatAttrDirectory) != 0;
  }
  bool EndsInside(const CExFatDirectoryRecord* r) const {
    return r->sectorCount % spc != 0 || (r->flags & kExFatRecEndMark) != 0;
  }
  // Reads one folder on until it ends or meets a folder's entry; false when it ends. others: the
  // folders still open beside it that ended between sets.
  bool ReadOn(OpenFolder& o, const std::vector<ExFatOpenFolderEnd>& others);
  // The first cluster of the last deleted file r names, 0 when none names one.
  static uint32_t LastNamedCluster(const CExFatDirectoryRecord* r) {
    const ExFatFileRecord* last = LastWritten(r, [](const ExFatFileRecord& f) {
      return f.firstCluster >= 2 && f.firstCluster < kExFatClusterEnd;
    });
    return last != nullptr ? last->firstCluster : 0;
  }
  // Whether r, followed from a record of the volume, lies in its cluster heap before its end. A
  // set cut at a folder cluster's end is joined, by its checksum alone, to a rest found anywhere
  // on the disk: the rests of sets whose names agree past their first name entry complete one
  // another, so a removed folder's head may take the rest that opens another volume's removed
  // folder. That cluster is no cluster of this folder, and the sets after the rest name that
  // volume's clusters.
  bool InVolume(const CExFatDirectoryRecord* r) const {
    return r != nullptr && r->firstSector >= p->heapStart &&
           (r->firstSector - p->heapStart) / spc + 2 < limit &&
           p->BeforeEnd(r->firstSector, ExFatRecordReach::kFollowed);
  }
  // Whether r may be the next cluster of a folder whose cut set it completes: in the volume, and
  // opening a cluster. A folder grows by whole clusters, so the rest of a set cut at a cluster's
  // end lies at a cluster's first sector. A rest met inside a cluster (an older folder's entries
  // left after a later file's last piece ended there) completes a cut set of alike names as well,
  // by the checksum, but it is no folder's next cluster.
  bool ContinuesIn(const CExFatDirectoryRecord* r) const {
    return InVolume(r) && spc != 0 && (r->firstSector - p->heapStart) % spc == 0;
  }
  int64_t ParentOf(const CExFatDirectoryRecord* r) const;
  // The folder of a file whose entry set lies in a later cluster of r than its first.
  int64_t ParentAt(const CExFatDirectoryRecord* r, int64_t parent, uint64_t location) const;
  void EmitFiles(const CExFatDirectoryRecord* r, int64_t parent);
  // The sector of the cluster an entry set at location lies in (UINT64_MAX outside the heap).
  uint64_t ClusterSectorOf(uint64_t location) const {
    if (location < p->heapStart || spc == 0) return UINT64_MAX;
    return location - (location - p->heapStart) % spc;
  }
  // Whether the cluster at `sector` opens with entries, as every cluster of a folder does. One in
  // use that opens with none (a later file's last piece) is that file's: entry sets still in use
  // after the piece are no live folder's of this volume but an older layout's the file was
  // written over.
  bool OpensWithEntries(uint64_t sector) const {
    const CExFatDirectoryRecord* at = store.FindRecordHolding(sector);
    return at != nullptr && (at->firstSector != sector || (at->flags & kExFatRecLateStart) == 0);
  }
  bool InOlderLayout(const ExFatFileRecord& f) const {
    return !olderClusters.empty() && olderClusters.count(ClusterSectorOf(f.location)) != 0;
  }
  // A file of an older layout's folder: listed deleted with its clusters where this volume's
  // numbering puts them, read all the same (a format that kept the numbering loses no byte) but
  // every stretch counted missing, partial and never done; it contests no deleted file's claim.
  void EmitOlderLayoutFile(const ExFatFileRecord& f, int64_t parent);

  CExFatPartitionEx* p;
  const CExFatCandidateStore& store;
  const std::vector<ExFatCutHead>& cutHeads;
  std::vector<CFileNode*>* nodes;
  const uint32_t spc;
  const bool hasRoot;
  const uint64_t rootSector;
  const uint64_t clusterBytes;
  const uint32_t limit;
  std::map<uint64_t, int64_t> notes;
  // The sectors of the clusters the live folders' chains and the root's reach.
  std::set<uint64_t> reached;
  std::set<uint64_t> olderClusters;
  uint64_t olderFiles = 0;
  std::vector<CExFatDirectoryRecord*> records;
  std::map<const CExFatDirectoryRecord*, std::vector<CFileNode*>> liveNodes;
  std::vector<std::pair<const ExFatFileRecord*, uint32_t>> openFolders;
  std::map<int64_t, const ExFatFileRecord*> deletedFolderById;
  std::vector<std::pair<const ExFatFileRecord*, int64_t>> deletedFiles;
  uint64_t followed = 0;
  CExFatFolderFollower follower;
};

uint32_t CExFatTreeBuild::NoteDirectory(const ExFatFileRecord& f) {
  if ((f.attributes & kExFatAttrDirectory) == 0 || f.firstCluster < 2 ||
      f.firstCluster >= kExFatClusterEnd)
    return 0;
  const int64_t id = static_cast<int64_t>(p->ClusterToSector(f.firstCluster));
  const uint64_t length = std::min<uint64_t>(f.dataLength, kMaxDirectoryBytes);
  const bool live = f.inUse != 0;
  uint32_t last = 0;
  auto note = [&](uint32_t c) {
    notes.emplace(p->ClusterToSector(c), id);
    if (live) reached.insert(p->ClusterToSector(c));
    if (live) MarkUsed(c);
    last = c;
  };
  if (f.noFatChain != 0) {
    // Contiguous: the FAT holds nothing for it.
    const uint64_t clusters = std::max<uint64_t>(1, (length + clusterBytes - 1) / clusterBytes);
    for (uint64_t k = 0; k < clusters && f.firstCluster + k < limit; ++k) {
      note(static_cast<uint32_t>(f.firstCluster + k));
    }
    return last;
  }
  int64_t left = static_cast<int64_t>(std::max<uint64_t>(length, 1));
  uint32_t c = f.firstCluster;
  std::set<uint32_t> seen;
  while (c >= 2 && c < kExFatClusterEnd && left > 0 && seen.insert(c).second) {
    note(c);
    c = p->NextCluster(c, false);
    left -= static_cast<int64_t>(clusterBytes);
  }
  return last;
}

void CExFatTreeBuild::NoteLiveDirectories(
    const std::vector<std::unique_ptr<CExFatPartitionEx>>& found) {
  // A record another accepted volume took into its own tree is that volume's folder: seen from
  // here it would only stand as a lost folder whose entries name the other volume's clusters.
  auto ownedElsewhere = [&](CExFatDirectoryRecord* r) {
    for (const auto& q : found) {
      if (q.get() != p && q->bAccepted == 1 && q->attached.count(r) != 0) return true;
    }
    return false;
  };
  // A record found past the volume's end is the next volume's, its removed folders' too (which it
  // took into no tree of its own). Read here, their entries name clusters in that volume's
  // numbering, which this volume's puts on its own sectors before the end.
  for (uint64_t s : p->alignedSectors) {
    CExFatDirectoryRecord* r = store.FindRecordBySector(s);
    if (r == nullptr || ownedElsewhere(r) ||
        !p->BeforeEnd(r->firstSector, ExFatRecordReach::kFound))
      continue;
    records.push_back(r);
    for (const ExFatFileRecord& f : r->live) NoteDirectory(f);
  }
  if (hasRoot) {
    std::set<uint32_t> seen;
    for (uint32_t c = p->rootCluster; c >= 2 && c < limit && seen.size() < (kMaxDirectoryBytes / clusterBytes) + 1 &&
                                      seen.insert(c).second;
         c = p->NextCluster(c, false)) {
      reached.insert(p->ClusterToSector(c));
      MarkUsed(c);
    }
  }
}

std::vector<CFileNode*>& CExFatTreeBuild::MakeLive(const CExFatDirectoryRecord* r) {
  auto it = liveNodes.find(r);
  if (it != liveNodes.end()) return it->second;
  std::vector<CFileNode*>& made = liveNodes[r];
  for (const ExFatFileRecord& f : r->live) {
    if (InOlderLayout(f)) {
      made.push_back(nullptr);
      continue;
    }
    CFileNode* node = p->MakeFileNode(f);
    if (node != nullptr) node->SetId(SectorOfFirst(f.firstCluster));
    made.push_back(node);
  }
  return made;
}

void CExFatTreeBuild::MakeLiveNodes() {
  for (const CExFatDirectoryRecord* r : records) MakeLive(r);
}

void CExFatTreeBuild::CoverDeletedFiles(const CExFatDirectoryRecord* r,
                                        CExFatClusterStretches* covered) {
  for (const ExFatFileRecord& f : r->deleted) {
    if ((f.attributes & kExFatAttrDirectory) != 0) {
      covered->Add(f.firstCluster,
                   std::max<uint64_t>(1, (f.dataLength + clusterBytes - 1) / clusterBytes), limit);
      continue;
    }
    const ExFatDeletedReadStats saved = p->DeletedStats();
    std::unique_ptr<CExFatDataRunList> runs(p->BuildRunList(f));
    p->DeletedStats() = saved;
    for (CDataRun* run = runs->GetFirstRun(); run != nullptr; run = runs->GetNextRun()) {
      if (run->start >= 0 && run->length > 0)
        covered->Add(static_cast<uint32_t>(run->start + 2), static_cast<uint64_t>(run->length),
                     limit);
    }
  }
}

void CExFatTreeBuild::NoteDeletedFolders() {
  for (const CExFatDirectoryRecord* r : records) {
    for (const ExFatFileRecord& f : r->deleted) {
      if (InOlderLayout(f)) continue;
      const uint32_t last = NoteDirectory(f);
      if (last != 0)
        deletedFolderById.emplace(static_cast<int64_t>(p->ClusterToSector(f.firstCluster)), &f);
      if (last != 0 && f.firstCluster < limit) openFolders.emplace_back(&f, last);
    }
  }
}

bool CExFatTreeBuild::ReadOn(OpenFolder& o, const std::vector<ExFatOpenFolderEnd>& others) {
  auto firstUntaken = [&](uint64_t c) {
    uint64_t steps = 0;
    while (c < limit && steps < kExFatMaxSkippedClusters) {
      const uint32_t end = o.covered.CoveredUntil(static_cast<uint32_t>(c));
      if (end != c) {
        c = end;
        continue;
      }
      if (notes.count(p->ClusterToSector(static_cast<uint32_t>(c))) == 0 &&
          !p->IsClusterInUse(static_cast<uint32_t>(c)))
        return c;
      ++c;
      ++steps;
    }
    return uint64_t{limit};
  };
  for (uint32_t n = 0; n < kMaxDirectoryBytes / clusterBytes; ++n) {
    CoverDeletedFiles(o.at, &o.covered);
    const CExFatDirectoryRecord* next = nullptr;
    if (ContinuesIn(o.at->next)) {
      // An entry set cut at its end was joined, by its checksum, to the rest of it: that
      // cluster is the folder's next.
      next = o.at->next;
    } else {
      const bool cut = (o.at->flags & kExFatRecSplitHead) != 0;
      auto probe = [&](uint32_t c) {
        const CExFatDirectoryRecord* r = store.FindRecordBySector(p->ClusterToSector(c));
        if (r == nullptr || !r->live.empty() || r->IsRoot() || r->previous != nullptr)
          return ExFatFolderProbe::kOther;
        // A folder's cluster opens with its entries: one that opens with a file's last piece
        // holds an older folder's sets after that piece, as the deleted-file scan reads it too.
        if ((r->flags & kExFatRecLateStart) != 0) return ExFatFolderProbe::kOther;
        // Its first entry agrees with how the last cluster ended: the rest of a set, or a new
        // one.
        if (((r->flags & kExFatRecContinuation) != 0) != cut || (!cut && r->deleted.empty()))
          return ExFatFolderProbe::kOther;
        // A new set: it may as well open the next cluster of another folder removed with this
        // one.
        if (!cut) {
          uint32_t firstFile = 0;
          for (const ExFatFileRecord& f : r->deleted) {
            if (f.firstCluster >= 2 && f.firstCluster < kExFatClusterEnd) {
              firstFile = f.firstCluster;
              break;
            }
          }
          if (ExFatAnotherFolderGrewThere(c, firstFile, LastNamedCluster(o.at), others))
            return ExFatFolderProbe::kOther;
        }
        return ExFatFolderProbe::kContinues;
      };
      const uint32_t c = follower.Next(RecordCluster(o.at), limit, firstUntaken, probe);
      if (c != 0) next = store.FindRecordBySector(p->ClusterToSector(c));
    }
    if (next == nullptr || !InVolume(next) || !next->live.empty() ||
        !notes.emplace(next->firstSector, o.id).second) {
      return false;
    }
    for (uint64_t s = next->firstSector + spc; s < next->firstSector + next->sectorCount; s += spc)
      notes.emplace(s, o.id);
    ++followed;
    o.at = next;
    if (EndsInside(next)) return false;
    if (std::any_of(next->deleted.begin(), next->deleted.end(), [](const ExFatFileRecord& x) {
          return (x.attributes & kExFatAttrDirectory) != 0;
        })) {
      o.endsWithFolder = EndsWithFolder(next);
      return true;
    }
  }
  return false;
}

void CExFatTreeBuild::FollowDeletedFolders() {
  std::vector<OpenFolder> open;
  for (const auto& [f, last] : openFolders) {
    const CExFatDirectoryRecord* at = store.FindRecordBySector(p->ClusterToSector(last));
    // Its last known cluster ended inside (an end mark) or holds nothing known: no more.
    if (at == nullptr || EndsInside(at)) continue;
    OpenFolder o;
    o.id = static_cast<int64_t>(p->ClusterToSector(f->firstCluster));
    o.at = at;
    o.endsWithFolder = EndsWithFolder(at);
    open.push_back(std::move(o));
  }
  // Which of several open folders a free cluster after their ends continues, nothing on the
  // volume tells; the driver grows the folder that filled first first. One whose last entry made
  // a folder waits: the entries after that most likely went into the new folder. The same order
  // as the deleted-file scan's.
  while (!open.empty()) {
    auto first =
        std::min_element(open.begin(), open.end(), [&](const OpenFolder& a, const OpenFolder& b) {
          return a.endsWithFolder != b.endsWithFolder ? !a.endsWithFolder
                                                      : RecordCluster(a.at) < RecordCluster(b.at);
        });
    std::vector<ExFatOpenFolderEnd> others;
    for (const OpenFolder& o : open) {
      if (&o != &*first && (o.at->flags & kExFatRecSplitHead) == 0)
        others.push_back({RecordCluster(o.at), LastNamedCluster(o.at)});
    }
    if (!ReadOn(*first, others)) open.erase(first);
  }
  if (followed != 0) {
    LogInfo("exFAT search: %llu clusters of deleted folders found over the free clusters after their known ones",
            static_cast<unsigned long long>(followed));
  }
}

int64_t CExFatTreeBuild::ParentOf(const CExFatDirectoryRecord* r) const {
  if (r->firstSector == rootSector) return -1;
  auto it = notes.upper_bound(r->firstSector);
  if (it != notes.begin()) {
    --it;
    if (r->firstSector < it->first + spc) return it->second;
  }
  return static_cast<int64_t>(r->firstSector);
}

int64_t CExFatTreeBuild::ParentAt(const CExFatDirectoryRecord* r, int64_t parent,
                                  uint64_t location) const {
  // A record runs on over consecutive full clusters of entries, whichever folders they belong
  // to: a folder's cluster may lie right after another folder's. Where a folder's chain names
  // the cluster holding the entry set, the file is that folder's. So it is in a record that
  // completes a cut set, for its first cluster and for the joined set, which lies where its head
  // does: the record the chain began in may have opened in the cluster before the folder's (a
  // file's last piece with an older folder's sets after it), and the folder that record stands
  // for is no folder of these sets.
  if (location < p->heapStart || spc == 0) return parent;
  const uint64_t cluster = location - (location - p->heapStart) % spc;
  if (cluster <= r->firstSector && r->previous == nullptr) return parent;
  const auto it = notes.find(cluster);
  return it != notes.end() ? it->second : parent;
}

void CExFatTreeBuild::EmitFiles(const CExFatDirectoryRecord* r, int64_t parent) {
  const std::vector<CFileNode*>& made = MakeLive(r);
  for (size_t i = 0; i < made.size(); ++i) {
    if (InOlderLayout(r->live[i]))
      EmitOlderLayoutFile(r->live[i], ParentAt(r, parent, r->live[i].location));
    if (made[i] == nullptr) continue;
    made[i]->SetParentId(ParentAt(r, parent, r->live[i].location));
    nodes->push_back(made[i]);
  }
  liveNodes[r].clear();
  for (const ExFatFileRecord& f : r->deleted) {
    const int64_t folder = ParentAt(r, parent, f.location);
    if (InOlderLayout(f)) {
      EmitOlderLayoutFile(f, folder);
      continue;
    }
    if ((f.attributes & kExFatAttrDirectory) == 0) {
      // Made at the end, when every deleted file's claim on the clusters is known.
      deletedFiles.emplace_back(&f, folder);
      continue;
    }
    CFileNode* node = p->MakeFileNode(f);
    if (node == nullptr) continue;
    node->SetId(SectorOfFirst(f.firstCluster));
    node->SetParentId(folder);
    nodes->push_back(node);
  }
}

void CExFatTreeBuild::NoteOlderLayoutClusters() {
  // Without the volume's own bitmap a live folder whose parent's entry is lost is reached by
  // nothing either: no cluster is judged then.
  if (!p->HasAllocationBitmap()) return;
  for (const CExFatDirectoryRecord* r : records) {
    if (r->IsRoot()) continue;
    for (const ExFatFileRecord& f : r->live) {
      const uint64_t sector = ClusterSectorOf(f.location);
      if (sector == UINT64_MAX || reached.count(sector) != 0) continue;
      const uint64_t cluster = (sector - p->heapStart) / spc + 2;
      if (cluster >= limit) continue;
      if (p->IsClusterInUse(static_cast<uint32_t>(cluster)) && OpensWithEntries(sector)) continue;
      olderClusters.insert(sector);
    }
  }
}

void CExFatTreeBuild::EmitOlderLayoutFile(const ExFatFileRecord& f, int64_t parent) {
  // Its folders' clusters, counted in the older numbering, name nothing here.
  if ((f.attributes & kExFatAttrDirectory) != 0) return;
  ExFatFileRecord r = f;
  r.inUse = 0;
  const ExFatDeletedReadStats saved = p->DeletedStats();
  const std::unique_ptr<CExFatDataRunList> guessed(p->BuildRunList(r));
  p->DeletedStats() = saved;
  const std::unique_ptr<CExFatDataRunList> unproven =
      PlaceRunsPastExtent<CExFatDataRunList>(guessed.get(), 0);
  IDataRunList* list = unproven ? unproven.get() : guessed.get();
  std::vector<CDataRun> runs;
  if (list != nullptr) {
    for (CDataRun* run = list->GetFirstRun(); run != nullptr; run = list->GetNextRun())
      runs.push_back(*run);
  }
  CFileNode* node = p->MakeFileNodeWithRuns(r, runs);
  if (node == nullptr) return;
  node->SetId(SectorOfFirst(r.firstCluster));
  node->SetParentId(parent);
  nodes->push_back(node);
  ++olderFiles;
}

void CExFatTreeBuild::EmitRecords() {
  std::set<CExFatDirectoryRecord*> emitted;
  std::vector<CExFatDirectoryRecord*> aside;
  for (CExFatDirectoryRecord* r : records) {
    if (emitted.count(r) != 0) continue;
    if (r->previous != nullptr) {
      aside.push_back(r);
      continue;
    }
    const int64_t parent = ParentOf(r);
    for (CExFatDirectoryRecord* x = r; x != nullptr && emitted.insert(x).second;
         x = ContinuesIn(x->next) ? x->next : nullptr)
      EmitFiles(x, parent);
  }
  for (CExFatDirectoryRecord* r : aside) {
    if (!emitted.insert(r).second) continue;
    EmitFiles(r, ParentOf(r));
  }
  if (olderFiles != 0) {
    LogInfo(
        "exFAT search: %llu clusters no live folder reaches, free in the volume's bitmap or "
        "opening with a file's last piece, hold entry sets still in use, an older layout's "
        "folders; their %llu files are listed as partial",
        static_cast<unsigned long long>(olderClusters.size()),
        static_cast<unsigned long long>(olderFiles));
  }
}

void CExFatTreeBuild::MakeDeletedFiles() {
  std::vector<const ExFatFileRecord*> deletedRecords;
  deletedRecords.reserve(deletedFiles.size());
  for (const auto& [f, parent] : deletedFiles) deletedRecords.push_back(f);
  // The clusters deleted folders held contest the deleted files' claims.
  std::vector<ExFatHeldStretch> heldByFolders;
  for (const auto& [sector, id] : notes) {
    auto it = deletedFolderById.find(id);
    if (it == deletedFolderById.end() || sector < p->heapStart) continue;
    const uint32_t cluster = static_cast<uint32_t>((sector - p->heapStart) / spc + 2);
    const ExFatFileRecord& folder = *it->second;
    heldByFolders.push_back({cluster, 1, folder.modifiedTime, folder.createTime,
                             folder.modified10ms, folder.create10ms});
  }
  // A cluster whose start holds a record's entry sets was a folder's after every file that held
  // it before: a file writing it later would have written its start. That holds for a folder no
  // entry names any more too (its first cluster written over, its record lost): no deleted
  // file's bytes are read from it, whatever its times. A record after a later file's last piece
  // leaves its first cluster to that file.
  for (const CExFatDirectoryRecord* r : records) {
    if (r->firstSector < p->heapStart || r->IsRoot()) continue;
    const uint64_t end = r->firstSector + std::max<uint32_t>(r->sectorCount, 1);
    uint64_t s = r->firstSector + ((r->flags & kExFatRecLateStart) != 0 ? 1 : 0);
    for (; s < end; ++s) {
      if ((s - p->heapStart) % spc != 0) continue;
      const uint64_t cluster = (s - p->heapStart) / spc + 2;
      if (cluster >= limit) break;
      if (!heldByFolders.empty() &&
          heldByFolders.back().first + heldByFolders.back().count == cluster &&
          heldByFolders.back().modifiedTime == UINT32_MAX)
        ++heldByFolders.back().count;
      else
        heldByFolders.push_back({static_cast<uint32_t>(cluster), 1, UINT32_MAX, UINT32_MAX});
    }
  }
  // A deleted set cut at a record's start whose head no record joined: its file entry, with the
  // times, went with the folder's cluster before, which nothing names, but its stream entry still
  // names its clusters. It contests them as written after every file, so that no file it contests
  // is written done with what may be its bytes; it lists nothing.
  std::vector<ExFatFileRecord> cutTails;
  for (const CExFatDirectoryRecord* r : records) {
    if (r->previous != nullptr || r->cutTailFirst < 2 || r->cutTailFirst >= limit ||
        olderClusters.count(ClusterSectorOf(r->firstSector)) != 0)
      continue;
    ExFatFileRecord& t = cutTails.emplace_back();
    t.inUse = 0;
    t.createTime = UINT32_MAX;
    t.modifiedTime = UINT32_MAX;
    t.firstCluster = r->cutTailFirst;
    t.dataLength = r->cutTailLength;
    t.noFatChain = r->cutTailNoFatChain;
  }
  for (const ExFatFileRecord& t : cutTails) deletedRecords.push_back(&t);
  // A deleted set cut at a record's end whose rest no record completed (the folder's next
  // cluster written over, or never met) lists no file, but its file and stream entries still name
  // the file's clusters and its times: it contests them as the whole set would, so that no older
  // or equal file is written done with what may be its bytes. One in a record of another volume
  // is not this volume's; one no record kept (nothing else in its sector) is this volume's when
  // its sector lies on the volume's cluster grid. A set listed whole elsewhere is that file.
  std::set<const CExFatDirectoryRecord*> own(records.begin(), records.end());
  std::set<std::tuple<uint32_t, uint64_t, uint64_t, uint64_t>> listed;
  for (const auto& [f, parent] : deletedFiles) {
    listed.emplace(f->firstCluster, f->dataLength, ExFatInstant(f->modifiedTime, f->modified10ms),
                   ExFatInstant(f->createTime, f->create10ms));
  }
  std::set<std::pair<uint32_t, uint64_t>> listedClaims;
  for (const auto& [f, parent] : deletedFiles) listedClaims.emplace(f->firstCluster, f->dataLength);
  uint64_t heads = 0;
  for (const ExFatCutHead& h : cutHeads) {
    const ExFatFileRecord& f = h.record;
    // The rest of a set a later file's bytes cut at its head, alone at its sector's end: this
    // volume's when its sector lies in the volume's heap. A file listed with its clusters and
    // length is that set's whole copy (its claim is there already).
    if (h.headless) {
      if (f.firstCluster >= limit || h.recordSector < p->heapStart ||
          (h.recordSector - p->heapStart) / spc + 2 >= limit ||
          listedClaims.count({f.firstCluster, f.dataLength}) != 0)
        continue;
      deletedRecords.push_back(&f);
      ++heads;
      continue;
    }
    if (f.firstCluster >= limit ||
        listed.count({f.firstCluster, f.dataLength, ExFatInstant(f.modifiedTime, f.modified10ms),
                      ExFatInstant(f.createTime, f.create10ms)}) != 0)
      continue;
    if (olderClusters.count(ClusterSectorOf(h.recordSector)) != 0) continue;
    const CExFatDirectoryRecord* r = store.FindRecordBySector(h.recordSector);
    if (r != nullptr
            ? own.count(r) == 0 || r->next != nullptr
            : h.recordSector < p->heapStart || (h.recordSector - p->heapStart) % spc != 0 ||
                  (h.recordSector - p->heapStart) / spc + 2 >= limit)
      continue;
    deletedRecords.push_back(&f);
    ++heads;
  }
  if (heads != 0) {
    LogInfo(
        "exFAT search: %llu deleted entry sets cut at a folder cluster's end, their rest not "
        "found, or at their head by a later file, contest the clusters they name; no file is "
        "listed for them",
        static_cast<unsigned long long>(heads));
  }
  const std::vector<std::vector<CDataRun>> deletedRuns =
      p->BuildDeletedRunLists(deletedRecords, heldByFolders);
  for (size_t i = 0; i < deletedFiles.size(); ++i) {
    CFileNode* node = p->MakeFileNodeWithRuns(*deletedFiles[i].first, deletedRuns[i]);
    if (node == nullptr) continue;
    node->SetId(SectorOfFirst(deletedFiles[i].first->firstCluster));
    node->SetParentId(deletedFiles[i].second);
    nodes->push_back(node);
  }
}

void CExFatTreeBuild::FreeUnhanded() {
  for (auto& [r, made] : liveNodes) {
    for (CFileNode* node : made) {
      if (node != nullptr) CFileNode::DeleteNode(node);
    }
  }
}

}  // namespace

void CExFatCompleteSearch::BuildPartitionTree(CExFatPartitionEx* p,
                                              std::vector<CFileNode*>* nodes) {
  if (p->sectorsPerCluster == 0) return;
  CExFatTreeBuild build(p, store, cutHeads, nodes);
  build.NoteLiveDirectories(found);
  build.NoteOlderLayoutClusters();
  build.MakeLiveNodes();
  build.NoteDeletedFolders();
  build.FollowDeletedFolders();
  build.EmitRecords();
  build.MakeDeletedFiles();
  build.FreeUnhanded();
  p->LogDeletedStats("exFAT search");
}

CPartitionClusterUse CExFatCompleteSearch::GetClusterUse(CSearchedPartitionInfo* info) {
  if (pTreeBuilder == nullptr || pRawResultStore == nullptr || pRawResultStore->GetCount() == 0)
    return {};
  CExFatPartitionEx* p = OwnPartition(info);
  if (p == nullptr || p->sectorsPerCluster == 0) return {};
  std::vector<bool>& bits = p->MutableUsedClusters();
  const uint64_t fit =
      totalSectors > p->heapStart ? (totalSectors - p->heapStart) / p->sectorsPerCluster : 0;
  const uint64_t clusters = std::min<uint64_t>(p->clusterLimit >= 2 ? p->clusterLimit - 2 : 0, fit);
  CPartitionClusterUse out;
  out.usedClusters = std::make_unique<CClusterUseBitMap>(
      CClusterUseInfo(&bits, p->heapStart, p->sectorsPerCluster, clusters));
  out.device = pDevice;
  return out;
}

BOOL CExFatCompleteSearch::LoadFileProperties(CFileNode* pNode, CSearchedPartitionInfo* pPartition) {
  if (searchEnded || pNode == nullptr || pPartition == nullptr || !store.HoldsCandidate(pPartition))
    return 1;
  auto* props = dynamic_cast<CExFatFileProperties*>(pNode->GetProperties());
  if (props == nullptr || (props->GetAttributes() & kExFatAttrDirectory) != 0 || props->GetSize() == 0) return 1;
  const auto& candidate = static_cast<const CExFatPartitionEx&>(*pPartition);
  if (candidate.sectorsPerCluster == 0 || candidate.bytesPerSector == 0) return 1;
  // The entry set as the search saw it (its NoFatChain flag is not in the node); else what the
  // node holds, a deleted file without a chain.
  const std::string name = props->GetName() != nullptr ? props->GetName() : "";
  const ExFatFileRecord* seen =
      store.FindFileRecord(static_cast<uint64_t>(pNode->GetUserValue()), props->GetFirstCluster(),
                           props->GetSize(), name);
  ExFatFileRecord r;
  if (seen != nullptr) {
    r = *seen;
  } else {
    r.firstCluster = props->GetFirstCluster();
    r.dataLength = props->GetSize();
    r.attributes = props->GetAttributes();
    r.inUse = props->IsDeleted() ? 0 : 1;
    r.noFatChain = 0;
  }
  // The same runs the finished search gives: a deleted file never takes a cluster the volume's
  // bitmap holds in use, and is overwritten when its first one is.
  props->SetDataRuns(ClusterUseView(candidate)->BuildRunList(r));
  return 1;
}

ICompleteFileSystemSearchController* CreateExFatCompleteSearch() {
  return new (std::nothrow) CExFatCompleteSearch();
}
