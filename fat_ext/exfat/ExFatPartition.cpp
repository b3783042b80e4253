#include "fat_ext/exfat/ExFatPartition.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <cstdint>

#include "fat_ext/exfat/ExFatBootSector.h"
#include "fat_ext/exfat/ExFatFileProperties.h"
#include "model/nodes/FileNode.h"
#include "storage/StorageDevice.h"

namespace {

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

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
  if (lastBlock != nullptr && key == lastKey) return Le32(lastBlock + within);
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
  return Le32(lastBlock + within);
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
  const bool mark = r.inUse != 0 && (r.noFatChain != 0 || fat.IsLoaded() || r.dataLength <= bytesPerCluster);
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

CFileNode* CExFatPartition::MakeFileNode(const ExFatFileRecord& r) {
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
  properties->SetDataRuns(BuildRunList(r));
  node->SetProperties(properties);
  return node;
}

void CExFatPartition::MarkClustersUsed(uint64_t first, uint64_t count) {
  const uint64_t size = usedClusters.size();
  for (uint64_t i = first; i < size && i - first < count; ++i) usedClusters[static_cast<size_t>(i)] = true;
}

void CExFatPartition::PrepareClusterBitmap() {
  if (rootCluster >= 2 && rootCluster < kExFatClusterEnd) usedClusters.resize(uint64_t{clusterLimit} + 3, false);
}
