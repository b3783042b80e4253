// The FAT complete search's sector tests, by which the tree builder judges a volume lying inside
// a candidate's claim: whether the candidate uses a sector (its FAT entry for the sector's
// cluster), whether it uses any sector of a range and which runs of it, whether its FAT sizes its
// whole length, and how short a volume rebuilt without its boot sector can be. Each reads the FAT
// copy the candidate's tree is built from, the entries it needs only. Last, where its boot sector
// stands intact.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/ByteReader.h"
#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATSearchedPartitionInfo.h"
#include "fat_ext/fat/FatCompleteSearch.h"
#include "model/scan/SearchInterfaces.h"
#include "storage/StorageDevice.h"

namespace {

// Bits per FAT entry of a candidate's kind; 0 for a kind that is no FAT's.
uint64_t FatEntryBits(uint32_t kind) {
  return kind == kFatKind12 ? 12 : kind == kFatKind16 ? 16 : kind == kFatKind32 ? 32 : 0;
}

// The entry of cluster in a FAT of `bits`-bit entries, whose bytes begin at `at` of those read
// (cluster * bits / 8 into the FAT). Two FAT12 entries share a byte: an odd cluster's is the upper
// 12 bits of the 16 read, an even one's the lower; FAT32 keeps the upper 4 bits of its 32.
uint32_t FatEntryAt(const nvk::ByteReader& bytes, uint64_t at, uint64_t cluster, uint64_t bits) {
  if (bits == 12) {
    const uint32_t w = bytes.U16(at);
    return (cluster & 1) != 0 ? w >> 4 : w & 0xFFF;
  }
  if (bits == 16) return bytes.U16(at);
  return bytes.U32(at) & 0x0FFFFFFF;
}

}  // namespace

int CFatCompleteSearch::SectorInUse(CSearchedPartitionInfo* pPartition, uint64_t u64Sector) {
  if (pPartition == nullptr || pPartition->GetKind() != kPartitionFAT || pDevice == nullptr)
    return -1;
  auto* p = static_cast<CFATSearchedPartitionInfo*>(pPartition);
  const uint32_t flags = p->GetFlags();
  const bool useFirst = (flags & kFatFlagFirstFatTrusted) != 0;
  const bool useSecond = (flags & kFatFlagSecondFatTrusted) != 0;
  const uint64_t spc = p->dwSectorsPerCluster;
  const uint32_t kind = p->dwFileSystemType;
  const uint64_t bits = FatEntryBits(kind);
  // u64StartSector is where cluster 2 begins.
  if ((!useFirst && !useSecond) || spc == 0 || bits == 0 || u64Sector < p->u64StartSector)
    return -1;
  const uint64_t cluster = (u64Sector - p->u64StartSector) / spc + 2;
  if (cluster >= static_cast<uint64_t>(p->GetClusterCount()) + 2) return -1;
  // Only the entry's sector (and the next, where a FAT12 entry straddles two) is read, from the
  // copy the tree is built from.
  const uint64_t sectorSize = pDevice->GetSectorSize() != 0 ? pDevice->GetSectorSize() : 512;
  const uint64_t offset = cluster * bits / 8;
  const uint64_t inFat = offset / sectorSize;
  if (inFat >= p->GetSectorsPerFAT()) return -1;
  const uint64_t fatStart = p->GetStartSector() + p->GetReservedSectors() +
                            (useFirst ? 0 : static_cast<uint64_t>(p->GetSectorsPerFAT()));
  const uint64_t total = pDevice->GetTotalSectors();
  if (fatStart + inFat >= total) return -1;
  const uint64_t count = std::min<uint64_t>(2, total - (fatStart + inFat));
  std::vector<uint8_t> bytes(static_cast<size_t>(count * sectorSize));
  if (pDevice->ReadSectors(bytes.data(), static_cast<int64_t>(fatStart + inFat),
                           static_cast<int64_t>(count)) == 0)
    return -1;
  const nvk::ByteReader entry(bytes.data(), bytes.size());
  return FatEntryAt(entry, offset % sectorSize, cluster, bits) != 0 ? 1 : 0;
}

namespace {

// Walks the FAT entries of the clusters that device sectors [u64First, u64End) touch, from the
// copy the candidate's tree is built from, calling used(cluster) for each entry that is not 0
// until that returns false: -1 when an entry cannot be read, 1 when stopped, 0 at the end.
template <typename Used>
int WalkUsedClusters(IStorageDevice* device, CFATSearchedPartitionInfo* p, uint64_t u64First,
                     uint64_t u64End, Used used) {
  const uint32_t flags = p->GetFlags();
  const bool useFirst = (flags & kFatFlagFirstFatTrusted) != 0;
  const bool useSecond = (flags & kFatFlagSecondFatTrusted) != 0;
  const uint64_t spc = p->dwSectorsPerCluster;
  const uint32_t kind = p->dwFileSystemType;
  const uint64_t bits = FatEntryBits(kind);
  if ((!useFirst && !useSecond) || spc == 0 || bits == 0 || u64End <= u64First) return -1;
  // Clusters 2 .. count + 1, cluster 2 at u64StartSector.
  const uint64_t origin = p->u64StartSector;
  const uint64_t limit = static_cast<uint64_t>(p->GetClusterCount()) + 2;
  const uint64_t first = u64First > origin ? (u64First - origin) / spc + 2 : 2;
  const uint64_t end =
      std::min<uint64_t>(limit, u64End > origin ? (u64End - origin + spc - 1) / spc + 2 : 2);
  const uint64_t sectorSize = device->GetSectorSize() != 0 ? device->GetSectorSize() : 512;
  const uint64_t fatStart = p->GetStartSector() + p->GetReservedSectors() +
                            (useFirst ? 0 : static_cast<uint64_t>(p->GetSectorsPerFAT()));
  const uint64_t total = device->GetTotalSectors();
  // Two sectors at a time: a FAT12 entry may straddle them.
  std::vector<uint8_t> bytes(static_cast<size_t>(2 * sectorSize));
  uint64_t loaded = UINT64_MAX;
  for (uint64_t cluster = first; cluster < end; ++cluster) {
    const uint64_t offset = cluster * bits / 8;
    const uint64_t inFat = offset / sectorSize;
    if (inFat >= p->GetSectorsPerFAT() || fatStart + inFat >= total) return -1;
    if (inFat != loaded) {
      const uint64_t count = std::min<uint64_t>(2, total - (fatStart + inFat));
      std::fill(bytes.begin(), bytes.end(), 0);
      if (device->ReadSectors(bytes.data(), static_cast<int64_t>(fatStart + inFat),
                              static_cast<int64_t>(count)) == 0)
        return -1;
      loaded = inFat;
    }
    const nvk::ByteReader entry(bytes.data(), bytes.size());
    if (FatEntryAt(entry, offset % sectorSize, cluster, bits) != 0 && !used(cluster)) return 1;
  }
  return 0;
}

}  // namespace

int CFatCompleteSearch::UsesSectorsIn(CSearchedPartitionInfo* pPartition, uint64_t u64First,
                                      uint64_t u64End) {
  if (pPartition == nullptr || pPartition->GetKind() != kPartitionFAT || pDevice == nullptr)
    return -1;
  auto* p = static_cast<CFATSearchedPartitionInfo*>(pPartition);
  return WalkUsedClusters(pDevice, p, u64First, u64End, [](uint64_t) { return false; });
}

int CFatCompleteSearch::UsedRunsIn(CSearchedPartitionInfo* pPartition, uint64_t u64First,
                                   uint64_t u64End, size_t nMaxRuns,
                                   std::vector<std::pair<uint64_t, uint64_t>>* pRuns) {
  if (pPartition == nullptr || pPartition->GetKind() != kPartitionFAT || pDevice == nullptr ||
      pRuns == nullptr || u64End <= u64First)
    return -1;
  auto* p = static_cast<CFATSearchedPartitionInfo*>(pPartition);
  const uint64_t spc = p->dwSectorsPerCluster;
  const uint64_t origin = p->u64StartSector;
  // Only a volume whose first sector is known, before its clusters: what lies between is its
  // reserved sectors, its FATs and (FAT12/16) its root folder, all in use.
  if (spc == 0 || p->u64AreaStart > origin ||
      static_cast<uint64_t>(p->GetClusterCount()) > (UINT64_MAX - origin) / spc - 2)
    return -1;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  if (!AddUsedRun(&runs, std::max(u64First, p->u64AreaStart), std::min(u64End, origin), nMaxRuns))
    return -1;
  const int walked = WalkUsedClusters(pDevice, p, u64First, u64End, [&](uint64_t cluster) {
    const uint64_t at = origin + (cluster - 2) * spc;
    return AddUsedRun(&runs, std::max(u64First, at), std::min(u64End, at + spc), nMaxRuns);
  });
  if (walked != 0) return -1;
  pRuns->insert(pRuns->end(), runs.begin(), runs.end());
  return 1;
}

int CFatCompleteSearch::ConfirmsExtent(CSearchedPartitionInfo* pPartition) {
  if (pPartition == nullptr || pPartition->GetKind() != kPartitionFAT || pDevice == nullptr)
    return -1;
  auto* p = static_cast<CFATSearchedPartitionInfo*>(pPartition);
  const uint32_t flags = p->GetFlags();
  const uint64_t spc = p->dwSectorsPerCluster;
  const uint32_t kind = p->dwFileSystemType;
  const uint64_t bits = FatEntryBits(kind);
  // Only FATs found where the volume's geometry puts them, and read as FATs, say anything.
  if ((flags & (kFatFlagFirstFatTrusted | kFatFlagSecondFatTrusted)) == 0 || spc == 0 || bits == 0)
    return -1;
  // Rebuilt without its boot sector or a partition entry, its length is as many clusters as its
  // FAT can count or the device holds: an upper bound, which sizes nothing (one FAT12 sector of
  // 4096 bytes counts 2,730 clusters).
  // Ended where its FAT, sized as formatters size it, stops counting, at another volume's first
  // sector, it is sized for that claim.
  if ((flags & kFatFlagsFromBoot) == 0 && (flags & kFatFlagEndFromPartition) == 0 &&
      (flags & kFatFlagEndFromFatSize) == 0)
    return 0;
  const uint64_t sectorSize = pDevice->GetSectorSize() != 0 ? pDevice->GetSectorSize() : 512;
  const uint64_t entries = static_cast<uint64_t>(p->GetSectorsPerFAT()) * sectorSize * 8 / bits;
  const uint64_t clusters = p->GetClusterCount();
  const unsigned __int128 reach = static_cast<unsigned __int128>(p->u64StartSector) +
                                  static_cast<unsigned __int128>(clusters) * spc;
  const unsigned __int128 claimEnd =
      static_cast<unsigned __int128>(p->u64AreaStart) + p->u64TotalSectors;
  // The FAT holds an entry for every cluster, and the clusters end where the claim does (less a
  // partial last cluster): a claim the device's end cut short is a volume formatted larger than
  // its room.
  return entries >= clusters + 2 && clusters != 0 && reach + spc >= claimEnd && claimEnd >= reach
             ? 1
             : 0;
}

uint64_t CFatCompleteSearch::LeastSectors(CSearchedPartitionInfo* pPartition) {
  if (pPartition == nullptr || pPartition->GetKind() != kPartitionFAT) return 0;
  auto* p = static_cast<CFATSearchedPartitionInfo*>(pPartition);
  const uint32_t flags = p->GetFlags();
  const uint64_t spc = p->dwSectorsPerCluster;
  const uint32_t kind = p->dwFileSystemType;
  // Only a volume rebuilt from FATs found where its folders put the data area; a length a boot
  // sector or the partition table states needs no bound.
  if ((flags & kFatFlagsFromBoot) != 0 || (flags & kFatFlagEndFromPartition) != 0 ||
      (flags & kFatFlagFatsLocated) == 0 || spc == 0 || p->u64StartSector < p->u64AreaStart)
    return 0;
  const uint64_t sectorSize =
      pDevice != nullptr && pDevice->GetSectorSize() != 0 ? pDevice->GetSectorSize() : 512;
  return FewestSectorsOfKind(kind, p->GetSectorsPerFAT(), sectorSize, spc,
                             p->u64StartSector - p->u64AreaStart);
}

uint64_t CFatCompleteSearch::FewestSectorsOfKind(uint32_t kind, uint64_t perFat,
                                                 uint64_t sectorSize, uint64_t sectorsPerCluster,
                                                 uint64_t head) {
  // The kind follows from the cluster count alone: below 4,085 clusters a FAT has 12-bit entries,
  // below 65,525 16-bit ones. Entries of 16 or 32 bits are that many clusters at least.
  const uint64_t fewest = kind == kFatKind16 ? 4085 : kind == kFatKind32 ? 65525 : 0;
  if (fewest == 0 || sectorsPerCluster == 0 || sectorSize == 0) return 0;
  // A FAT too short to count that many clusters was misread (its kind or its length): no bound.
  const uint64_t bits = FatEntryBits(kind);
  if (perFat > UINT64_MAX / (sectorSize * 8) || perFat * sectorSize * 8 / bits < fewest + 2)
    return 0;
  if (fewest > (UINT64_MAX - head) / sectorsPerCluster) return 0;
  return head + fewest * sectorsPerCluster;
}

uint64_t CFatCompleteSearch::IntactStructureSector(CSearchedPartitionInfo* pPartition) {
  if (pPartition == nullptr || pPartition->GetKind() != kPartitionFAT) return UINT64_MAX;
  auto* p = static_cast<CFATSearchedPartitionInfo*>(pPartition);
  const uint32_t flags = p->GetFlags();
  // A boot sector read where the candidate begins, with a FAT opening where it says: a volume of
  // another kind formatted there later would have written its own first sector over it.
  if ((flags & (kFatFlagBoot12 | kFatFlagBoot16 | kFatFlagBoot32)) == 0 ||
      (flags & (kFatFlagFirstFat | kFatFlagSecondFat)) == 0)
    return UINT64_MAX;
  return p->GetStartSector();
}
