#include "fat_ext/fat/FATQuickSearch.h"

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "fat_ext/fat/FATTable.h"
#include "fat_ext/fat/FatCompleteSearch.h"
#include "fat_ext/fat/FatDirectoryWalker.h"
#include "fat_ext/fat/FatFolderAnalyzer.h"
#include "model/nodes/FileNode.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/SearchInterfaces.h"
#include "model/scan/TreeBuilder.h"
#include "platform/Log.h"
#include "storage/StorageDevice.h"

namespace {

CFATFileProperties* FatProperties(CFileNode* node) {
  return node != nullptr ? static_cast<CFATFileProperties*>(node->GetProperties()) : nullptr;
}

bool IsDeletedNode(CFileNode* node) {
  IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
  return p != nullptr && (p->GetState() & kStateDeleted) != 0;
}

bool IsDirectoryNode(CFileNode* node) {
  IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
  return p != nullptr && (p->GetAttributes() & kAttrDirectory) != 0;
}

constexpr uint32_t kNoCluster = 0xFFFFFFFF;
// The parent id of a folder no entry names: no folder has it, so the tree builder files the folder
// under its lost files.
constexpr int64_t kNoParent = -1;
// Bytes of free clusters read at once looking for folder clusters no walk reached.
constexpr uint64_t kLostSweepBytes = uint64_t{4} << 20;
// Bytes of free clusters read in all: the deleted-file scan stays a quick scan on a large, mostly
// empty volume (the complete scan reads every sector); the free clusters nearest the start, where
// the drivers put new folders first, are read.
constexpr uint64_t kLostSweepLimit = uint64_t{1} << 30;
// The share of the progress bar the walk from the root takes; the read of free clusters for lost
// folders, which can take as long on a large volume, fills the rest.
constexpr uint64_t kWalkPercent = 90;

}  // namespace

// The walk of one volume from its root down: a value on the stack of Search. The directory
// walker's nodes form the walk's own tree; the builder receives clones, and the walk deletes its
// tree before it goes.
class CFATVolumeWalker : public IFatWalkListener {
 public:
  CFATVolumeWalker(CFATQuickSearch* owner, IStorageDevice* device, const CFatDirectoryWalker::Geometry& geometry,
                   IFATTable* fat);
  ~CFATVolumeWalker() override { DeleteTree(); }
  CFATVolumeWalker(const CFATVolumeWalker&) = delete;
  CFATVolumeWalker& operator=(const CFATVolumeWalker&) = delete;

  // 0, or kFatQuickRootUnreadable.
  uint32_t Run();

  bool ContinueWalk() override { return ContinueScan(); }
  void OnListed(CFileNode* node) override {
    // Deleted directories wait for the end of the walk, once every live one was read; files wait
    // until the walk has seen every deleted file that may share their clusters.
    if (!IsDirectoryNode(node)) {
      files.push_back(node);
    } else if (IsDeletedNode(node)) {
      deferred.push_back(node);
    } else {
      ReportEntryNode(node);
    }
  }
  void OnDiscarded(CFileNode* node) override {
    deferred.remove(node);
    lostFolders.erase(std::remove(lostFolders.begin(), lostFolders.end(), node), lostFolders.end());
  }

 private:
  bool ContinueScan();
  // The folders of the work list read in turn, the subfolders they list added to it.
  void ReadFolders(CFatDirectoryWalker::NodeList* work);
  // Folder clusters among the free ones that no walk from the root reached: the first clusters of
  // deleted folders whose entry is gone, and later clusters of deleted folders that nothing ties
  // to the folder they continue. Their entries are listed under folders of their own that the
  // tree builder files among the lost files, never inside a folder they may not belong to.
  void ReadLostFolders();
  // A folder of the walk's tree standing for a folder cluster no entry names.
  CFileNode* MakeLostFolder(uint32_t first, int64_t id);
  void ReportProgress(uint64_t done, uint64_t total);
  CFileSystemNode* CreateRootNode();
  void ReportEntryNode(CFileNode* node);
  void DeleteTree();

  CFATQuickSearch* owner;
  CFatDirectoryWalker::Geometry geo;
  CFatDirectoryWalker walker;
  std::list<CFileNode*> deferred;
  std::vector<CFileNode*> files;
  // The folders ReadLostFolders made, reported at the end like the deleted folders.
  std::vector<CFileNode*> lostFolders;
  IFATTable* fat;
  CFileSystemNode* root = nullptr;
  uint32_t lastPercent = 1;
};

CFATVolumeWalker::CFATVolumeWalker(CFATQuickSearch* o, IStorageDevice* d,
                                   const CFatDirectoryWalker::Geometry& g, IFATTable* f)
    : owner(o),
      geo(g),
      walker(d, g, f, &o->stats, this, CFatDirectoryWalker::Options{false, true}),
      fat(f) {}

bool CFATVolumeWalker::ContinueScan() {
  return owner->pProgress == nullptr || owner->pProgress->WaitIfPaused() != 0;
}

void CFATVolumeWalker::ReportProgress(uint64_t done, uint64_t total) {
  if (owner->pProgress == nullptr) return;
  CScanProgress record;
  record.nStage = kScanStageRunning;
  record.u64Total = total;
  record.u64Done = done;
  owner->pProgress->OnProgress(&record);
}

CFileSystemNode* CFATVolumeWalker::CreateRootNode() {
  CFileSystemNode* node = CFileSystemNode::Create();
  if (node == nullptr) return nullptr;
  auto* properties = new (std::nothrow) CFATFileProperties();
  if (properties == nullptr) {
    CFileNode::DeleteNode(node);
    return nullptr;
  }
  static const char* const kNames[] = {"FAT12", "FAT16", "FAT32"};
  properties->SetName(geo.kind >= 0 && geo.kind <= 2 ? kNames[geo.kind] : "UNKNOWN");
  properties->SetAttributes(kAttrDirectory);
  properties->SetFirstCluster(0);
  properties->SetParentCluster(0xFFFFFFFF);
  node->SetProperties(properties);
  node->SetFileSystemInfo(static_cast<int64_t>(geo.origin), geo.sectorsPerCluster);
  node->SetFileSystemType(static_cast<uint32_t>(geo.kind));
  node->SetId(0);
  return node;
}

void CFATVolumeWalker::ReportEntryNode(CFileNode* node) {
  IDirecotryTreeBuilder* builder = owner->pTreeBuilder;
  if (builder == nullptr || node == nullptr) return;
  CFileNode* clone = node->Clone();
  if (clone == nullptr) return;
  CFATFileProperties* props = FatProperties(clone);
  if (owner->extentClusters != UINT64_MAX && props != nullptr &&
      (props->GetAttributes() & kAttrDirectory) == 0) {
    const std::unique_ptr<IDataRunList> runs(props->GetDataRunList());
    if (auto laid = PlaceRunsPastExtent<CFATDataRunList>(runs.get(), owner->extentClusters)) {
      props->SetDataRuns(laid.release());
      ++owner->stats.filesPastExtent;
    }
  }
  uint32_t error = 0;
  if (builder->AddFoundEntry(clone, kEntryFAT, &error) == 0) {
    CFileNode::DeleteNode(clone);
    return;
  }
  ++owner->stats.entriesReported;
}

uint32_t CFATVolumeWalker::Run() {
  ReportProgress(0, 100);
  if (!ContinueScan()) return 0;
  deferred.clear();
  root = CreateRootNode();
  if (root == nullptr) return kFatQuickRootUnreadable;
  if (owner->pTreeBuilder != nullptr) {
    CFileNode* clone = root->Clone();
    if (clone != nullptr && owner->pTreeBuilder->AddRootNode(static_cast<CFileSystemNode*>(clone)) == 0) {
      CFileNode::DeleteNode(clone);
    }
  }
  owner->partition.u64StartSector = geo.origin;
  owner->partition.dwSectorsPerCluster = geo.sectorsPerCluster;
  walker.SetRoot(root, false);
  if (owner->extentClusters <= geo.clusterCount)
    walker.SetExtentEnd(static_cast<uint32_t>(owner->extentClusters + 2));

  uint32_t result = 0;
  CFatDirectoryWalker::NodeList work;
  if (!walker.ParseRootDirectory(&work)) {
    ReleaseTrace("FAT root directory unreadable or refused; nothing listed");
    result = kFatQuickRootUnreadable;
  } else {
    ReadFolders(&work);
    if (!walker.Stopped() && ContinueScan()) ReadLostFolders();
  }
  walker.SettleOverlaps();
  for (CFileNode* node : files) ReportEntryNode(node);
  files.clear();
  for (CFileNode* node : deferred) ReportEntryNode(node);
  deferred.clear();
  for (CFileNode* node : lostFolders) ReportEntryNode(node);
  lostFolders.clear();
  DeleteTree();
  walker.LogSummary();
  return result;
}

void CFATVolumeWalker::ReadFolders(CFatDirectoryWalker::NodeList* work) {
  uint64_t count = 1;
  while (!work->empty()) {
    ++count;
    const uint64_t percent = count * kWalkPercent / (count + work->size());
    if (percent > lastPercent) {
      lastPercent = static_cast<uint32_t>(percent);
      ReportProgress(percent, 100);
    }
    if (!ContinueScan()) break;
    CFileNode* dir = work->front();
    work->pop_front();
    if (dir->GetFirstChild() != nullptr) continue;
    if (walker.ParseDirectory(dir, FatProperties(dir)->GetFirstCluster(), work, false)) continue;
    if (walker.Stopped()) break;
    walker.RetryHighWords(dir, work);
    if (walker.Stopped()) break;
  }
}

CFileNode* CFATVolumeWalker::MakeLostFolder(uint32_t first, int64_t id) {
  auto* properties = new (std::nothrow) CFATFileProperties();
  if (properties == nullptr) return nullptr;
  CFileNode* node = CFileNode::Create();
  if (node == nullptr) {
    properties->Release();
    return nullptr;
  }
  const std::string name = "DIR" + std::to_string(NextFatPlaceholderNumber());
  properties->SetName(name.c_str());
  properties->SetAttributes(kAttrDirectory);
  properties->SetState(kStateDeleted | kFatStatePlaceholder);
  properties->SetFirstCluster(first);
  properties->SetParentCluster(kNoCluster);
  node->SetProperties(properties);
  node->SetId(id);
  node->SetParentId(kNoParent);
  root->AddChild(node);
  lostFolders.push_back(node);
  return node;
}

void CFATVolumeWalker::ReadLostFolders() {
  const uint32_t sectorSize = walker.SectorSize();
  const uint32_t spc = geo.sectorsPerCluster;
  const uint64_t clusterBytes = uint64_t{spc} * sectorSize;
  if (clusterBytes == 0) return;
  const uint32_t last = geo.clusterCount + 1;
  const uint32_t perRead =
      static_cast<uint32_t>(std::max<uint64_t>(1, kLostSweepBytes / clusterBytes));
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(static_cast<size_t>(perRead * clusterBytes));
  } catch (const std::bad_alloc&) {
    return;
  }
  CFatFolderAnalyzer analyzer(static_cast<uint32_t>(std::min<uint64_t>(clusterBytes, sectorSize)));
  std::map<uint32_t, uint32_t> firsts;  // a folder's first cluster -> the cluster its ".." names
  std::vector<uint32_t> later;
  auto untouched = [&](uint32_t c) { return fat->GetEntry(c) == 0 && !walker.IsVisited(c); };
  uint64_t swept = 0;
  for (uint64_t c = 2; c <= last;) {
    if (!untouched(static_cast<uint32_t>(c))) {
      ++c;
      continue;
    }
    if (!ContinueScan()) return;
    if (swept >= kLostSweepLimit) {
      ReleaseTrace("FAT deleted-file scan: free clusters from %llu on not read for lost folders",
                   static_cast<unsigned long long>(c));
      break;
    }
    uint32_t count = 1;
    while (count < perRead && c + count <= last && untouched(static_cast<uint32_t>(c + count)))
      ++count;
    swept += uint64_t{count} * clusterBytes;
    // Done as far as the clusters passed, or the bytes read of the most that are read.
    const uint64_t done = std::max((c - 2) * 100 / (last - 1), swept * 100 / kLostSweepLimit);
    const uint64_t percent =
        kWalkPercent + std::min<uint64_t>(done, 100) * (100 - kWalkPercent) / 100;
    if (percent > lastPercent) {
      lastPercent = static_cast<uint32_t>(percent);
      ReportProgress(percent, 100);
    }
    if (walker.Device()->ReadSectors(
            buffer.data(), static_cast<int64_t>(walker.ClusterToSector(static_cast<uint32_t>(c))),
            count * spc) != 0) {
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t cluster = static_cast<uint32_t>(c + i);
        if (analyzer.Analyze(buffer.data() + i * clusterBytes, nullptr, 0) == 0) continue;
        if (analyzer.GetKind() == kFolderFirst) {
          // A copy of a first cluster elsewhere (a folder image inside a file) is not this one.
          if (analyzer.GetDotCluster() == cluster) firsts[cluster] = analyzer.GetDotDotCluster();
        } else if (analyzer.GetKind() == kFolderLater) {
          later.push_back(cluster);
        }
      }
    }
    c += count;
  }

  // A deleted folder whose entry is gone, read from its first cluster as the walk reads one: its
  // later clusters and subfolders come with it. One whose ".." names another such folder waits
  // for that one, which lists it.
  CFatDirectoryWalker::NodeList work;
  for (const auto& entry : firsts) {
    const uint32_t cluster = entry.first;
    uint32_t top = cluster;
    for (size_t steps = 0; steps < firsts.size(); ++steps) {
      auto up = firsts.find(firsts.find(top)->second);
      if (up == firsts.end() || up->first == top || walker.IsVisited(up->first) ||
          walker.Directories().count(up->first) != 0)
        break;
      top = up->first;
    }
    for (uint32_t f : {top, cluster}) {
      if (walker.IsVisited(f) || walker.Directories().count(f) != 0) continue;
      CFileNode* folder = MakeLostFolder(f, f);
      if (folder == nullptr) return;
      walker.Directories()[f] = folder;
      work.push_back(folder);
      ReadFolders(&work);
      if (walker.Stopped() || !ContinueScan()) return;
    }
  }

  // Later clusters of folders that no walk continued: each read alone, as the complete scan reads
  // the folder clusters it cannot place.
  CFatDirectoryWalker::NodeList subs;
  CFatDirectoryWalker::NodeList own;
  for (uint32_t cluster : later) {
    if (walker.IsVisited(cluster)) continue;
    if (!ContinueScan()) return;
    if (walker.Device()->ReadSectors(
            buffer.data(), static_cast<int64_t>(walker.ClusterToSector(cluster)), spc) == 0)
      continue;
    walker.MarkVisited(cluster);
    CFileNode* piece = MakeLostFolder(kNoCluster, cluster);
    if (piece == nullptr) return;
    if (walker.PastExtent(cluster)) walker.MarkPastExtent(piece);
    walker.ParseEntries(buffer.data(), static_cast<uint32_t>(clusterBytes), piece, &work, &subs,
                        &own, true);
    // Entries listed from it: a folder's cluster (a file's last bytes and zeros list nothing).
    if (piece->GetFirstChild() != nullptr) walker.MarkLostFolderCluster(cluster, piece);
    subs.clear();
    own.clear();
    ReadFolders(&work);
    if (walker.Stopped()) return;
  }
}

void CFATVolumeWalker::DeleteTree() {
  if (root != nullptr) {
    std::vector<CFileNode*> queue{root};
    for (size_t i = 0; i < queue.size(); ++i) {
      for (CFileNode* child = queue[i]->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
        queue.push_back(child);
      }
    }
    for (CFileNode* node : queue) CFileNode::DeleteNode(node);
    root = nullptr;
  }
}

void CFATQuickSearch::GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) {
  if (pOut != nullptr) pOut->push_back(&partition);
}

bool CFATQuickSearch::VerifyBootSector(const uint8_t* pDBR, uint64_t u64Start, IStorageDevice* pDevice,
                                       int* pnKind) {
  if (pnKind != nullptr) *pnKind = kFatKindUnknown;
  if (pDBR == nullptr) return false;
  uint32_t sectorSize = pDevice != nullptr ? pDevice->GetSectorSize() : 512;
  if (sectorSize == 0) sectorSize = 512;
  const CFATBootSector boot(pDBR, sectorSize);
  if (!boot.IsFAT() || pDevice == nullptr) return false;
  const uint64_t firstFat = u64Start + boot.GetFATOffset();
  const uint64_t secondFat = firstFat + boot.GetSectorsPerFAT();
  if (static_cast<uint64_t>(boot.GetSectorsPerFAT()) * boot.GetNumberOfFATs() > boot.GetTotalSectors()) return false;
  std::vector<uint8_t> sector(std::max<uint32_t>(sectorSize, 512));
  bool found = false;
  for (uint64_t at : {firstFat, secondFat}) {
    if (pDevice->ReadSectors(sector.data(), static_cast<int64_t>(at), 1) != 0 &&
        CheckFATStartSector(sector.data(), boot.GetFATType())) {
      found = true;
    }
  }
  if (found && pnKind != nullptr) *pnKind = boot.GetFATType();
  return found;
}

uint32_t CFATQuickSearch::Search(IStorageDevice* device, IProgress* progress) {
  if (device == nullptr || progress == nullptr) return kFatQuickMissingArgument;
  pDevice = device;
  pProgress = progress;
  stats = FatQuickSearchStats{};
  uint32_t sectorSize = device->GetSectorSize();
  if (sectorSize == 0) sectorSize = 512;
  partition.~CFATSearchedPartitionInfo();
  new (&partition) CFATSearchedPartitionInfo(sectorSize);
  partition.SetStartSector(0);
  partition.dwFileSystemType = kFsFAT32;
  partition.dwSectorsPerCluster = 1;
  partition.u64StartSector = 0;
  partition.dwSectorSize = sectorSize;
  const uint64_t deviceSectors = device->GetTotalSectors();
  partition.SetTotalSectors(deviceSectors > 0 ? deviceSectors - 1 : 0);

  std::vector<uint8_t> dbr(std::max<uint32_t>(sectorSize, 512));
  int kind = kFatKindUnknown;
  bool accepted = device->ReadSectors(dbr.data(), 0, 1) != 0 && VerifyBootSector(dbr.data(), 0, device, &kind);
  if (!accepted) {
    std::fill(dbr.begin(), dbr.end(), 0);
    accepted = device->ReadSectors(dbr.data(), 6, 1) != 0 && VerifyBootSector(dbr.data(), 0, device, &kind);
  }
  if (!accepted) {
    ReleaseTrace("Failed to read DBR information!");
    return kFatQuickNoBootSector;
  }
  partition.AddFlags((kind == kFatKind32 ? 0x0Cu : 0x03u) | 0xC0u | 0x80u | 0x200u);
  const CFATBootSector boot(dbr.data(), sectorSize);

  CFatDirectoryWalker::Geometry geo;
  geo.kind = boot.GetFATType();
  geo.fromBoot = true;
  geo.sectorsPerCluster = boot.GetSectorsPerCluster();
  geo.totalSectors = boot.GetTotalSectors();
  const uint64_t fatStart = boot.GetFATOffset();
  const uint64_t fatsEnd = fatStart + static_cast<uint64_t>(boot.GetNumberOfFATs()) * boot.GetSectorsPerFAT();
  geo.rootSectors = boot.GetRootEntryCount() * 32 / sectorSize;
  if (geo.kind == kFatKind32) {
    geo.origin = fatsEnd;
    geo.rootCluster = boot.GetRootCluster();
  } else {
    geo.rootStart = static_cast<int64_t>(fatsEnd);
    geo.origin = fatsEnd + geo.rootSectors;
  }
  if (geo.origin >= geo.totalSectors) {
    ReleaseTrace("Failed to read DBR information!");
    return kFatQuickNoBootSector;
  }
  static const uint64_t kMaxClusters[] = {0xFF4, 0xFFF4, 0x0FFFFFF5};
  const uint64_t clusters = std::min<uint64_t>((geo.totalSectors - geo.origin) / geo.sectorsPerCluster,
                                               kMaxClusters[geo.kind]);
  geo.clusterCount = static_cast<uint32_t>(clusters);
  // A volume formatted larger than its partition, read to its own claim: past the table's extent
  // another volume may have been written since, and this scan holds no map of it.
  extentClusters = UINT64_MAX;
  if (const uint64_t tabled = device->GetTabledSectors(); tabled != 0 && tabled < geo.totalSectors)
    extentClusters = tabled > geo.origin ? (tabled - geo.origin) / geo.sectorsPerCluster : 0;

  CDoubleFATTable* fat = CreateFATTable(device, fatStart, geo.kind, boot.GetSectorsPerFAT(), clusters, true, true);
  if (fat == nullptr) return kFatQuickNoBootSector;
  stats.fatCopyInUse = fat->GetCopyInUse();
  if (stats.fatCopyInUse == 0) {
    ReleaseTrace("No usable FAT copy: directories are read to their first cluster only");
  } else {
    ReleaseTrace("Using FAT copy %d", stats.fatCopyInUse);
  }

  partition.dwFileSystemType = kFsFAT32;
  partition.dwSectorsPerCluster = geo.sectorsPerCluster;
  partition.u64StartSector = geo.origin;
  partition.SetReservedSectors(static_cast<uint16_t>(boot.GetFATOffset()));
  partition.SetSectorsPerFAT(boot.GetSectorsPerFAT());
  partition.SetClusterCount(static_cast<uint32_t>(clusters));
  partition.SetRootField(geo.kind == kFatKind32 ? geo.rootCluster : geo.rootSectors);

  uint32_t result = 0;
  {
    CFATVolumeWalker walker(this, device, geo, fat);
    result = walker.Run();
  }
  DestroyFATTable(fat);
  if (stats.filesPastExtent != 0)
    ReleaseTrace("%llu files reach past the partition's extent (partial)",
                 static_cast<unsigned long long>(stats.filesPastExtent));
  if (progress->WaitIfPaused() == 0) return kFatQuickStopped;
  return result;
}

IQuickFileSystemSearchController* CreateFATQuickSearch() { return new (std::nothrow) CFATQuickSearch(); }
