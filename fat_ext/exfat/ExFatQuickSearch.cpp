#include "fat_ext/exfat/ExFatQuickSearch.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <unordered_map>

#include "base/ByteReader.h"
#include "fat_ext/exfat/ExFatBootSector.h"
#include "fat_ext/exfat/ExFatDirEntry.h"
#include "fat_ext/exfat/ExFatFileProperties.h"
#include "model/nodes/FileNode.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/SearchInterfaces.h"
#include "model/scan/TreeBuilder.h"
#include "platform/Log.h"
#include "storage/StorageDevice.h"

namespace {

bool EndsWithFolder(const std::vector<ExFatFileRecord>& records) {
  return !records.empty() && (records.back().attributes & kExFatAttrDirectory) != 0;
}

// The first cluster of the last of records that names one, or `last` when none does.
uint32_t LastNamedCluster(const std::vector<ExFatFileRecord>& records, uint32_t last) {
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->firstCluster >= 2 && it->firstCluster < kExFatClusterEnd) return it->firstCluster;
  }
  return last;
}

// Type bits that no entry the reader takes may carry (TypeImportance / TypeCategory mixes).
constexpr uint8_t kBenignCategoryBits = 0x20;
constexpr uint8_t kSecondaryBit = 0x40;

// Whether the name hash a stream entry at `stream` keeps is that of the name its name entries
// after it spell. Only ASCII letters are up-cased (the volume's up-case table is not read here):
// a name with other letters the table changes fails, which proves nothing either way.
bool StreamHashFitsNames(const uint8_t* stream, uint32_t names) {
  const nvk::ByteReader st(stream, kExFatEntrySize);
  const uint32_t length = stream[3];
  uint16_t hash = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const uint32_t entry = 1 + i / kExFatNameUnitsPerEntry;
    if (entry > names) return false;
    const nvk::ByteReader n(stream + size_t{entry} * kExFatEntrySize, kExFatEntrySize);
    uint16_t unit = n.U16(2 + 2 * (i % kExFatNameUnitsPerEntry));
    if (unit >= 'a' && unit <= 'z') unit = static_cast<uint16_t>(unit - 0x20);
    for (const uint8_t byte : {static_cast<uint8_t>(unit & 0xFF), static_cast<uint8_t>(unit >> 8)})
      hash = static_cast<uint16_t>(((hash & 1) != 0 ? 0x8000 : 0) + (hash >> 1) + byte);
  }
  return hash == st.U16(4);
}

// Whether every slot before firstSet holds a sound entry of a set's tail, the way a removed
// folder keeps the rest of a set its previous cluster began: a stream entry or a name entry first,
// name entries after. These are the entries the complete scan's collector takes when a sector
// opens with them, and then holds the cluster for its folder: a file written over the cluster's
// start afterwards would have put its own bytes in the first slot.
bool OpensWithSetTail(const uint8_t* bytes, uint32_t firstSet, uint32_t sectorShift,
                      uint32_t clusterShift, uint64_t sectorLimit) {
  if (firstSet == 0) return false;
  for (uint32_t j = 0; j < firstSet; ++j) {
    const uint8_t* e = bytes + size_t{j} * kExFatEntrySize;
    const bool name = e[0] == kExFatEntryName || e[0] == (kExFatEntryName & 0x7F);
    const bool stream = j == 0 && (e[0] == kExFatEntryStream || e[0] == (kExFatEntryStream & 0x7F));
    if (name ? !IsValidExFatNameEntry(e + 1)
             : !stream || !IsValidExFatStreamEntry(e + 1, sectorShift, clusterShift, sectorLimit))
      return false;
  }
  return true;
}

// Whether a cluster holds a cut set's tail alone: the slots up to the first end mark read as the
// tail's entries (as OpensWithSetTail reads them; at most the 18 entries a set has after its file
// entry, and as many name entries as a stream entry first names), and every byte from that end
// mark to the cluster's end is zero. That is what a folder leaves in a cluster it grew into (the
// driver zeroes it) when only the end of a set went there; a file written over it afterwards
// would have put its own bytes in the first slots.
bool HoldsSetTailAlone(const uint8_t* bytes, size_t size, uint32_t sectorShift,
                       uint32_t clusterShift, uint64_t sectorLimit) {
  constexpr uint32_t kMostTailEntries = 18;
  uint32_t end = 0;
  while (end <= kMostTailEntries && size_t{end + 1} * kExFatEntrySize <= size &&
         bytes[size_t{end} * kExFatEntrySize] != kExFatEntryEnd)
    ++end;
  if (end == 0 || end > kMostTailEntries || size_t{end + 1} * kExFatEntrySize > size ||
      !OpensWithSetTail(bytes, end, sectorShift, clusterShift, sectorLimit))
    return false;
  if ((bytes[0] & 0x7F) == (kExFatEntryStream & 0x7F) &&
      (uint32_t{bytes[3]} + kExFatNameUnitsPerEntry - 1) / kExFatNameUnitsPerEntry != end - 1)
    return false;
  const uint8_t* rest = bytes + size_t{end} * kExFatEntrySize;
  return std::all_of(rest, bytes + size, [](uint8_t b) { return b == 0; });
}

// How a cluster the driver grew a removed folder into goes on after a cut set's rest of `entries`
// entries at its start (a stream entry first where `streamFirst`, deleted name entries after):
// kNone where those slots are no such rest, kAlone where zeros follow it (the folder ended
// there), kSets where the folder's next whole deleted set follows it.
enum class CutRest { kNone, kAlone, kSets };
CutRest ReadCutRest(const uint8_t* bytes, size_t size, uint32_t entries, bool streamFirst,
                    uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit) {
  constexpr uint32_t kMostTailEntries = 18;
  if (entries == 0 || entries > kMostTailEntries || size_t{entries + 1} * kExFatEntrySize > size)
    return CutRest::kNone;
  for (uint32_t j = 0; j < entries; ++j) {
    const uint8_t type = j == 0 && streamFirst ? kExFatEntryStream : kExFatEntryName;
    if (bytes[size_t{j} * kExFatEntrySize] != (type & 0x7F)) return CutRest::kNone;
  }
  if (!OpensWithSetTail(bytes, entries, sectorShift, clusterShift, sectorLimit) ||
      (streamFirst &&
       (uint32_t{bytes[3]} + kExFatNameUnitsPerEntry - 1) / kExFatNameUnitsPerEntry != entries - 1))
    return CutRest::kNone;
  const size_t past = size_t{entries} * kExFatEntrySize;
  if (bytes[past] == kExFatEntryEnd)
    return std::all_of(bytes + past, bytes + size, [](uint8_t b) { return b == 0; })
               ? CutRest::kAlone
               : CutRest::kNone;
  return bytes[past] == (kExFatEntryFile & 0x7F) &&
                 ExFatWholeEntrySetAt(bytes + past, size - past, sectorShift, clusterShift,
                                      sectorLimit) != 0
             ? CutRest::kSets
             : CutRest::kNone;
}

}  // namespace

// ---- Entry-set reader --------------------------------------------------------------------------

void CExFatEntrySetReader::SetGeometry(uint32_t shift, uint32_t cShift, uint64_t limit) {
  sectorShift = shift;
  clusterShift = cShift;
  sectorLimit = limit;
  skipped = ExFatSkippedEntries{};
  bitmapFirst = 0;
  bitmapLength = 0;
}

void CExFatEntrySetReader::Reset() {
  record = ExFatFileRecord{};
  count = 0;
  expected = 0;
  nameLength = 0;
  units.clear();
  setBytes.clear();
  position = 0;
}

bool CExFatEntrySetReader::OnLabelEntry(const uint8_t* e) {
  return (e[0] & (kBenignCategoryBits | kSecondaryBit)) == 0 && IsValidExFatLabelEntry(e + 1);
}

bool CExFatEntrySetReader::OnFileEntry(const uint8_t* e, uint64_t sector) {
  Reset();
  if ((e[0] & (kBenignCategoryBits | kSecondaryBit)) != 0 || !IsValidExFatFileEntry(e + 1)) return false;
  count = 1;
  record.inUse = (e[0] & kExFatInUse) != 0 ? 1 : 0;
  expected = e[1];
  ReadExFatFileEntry(e, &record);
  record.location = sector;
  setBytes.assign(e, e + kExFatEntrySize);
  return true;
}

bool CExFatEntrySetReader::OnStreamEntry(const uint8_t* e) {
  if ((e[0] & kSecondaryBit) == 0 || (e[0] & kBenignCategoryBits) != 0 ||
      !IsValidExFatStreamEntry(e + 1, sectorShift, clusterShift, sectorLimit)) {
    return false;
  }
  const uint8_t inUse = (e[0] & kExFatInUse) != 0 ? 1 : 0;
  if (count == 1 && position == 1 && inUse == record.inUse && expected > 0) {
    count = 2;
    --expected;
    ReadExFatStreamEntry(e, &record);
    nameLength = e[3];
    setBytes.insert(setBytes.end(), e, e + kExFatEntrySize);
  } else {
    Reset();
  }
  return true;
}

bool CExFatEntrySetReader::OnNameEntry(const uint8_t* e) {
  if ((e[0] & kSecondaryBit) == 0 || (e[0] & kBenignCategoryBits) != 0 || !IsValidExFatNameEntry(e + 1)) return false;
  const uint8_t inUse = (e[0] & kExFatInUse) != 0 ? 1 : 0;
  if (inUse != record.inUse || count < 2 || count != position || expected == 0) {
    Reset();
    return true;
  }
  ++count;
  --expected;
  setBytes.insert(setBytes.end(), e, e + kExFatEntrySize);
  // Gathered as units and converted once: a surrogate pair may straddle two name entries.
  const nvk::ByteReader b(e, kExFatEntrySize);
  for (uint32_t i = 0; i < kExFatNameUnitsPerEntry; ++i)
    units.push_back(static_cast<char16_t>(b.U16(2 + 2 * i)));
  if (expected == 0) {
    record.name = ExFatNameToUtf8(units.data(), units.size());
    records.push_back(std::move(record));
    Reset();
  }
  return true;
}

void CExFatEntrySetReader::Skip(uint64_t* kind, uint64_t sector) {
  // The first of each kind is named with its place, for whoever looks at the volume later.
  if (*kind == 0) {
    const char* what = kind == &skipped.badFile     ? "a file entry that fails its checks"
                       : kind == &skipped.badStream ? "a stream entry that fails its checks"
                       : kind == &skipped.badName   ? "a name entry that fails its checks"
                       : kind == &skipped.badLabel  ? "a volume-label entry that fails its checks"
                                                    : "an entry of unknown type";
    ReleaseTrace("exFAT quick search: %s in the folder cluster at sector %llu is skipped with its entry set", what,
                 static_cast<unsigned long long>(sector));
  }
  ++*kind;
}

bool CExFatEntrySetReader::ParseCluster(const uint8_t* buffer, size_t size, uint64_t sector) {
  for (size_t at = 0; at + kExFatEntrySize <= size; at += kExFatEntrySize) {
    const uint8_t* e = buffer + at;
    if (e[0] == kExFatEntryEnd) {
      ++position;
      return false;
    }
    switch (e[0]) {
      case kExFatEntryLabel:
      case kExFatEntryLabel & 0x7F:
        if (!OnLabelEntry(e)) Skip(&skipped.badLabel, sector);
        break;
      case kExFatEntryFile:
      case kExFatEntryFile & 0x7F:
        if (!OnFileEntry(e, sector)) Skip(&skipped.badFile, sector);
        break;
      case kExFatEntryStream:
      case kExFatEntryStream & 0x7F:
        if (!OnStreamEntry(e)) {
          Reset();
          Skip(&skipped.badStream, sector);
        }
        break;
      case kExFatEntryName:
      case kExFatEntryName & 0x7F:
        if (!OnNameEntry(e)) {
          Reset();
          Skip(&skipped.badName, sector);
        }
        break;
      case kExFatEntryBitmap:
        // The first bitmap (flags bit 0 clear) tells which clusters the volume holds in use.
        if (bitmapFirst == 0 && (e[1] & 1) == 0) {
          const nvk::ByteReader b(e, kExFatEntrySize);
          if (IsValidExFatBitmapEntry(e + 1, sectorShift, clusterShift, sectorLimit) &&
              b.U64(24) <= ExFatBitmapBytesLimit(sectorLimit)) {
            bitmapFirst = b.U32(20);
            bitmapLength = b.U64(24);
          } else if (IsExFatBitmapEntryWithLyingLength(e + 1, sectorShift, sectorLimit)) {
            // The length is dropped (0); the volume's cluster count gives it.
            bitmapFirst = b.U32(20);
            bitmapLength = 0;
          }
        }
        break;
      case kExFatEntryUpcase:
        break;
      default:
        // Benign entries of later writers (GUID, padding, vendor entries) and damage alike: the
        // set under construction stays, since benign secondaries follow its names.
        Skip(&skipped.unknown, sector);
        break;
    }
    ++position;
  }
  return true;
}

bool CExFatEntrySetReader::IsDeletedFolderCluster(const uint8_t* buffer, size_t size) const {
  auto deletedEntryValid = [&](const uint8_t* e) {
    switch (e[0]) {
      case kExFatEntryFile & 0x7F:
        return IsValidExFatFileEntry(e + 1);
      case kExFatEntryStream & 0x7F:
        return IsValidExFatStreamEntry(e + 1, sectorShift, clusterShift, sectorLimit);
      case kExFatEntryName & 0x7F:
        return IsValidExFatNameEntry(e + 1);
      default:
        return false;
    }
  };
  if (size < kExFatEntrySize || !deletedEntryValid(buffer)) return false;
  size_t good = 0;
  size_t other = 0;
  for (size_t at = 0; at + kExFatEntrySize <= size; at += kExFatEntrySize) {
    const uint8_t* e = buffer + at;
    if (e[0] == kExFatEntryEnd) break;
    if (deletedEntryValid(e)) {
      ++good;
    } else {
      ++other;
    }
  }
  return good >= 4 * other;
}

ExFatSetCut CExFatEntrySetReader::Cut() const {
  if (count == 1 && expected > 0) return ExFatSetCut::kStream;
  if (count >= 2 && expected > 0) return ExFatSetCut::kName;
  return ExFatSetCut::kNone;
}

bool CExFatEntrySetReader::Continues(const uint8_t* buffer, size_t size) const {
  if (size < kExFatEntrySize) return false;
  if (Cut() == ExFatSetCut::kNone) return ExFatContinuationAgrees(ExFatSetCut::kNone, buffer[0]);
  if (!ExFatContinuationAgrees(Cut(), buffer[0]) || setBytes.size() < kExFatEntrySize) return false;
  const size_t total = (size_t{setBytes[1]} + 1) * kExFatEntrySize;
  if (total <= setBytes.size() || total - setBytes.size() > size) return false;
  std::vector<uint8_t> set(setBytes);
  set.insert(set.end(), buffer, buffer + (total - setBytes.size()));
  return ExFatEntrySetChecksumMatches(set.data(), set.size(),
                                      nvk::ByteReader(set.data(), set.size()).U16(2));
}

// ---- Quick search ------------------------------------------------------------------------------

CExFatQuickSearch::CExFatQuickSearch() : record(512) {}

CExFatQuickSearch::~CExFatQuickSearch() = default;

void CExFatQuickSearch::GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) {
  record.dwFileSystemType = kFsEXFAT;
  record.dwSectorsPerCluster = partition.sectorsPerCluster;
  record.dwSectorSize = partition.bytesPerSector;
  record.u64StartSector = partition.heapStart;
  record.u64AreaStart = 0;
  record.SetTotalSectors(0);
  if (pOut != nullptr) pOut->push_back(&record);
}

uint32_t CExFatQuickSearch::Search(IStorageDevice* device, IProgress* progress) {
  if (device == nullptr || pTreeBuilder == nullptr) return kExFatQuickMissingArgument;
  const uint32_t opened = OpenVolume(device);
  if (opened != 0) return opened;
  return WalkDirectories(progress);
}

uint32_t CExFatQuickSearch::OpenVolume(IStorageDevice* device) {
  pDevice = device;
  stats = ExFatQuickSearchStats{};
  const uint32_t sectorSize = device->GetSectorSize();
  // Validation accepts sectors of 512 to 4096 bytes only; a larger device is refused before its
  // sector is read, so the buffer always holds the whole sector.
  if (sectorSize < 512 || sectorSize > 4096) {
    ReleaseTrace("exFAT quick search: sector size %u is not one exFAT allows", sectorSize);
    return kExFatQuickNoBootSector;
  }
  std::vector<uint8_t> boot(4096, 0);
  if (device->ReadSectors(boot.data(), 0, 1) == 0) {
    ReleaseTrace("exFAT quick search: the boot sector could not be read");
    return kExFatQuickNoBootSector;
  }
  if (!CExFatBootSector::IsValid(boot.data(), sectorSize)) {
    ReleaseTrace("exFAT quick search: sector 0 is not a valid exFAT boot sector");
    return kExFatQuickNoBootSector;
  }
  const CExFatBootSector bs(boot.data());
  const uint32_t clusterBytesShift = IntegerLog2(uint64_t{bs.GetSectorsPerCluster()} * sectorSize);
  sectorShift = IntegerLog2(sectorSize);
  clusterShift = clusterBytesShift;
  sectorLimit = device->GetTotalSectors();
  reader.SetGeometry(sectorShift, clusterShift, sectorLimit);

  partition.bytesPerSector = sectorSize;
  partition.heapStart = bs.GetClusterHeapOffset();
  partition.sectorsPerCluster = bs.GetSectorsPerCluster();
  partition.rootCluster = bs.GetRootDirectoryCluster();
  partition.volumeLength = bs.GetVolumeLength();
  const uint64_t fatEntries = uint64_t{bs.GetFatLength()} * sectorSize / 4;
  partition.clusterLimit = static_cast<uint32_t>(std::min<uint64_t>(
      std::max<uint64_t>(bs.GetClusterCount(), fatEntries), 0xFFFFFFFFull));
  partition.fat.Init(device, bs.GetFatOffset(), bs.GetFatLength(), bs.GetClusterCount());
  partition.bytesPerCluster = sectorSize * partition.sectorsPerCluster;
  partition.UpdateBaseFields();
  // Read to its own claim past the table's extent: another volume may have been written there
  // since, and this scan holds no map of it.
  extentClusters = UINT64_MAX;
  if (const uint64_t tabled = device->GetTabledSectors();
      tabled != 0 && tabled < partition.volumeLength && partition.sectorsPerCluster != 0)
    extentClusters = tabled > partition.heapStart
                         ? (tabled - partition.heapStart) / partition.sectorsPerCluster
                         : 0;
  if (!partition.fat.IsLoaded()) {
    ReleaseTrace("exFAT quick search: the FAT could not be read; folders are read in their first cluster");
  }
  try {
    clusterBuffer.assign(partition.bytesPerCluster, 0);
  } catch (const std::bad_alloc&) {
    return kExFatQuickNoMemory;
  }
  if (!CreateRoot()) {
    ReleaseTrace("exFAT quick search: the tree builder refused the volume's root");
    return kExFatQuickRootRefused;
  }
  return 0;
}

bool CExFatQuickSearch::CreateRoot() {
  CFileSystemNode* root = CFileSystemNode::Create();
  if (root == nullptr) return false;
  auto* properties = new (std::nothrow) CExFatFileProperties();
  if (properties == nullptr) {
    CFileNode::DeleteNode(root);
    return false;
  }
  properties->SetAttributes(kExFatAttrDirectory);
  properties->SetName("exFAT");
  root->SetProperties(properties);
  root->SetFileSystemInfo(static_cast<int64_t>(partition.heapStart), partition.sectorsPerCluster);
  root->SetFileSystemType(kFsEXFAT);
  root->SetId(static_cast<int64_t>(partition.ClusterToSector(partition.rootCluster)));
  if (pTreeBuilder->AddRootNode(root) == 0) {
    CFileNode::DeleteNode(root);
    return false;
  }
  return true;
}

void CExFatQuickSearch::Report(IProgress* progress, uint64_t total, uint64_t done) {
  if (progress == nullptr) return;
  CScanProgress r;
  r.nStage = kScanStageRunning;
  r.u64Total = total;
  r.u64Done = done;
  progress->OnProgress(&r);
}

uint32_t CExFatQuickSearch::WalkDirectories(IProgress* progress) {
  visited.clear();
  queue.clear();
  covered.Clear();
  deferred.clear();
  heldByFolders.clear();
  liveTails.clear();
  removedClusters.clear();
  headsAlone.clear();
  headJoinChecks = 0;
  restsBeforeSets.clear();
  reader.Records().clear();
  QueuedDirectory root;
  root.firstCluster = partition.rootCluster;
  root.size = uint64_t{partition.bytesPerCluster} * partition.clusterLimit;
  if (ReadDirectory(root, true) == DirRead::kUnreadable) {
    ReleaseTrace("exFAT quick search: the root directory could not be read");
    return kExFatQuickRootUnreadable;
  }
  uint64_t done = 0;
  uint64_t lastPercent = 0;
  follower.Reset();
  DrainQueue(progress, &done, &lastPercent);
  FollowOpenFolders(progress, &done, &lastPercent);
  // Once every folder a walk reaches is read: what a removed folder's cluster they leave holds
  // may queue more folders, and open more.
  if (progress == nullptr || progress->WaitIfPaused() != 0) {
    ReadRemovedFolderSets(progress);
    DrainQueue(progress, &done, &lastPercent);
    FollowOpenFolders(progress, &done, &lastPercent);
  }
  queue.clear();
  openFolders.clear();
  // What was found stays found, also when the user stopped the walk.
  ReportDeferred();
  LogWalkStats();
  Report(progress, 1, 1);
  return 0;
}

void CExFatQuickSearch::FollowOpenFolders(IProgress* progress, uint64_t* done,
                                          uint64_t* lastPercent) {
  // The deleted folders that go on past their known clusters, once every folder the walk reaches
  // is known; what they hold may queue more folders, and open more.
  while (!openFolders.empty() && (progress == nullptr || progress->WaitIfPaused() != 0)) {
    // Which of several open folders a free cluster after their ends continues, nothing on the
    // volume tells; the driver grows the folder that filled first first. One whose last entry
    // made a folder waits: the entries after that most likely went into the new folder.
    auto first = std::min_element(
        openFolders.begin(), openFolders.end(), [](const OpenFolder& a, const OpenFolder& b) {
          return a.endsWithFolder != b.endsWithFolder ? !a.endsWithFolder : a.last < b.last;
        });
    OpenFolder open = std::move(*first);
    openFolders.erase(first);
    FollowDeletedFolder(open);
    DrainQueue(progress, done, lastPercent);
  }
}

void CExFatQuickSearch::DrainQueue(IProgress* progress, uint64_t* done, uint64_t* lastPercent) {
  while (!queue.empty()) {
    if (progress != nullptr && progress->WaitIfPaused() == 0) {
      queue.clear();
      openFolders.clear();
      return;
    }
    const QueuedDirectory dir = queue.front();
    queue.pop_front();
    // An unreadable folder ends itself only: the folders queued after it are still read.
    ReadDirectory(dir, false);
    ++*done;
    const uint64_t total = *done + queue.size() + openFolders.size();
    const uint64_t percent = *done * 100 / total;
    if (percent > *lastPercent) {
      *lastPercent = percent;
      Report(progress, total, *done);
    }
  }
}

bool CExFatQuickSearch::ReadCluster(uint32_t cluster) {
  ++stats.clustersRead;
  if (pDevice->ReadSectors(clusterBuffer.data(), static_cast<int64_t>(partition.ClusterToSector(cluster)),
                           partition.sectorsPerCluster) != 0) {
    return true;
  }
  ++stats.readFailures;
  ReleaseTrace("exFAT quick search: folder cluster %u could not be read; that folder ends there", cluster);
  return false;
}

CExFatQuickSearch::DirRead CExFatQuickSearch::ReadDirectory(const QueuedDirectory& dir, bool isRoot) {
  reader.Reset();
  reader.Records().clear();
  ++stats.directoriesRead;
  const uint32_t bpc = partition.bytesPerCluster;
  bool firstRead = true;
  bool ended = false;  // the end-of-directory entry was met
  uint32_t last = 0;   // the last cluster read
  DirRead result = DirRead::kDone;
  // False when the folder's read stops at this cluster.
  auto readOne = [&](uint32_t cluster) {
    if (!visited.insert(cluster).second) return false;
    if (!ReadCluster(cluster)) {
      if (firstRead) result = DirRead::kUnreadable;
      return false;
    }
    firstRead = false;
    last = cluster;
    if (dir.deleted)
      heldByFolders.push_back(
          {cluster, 1, dir.modifiedTime, dir.createTime, dir.modified10ms, dir.create10ms});
    if (!reader.ParseCluster(clusterBuffer.data(), bpc, partition.ClusterToSector(cluster))) {
      ended = true;
      return false;
    }
    return true;
  };
  if (dir.noFatChain) {
    // Its FAT entries are not kept: the folder is DataLength bytes of consecutive clusters.
    const uint64_t clusters = std::max<uint64_t>(1, (dir.size + bpc - 1) / bpc);
    for (uint64_t i = 0; i < clusters; ++i) {
      const uint64_t c = uint64_t{dir.firstCluster} + i;
      if (c < 2 || c >= kExFatClusterEnd || c >= partition.clusterLimit) break;
      if (!readOne(static_cast<uint32_t>(c))) break;
    }
  } else {
    uint64_t size = dir.size;
    uint32_t c = dir.firstCluster;
    while (c >= 2 && c < kExFatClusterEnd) {
      if (!readOne(c)) break;
      if (size <= bpc) break;
      size -= bpc;
      c = partition.NextCluster(c, dir.keepWhenNoFat);
    }
  }
  if (result == DirRead::kUnreadable && isRoot) return result;
  // Before any record is reported: deleted files' runs go by the volume's bitmap.
  if (isRoot) LoadAllocationBitmap();
  if (dir.deleted && !ended && last != 0) {
    OpenFolder open{dir, last, reader, EndsWithFolder(reader.Records()), {}};
    open.lastFile = LastNamedCluster(reader.Records(), 0);
    open.reader.Records().clear();
    CoverOwnFiles(reader.Records(), 0, &open.own);
    openFolders.push_back(std::move(open));
  }
  ReportDirectoryRecords(dir);
  return result;
}

void CExFatQuickSearch::LoadAllocationBitmap() {
  const uint32_t first = reader.BitmapFirstCluster();
  if (first == 0) {
    ReleaseTrace("exFAT quick search: the root holds no allocation bitmap entry; deleted files go by the FAT");
    return;
  }
  const uint64_t length = reader.BitmapLength() != 0
                              ? reader.BitmapLength()
                              : (uint64_t{partition.clusterLimit} - 2 + 7) / 8;
  stats.allocationBitmap = partition.LoadAllocationBitmap(pDevice, first, length);
  if (!stats.allocationBitmap) {
    ReleaseTrace("exFAT quick search: the allocation bitmap at cluster %u could not be read or is not this volume's; "
                 "deleted files go by the FAT",
                 first);
  }
}

void CExFatQuickSearch::CoverFolder(const ExFatFileRecord& r) {
  if (r.firstCluster < 2 || r.firstCluster >= partition.clusterLimit ||
      (r.attributes & kExFatAttrDirectory) == 0)
    return;
  const uint32_t bpc = partition.bytesPerCluster;
  covered.Add(r.firstCluster, std::max<uint64_t>(1, (r.dataLength + bpc - 1) / bpc),
              partition.clusterLimit);
}

void CExFatQuickSearch::CoverOwnFiles(const std::vector<ExFatFileRecord>& records, size_t from,
                                      CExFatClusterStretches* own) {
  for (size_t i = from; i < records.size(); ++i) {
    ExFatFileRecord r = records[i];
    if ((r.attributes & kExFatAttrDirectory) != 0) {
      CoverFolder(r);
      continue;
    }
    // Built as the report will build them, without counting them twice.
    r.inUse = 0;
    const ExFatDeletedReadStats saved = partition.DeletedStats();
    std::unique_ptr<CExFatDataRunList> list(partition.BuildRunList(r));
    partition.DeletedStats() = saved;
    for (CDataRun* run = list->GetFirstRun(); run != nullptr; run = list->GetNextRun()) {
      if (run->start >= 0 && run->length > 0) {
        own->Add(static_cast<uint32_t>(run->start + 2), static_cast<uint64_t>(run->length),
                 partition.clusterLimit);
      }
    }
  }
}

void CExFatQuickSearch::FollowDeletedFolder(OpenFolder& open) {
  const ExFatSkippedEntries skippedSoFar = reader.Skipped();
  reader = open.reader;
  reader.SetSkipped(skippedSoFar);
  reader.Records().clear();
  const uint32_t bpc = partition.bytesPerCluster;
  const uint32_t limit = partition.clusterLimit;
  // The largest folder exFAT allows.
  const uint64_t maxClusters = std::max<uint64_t>(1, (uint64_t{256} << 20) / bpc);
  size_t coveredRecords = 0;
  uint32_t lastFile = open.lastFile;
  // Clusters the walk knows to be taken when the folder grew: its folders', this folder's own
  // files' (written before it grew), those read, those in use. Other deleted files' clusters may
  // have been free then, and are looked at.
  auto firstUntaken = [&](uint64_t c) {
    uint64_t steps = 0;
    while (c < limit && steps < kExFatMaxSkippedClusters) {
      const uint32_t end = std::max(covered.CoveredUntil(static_cast<uint32_t>(c)),
                                    open.own.CoveredUntil(static_cast<uint32_t>(c)));
      if (end != c) {
        c = end;
        continue;
      }
      if (visited.count(static_cast<uint32_t>(c)) == 0 &&
          !partition.IsClusterInUse(static_cast<uint32_t>(c)))
        return c;
      ++c;
      ++steps;
    }
    return uint64_t{limit};
  };
  auto probe = [&](uint32_t cluster) {
    const int64_t sector = static_cast<int64_t>(partition.ClusterToSector(cluster));
    // Its first sector first: a cluster of file data rarely begins with the entry the folder
    // needs next, and most probes end there.
    if (pDevice->ReadSectors(clusterBuffer.data(), sector, 1) == 0 ||
        !ExFatContinuationAgrees(reader.Cut(), clusterBuffer[0])) {
      return ExFatFolderProbe::kOther;
    }
    ++stats.clustersRead;
    if (pDevice->ReadSectors(clusterBuffer.data(), sector, partition.sectorsPerCluster) == 0) {
      return ExFatFolderProbe::kOther;
    }
    if (!reader.IsDeletedFolderCluster(clusterBuffer.data(), bpc) ||
        !reader.Continues(clusterBuffer.data(), bpc))
      return ExFatFolderProbe::kOther;
    if (reader.Cut() == ExFatSetCut::kNone) {
      // A new set: it may as well open the next cluster of another folder removed with this one.
      std::vector<ExFatOpenFolderEnd> others;
      for (const OpenFolder& o : openFolders) {
        if (o.reader.Cut() == ExFatSetCut::kNone) others.push_back({o.last, o.lastFile});
      }
      const uint32_t firstFile =
          ExFatFirstNamedCluster(clusterBuffer.data(), bpc, sectorShift, clusterShift, sectorLimit);
      if (ExFatAnotherFolderGrewThere(cluster, firstFile, lastFile, others))
        return ExFatFolderProbe::kOther;
    }
    return ExFatFolderProbe::kContinues;
  };
  uint32_t last = open.last;
  for (uint64_t n = 0; n < maxClusters; ++n) {
    // What this folder's entries so far take is not its next cluster.
    CoverOwnFiles(reader.Records(), coveredRecords, &open.own);
    coveredRecords = reader.Records().size();
    // A set cut at the cluster's end names its file's first cluster: the driver grew the folder
    // just before it wrote that file, into the cluster before the file's when no hole lay
    // lower. Where that cluster completes the set, it is the folder's next (the completing
    // entries may be alike in several clusters).
    uint32_t cluster = 0;
    const uint32_t cutFile = reader.PendingFirstCluster();
    if (cutFile > last + 1 && cutFile - 1 < limit && firstUntaken(cutFile - 1) == cutFile - 1 &&
        probe(cutFile - 1) == ExFatFolderProbe::kContinues) {
      cluster = cutFile - 1;
    } else {
      cluster = follower.Next(last, limit, firstUntaken, probe);
    }
    if (cluster == 0) break;
    // The probe left the cluster in the buffer.
    visited.insert(cluster);
    heldByFolders.push_back({cluster, 1, open.dir.modifiedTime, open.dir.createTime,
                             open.dir.modified10ms, open.dir.create10ms});
    ++stats.deletedFolderClusters;
    last = cluster;
    const size_t before = reader.Records().size();
    if (!reader.ParseCluster(clusterBuffer.data(), bpc, partition.ClusterToSector(cluster))) break;
    const std::vector<ExFatFileRecord>& found = reader.Records();
    lastFile = LastNamedCluster(found, lastFile);
    if (std::any_of(
            found.begin() + static_cast<std::ptrdiff_t>(before), found.end(),
            [](const ExFatFileRecord& r) { return (r.attributes & kExFatAttrDirectory) != 0; })) {
      // A folder made in this one: it is read, and may go on, before this one is read on past it.
      const bool endsWithFolder = EndsWithFolder(found);
      ReportDirectoryRecords(open.dir);
      openFolders.push_back(
          OpenFolder{open.dir, last, reader, endsWithFolder, std::move(open.own), lastFile});
      return;
    }
  }
  ReportDirectoryRecords(open.dir);
}

void CExFatQuickSearch::ReportDirectoryRecords(const QueuedDirectory& dir) {
  const int64_t parentId = static_cast<int64_t>(partition.ClusterToSector(dir.firstCluster));
  std::vector<CDataRun> runs;
  for (ExFatFileRecord& r : reader.Records()) {
    if (dir.deleted) r.inUse = 0;
    // An entry read past the partition's extent may be another volume's, written there since:
    // the clusters it names count in that volume's numbering, and nothing proves them its own.
    const bool pastExtent = dir.pastExtent || PastExtentSector(r.location);
    if (pastExtent) ++stats.entriesPastExtent;
    if (r.inUse == 0 && (r.attributes & kExFatAttrDirectory) == 0) {
      // Reported once the walk is over, when every deleted file's claim on the clusters is known.
      // Later deleted folders step over what it takes meanwhile.
      const ExFatDeletedReadStats saved = partition.DeletedStats();
      std::unique_ptr<CExFatDataRunList> list(partition.BuildRunList(r));
      partition.DeletedStats() = saved;
      runs.clear();
      for (CDataRun* run = list->GetFirstRun(); run != nullptr; run = list->GetNextRun())
        runs.push_back(*run);
      deferred.push_back(DeferredFile{std::move(r), parentId, false, pastExtent});
      continue;
    }
    CFileNode* node = partition.MakeFileNode(r, &runs);
    if (node == nullptr) continue;
    NoteLiveTail(r, runs);
    // Later deleted folders step over the folders met.
    CoverFolder(r);
    node->SetId(static_cast<int64_t>(partition.ClusterToSector(r.firstCluster)));
    node->SetParentId(parentId);
    PlacePastExtent(node, pastExtent);
    uint32_t error = 0;
    if (pTreeBuilder->AddFoundEntry(node, kEntryExFat, &error) == 0) {
      CFileNode::DeleteNode(node);
      continue;
    }
    ++stats.entriesReported;
    if ((r.attributes & kExFatAttrDirectory) != 0) {
      QueuedDirectory child;
      child.firstCluster = r.firstCluster;
      child.size = r.dataLength;
      child.noFatChain = r.noFatChain != 0;
      // A folder's chain byte is always set: with no FAT, its first cluster is read again, which
      // the visited set stops.
      child.keepWhenNoFat = true;
      child.deleted = r.inUse == 0;
      child.pastExtent = pastExtent;
      child.modifiedTime = r.modifiedTime;
      child.createTime = r.createTime;
      child.modified10ms = r.modified10ms;
      child.create10ms = r.create10ms;
      queue.push_back(child);
    }
  }
  reader.Records().clear();
}

void CExFatQuickSearch::NoteLiveTail(const ExFatFileRecord& r, const std::vector<CDataRun>& runs) {
  const uint32_t bpc = partition.bytesPerCluster;
  if (r.inUse == 0 || (r.attributes & kExFatAttrDirectory) != 0 || bpc == 0 ||
      r.dataLength % bpc == 0 || runs.empty())
    return;
  // Only where the runs are the file's clusters, no more and no fewer, is the last one its end's.
  uint64_t clusters = 0;
  for (const CDataRun& run : runs) {
    if (run.start < 0 || run.length <= 0) return;
    clusters += static_cast<uint64_t>(run.length);
  }
  if (clusters != (r.dataLength + bpc - 1) / bpc) return;
  const uint64_t last = static_cast<uint64_t>(runs.back().start + runs.back().length - 1) + 2;
  if (last >= partition.clusterLimit) return;
  liveTails.push_back({static_cast<uint32_t>(last), static_cast<uint32_t>(r.dataLength % bpc)});
}

uint32_t CExFatQuickSearch::TakeRemovedFolderSets(uint32_t cluster, uint32_t from) {
  const uint32_t bpc = partition.bytesPerCluster;
  const uint64_t firstSector = partition.ClusterToSector(cluster);
  CExFatEntrySetReader one;
  one.SetGeometry(sectorShift, clusterShift, sectorLimit);
  reader.Records().clear();
  uint32_t firstSlot = UINT32_MAX;
  for (uint32_t at = from * kExFatEntrySize; at + kExFatEntrySize <= bpc;) {
    const uint8_t* e = clusterBuffer.data() + at;
    const uint32_t n = ExFatWholeEntrySetAt(e, bpc - at, sectorShift, clusterShift, sectorLimit);
    if (n == 0) {
      at += kExFatEntrySize;
      continue;
    }
    one.Reset();
    one.Records().clear();
    one.ParseCluster(e, size_t{n} * kExFatEntrySize, firstSector + (at >> sectorShift));
    if (!one.Records().empty() && firstSlot == UINT32_MAX) firstSlot = at / kExFatEntrySize;
    for (ExFatFileRecord& r : one.Records()) reader.Records().push_back(std::move(r));
    at += n * kExFatEntrySize;
  }
  if (reader.Records().empty()) return UINT32_MAX;
  // A set still in use in a cluster no walk reached is no live file of this volume: a live file's
  // folder is reached. The cluster is an older layout's folder (formatted over), and every set in
  // it names clusters in that volume's numbering.
  if (std::any_of(reader.Records().begin(), reader.Records().end(),
                  [](const ExFatFileRecord& r) { return r.inUse != 0; })) {
    ReportOlderLayoutRecords(cluster);
    return firstSlot;
  }
  HoldCutSetClusters(cluster, from);
  ++stats.removedFolderClusters;
  stats.removedFolderSets += reader.Records().size();
  // A folder of its own, which no node names: its files go among the lost files, never under a
  // live folder they may not belong to.
  QueuedDirectory dir;
  dir.firstCluster = cluster;
  dir.deleted = true;
  ReportDirectoryRecords(dir);
  return firstSlot;
}

void CExFatQuickSearch::ReportOlderLayoutRecords(uint32_t cluster) {
  ++stats.olderLayoutClusters;
  const int64_t parentId = static_cast<int64_t>(partition.ClusterToSector(cluster));
  std::vector<CDataRun> runs;
  for (ExFatFileRecord& r : reader.Records()) {
    // Its folders' clusters, counted in the older numbering, name nothing here.
    if ((r.attributes & kExFatAttrDirectory) != 0) continue;
    r.inUse = 0;
    // Where this volume's numbering puts the clusters: read all the same, so that a format that
    // kept the numbering loses no byte, but every stretch counts missing (partial, never done),
    // and the file contests no deleted file's claim.
    const ExFatDeletedReadStats saved = partition.DeletedStats();
    const std::unique_ptr<CExFatDataRunList> guessed(partition.BuildRunList(r));
    partition.DeletedStats() = saved;
    const std::unique_ptr<CExFatDataRunList> unproven =
        PlaceRunsPastExtent<CExFatDataRunList>(guessed.get(), 0);
    IDataRunList* list = unproven ? unproven.get() : guessed.get();
    runs.clear();
    for (CDataRun* run = list->GetFirstRun(); run != nullptr; run = list->GetNextRun())
      runs.push_back(*run);
    CFileNode* node = partition.MakeFileNodeWithRuns(r, runs);
    if (node == nullptr) continue;
    node->SetId(static_cast<int64_t>(partition.ClusterToSector(r.firstCluster)));
    node->SetParentId(parentId);
    uint32_t error = 0;
    if (pTreeBuilder->AddFoundEntry(node, kEntryExFat, &error) == 0) {
      CFileNode::DeleteNode(node);
      continue;
    }
    ++stats.olderLayoutFiles;
    ++stats.entriesReported;
  }
  reader.Records().clear();
}

void CExFatQuickSearch::ReadRemovedFolderSets(IProgress* progress) {
  const uint32_t bps = partition.bytesPerSector;
  const uint32_t bpc = partition.bytesPerCluster;
  const uint32_t perSector = bps / kExFatEntrySize;
  if (bps == 0 || bpc < bps || perSector < 2) return;
  std::vector<uint8_t> sector(bps, 0);
  uint64_t reads = 0;
  // Whether the sector shows a file entry at slot `from` or after: the cluster is then read whole.
  auto showsFileEntry = [&](uint32_t from) {
    for (uint32_t i = from; i < perSector; ++i) {
      const uint8_t* e = sector.data() + size_t{i} * kExFatEntrySize;
      if ((e[0] == kExFatEntryFile || e[0] == (kExFatEntryFile & 0x7F)) &&
          IsValidExFatFileEntry(e + 1))
        return true;
    }
    return false;
  };
  // Whether the sector (at `inCluster` of the cluster) holds from slot `from` to its end the rest
  // of a set a live file's end cut, and a file entry follows that rest in the sectors after: a
  // set of up to 18 entries after its file entry runs on past a sector's end, and the folder's
  // whole sets begin only after it.
  auto showsSetPastTail = [&](uint32_t cluster, uint64_t inCluster, uint32_t from) {
    uint32_t tail = 0;
    for (;;) {
      const uint32_t i = ExFatSetRestEnd(sector.data(), from, perSector);
      tail += i - from;
      if (i < perSector) return tail != 0 && tail <= 18 && showsFileEntry(i);
      if (tail >= 18 || ++inCluster >= partition.sectorsPerCluster) return false;
      ++reads;
      if (pDevice->ReadSectors(sector.data(),
                               static_cast<int64_t>(partition.ClusterToSector(cluster) + inCluster),
                               1) == 0)
        return false;
      from = 0;
    }
  };
  auto readCluster = [&](uint32_t cluster) {
    ++stats.clustersRead;
    return pDevice->ReadSectors(clusterBuffer.data(),
                                static_cast<int64_t>(partition.ClusterToSector(cluster)),
                                partition.sectorsPerCluster) != 0;
  };
  auto stopped = [&] {
    return (reads & 0xFFF) == 0 && progress != nullptr && progress->WaitIfPaused() == 0;
  };
  // The live files' last clusters, past their ends: the sets there begin after the file's bytes.
  for (const LiveTail& t : liveTails) {
    if (reads >= kExFatRemovedFolderReads) break;
    if (visited.count(t.cluster) != 0) continue;
    const uint32_t slot = (t.used + kExFatEntrySize - 1) / kExFatEntrySize;
    const uint64_t inCluster = uint64_t{slot} * kExFatEntrySize >> sectorShift;
    if (inCluster >= partition.sectorsPerCluster) continue;
    ++reads;
    if (stopped()) return;
    if (pDevice->ReadSectors(sector.data(),
                             static_cast<int64_t>(partition.ClusterToSector(t.cluster) + inCluster),
                             1) == 0)
      continue;
    if (!showsFileEntry(slot - static_cast<uint32_t>(inCluster) * perSector) &&
        !showsSetPastTail(t.cluster, inCluster,
                          slot - static_cast<uint32_t>(inCluster) * perSector)) {
      // No whole set after the file's end: its last piece may still have cut the head of the
      // folder's last set, whose rest (stream and name entries) ends with the cluster and still
      // names the clusters it held. The cluster's last slot is then a deleted name entry.
      const uint32_t slots = bpc / kExFatEntrySize;
      const uint64_t lastSector = partition.sectorsPerCluster - 1;
      if (lastSector != inCluster) {
        ++reads;
        if (pDevice->ReadSectors(
                sector.data(),
                static_cast<int64_t>(partition.ClusterToSector(t.cluster) + lastSector), 1) == 0)
          continue;
      }
      if (sector[bps - kExFatEntrySize] != (kExFatEntryName & 0x7F) || !readCluster(t.cluster))
        continue;
      const uint32_t headless = ExFatHeadlessSetBefore(clusterBuffer.data(), slot, slots,
                                                       sectorShift, clusterShift, sectorLimit);
      if (headless != UINT32_MAX) ClaimCutSetTail(slots, headless);
      continue;
    }
    if (!readCluster(t.cluster)) continue;
    visited.insert(t.cluster);
    // The cluster is the live file's: deleted files' claims on it are given nothing already.
    const uint32_t firstSet = TakeRemovedFolderSets(t.cluster, slot);
    // The file's end may have cut a set at its head: the rest of it names the set's clusters.
    const uint32_t headless = firstSet == UINT32_MAX
                                  ? UINT32_MAX
                                  : ExFatHeadlessSetBefore(clusterBuffer.data(), slot, firstSet,
                                                           sectorShift, clusterShift, sectorLimit);
    if (headless != UINT32_MAX) ClaimCutSetTail(firstSet, headless);
  }
  // The free clusters no walk read: a file's last piece over a removed folder's start (whole
  // sets after the first slot), or a removed folder's cluster whose own entry is gone (a whole
  // set at the first slot; the walks are over, so no folder they reach is taken from them).
  // Where the clusters in use are not known, a live file's data would be read as free: nothing is.
  if (!partition.UseIsKnown()) return;
  for (uint32_t c = 2; c < partition.clusterLimit; ++c) {
    if (reads >= kExFatRemovedFolderReads) {
      ReleaseTrace(
          "exFAT quick search: free clusters from %u on not read for removed folders' entry sets",
          c);
      break;
    }
    const auto joined = restsBeforeSets.find(c);
    if (joined != restsBeforeSets.end()) {
      // The rest of a set completed already opens it: the folder's whole sets after it.
      ++reads;
      if (stopped()) return;
      if (readCluster(c)) TakeRemovedFolderSets(c, joined->second);
      continue;
    }
    if (visited.count(c) != 0 || covered.CoveredUntil(c) != c || partition.IsClusterInUse(c))
      continue;
    ++reads;
    if (stopped()) return;
    if (pDevice->ReadSectors(sector.data(), static_cast<int64_t>(partition.ClusterToSector(c)),
                             1) == 0)
      continue;
    if (sector[0] == (kExFatEntryStream & 0x7F) && !headsAlone.empty() && readCluster(c)) {
      // The rest of a set whose file entry alone ended a removed folder's cluster before: the
      // folder's cluster, and its whole sets after the rest are the folder's too.
      const uint32_t restEntries = JoinHeadAlone(c);
      if (restEntries != 0) {
        TakeRemovedFolderSets(c, restEntries);
        visited.insert(c);
        removedClusters.push_back({c, 0});
        continue;
      }
    }
    if (!showsFileEntry(0)) {
      // A removed folder's cluster that holds only the end of a set its cluster before began:
      // no file in it, but its entries, not a deleted file's bytes written before, fill it. Left
      // unvisited: a removed folder found later whose cut set it ends may still grow into it.
      if (OpensWithSetTail(sector.data(), 1, sectorShift, clusterShift, sectorLimit) &&
          readCluster(c) &&
          HoldsSetTailAlone(clusterBuffer.data(), bpc, sectorShift, clusterShift, sectorLimit)) {
        ClaimCutSetTail(static_cast<uint32_t>(bpc / kExFatEntrySize));
        removedClusters.push_back({c, 0});
        ++stats.removedFolderTailClusters;
      }
      continue;
    }
    if (!readCluster(c)) continue;
    // A set that begins at the first slot and runs past the first sector shows only in the
    // whole cluster.
    const uint32_t from =
        ExFatWholeEntrySetAt(clusterBuffer.data(), bpc, sectorShift, clusterShift, sectorLimit) != 0
            ? 0
            : 1;
    const uint32_t firstSet = TakeRemovedFolderSets(c, from);
    if (firstSet == UINT32_MAX) continue;
    // A cut set's tail fills the slots before the first whole set with the folder's own
    // entries, not with a later small file's bytes: where its stream entry's hash proves its
    // names, and where every slot up to the first whole set reads as the tail's entries (its
    // stream entry may lie in the cluster before, the names' letters may be ones the hash here
    // cannot up-case). The complete scan holds such a cluster for its folder alike.
    const bool tailProven = from == 1 && (ClaimCutSetTail(firstSet) ||
                                          OpensWithSetTail(clusterBuffer.data(), firstSet,
                                                           sectorShift, clusterShift, sectorLimit));
    // Else a later file wrote over the cluster's start, and may have cut a set at its head: the
    // rest of it, up to the first whole set, still names the set's clusters.
    if (from == 1 && !tailProven) {
      const uint32_t headless = ExFatHeadlessSetBefore(clusterBuffer.data(), 1, firstSet,
                                                       sectorShift, clusterShift, sectorLimit);
      if (headless != UINT32_MAX) ClaimCutSetTail(firstSet, headless);
    }
    visited.insert(c);
    removedClusters.push_back({c, tailProven ? 0 : firstSet});
  }
}

void CExFatQuickSearch::HoldCutSetClusters(uint32_t cluster, uint32_t from) {
  const uint32_t bpc = partition.bytesPerCluster;
  const uint32_t slots = bpc / kExFatEntrySize;
  // A set runs over 19 entries at most: its file entry lies in the cluster's last 18 slots.
  const uint32_t lowest = std::max(from, slots > 18 ? slots - 18 : 0u);
  for (uint32_t k = lowest; k + 1 < slots; ++k) {
    const uint8_t* e = clusterBuffer.data() + size_t{k} * kExFatEntrySize;
    const uint8_t* stream = e + kExFatEntrySize;
    // Both deleted, as the whole sets of a removed folder are, and the set runs past the end.
    if (e[0] != (kExFatEntryFile & 0x7F) || stream[0] != (kExFatEntryStream & 0x7F) ||
        k + uint32_t{e[1]} + 1 <= slots || !IsValidExFatFileEntry(e + 1) ||
        !IsValidExFatStreamEntry(stream + 1, sectorShift, clusterShift, sectorLimit))
      continue;
    // Its claims are a listed deleted file's: a zeroed chain's clusters past the first are
    // guessed as that file's are, and contest as guesses.
    DeferredFile cut;
    cut.record.inUse = 0;
    ReadExFatFileEntry(e, &cut.record);
    ReadExFatStreamEntry(stream, &cut.record);
    if ((cut.record.attributes & kExFatAttrDirectory) != 0 || cut.record.dataLength == 0 ||
        cut.record.firstCluster < 2 || cut.record.firstCluster >= partition.clusterLimit)
      return;
    if (TakeCutSetRest(cluster, k)) return;
    cut.claimOnly = true;
    deferred.push_back(std::move(cut));
    ++stats.removedFolderCutSets;
    return;
  }
  // A deleted file entry alone in the last slot: its set was cut right after it, and its rest,
  // which names the file's clusters, opens the folder's next cluster, found among the free ones.
  const uint8_t* e = clusterBuffer.data() + size_t{slots - 1} * kExFatEntrySize;
  if (slots - 1 < from || e[0] != (kExFatEntryFile & 0x7F) || e[1] < 2 || e[1] > 18 ||
      !IsValidExFatFileEntry(e + 1))
    return;
  ExFatFileRecord head;
  ReadExFatFileEntry(e, &head);
  if ((head.attributes & kExFatAttrDirectory) != 0) return;
  if (headsAlone.size() >= kExFatHeadsAlone) return;
  HeadAlone alone;
  alone.cluster = cluster;
  std::memcpy(alone.entry, e, kExFatEntrySize);
  headsAlone.push_back(alone);
}

bool CExFatQuickSearch::TakeCutSetRest(uint32_t cluster, uint32_t k) {
  const uint32_t bpc = partition.bytesPerCluster;
  const uint32_t slots = bpc / kExFatEntrySize;
  const uint8_t* e = clusterBuffer.data() + size_t{k} * kExFatEntrySize;
  const uint32_t n = uint32_t{e[1]} + 1;
  if (k >= slots || k + n <= slots || n > 19) return false;
  // Its file and stream entries are in the head (the stream entry names the file's clusters):
  // the rest holds name entries only.
  const uint32_t headEntries = slots - k;
  if (headEntries < 2) return false;
  const uint32_t restEntries = n - headEntries;
  // The rest and the end mark after it fit in the next cluster.
  if (size_t{restEntries + 1} * kExFatEntrySize > bpc) return false;
  // The driver grew the folder when the set no longer fitted, just before it wrote the set's
  // file: into the cluster right before the file's first, when no hole lay lower. That cluster
  // lies after the folder's, free, and no walked file or folder takes it.
  const uint32_t first = nvk::ByteReader(e + kExFatEntrySize, kExFatEntrySize).U32(20);
  if (first < 3) return false;
  const uint32_t next = first - 1;
  if (!partition.UseIsKnown() || next <= cluster || next >= partition.clusterLimit ||
      visited.count(next) != 0 || covered.CoveredUntil(next) != next ||
      partition.IsClusterInUse(next))
    return false;
  std::vector<uint8_t> rest(bpc, 0);
  ++stats.clustersRead;
  if (pDevice->ReadSectors(rest.data(), static_cast<int64_t>(partition.ClusterToSector(next)),
                           partition.sectorsPerCluster) == 0)
    return false;
  // It opens with the set's rest, deleted as its head is, and holds after it either nothing (the
  // folder ended there: the driver zeroed the cluster it grew into) or the folder's next whole
  // deleted set (it went on there).
  const CutRest after =
      ReadCutRest(rest.data(), bpc, restEntries, false, sectorShift, clusterShift, sectorLimit);
  if (after == CutRest::kNone) return false;
  std::vector<uint8_t> set(e, e + size_t{headEntries} * kExFatEntrySize);
  set.insert(set.end(), rest.begin(),
             rest.begin() + static_cast<std::ptrdiff_t>(size_t{restEntries} * kExFatEntrySize));
  if (!ExFatEntrySetChecksumMatches(set.data(), set.size(),
                                    nvk::ByteReader(set.data(), set.size()).U16(2)))
    return false;
  CExFatEntrySetReader one;
  one.SetGeometry(sectorShift, clusterShift, sectorLimit);
  const uint64_t location =
      partition.ClusterToSector(cluster) + ((uint64_t{k} * kExFatEntrySize) >> sectorShift);
  one.ParseCluster(set.data(), set.size(), location);
  if (one.Records().size() != 1) return false;
  reader.Records().push_back(std::move(one.Records().front()));
  // The folder's cluster now: no deleted file's bytes are read from it. The sets after the rest
  // are taken when the free clusters are read (it lies after this one).
  visited.insert(next);
  removedClusters.push_back({next, 0});
  if (after == CutRest::kSets) restsBeforeSets[next] = restEntries;
  ++stats.removedFolderCutSetsJoined;
  return true;
}

uint32_t CExFatQuickSearch::JoinHeadAlone(uint32_t cluster) {
  const uint32_t bpc = partition.bytesPerCluster;
  const uint8_t* stream = clusterBuffer.data();
  if (stream[0] != (kExFatEntryStream & 0x7F) || !partition.UseIsKnown()) return 0;
  // The driver grew the folder just before it wrote the set's file, into the cluster right before
  // the file's first: that is the one file this cluster's rest can belong to.
  if (nvk::ByteReader(stream, kExFatEntrySize).U32(20) != uint64_t{cluster} + 1) return 0;
  // The rest is the stream entry and the name entries its name's length needs.
  const uint32_t restEntries =
      1 + (uint32_t{stream[3]} + kExFatNameUnitsPerEntry - 1) / kExFatNameUnitsPerEntry;
  if (ReadCutRest(clusterBuffer.data(), bpc, restEntries, true, sectorShift, clusterShift,
                  sectorLimit) == CutRest::kNone)
    return 0;
  for (auto head = headsAlone.begin(); head != headsAlone.end(); ++head) {
    // The folder grows upward from the cluster the head ends.
    if (head->cluster >= cluster || uint32_t{head->entry[1]} != restEntries) continue;
    // Garbage may hold many heads and rests alike: the checks are bounded.
    if (headJoinChecks >= kExFatHeadJoinChecks) return 0;
    ++headJoinChecks;
    std::vector<uint8_t> set(head->entry, head->entry + kExFatEntrySize);
    set.insert(
        set.end(), clusterBuffer.begin(),
        clusterBuffer.begin() + static_cast<std::ptrdiff_t>(size_t{restEntries} * kExFatEntrySize));
    if (!ExFatEntrySetChecksumMatches(set.data(), set.size(),
                                      nvk::ByteReader(set.data(), set.size()).U16(2)))
      continue;
    CExFatEntrySetReader one;
    one.SetGeometry(sectorShift, clusterShift, sectorLimit);
    const uint64_t location = partition.ClusterToSector(head->cluster) +
                              ((uint64_t{bpc - kExFatEntrySize}) >> sectorShift);
    one.ParseCluster(set.data(), set.size(), location);
    if (one.Records().size() != 1 || (one.Records().front().attributes & kExFatAttrDirectory) != 0)
      continue;
    // Listed with the sets of the head's cluster, in a folder of that cluster's.
    std::vector<ExFatFileRecord> others;
    others.swap(reader.Records());
    reader.Records().push_back(std::move(one.Records().front()));
    QueuedDirectory dir;
    dir.firstCluster = head->cluster;
    dir.deleted = true;
    ReportDirectoryRecords(dir);
    reader.Records().swap(others);
    headsAlone.erase(head);
    ++stats.removedFolderCutSetsJoined;
    return restEntries;
  }
  return 0;
}

bool CExFatQuickSearch::ClaimCutSetTail(uint32_t firstSet, uint32_t at) {
  const uint32_t bpc = partition.bytesPerCluster;
  if (at >= firstSet) return false;
  const uint8_t* stream = clusterBuffer.data() + size_t{at} * kExFatEntrySize;
  firstSet -= at;
  if (stream[0] != (kExFatEntryStream & 0x7F) ||
      !IsValidExFatStreamEntry(stream + 1, sectorShift, clusterShift, sectorLimit))
    return false;
  // The name entries its name's length needs, all before the first whole set.
  const uint32_t names =
      (uint32_t{stream[3]} + kExFatNameUnitsPerEntry - 1) / kExFatNameUnitsPerEntry;
  if (names == 0 || 1 + names > firstSet) return false;
  for (uint32_t j = 1; j <= names; ++j) {
    const uint8_t* name = stream + size_t{j} * kExFatEntrySize;
    if (name[0] != (kExFatEntryName & 0x7F) || !IsValidExFatNameEntry(name + 1)) return false;
  }
  const bool proven = StreamHashFitsNames(stream, names);
  const nvk::ByteReader st(stream, kExFatEntrySize);
  const uint32_t first = st.U32(20);
  const uint64_t length = st.U64(24);
  if (length == 0 || first < 2 || first >= partition.clusterLimit || bpc == 0) return proven;
  // Its file entry, with the times, went into the folder's cluster before, which nothing names:
  // the set is taken as written after every file, so that no file it contests is written done
  // with what may be its bytes.
  DeferredFile cut;
  cut.record.inUse = 0;
  cut.record.createTime = UINT32_MAX;
  cut.record.modifiedTime = UINT32_MAX;
  cut.record.firstCluster = first;
  cut.record.dataLength = length;
  cut.record.noFatChain = (stream[1] & 0x02) != 0 ? 1 : 0;
  cut.claimOnly = true;
  deferred.push_back(std::move(cut));
  ++stats.removedFolderCutSets;
  return proven;
}

void CExFatQuickSearch::HoldRemovedFolderClusters() {
  const uint32_t bpc = partition.bytesPerCluster;
  if (removedClusters.empty() || bpc == 0) return;
  // The bytes before each cluster's first whole set, by cluster.
  std::unordered_map<uint32_t, uint64_t> before;
  for (const RemovedCluster& r : removedClusters)
    before.emplace(r.cluster, uint64_t{r.firstSlot} * kExFatEntrySize);
  // A deleted file whose last piece fits in those bytes may have been written over the folder's
  // start after the folder was removed: its claim is contested by times, as before.
  for (const DeferredFile& f : deferred) {
    const ExFatFileRecord& r = f.record;
    const uint64_t tail = r.dataLength % bpc;
    if (f.claimOnly || f.pastExtent || (r.attributes & kExFatAttrDirectory) != 0 || tail == 0)
      continue;
    const ExFatDeletedReadStats saved = partition.DeletedStats();
    std::unique_ptr<CExFatDataRunList> list(partition.BuildRunList(r));
    partition.DeletedStats() = saved;
    int64_t lastCluster = -1;
    for (CDataRun* run = list->GetFirstRun(); run != nullptr; run = list->GetNextRun())
      lastCluster = run->start >= 0 && run->length > 0 ? run->start + run->length - 1 + 2 : -1;
    if (lastCluster < 0) continue;
    const auto it = before.find(static_cast<uint32_t>(lastCluster));
    if (it != before.end() && tail <= it->second) before.erase(it);
  }
  // The rest hold the folder's whole sets now, which no deleted file's bytes written since left
  // whole: whatever file the cluster held before the folder did, its bytes are gone. The folder's
  // own times are unknown (its entry is gone); it is taken as written after every file.
  for (const RemovedCluster& r : removedClusters)
    if (before.count(r.cluster) != 0)
      heldByFolders.push_back({r.cluster, 1, UINT32_MAX, UINT32_MAX});
}

void CExFatQuickSearch::ReportDeferred() {
  HoldRemovedFolderClusters();
  // Files whose entries were read past the partition's extent contest no claim: their clusters
  // are read as this volume numbers them, and every stretch counts missing.
  std::vector<const ExFatFileRecord*> records;
  std::vector<size_t> inside;
  records.reserve(deferred.size());
  for (size_t i = 0; i < deferred.size(); ++i) {
    if (deferred[i].pastExtent) continue;
    records.push_back(&deferred[i].record);
    inside.push_back(i);
  }
  const std::vector<std::vector<CDataRun>> claimed =
      partition.BuildDeletedRunLists(records, heldByFolders);
  std::vector<std::vector<CDataRun>> runs(deferred.size());
  for (size_t k = 0; k < inside.size() && k < claimed.size(); ++k) runs[inside[k]] = claimed[k];
  for (size_t i = 0; i < deferred.size(); ++i) {
    if (!deferred[i].pastExtent || deferred[i].claimOnly) continue;
    const ExFatDeletedReadStats saved = partition.DeletedStats();
    const std::unique_ptr<CExFatDataRunList> list(partition.BuildRunList(deferred[i].record));
    partition.DeletedStats() = saved;
    for (CDataRun* run = list->GetFirstRun(); run != nullptr; run = list->GetNextRun())
      runs[i].push_back(*run);
  }
  for (size_t i = 0; i < deferred.size(); ++i) {
    if (deferred[i].claimOnly) continue;
    const ExFatFileRecord& r = deferred[i].record;
    CFileNode* node = partition.MakeFileNodeWithRuns(r, runs[i]);
    if (node == nullptr) continue;
    node->SetId(static_cast<int64_t>(partition.ClusterToSector(r.firstCluster)));
    node->SetParentId(deferred[i].parentId);
    PlacePastExtent(node, deferred[i].pastExtent);
    uint32_t error = 0;
    if (pTreeBuilder->AddFoundEntry(node, kEntryExFat, &error) == 0) {
      CFileNode::DeleteNode(node);
      continue;
    }
    ++stats.entriesReported;
  }
  deferred.clear();
}

bool CExFatQuickSearch::PastExtentSector(uint64_t sector) const {
  if (extentClusters == UINT64_MAX) return false;
  return sector >= partition.heapStart + extentClusters * partition.sectorsPerCluster;
}

void CExFatQuickSearch::PlacePastExtent(CFileNode* node, bool unproven) {
  IFileProperties* base = node->GetProperties();
  if (extentClusters == UINT64_MAX || base == nullptr || base->GetKind() != kPropertiesExFat ||
      (base->GetAttributes() & kExFatAttrDirectory) != 0)
    return;
  auto* props = static_cast<CExFatFileProperties*>(base);
  const std::unique_ptr<IDataRunList> runs(props->GetDataRunList());
  if (auto laid =
          PlaceRunsPastExtent<CExFatDataRunList>(runs.get(), unproven ? 0 : extentClusters)) {
    props->SetDataRuns(laid.release());
    ++stats.filesPastExtent;
  }
}

void CExFatQuickSearch::LogWalkStats() const {
  if (stats.entriesPastExtent != 0)
    ReleaseTrace(
        "exFAT quick search: %llu entries read past the partition's extent (listed as partial)",
        static_cast<unsigned long long>(stats.entriesPastExtent));
  if (stats.filesPastExtent != 0)
    ReleaseTrace("exFAT quick search: %llu files reach past the partition's extent (partial)",
                 static_cast<unsigned long long>(stats.filesPastExtent));
  const ExFatSkippedEntries& k = reader.Skipped();
  if (k.Total() != 0) {
    LogInfo("exFAT quick search: %llu damaged or unknown directory entries skipped with their entry sets (file %llu, "
            "stream %llu, name %llu, label %llu, unknown type %llu); the folders were read on",
            static_cast<unsigned long long>(k.Total()), static_cast<unsigned long long>(k.badFile),
            static_cast<unsigned long long>(k.badStream), static_cast<unsigned long long>(k.badName),
            static_cast<unsigned long long>(k.badLabel), static_cast<unsigned long long>(k.unknown));
  }
  if (stats.removedFolderClusters != 0) {
    LogInfo(
        "exFAT quick search: %llu entry sets found in %llu clusters of removed folders that no "
        "walk reached, after their first slots; listed among the lost files",
        static_cast<unsigned long long>(stats.removedFolderSets),
        static_cast<unsigned long long>(stats.removedFolderClusters));
  }
  if (stats.removedFolderTailClusters != 0) {
    LogInfo(
        "exFAT quick search: %llu clusters no walk reached hold only the end of a removed "
        "folder's entry set; no deleted file is written done with their bytes",
        static_cast<unsigned long long>(stats.removedFolderTailClusters));
  }
  if (stats.removedFolderCutSetsJoined != 0) {
    LogInfo(
        "exFAT quick search: %llu entry sets cut at the ends of those clusters completed by the "
        "free cluster before their files' first, which holds their rest alone; listed",
        static_cast<unsigned long long>(stats.removedFolderCutSetsJoined));
  }
  if (stats.olderLayoutClusters != 0) {
    LogInfo(
        "exFAT quick search: %llu clusters no walk reached hold entry sets still in use, an older "
        "layout's folders; their %llu files are listed among the lost files as partial",
        static_cast<unsigned long long>(stats.olderLayoutClusters),
        static_cast<unsigned long long>(stats.olderLayoutFiles));
  }
  if (stats.removedFolderCutSets != 0) {
    LogInfo(
        "exFAT quick search: %llu entry sets cut at the ends of those clusters contest the "
        "clusters they name; no file is listed for them",
        static_cast<unsigned long long>(stats.removedFolderCutSets));
  }
  if (stats.deletedFolderClusters != 0) {
    LogInfo("exFAT quick search: %llu clusters of deleted folders found over the free clusters after their known ones",
            static_cast<unsigned long long>(stats.deletedFolderClusters));
  }
  partition.LogDeletedStats("exFAT quick search");
}

IQuickFileSystemSearchController* CreateExFatQuickSearch() { return new (std::nothrow) CExFatQuickSearch(); }
