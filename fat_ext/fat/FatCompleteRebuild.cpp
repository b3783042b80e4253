// The rebuild half of the FAT complete search: the tree of each accepted candidate is built from
// the directory sectors the sector walk (FatCompleteSearch.cpp) remembered, through the shared
// directory walker, and the carved files are laid out among the clusters it left free.
#include <atomic>
#include <cinttypes>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "fat_ext/fat/FATTable.h"
#include "fat_ext/fat/FatCompleteSearch.h"
#include "fat_ext/fat/FatCompleteSearchInner.h"
#include "fat_ext/fat/FatDirectoryWalker.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/ClusterUse.h"
#include "model/scan/RawResultStore.h"
#include "model/scan/ScannerRecord.h"
#include "model/scan/SearchInterfaces.h"
#include "model/scan/TreeBuilder.h"
#include "platform/Log.h"
#include "storage/StorageDevice.h"

namespace {

using fat_complete::FatProps;
using fat_complete::kNone32;

constexpr uint8_t kStatePlaceholder = kFatStatePlaceholder;

std::atomic<uint32_t> g_placeholderCounter{0};

bool IsDir(CFileNode* node) {
  IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
  return p != nullptr && (p->GetAttributes() & kAttrDirectory) != 0;
}

void DeleteTree(CFileNode* top) {
  if (top == nullptr) return;
  std::vector<CFileNode*> all{top};
  for (size_t i = 0; i < all.size(); ++i) {
    for (CFileNode* c = all[i]->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) all.push_back(c);
  }
  for (auto it = all.rbegin(); it != all.rend(); ++it) CFileNode::DeleteNode(*it);
}

// A folder node of the rebuild that stands for something no entry names.
CFileNode* MakeHelperFolder(const char* name, uint32_t first, uint32_t parent, int64_t id, int64_t parentId) {
  auto* properties = new CFATFileProperties();
  properties->SetName(name);
  properties->SetAttributes(kAttrDirectory);
  properties->SetState(kStateDeleted | kStatePlaceholder);
  properties->SetFirstCluster(first);
  properties->SetParentCluster(parent);
  CFileNode* node = CFileNode::Create();
  node->SetProperties(properties);
  node->SetId(id);
  node->SetParentId(parentId);
  return node;
}

// Whether the folder was reached from the root through entries that are all live.
bool LiveFromRoot(CFileNode* node, CFileNode* root) {
  for (CFileNode* n = node; n != root; n = n->GetParent()) {
    if (n == nullptr || n->GetProperties() == nullptr) return false;
    if ((n->GetProperties()->GetState() & kStateDeleted) != 0) return false;
  }
  return true;
}

CFileNode* MakePlaceholder(uint32_t dot, uint32_t dotDot) {
  const std::string name = "DIR" + std::to_string(NextFatPlaceholderNumber());
  return MakeHelperFolder(name.c_str(), dot, dotDot, dot, dotDot);
}

}  // namespace

uint32_t NextFatPlaceholderNumber() { return g_placeholderCounter.fetch_add(1); }

namespace {

CFileSystemNode* MakePartitionRoot(const CFATSearchedPartitionInfo* p) {
  CFileSystemNode* root = CFileSystemNode::Create();
  auto* properties = new CFATFileProperties();
  static const char* const kNames[] = {"FAT12", "FAT16", "FAT32"};
  properties->SetName(p->dwFileSystemType <= 2 ? kNames[p->dwFileSystemType] : "UNKNOWN");
  properties->SetAttributes(kAttrDirectory);
  properties->SetFirstCluster(0);
  properties->SetParentCluster(kNone32);
  root->SetProperties(properties);
  root->SetFileSystemInfo(static_cast<int64_t>(p->u64StartSector), p->dwSectorsPerCluster);
  root->SetFileSystemType(p->dwFileSystemType);
  root->SetId(0);
  return root;
}

// Placeholders that stand for a deleted folder whose entry lost the high word of its cluster take
// the entry's name: the deleted, empty folder of the same low word hands over its properties.
// Only the folders given are looked at: those that hold a placeholder. The stand-in that leaves
// the tree leaves the directory map too.
void MergePlaceholders(const std::vector<CFileNode*>& folders,
                       std::map<uint32_t, CFileNode*>* directories) {
  for (CFileNode* d : folders) {
    std::vector<CFileNode*> held;
    std::vector<CFileNode*> empty;
    for (CFileNode* c = d->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      if (!IsDir(c)) continue;
      const uint8_t state = c->GetProperties()->GetState();
      if ((state & kStatePlaceholder) != 0) {
        held.push_back(c);
      } else if ((state & kStateDeleted) != 0 && c->GetFirstChild() == nullptr) {
        empty.push_back(c);
      }
    }
    for (CFileNode* t : held) {
      CFATFileProperties* tp = FatProps(t);
      if (tp == nullptr || tp->GetFirstCluster() == kNone32) continue;
      for (auto it = empty.begin(); it != empty.end(); ++it) {
        CFileNode* e = *it;
        CFATFileProperties* ep = FatProps(e);
        // The entry lost the high word its placeholder's "." still has.
        if (ep == nullptr || (ep->GetFirstCluster() >> 16) != 0 ||
            (tp->GetFirstCluster() & 0xFFFF) != ep->GetFirstCluster()) {
          continue;
        }
        ReleaseTrace("Replace a temp directory %s first clusternum %x with directory %s firstclusternum %x!",
                     tp->GetName(), tp->GetFirstCluster(), ep->GetName(), ep->GetFirstCluster());
        const auto mapped = directories->find(ep->GetFirstCluster());
        if (mapped != directories->end() && mapped->second == e) directories->erase(mapped);
        // The named folder takes the contents and the cluster they were found at.
        ep->SetFirstCluster(tp->GetFirstCluster());
        t->SetProperties(ep);
        e->SetProperties(tp);
        // The emptied stand-in holds nothing and names nothing: it leaves the tree.
        d->RemoveChild(e);
        CFileNode::DeleteNode(e);
        empty.erase(it);
        break;
      }
    }
  }
}

// The folders of the tree under root that hold a placeholder with a cluster (every such
// placeholder is a known directory), each once, in cluster order. A merge changes nothing but the
// folder's own children, so walking only these gives what walking the whole tree would. No
// folder lies deeper than maxDepth.
std::vector<CFileNode*> PlaceholderHolders(const std::map<uint32_t, CFileNode*>& directories, CFileNode* root,
                                           size_t maxDepth) {
  std::vector<CFileNode*> holders;
  std::unordered_set<CFileNode*> seen;
  for (const auto& [cluster, node] : directories) {
    IFileProperties* props = node->GetProperties();
    if (node == root || props == nullptr || (props->GetState() & kStatePlaceholder) == 0) continue;
    CFileNode* parent = node->GetParent();
    // Only folders the root reaches count; the climb is bounded whatever the links say.
    CFileNode* top = parent;
    for (size_t steps = 0; top != nullptr && top != root && steps <= maxDepth; ++steps) top = top->GetParent();
    if (parent != nullptr && top == root && seen.insert(parent).second) holders.push_back(parent);
  }
  return holders;
}

// Two copies of one FAT that differ in a few sectors, read as one: where they agree, that entry;
// where they differ, the entry that keeps the chains whole: one a chain runs into is not free, a
// next cluster must be in the volume, in use and the next of no other cluster.
class CMergedFatTable : public IFATTable {
 public:
  CMergedFatTable(std::unique_ptr<IRealFATTable> a, std::unique_ptr<IRealFATTable> b,
                  uint64_t clusterCount)
      : first(std::move(a)), second(std::move(b)), count(clusterCount) {}

  bool Usable() const { return first && second && first->IsLoaded() && second->IsLoaded(); }

  uint32_t GetEntry(uint32_t cluster) override {
    const uint32_t a = first->GetEntry(cluster);
    const uint32_t b = second->GetEntry(cluster);
    if (a == b) return a;
    if (intoCluster.empty()) MapAgreeingLinks();
    return Score(cluster, b) > Score(cluster, a) ? b : a;
  }

 private:
  bool IsNext(uint32_t v) const { return v >= 2 && v < count + 2; }

  // Which clusters a next-cluster entry both copies agree on points at.
  void MapAgreeingLinks() {
    intoCluster.assign(static_cast<size_t>(count + 2), false);
    for (uint64_t c = 2; c < count + 2; ++c) {
      const uint32_t a = first->GetEntry(static_cast<uint32_t>(c));
      if (a == second->GetEntry(static_cast<uint32_t>(c)) && IsNext(a)) intoCluster[a] = true;
    }
  }

  int Score(uint32_t cluster, uint32_t v) const {
    const bool linkedInto = cluster < intoCluster.size() && intoCluster[cluster];
    if (v == 0) return linkedInto ? -2 : 0;
    int score = linkedInto ? 2 : 0;
    if (v >= kFatBadCluster) return score;
    if (!IsNext(v) || v == cluster) return -3;
    // Two chains would meet, or the chain would run into a free cluster.
    if (intoCluster[v]) return score - 2;
    if (first->GetEntry(v) == 0 && second->GetEntry(v) == 0) return score - 1;
    return score + 1;
  }

  std::unique_ptr<IRealFATTable> first;
  std::unique_ptr<IRealFATTable> second;
  uint64_t count;
  std::vector<bool> intoCluster;
};

IRealFATTable* LoadFatCopy(IStorageDevice* device, int kind, uint64_t start, uint32_t sectors,
                           uint64_t clusters) {
  if (kind == kFatKind12) return new CFAT12Table(device, start, sectors, clusters);
  if (kind == kFatKind16) return new CFAT16Table(device, start, sectors, clusters);
  return new CFAT32Table(device, start, sectors, clusters);
}

// A volume formatted larger than its partition, its claim cut where the next volume begins: its
// files' clusters past the cut are read only where that volume leaves them free, and count missing
// all the same, so such a file is partial, never done. So are an older layout's files in the range
// of the newer volume it begins inside (pLiesIn). Returns the files so laid out.
uint64_t PlacePastCut(CFileNode* root, const CSearchedPartitionInfo* p) {
  CPastCutClusters past(p);
  if (root == nullptr || past.Empty()) return 0;
  uint64_t placed = 0;
  std::vector<CFileNode*> stack{root};
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling())
      stack.push_back(c);
    CFATFileProperties* props = FatProps(n);
    if (props == nullptr || (props->GetAttributes() & kAttrDirectory) != 0) continue;
    const std::unique_ptr<IDataRunList> runs(props->GetDataRunList());
    if (auto laid = past.PlaceRuns<CFATDataRunList>(runs.get())) {
      props->SetDataRuns(laid.release());
      ++placed;
    }
  }
  return placed;
}

}  // namespace

void CFatCompleteSearch::BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) {
  if (partitions.empty() || partitions.front() == nullptr || pDevice == nullptr) return;
  if (partitions.front()->GetKind() != kPartitionFAT) return;
  auto* p = static_cast<CFATSearchedPartitionInfo*>(partitions.front());
  pCurrentPartition = p;
  SetCurrentRoot(p);
  if (p->dwSectorsPerCluster == 0) return;
  const uint32_t flags = p->GetFlags();
  const int kind = static_cast<int>(p->dwFileSystemType);
  const uint64_t fatStart = p->GetStartSector() + p->GetReservedSectors();
  IFATTable* fat = nullptr;
  // Whether a FAT of the volume answers: a table of no copy answers every cluster free.
  bool fatRead = false;
  if ((flags & kFatFlagFatsDiffer) != 0) {
    auto merged = std::make_unique<CMergedFatTable>(
        std::unique_ptr<IRealFATTable>(
            LoadFatCopy(pDevice, kind, fatStart, p->GetSectorsPerFAT(), p->GetClusterCount())),
        std::unique_ptr<IRealFATTable>(LoadFatCopy(pDevice, kind, fatStart + p->GetSectorsPerFAT(),
                                                   p->GetSectorsPerFAT(), p->GetClusterCount())),
        p->GetClusterCount());
    if (merged->Usable()) {
      fat = merged.release();
      fatRead = true;
    }
  }
  if (fat == nullptr) {
    CDoubleFATTable* table = CreateFATTable(
        pDevice, fatStart, kind, p->GetSectorsPerFAT(), p->GetClusterCount(),
        (flags & kFatFlagFirstFatTrusted) != 0, (flags & kFatFlagSecondFatTrusted) != 0);
    fatRead = table != nullptr && table->GetCopyInUse() != 0;
    fat = table;
  }
  if (fat == nullptr) return;
  CFatDirectoryWalker::Geometry g;
  g.kind = kind;
  g.start = p->GetStartSector();
  g.sectorsPerCluster = p->dwSectorsPerCluster;
  // The root of a volume whose FATs were located is known where its layout puts it (FAT12/16)
  // or where its directory entries were seen at the first cluster (FAT32).
  const bool located =
      (flags & kFatFlagFatsLocated) != 0 && (kind != kFatKind32 || p->GetRootField() != 0);
  g.fromBoot = (flags & kFatFlagsFromBoot) != 0 || located;
  if (g.fromBoot) {
    if (kind == kFatKind32) {
      g.rootCluster = p->GetRootField();
    } else {
      g.rootStart = static_cast<int64_t>(p->GetStartSector() + p->GetReservedSectors() + 2ull * p->GetSectorsPerFAT());
      g.rootSectors = p->GetRootField();
    }
  }
  g.origin = p->u64StartSector;
  g.totalSectors = p->GetTotalSectors();
  g.clusterCount = p->GetClusterCount();
  CFileSystemNode* root = nullptr;
  {
    CFatDirectoryWalker::Options options;
    options.fatRead = fatRead;
    CFatDirectoryWalker walker(pDevice, g, fat, &stats, nullptr, options);
    root = Build(&walker, p);
  }
  DestroyFATTable(fat);
  if (root == nullptr) return;
  if (const uint64_t placed = PlacePastCut(root, p); placed != 0)
    ReleaseTrace("FAT search: %llu files reach past the volume's cut (partial)",
                 static_cast<unsigned long long>(placed));
  if (pTreeBuilder == nullptr || pTreeBuilder->SetPartitionTree(root, p) == 0) {
    DeleteTree(root);
    return;
  }
  SetCurrentRoot(p);
}

CFileSystemNode* CFatCompleteSearch::Build(CFatDirectoryWalker* walker, CFATSearchedPartitionInfo* p) {
  const CFatDirectoryWalker::Geometry& g = walker->Geo();
  CFileSystemNode* root = MakePartitionRoot(p);
  walker->SetRoot(root, true);
  CFatDirectoryWalker::NodeList subs;
  // With the root known the folders are walked from it down first, so that every folder reached
  // through live entries is read under its own entry (live files stay live wherever their
  // folder's cluster lies); the directory sectors then add what no entry leads to.
  if (g.fromBoot && walker->ParseRootDirectory(&subs)) {
    for (size_t i = 0; i < subs.size() && !walker->Stopped(); ++i) {
      CFATFileProperties* props = FatProps(subs[i]);
      if (props == nullptr || walker->IsVisited(props->GetFirstCluster())) continue;
      if (!walker->ParseDirectory(subs[i], props->GetFirstCluster(), &subs, false)) {
        walker->RetryHighWords(subs[i], &subs);
      }
    }
  }
  subs.clear();

  const uint64_t end = p->GetStartSector() + p->GetTotalSectors();
  uint64_t lower = g.origin;
  const uint64_t rootRoom = 0x20000 / walker->SectorSize();
  if (g.kind != kFatKind32 && !g.fromBoot) lower = g.origin > rootRoom ? g.origin - rootRoom : 0;
  auto from = folderSectors.lower_bound(lower);
  auto to = folderSectors.lower_bound(end);
  const uint32_t spc = g.sectorsPerCluster;
  auto clusterOf = [&](uint64_t s) { return static_cast<uint64_t>((s - g.origin) / spc + 2); };
  auto isClusterStart = [&](uint64_t s) { return (s - g.origin) % spc == 0; };

  for (auto it = from; it != to; ++it) {
    const uint64_t s = it->first;
    const uint32_t d = it->second.dot;
    const uint32_t dd = it->second.dotDot;
    if (s < g.origin) {
      // A run of consecutive root-region sectors is one part of the root directory.
      uint32_t count = 1;
      auto last = it;
      for (auto next = std::next(it); next != to && next->first == s + count && next->first < g.origin; ++next) {
        ++count;
        last = next;
      }
      walker->ParseRootSectors(s, count);
      it = last;
      continue;
    }
    if (d == kNone32 || clusterOf(s) != d || !isClusterStart(s) || walker->IsVisited(d)) continue;
    DebugTrace("Build Cluster %u Sector %" PRId64, d, static_cast<int64_t>(s));
    CFileNode* node = nullptr;
    auto known = walker->Directories().find(d);
    if (known != walker->Directories().end()) {
      node = known->second;
    } else {
      node = MakePlaceholder(d, dd);
      walker->Directories()[d] = node;
    }
    if (!walker->ParseDirectory(node, d, &subs, false)) walker->RetryHighWords(node, &subs);
    subs.clear();
  }

  // Link every directory that has no parent yet.
  CFileNode* lost = nullptr;
  auto lostFolders = [&]() {
    if (lost == nullptr) {
      lost = MakeHelperFolder("Lost Folders", kNone32, kNone32, kNone32, 0);
      root->AddChild(lost);
    }
    return lost;
  };
  for (auto& [cluster, node] : walker->Directories()) {
    if (node == root || node->GetParent() != nullptr) continue;
    CFATFileProperties* props = FatProps(node);
    const uint32_t parentCluster = props != nullptr ? props->GetParentCluster() : kNone32;
    if (parentCluster == kNone32) continue;
    auto parent = walker->Directories().find(parentCluster);
    // A parent inside the node's own subtree would cut both off from the root.
    bool inside = false;
    if (parent != walker->Directories().end()) {
      for (CFileNode* n = parent->second; n != nullptr; n = n->GetParent()) inside = inside || n == node;
    }
    // A live folder reached from the root whose first cluster begins a folder now was read
    // through its chain, every subfolder it lists found there: a folder naming its cluster as
    // parent that it does not list belongs to a deleted folder whose first cluster the live one
    // took since. (A live folder whose first cluster is damaged keeps the subfolders naming it.)
    if (parent != walker->Directories().end() && parent->second != root &&
        LiveFromRoot(parent->second, root) && parentCluster >= 2) {
      auto first = folderSectors.find(g.origin + (uint64_t{parentCluster} - 2) * spc);
      if (first != folderSectors.end() && first->second.dot == parentCluster) inside = true;
    }
    if (parent != walker->Directories().end() && !inside) {
      parent->second->AddChild(node);
      node->SetParentId(parent->second->GetId());
    } else {
      lostFolders()->AddChild(node);
      node->SetParentId(kNone32);
    }
  }
  // Directories without any parent cluster (placeholders of nothing) still need a place.
  for (auto& [cluster, node] : walker->Directories()) {
    if (node != root && node->GetParent() == nullptr) lostFolders()->AddChild(node);
  }
  lostFolders();

  // Directory clusters no walk reached: later clusters of folders whose chain is lost.
  std::vector<uint8_t> buffer(static_cast<size_t>(spc) * walker->SectorSize());
  for (auto it = folderSectors.lower_bound(g.origin); it != to; ++it) {
    const uint64_t s = it->first;
    if (it->second.dot != kNone32 || !isClusterStart(s)) continue;
    const uint64_t c = clusterOf(s);
    if (!walker->InVolume(c) || walker->IsVisited(static_cast<uint32_t>(c))) continue;
    // A cluster of a live file's chain holds that file's bytes: entries there are a volume image
    // kept as a file (a card's root folder), not a lost folder of this volume.
    if (c - 2 < walker->UsedClusters().size() && walker->UsedClusters()[c - 2]) continue;
    if (pDevice->ReadSectors(buffer.data(), static_cast<int64_t>(s), spc) == 0) continue;
    walker->MarkVisited(static_cast<uint32_t>(c));
    DebugTrace("Build Lost Cluster %u Sector %" PRId64, static_cast<uint32_t>(c), static_cast<int64_t>(s));
    CFileNode* holder = MakePlaceholder(kNone32, kNone32);
    lostFolders()->AddChild(holder);
    CFatDirectoryWalker::NodeList list;
    CFatDirectoryWalker::NodeList own;
    walker->ParseEntries(buffer.data(), static_cast<uint32_t>(buffer.size()), holder, &list, &subs, &own, true);
    // Entries listed from it: a folder's cluster (a file's last bytes and zeros list nothing).
    if (holder->GetFirstChild() != nullptr)
      walker->MarkLostFolderCluster(static_cast<uint32_t>(c), holder);
    subs.clear();
  }

  // Folders are the known directories, the clusters read as lost ones, "Lost Folders" and the root.
  const size_t folders = walker->Directories().size() + walker->VisitedCount() + 2;
  MergePlaceholders(PlaceholderHolders(walker->Directories(), root, folders),
                    &walker->Directories());
  walker->SettleOverlaps();
  walker->LogSummary();
  usedClusters = walker->UsedClusters();
  return root;
}

CPartitionClusterUse CFatCompleteSearch::GetClusterUse(CSearchedPartitionInfo* p) {
  if (p == nullptr || pRawResultStore == nullptr || pTreeBuilder == nullptr ||
      pRawResultStore->GetCount() == 0) {
    return {};
  }
  if (p->dwSectorsPerCluster == 0) return {};
  const uint64_t start = p->GetKind() == kPartitionFAT ? static_cast<CFATSearchedPartitionInfo*>(p)->GetStartSector()
                                                      : p->u64AreaStart;
  const uint64_t end = start + p->GetTotalSectors();
  const uint64_t clusters = end > p->u64StartSector ? (end - p->u64StartSector) / p->dwSectorsPerCluster : 0;
  CPartitionClusterUse out;
  out.usedClusters = std::make_unique<CClusterUseBitMap>(
      CClusterUseInfo(&usedClusters, p->u64StartSector, p->dwSectorsPerCluster, clusters));
  out.device = pDevice;
  return out;
}
