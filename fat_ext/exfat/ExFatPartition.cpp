#include "fat_ext/exfat/ExFatPartition.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <cstdint>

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

uint32_t CExFatClusterStretches::NextStart(uint32_t c) const {
  auto it = stretches.upper_bound(c);
  return it == stretches.end() ? UINT32_MAX : it->first;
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

CExFatDataRunList* CExFatPartition::BuildRunList(const ExFatFileRecord& r) {
  auto* list = new CExFatDataRunList();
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
  if (index < usedClusters.size() && usedClusters[static_cast<size_t>(index)]) return true;
  return !allocation.empty() && AllocationBit(index);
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
  if (s.contestedFiles != 0) {
    LogInfo("%s: %llu deleted files claim clusters another deleted file claims too (%llu clusters); those are "
            "given to neither and counted missing",
            what, static_cast<unsigned long long>(s.contestedFiles), static_cast<unsigned long long>(s.contestedClusters));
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

std::vector<std::vector<CDataRun>> CExFatPartition::BuildDeletedRunLists(const std::vector<const ExFatFileRecord*>& records) {
  std::vector<std::vector<CDataRun>> out(records.size());
  struct Claim {
    uint64_t first;  // cluster
    uint64_t end;
  };
  std::vector<Claim> claims;
  for (size_t i = 0; i < records.size(); ++i) {
    std::unique_ptr<CExFatDataRunList> list(BuildRunList(*records[i]));
    for (CDataRun* run = list->GetFirstRun(); run != nullptr; run = list->GetNextRun()) {
      out[i].push_back(*run);
      if (run->start >= 0 && run->length > 0) {
        claims.push_back({static_cast<uint64_t>(run->start) + 2, static_cast<uint64_t>(run->start) + 2 + static_cast<uint64_t>(run->length)});
      }
    }
  }
  // Sorted by start, the clusters an earlier claim reaches past a later one's start are shared:
  // the claim reaching furthest covers all of them.
  std::sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) { return a.first < b.first; });
  CExFatClusterStretches contested;
  uint64_t reach = 0;
  for (const Claim& c : claims) {
    if (c.first < reach) {
      const uint64_t end = std::min(c.end, reach);
      contested.Add(static_cast<uint32_t>(c.first), end - c.first, clusterLimit);
      deletedStats.contestedClusters += end - c.first;
    }
    reach = std::max(reach, c.end);
  }
  if (contested.Empty()) return out;
  for (std::vector<CDataRun>& runs : out) {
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
      while (at < end) {
        const uint64_t until = contested.CoveredUntil(static_cast<uint32_t>(at));
        if (until != at) {
          const uint64_t stop = std::min(until, end);
          add(CDataRun{kRunUnknownPlace, static_cast<int64_t>(stop - at)});
          touched = true;
          at = stop;
          continue;
        }
        const uint64_t stop = std::min<uint64_t>(contested.NextStart(static_cast<uint32_t>(at)), end);
        add(CDataRun{static_cast<int64_t>(at) - 2, static_cast<int64_t>(stop - at)});
        at = stop;
      }
    }
    if (touched) ++deletedStats.contestedFiles;
    runs = std::move(split);
  }
  return out;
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
