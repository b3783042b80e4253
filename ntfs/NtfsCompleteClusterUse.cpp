// Which sectors and clusters a candidate NTFS volume uses, after the walk: the sector tests by
// which the tree builder judges a volume lying inside the candidate's claim (its $Bitmap, where
// its $MFT's $Bitmap record puts it, and the boot sector's copy in its last sector), and the map of
// the clusters its tree's files use, by which the carved hits inside it are filed.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/scan/ClusterUse.h"
#include "model/scan/RawResultStore.h"
#include "model/scan/SearchInterfaces.h"
#include "model/scan/TreeBuilder.h"
#include "ntfs/MappingPairs.h"
#include "ntfs/NtfsClusterBitmap.h"
#include "ntfs/NtfsCompleteSearch.h"
#include "ntfs/NtfsFoundPartitions.h"
#include "ntfs/NtfsResultBuilder.h"
#include "platform/Log.h"
#include "storage/StorageDevice.h"

int CNTFSSearchController::SectorInUse(CSearchedPartitionInfo* pPartition, uint64_t u64Sector) {
  if (pPartition == nullptr || pPartition->GetKind() != kPartitionNTFS || pDevice == nullptr)
    return -1;
  const auto* c = static_cast<const CSearchedNTFSPartitionInfo*>(pPartition);
  const std::unique_ptr<CNtfsClusterBitmap> bitmap = ClusterBitmapOf(*c, pDevice);
  if (!bitmap || u64Sector < c->u64AreaStart) return -1;
  return bitmap->State((u64Sector - c->u64AreaStart) / c->dwSectorsPerCluster);
}

uint64_t CNTFSSearchController::IntactStructureSector(CSearchedPartitionInfo* pPartition) {
  if (pPartition == nullptr || pPartition->GetKind() != kPartitionNTFS) return UINT64_MAX;
  const auto* c = static_cast<const CSearchedNTFSPartitionInfo*>(pPartition);
  if ((c->GetFlags() & kNtfsFlagMFTAndMirror) == 0 || c->i64MFTSector < 0) return UINT64_MAX;
  return static_cast<uint64_t>(c->i64MFTSector);
}

namespace {

// Whether the copy of the boot sector found in the volume's last sector belongs to a volume
// found where that copy places it by structures of its own: its boot sector, or, the boot sector
// written over (a wiped first sector), its $MFT at the cluster the copy names, checked against
// its $MFTMirr. A copy alone places a volume without showing one there.
bool CopyPlacedApart(const CSearchedNTFSPartitionInfo& c) {
  const uint32_t flags = c.GetFlags();
  if ((flags & kNtfsFlagBackupBoot) == 0) return false;
  return (flags & kNtfsFlagPrimaryBoot) != 0 ||
         ((flags & kNtfsFlagMFTAndMirror) != 0 && c.i64MFTSector >= 0 &&
          static_cast<uint64_t>(c.i64MFTSector) >= c.u64AreaStart);
}

}  // namespace

namespace {

// Walks the $Bitmap bits of the volume's clusters [first, end) (bit lcn % 8 of byte lcn / 8 of
// its data, each sector of it read once), calling used(from, to) for each span of clusters it
// marks used until that returns false: -1 when a bit cannot be read, 1 when stopped, 0 at the end.
template <typename Used>
int WalkUsedClusters(IStorageDevice* device, uint64_t sectorBytes,
                     const CSearchedNTFSPartitionInfo& c, uint64_t first, uint64_t end, Used used) {
  const uint64_t spc = c.dwSectorsPerCluster;
  const uint64_t start = c.u64AreaStart;
  const uint64_t clusterBytes = spc * sectorBytes;
  std::vector<uint8_t> sector(sectorBytes);
  uint64_t loaded = UINT64_MAX;
  for (uint64_t lcn = first; lcn < end;) {
    const uint64_t byte = lcn / 8;
    const uint64_t vcn = byte / clusterBytes;
    const NTFSExtent* run = nullptr;
    for (const NTFSExtent& e : c.bitmapRuns) {
      if (e.length > 0 && e.virtualStart >= 0 && vcn >= static_cast<uint64_t>(e.virtualStart) &&
          vcn - static_cast<uint64_t>(e.virtualStart) < static_cast<uint64_t>(e.length)) {
        run = &e;
        break;
      }
    }
    if (run == nullptr || run->physicalStart < 0) return -1;
    const unsigned __int128 at =
        static_cast<unsigned __int128>(start) +
        (static_cast<unsigned __int128>(run->physicalStart) + (vcn - run->virtualStart)) * spc +
        (byte % clusterBytes) / sectorBytes;
    if (at >= device->GetTotalSectors()) return -1;
    if (static_cast<uint64_t>(at) != loaded) {
      if (!device->ReadSectors(sector.data(), static_cast<int64_t>(at), 1)) return -1;
      loaded = static_cast<uint64_t>(at);
    }
    const uint8_t bits = sector[(byte % clusterBytes) % sectorBytes];
    if ((bits == 0 || bits == 0xFF) && lcn % 8 == 0) {
      if (bits != 0 && !used(lcn, std::min(lcn + 8, end))) return 1;
      lcn += 8;
      continue;
    }
    if (((bits >> (lcn % 8)) & 1) != 0 && !used(lcn, lcn + 1)) return 1;
    ++lcn;
  }
  return 0;
}

// The clusters [first, end) of the volume that [u64First, u64End) touches, the end rounded up
// without adding to it: asked to the device's end (UINT64_MAX) about a volume in the disk's first
// sectors, the sum wraps. False when the volume's clusters cannot be placed.
bool ClustersTouched(const CSearchedNTFSPartitionInfo& c, uint64_t u64First, uint64_t u64End,
                     uint64_t* first, uint64_t* end) {
  const uint64_t spc = c.dwSectorsPerCluster;
  if (spc == 0 || c.i64ClusterCount <= 0 || u64End <= u64First) return false;
  const uint64_t start = c.u64AreaStart;
  const uint64_t clusters = static_cast<uint64_t>(c.i64ClusterCount);
  if (clusters > UINT64_MAX / spc || start > UINT64_MAX - clusters * spc - spc) return false;
  *first = u64First > start ? (u64First - start) / spc : 0;
  const uint64_t span = u64End > start ? u64End - start : 0;
  *end = std::min<uint64_t>(clusters, span / spc + (span % spc != 0 ? 1 : 0));
  return true;
}

}  // namespace

int CNTFSSearchController::UsesSectorsIn(CSearchedPartitionInfo* pPartition, uint64_t u64First,
                                         uint64_t u64End) {
  if (pPartition == nullptr || pPartition->GetKind() != kPartitionNTFS || pDevice == nullptr)
    return -1;
  const auto* c = static_cast<const CSearchedNTFSPartitionInfo*>(pPartition);
  uint64_t first = 0, end = 0;
  if (!ClustersTouched(*c, u64First, u64End, &first, &end)) return -1;
  const uint64_t spc = c->dwSectorsPerCluster;
  // The copy of the boot sector lies past the last whole cluster, in the volume's last sector: a
  // search that found the copy there, and the volume's start apart from it, has seen the volume
  // reach that far.
  const uint64_t copyFirst = c->u64AreaStart + static_cast<uint64_t>(c->i64ClusterCount) * spc;
  if (CopyPlacedApart(*c) && u64First < copyFirst + spc && u64End > copyFirst) return 1;
  if (c->bitmapRuns.empty()) return -1;
  return WalkUsedClusters(pDevice, nDeviceSectorSize, *c, first, end,
                          [](uint64_t, uint64_t) { return false; });
}

int CNTFSSearchController::UsedRunsIn(CSearchedPartitionInfo* pPartition, uint64_t u64First,
                                      uint64_t u64End, size_t nMaxRuns,
                                      std::vector<std::pair<uint64_t, uint64_t>>* pRuns) {
  if (pPartition == nullptr || pPartition->GetKind() != kPartitionNTFS || pDevice == nullptr ||
      pRuns == nullptr)
    return -1;
  const auto* c = static_cast<const CSearchedNTFSPartitionInfo*>(pPartition);
  uint64_t first = 0, end = 0;
  if (!ClustersTouched(*c, u64First, u64End, &first, &end) || c->bitmapRuns.empty()) return -1;
  // The $Bitmap covers every cluster, the boot sector's own among them.
  const uint64_t spc = c->dwSectorsPerCluster;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  const int walked =
      WalkUsedClusters(pDevice, nDeviceSectorSize, *c, first, end, [&](uint64_t from, uint64_t to) {
        return AddUsedRun(&runs, std::max(u64First, c->u64AreaStart + from * spc),
                          std::min(u64End, c->u64AreaStart + to * spc), nMaxRuns);
      });
  if (walked != 0) return -1;
  pRuns->insert(pRuns->end(), runs.begin(), runs.end());
  return 1;
}

CPartitionClusterUse CNTFSSearchController::GetClusterUse(CSearchedPartitionInfo* p) {
  if (pTreeBuilder == nullptr || p == nullptr || p->GetKind() != kPartitionNTFS) return {};
  return ClusterUseOfPartition(static_cast<CSearchedNTFSPartitionInfo*>(p),
                               dynamic_cast<CFileSystemNode*>(pTreeBuilder->GetPartitionRoot(p)));
}

namespace {

// The bit map of the clusters the tree's files use, with the bits it reads.
class COwnedClusterUse : public IIsClusterUsed {
 public:
  BOOL IsClusterUsed(uint64_t u64Sector) override { return map->IsClusterUsed(u64Sector); }

  std::vector<bool> bits;
  std::unique_ptr<CClusterUseBitMap> map;
};

}  // namespace

CPartitionClusterUse CNTFSSearchController::ClusterUseOfPartition(CSearchedNTFSPartitionInfo* p,
                                                                  CFileSystemNode* pRoot) {
  if (p == nullptr || pRoot == nullptr || pRawResultStore == nullptr ||
      pRawResultStore->GetCount() == 0)
    return {};
  if (p->i64ClusterCount <= 0 || p->dwSectorsPerCluster == 0) return {};
  // The map covers the partition's clusters, never more than the device can hold.
  const uint64_t fit = u64DeviceSectors > p->u64StartSector
                           ? (u64DeviceSectors - p->u64StartSector) / p->dwSectorsPerCluster
                           : 0;
  const uint64_t clusters = std::min<uint64_t>(static_cast<uint64_t>(p->i64ClusterCount), fit);
  auto use = std::make_unique<COwnedClusterUse>();
  try {
    use->bits.assign(static_cast<size_t>(clusters), false);
  } catch (const std::bad_alloc&) {
    LogError(
        "NTFS search: no memory for the cluster map of %llu clusters; carved files are not placed",
        static_cast<unsigned long long>(clusters));
    return {};
  }
  use->map.reset(CNTFSClusterUseBuilder::Build(pRoot, use->bits, clusters, nDeviceSectorSize));
  if (!use->map) return {};
  CPartitionClusterUse out;
  out.usedClusters = std::move(use);
  out.device = pDevice;
  return out;
}
