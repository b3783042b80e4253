#include "fat_ext/exfat/ExFatPartition.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <set>

#include "base/ByteReader.h"
#include "fat_ext/exfat/ExFatBootSector.h"
#include "fat_ext/exfat/ExFatDirEntry.h"
#include "fat_ext/exfat/ExFatFileProperties.h"
#include "model/nodes/FileNode.h"
#include "platform/Log.h"
#include "storage/StorageDevice.h"

// ---- FAT reader --------------------------------------------------------------------------------

void CExFatFatReader::Init(IStorageDevice* pDevice, uint64_t start, uint32_t sectors, uint32_t /*clusterCount*/) {
  Clear();
  if (pDevice == nullptr || sectors == 0 || static_cast<int64_t>(start) < 0) return;
  const uint64_t total = pDevice->GetTotalSectors();
  if (start + sectors >= total || start + sectors < start) return;
  const uint32_t size = pDevice->GetSectorSize();
  if (size == 0 || size > kBlockBytes) return;
  device = pDevice;
  fatStart = start;
  fatSectors = sectors;
  sectorSize = size;
  sectorsPerBlock = kBlockBytes / size;
  std::unique_ptr<uint8_t[]> block(new uint8_t[static_cast<size_t>(sectorsPerBlock) * sectorSize]());
  const uint32_t first = std::min(fatSectors, sectorsPerBlock);
  ++blockReads;
  if (device->ReadSectors(block.get(), static_cast<int64_t>(fatStart), first) == 0) return;
  blocks.emplace(fatStart, std::move(block));
}

uint32_t CExFatFatReader::GetEntry(uint32_t c) {
  if (blocks.empty()) return kExFatEndOfChain;
  // 64 bits: clusters of 2^30 and above would wrap a 32-bit byte offset into the FAT's start.
  const uint64_t byteOffset = uint64_t{c} * 4;
  if (byteOffset + 4 > uint64_t{fatSectors} * sectorSize) return kExFatEndOfChain;
  const uint64_t sectorIndex = byteOffset / sectorSize;
  const uint64_t blockIndex = sectorIndex - sectorIndex % sectorsPerBlock;
  const uint64_t key = fatStart + blockIndex;
  const size_t within = static_cast<size_t>(byteOffset - blockIndex * sectorSize);
  const size_t blockBytes = size_t{sectorsPerBlock} * sectorSize;
  if (lastBlock != nullptr && key == lastKey)
    return nvk::ByteReader(lastBlock, blockBytes).U32(within);
  auto it = blocks.find(key);
  if (it == blocks.end()) {
    std::unique_ptr<uint8_t[]> buffer;
    if (blocks.size() >= kMaxBlocks) {
      auto lowest = blocks.begin();
      if (lowest->second.get() == lastBlock) lastBlock = nullptr;
      buffer = std::move(lowest->second);
      blocks.erase(lowest);
    } else {
      buffer.reset(new uint8_t[static_cast<size_t>(sectorsPerBlock) * sectorSize]());
    }
    // Only the FAT's own sectors: a block reaching past the FAT's end would read the heap.
    const uint64_t count = std::min<uint64_t>(sectorsPerBlock, fatSectors - blockIndex);
    ++blockReads;
    if (device->ReadSectors(buffer.get(), static_cast<int64_t>(key), static_cast<int64_t>(count)) == 0)
      return kExFatEndOfChain;
    it = blocks.emplace(key, std::move(buffer)).first;
  }
  lastKey = key;
  lastBlock = it->second.get();
  return nvk::ByteReader(lastBlock, blockBytes).U32(within);
}

void CExFatFatReader::Clear() {
  blocks.clear();
  lastBlock = nullptr;
  lastKey = 0;
  device = nullptr;
  fatStart = 0;
  fatSectors = 0;
  sectorsPerBlock = 0;
  sectorSize = 0;
  blockReads = 0;
}

// ---- Cluster stretches -------------------------------------------------------------------------

void CExFatClusterStretches::Add(uint32_t first, uint64_t count, uint32_t limit) {
  if (count == 0 || first < 2) return;
  uint32_t lo = first;
  uint32_t hi = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{first} + count, limit));
  if (hi <= lo) return;
  // Merged with every stretch it touches, so that one look at the stretch before a cluster
  // tells whether it is covered.
  auto it = stretches.upper_bound(lo);
  if (it != stretches.begin()) {
    auto before = std::prev(it);
    if (before->second >= lo) it = before;
  }
  while (it != stretches.end() && it->first <= hi) {
    lo = std::min(lo, it->first);
    hi = std::max(hi, it->second);
    it = stretches.erase(it);
  }
  stretches.emplace(lo, hi);
}

uint32_t CExFatClusterStretches::CoveredUntil(uint32_t c) const {
  auto it = stretches.upper_bound(c);
  if (it == stretches.begin()) return c;
  --it;
  return c < it->second ? it->second : c;
}

// ---- Partition ---------------------------------------------------------------------------------

CExFatPartition::CExFatPartition() : CSearchedPartitionInfo(512) { dwFileSystemType = 7; }

CExFatPartition::~CExFatPartition() = default;

void CExFatPartition::UpdateBaseFields() {
  dwSectorsPerCluster = sectorsPerCluster;
  u64StartSector = heapStart;
  u64AreaStart = partitionStart;
  dwSectorSize = bytesPerSector;
  u64TotalSectors = volumeLength;
}

uint64_t CExFatPartition::ClusterToSector(uint32_t c) const {
  return static_cast<uint64_t>(static_cast<int64_t>(c) - 2) * sectorsPerCluster + heapStart;
}

uint32_t CExFatPartition::NextCluster(uint32_t c, bool keepWhenNoFat) {
  const uint32_t next = keepWhenNoFat && !fat.IsLoaded() ? c : fat.GetEntry(c);
  return next >= clusterLimit ? kExFatEndOfChain : next;
}

void CExFatPartition::NoteLive(uint32_t first, uint64_t count, const ExFatFileRecord& r) {
  if (first < 2 || first >= clusterLimit || count == 0 || sectorsPerCluster == 0) return;
  const uint64_t end = std::min<uint64_t>(clusterLimit, uint64_t{first} + count);
  const uint32_t holder = r.firstCluster;
  const uint32_t entryCluster =
      r.location >= heapStart && (r.location - heapStart) / sectorsPerCluster + 2 < clusterLimit
          ? static_cast<uint32_t>((r.location - heapStart) / sectorsPerCluster + 2)
          : 0;
  auto it = liveHeld.lower_bound(first);
  if (it != liveHeld.begin()) {
    auto before = std::prev(it);
    if (before->second.holder == holder && before->second.end == first) {
      before->second.end = std::max(before->second.end, end);
      return;
    }
  }
  liveHeld.emplace(first, LiveStretch{end, holder, entryCluster});
}

uint32_t CExFatPartition::LiveHolder(uint32_t c, uint32_t* entryCluster) const {
  auto it = liveHeld.upper_bound(c);
  if (it == liveHeld.begin()) return 0;
  --it;
  if (c >= it->second.end) return 0;
  if (entryCluster != nullptr) *entryCluster = it->second.entryCluster;
  return it->second.holder;
}

CExFatDataRunList* CExFatPartition::BuildRunList(const ExFatFileRecord& r) {
  auto* list = new CExFatDataRunList();
  if (r.inUse != 0 && (r.attributes & kExFatAttrDirectory) != 0 && bytesPerCluster != 0) {
    // A folder's chain is read by its walk: its first cluster, or its NoFatChain extent, is its.
    NoteLive(r.firstCluster,
             r.noFatChain != 0
                 ? std::max<uint64_t>(1, (r.dataLength + bytesPerCluster - 1) / bytesPerCluster)
                 : 1,
             r);
  }
  if ((r.attributes & kExFatAttrDirectory) != 0 || r.dataLength == 0 || static_cast<int64_t>(r.dataLength) < 0 ||
      r.firstCluster < 2 || r.firstCluster >= kExFatClusterEnd || bytesPerCluster == 0) {
    return list;
  }
  if (r.inUse == 0) {
    delete list;
    return BuildDeletedRunList(r);
  }
  const bool mark = r.noFatChain != 0 || fat.IsLoaded() || r.dataLength <= bytesPerCluster;
  if (r.noFatChain != 0) {
    const uint64_t clusters = (r.dataLength + bytesPerCluster - 1) / bytesPerCluster;
    list->AddRun(CDataRun{static_cast<int64_t>(r.firstCluster) - 2, static_cast<int64_t>(clusters)});
    if (mark) MarkClustersUsed(r.firstCluster - 2ull, clusters);
    NoteLive(r.firstCluster, clusters, r);
    return list;
  }
  // A cyclic chain would repeat clusters as data: the chain ends before its first repeat, and
  // never takes more steps than the volume has clusters.
  const uint64_t needed = (r.dataLength + bytesPerCluster - 1) / bytesPerCluster;
  const uint64_t steps = std::min<uint64_t>(std::min<uint64_t>(needed, clusterLimit), DistinctChainLength(r.firstCluster, needed));
  uint32_t c = r.firstCluster;
  for (uint64_t i = 0; i < steps && c >= 2 && c < kExFatClusterEnd; ++i) {
    list->AddRun(CDataRun{static_cast<int64_t>(c) - 2, 1});
    if (mark) MarkClustersUsed(c - 2ull, 1);
    NoteLive(c, 1, r);
    c = NextCluster(c, false);
  }
  return list;
}

CExFatDataRunList* CExFatPartition::BuildDeletedRunList(const ExFatFileRecord& r) {
  auto* list = new CExFatDataRunList();
  const uint64_t needed = (r.dataLength + bytesPerCluster - 1) / bytesPerCluster;
  auto missing = [&](uint64_t clusters) {
    list->AddRun(CDataRun{kRunUnknownPlace, static_cast<int64_t>(clusters)});
  };
  if (IsClusterInUse(r.firstCluster)) {
    // Another file took its first cluster since: whatever lies there or after it is not known
    // to be this file's. Listed, nothing of it read.
    ++deletedStats.overwritten;
    missing(needed);
    return list;
  }
  if (r.noFatChain != 0) {
    // Contiguous by its own entry: each cluster is this file's unless another file holds it now.
    for (uint64_t i = 0; i < needed; ++i) {
      const uint64_t c = uint64_t{r.firstCluster} + i;
      if (c >= clusterLimit) break;  // the rest lies past the heap: the writer counts it missing
      if (IsClusterInUse(static_cast<uint32_t>(c))) {
        ++deletedStats.clustersInUse;
        missing(1);
      } else {
        list->AddRun(CDataRun{static_cast<int64_t>(c) - 2, 1});
      }
    }
    return list;
  }
  const uint32_t next = fat.IsLoaded() ? fat.GetEntry(r.firstCluster) : 0;
  if (needed > 1 && next >= 2 && next < clusterLimit) {
    // The chain survived the deletion: it names the clusters, but only the free ones still hold
    // this file's bytes.
    ++deletedStats.chainKept;
    const uint64_t steps = std::min<uint64_t>(std::min<uint64_t>(needed, clusterLimit),
                                              DistinctChainLength(r.firstCluster, needed));
    uint32_t c = r.firstCluster;
    uint64_t taken = 0;
    for (; taken < steps && c >= 2 && c < clusterLimit; ++taken) {
      if (taken > 0 && IsClusterInUse(c)) {
        ++deletedStats.clustersInUse;
        missing(1);
      } else {
        list->AddRun(CDataRun{static_cast<int64_t>(c) - 2, 1});
      }
      c = NextCluster(c, false);
    }
    return list;
  }
  // The chain was zeroed with the file: its clusters were handed out in rising order from the
  // first one, around the clusters other files held, so the free clusters after the first one
  // are its own as far as anything on the disk tells.
  list->AddRun(CDataRun{static_cast<int64_t>(r.firstCluster) - 2, 1});
  if (!UseIsKnown()) {
    // Which clusters live files hold is not known (no bitmap, no FAT for their chains): the
    // first cluster is all that is this file's for sure; the rest is missing.
    return list;
  }
  uint64_t taken = 1;
  uint64_t skipped = 0;
  uint32_t c = r.firstCluster + 1;
  while (taken < needed && c < clusterLimit) {
    const uint64_t budget = kExFatMaxSkippedClusters - skipped;
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(clusterLimit, uint64_t{c} + budget + 1));
    const uint32_t f = NextFreeCluster(c, end);
    skipped += f - c;
    if (f >= end) break;
    list->AddRun(CDataRun{static_cast<int64_t>(f) - 2, 1});
    ++taken;
    c = f + 1;
  }
  if (needed > 1) ++deletedStats.readOverFree;
  deletedStats.skippedInUse += skipped;
  return list;
}

bool CExFatPartition::UseIsKnown() const { return !allocation.empty() || (!usedClusters.empty() && fat.IsLoaded()); }

bool CExFatPartition::AllocationBit(uint64_t index) const {
  const uint64_t byte = index / 8;
  return byte < allocation.size() && (allocation[static_cast<size_t>(byte)] & (1u << (index % 8))) != 0;
}

bool CExFatPartition::IsClusterInUse(uint32_t c) {
  if (c < 2 || c >= clusterLimit) return true;
  const uint64_t index = c - 2ull;
  // The volume's own bitmap, where it reaches, is the word on what is in use: the complete
  // search's live records include entries of whatever lies inside the volume's sectors (a volume
  // nested in one formatted larger than its room), and their clusters are not this volume's.
  if (index / 8 < allocation.size()) return AllocationBit(index);
  return index < usedClusters.size() && usedClusters[static_cast<size_t>(index)];
}

uint32_t CExFatPartition::NextFreeCluster(uint32_t from, uint32_t end) {
  uint32_t c = from;
  while (c < end) {
    const uint64_t index = c - 2ull;
    // Eight clusters at a time through a full byte of the volume's bitmap.
    if (!allocation.empty() && index % 8 == 0 && index / 8 < allocation.size() &&
        allocation[static_cast<size_t>(index / 8)] == 0xFF) {
      c = static_cast<uint32_t>(std::min<uint64_t>(end, uint64_t{c} + 8));
      continue;
    }
    if (!IsClusterInUse(c)) return c;
    ++c;
  }
  return end;
}

bool CExFatPartition::LoadAllocationBitmap(IStorageDevice* device, uint32_t first, uint64_t length) {
  allocation.clear();
  if (device == nullptr || clusterLimit <= 2 || first < 2 || first >= clusterLimit || length == 0 ||
      bytesPerCluster == 0) {
    return false;
  }
  const uint64_t bytes = std::min<uint64_t>(length, (uint64_t{clusterLimit} - 2 + 7) / 8);
  const uint64_t clusters = (bytes + bytesPerCluster - 1) / bytesPerCluster;
  std::vector<uint8_t> bits;
  std::vector<uint8_t> buffer;
  try {
    bits.assign(static_cast<size_t>(bytes), 0);
    buffer.assign(bytesPerCluster, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::vector<uint32_t> own;
  uint32_t c = first;
  for (uint64_t i = 0; i < clusters; ++i) {
    if (c < 2 || c >= clusterLimit) return false;
    if (device->ReadSectors(buffer.data(), static_cast<int64_t>(ClusterToSector(c)), sectorsPerCluster) == 0) {
      return false;
    }
    const uint64_t at = i * bytesPerCluster;
    std::memcpy(bits.data() + at, buffer.data(), static_cast<size_t>(std::min<uint64_t>(bytesPerCluster, bytes - at)));
    own.push_back(c);
    const uint32_t next = fat.IsLoaded() ? NextCluster(c, false) : c + 1;
    // A chain that ends early or was never written: the bitmap lies in consecutive clusters.
    c = next >= 2 && next < clusterLimit ? next : c + 1;
  }
  allocation = std::move(bits);
  // A bitmap that does not hold its own clusters or the root's as allocated is not this
  // volume's: going by it would hand other files' clusters to deleted ones.
  bool sane = rootCluster < 2 || rootCluster >= clusterLimit || AllocationBit(rootCluster - 2ull);
  for (uint32_t x : own) sane = sane && AllocationBit(x - 2ull);
  if (!sane) allocation.clear();
  return sane;
}

void CExFatPartition::LogDeletedStats(const char* what) const {
  const ExFatDeletedReadStats& s = deletedStats;
  if (s.overwritten != 0) {
    LogInfo("%s: %llu deleted files start in a cluster another file holds now; listed as overwritten, not read",
            what, static_cast<unsigned long long>(s.overwritten));
  }
  if (s.clustersInUse != 0) {
    LogInfo("%s: %llu clusters of deleted files are held by other files now; counted missing", what,
            static_cast<unsigned long long>(s.clustersInUse));
  }
  if (s.readOverFree != 0) {
    LogInfo("%s: %llu deleted files without their chain read over the free clusters after their first one "
            "(%llu clusters in use stepped over)",
            what, static_cast<unsigned long long>(s.readOverFree), static_cast<unsigned long long>(s.skippedInUse));
  }
  if (s.contestedClusters != 0) {
    LogInfo(
        "%s: %llu clusters are claimed by more than one deleted file; each went to the "
        "later-written file where its own entry names it, or among guesses alone to a file "
        "created after the others' last write (%llu deleted files lost some to another; %llu "
        "clusters of equal claims, of files written side by side, or guessed over another file's "
        "own, given to neither and counted missing)",
        what, static_cast<unsigned long long>(s.contestedClusters),
        static_cast<unsigned long long>(s.contestedFiles),
        static_cast<unsigned long long>(s.contestedUndecided));
  }
  if (s.chainKept != 0) {
    LogInfo("%s: %llu deleted files read through the chain they left in the FAT", what,
            static_cast<unsigned long long>(s.chainKept));
  }
}

uint64_t CExFatPartition::DistinctChainLength(uint32_t first, uint64_t maxSteps) {
  // Brent's cycle finding: no memory however long the chain. The cycle shows within
  // mu + 2 * lambda steps, so looking four times as far as the chain is needed is enough to know
  // whether a repeat falls inside it.
  auto valid = [](uint32_t c) { return c >= 2 && c < kExFatClusterEnd; };
  if (!valid(first)) return 0;
  const uint64_t horizon = 4 * maxSteps + 4;
  uint32_t tortoise = first;
  uint32_t hare = first;
  uint64_t power = 1;
  uint64_t lambda = 0;
  bool cycle = false;
  for (uint64_t walked = 0; walked < horizon; ++walked) {
    hare = NextCluster(hare, false);
    ++lambda;
    if (!valid(hare)) break;
    if (hare == tortoise) {
      cycle = true;
      break;
    }
    if (lambda == power) {
      tortoise = hare;
      power *= 2;
      lambda = 0;
    }
  }
  if (!cycle) return UINT64_MAX;
  // mu: the steps before the cycle; the first cluster met twice is at step mu + lambda.
  tortoise = first;
  hare = first;
  for (uint64_t i = 0; i < lambda; ++i) hare = NextCluster(hare, false);
  uint64_t mu = 0;
  while (tortoise != hare && mu < horizon) {
    tortoise = NextCluster(tortoise, false);
    hare = NextCluster(hare, false);
    ++mu;
  }
  return mu + lambda;
}

bool CExFatPartition::DeletedClustersFixed(const ExFatFileRecord& r) {
  if (r.noFatChain != 0) return true;
  const uint64_t needed =
      bytesPerCluster == 0 ? 0 : (r.dataLength + bytesPerCluster - 1) / bytesPerCluster;
  const uint32_t next = fat.IsLoaded() ? fat.GetEntry(r.firstCluster) : 0;
  return needed > 1 && next >= 2 && next < clusterLimit;
}

std::vector<std::vector<CDataRun>> CExFatPartition::BuildDeletedRunLists(
    const std::vector<const ExFatFileRecord*>& records,
    const std::vector<ExFatHeldStretch>& heldByFolders) {
  std::vector<std::vector<CDataRun>> out(records.size());
  // Claims numbered from here on are no file's: folders', then displaced guesses'.
  const size_t pseudo = records.size() + heldByFolders.size();
  struct Claim {
    uint64_t first;  // cluster
    uint64_t end;
    size_t file;  // records.size() and on: a folder's
    bool fixed;   // the file's own entry names these clusters
    // The entry's times with their 10 ms increments (ExFatInstant): exfat-fuse keeps the odd
    // second there, which tells apart two files of one two-second step.
    uint64_t modified;
    uint64_t created;
  };
  std::vector<Claim> claims;
  for (size_t k = 0; k < heldByFolders.size(); ++k) {
    const ExFatHeldStretch& h = heldByFolders[k];
    if (h.first < 2 || h.count == 0) continue;
    claims.push_back({h.first, uint64_t{h.first} + h.count, records.size() + k, true,
                      ExFatInstant(h.modifiedTime, h.modified10ms),
                      ExFatInstant(h.createTime, h.create10ms)});
  }
  // Claims numbered from here on are files' that are given no bytes: their first cluster is in
  // use. The file still wrote its clusters after that one, and those left free since hold its
  // bytes, not an earlier file's whose entry names them.
  const size_t overwrittenBase = pseudo + records.size();
  uint64_t overwrittenSkipped = 0;
  // Clusters walked in taken NoFatChain pieces, all files together.
  uint64_t pieceWalked = 0;
  // The clusters something written since may have begun in: the deleted files' first clusters,
  // and the deleted folders' clusters.
  std::set<uint64_t> begunIn;
  for (const ExFatFileRecord* r : records) {
    if ((r->attributes & kExFatAttrDirectory) == 0 && r->firstCluster >= 2 &&
        r->firstCluster < clusterLimit)
      begunIn.insert(r->firstCluster);
  }
  std::vector<std::pair<uint64_t, uint64_t>> foldersHeld;  // [first, end), joined where they meet
  for (const ExFatHeldStretch& h : heldByFolders)
    foldersHeld.emplace_back(h.first, uint64_t{h.first} + h.count);
  std::sort(foldersHeld.begin(), foldersHeld.end());
  {
    size_t kept = 0;
    for (const auto& [first, end] : foldersHeld) {
      if (kept != 0 && first <= foldersHeld[kept - 1].second)
        foldersHeld[kept - 1].second = std::max(foldersHeld[kept - 1].second, end);
      else
        foldersHeld[kept++] = {first, end};
    }
    foldersHeld.resize(kept);
  }
  auto folderHeld = [&](uint64_t c) {
    auto it = std::upper_bound(foldersHeld.begin(), foldersHeld.end(), c,
                               [](uint64_t x, const auto& s) { return x < s.first; });
    return it != foldersHeld.begin() && c < std::prev(it)->second;
  };
  // One claim per stretch of clusters in a row.
  auto addOverwritten = [&](uint64_t cluster, size_t i) {
    const size_t file = overwrittenBase + i;
    if (!claims.empty() && claims.back().file == file && claims.back().end == cluster) {
      ++claims.back().end;
      return;
    }
    claims.push_back({cluster, cluster + 1, file, false,
                      ExFatInstant(records[i]->modifiedTime, records[i]->modified10ms),
                      ExFatInstant(records[i]->createTime, records[i]->create10ms)});
  };
  for (size_t i = 0; i < records.size(); ++i) {
    const ExFatFileRecord& r = *records[i];
    const uint64_t needed =
        bytesPerCluster == 0 ? 0 : (r.dataLength + bytesPerCluster - 1) / bytesPerCluster;
    if ((r.attributes & kExFatAttrDirectory) != 0 || needed < 2 || r.firstCluster < 2 ||
        r.firstCluster >= clusterLimit || !UseIsKnown() || !IsClusterInUse(r.firstCluster))
      continue;
    // A first cluster in use that no live file or folder holds may be this file's still (an
    // entry whose clusters were never freed): nothing tells that it wrote anyone's over.
    const uint32_t taker = LiveHolder(r.firstCluster);
    if (taker == 0) continue;
    if (r.noFatChain != 0) {
      // A NoFatChain file was given its clusters in one piece, which its entry still names: those
      // of the piece free again hold its bytes unless a file written after it wrote them. A
      // deleted file or folder begun at the first free cluster after what the taker and the files
      // after it hold now goes on from their run, as the driver hands out clusters: they filled,
      // in turn, the hole this one left, and it contests nothing. Clusters of the piece in use
      // further on were handed out since as well, and all before them: the fill reached past the
      // last of them, and went on there only if something begins right after it. A free cluster
      // there nothing began in ends it, and the piece's free clusters from there on are this
      // one's again. A file fixed further in, past a free cluster of the piece nothing began in,
      // may have been written there before it (then this one wrote over it) or after it: only
      // the times tell. As a guess's, the claim takes no file's own clusters; an earlier or
      // equal-time file's there goes to neither.
      const uint64_t end = std::min<uint64_t>(clusterLimit, uint64_t{r.firstCluster} + needed);
      uint64_t c = uint64_t{r.firstCluster} + 1;
      for (; c < end && pieceWalked < kExFatMaxSkippedClusters &&
             IsClusterInUse(static_cast<uint32_t>(c));
           ++c, ++pieceWalked) {
      }
      if (c >= end) continue;
      auto begunAt = [&](uint64_t x) { return begunIn.count(x) != 0 || folderHeld(x); };
      if (begunAt(c)) {
        uint64_t lastInUse = c;
        for (uint64_t x = c + 1; x < end && pieceWalked < kExFatMaxSkippedClusters;
             ++x, ++pieceWalked) {
          if (IsClusterInUse(static_cast<uint32_t>(x))) lastInUse = x;
        }
        if (lastInUse == c || lastInUse + 1 >= end || begunAt(lastInUse + 1)) continue;
        c = lastInUse + 1;
      }
      for (; c < end && pieceWalked < kExFatMaxSkippedClusters; ++c, ++pieceWalked) {
        if (!IsClusterInUse(static_cast<uint32_t>(c))) addOverwritten(c, i);
      }
      continue;
    }
    // The FAT entry of its first cluster is the taker's: the rest is guessed as a zeroed chain's
    // is, over the clusters after the first. Those of files written since this one was deleted
    // count with the free ones (they took its clusters in the order they were given out): the
    // taker's, and when the taker is a folder, its files'.
    uint64_t taken = 1;
    for (uint32_t c = r.firstCluster + 1;
         taken < needed && c < clusterLimit && overwrittenSkipped < kExFatMaxSkippedClusters; ++c) {
      uint32_t entryCluster = 0;
      const uint32_t holder = IsClusterInUse(c) ? LiveHolder(c, &entryCluster) : 0;
      if (!IsClusterInUse(c)) {
        addOverwritten(c, i);
        ++taken;
      } else if (holder != 0 && (holder == taker || entryCluster == r.firstCluster)) {
        ++taken;
      } else {
        ++overwrittenSkipped;
      }
    }
  }
  for (size_t i = 0; i < records.size(); ++i) {
    std::unique_ptr<CExFatDataRunList> list(BuildRunList(*records[i]));
    const bool allFixed = DeletedClustersFixed(*records[i]);
    const uint64_t own = records[i]->firstCluster;
    for (CDataRun* run = list->GetFirstRun(); run != nullptr; run = list->GetNextRun()) {
      out[i].push_back(*run);
      if (run->start < 0 || run->length <= 0) continue;
      const uint64_t first = static_cast<uint64_t>(run->start) + 2;
      const uint64_t end = first + static_cast<uint64_t>(run->length);
      const uint64_t m = ExFatInstant(records[i]->modifiedTime, records[i]->modified10ms);
      const uint64_t c = ExFatInstant(records[i]->createTime, records[i]->create10ms);
      if (allFixed || own < first || own >= end) {
        claims.push_back({first, end, i, allFixed, m, c});
      } else {
        // Only the first cluster is the entry's own; the rest of a zeroed chain is read over the
        // free clusters after it.
        if (own > first) claims.push_back({first, own, i, false, m, c});
        claims.push_back({own, own + 1, i, true, m, c});
        if (own + 1 < end) claims.push_back({own + 1, end, i, false, m, c});
      }
    }
  }
  {
    // Guesses of two files that share clusters are wrong for one of them at least: together
    // the files held as many more clusters as they share, further on than either guess reached
    // (written in turns, each skipped the other's clusters). Those clusters are found as the
    // guesses are, over the free clusters after the shared guesses' end, and claimed by no file
    // with the latest of the sharing files' times: an earlier or equal file's own claim there
    // is then given to neither.
    // A guessing file's own first cluster counts with its guesses: another's guess over it is
    // as wrong.
    std::set<size_t> guessing;
    for (const Claim& c : claims)
      if (!c.fixed && c.file < records.size()) guessing.insert(c.file);
    std::vector<const Claim*> guesses;
    for (const Claim& c : claims)
      if (guessing.count(c.file) != 0) guesses.push_back(&c);
    std::sort(guesses.begin(), guesses.end(),
              [](const Claim* a, const Claim* b) { return a->first < b->first; });
    // Files whose guesses share a cluster, joined: every guess still open where another begins
    // shares that cluster with it, and those open ones were joined when the later of them began.
    std::map<size_t, size_t> parent;
    std::function<size_t(size_t)> root = [&](size_t f) {
      size_t r = f;
      while (parent.count(r) != 0 && parent[r] != r) r = parent[r];
      parent[f] = r;
      return r;
    };
    std::multimap<uint64_t, size_t> open;  // end -> file
    for (const Claim* c : guesses) {
      open.erase(open.begin(), open.upper_bound(c->first));
      root(c->file);
      if (!open.empty()) {
        const size_t a = root(c->file);
        const size_t b = root(open.begin()->second);
        if (a != b) parent[a] = b;
      }
      open.emplace(c->end, c->file);
    }
    std::map<size_t, std::vector<const Claim*>> groups;
    for (const Claim* c : guesses) groups[root(c->file)].push_back(c);
    std::vector<Claim> displaced;
    size_t group = 0;
    // One budget for every group's search: a volume of many groups costs no more than one.
    uint64_t skipped = 0;
    for (const auto& [id, members] : groups) {
      uint64_t claimed = 0;
      uint64_t covered = 0;
      uint64_t end = 0;
      const Claim* latest = members.front();
      for (const Claim* c : members) {
        claimed += c->end - c->first;
        const uint64_t from = std::max(c->first, end);
        if (c->end > from) covered += c->end - from;
        end = std::max(end, c->end);
        if (c->modified > latest->modified ||
            (c->modified == latest->modified && c->created > latest->created))
          latest = c;
      }
      if (claimed <= covered) continue;
      uint64_t missing = claimed - covered;
      uint64_t at = end;
      while (missing > 0 && at < clusterLimit && skipped < kExFatMaxSkippedClusters) {
        const uint32_t stop = static_cast<uint32_t>(
            std::min<uint64_t>(clusterLimit, at + (kExFatMaxSkippedClusters - skipped) + 1));
        const uint32_t f = NextFreeCluster(static_cast<uint32_t>(at), stop);
        skipped += f - at;
        if (f >= stop) break;
        displaced.push_back(
            {f, uint64_t{f} + 1, pseudo + group, false, latest->modified, latest->created});
        --missing;
        at = uint64_t{f} + 1;
      }
      ++group;
    }
    claims.insert(claims.end(), displaced.begin(), displaced.end());
  }
  // Each stretch two or more claims share, with the file that keeps it (SIZE_MAX: neither).
  struct Shared {
    uint64_t first;
    uint64_t end;
    size_t keeper;
  };
  std::vector<Shared> shared;
  {
    std::vector<uint64_t> cuts;
    for (const Claim& c : claims) {
      cuts.push_back(c.first);
      cuts.push_back(c.end);
    }
    std::sort(claims.begin(), claims.end(),
              [](const Claim& a, const Claim& b) { return a.first < b.first; });
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    // Sweep the elementary stretches between cuts with the claims covering them.
    std::vector<const Claim*> active;
    size_t next = 0;
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
      const uint64_t lo = cuts[k];
      const uint64_t hi = cuts[k + 1];
      active.erase(std::remove_if(active.begin(), active.end(),
                                  [lo](const Claim* c) { return c->end <= lo; }),
                   active.end());
      for (; next < claims.size() && claims[next].first <= lo; ++next) {
        if (claims[next].end > lo) active.push_back(&claims[next]);
      }
      if (active.size() < 2) continue;
      // The later-written claim keeps the stretch: whatever an earlier file held there, the
      // later one wrote over. A guessed claim keeps it only over other guesses: when a file's own
      // entry names the stretch and a later file's guess runs over it, that later file may have
      // been written around it, or over it, and the bytes are neither's for sure.
      // Between two guesses the later-written file keeps the stretch only when it was created
      // after the other's last write. Files written in turns lived side by side: each guess walks
      // over the other's pieces, and which of them was created or last appended to first says
      // nothing of whose bytes lie there.
      auto later = [](const Claim* a, const Claim* b) {
        if (!a->fixed && !b->fixed) {
          if (a->modified > b->modified && a->created > b->modified) return 1;
          if (b->modified > a->modified && b->created > a->modified) return -1;
          return 0;
        }
        if (a->modified != b->modified) return a->modified > b->modified ? 1 : -1;
        if (a->created != b->created) return a->created > b->created ? 1 : -1;
        return 0;
      };
      const Claim* best = active[0];
      bool tie = false;
      for (size_t a = 1; a < active.size(); ++a) {
        if (active[a]->file == best->file) continue;
        const int order = later(active[a], best);
        if (order > 0) {
          best = active[a];
          tie = false;
        } else if (order == 0) {
          tie = true;
        }
      }
      if (!tie && !best->fixed) {
        for (const Claim* c : active) tie = tie || (c->file != best->file && c->fixed);
      }
      bool several = false;
      bool anyFile = false;
      for (const Claim* c : active) {
        several = several || c->file != best->file;
        anyFile = anyFile || c->file < records.size();
      }
      if (!several || !anyFile) continue;
      deletedStats.contestedClusters += hi - lo;
      if (tie) deletedStats.contestedUndecided += hi - lo;
      shared.push_back({lo, hi, tie ? SIZE_MAX : best->file});
    }
  }
  if (shared.empty()) return out;
  std::vector<bool> touchedFile(records.size(), false);
  for (size_t i = 0; i < out.size(); ++i) {
    std::vector<CDataRun>& runs = out[i];
    std::vector<CDataRun> split;
    bool touched = false;
    auto add = [&](const CDataRun& run) {
      if (!split.empty()) {
        CDataRun& last = split.back();
        const bool joins = run.start == kRunUnknownPlace ? last.start == kRunUnknownPlace
                                                         : last.start >= 0 && last.start + last.length == run.start;
        if (joins) {
          last.length += run.length;
          return;
        }
      }
      split.push_back(run);
    };
    for (const CDataRun& run : runs) {
      if (run.start < 0 || run.length <= 0) {
        add(run);
        continue;
      }
      uint64_t at = static_cast<uint64_t>(run.start) + 2;
      const uint64_t end = at + static_cast<uint64_t>(run.length);
      auto it = std::upper_bound(shared.begin(), shared.end(), at,
                                 [](uint64_t c, const Shared& s) { return c < s.first; });
      if (it != shared.begin() && std::prev(it)->end > at) --it;
      while (at < end) {
        if (it != shared.end() && it->first <= at && at < it->end) {
          const uint64_t stop = std::min(it->end, end);
          if (it->keeper == i) {
            add(CDataRun{static_cast<int64_t>(at) - 2, static_cast<int64_t>(stop - at)});
          } else {
            add(CDataRun{kRunUnknownPlace, static_cast<int64_t>(stop - at)});
            touched = true;
          }
          at = stop;
          if (at >= it->end) ++it;
          continue;
        }
        const uint64_t stop = std::min<uint64_t>(it != shared.end() ? it->first : end, end);
        add(CDataRun{static_cast<int64_t>(at) - 2, static_cast<int64_t>(stop - at)});
        at = stop;
      }
    }
    if (touched) ++deletedStats.contestedFiles;
    runs = std::move(split);
  }
  return out;
}

void ReadExFatFileEntry(const uint8_t* entry, ExFatFileRecord* r) {
  const nvk::ByteReader b(entry, kExFatEntrySize);
  r->attributes = b.U16(4);
  r->createTime = b.U32(8);
  r->modifiedTime = b.U32(12);
  r->accessTime = b.U32(16);
  r->create10ms = b.U8(20);
  r->modified10ms = b.U8(21);
}

void ReadExFatStreamEntry(const uint8_t* entry, ExFatFileRecord* r) {
  const nvk::ByteReader b(entry, kExFatEntrySize);
  r->firstCluster = b.U32(20);
  r->dataLength = b.U64(24);
  r->noFatChain = (entry[1] & 0x02) != 0 ? 1 : 0;
}

namespace {

// A file's node and properties from its entry set; the run list is made only once the properties
// exist, as before.
template <typename MakeRuns>
CFileNode* MakeExFatFileNode(const ExFatFileRecord& r, MakeRuns makeRuns) {
  CFileNode* node = CFileNode::Create();
  if (node == nullptr) return nullptr;
  auto* properties = new (std::nothrow) CExFatFileProperties();
  if (properties == nullptr) return node;
  properties->SetFirstCluster(r.firstCluster);
  properties->SetAttributes(r.attributes);
  properties->SetCreationTime(DosTimestampToFileTime(r.createTime));
  properties->SetWriteTime(DosTimestampToFileTime(r.modifiedTime));
  properties->SetAccessTime(DosTimestampToFileTime(r.accessTime));
  properties->SetName(r.name.c_str());
  properties->SetSize(r.dataLength);
  node->SetUserValue(static_cast<int64_t>(r.location));
  if (r.inUse == 0) properties->SetState(kStateDeleted);
  properties->SetDataRuns(makeRuns());
  node->SetProperties(properties);
  return node;
}

}  // namespace

CFileNode* CExFatPartition::MakeFileNodeWithRuns(const ExFatFileRecord& r, const std::vector<CDataRun>& runs) {
  return MakeExFatFileNode(r, [&runs]() {
    auto* list = new CExFatDataRunList();
    for (const CDataRun& run : runs) list->AddRun(run);
    return list;
  });
}

CFileNode* CExFatPartition::MakeFileNode(const ExFatFileRecord& r, std::vector<CDataRun>* runsOut) {
  return MakeExFatFileNode(r, [this, &r, runsOut]() {
    CExFatDataRunList* runs = BuildRunList(r);
    if (runsOut != nullptr) {
      runsOut->clear();
      for (CDataRun* run = runs->GetFirstRun(); run != nullptr; run = runs->GetNextRun()) runsOut->push_back(*run);
    }
    return runs;
  });
}

void CExFatPartition::MarkClustersUsed(uint64_t first, uint64_t count) {
  const uint64_t size = usedClusters.size();
  for (uint64_t i = first; i < size && i - first < count; ++i) usedClusters[static_cast<size_t>(i)] = true;
}

void CExFatPartition::PrepareClusterBitmap() {
  if (rootCluster >= 2 && rootCluster < kExFatClusterEnd) usedClusters.resize(uint64_t{clusterLimit} + 3, false);
}
