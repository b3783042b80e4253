// Which sectors and clusters a candidate NTFS volume uses, after the walk: the sector tests by
// which the tree builder judges a volume lying inside the candidate's claim (its $Bitmap, where
// its $MFT's $Bitmap record puts it, and the boot sector's copy in its last sector), and the map of
// the clusters its tree's files use, by which the carved hits inside it are filed.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/scan/ClusterUse.h"
#include "model/scan/RawResultStore.h"
#include "model/scan/SearchInterfaces.h"
#include "model/scan/TreeBuilder.h"
#include "ntfs/FileRecord.h"
#include "ntfs/IndexRecord.h"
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
  // A $Bitmap marking the boot sector's own cluster free is no longer this volume's map (see
  // BitmapIsOwn).
  if (bitmap->State(0) == 0) return -1;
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

// Whether the $Bitmap the volume's $MFT places may still be the volume's own map: every NTFS
// marks its boot sector's cluster used. A $Bitmap marking it free holds another volume's bytes now
// (a volume formatted over the clusters the $Bitmap lay in): it tells nothing of what this volume
// uses, and read as a map it would leave the whole volume free. A bit that cannot be read says
// nothing either way.
bool BitmapIsOwn(IStorageDevice* device, uint64_t sectorBytes,
                 const CSearchedNTFSPartitionInfo& c) {
  return WalkUsedClusters(device, sectorBytes, c, 0, 1, [](uint64_t, uint64_t) { return false; }) !=
         0;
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
  if (c->bitmapRuns.empty() || !BitmapIsOwn(pDevice, nDeviceSectorSize, *c)) return -1;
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
  if (!ClustersTouched(*c, u64First, u64End, &first, &end) || c->bitmapRuns.empty() ||
      !BitmapIsOwn(pDevice, nDeviceSectorSize, *c))
    return -1;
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

namespace {

// An index's bitmap of the blocks in use (the folder's $BITMAP attribute named $I30).
constexpr uint32_t kNtfsAttrBitmap = 0xB0;
// So many $MFT records at most are read for one answer, in pieces of so many bytes, and so many
// index blocks in use placed from them (a damaged bitmap of a folder may mark thousands).
constexpr uint64_t kMaxRecordsRead = 16384;
constexpr uint32_t kRecordPieceBytes = 64 * 1024;
constexpr uint64_t kMaxBlocksPlaced = 65536;

// The index blocks of one in-use folder record (its own $INDEX_ALLOCATION and the resident
// $BITMAP beside it, in the base record), as the record places them: for each block in use, its
// first device sector and the VCN its header must carry. Nothing for a record that is not such a
// folder, or whose attributes do not fit together; only the blocks in [first, end) are kept.
// Each block in use placed takes one from *budget; none is placed once it is spent.
struct IndexBlockPlace {
  uint64_t sector;
  int64_t vcn;
  uint32_t bytes;
};

void PlaceIndexBlocks(uint8_t* pRecord, uint32_t nSize, uint64_t areaStart, uint32_t spc,
                      uint32_t sectorSize, uint64_t first, uint64_t end, uint64_t* budget,
                      std::vector<IndexBlockPlace>* out) {
  CNTFSFileRecord view(pRecord, static_cast<int32_t>(std::min<uint32_t>(nSize, INT32_MAX)), false);
  if (!view.IsValid() || !view.IsInUse() || !view.IsDirectory() || view.IsExtensionRecord()) return;
  const uint8_t* root = view.FindAttribute(kNtfsAttrIndexRoot, 0);
  const uint8_t* alloc = view.FindAttribute(kNtfsAttrIndexAllocation, 0);
  const uint8_t* bits = view.FindAttribute(kNtfsAttrBitmap, 0);
  if (root == nullptr || alloc == nullptr || bits == nullptr || !IsValidIndexRootAttribute(root) ||
      IsResidentAttribute(alloc) || !IsResidentAttribute(bits))
    return;
  uint32_t rootLength = 0, bitsLength = 0;
  const uint8_t* rootValue = GetResidentValue(root, &rootLength);
  const uint8_t* used = GetResidentValue(bits, &bitsLength);
  if (rootValue == nullptr || rootLength < 12 || used == nullptr) return;
  uint32_t block = 0;
  std::memcpy(&block, rootValue + 8, 4);
  if (block < 512 || block > 65536 || (block & (block - 1)) != 0 || block % sectorSize != 0) return;
  CNTFSExtentList extents;
  if (!LoadAttributeExtents(alloc, &extents) || extents.IsEmpty()) return;
  const uint64_t clusterBytes = uint64_t{spc} * sectorSize;
  const int64_t size = GetDataSize(alloc);
  if (size <= 0) return;
  const uint64_t blocks =
      std::min<uint64_t>(static_cast<uint64_t>(size) / block, uint64_t{bitsLength} * 8);
  for (uint64_t k = 0; k < blocks; ++k) {
    if (((used[k / 8] >> (k % 8)) & 1) == 0) continue;
    if (*budget == 0) return;
    --*budget;
    const uint64_t offset = k * block;
    const int64_t lcn = extents.GetLCNOfVCN(offset / clusterBytes);
    if (lcn < 0) continue;
    const unsigned __int128 sector = static_cast<unsigned __int128>(areaStart) +
                                     static_cast<unsigned __int128>(lcn) * spc +
                                     (offset % clusterBytes) / sectorSize;
    if (sector < first || sector >= end) continue;
    // An index block's VCN counts clusters, or 512-byte units where a cluster holds several.
    const auto vcn =
        static_cast<int64_t>(clusterBytes <= block ? offset / clusterBytes : offset / 512);
    out->push_back({static_cast<uint64_t>(sector), vcn, block});
  }
}

}  // namespace

int CNTFSSearchController::OwnStructuresIn(CSearchedPartitionInfo* pPartition, uint64_t u64First,
                                           uint64_t u64End, size_t nMax,
                                           std::vector<uint64_t>* pIntact,
                                           std::vector<uint64_t>* pGone) {
  // The folders of the volume's $MFT, from its first record on, read where the search found that
  // record beside its $MFTMirr: their index blocks in use lie where the $INDEX_ALLOCATION runs put
  // them, each holding its own INDX record of its own VCN, for as long as nothing wrote there
  // since the volume last changed that folder.
  if (pPartition == nullptr || pPartition->GetKind() != kPartitionNTFS || pDevice == nullptr ||
      pIntact == nullptr || pGone == nullptr || u64End <= u64First)
    return -1;
  const auto* c = static_cast<const CSearchedNTFSPartitionInfo*>(pPartition);
  const uint32_t sectorSize = SectorSize();
  const uint32_t spc = c->dwSectorsPerCluster;
  if ((c->GetFlags() & kNtfsFlagMFTAndMirror) == 0 || c->i64MFTSector < 0 || spc == 0 ||
      static_cast<uint64_t>(c->i64MFTSector) < c->u64AreaStart)
    return -1;
  const std::unique_ptr<CNtfsClusterBitmap> bitmap = ClusterBitmapOf(*c, pDevice);
  if (!bitmap || !bitmap->Usable()) return -1;
  // The records are as long as the first one says (1024 bytes, or a sector of 4096).
  std::vector<uint8_t> record(kNTFSMaxRecordSize);
  if (static_cast<uint64_t>(c->i64MFTSector) > UINT64_MAX / sectorSize ||
      !ReadDeviceBytes(pDevice, static_cast<uint64_t>(c->i64MFTSector) * sectorSize, record.data(),
                       kNTFSMaxRecordSize))
    return -1;
  const uint32_t recordBytes = GetRecordExtent(record.data(), kNTFSMaxRecordSize);
  if (recordBytes % 512 != 0 || !IsMFTRecord(record.data(), recordBytes)) return -1;
  CNTFSExtentList mft;
  uint64_t mftBytes = 0;
  if (!GetDataExtents(record.data(), recordBytes, &mft, true, &mftBytes) || mft.IsEmpty())
    return -1;
  const uint64_t clusterBytes = uint64_t{spc} * sectorSize;
  uint64_t records = std::min<uint64_t>(mftBytes / recordBytes, kMaxRecordsRead);
  std::vector<IndexBlockPlace> places;
  uint64_t budget = kMaxBlocksPlaced;
  std::vector<uint8_t> piece(kRecordPieceBytes);
  for (uint32_t i = 0; i < mft.GetCount() && records > 0 && places.size() < nMax; ++i) {
    const NTFSExtent* e = mft.GetAt(i);
    if (e == nullptr || e->physicalStart < 0 || e->length <= 0) continue;
    const unsigned __int128 first = static_cast<unsigned __int128>(c->u64AreaStart) +
                                    static_cast<unsigned __int128>(e->physicalStart) * spc;
    const unsigned __int128 runBytes = static_cast<unsigned __int128>(e->length) * clusterBytes;
    for (unsigned __int128 done = 0; done < runBytes && records > 0 && places.size() < nMax;) {
      using U128 = unsigned __int128;
      const auto bytes = static_cast<uint32_t>(std::min<U128>(
          {runBytes - done, U128{kRecordPieceBytes}, static_cast<U128>(records) * recordBytes}));
      // A record split over two runs (clusters smaller than a record) ends the reading.
      if (bytes < recordBytes) break;
      const unsigned __int128 at = first * sectorSize + done;
      if (at > UINT64_MAX - bytes ||
          !ReadDeviceBytes(pDevice, static_cast<uint64_t>(at), piece.data(), bytes))
        return -1;
      for (uint32_t o = 0; o + recordBytes <= bytes && records > 0; o += recordBytes, --records)
        PlaceIndexBlocks(piece.data() + o, recordBytes, c->u64AreaStart, spc, sectorSize, u64First,
                         u64End, &budget, &places);
      done += bytes - bytes % recordBytes;
    }
  }
  std::vector<uint64_t> intact, gone;
  std::vector<uint8_t> block;
  size_t asked = 0;
  for (const IndexBlockPlace& p : places) {
    if (asked >= nMax) break;
    // A block in a cluster the volume's own map leaves free is no block of its now.
    if (p.sector > UINT64_MAX / sectorSize ||
        bitmap->State((p.sector - c->u64AreaStart) / spc) != 1)
      continue;
    ++asked;
    block.assign(p.bytes, 0);
    if (!ReadDeviceBytes(pDevice, p.sector * sectorSize, block.data(), p.bytes)) return -1;
    // Intact: its header, the update sequence of every sector of it (a block written over in part
    // fails it) and its VCN. An INDX record of another VCN (another folder's, an older one) is no
    // sign either way.
    if (!HasINDXMagic(block.data(), p.bytes))
      gone.push_back(p.sector);
    else if (IsValidIndexRecordHeader(block.data(), p.bytes) &&
             CheckIndexFixups(block.data(), p.bytes) &&
             GetIndexRecordVCN(block.data(), p.bytes) == p.vcn)
      intact.push_back(p.sector);
  }
  std::sort(intact.begin(), intact.end());
  std::sort(gone.begin(), gone.end());
  pIntact->insert(pIntact->end(), intact.begin(), intact.end());
  pGone->insert(pGone->end(), gone.begin(), gone.end());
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
