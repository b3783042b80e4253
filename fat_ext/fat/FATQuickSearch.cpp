#include "fat_ext/fat/FATQuickSearch.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/scan/RecycleBin.h"
#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATDirEntry.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "fat_ext/fat/FATTable.h"
#include "model/nodes/FileNode.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/SearcherFactories.h"
#include "model/scan/TreeBuilder.h"
#include "ntfs/NTFSFileDataReader.h"
#include "platform/FileTime.h"
#include "platform/Ini.h"
#include "platform/Log.h"
#include "platform/ProgramDir.h"
#include "raw/RawAnalyser.h"
#include "model/scan/RawFileInfo.h"
#include "storage/StorageDevice.h"

namespace {

constexpr uint32_t kReadSectors = 128;
constexpr uint32_t kMaxCarry = 1023;
constexpr uint64_t kBlock = 0x10000;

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

uint64_t CeilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : a / b + (a % b != 0 ? 1 : 0); }

// Lines per kind of skipped or doubtful entry; a hostile folder must not flood the log.
constexpr uint64_t kLoggedPerKind = 100;

// The node's path below the volume's root, for log lines.
std::string PathOf(CFileNode* node) {
  std::vector<const char*> names;
  for (CFileNode* n = node; n != nullptr && n->GetParent() != nullptr; n = n->GetParent()) {
    IFileProperties* p = n->GetProperties();
    names.push_back(p != nullptr && p->GetName() != nullptr ? p->GetName() : "?");
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += std::string("/") + *it;
  return path;  // empty for the root
}

// Whether the bytes hold an end-of-folder entry (first byte 0) in a 32-byte slot.
bool HoldsEndOfFolder(const uint8_t* bytes, size_t len) {
  for (size_t at = 0; at + 32 <= len; at += 32) {
    if (bytes[at] == 0) return true;
  }
  return false;
}

}  // namespace

// The walk of one volume: a value on the stack of Search. Its nodes form its own tree; the
// builder receives clones, and the walker deletes its tree before it goes.
class CFATVolumeWalker {
 public:
  struct Geometry {
    int kind = kFatKindUnknown;
    uint32_t sectorsPerCluster = 1;
    uint32_t sectorSize = 512;
    uint64_t dataStart = 0;
    uint64_t totalSectors = 0;
    uint32_t lastCluster = 1;  // highest data cluster; clusters 2 .. lastCluster exist
    uint64_t rootStart = 0;
    uint32_t rootSectors = 0;
    uint32_t rootCluster = 0;
  };

  CFATVolumeWalker(CFATQuickSearch* owner, IStorageDevice* device, const Geometry& geometry, IFATTable* fat);
  ~CFATVolumeWalker();
  CFATVolumeWalker(const CFATVolumeWalker&) = delete;
  CFATVolumeWalker& operator=(const CFATVolumeWalker&) = delete;

  // 0, or kFatQuickRootUnreadable.
  uint32_t Run();

 private:
  using NodeList = std::list<CFileNode*>;

  uint64_t ClusterToSector(uint32_t cluster) const {
    return geo.dataStart + static_cast<uint64_t>(cluster - 2) * geo.sectorsPerCluster;
  }
  bool InVolume(uint64_t cluster) const { return cluster >= 2 && cluster <= geo.lastCluster; }
  bool ContinueScan();
  void ReportProgress(uint64_t done, uint64_t total);
  CFileSystemNode* CreateRootNode();
  void ReportEntryNode(CFileNode* node);
  bool ReadRootDirectory(CFileSystemNode* root, NodeList& work);
  bool ReadDirectory(CFileNode* dir, uint32_t firstCluster, NodeList& work, bool isRoot);
  int32_t ParseDirectoryBuffer(const uint8_t* buf, uint32_t len, CFileNode* dir, NodeList& work, NodeList& dirs,
                               NodeList& files, std::vector<std::unique_ptr<CFileNode, void (*)(CFileNode*)>>& owned);
  CFileNode* MakeNode(const uint8_t* buf, int32_t longStart, uint32_t offset, bool inDeletedDir,
                      uint32_t parentCluster, uint32_t firstCluster);
  CFATDataRunList* BuildRunList(uint32_t firstCluster, uint64_t size);
  int32_t CompareDirectoryEntries(IFileProperties* existing, IFileProperties* added);
  bool IsAncestorOrSelf(CFileNode* candidate, CFileNode* node) const;
  bool InRecycleBin(CFileNode* dir);
  void Revise(CFileNode* dir, NodeList& neighbours);
  bool IsKnownHeaderCluster(uint32_t cluster);
  bool ClusterTakenByAnotherChain(uint32_t cluster, uint64_t size);
  void NoteSkipped(uint64_t* count, const char* what, CFileNode* dir, const char* name, uint64_t value);
  void DeleteTree();

  CFATQuickSearch* owner;
  IStorageDevice* device;
  Geometry geo;
  IFATTable* fat;
  uint32_t state = 0;
  std::map<uint32_t, CFileNode*> directories;
  std::unordered_set<uint32_t> visited;
  NodeList deferred;
  CFileSystemNode* root = nullptr;
  std::vector<uint8_t> headerBuffer;
  std::vector<IRawFileAnalyser*> analysers;
  bool revise = false;
  uint32_t lastPercent = 1;
  uint64_t volumeBytes = 0;
  // Whether each directory read so far lies in a recycle bin, so that no folder walks up to the
  // root again; emptied whenever a directory node is replaced (its subtree moves).
  std::unordered_map<CFileNode*, bool> recycleBinCache;
  // Calendar seconds by DOS date and time (high and low half), for the life of one walk: the C
  // library's conversion looks the time zone up again on every call.
  std::unordered_map<uint32_t, int64_t> calendarSeconds;
  bool CreationSeconds(uint64_t fileTime, int64_t* pSeconds);
};

CFATVolumeWalker::CFATVolumeWalker(CFATQuickSearch* o, IStorageDevice* d, const Geometry& g, IFATTable* f)
    : owner(o), device(d), geo(g), fat(f) {
  volumeBytes = geo.totalSectors * geo.sectorSize;
  if (geo.kind == kFatKind32) {
    const std::string config = GetModuleDir() + "Config.dat";
    revise = GetPrivateProfileIntA("register", "bRevise", 1, config.c_str()) != 0;
    if (revise) {
      if (CRawAnalyserList* list = GetRawAnalyserList()) {
        analysers.assign(list->GetList().begin(), list->GetList().end());
      }
    }
  }
}

CFATVolumeWalker::~CFATVolumeWalker() { DeleteTree(); }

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
  node->SetFileSystemInfo(static_cast<int64_t>(geo.dataStart), geo.sectorsPerCluster);
  node->SetFileSystemType(static_cast<uint32_t>(geo.kind));
  node->SetId(0);
  return node;
}

void CFATVolumeWalker::ReportEntryNode(CFileNode* node) {
  IDirecotryTreeBuilder* builder = owner->pTreeBuilder;
  if (builder == nullptr || node == nullptr) return;
  CFileNode* clone = node->Clone();
  if (clone == nullptr) return;
  uint32_t error = 0;
  if (builder->AddFoundEntry(clone, kEntryFAT, &error) == 0) {
    CFileNode::DeleteNode(clone);
    return;
  }
  ++owner->stats.entriesReported;
}

uint32_t CFATVolumeWalker::Run() {
  ReportProgress(0, 100);
  if (!ContinueScan()) {
    state = 2;
    return 0;
  }
  deferred.clear();
  root = CreateRootNode();
  if (root == nullptr) return kFatQuickRootUnreadable;
  if (owner->pTreeBuilder != nullptr) {
    CFileNode* clone = root->Clone();
    if (clone != nullptr && owner->pTreeBuilder->AddRootNode(static_cast<CFileSystemNode*>(clone)) == 0) {
      CFileNode::DeleteNode(clone);
    }
  }
  owner->partition.u64StartSector = geo.dataStart;
  owner->partition.dwSectorsPerCluster = geo.sectorsPerCluster;

  uint32_t result = 0;
  NodeList work;
  if (!ReadRootDirectory(root, work)) {
    ReleaseTrace("FAT root directory unreadable or refused; nothing listed");
    result = kFatQuickRootUnreadable;
  } else {
    uint64_t count = 1;
    while (!work.empty()) {
      ++count;
      const uint64_t percent = count * 100 / (count + work.size());
      if (percent > lastPercent) {
        lastPercent = static_cast<uint32_t>(percent);
        ReportProgress(percent, 100);
      }
      if (!ContinueScan()) {
        state = 2;
        break;
      }
      CFileNode* dir = work.front();
      work.pop_front();
      if (dir->GetFirstChild() != nullptr) continue;
      CFATFileProperties* properties = FatProperties(dir);
      const uint32_t recorded = properties->GetFirstCluster();
      if (ReadDirectory(dir, recorded, work, false)) continue;
      if (state == 2) break;
      if (geo.kind != kFatKind32 || !IsDeletedNode(dir)) continue;
      // Deletion may have cleared the high word of the first cluster: try the blocks above.
      const uint64_t tries = (recorded >> 16) + 50;
      for (uint64_t i = 1; i < tries; ++i) {
        const uint64_t candidate = recorded + i * kBlock;
        if (!InVolume(candidate)) break;
        if (CFATDataRunList* runs = BuildRunList(static_cast<uint32_t>(candidate), properties->GetSize())) {
          properties->SetDataRuns(runs);
        }
        if (ReadDirectory(dir, static_cast<uint32_t>(candidate), work, false)) break;
        if (state == 2) break;
      }
      if (state == 2) break;
    }
  }
  for (CFileNode* node : deferred) ReportEntryNode(node);
  deferred.clear();
  DeleteTree();
  const FatQuickSearchStats& st = owner->stats;
  if (st.deletedFoldersReadInPart != 0) {
    ReleaseTrace("Deleted folders read in part: %llu (the complete scan may find more of their files)",
                 static_cast<unsigned long long>(st.deletedFoldersReadInPart));
  }
  if (st.droppedPastVolumeEnd != 0) {
    ReleaseTrace("Entries not listed, their first cluster past the volume's end: %llu",
                 static_cast<unsigned long long>(st.droppedPastVolumeEnd));
  }
  if (st.largerThanVolume != 0) {
    ReleaseTrace("Files whose size exceeds the volume: %llu",
                 static_cast<unsigned long long>(st.largerThanVolume));
  }
  return result;
}

bool CFATVolumeWalker::ReadRootDirectory(CFileSystemNode* rootNode, NodeList& work) {
  if (geo.kind == kFatKind32) return ReadDirectory(rootNode, geo.rootCluster, work, true);
  if (geo.rootSectors == 0) return false;
  std::unique_ptr<uint8_t[]> buffer(
      new (std::nothrow) uint8_t[static_cast<size_t>(geo.rootSectors) * geo.sectorSize]);
  if (!buffer) return false;
  if (device->ReadSectors(buffer.get(), static_cast<int64_t>(geo.rootStart), geo.rootSectors) == 0) return false;
  NodeList dirs;
  NodeList files;
  std::vector<std::unique_ptr<CFileNode, void (*)(CFileNode*)>> owned;
  ++owner->stats.directoriesRead;
  return ParseDirectoryBuffer(buffer.get(), geo.rootSectors * geo.sectorSize, rootNode, work, dirs, files, owned) >= 0;
}

bool CFATVolumeWalker::ReadDirectory(CFileNode* dir, uint32_t firstCluster, NodeList& work, bool isRoot) {
  const uint32_t runLimit = std::max(kReadSectors, geo.sectorsPerCluster);
  const size_t room = static_cast<size_t>(runLimit) * geo.sectorSize;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[room + kMaxCarry + 1]);
  if (!buffer) return false;
  NodeList dirs;
  NodeList files;
  std::vector<std::unique_ptr<CFileNode, void (*)(CFileNode*)>> owned;
  uint32_t carried = 0;
  bool first = true;
  bool endOfFolder = false;
  uint32_t c = firstCluster;
  while (c != 0 && c < kFatEndOfChain) {
    if (!InVolume(c)) break;
    uint32_t count = 1;
    while (static_cast<uint64_t>(count) * geo.sectorsPerCluster < runLimit) {
      const uint32_t e = fat->GetEntry(c + count - 1);
      if (e != c + count || !InVolume(e)) break;
      ++count;
    }
    // count * sectors per cluster may pass 128 by less than one cluster; room covers it.
    if (count > 1 && static_cast<uint64_t>(count) * geo.sectorsPerCluster > runLimit) --count;
    const uint32_t next = fat->GetEntry(c + count - 1);
    if (!ContinueScan()) {
      state = 2;
      return false;
    }
    if (visited.count(c) != 0) return false;  // a loop, or a directory read twice
    const uint32_t sectors = count * geo.sectorsPerCluster;
    if (device->ReadSectors(buffer.get() + carried, static_cast<int64_t>(ClusterToSector(c)), sectors) == 0) break;
    for (uint32_t i = 0; i < count; ++i) visited.insert(c + i);
    if (first) {
      const CFATDirEntry dot(buffer.get());
      const CFATDirEntry dotDot(buffer.get() + 32);
      const bool dots = dot.IsDotEntry() && dotDot.IsDotDotEntry();
      if (isRoot ? (dot.IsDotEntry() || dotDot.IsDotDotEntry()) : !dots) return false;
      first = false;
      ++owner->stats.directoriesRead;
    }
    const uint32_t len = carried + sectors * geo.sectorSize;
    if (!endOfFolder) endOfFolder = HoldsEndOfFolder(buffer.get() + carried, len - carried);
    const int32_t used = ParseDirectoryBuffer(buffer.get(), len, dir, work, dirs, files, owned);
    if (used < 0) break;
    const uint32_t rest = len - static_cast<uint32_t>(used);
    carried = 0;
    if (rest != 0 && rest <= kMaxCarry) {
      ReleaseTrace("Found unproessed buffer, lengh:%u bytes", rest);
      std::memmove(buffer.get(), buffer.get() + used, rest);
      carried = rest;
    }
    c = next;
  }
  if (first) return false;  // nothing was read: not a directory here
  // Deletion frees a folder's chain: when its last cluster read has no end-of-folder entry and
  // the chain did not end there, later clusters may hold more entries than were listed.
  if (!isRoot && !endOfFolder && c < kFatEndOfChain && IsDeletedNode(dir)) {
    ++owner->stats.deletedFoldersReadInPart;
    ReleaseTrace("Deleted folder read in part (its first clusters are full, the rest of its chain is lost): %s",
                 PathOf(dir).c_str());
  }
  if (revise) {
    for (CFileNode* node : dirs) {
      if (node != nullptr) files.push_back(node);
    }
    Revise(dir, files);
  }
  return true;
}

CFileNode* CFATVolumeWalker::MakeNode(const uint8_t* buf, int32_t longStart, uint32_t offset, bool inDeletedDir,
                                      uint32_t parentCluster, uint32_t firstCluster) {
  const uint8_t* start = longStart >= 0 ? buf + longStart : buf + offset;
  const uint32_t len = longStart >= 0 ? offset + 32 - static_cast<uint32_t>(longStart) : 32;
  CFATFileProperties* properties = ParseFATEntrySet(start, len);
  if (properties == nullptr) return nullptr;
  if (inDeletedDir) properties->SetState(kStateDeleted);
  properties->SetParentCluster(parentCluster);
  properties->SetFirstCluster(firstCluster);
  CFileNode* node = CFileNode::Create();
  if (node == nullptr) {
    properties->Release();
    return nullptr;
  }
  node->SetProperties(properties);
  return node;
}

int32_t CFATVolumeWalker::ParseDirectoryBuffer(const uint8_t* buf, uint32_t len, CFileNode* dir, NodeList& work,
                                               NodeList& dirs, NodeList& files,
                                               std::vector<std::unique_ptr<CFileNode, void (*)(CFileNode*)>>& owned) {
  CFATFileProperties* dirProperties = FatProperties(dir);
  const bool dirDeleted = IsDeletedNode(dir);
  const uint32_t parentCluster = dirProperties != nullptr ? dirProperties->GetFirstCluster() : 0;
  const bool inRecycleBin = InRecycleBin(dir);
  std::list<CFileNode*> pending;
  int32_t longStart = -1;
  uint32_t dots = 0;
  for (uint32_t offset = 0; offset + 32 <= len; offset += 32) {
    const uint8_t* raw = buf + offset;
    const CFATDirEntry entry(raw);
    if (!entry.IsValid(false)) {
      longStart = -1;
      continue;
    }
    if (entry.IsLongNameEntry()) {
      if (longStart < 0) longStart = static_cast<int32_t>(offset);
      continue;
    }
    if (entry.IsVolumeLabel()) {
      if (!entry.IsDeleted() && root != nullptr) root->SetVolumeLabel(entry.GetShortName(true).c_str());
      longStart = -1;
      continue;
    }
    if (raw[0] == '.') {
      longStart = -1;
      if (dots >= 2) return -1;
      ++dots;
      continue;
    }
    const uint32_t firstCluster = entry.GetFirstCluster();
    if (!entry.IsDeleted() && !entry.IsDirectory() && !dirDeleted) {
      if (revise) {
        if (CFileNode* candidate = MakeNode(buf, longStart, offset, false, parentCluster, firstCluster)) {
          owned.emplace_back(candidate, &CFileNode::DeleteNode);
          files.push_back(candidate);
        }
      }
      longStart = -1;
      continue;
    }
    if (entry.IsDirectory() && !entry.IsDeleted() && revise) {
      if (CFileNode* candidate = MakeNode(buf, longStart, offset, dirDeleted, parentCluster, firstCluster)) {
        owned.emplace_back(candidate, &CFileNode::DeleteNode);
        dirs.push_back(candidate);
      }
    }
    // Clusters 0 and 1 and clusters past the end hold no data; the parent's own cluster is
    // the directory itself.
    if (!InVolume(firstCluster) || firstCluster == parentCluster) {
      if (firstCluster > geo.lastCluster) {
        const uint32_t setLength = longStart >= 0 ? offset + 32 - static_cast<uint32_t>(longStart) : 32;
        CFATFileProperties* named = ParseFATEntrySet(longStart >= 0 ? buf + longStart : raw, setLength);
        NoteSkipped(&owner->stats.droppedPastVolumeEnd, "Entry not listed, its first cluster past the volume's end",
                    dir, named != nullptr ? named->GetName() : "?", firstCluster);
        if (named != nullptr) named->Release();
      }
      longStart = -1;
      continue;
    }
    CFileNode* node = MakeNode(buf, longStart, offset, dirDeleted, parentCluster, firstCluster);
    longStart = -1;
    if (node == nullptr) continue;
    IFileProperties* properties = node->GetProperties();
    if (entry.IsDirectory()) {
      DebugTrace("Find directory: %s at cluster :%x, parent :%x", properties->GetName(), firstCluster, parentCluster);
      auto found = directories.find(firstCluster);
      if (found != directories.end()) {
        CFileNode* existing = found->second;
        // Replacing an ancestor of this very directory would hang the tree on itself.
        if (CompareDirectoryEntries(existing->GetProperties(), properties) < 0 && !IsAncestorOrSelf(existing, dir)) {
          if (CFileNode* parent = existing->GetParent()) parent->RemoveChild(existing);
          while (CFileNode* child = existing->GetFirstChild()) {
            existing->RemoveChild(child);
            node->AddChild(child);
          }
          work.remove(existing);
          dirs.remove(existing);
          files.remove(existing);
          pending.remove(existing);
          deferred.remove(existing);
          ReleaseTrace("Discard a directory named %s, cur: %x, parent:%x", existing->GetProperties()->GetName(),
                       firstCluster, FatProperties(existing)->GetParentCluster());
          directories.erase(found);
          recycleBinCache.clear();
          CFileNode::DeleteNode(existing);
        } else {
          ReleaseTrace("Discard a directory named %s, cur:%x, parent:%x", properties->GetName(), firstCluster,
                       parentCluster);
          CFileNode::DeleteNode(node);
          continue;
        }
      }
      directories[firstCluster] = node;
      work.push_back(node);
      if (IsDeletedNode(node)) dirs.push_back(node);
    } else {
      DebugTrace("Found a File %s!", properties->GetName());
      CFATDataRunList* runs = BuildRunList(firstCluster, properties->GetSize());
      if (runs == nullptr) {
        DebugTrace("Failed build Datarun list!");
        CFileNode::DeleteNode(node);
        continue;
      }
      FatProperties(node)->SetDataRuns(runs);
      if (IsDeletedNode(node)) files.push_back(node);
      if (properties->GetSize() > volumeBytes) {
        NoteSkipped(&owner->stats.largerThanVolume, "File larger than the volume",
                    dir, properties->GetName(), properties->GetSize());
      }
    }
    dir->AddChild(node);
    if (inRecycleBin) {
      if (CFileNode* partner = FindRecycleBinPartner(&pending, node)) {
        if (IsRecycleBinIndexFile(partner)) {
          RestoreRecycledFileName(device, node, partner);
        } else {
          RestoreRecycledFileName(device, partner, node);
        }
      }
    }
    node->SetParentId(dir->GetId());
    node->SetId(firstCluster);
    if (entry.IsDirectory() && IsDeletedNode(node)) {
      deferred.push_back(node);
    } else {
      ReportEntryNode(node);
    }
  }
  if (longStart >= 0) {
    ReleaseTrace("Unporcessed long file name directory entry at %d", longStart);
    return longStart;
  }
  return static_cast<int32_t>(len);
}

bool CFATVolumeWalker::InRecycleBin(CFileNode* dir) {
  // Up to the nearest directory already known, then down again filling in the ones passed.
  std::vector<CFileNode*> path;
  bool inside = false;
  for (CFileNode* n = dir; n != nullptr; n = n->GetParent()) {
    auto known = recycleBinCache.find(n);
    if (known != recycleBinCache.end()) {
      inside = known->second;
      break;
    }
    path.push_back(n);
  }
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    inside = inside || IsRecycleBinFolder(*it) != 0;
    recycleBinCache[*it] = inside;
  }
  return inside;
}

void CFATVolumeWalker::NoteSkipped(uint64_t* count, const char* what, CFileNode* dir, const char* name,
                                   uint64_t value) {
  if (++*count <= kLoggedPerKind) {
    ReleaseTrace("%s: %s/%s (%llu)", what, PathOf(dir).c_str(), name != nullptr ? name : "?",
                 static_cast<unsigned long long>(value));
  }
}

bool CFATVolumeWalker::IsAncestorOrSelf(CFileNode* candidate, CFileNode* node) const {
  for (CFileNode* n = node; n != nullptr; n = n->GetParent()) {
    if (n == candidate) return true;
  }
  return false;
}

int32_t CFATVolumeWalker::CompareDirectoryEntries(IFileProperties* existing, IFileProperties* added) {
  return CompareFatDirectoryEntries(existing, added);
}

CFATDataRunList* CFATVolumeWalker::BuildRunList(uint32_t firstCluster, uint64_t size) {
  return BuildDeletedRuns(fat, firstCluster, size, static_cast<uint64_t>(geo.sectorsPerCluster) * geo.sectorSize,
                          geo.lastCluster);
}

bool CFATVolumeWalker::IsKnownHeaderCluster(uint32_t cluster) {
  if (!InVolume(cluster)) return false;
  const auto ask = [](void* context, const uint8_t* data, size_t) {
    for (IRawFileAnalyser* analyser : *static_cast<std::vector<IRawFileAnalyser*>*>(context)) {
      CRawFileInfo scratch;
      if (analyser != nullptr && analyser->MatchHeader(data, &scratch) != 0) return true;
    }
    return false;
  };
  return FatClusterHasKnownHeader(device, ClusterToSector(cluster), geo.sectorsPerCluster, geo.sectorSize,
                                  &headerBuffer, ask, &analysers);
}

void CFATVolumeWalker::Revise(CFileNode* dir, NodeList& neighbourNodes) {
  // Every node of the walk is of the volume's type; asking the node would walk to the root.
  if (geo.kind != kFatKind32) return;
  CFATFileProperties* dirProperties = FatProperties(dir);
  if (dirProperties == nullptr || dirProperties->GetFirstCluster() >= kBlock) return;
  const uint64_t clusterBytes = static_cast<uint64_t>(geo.sectorsPerCluster) * geo.sectorSize;
  std::vector<FatNeighbour> neighbours;
  bool built = false;
  for (CFileNode* child = dir->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
    CFATFileProperties* properties = FatProperties(child);
    if (properties == nullptr || properties->GetState() != kStateDeleted || IsDirectoryNode(child)) continue;
    const uint32_t recorded = properties->GetFirstCluster();
    if ((recorded >> 16) != 0) continue;  // the high word survived: nothing to estimate
    if (!built) {
      for (CFileNode* n : neighbourNodes) {
        CFATFileProperties* p = FatProperties(n);
        if (p == nullptr) continue;
        FatNeighbour item;
        item.deleted = (p->GetState() & kStateDeleted) != 0;
        item.directory = (p->GetAttributes() & kAttrDirectory) != 0;
        item.firstCluster = p->GetFirstCluster();
        item.size = p->GetSize();
        FILETIME t = 0;
        p->GetCreationTime(&t);
        item.timeValid = CreationSeconds(t, &item.seconds);
        neighbours.push_back(item);
      }
      built = true;
    }
    FILETIME created = 0;
    properties->GetCreationTime(&created);
    int64_t seconds = 0;
    const bool valid = CreationSeconds(created, &seconds);
    const uint64_t estimate =
        EstimateFatFirstCluster(neighbours, properties->GetSize(), recorded, valid, seconds, clusterBytes);
    // An estimate outside the volume says nothing: the recorded runs stay.
    if (estimate == recorded || !InVolume(estimate)) continue;
    // Neighbours only suggest a block; moving a file needs evidence that its entry is wrong:
    // another chain runs through the recorded cluster, or the estimated cluster begins with a
    // known header where the recorded one does not. Without it the entry is taken at its word.
    if (!ClusterTakenByAnotherChain(recorded, properties->GetSize()) &&
        !(IsKnownHeaderCluster(static_cast<uint32_t>(estimate)) && !IsKnownHeaderCluster(recorded))) {
      ++owner->stats.revisionsDeclined;
      continue;
    }
    if (CFATDataRunList* runs = BuildRunList(static_cast<uint32_t>(estimate), properties->GetSize())) {
      properties->SetDataRuns(runs);
      ++owner->stats.revised;
    }
  }
}

bool CFATVolumeWalker::ClusterTakenByAnotherChain(uint32_t cluster, uint64_t size) {
  return FatClusterTakenByAnotherChain(fat, cluster, size, static_cast<uint64_t>(geo.sectorsPerCluster) * geo.sectorSize,
                                       geo.lastCluster);
}

bool CFATVolumeWalker::CreationSeconds(uint64_t fileTime, int64_t* pSeconds) {
  constexpr int64_t kNone = INT64_MIN;
  uint16_t date = 0;
  uint16_t time = 0;
  if (fileTime == 0 || !nvk::time::FileTimeToDosDateTime(fileTime, &date, &time)) return false;
  const uint32_t key = (static_cast<uint32_t>(date) << 16) | time;
  auto found = calendarSeconds.find(key);
  if (found == calendarSeconds.end()) {
    int64_t seconds = 0;
    found = calendarSeconds.emplace(key, DosCalendarSeconds(date, time, &seconds) ? seconds : kNone).first;
  }
  if (found->second == kNone) return false;
  *pSeconds = found->second;
  return true;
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
  directories.clear();
  recycleBinCache.clear();
}

CFATDataRunList* BuildDeletedRuns(IFATTable* fat, uint32_t firstCluster, uint64_t size, uint64_t clusterBytes,
                                  uint32_t lastCluster) {
  if (fat == nullptr || size == 0 || clusterBytes == 0 || firstCluster < 2 || firstCluster > lastCluster) {
    return nullptr;
  }
  auto* runs = new (std::nothrow) CFATDataRunList();
  if (runs == nullptr) return nullptr;
  // A deleted file's chain is gone: its clusters are taken to follow each other, skipping
  // the ones marked bad. Whole stretches between bad marks become one run each.
  uint64_t needed = CeilDiv(size, clusterBytes);
  uint64_t c = firstCluster;
  while (needed > 0 && c <= lastCluster) {
    const uint64_t end = std::min<uint64_t>(c + needed, uint64_t{lastCluster} + 1);
    const uint64_t bad = fat->FindBadCluster(c, end);
    if (bad > c) {
      runs->AddRun(CDataRun{static_cast<int64_t>(c - 2), static_cast<int64_t>(bad - c)});
      needed -= bad - c;
    }
    c = bad < end ? bad + 1 : end;
  }
  if (runs->GetRunCount() == 0) {
    delete runs;
    return nullptr;
  }
  return runs;
}

int32_t CompareFatDirectoryEntries(IFileProperties* existing, IFileProperties* added) {
  const uint8_t a = existing->GetState();
  const uint8_t b = added->GetState();
  const bool aHeld = (a & 8) != 0;
  const bool bHeld = (b & 8) != 0;
  if (aHeld) return bHeld ? 0 : -1;
  if ((a & kStateDeleted) != 0) {
    if (bHeld) return 1;
    if ((b & kStateDeleted) == 0) return -1;
    FILETIME ta = 0;
    FILETIME tb = 0;
    existing->GetWriteTime(&ta);
    added->GetWriteTime(&tb);
    return ta < tb ? -1 : 1;
  }
  if ((b & kStateDeleted) != 0 || bHeld) return 1;
  ReleaseTrace("Some thing must be wrong!\t\t\t\t\t\t\tWe found two undeleted directory got the same first cluster number!");
  return 0;
}

bool FatClusterTakenByAnotherChain(IFATTable* fat, uint32_t cluster, uint64_t size, uint64_t clusterBytes,
                                   uint32_t lastCluster) {
  if (fat == nullptr || fat->GetEntry(cluster) == 0) return false;
  // A chain that starts here and runs exactly the file's length is the file's own, left
  // allocated (an entry inside a deleted folder whose clusters were never freed).
  const uint64_t needed = CeilDiv(size, clusterBytes);
  uint32_t c = cluster;
  for (uint64_t n = 1; n <= needed; ++n) {
    const uint32_t next = fat->GetEntry(c);
    if (next >= kFatEndOfChain) return n != needed;
    if (next < 2 || next > lastCluster) return true;
    c = next;
  }
  return true;
}

bool FatClusterHasKnownHeader(IStorageDevice* device, uint64_t sector, uint32_t sectorsPerCluster,
                              uint32_t sectorSize, std::vector<uint8_t>* buffer, FatHeaderMatcher matches,
                              void* context) {
  if (device == nullptr || buffer == nullptr || sectorsPerCluster == 0) return false;
  const size_t clusterBytes = static_cast<size_t>(sectorsPerCluster) * sectorSize;
  // Analysers may look at the whole first cluster; a short read leaves zeros behind.
  buffer->assign(clusterBytes + 1, 0);
  if (device->ReadSectors(buffer->data(), static_cast<int64_t>(sector), sectorsPerCluster) == 0) {
    std::fill(buffer->begin(), buffer->end(), 0);
  }
  if (matches != nullptr && matches(context, buffer->data(), clusterBytes)) return true;
  return IsPEImage(buffer->data(), clusterBytes);
}

bool FatCreationSeconds(uint64_t fileTime, int64_t* pSeconds) {
  uint16_t date = 0;
  uint16_t time = 0;
  if (fileTime == 0 || !nvk::time::FileTimeToDosDateTime(fileTime, &date, &time)) return false;
  return DosCalendarSeconds(date, time, pSeconds);
}

bool DosCalendarSeconds(uint16_t date, uint16_t time, int64_t* pSeconds) {
  std::tm tm{};
  tm.tm_year = 80 + (date >> 9);
  tm.tm_mon = ((date >> 5) & 0x0F) - 1;
  tm.tm_mday = date & 0x1F;
  tm.tm_hour = time >> 11;
  tm.tm_min = (time >> 5) & 0x3F;
  tm.tm_sec = (time & 0x1F) * 2;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  *pSeconds = static_cast<int64_t>(t);
  return true;
}

uint64_t EstimateFatFirstCluster(const std::vector<FatNeighbour>& neighbours, uint64_t size, uint64_t cluster,
                                 bool timeValid, int64_t t0, uint64_t clusterBytes) {
  if ((cluster >> 16) != 0 || clusterBytes == 0) return cluster;
  const uint64_t low = cluster & 0xFFFF;
  bool haveDeleted = false;
  uint64_t cd = 0;
  uint64_t sd = 0;
  int64_t held = 0;
  uint64_t largest = 0;
  uint64_t end = 0;
  bool haveBefore = false;
  bool haveAfter = false;
  uint64_t hB = 0, cB = 0, sB = 0, eB = 0, hA = 0;
  int64_t dB = t0;
  int64_t dA = t0;
  for (const FatNeighbour& n : neighbours) {
    if (n.size / 10 > 419430400ull) continue;
    if (n.deleted) {
      // Times without a DOS form take no part in choosing.
      if (!n.timeValid || !timeValid) continue;
      if (!haveDeleted) {
        haveDeleted = true;
        held = n.seconds;
        cd = n.firstCluster;
        sd = n.size;
      } else if (n.seconds <= t0 && t0 - n.seconds <= held) {
        held = t0 - n.seconds;
        cd = n.firstCluster;
        sd = n.size;
      }
      continue;
    }
    const uint64_t c = n.firstCluster;
    const uint64_t clusters = n.directory ? 0 : CeilDiv(n.size, clusterBytes);
    if (c > largest) {
      largest = c;
      end = c + clusters;
    }
    if (!n.timeValid || !timeValid) continue;
    if (n.seconds <= t0) {
      const int64_t d = t0 - n.seconds;
      if (d <= dB) {
        haveBefore = true;
        dB = d;
        hB = c >> 16;
        cB = c;
        sB = n.directory ? 0 : n.size;
        eB = cB + CeilDiv(sB, clusterBytes);
      }
    } else {
      const int64_t d = n.seconds - t0;
      if (d <= dA) {
        haveAfter = true;
        dA = d;
        hA = c >> 16;
      }
    }
  }
  if (haveDeleted && cd > kBlock && size != 0) {
    return (cd + CeilDiv(sd, clusterBytes)) / kBlock * kBlock + cluster;
  }
  const auto underEnd = [&](uint64_t x) { return x <= end && end >= kBlock ? x : low; };
  if (hB >= 1 && hA >= 1) return dB > dA ? hA * kBlock + low : hB * kBlock + low;
  if (hB == 0 && hA == 0) return haveBefore && !haveAfter && eB > kBlock ? low + kBlock : low;
  if (hB >= 1) {
    if (dB > dA) return low;
    if (dB == dA) return hB * kBlock + low;
    return underEnd(hB * kBlock + low);
  }
  if (dB > dA) return underEnd(hA * kBlock + low);
  // The before-candidate's data ends inside the first 64K-cluster block.
  if (cB <= kBlock && (kBlock - cB) * clusterBytes >= sB) return low;
  return underEnd(hA * kBlock + low);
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

  CFATVolumeWalker::Geometry geo;
  geo.kind = boot.GetFATType();
  geo.sectorSize = sectorSize;
  geo.sectorsPerCluster = boot.GetSectorsPerCluster();
  geo.totalSectors = boot.GetTotalSectors();
  const uint64_t fatStart = boot.GetFATOffset();
  const uint64_t fatsEnd = fatStart + static_cast<uint64_t>(boot.GetNumberOfFATs()) * boot.GetSectorsPerFAT();
  geo.rootSectors = boot.GetRootEntryCount() * 32 / sectorSize;
  if (geo.kind == kFatKind32) {
    geo.dataStart = fatsEnd;
    geo.rootCluster = boot.GetRootCluster();
    geo.rootStart = geo.rootCluster >= 2 ? geo.dataStart + static_cast<uint64_t>(geo.rootCluster - 2) * geo.sectorsPerCluster : 0;
  } else {
    geo.rootStart = fatsEnd;
    geo.dataStart = fatsEnd + geo.rootSectors;
  }
  if (geo.dataStart >= geo.totalSectors) {
    ReleaseTrace("Failed to read DBR information!");
    return kFatQuickNoBootSector;
  }
  static const uint64_t kMaxClusters[] = {0xFF4, 0xFFF4, 0x0FFFFFF5};
  const uint64_t clusters = std::min<uint64_t>((geo.totalSectors - geo.dataStart) / geo.sectorsPerCluster,
                                               kMaxClusters[geo.kind]);
  geo.lastCluster = static_cast<uint32_t>(clusters + 1);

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
  partition.u64StartSector = geo.dataStart;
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
  if (progress->WaitIfPaused() == 0) return kFatQuickStopped;
  return result;
}

IQuickFileSystemSearchController* CreateFATQuickSearch() { return new (std::nothrow) CFATQuickSearch(); }
