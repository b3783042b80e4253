#include "fat_ext/fat/FatDirectoryWalker.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <list>
#include <new>
#include <set>
#include <utility>

#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATDirEntry.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "fat_ext/fat/FATTable.h"
#include "fat_ext/fat/FatCopiedClusters.h"
#include "fat_ext/fat/FatDirectoryWalkerInner.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/NodeDataReader.h"
#include "model/scan/CarvedHeaderTest.h"
#include "model/scan/RecycleBin.h"
#include "platform/FileTime.h"
#include "platform/Ini.h"
#include "platform/Log.h"
#include "platform/ProgramDir.h"
#include "storage/StorageDevice.h"

namespace {

using fat_walk::FatProps;
using fat_walk::kFolderGapClusters;
using fat_walk::kMaxCarry;
using fat_walk::kNone32;

constexpr uint32_t kReadSectors = 128;
constexpr uint64_t kBlock = 0x10000;
// Pairs of deleted files compared for shared clusters in one walk.
constexpr uint64_t kOverlapComparisons = uint64_t{1} << 26;
// Bytes of the deleted files' clusters, and as many of the live files', read to find the clusters
// that hold a copy of another file's: the check costs a bounded read on a large volume.
constexpr uint64_t kCopiedClusterBudget = uint64_t{64} << 20;
// Bytes of live files' last clusters read for the entries left in their slack, in one walk.
constexpr uint64_t kSlackBudget = uint64_t{64} << 20;
// FAT entries followed to the live files' last clusters, in one walk.
constexpr uint64_t kSlackChainSteps = uint64_t{1} << 24;
// Lines per kind of choice or skipped entry; the count goes to the summary.
constexpr uint64_t kLoggedPerKind = 20;
// FAT entries read, and runs of other files met, to find how far groups of deleted files that
// shared clusters reached and what lay there, in one walk: a hostile folder of many such groups
// costs bounded work.
constexpr uint64_t kGroupReachEntries = uint64_t{1} << 24;

uint64_t CeilDiv(uint64_t a, uint64_t b) { return b == 0 ? 0 : a / b + (a % b != 0 ? 1 : 0); }

bool IsDir(CFileNode* node) {
  IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
  return p != nullptr && (p->GetAttributes() & kAttrDirectory) != 0;
}

bool IsAncestorOrSelf(CFileNode* candidate, CFileNode* node) {
  for (CFileNode* n = node; n != nullptr; n = n->GetParent()) {
    if (n == candidate) return true;
  }
  return false;
}

void Drop(CFatDirectoryWalker::NodeList* nodes, CFileNode* node) {
  if (nodes == nullptr) return;
  nodes->erase(std::remove(nodes->begin(), nodes->end(), node), nodes->end());
}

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

}  // namespace

CFatDirectoryWalker::CFatDirectoryWalker(IStorageDevice* d, const Geometry& g, IFATTable* f, FatWalkStats* s,
                                         IFatWalkListener* l, const Options& o)
    : device(d), geo(g), fat(f), stats(s), listener(l), options(o) {
  sectorSize = d != nullptr && d->GetSectorSize() != 0 ? d->GetSectorSize() : 512;
  volumeBytes = geo.totalSectors * sectorSize;
  used.assign(static_cast<size_t>(geo.clusterCount) + 3, false);
  if (geo.kind == kFatKind32) {
    const std::string config = GetModuleDir() + "Config.dat";
    revise = GetPrivateProfileIntA("register", "bRevise", 1, config.c_str()) != 0;
    if (revise) headerTest = MakeCarvedHeaderTest();
  }
}

CFatDirectoryWalker::~CFatDirectoryWalker() {
  for (CFileNode* n : neighbourOnly) CFileNode::DeleteNode(n);
}

void CFatDirectoryWalker::SetRoot(CFileSystemNode* r, bool enterInMap) {
  root = r;
  if (enterInMap) directories[0] = r;
}

bool CFatDirectoryWalker::ParseRootDirectory(NodeList* list) {
  if (!geo.fromBoot || root == nullptr) return false;
  if (geo.kind == kFatKind32) return ParseDirectory(root, geo.rootCluster, list, true);
  if (geo.rootSectors == 0 || geo.rootStart < 0) return false;
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(static_cast<size_t>(geo.rootSectors) * sectorSize);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (device->ReadSectors(buffer.data(), geo.rootStart, geo.rootSectors) == 0) return false;
  NodeList subs;
  NodeList own;
  ++stats->directoriesRead;
  return ParseEntries(buffer.data(), static_cast<uint32_t>(buffer.size()), root, list, &subs, &own, false) != kNone32;
}

uint32_t CFatDirectoryWalker::ParseRootSectors(uint64_t first, uint32_t count) {
  if (root == nullptr || count == 0) return 0;
  // Sized from the device: sectors larger than 4096 bytes are read whole.
  std::vector<uint8_t> buffer(static_cast<size_t>(count) * sectorSize);
  if (device->ReadSectors(buffer.data(), static_cast<int64_t>(first), count) == 0) return 0;
  NodeList list;
  NodeList subs;
  NodeList own;
  ParseEntries(buffer.data(), static_cast<uint32_t>(buffer.size()), root, &list, &subs, &own, true);
  return 0;
}

bool CFatDirectoryWalker::ParseDirectory(CFileNode* dir, uint32_t first, NodeList* list, bool bRootMode) {
  const uint32_t runLimit = std::max(kReadSectors, geo.sectorsPerCluster);
  // One buffer for the whole walk: a walk per folder must not allocate and clear its own.
  std::vector<uint8_t>& buffer = folderBuffer;
  buffer.resize(static_cast<size_t>(runLimit) * sectorSize + kMaxCarry + 1);
  NodeList& subs = folderSubs;
  NodeList& own = folderOwn;
  subs.clear();
  own.clear();
  uint32_t carried = 0;
  bool readAny = false;
  bool endOfFolder = false;
  uint32_t lastRead = 0;
  bool chainFreed = false;
  bool liveEntrySeen = false;
  uint64_t c = first;
  while (c >= 2 && c < kFatEndOfChain) {
    // Only clusters inside the volume are read; a chain that leaves it ends there.
    if (!InVolume(c)) break;
    uint32_t count = 1;
    while (static_cast<uint64_t>(count + 1) * geo.sectorsPerCluster <= runLimit) {
      const uint32_t e = fat->GetEntry(static_cast<uint32_t>(c + count - 1));
      if (e != c + count || !InVolume(e)) break;
      ++count;
    }
    uint32_t next = fat->GetEntry(static_cast<uint32_t>(c + count - 1));
    if (next == kFatBadCluster) next = kFatEndOfChain;  // a chain ends at the bad mark
    if (listener != nullptr && !listener->ContinueWalk()) {
      stopped = true;
      return false;
    }
    if (visited.count(static_cast<uint32_t>(c)) != 0) return false;  // a loop, or read before
    const uint32_t sectors = count * geo.sectorsPerCluster;
    if (device->ReadSectors(buffer.data() + carried, static_cast<int64_t>(ClusterToSector(static_cast<uint32_t>(c))),
                            sectors) == 0) {
      break;
    }
    // Entries from here on may be another volume's (SetExtentEnd).
    if (PastExtent(c + count - 1)) pastExtentFolders.insert(dir);
    for (uint32_t i = 0; i < count; ++i) {
      visited.insert(static_cast<uint32_t>(c + i));
      if (fat->GetEntry(static_cast<uint32_t>(c + i)) == 0)
        NoteFreedFolderCluster(static_cast<uint32_t>(c + i), dir);
    }
    lastRead = static_cast<uint32_t>(c + count - 1);
    chainFreed = next == 0;
    if (!readAny) {
      const CFATDirEntry dot(buffer.data());
      const CFATDirEntry dotDot(buffer.data() + 32);
      const bool dots = dot.IsDotEntry() && dotDot.IsDotDotEntry();
      if (bRootMode ? (dot.IsDotEntry() || dotDot.IsDotDotEntry()) : !dots) return false;
      if (!bRootMode && fat->GetEntry(static_cast<uint32_t>(c)) == 0)
        freedFolderFirsts.insert(static_cast<uint32_t>(c));
      readAny = true;
      ++stats->directoriesRead;
    }
    const uint32_t len = carried + sectors * sectorSize;
    for (uint32_t at = carried; at + 32 <= len && !endOfFolder; at += 32) {
      endOfFolder = buffer[at] == 0;
      liveEntrySeen = liveEntrySeen || (!endOfFolder && buffer[at] != 0xE5 && buffer[at] != '.');
    }
    carriedBytes = carried;
    lastPieceOwn = own.size();
    lastPieceSubs = subs.size();
    const uint32_t consumed = ParseEntries(buffer.data(), len, dir, list, &subs, &own, false);
    carriedBytes = 0;
    if (consumed == kNone32) break;
    const uint32_t rest = len - std::min(consumed, len);
    carried = 0;
    if (rest != 0 && rest <= kMaxCarry) {
      ReleaseTrace("Found unprocessed buffer, length: %u bytes", rest);
      std::memmove(buffer.data(), buffer.data() + consumed, rest);
      carried = rest;
    }
    c = next;
  }
  // A walk that read nothing found no directory here.
  if (!readAny) return false;
  IFileProperties* dp = dir->GetProperties();
  const bool deletedDir = dp != nullptr && (dp->GetState() & kStateDeleted) != 0;
  followedLast = lastRead;
  if (!bRootMode && deletedDir && !endOfFolder && chainFreed && c == 0 &&
      FollowFreeClusters(dir, lastRead, !liveEntrySeen, list, &subs, &own, &carried, &endOfFolder)) {
    Note(&stats->deletedFoldersFollowed, "Deleted folder read on over the free clusters after its first ones", dir,
         nullptr, first);
  }
  if (!bRootMode && deletedDir && endOfFolder) {
    EndedFolder ended{followedLast, {}};
    for (CFileNode* n : own) {
      CFATFileProperties* p = FatProps(n);
      if (p == nullptr || !InVolume(p->GetFirstCluster())) continue;
      const uint64_t clusters =
          std::max<uint64_t>(1, (p->GetSize() + uint64_t{geo.sectorsPerCluster} * sectorSize - 1) /
                                    (uint64_t{geo.sectorsPerCluster} * sectorSize));
      ended.files.emplace_back(p->GetFirstCluster(), uint64_t{p->GetFirstCluster()} + clusters);
    }
    std::sort(ended.files.begin(), ended.files.end());
    endedDeletedFolders.push_back(std::move(ended));
  }
  if (!bRootMode && !endOfFolder && c < kFatEndOfChain && deletedDir) {
    Note(&stats->deletedFoldersReadInPart,
         "Deleted folder read in part (its clusters are full and no free cluster after them continues it)", dir,
         nullptr, first);
  }
  if (revise) {
    for (CFileNode* n : subs) own.push_back(n);
    Revise(dir, own);
  }
  for (CFileNode* n : neighbourOnly) CFileNode::DeleteNode(n);
  neighbourOnly.clear();
  return true;
}

bool CFatDirectoryWalker::RetryHighWords(CFileNode* dir, NodeList* list) {
  CFATFileProperties* props = FatProps(dir);
  if (geo.kind != kFatKind32 || props == nullptr || props->GetState() != kStateDeleted) return false;
  const uint32_t recorded = props->GetFirstCluster();
  const uint64_t tries = (uint64_t{recorded} >> 16) + 50;
  for (uint64_t k = 1; k < tries; ++k) {
    const uint64_t c = k * kBlock + recorded;
    if (!InVolume(c)) break;
    if (CFATDataRunList* runs = BuildRunList(static_cast<uint32_t>(c), props->GetSize(), true)) {
      props->SetDataRuns(runs);
    }
    if (ParseDirectory(dir, static_cast<uint32_t>(c), list, false)) return true;
    if (stopped) break;
  }
  return false;
}

CFileNode* CFatDirectoryWalker::MakeNode(const uint8_t* from, uint32_t length, bool inDeletedDir,
                                         uint32_t parentCluster, uint32_t first) {
  CFATFileProperties* props = ParseFATEntrySet(from, length);
  if (props == nullptr) return nullptr;
  if (inDeletedDir) props->SetState(kStateDeleted);
  props->SetParentCluster(parentCluster);
  props->SetFirstCluster(first);
  CFileNode* node = CFileNode::Create();
  node->SetProperties(props);
  return node;
}

bool CFatDirectoryWalker::InRecycleBin(CFileNode* dir) {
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

void CFatDirectoryWalker::Note(uint64_t* count, const char* what, CFileNode* dir, const char* name,
                               uint64_t value) {
  ++*count;
  uint64_t& lines = logged[count];
  if (++lines > kLoggedPerKind) return;
  ReleaseTrace("%s: %s/%s (%llu)", what, PathOf(dir).c_str(), name != nullptr ? name : "",
               static_cast<unsigned long long>(value));
}

uint32_t CFatDirectoryWalker::EntrySetStart(const uint8_t* buf, uint32_t o, int32_t longStart,
                                            bool pieceAlone) {
  const uint8_t* raw = buf + o;
  const int32_t set = longStart;
  // A piece read on its own (a lost folder cluster, a root sector) may begin inside a long
  // name whose first entries lie in the piece before it: that name's tail is no name, so the
  // entry keeps its 8.3 name.
  const bool cutName = pieceAlone && set == 0 && !CFATDirEntry(buf).CanOpenLongName();
  if (set < 0 || cutName) return o;
  if (static_cast<uint32_t>(set) < carriedBytes && o >= carriedBytes &&
      !LongNameFitsShortEntry(buf + set, (o - static_cast<uint32_t>(set)) / 32, raw)) {
    // The long name began in the cluster read before, which need not be this one's neighbour
    // in the folder (a deleted folder's next cluster is a guess): it is joined only when it
    // names this entry. Else the part in this cluster may be the whole name.
    const uint8_t* own = buf + carriedBytes;
    const bool ownName = o > carriedBytes && CFATDirEntry(own).IsLongNameEntry() &&
                         CFATDirEntry(own).CanOpenLongName() &&
                         LongNameFitsShortEntry(own, (o - carriedBytes) / 32, raw);
    ++stats->longNamesRefused;
    return ownName ? carriedBytes : o;
  }
  return static_cast<uint32_t>(set);
}

void CFatDirectoryWalker::NoteLiveFile(uint32_t first, uint64_t size, FILETIME write,
                                       FILETIME creation, uint32_t folder) {
  liveFiles.emplace_back(first, size);
  liveFileTimes.emplace_back(write, creation);
  if (folder == 0 || write == 0) return;
  const auto [at, added] = oldestLiveEntryIn.emplace(folder, std::make_pair(write, creation));
  if (!added && std::make_pair(write, creation) < at->second) at->second = {write, creation};
}

void CFatDirectoryWalker::ListEmptyFile(const uint8_t* from, uint32_t setLength, CFileNode* dir,
                                        bool dirDeleted, uint32_t dirCluster) {
  CFileNode* node = MakeNode(from, setLength, dirDeleted, dirCluster, 0);
  if (node == nullptr) return;
  FatProps(node)->SetDataRuns(new (std::nothrow) CFATDataRunList());
  dir->AddChild(node);
  node->SetParentId(dir->GetId());
  node->SetId(0);
  if (listener != nullptr) listener->OnListed(node);
}

bool CFatDirectoryWalker::LayOutFile(CFileNode* node, bool entryDeleted, uint32_t first,
                                     CFileNode* dir, NodeList* own, bool inLostCluster,
                                     bool pastExtent) {
  CFATFileProperties* props = FatProps(node);
  DebugTrace("Found a File %s!", props->GetName());
  bool built = false;
  if ((props->GetState() & kStateDeleted) != 0) {
    CFATDataRunList* runs = BuildRunList(first, props->GetSize(), true, entryDeleted);
    built = runs != nullptr;
    props->SetDataRuns(runs);
    if (built && inLostCluster && !entryDeleted && !pastExtent) UnplaceLiveEntry(dir, props);
    if (built) {
      if (lastLayout == Layout::kOverwritten && props->GetSize() <= volumeBytes && !pastExtent)
        NoteOverwrittenReach(node, first, props->GetSize());
      if (lastLayout == Layout::kAroundLive || lastLayout == Layout::kCutShort)
        laidAroundInUse.insert(node);
      NoteLayout(dir, props->GetName(), first);
      // A size past the volume lays the file over everything free: it claims nothing, and
      // neither does an entry another volume may have written.
      if (props->GetSize() <= volumeBytes && !pastExtent) deletedFiles.push_back(node);
    }
  } else {
    // A live file's runs are packed straight from a list on the stack.
    CFATDataRunList runs;
    built = ChainRuns(first, props->GetSize(), &runs);
    if (built) props->CopyDataRuns(&runs);
    if (built && !inLostCluster && !pastExtent) {
      FILETIME write = 0, creation = 0;
      props->GetWriteTime(&write);
      props->GetCreationTime(&creation);
      const CFATFileProperties* folder = dir != nullptr ? FatProps(dir) : nullptr;
      NoteLiveFile(first, props->GetSize(), write, creation,
                   folder != nullptr ? folder->GetFirstCluster() : 0);
    }
  }
  if (!built) {
    DebugTrace("Failed build Datarun list!");
    CFileNode::DeleteNode(node);
    return false;
  }
  if (pastExtent) {
    UnproveRuns(props);
    Note(&stats->pastExtentEntries,
         "Entry of a folder cluster past the partition's extent; listed as partial", dir,
         props->GetName(), first);
  }
  own->push_back(node);
  if (props->GetSize() > volumeBytes) {
    Note(&stats->largerThanVolume, "File larger than the volume", dir, props->GetName(),
         props->GetSize());
  }
  return true;
}

bool CFatDirectoryWalker::AdmitDirectory(CFileNode* node, uint32_t first, CFileNode* dir,
                                         uint32_t dirCluster, NodeList* list, NodeList* subs,
                                         NodeList* own, std::list<CFileNode*>* pending,
                                         bool pieceAlone) {
  CFATFileProperties* props = FatProps(node);
  DebugTrace("Find directory: %s at cluster :%x, parent :%x", props->GetName(), first, dirCluster);
  auto found = directories.find(first);
  if (found != directories.end()) {
    CFileNode* existing = found->second;
    const bool newWins = existing != root &&
                         CompareFatDirectoryEntries(existing->GetProperties(), props) < 0 &&
                         !IsAncestorOrSelf(existing, dir);
    if (!newWins) {
      if (options.traceDiscards) {
        ReleaseTrace("Discard a directory named %s, cur:%x, parent:%x", props->GetName(), first,
                     dirCluster);
      } else {
        DebugTrace("Discard a directory named %s, cur:%x, parent:%x", props->GetName(), first,
                   dirCluster);
      }
      CFileNode::DeleteNode(node);
      return false;
    }
    CFATFileProperties* old = FatProps(existing);
    const char* oldName = old != nullptr ? old->GetName() : "?";
    const uint32_t oldParent = old != nullptr ? old->GetParentCluster() : kNone32;
    if (options.traceDiscards) {
      ReleaseTrace("Discard a directory named %s, cur: %x, parent:%x", oldName, first, oldParent);
    } else {
      DebugTrace("Discard a directory named %s, cur: %x, parent:%x", oldName, first, oldParent);
    }
    if (pieceAlone) {
      // A lost cluster or a root-region sector: the existing node keeps its place and
      // children and takes the entry's properties.
      if (old != nullptr) props->SetParentCluster(old->GetParentCluster());
      IFileProperties* replaced = existing->GetProperties();
      existing->SetProperties(props);
      node->SetProperties(replaced);
      CFileNode::DeleteNode(node);
      return false;
    }
    if (CFileNode* parent = existing->GetParent()) parent->RemoveChild(existing);
    while (CFileNode* child = existing->GetFirstChild()) {
      existing->RemoveChild(child);
      node->AddChild(child);
    }
    Drop(list, existing);
    Drop(subs, existing);
    Drop(own, existing);
    pending->remove(existing);
    if (listener != nullptr) listener->OnDiscarded(existing);
    pastExtentFolders.erase(existing);
    // The clusters read as the discarded folder's hold the winner's entries now: they name it by
    // the key the winner takes. No cluster may name the freed node itself.
    std::erase_if(freedUnmappedOwners, [&](const auto& owner) { return owner.second == existing; });
    directories.erase(found);
    recycleBinCache.clear();
    CFileNode::DeleteNode(existing);
  }
  directories[first] = node;
  list->push_back(node);
  subs->push_back(node);
  return true;
}

void CFatDirectoryWalker::AttachListed(CFileNode* node, uint32_t first, CFileNode* dir, bool inBin,
                                       std::list<CFileNode*>* pending) {
  dir->AddChild(node);
  if (inBin) {
    if (CFileNode* partner = FindRecycleBinPartner(pending, node)) {
      if (IsRecycleBinIndexFile(partner)) {
        RestoreRecycledFileName(device, node, partner);
      } else {
        RestoreRecycledFileName(device, partner, node);
      }
    }
  }
  node->SetParentId(dir->GetId());
  node->SetId(first);
  if (listener != nullptr) listener->OnListed(node);
}

uint32_t CFatDirectoryWalker::ParseEntries(const uint8_t* buf, uint32_t len, CFileNode* dir, NodeList* list,
                                           NodeList* subs, NodeList* own, bool bStopAtInvalid) {
  // Entry sets behind the end mark whose first bytes alone were cleared (a driver that deletes a
  // folder's last files so) are deleted entries: they are read as if marked 0xE5.
  for (uint32_t at = 0; at + kFatDirEntryBytes <= len; at += kFatDirEntryBytes) {
    if (buf[at] != 0 || IsEmptyDirEntry(buf + at)) continue;
    const uint32_t set = EndMarkedEntrySetBytes(buf, len, at);
    if (set == 0) continue;
    if (buf != endedSetsBuffer.data()) {
      endedSetsBuffer.assign(buf, buf + len);
      buf = endedSetsBuffer.data();
    }
    for (uint32_t e = at; e < at + set; e += kFatDirEntryBytes) endedSetsBuffer[e] = 0xE5;
    at += set - kFatDirEntryBytes;
  }
  CFATFileProperties* dirProps = FatProps(dir);
  const bool dirDeleted = dirProps != nullptr && (dirProps->GetState() & kStateDeleted) != 0;
  const uint32_t dirCluster = dirProps != nullptr ? dirProps->GetFirstCluster() : 0;
  const bool inBin = InRecycleBin(dir);
  const bool pastExtent = pastExtentFolders.count(dir) != 0;
  std::list<CFileNode*> pending;
  int32_t longStart = -1;
  uint32_t dots = 0;
  uint32_t o = 0;
  for (; o + 32 <= len; o += 32) {
    const uint8_t* raw = buf + o;
    const CFATDirEntry entry(raw);
    if (!entry.IsValid(false)) {
      longStart = -1;
      if (bStopAtInvalid) {
        o = len;
        break;
      }
      continue;
    }
    if (entry.IsLongNameEntry()) {
      if (longStart < 0) longStart = static_cast<int32_t>(o);
      continue;
    }
    if (entry.IsVolumeLabel()) {
      if (!bStopAtInvalid && !entry.IsDeleted() && root != nullptr) {
        root->SetVolumeLabel(entry.GetShortName(true).c_str());
      }
      longStart = -1;
      continue;
    }
    if (raw[0] == '.') {
      longStart = -1;
      if (dots >= 2) return kNone32;
      ++dots;
      continue;
    }
    const uint32_t first = entry.GetFirstCluster();
    const uint32_t setStart = EntrySetStart(buf, o, longStart, bStopAtInvalid);
    longStart = -1;
    const uint8_t* from = buf + setStart;
    const uint32_t setLength = o + 32 - setStart;
    if (!options.listLiveFiles && !entry.IsDeleted() && !entry.IsDirectory() && !dirDeleted) {
      // A live file is not listed; on FAT32 it is still a neighbour of the revision.
      if (InVolume(first) && entry.GetSize() != 0) {
        uint64_t write = 0, creation = 0;
        if (!nvk::time::DosDateTimeToFileTime(entry.U16(24), entry.U16(22), &write)) write = 0;
        if (!nvk::time::DosDateTimeToFileTime(entry.U16(16), entry.U16(14), &creation))
          creation = 0;
        NoteLiveFile(first, entry.GetSize(), write, creation, dirCluster);
      }
      if (revise) {
        if (CFileNode* n = MakeNode(from, setLength, false, dirCluster, first)) {
          neighbourOnly.push_back(n);
          own->push_back(n);
        }
      }
      continue;
    }
    if (first == 0 && entry.GetSize() == 0 && !entry.IsDirectory() && options.listLiveFiles &&
        !bStopAtInvalid) {
      // An empty file has no cluster: its entry is all there is to list. Not from a piece read on
      // its own, where a file's last bytes before zeros read as such an entry.
      ListEmptyFile(from, setLength, dir, dirDeleted, dirCluster);
      continue;
    }
    // Clusters 0 and 1 hold no data, clusters past the last one lie outside the partition.
    if (!InVolume(first)) {
      if (first > geo.clusterCount + 1) {
        if (bStopAtInvalid) {
          o = len;
          break;
        }
        CFATFileProperties* named = ParseFATEntrySet(from, setLength);
        Note(&stats->droppedPastVolumeEnd, "Entry not listed, its first cluster past the volume's end", dir,
             named != nullptr ? named->GetName() : "?", first);
        if (named != nullptr) named->Release();
      }
      continue;
    }
    if (first == dirCluster) continue;
    CFileNode* node = MakeNode(from, setLength, dirDeleted, dirCluster, first);
    if (node == nullptr) continue;
    const bool listed = entry.IsDirectory() ? AdmitDirectory(node, first, dir, dirCluster, list,
                                                             subs, own, &pending, bStopAtInvalid)
                                            : LayOutFile(node, entry.IsDeleted(), first, dir, own,
                                                         bStopAtInvalid, pastExtent);
    if (listed && pastExtent && entry.IsDirectory()) pastExtentFolders.insert(node);
    if (listed) AttachListed(node, first, dir, inBin, &pending);
  }
  if (longStart >= 0) {
    ReleaseTrace("Unprocessed long file name directory entry at %d", longStart);
    return static_cast<uint32_t>(longStart);
  }
  return std::min(o, len);
}

CFATDataRunList* CFatDirectoryWalker::BuildRunList(uint32_t first, uint64_t size, bool bDeleted, bool bEntryDeleted) {
  const uint64_t clusterBytes = static_cast<uint64_t>(geo.sectorsPerCluster) * sectorSize;
  if (!InVolume(first) || size == 0 || clusterBytes == 0) return nullptr;
  if (bDeleted) return DeletedRuns(first, size, bEntryDeleted);
  auto runs = std::make_unique<CFATDataRunList>();
  return ChainRuns(first, size, runs.get()) ? runs.release() : nullptr;
}

CFATDataRunList* CFatDirectoryWalker::DeletedRuns(uint32_t first, uint64_t size, bool entryDeleted) {
  lastLayout = Layout::kPlain;
  const uint64_t clusterBytes = static_cast<uint64_t>(geo.sectorsPerCluster) * sectorSize;
  const uint32_t lastCluster = geo.clusterCount + 1;
  if (fat == nullptr || !InVolume(first) || size == 0 || clusterBytes == 0) return nullptr;
  const uint64_t needed = CeilDiv(size, clusterBytes);
  auto runs = std::make_unique<CFATDataRunList>();
  if (fat->GetEntry(first) != 0) {
    // An entry left as it was inside a deleted folder keeps a chain of exactly its length from
    // its first cluster: the folder went without its files being freed. A deleted entry had its
    // chain freed; a chain there now is a later file's, whatever its length.
    if (!entryDeleted && !FatClusterTakenByAnotherChain(fat, first, size, clusterBytes, lastCluster)) {
      uint32_t c = first;
      for (uint64_t n = 0; n < needed && InVolume(c); ++n) {
        runs->AddRun(CDataRun{static_cast<int64_t>(c) - 2, 1});
        c = fat->GetEntry(c);
      }
      return runs.release();
    }
    // Deletion freed the chain; a live file took the first cluster since. Whatever follows it
    // is no longer known to be this file's.
    lastLayout = Layout::kOverwritten;
    runs->AddRun(CDataRun{kRunUnknownPlace, static_cast<int64_t>(needed)});
    return runs.release();
  }
  // Drivers give a file the free clusters in order from its first one, so the deleted file's
  // clusters are the free ones after it; clusters a live chain holds now were not free then.
  uint64_t taken = 0;
  bool skipped = false;
  // Clusters in use skipped are bounded as the file's own are: a damaged entry of a huge size over
  // a full volume must not walk the whole FAT for each of its kind.
  const uint64_t stop = std::min<uint64_t>(lastCluster, first + 2 * needed + kFolderGapClusters);
  for (uint64_t c = first; taken < needed && c <= stop; ++c) {
    const uint32_t entry = fat->GetEntry(static_cast<uint32_t>(c));
    if (entry != 0) {
      skipped = skipped || entry != kFatBadCluster;
      continue;
    }
    runs->AddRun(CDataRun{static_cast<int64_t>(c) - 2, 1});
    ++taken;
  }
  // Runs that end before the size leave the rest missing.
  if (taken < needed) {
    lastLayout = Layout::kCutShort;
  } else if (skipped) {
    lastLayout = Layout::kAroundLive;
  }
  return runs.release();
}

void CFatDirectoryWalker::NoteLayout(CFileNode* dir, const char* name, uint64_t first) {
  switch (lastLayout) {
    case Layout::kAroundLive:
      Note(&stats->deletedAroundLiveFiles, "Deleted file laid over the free clusters around live files", dir, name,
           first);
      break;
    case Layout::kOverwritten:
      Note(&stats->overwritten, "Deleted file overwritten (a live file holds its first cluster); listed as partial",
           dir, name, first);
      break;
    case Layout::kCutShort:
      Note(&stats->deletedCutShort, "Deleted file longer than the free clusters after it; listed as partial", dir,
           name, first);
      break;
    case Layout::kPlain:
      break;
  }
  lastLayout = Layout::kPlain;
}

namespace {

// Which of two deleted files was written later: above 0 the first, below 0 the second, 0 when
// their times cannot tell.
int LaterWritten(IFileProperties* a, IFileProperties* b) {
  FILETIME ta = 0, tb = 0;
  a->GetWriteTime(&ta);
  b->GetWriteTime(&tb);
  if (ta != tb) return ta > tb ? 1 : -1;
  a->GetCreationTime(&ta);
  b->GetCreationTime(&tb);
  if (ta != tb) return ta > tb ? 1 : -1;
  return 0;
}

// Whether a deleted file was written later than the times of another's entry, as LaterWritten.
int LaterThan(IFileProperties* a, FILETIME write, FILETIME creation) {
  FILETIME ta = 0;
  a->GetWriteTime(&ta);
  if (ta != write) return ta > write ? 1 : -1;
  a->GetCreationTime(&ta);
  if (ta != creation) return ta > creation ? 1 : -1;
  return 0;
}

// Ranges come in rising order of their start: one that meets the last is merged into it.
void AddLost(std::vector<std::pair<int64_t, int64_t>>* ranges, std::pair<int64_t, int64_t> range) {
  if (!ranges->empty() && range.first <= ranges->back().second) {
    ranges->back().second = std::max(ranges->back().second, range.second);
    return;
  }
  ranges->push_back(range);
}

}  // namespace

void CFatDirectoryWalker::MarkLostFolderCluster(uint32_t c, CFileNode* folder) {
  if (fat != nullptr && InVolume(c) && fat->GetEntry(c) == 0) NoteFreedFolderCluster(c, folder);
}

void CFatDirectoryWalker::NoteFreedFolderCluster(uint32_t c, CFileNode* folder) {
  freedFolderClusters.insert(c);
  if (folder == nullptr) return;
  const CFATFileProperties* props = FatProps(folder);
  const auto mapped =
      props != nullptr ? directories.find(props->GetFirstCluster()) : directories.end();
  if (mapped != directories.end() && mapped->second == folder) {
    freedFolderOwnerKeys[c] = mapped->first;
    freedUnmappedOwners.erase(c);
  } else {
    freedUnmappedOwners[c] = folder;
    freedFolderOwnerKeys.erase(c);
  }
}

CFileNode* CFatDirectoryWalker::FreedFolderOwner(uint32_t c) const {
  if (const auto key = freedFolderOwnerKeys.find(c); key != freedFolderOwnerKeys.end()) {
    const auto folder = directories.find(key->second);
    return folder != directories.end() ? folder->second : nullptr;
  }
  const auto unmapped = freedUnmappedOwners.find(c);
  return unmapped != freedUnmappedOwners.end() ? unmapped->second : nullptr;
}

bool CFatDirectoryWalker::BelowFolderAt(CFileNode* file, uint32_t cluster) const {
  if (freedFolderFirsts.count(cluster) == 0) return false;
  for (CFileNode* n = file != nullptr ? file->GetParent() : nullptr; n != nullptr;
       n = n->GetParent()) {
    CFATFileProperties* p = FatProps(n);
    if (p != nullptr && p->GetFirstCluster() == cluster) return true;
  }
  return false;
}

int CFatDirectoryWalker::MadeAfterFreed(CFileNode* a, CFileNode* b) const {
  CFATFileProperties* pa = FatProps(a);
  CFATFileProperties* pb = FatProps(b);
  if (pa == nullptr || pb == nullptr) return 0;
  const bool aLater = BelowFolderAt(a, pb->GetFirstCluster());
  const bool bLater = BelowFolderAt(b, pa->GetFirstCluster());
  return aLater == bLater ? 0 : aLater ? 1 : -1;
}

bool CFatDirectoryWalker::BelowAnyFolderAt(CFileNode* file, uint32_t cluster) {
  for (CFileNode* n = file != nullptr ? file->GetParent() : nullptr; n != nullptr;
       n = n->GetParent()) {
    CFATFileProperties* p = FatProps(n);
    if (p != nullptr && p->GetFirstCluster() == cluster) return true;
  }
  return false;
}

void CFatDirectoryWalker::NoteOverwrittenReach(CFileNode* node, uint32_t first, uint64_t size) {
  const uint64_t clusterBytes = static_cast<uint64_t>(geo.sectorsPerCluster) * sectorSize;
  if (fat == nullptr || clusterBytes == 0 || !InVolume(first)) return;
  const uint64_t needed = CeilDiv(size, clusterBytes);
  if (needed < 2) return;
  const uint64_t lastCluster = uint64_t{geo.clusterCount} + 1;
  // The chain that took the first cluster took the clusters straight after it that it runs on
  // through in order from the free ones, as the file had: those stand for the file's own.
  uint64_t taken = 1;
  uint64_t next = uint64_t{first} + 1;
  while (taken < needed && next <= lastCluster &&
         fat->GetEntry(static_cast<uint32_t>(next - 1)) == next) {
    ++taken;
    ++next;
  }
  OverwrittenReach reach{node, first, {}};
  reach.runs.emplace_back(static_cast<int64_t>(first) - 2, static_cast<int64_t>(next) - 2);
  // Bounded as BuildRunList bounds a deleted file's layout.
  const uint64_t stop = std::min<uint64_t>(lastCluster, first + 2 * needed + kFolderGapClusters);
  for (uint64_t c = next; taken < needed && c <= stop; ++c) {
    if (fat->GetEntry(static_cast<uint32_t>(c)) != 0) continue;
    const auto r = static_cast<int64_t>(c) - 2;
    if (reach.runs.back().second == r)
      reach.runs.back().second = r + 1;
    else
      reach.runs.emplace_back(r, r + 1);
    ++taken;
  }
  overwrittenReaches.push_back(std::move(reach));
}

void CFatDirectoryWalker::NoteSlackEntries() {
  const uint64_t clusterBytes = static_cast<uint64_t>(geo.sectorsPerCluster) * sectorSize;
  if (deletedFiles.empty() || fat == nullptr || clusterBytes == 0 || clusterBytes > kSlackBudget)
    return;
  std::vector<uint8_t> buffer(static_cast<size_t>(clusterBytes));
  uint64_t budget = kSlackBudget;
  uint64_t steps = 0;
  // The entries listed already as deleted files, by first cluster and size: a folder reached from
  // its parent's entry whose cluster a deleted file's last bytes share is walked on its own.
  std::set<std::pair<uint32_t, uint64_t>> listed;
  // Reads the entries after `filled` bytes of a file's last cluster. False once the budget is
  // spent.
  auto readSlack = [&](uint32_t cluster, uint64_t filled, bool skipListed) {
    if (budget < clusterBytes) return false;
    budget -= clusterBytes;
    if (device->ReadSectors(buffer.data(), static_cast<int64_t>(ClusterToSector(cluster)),
                            geo.sectorsPerCluster) == 0)
      return true;
    // The file's bytes end inside the first slot after them, which holds no whole entry.
    for (uint64_t o = (filled + 31) / 32 * 32; o + 32 <= clusterBytes; o += 32) {
      const uint8_t* raw = buffer.data() + o;
      const CFATDirEntry entry(raw);
      // A file's entry only, with the bits a file's attributes may hold: the slack of a text or
      // a picture reads as entries of the loose kind far more often.
      constexpr uint8_t kFileAttributes = 0x01 | 0x02 | 0x04 | 0x20;
      if (entry.IsEndOfDir() || raw[0] == '.' || (raw[11] & ~kFileAttributes) != 0 ||
          !entry.IsValid(true))
        continue;
      const uint32_t place = entry.GetFirstCluster();
      const uint64_t size = entry.GetSize();
      if (!InVolume(place) || size == 0 || size > volumeBytes) continue;
      if (skipListed && listed.count({place, size}) != 0) continue;
      std::unique_ptr<CFATDataRunList> runs(DeletedRuns(place, size, true));
      lastLayout = Layout::kPlain;
      if (!runs) continue;
      OverwrittenReach reach{nullptr, place, {}};
      for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
        if (r->start < 0 || r->length <= 0) continue;
        if (!reach.runs.empty() && reach.runs.back().second == r->start)
          reach.runs.back().second = r->start + r->length;
        else
          reach.runs.emplace_back(r->start, r->start + r->length);
      }
      if (reach.runs.empty()) continue;
      if (CFATFileProperties* props = ParseFATEntrySet(raw, 32)) {
        props->GetWriteTime(&reach.writeTime);
        props->GetCreationTime(&reach.creationTime);
        props->Release();
      }
      reach.size = size;
      overwrittenReaches.push_back(std::move(reach));
      ++stats->slackEntries;
    }
    return true;
  };
  for (const auto& [first, fileSize] : liveFiles) {
    const uint32_t filled = static_cast<uint32_t>(fileSize % clusterBytes);
    if (filled == 0 || clusterBytes - filled < 32) continue;
    if (steps > kSlackChainSteps) break;
    // The cluster of the file's last byte, along its chain.
    uint32_t cluster = first;
    for (uint64_t k = CeilDiv(fileSize, clusterBytes); k > 1 && InVolume(cluster); --k, ++steps)
      cluster = fat->GetEntry(cluster);
    if (!InVolume(cluster)) continue;
    if (!readSlack(cluster, filled, false)) return;
  }
  // A deleted file written over the start of a folder's cluster, where the folder's own entries
  // (its dot entries first) were, left the rest of them after its last byte: the folder can no
  // longer be read as one, but its entries still place the files it held, written over the free
  // clusters of their time as the deleted files were. Its last cluster is the one its runs as
  // laid out end in.
  for (CFileNode* node : deletedFiles) {
    CFATFileProperties* props = FatProps(node);
    if (props != nullptr) listed.insert({props->GetFirstCluster(), props->GetSize()});
  }
  for (CFileNode* node : deletedFiles) {
    CFATFileProperties* props = FatProps(node);
    if (props == nullptr) continue;
    const uint64_t filled = props->GetSize() % clusterBytes;
    if (filled == 0 || clusterBytes - filled < 32) continue;
    std::unique_ptr<IDataRunList> runs(props->GetDataRunList());
    if (!runs) continue;
    int64_t last = -1;
    for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun())
      last = r->start >= 0 && r->length > 0 ? r->start + r->length - 1 : -1;
    if (last < 0 || !InVolume(static_cast<uint32_t>(last + 2))) continue;
    if (!readSlack(static_cast<uint32_t>(last + 2), filled, true)) return;
  }
}

void CFatDirectoryWalker::SettleOverlaps() {
  NoteSlackEntries();
  // Taken from the runs as laid out; applied once the overlaps are settled, which still count the
  // clusters as laid out against the other deleted files.
  std::set<size_t> laterHeld;
  const std::map<size_t, uint64_t> unheldCuts = UnheldCuts(&laterHeld);
  std::vector<Piece> pieces;
  for (size_t i = 0; i < deletedFiles.size(); ++i) {
    IFileProperties* p = deletedFiles[i]->GetProperties();
    std::unique_ptr<IDataRunList> runs(p != nullptr ? p->GetDataRunList() : nullptr);
    if (!runs) continue;
    for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
      if (r->start >= 0 && r->length > 0) pieces.push_back(Piece{r->start, r->start + r->length, i});
    }
  }
  // The reaches of overwritten deleted files follow the deleted files' own indices.
  const size_t reachBase = deletedFiles.size();
  for (size_t i = 0; i < overwrittenReaches.size(); ++i) {
    for (const auto& [start, end] : overwrittenReaches[i].runs)
      pieces.push_back(Piece{start, end, reachBase + i});
  }
  std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.start < b.start; });
  std::map<size_t, std::vector<std::pair<int64_t, int64_t>>> lost;
  // Free clusters read as a deleted folder's entries (its first cluster, which begins with its dot
  // entries, and the clusters that continue it) hold those entries: the folder grew into them
  // after the file that claims them was freed, or the file's guessed run is not its own there.
  std::vector<std::pair<size_t, uint32_t>> crossings;
  if (!freedFolderClusters.empty()) {
    for (const Piece& p : pieces) {
      if (p.file >= reachBase) continue;
      for (int64_t r = p.start; r < p.end; ++r) {
        if (freedFolderClusters.count(static_cast<uint32_t>(r + 2)) != 0) {
          AddLost(&lost[p.file], {r, r + 1});
          crossings.emplace_back(p.file, static_cast<uint32_t>(r + 2));
        }
      }
    }
  }
  std::set<size_t> copied;
  for (const auto& [file, clusters] : CopiedClusters()) {
    for (uint32_t c : clusters)
      AddLost(&lost[file], {static_cast<int64_t>(c) - 2, static_cast<int64_t>(c) - 1});
    copied.insert(file);
  }
  // Deleted files under an overwritten file's reach that nothing orders against it.
  std::set<size_t> unordered;
  std::vector<size_t> active;
  uint64_t compared = 0;
  // Deleted files that shared clusters with nothing to tell which was written later, joined, and
  // the files shown written later than another by the folder made in its freed first cluster.
  FileGroups groups(deletedFiles.size());
  JoinAcrossFolderClusters(crossings, &groups, &compared);
  // Where each file's guessed runs begin and end: a file whose runs lie within another's was
  // written over by it, or in its freed clusters; either way one of the two holds them, and
  // neither went on past the other.
  std::vector<std::pair<int64_t, int64_t>> span(deletedFiles.size(), {INT64_MAX, INT64_MIN});
  for (const Piece& p : pieces) {
    if (p.file >= reachBase) continue;
    span[p.file].first = std::min(span[p.file].first, p.start);
    span[p.file].second = std::max(span[p.file].second, p.end);
  }
  auto within = [&](size_t a, size_t b) {
    return span[a].first >= span[b].first && span[a].second <= span[b].second;
  };
  std::set<size_t> shownLater;
  for (size_t k = 0; k < pieces.size(); ++k) {
    const Piece& p = pieces[k];
    active.erase(std::remove_if(active.begin(), active.end(), [&](size_t a) { return pieces[a].end <= p.start; }),
                 active.end());
    for (size_t a : active) {
      const Piece& q = pieces[a];
      if (q.file == p.file) continue;
      // Hostile folders of many entries over the same clusters: the comparisons are bounded.
      if (++compared > kOverlapComparisons) break;
      const std::pair<int64_t, int64_t> shared{p.start, std::min(p.end, q.end)};
      if (p.file >= reachBase || q.file >= reachBase) {
        // A deleted file under an overwritten file's reach: shown written after it (its time, or
        // its place below the folder that took the overwritten file's first cluster after that
        // file was freed), its clusters stay its own; shown written before it, the shared
        // clusters are the overwritten file's; with neither shown, its bytes are kept as read
        // but may be the overwritten file's. The reach itself lists nothing.
        if (p.file >= reachBase && q.file >= reachBase) continue;
        const OverwrittenReach& reach = overwrittenReaches[std::max(p.file, q.file) - reachBase];
        const size_t own = std::min(p.file, q.file);
        CFileNode* file = deletedFiles[own];
        if (file == reach.node) continue;
        IFileProperties* props = file->GetProperties();
        int later = 0;
        if (reach.node != nullptr) {
          later = LaterWritten(props, reach.node->GetProperties());
        } else {
          // An entry in a live file's slack of this file's first cluster and size is this
          // file's own, read where its folder's cluster was (a copy, or the folder moved).
          CFATFileProperties* fat = FatProps(file);
          if (fat != nullptr && fat->GetFirstCluster() == reach.first &&
              fat->GetSize() == reach.size)
            continue;
          later = LaterThan(props, reach.writeTime, reach.creationTime);
        }
        if (later == 0 && BelowAnyFolderAt(file, reach.first)) later = 1;
        if (later < 0) AddLost(&lost[own], shared);
        if (later == 0) unordered.insert(own);
        continue;
      }
      int later = LaterWritten(deletedFiles[p.file]->GetProperties(),
                               deletedFiles[q.file]->GetProperties());
      if (later == 0) {
        later = MadeAfterFreed(deletedFiles[p.file], deletedFiles[q.file]);
        if (later > 0) shownLater.insert(p.file);
        if (later < 0) shownLater.insert(q.file);
        if (later == 0 && !within(p.file, q.file) && !within(q.file, p.file))
          groups.Join(p.file, q.file);
      }
      if (later >= 0) AddLost(&lost[q.file], shared);
      if (later <= 0) AddLost(&lost[p.file], shared);
    }
    active.push_back(k);
  }
  for (const auto& [file, ranges] : GroupReachLosses(pieces, groups, shownLater, &unordered))
    lost[file].insert(lost[file].end(), ranges.begin(), ranges.end());
  for (auto& [index, ranges] : lost) {
    CFileNode* node = deletedFiles[index];
    CFATFileProperties* props = FatProps(node);
    std::unique_ptr<IDataRunList> runs(props != nullptr ? props->GetDataRunList() : nullptr);
    if (!runs) continue;
    // The copied clusters came first, out of the overlaps' order: merged so that the ranges
    // rise in both their starts and their ends.
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<int64_t, int64_t>> merged;
    for (const auto& range : ranges) AddLost(&merged, range);
    ranges.swap(merged);
    auto rebuilt = std::make_unique<CFATDataRunList>();
    for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
      if (r->start < 0 || r->length <= 0) {
        rebuilt->AddRun(*r);
        continue;
      }
      const int64_t end = r->start + r->length;
      int64_t at = r->start;
      // Only the ranges that can meet this run: the first whose end lies past its start onward.
      auto first = std::lower_bound(ranges.begin(), ranges.end(), at,
                                    [](const std::pair<int64_t, int64_t>& range, int64_t x) { return range.second <= x; });
      for (auto range = first; range != ranges.end() && range->first < end; ++range) {
        const auto& [from, to] = *range;
        if (to <= at || from >= end) continue;
        if (from > at) rebuilt->AddRun(CDataRun{at, from - at});
        const int64_t stop = std::min(to, end);
        const int64_t gone = stop - std::max(from, at);
        if (gone > 0) rebuilt->AddRun(CDataRun{kRunUnknownPlace, gone});
        at = std::max(at, stop);
      }
      if (at < end) rebuilt->AddRun(CDataRun{at, end - at});
    }
    props->SetDataRuns(rebuilt.release());
    if (copied.count(index) != 0) {
      Note(&stats->copiedClusters,
           "Deleted file holding a copy of another file's clusters; listed as partial",
           node->GetParent(), props->GetName(), props->GetFirstCluster());
      continue;
    }
    Note(&stats->overlapped,
         "Deleted file partly overwritten by a later deleted file or folder; listed as partial",
         node->GetParent(), props->GetName(), props->GetFirstCluster());
  }
  for (size_t index : unordered) {
    CFileNode* node = deletedFiles[index];
    CFATFileProperties* props = FatProps(node);
    if (props == nullptr) continue;
    props->SetState(props->GetState() | kStateMayBeOverwritten);
    Note(&stats->mayBeOverwritten,
         "Deleted file under the clusters a later deleted file may have been written over; its "
         "bytes kept, listed as partial",
         node->GetParent(), props->GetName(), props->GetFirstCluster());
  }
  for (const auto& [index, at] : unheldCuts) {
    CFileNode* node = deletedFiles[index];
    CFATFileProperties* props = FatProps(node);
    if (props == nullptr) continue;
    CutRunsAt(node, at);
    if (laterHeld.count(index) != 0) {
      Note(&stats->deletedPastLaterHolders,
           "Deleted file laid past clusters in use whose holder is not shown older; listed as "
           "partial",
           node->GetParent(), props->GetName(), props->GetFirstCluster());
      continue;
    }
    Note(&stats->deletedPastUnheldClusters,
         "Deleted file laid past clusters in use that no listed file or folder holds; listed as "
         "partial",
         node->GetParent(), props->GetName(), props->GetFirstCluster());
  }
  deletedFiles.clear();
  laidAroundInUse.clear();
  liveFiles.clear();
  liveFileTimes.clear();
  oldestLiveEntryIn.clear();
  overwrittenReaches.clear();
  joinedAcrossFolders.clear();
}

void CFatDirectoryWalker::JoinAcrossFolderClusters(
    const std::vector<std::pair<size_t, uint32_t>>& crossings, FileGroups* groups,
    uint64_t* compared) {
  if (crossings.empty() || (freedFolderOwnerKeys.empty() && freedUnmappedOwners.empty())) return;
  // A folder grew into a free cluster inside a deleted file's guessed runs after that file was
  // freed, while the folder's files were being written: with nothing to tell which came first,
  // the file and those files were written in turns over the same free clusters, as files that
  // share clusters are (GroupReachLosses), though the folder's files may have gone on past the
  // clusters their entries still show.
  std::unordered_map<const CFileNode*, std::vector<size_t>> byFolder;
  for (size_t i = 0; i < deletedFiles.size(); ++i)
    byFolder[deletedFiles[i]->GetParent()].push_back(i);
  std::set<std::pair<size_t, const CFileNode*>> joined;
  for (const auto& [file, cluster] : crossings) {
    const CFileNode* owner = FreedFolderOwner(cluster);
    if (owner == nullptr || !joined.insert({file, owner}).second) continue;
    const auto members = byFolder.find(owner);
    if (members == byFolder.end()) continue;
    for (size_t other : members->second) {
      if (other == file) continue;
      // Hostile folders of many entries: bounded with the overlaps' comparisons.
      if (++*compared > kOverlapComparisons) return;
      if (LaterWritten(deletedFiles[file]->GetProperties(), deletedFiles[other]->GetProperties()) !=
              0 ||
          MadeAfterFreed(deletedFiles[file], deletedFiles[other]) != 0)
        continue;
      groups->Join(file, other);
      joinedAcrossFolders.insert(file);
      joinedAcrossFolders.insert(other);
    }
  }
}

std::map<size_t, std::vector<std::pair<int64_t, int64_t>>> CFatDirectoryWalker::GroupReachLosses(
    const std::vector<Piece>& pieces, FileGroups& groups, const std::set<size_t>& shownLater,
    std::set<size_t>* unordered) {
  std::map<size_t, std::vector<std::pair<int64_t, int64_t>>> out;
  const uint64_t clusterBytes = static_cast<uint64_t>(geo.sectorsPerCluster) * sectorSize;
  if (fat == nullptr || clusterBytes == 0 || pieces.empty()) return out;
  struct Group {
    size_t members = 0;
    uint64_t needed = 0;
    int64_t start = INT64_MAX;
    int64_t end = INT64_MIN;
    // The earliest and latest times of its members (write time, then creation time, as
    // LaterWritten orders).
    std::pair<FILETIME, FILETIME> earliest{UINT64_MAX, UINT64_MAX};
    std::pair<FILETIME, FILETIME> latest{0, 0};
    bool acrossFolder = false;  // joined across a folder's cluster (JoinAcrossFolderClusters)
  };
  auto timesOf = [](IFileProperties* p) {
    FILETIME w = 0, c = 0;
    p->GetWriteTime(&w);
    p->GetCreationTime(&c);
    return std::pair<FILETIME, FILETIME>{w, c};
  };
  std::map<size_t, Group> byRoot;
  for (size_t i = 0; i < deletedFiles.size(); ++i) {
    Group& g = byRoot[groups.Find(i)];
    ++g.members;
    // Sizes are the entries' own: bounded by the volume so that hostile ones cannot overflow.
    g.needed = std::min<uint64_t>(
        g.needed + CeilDiv(deletedFiles[i]->GetProperties()->GetSize(), clusterBytes),
        geo.clusterCount);
    g.earliest = std::min(g.earliest, timesOf(deletedFiles[i]->GetProperties()));
    g.latest = std::max(g.latest, timesOf(deletedFiles[i]->GetProperties()));
    g.acrossFolder = g.acrossFolder || joinedAcrossFolders.count(i) != 0;
  }
  for (const Piece& p : pieces) {
    // Pieces past the deleted files' indices are overwritten files' reaches.
    if (p.file >= deletedFiles.size()) continue;
    Group& g = byRoot[groups.Find(p.file)];
    g.start = std::min(g.start, p.start);
    g.end = std::max(g.end, p.end);
  }
  const int64_t lastRun = static_cast<int64_t>(geo.clusterCount);
  uint64_t budget = kGroupReachEntries;
  for (const auto& [root, g] : byRoot) {
    if (g.members < 2 || g.start >= g.end || budget == 0) continue;
    // The reach: as many free clusters from the group's first on as its members needed.
    int64_t reachEnd = g.start;
    for (uint64_t counted = 0; counted < g.needed && reachEnd < lastRun && budget != 0;
         ++reachEnd, --budget) {
      if (fat->GetEntry(static_cast<uint32_t>(reachEnd + 2)) == 0) ++counted;
    }
    // Files that share clusters lay over every free cluster from the first of theirs to the last;
    // a group joined across a folder's cluster (JoinAcrossFolderClusters) may leave free clusters
    // between its files that none of them claims: taken then by a file of theirs whose entry is
    // gone, or held then by a file freed since, which the disk does not tell. A file there that
    // shares no cluster with any other (a group of its own) may hold theirs. One that does belongs
    // to a group of its own making, whose files claim their clusters as these do.
    const int64_t scanEnd = g.acrossFolder ? std::max(reachEnd, g.end) : reachEnd;
    if (scanEnd <= g.end && !g.acrossFolder) continue;
    auto from = std::lower_bound(pieces.begin(), pieces.end(), g.start,
                                 [](const Piece& p, int64_t x) { return p.start < x; });
    for (auto p = from; p != pieces.end() && p->start < scanEnd && budget != 0; ++p, --budget) {
      if (p->file >= deletedFiles.size() || groups.Find(p->file) == root ||
          shownLater.count(p->file) != 0)
        continue;
      const bool reached = p->start < reachEnd && reachEnd > g.end;
      if (!reached && byRoot.find(groups.Find(p->file))->second.members > 1) continue;
      const auto times = timesOf(deletedFiles[p->file]->GetProperties());
      if (times > g.latest) continue;
      // Written before every file of the group, it was written over where they reached past
      // their last cluster; otherwise, and between their clusters, its bytes are kept as read,
      // but may be theirs.
      if (reached && times < g.earliest)
        out[p->file].emplace_back(p->start, std::min(p->end, reachEnd));
      else
        unordered->insert(p->file);
    }
  }
  return out;
}

std::map<size_t, std::vector<uint32_t>> CFatDirectoryWalker::CopiedClusters() {
  std::map<size_t, std::vector<uint32_t>> out;
  const uint64_t clusterBytes = static_cast<uint64_t>(geo.sectorsPerCluster) * sectorSize;
  if (deletedFiles.empty() || fat == nullptr || clusterBytes == 0) return out;
  std::vector<FatLaidOutFile> files;
  files.reserve(deletedFiles.size() + liveFiles.size());
  // Clusters listed are bounded by what the budget reads: hostile entries of huge sizes list none
  // past it.
  uint64_t room = kCopiedClusterBudget / clusterBytes;
  for (CFileNode* node : deletedFiles) {
    FatLaidOutFile f;
    IFileProperties* p = node->GetProperties();
    std::unique_ptr<IDataRunList> runs(p != nullptr ? p->GetDataRunList() : nullptr);
    if (runs) {
      f.size = p->GetSize();
      const uint64_t needed = std::min(CeilDiv(f.size, clusterBytes), room);
      for (CDataRun* r = runs->GetFirstRun(); r != nullptr && f.clusters.size() < needed;
           r = runs->GetNextRun()) {
        for (int64_t k = 0; k < r->length && f.clusters.size() < needed; ++k)
          f.clusters.push_back(r->start >= 0 && InVolume(static_cast<uint64_t>(r->start + k) + 2)
                                   ? static_cast<uint32_t>(r->start + k + 2)
                                   : 0);
      }
      FILETIME t = 0;
      p->GetWriteTime(&t);
      f.written = t;
      t = 0;
      p->GetCreationTime(&t);
      f.created = t;
      room -= f.clusters.size();
    }
    files.push_back(std::move(f));
  }
  room = kCopiedClusterBudget / clusterBytes;
  for (const auto& [first, size] : liveFiles) {
    FatLaidOutFile f;
    f.live = true;
    f.size = size;
    const uint64_t needed = std::min(CeilDiv(size, clusterBytes), room);
    for (uint32_t c = first; f.clusters.size() < needed && InVolume(c); c = fat->GetEntry(c))
      f.clusters.push_back(c);
    room -= f.clusters.size();
    files.push_back(std::move(f));
  }
  FatClusterReader reader;
  reader.device = device;
  reader.origin = geo.origin;
  reader.sectorsPerCluster = geo.sectorsPerCluster;
  reader.sectorSize = sectorSize;
  reader.deletedBudget = kCopiedClusterBudget;
  reader.liveBudget = kCopiedClusterBudget;
  const auto lost = FindCopiedClusters(reader, files);
  for (size_t i = 0; i < deletedFiles.size(); ++i) {
    if (lost[i].empty()) continue;
    // Positions in the file back to the clusters they name.
    std::vector<uint32_t>& clusters = out[i];
    for (uint32_t at : lost[i]) clusters.push_back(files[i].clusters[at]);
  }
  return out;
}

void CFatDirectoryWalker::LogSummary() const {
  const struct {
    uint64_t count;
    const char* text;
  } kinds[] = {
      {stats->deletedFoldersReadInPart, "Deleted folders read in part"},
      {stats->deletedFoldersFollowed, "Deleted folders read on over free clusters"},
      {stats->droppedPastVolumeEnd,
       "Entries not listed, their first cluster past the volume's end"},
      {stats->longNamesRefused,
       "Long names of the cluster before refused: they do not name the entry after them"},
      {stats->largerThanVolume, "Files whose size exceeds the volume"},
      {stats->deletedAroundLiveFiles, "Deleted files laid around live files"},
      {stats->overwritten, "Deleted files overwritten by live files (partial)"},
      {stats->deletedCutShort, "Deleted files cut short by the free clusters (partial)"},
      {stats->deletedPastUnheldClusters,
       "Deleted files laid past clusters in use that nothing listed holds (partial)"},
      {stats->deletedPastLaterHolders,
       "Deleted files laid past clusters in use whose holder is not shown older (partial)"},
      {stats->overlapped, "Deleted files partly overwritten by later deleted files (partial)"},
      {stats->mayBeOverwritten,
       "Deleted files a later deleted file may have been written over (partial)"},
      {stats->copiedClusters, "Deleted files holding copies of other files' clusters (partial)"},
      {stats->slackEntries, "File entries read from the slack of files' last clusters"},
      {stats->unplacedLiveEntries,
       "Live entries of lost folder clusters whose first cluster is free (partial)"},
      {stats->pastExtentEntries, "Files of folder clusters past the partition's extent (partial)"},
      {stats->revised, "Deleted FAT32 files moved to an estimated first cluster"},
      {stats->revisionsDeclined, "Deleted FAT32 files kept at their recorded first cluster"},
  };
  for (const auto& kind : kinds) {
    if (kind.count != 0) ReleaseTrace("%s: %llu", kind.text, static_cast<unsigned long long>(kind.count));
  }
}

bool CFatDirectoryWalker::ChainRuns(uint32_t first, uint64_t size, CFATDataRunList* runs) {
  const uint64_t clusterBytes = static_cast<uint64_t>(geo.sectorsPerCluster) * sectorSize;
  if (!InVolume(first) || size == 0 || clusterBytes == 0) return false;
  uint64_t start = first - 2;
  uint64_t length = 1;
  uint64_t covered = 0;
  uint64_t c = first;
  bool overflow = false;
  // Every step either grows a run or closes one; a chain can take no more steps than the
  // volume has clusters without looping.
  for (uint64_t steps = 0;; ++steps) {
    if (steps > uint64_t{geo.clusterCount} + 2) {
      overflow = true;
      break;
    }
    const uint32_t next = fat->GetEntry(static_cast<uint32_t>(c));
    if (next < 2 || next >= kFatBadCluster) {
      const uint64_t needed = CeilDiv(size - covered, clusterBytes);
      // A chain the FAT ends (or breaks with a free entry) before the size is covered names no
      // more of the file's clusters: the clusters after it are read as the likeliest place of the
      // rest, but as a guess that counts missing, so the file is partial, never done. Without a
      // FAT every entry reads free and the contiguous guess is all there is.
      const uint64_t chainedPart = options.fatRead ? std::min(length, needed) : needed;
      if (start + needed > geo.clusterCount) {
        overflow = true;
      } else {
        runs->AddRun(CDataRun{static_cast<int64_t>(start), static_cast<int64_t>(chainedPart)});
        if (chainedPart < needed) {
          runs->AddRun(CDataRun{PastCutRunStart(static_cast<int64_t>(start + chainedPart)),
                                static_cast<int64_t>(needed - chainedPart)});
          ++stats->shortChains;
        }
      }
      break;
    }
    if (next != c + 1) {
      if (start + length > geo.clusterCount || !InVolume(next)) {
        overflow = true;
        break;
      }
      runs->AddRun(CDataRun{static_cast<int64_t>(start), static_cast<int64_t>(length)});
      covered += length * clusterBytes;
      if (covered >= size) break;
      start = next - 2;
      length = 1;
    } else {
      ++length;
    }
    c = next;
  }
  if (overflow) {
    ReleaseTrace("File overflows partition!");
    ++stats->overflowingFiles;
    return false;
  }
  for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
    for (int64_t i = 0; i < r->length; ++i) {
      const uint64_t bit = static_cast<uint64_t>(r->start + i);
      if (bit < used.size()) used[bit] = true;
    }
  }
  return true;
}

bool CFatDirectoryWalker::HeaderKnown(uint32_t cluster) {
  if (!InVolume(cluster)) return false;
  const auto ask = [](void* context, const uint8_t* data, size_t bytes) {
    auto* test = static_cast<ICarvedHeaderTest*>(context);
    return test != nullptr && test->Matches(data, bytes);
  };
  return FatClusterHasKnownHeader(device, ClusterToSector(cluster), geo.sectorsPerCluster, sectorSize, &headerBuffer,
                                  ask, headerTest.get());
}

bool CFatDirectoryWalker::CreationSeconds(uint64_t t, int64_t* out) {
  auto found = secondsCache.find(t);
  if (found == secondsCache.end()) {
    int64_t v = 0;
    const bool ok = FatCreationSeconds(t, &v);
    found = secondsCache.emplace(t, std::make_pair(ok, v)).first;
  }
  *out = found->second.second;
  return found->second.first;
}

void CFatDirectoryWalker::Revise(CFileNode* dir, NodeList& neighbourNodes) {
  if (geo.kind != kFatKind32) return;
  // Wherever the folder lies: an entry's lost high word says nothing about its folder's.
  if (FatProps(dir) == nullptr) return;
  const uint64_t clusterBytes = static_cast<uint64_t>(geo.sectorsPerCluster) * sectorSize;
  std::vector<FatNeighbour> neighbours;
  bool built = false;
  for (CFileNode* child = dir->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
    CFATFileProperties* p = FatProps(child);
    if (p == nullptr || p->GetState() != kStateDeleted || IsDir(child)) continue;
    const uint32_t recorded = p->GetFirstCluster();
    if ((recorded >> 16) != 0) continue;  // the high word survived: nothing to estimate
    if (!built) {
      neighbours.reserve(neighbourNodes.size());
      for (CFileNode* n : neighbourNodes) {
        CFATFileProperties* q = FatProps(n);
        if (q == nullptr) continue;
        FatNeighbour item;
        item.deleted = (q->GetState() & kStateDeleted) != 0;
        item.directory = (q->GetAttributes() & kAttrDirectory) != 0;
        item.firstCluster = q->GetFirstCluster();
        item.size = q->GetSize();
        FILETIME t = 0;
        q->GetCreationTime(&t);
        item.timeValid = CreationSeconds(t, &item.seconds);
        neighbours.push_back(item);
      }
      built = true;
    }
    FILETIME created = 0;
    p->GetCreationTime(&created);
    int64_t seconds = 0;
    const bool valid = CreationSeconds(created, &seconds);
    const uint64_t estimate = EstimateFatFirstCluster(neighbours, p->GetSize(), recorded, valid, seconds, clusterBytes);
    // An estimate outside the volume says nothing: the recorded runs stay.
    if (estimate == recorded || !InVolume(estimate)) continue;
    // Neighbours only suggest a block; moving a file needs evidence that its entry is wrong:
    // another chain runs through the recorded cluster, or the estimated cluster begins with a
    // known header where the recorded one does not. Without it the entry is taken at its word.
    if (!FatClusterTakenByAnotherChain(fat, recorded, p->GetSize(), clusterBytes, geo.clusterCount + 1) &&
        !(HeaderKnown(static_cast<uint32_t>(estimate)) && !HeaderKnown(recorded))) {
      ++stats->revisionsDeclined;
      continue;
    }
    if (CFATDataRunList* runs = BuildRunList(static_cast<uint32_t>(estimate), p->GetSize(), true)) {
      p->SetDataRuns(runs);
      if (lastLayout == Layout::kAroundLive || lastLayout == Layout::kCutShort)
        laidAroundInUse.insert(child);
      else
        laidAroundInUse.erase(child);
      ++stats->revised;
      NoteLayout(dir, p->GetName(), estimate);
    }
  }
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
