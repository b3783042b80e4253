// The FAT complete search's refinement of a candidate made from folders, at the hand-over: its
// two FAT copies looked for among the FAT starts the walk saw below its cluster origin, and when
// they agree its kind, cluster size, FAT size, start and length taken from them and its partition
// entry; where they are not found, its end set at the last cluster its folders reach.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <list>
#include <vector>

#include "base/ByteReader.h"
#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATDirEntry.h"
#include "fat_ext/fat/FATSearchedPartitionInfo.h"
#include "fat_ext/fat/FATTable.h"
#include "fat_ext/fat/FatCompleteSearch.h"
#include "fat_ext/fat/FatCompleteSearchInner.h"
#include "platform/Log.h"
#include "storage/PartitionTable.h"
#include "storage/StorageDevice.h"

namespace {

using fat_complete::CeilDiv;
using fat_complete::kMediaKnown;
using fat_complete::kNone32;

constexpr uint64_t kNoSector = UINT64_MAX;

}  // namespace

namespace {

// Half-bytes per FAT entry of a kind, and the cluster counts the kind is made for.
uint32_t HalfBytesOf(int kind) { return kind == kFatKind12 ? 3 : (kind == kFatKind16 ? 4 : 8); }

int KindOfClusterCount(uint64_t clusters) {
  return clusters < 4085 ? kFatKind12 : (clusters < 65525 ? kFatKind16 : kFatKind32);
}

// Whether a sector begins a FAT12/16 root folder: a first entry that is no end and no "."; every
// entry up to the end a volume label, a short entry of valid name characters, or a long-name
// entry as formatters write them (sequence 1 to 20, type 0, no cluster). Sectors of FAT32 end
// marks read as long-name entries by their attribute byte, never by the rest.
bool BeginsLikeRoot(const uint8_t* p, uint32_t sectorSize) {
  if (p[0] == 0 || p[0] == '.') return false;
  for (uint32_t o = 0; o + 32 <= sectorSize && p[o] != 0; o += 32) {
    const CFATDirEntry entry(p + o);
    if (entry.IsLongNameEntry()) {
      const uint32_t sequence = p[o] == 0xE5 ? 1 : p[o] & 0x3F;
      if (sequence == 0 || sequence > 20 || p[o + 12] != 0 || p[o + 26] != 0 || p[o + 27] != 0)
        return false;
    } else if (!entry.IsValid(false)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool CFatCompleteSearch::FatCopiesAgree(uint64_t first, uint64_t second, uint32_t sectorsPerFat,
                                        uint64_t* differing, uint64_t* overRate) {
  // The copies are compared up to 4096 sectors (the whole FAT of most volumes): enough to tell
  // two copies of one table from two sectors that merely begin alike. A write that reached one
  // copy only (a torn update, a flipped byte) leaves a few sectors apart: up to two, and no more
  // than one in 64 of those compared. The first sectors may be among them only where they are
  // apart in a few bytes (a flipped byte, an entry or two): the search matched the copies' first
  // entries, not the rest of their first sector. A FAT of one sector (a small volume on 4096-byte
  // sectors) has no other sector to agree: its copies are one table where they are apart in a
  // few bytes only. A FAT of fewer than 64 sectors (a small FAT12 or FAT16) with one sector apart
  // is over that rate: the sector is named in *overRate, and the copies are the FATs only where
  // the rest of the volume says so (SmallFatPairHolds).
  constexpr uint64_t kCompared = 4096;
  constexpr uint64_t kChunk = 256;
  constexpr uint64_t kMostDiffering = 2;
  constexpr size_t kFewBytes = 8;
  const uint64_t total = std::min<uint64_t>(sectorsPerFat, kCompared);
  *differing = 0;
  *overRate = kNoSector;
  std::vector<uint8_t> a(static_cast<size_t>(kChunk) * nSectorSize);
  std::vector<uint8_t> b(a.size());
  for (uint64_t done = 0; done < total; done += kChunk) {
    const uint64_t n = std::min(kChunk, total - done);
    if (u64RefineBudget < n) return false;
    u64RefineBudget -= n;
    if (pDevice->ReadSectors(a.data(), static_cast<int64_t>(first + done),
                             static_cast<int64_t>(n)) == 0 ||
        pDevice->ReadSectors(b.data(), static_cast<int64_t>(second + done),
                             static_cast<int64_t>(n)) == 0) {
      return false;
    }
    if (std::memcmp(a.data(), b.data(), static_cast<size_t>(n) * nSectorSize) == 0) continue;
    for (uint64_t k = 0; k < n; ++k) {
      const size_t at = static_cast<size_t>(k) * nSectorSize;
      if (std::memcmp(a.data() + at, b.data() + at, nSectorSize) == 0) continue;
      if (++*differing > kMostDiffering) return false;
      size_t bytes = 0;
      for (size_t i = 0; i < nSectorSize && bytes <= kFewBytes; ++i)
        bytes += a[at + i] != b[at + i];
      if (total == 1 && bytes <= kFewBytes) continue;
      if (total == 1 || (done + k == 0 && bytes > kFewBytes)) return false;
      if (*differing * 64 > total) {
        if (*differing > 1) return false;
        *overRate = done + k;
      }
    }
  }
  return true;
}

bool CFatCompleteSearch::SmallFatPairHolds(const CFATSearchedPartitionInfo* c, uint64_t first,
                                           uint64_t second, uint64_t rootSectors, int kind,
                                           uint64_t apart) {
  // Two copies of a small FAT12/16 one sector apart are its FATs only with the layout around them:
  // the root folder begins right after the second copy (its first sector holds entries, none of
  // them "."; the walk may not have kept it, a label alone is no folder to it), and every entry of
  // the sectors that agree is a table's: free, bad, an end mark, or a next cluster inside the
  // volume other than its own. End marks of a larger FAT read as FAT12 copies hold neither: more
  // FAT follows them, and their entries run past the clusters such a table counts.
  const uint64_t S = nSectorSize;
  const uint64_t perFat = second - first;
  const uint64_t origin = c->u64StartSector;
  const uint64_t spc = c->dwSectorsPerCluster;
  if (kind == kFatKind32 || rootSectors == 0 || perFat == 0 || perFat >= 64 || apart >= perFat ||
      spc == 0 || u64RefineBudget <= perFat)
    return false;
  u64RefineBudget -= perFat + 1;
  std::vector<uint8_t> rootSector(static_cast<size_t>(S));
  if (pDevice->ReadSectors(rootSector.data(), static_cast<int64_t>(second + perFat), 1) == 0 ||
      !BeginsLikeRoot(rootSector.data(), nSectorSize))
    return false;
  std::vector<uint8_t> fat(static_cast<size_t>(perFat * S));
  if (pDevice->ReadSectors(fat.data(), static_cast<int64_t>(first), static_cast<int64_t>(perFat)) ==
      0)
    return false;
  const nvk::ByteReader table(fat.data(), fat.size());
  const uint64_t halfBytes = HalfBytesOf(kind);
  const uint64_t end = PartitionEndAround(origin);
  const uint64_t room = end > origin ? (end - origin) / spc : 0;
  const uint64_t entries = std::min<uint64_t>(fat.size() * 2 / halfBytes, room + 2);
  const uint32_t reserved = kind == kFatKind12 ? 0xFF0 : 0xFFF0;
  const uint32_t bad = kind == kFatKind12 ? 0xFF7 : 0xFFF7;
  for (uint64_t k = 2; k < entries; ++k) {
    const uint64_t at = k * halfBytes / 2;
    if (at / S == apart || (at + 1) / S == apart) continue;
    const uint32_t w = table.U16(static_cast<size_t>(at));
    const uint32_t v = kind != kFatKind12 ? w : ((k & 1) != 0 ? w >> 4 : w & 0xFFF);
    if (v == 0 || v >= bad) continue;
    if (v >= reserved || v < 2 || v >= entries || v == k) return false;
  }
  return true;
}

bool CFatCompleteSearch::ClusterSizeFitsFats(const CFATSearchedPartitionInfo* c) {
  const uint64_t origin = c->u64StartSector;
  // Without a partition entry the volume's end is not known, and neither is its cluster size.
  // The formatter sized the clusters by the entry's room, not by what is left of a disk cut
  // short: an entry reaching past the device's end still states it.
  const uint64_t end = ListedPartitionEnd(origin);
  if (end == 0 || end <= origin) return true;
  const uint64_t entries = uint64_t{c->GetSectorsPerFAT()} * nSectorSize * 2 /
                           HalfBytesOf(static_cast<int>(c->dwFileSystemType));
  const uint64_t room = end - origin;
  const uint64_t k = c->dwSectorsPerCluster;
  // Formatters take the smallest cluster size whose clusters the FAT can count.
  if (room / k + 2 > entries) return false;
  return k == 1 || room / (k / 2) + 2 > entries;
}

CFatCompleteSearch::ChainFit CFatCompleteSearch::ChainsFitClusterSize(
    const CFATSearchedPartitionInfo* c) {
  ChainFit fit;
  const uint32_t k = c->dwSectorsPerCluster;
  const int kind = static_cast<int>(c->dwFileSystemType);
  const uint64_t S = nSectorSize;
  const uint64_t perFat = c->GetSectorsPerFAT();
  const uint64_t fatStart = uint64_t{c->GetStartSector()} + c->GetReservedSectors();
  if (pDevice == nullptr || k == 0 || perFat == 0 || fatStart + perFat > u64DeviceSectors)
    return fit;
  // The first FAT, as far as the chains of a small volume need it: a FAT32 of millions of
  // clusters is not read whole for this.
  const uint64_t fatSectors = std::min<uint64_t>(perFat, 1024);
  if (u64RefineBudget < fatSectors) return fit;
  u64RefineBudget -= fatSectors;
  std::vector<uint8_t> fat(static_cast<size_t>(fatSectors * S));
  if (pDevice->ReadSectors(fat.data(), static_cast<int64_t>(fatStart),
                           static_cast<int64_t>(fatSectors)) == 0)
    return fit;
  const nvk::ByteReader table(fat.data(), fat.size());
  const uint64_t halfBytes = HalfBytesOf(kind);
  const uint64_t entries = fat.size() * 2 / halfBytes;
  const uint64_t volumeEntries = uint64_t{c->GetClusterCount()} + 2;
  const uint32_t endOfChain = kind == kFatKind12 ? 0xFF8 : kind == kFatKind16 ? 0xFFF8 : 0x0FFFFFF8;
  auto next = [&](uint64_t cluster) -> uint64_t {
    const uint64_t at = cluster * halfBytes / 2;
    if (kind == kFatKind12) {
      const uint32_t w = table.U16(static_cast<size_t>(at));
      return (cluster & 1) != 0 ? w >> 4 : w & 0xFFF;
    }
    if (kind == kFatKind16) return table.U16(static_cast<size_t>(at));
    return table.U32(static_cast<size_t>(at)) & 0x0FFFFFFF;
  };
  const uint64_t origin = c->u64StartSector;
  const uint64_t rootRoom = 0x20000 / S;
  const uint64_t lower = kind != kFatKind32 && origin > rootRoom ? origin - rootRoom : origin;
  const uint64_t end = c->GetStartSector() + c->GetTotalSectors();
  // A live folder's chain at this size: its first cluster holds the sector whose "." names it,
  // and each later one begins with a sector of entries. Small files of one cluster each tell no
  // size from another, but a folder grown past its first cluster does: at a wrong size its later
  // clusters land on file bytes or past the volume. Only the walk's own record of folder sectors
  // is asked, nothing read.
  enum class FolderChain { Unknown, Fits, Misfits };
  auto FollowFolderChain = [&](uint64_t first) {
    constexpr uint64_t kMostFolderClusters = 4096;
    if (first < 2 || first >= entries) return FolderChain::Unknown;
    uint64_t at = first;
    for (uint64_t length = 0; length < kMostFolderClusters; ++length) {
      if (at >= volumeEntries) return FolderChain::Misfits;
      const unsigned __int128 sectorAt = origin + static_cast<unsigned __int128>(at - 2) * k;
      if (sectorAt >= end) return FolderChain::Misfits;
      const auto seen = folderSectors.find(static_cast<uint64_t>(sectorAt));
      if (seen == folderSectors.end()) return FolderChain::Misfits;
      if (at == first && seen->second.dot != first) return FolderChain::Misfits;
      const uint64_t n = next(at);
      if (n >= endOfChain) return FolderChain::Fits;
      // A broken or looping chain says nothing about the size.
      if (n < 2 || n >= entries || n == at) return FolderChain::Unknown;
      at = n;
    }
    return FolderChain::Unknown;
  };
  // The sector holding the last byte of a live file of one cluster at this size: whether its
  // last byte that is not zero is the file's last. A file at cluster 2 lies at the origin at every
  // size and tells none apart; a size a whole number of sectors ends at no byte of its own.
  constexpr uint64_t kMostTailReads = 256;
  uint64_t tailReads = kMostTailReads;
  std::vector<uint8_t> tail(S);
  auto ReadTail = [&](uint64_t first, uint64_t size) {
    if (tailReads == 0 || u64RefineBudget == 0 || first <= 2 || first >= entries ||
        first >= volumeEntries || size % S == 0 || size > uint64_t{k} * S ||
        next(first) < endOfChain)
      return;
    const unsigned __int128 at =
        origin + static_cast<unsigned __int128>(first - 2) * k + (size - 1) / S;
    if (at >= end || at >= u64DeviceSectors) return;
    --tailReads;
    --u64RefineBudget;
    if (pDevice->ReadSectors(tail.data(), static_cast<int64_t>(at), 1) == 0) return;
    ++fit.tailsRead;
    uint64_t last = S;
    while (last != 0 && tail[last - 1] == 0) --last;
    if (last == (size - 1) % S + 1) ++fit.tails;
  };
  uint64_t reads = kFatEvidenceReadLimit;
  std::vector<uint8_t> sector(S);
  for (auto it = folderSectors.lower_bound(lower);
       it != folderSectors.end() && it->first < end && reads != 0 && u64RefineBudget != 0; ++it) {
    --reads;
    --u64RefineBudget;
    if (pDevice->ReadSectors(sector.data(), static_cast<int64_t>(it->first), 1) == 0) continue;
    for (uint32_t o = 0; o + 32 <= S; o += 32) {
      const CFATDirEntry entry(sector.data() + o);
      if (entry.IsEndOfDir()) break;
      if (entry.IsDeleted() || !entry.IsValid(false) || entry.IsLongNameEntry() ||
          entry.IsVolumeLabel() || sector[o] == '.')
        continue;
      if (entry.IsDirectory()) {
        const FolderChain chain = FollowFolderChain(entry.GetFirstCluster());
        if (chain == FolderChain::Fits) ++fit.fits;
        if (chain == FolderChain::Misfits) ++fit.misfits;
        continue;
      }
      const uint64_t size = entry.GetSize();
      const uint64_t first = entry.GetFirstCluster();
      ReadTail(first, size);
      // A file of one sector's bytes at most is one cluster at every size.
      if (size <= S || first < 2 || first >= entries) continue;
      // Long enough for the smallest cluster size (one sector), and no further.
      const uint64_t most = CeilDiv(size, S);
      uint64_t length = 1;
      uint64_t at = first;
      bool whole = false;
      // A whole chain that reaches past the clusters the volume has at this size does not fit it.
      bool outside = first >= volumeEntries;
      while (length <= most) {
        const uint64_t n = next(at);
        if (n >= endOfChain) {
          whole = true;
          break;
        }
        if (n < 2 || n >= entries) break;
        outside = outside || n >= volumeEntries;
        at = n;
        ++length;
      }
      if (!whole) continue;
      if (!outside && CeilDiv(size, uint64_t{k} * S) == length) {
        ++fit.fits;
      } else {
        ++fit.misfits;
      }
    }
  }
  return fit;
}

uint64_t CFatCompleteSearch::PartitionEndAround(uint64_t origin) {
  const uint64_t listed = ListedPartitionEnd(origin);
  return listed != 0 ? std::min(listed, u64DeviceSectors) : u64DeviceSectors;
}

uint64_t CFatCompleteSearch::ListedPartitionEnd(uint64_t origin) {
  uint64_t end = 0;
  std::list<PartitionRecord*> records;
  AnalyzePartitionTable(pDevice, records);
  for (const PartitionRecord* r : records) {
    if (r->startSector < origin && r->startSector + r->sectorCount > origin)
      end = end == 0 ? r->startSector + r->sectorCount
                     : std::min(end, r->startSector + r->sectorCount);
  }
  FreePartitionRecords(records);
  return end;
}

uint64_t CFatCompleteSearch::NextVolumeAfter(uint64_t sector) const {
  uint64_t next = u64DeviceSectors;
  for (const CFATSearchedPartitionInfo* c : candidates) {
    const uint32_t f = c->GetFlags();
    if ((f & kFatFlagsFromBoot) == 0 || (f & kFatFlagFirstFat) == 0 || (f & kFatFlagSecondFat) == 0)
      continue;
    const uint64_t start = c->GetStartSector();
    if (start > sector) next = std::min(next, start);
  }
  const auto headless = headlessStarts.upper_bound(sector);
  if (headless != headlessStarts.end()) next = std::min(next, *headless);
  return next;
}

uint64_t CFatCompleteSearch::FolderReach(const CFATSearchedPartitionInfo* c, uint64_t end,
                                         bool withSizes) {
  const uint64_t origin = c->u64StartSector;
  const uint32_t k = c->dwSectorsPerCluster;
  if (pDevice == nullptr || k == 0) return 1;
  const uint64_t clusterBytes = uint64_t{k} * nSectorSize;
  // No entry of the volume names a cluster past the end it is given (its partition's, where an
  // entry lists one): one that does is an older layout's, left in the volume's free clusters.
  const uint64_t lastCluster = std::min<uint64_t>(uint64_t{c->GetClusterCount()} + 1,
                                                  end > origin ? (end - origin) / k + 1 : 1);
  uint64_t lower = origin;
  const uint64_t rootRoom = 0x20000 / nSectorSize;
  if (c->dwFileSystemType != kFatKind32) lower = origin > rootRoom ? origin - rootRoom : 0;
  // The highest cluster a directory sector lies in or an entry's first cluster (and, withSizes,
  // its size) reaches; entries that reach past the room the candidate had are taken at their
  // first cluster only, and first clusters past it not at all.
  uint64_t reach = 1;
  const auto past = folderSectors.lower_bound(end);
  // Without sizes (the FAT copies' test) a directory sector counts only where it is a folder's
  // first one whose "." names the cluster it lies in at this origin and size: a sector that merely
  // reads as entries (a small file's tail on the next volume, a few bytes and zeros) names no
  // volume, and one past this volume's end would ask for FATs larger than its own.
  for (auto it = std::make_reverse_iterator(past);
       it != folderSectors.rend() && it->first >= origin; ++it) {
    const uint64_t cluster = (it->first - origin) / k + 2;
    if (withSizes || ((it->first - origin) % k == 0 && it->second.dot == cluster)) {
      reach = cluster;
      break;
    }
  }
  uint64_t reads = kFatEvidenceReadLimit;
  std::vector<uint8_t> sector(nSectorSize);
  for (auto it = folderSectors.lower_bound(lower); it != past && reads != 0 && u64RefineBudget != 0;
       ++it) {
    --reads;
    --u64RefineBudget;
    const uint64_t s = it->first;
    if (pDevice->ReadSectors(sector.data(), static_cast<int64_t>(s), 1) == 0) continue;
    for (uint32_t o = 0; o + 32 <= nSectorSize; o += 32) {
      const CFATDirEntry entry(sector.data() + o);
      if (entry.IsEndOfDir()) break;
      if (!entry.IsValid(false) || entry.IsLongNameEntry() || entry.IsVolumeLabel() ||
          sector[o] == '.')
        continue;
      const uint64_t first = entry.GetFirstCluster();
      if (first < 2 || first > lastCluster) continue;
      const uint64_t clusters =
          !withSizes || entry.IsDirectory() ? 1 : CeilDiv(entry.GetSize(), clusterBytes);
      const uint64_t endsAt = clusters != 0 ? first + clusters - 1 : first;
      reach = std::max(reach, endsAt <= lastCluster ? endsAt : first);
    }
  }
  return reach;
}

uint64_t CFatCompleteSearch::StartBeforeFat(uint64_t firstFat, uint64_t origin, int kind,
                                            uint32_t sectorsPerCluster,
                                            uint64_t* partitionSectors) {
  *partitionSectors = 0;
  // The boot sector and the rest of the reserved sectors are gone; the start is taken from, in
  // this order: a partition entry (MBR with its extended chain, or GPT) that begins at most 65535
  // sectors (the reserved count is 16 bits) before the first FAT and reaches the data area; its
  // size is then the volume's. Else the usual reserved count of the kind (32 for FAT32, 1 for
  // FAT12/16), unless the start that gives lies on no track (63) or 1 MiB boundary, nor leaves
  // the data area a whole number of clusters from it, while a 1 MiB boundary lies below it within
  // 1 MiB of the first FAT that does: formatters that align the data area grow the reserved
  // sectors up to the partition's aligned start. A volume of one-sector clusters, or one whose
  // data area the usual count already aligns, keeps the usual count (a volume at 2049 is not moved
  // to 2048). The boundary at sector 0 counts only on a disk with no partition table there: a
  // volume formatted over the whole disk begins at its first sector, its FATs after the reserved
  // sectors the formatter grew to align the data area (mkfs.fat and mformat both do).
  std::list<PartitionRecord*> records;
  AnalyzePartitionTable(pDevice, records);
  bool tableless = records.empty();
  uint64_t best = 0;
  for (const PartitionRecord* r : records) {
    const uint64_t start = r->startSector;
    if (start == 0 || start >= firstFat || firstFat - start > 0xFFFF ||
        start + r->sectorCount <= origin)
      continue;
    if (start > best) {
      best = start;
      *partitionSectors = r->sectorCount;
    }
  }
  FreePartitionRecords(records);
  if (best != 0) return best;
  const uint64_t usual = kind == kFatKind32 ? 32 : 1;
  const uint64_t mib = std::max<uint64_t>(1, 0x100000 / nSectorSize);
  const uint64_t start = firstFat > usual ? firstFat - usual : 0;
  if (start % 63 == 0 || start % mib == 0) return start;
  const uint64_t spc = std::max<uint32_t>(sectorsPerCluster, 1);
  if (origin < start || (origin - start) % spc == 0) return start;
  const uint64_t aligned = start / mib * mib;
  if (aligned == 0 && tableless) {
    // A sector 0 that ends in the boot signature is some table's or volume's: not this one's.
    std::vector<uint8_t> zero(nSectorSize);
    tableless = nSectorSize >= 512 && pDevice->ReadSectors(zero.data(), 0, 1) != 0 &&
                !(zero[510] == 0x55 && zero[511] == 0xAA);
  }
  return (aligned != 0 || tableless) && firstFat - aligned <= mib && (origin - aligned) % spc == 0
             ? aligned
             : start;
}

bool CFatCompleteSearch::LocateFats(CFATSearchedPartitionInfo* c) {
  const uint64_t origin = c->u64StartSector;
  const uint32_t spc = c->dwSectorsPerCluster;
  if (pDevice == nullptr || spc == 0 || origin == 0 || origin >= u64DeviceSectors ||
      fatStartSightings.empty()) {
    return false;
  }
  const uint64_t S = nSectorSize;
  // The largest FATs of each layout: FAT32 with 0x0FFFFFF7 entries; FAT12/16 with 65536 entries
  // and a root region of up to 65535 entries between the FATs and the data area.
  const uint64_t maxFat32 = CeilDiv(uint64_t{0x0FFFFFF7} * 4, S);
  const uint64_t maxFat16 = CeilDiv(uint64_t{65536} * 2, S);
  const uint64_t maxRoot = CeilDiv(uint64_t{65535} * 32, S);
  // Formatters size a FAT for the clusters it counts; a FAT12 counts fewer than 4085 (and the two
  // reserved entries), 12 bits each.
  const uint64_t mostFat12 = CeilDiv(uint64_t{4084 + 2} * 3, 2 * S);
  struct Found {
    uint64_t first = 0, perFat = 0, root = 0;
    int kind = -1;
  } found;
  auto sightingOf = [&](uint64_t s) -> uint8_t {
    auto it = fatStartSightings.find(s);
    return it != fatStartSightings.end() ? it->second : 0;
  };
  // A volume without a partition entry ends, at the latest, where the next volume its own boot
  // sector and FATs state begins: that volume's folders, read as this one's, would name clusters
  // this one does not have (a small volume right before another on a disk whose table is gone).
  const uint64_t nextVolume = NextVolumeAfter(origin);
  // Copies whose entries do not reach the folders' clusters are not this volume's (the
  // end-of-chain runs of a larger FAT read as tiny FAT12 copies).
  const uint64_t reach =
      FolderReach(c,
                  std::min({PartitionEndAround(origin), c->GetStartSector() + c->GetTotalSectors(),
                            nextVolume}),
                  false);
  uint64_t differing = 0;
  // Tries the FAT copies at f1 and f2 = f1 + size; root sectors lie between them and the origin.
  size_t tries = 0;
  auto tryPair = [&](uint64_t f1, uint64_t f2, uint64_t root) {
    // A FAT at sector 0 would leave no room for the boot sector.
    if (f1 == 0 || found.kind >= 0 || ++tries > 4096 || u64RefineBudget == 0) return;
    --u64RefineBudget;
    const uint64_t perFat = f2 - f1;
    int kind = kFatKind32;
    if (root != 0) {
      // A FAT larger than any FAT12 table is a FAT16 at every cluster size: the room at a large
      // cluster size counts few clusters, but read as FAT12 the table's entries are misread (the
      // end mark of FAT16 entry 2 reads as that of FAT12 entry 3), and chains that fit no size
      // would seem to fit that one.
      const uint64_t clusters =
          std::min<uint64_t>(perFat * S * 2 / 4, (u64DeviceSectors - origin) / spc);
      kind = perFat <= mostFat12 && KindOfClusterCount(clusters) == kFatKind12 ? kFatKind12
                                                                               : kFatKind16;
    }
    const uint8_t bit = static_cast<uint8_t>(1u << kind);
    if ((sightingOf(f1) & bit) == 0 || (sightingOf(f2) & bit) == 0) return;
    if (perFat * S * 2 / HalfBytesOf(kind) <= reach) return;
    uint64_t overRate = kNoSector;
    if (!FatCopiesAgree(f1, f2, static_cast<uint32_t>(perFat), &differing, &overRate)) return;
    // Copies read a sector or two late agree but for their last sectors (the second copy's first,
    // the root's first): a FAT's second sector opens with end marks as often as not (one-cluster
    // files) and is sighted as a start. The same copies a sector or two earlier that agree in more
    // sectors are the FATs, the root region after them that much larger.
    for (uint64_t back = 1; differing != 0 && root != 0 && back <= 2 && f1 > back; ++back) {
      if ((sightingOf(f1 - back) & bit) == 0 || (sightingOf(f2 - back) & bit) == 0 ||
          root + back > maxRoot)
        continue;
      uint64_t fewer = 0;
      uint64_t rate = kNoSector;
      if (!FatCopiesAgree(f1 - back, f2 - back, static_cast<uint32_t>(perFat), &fewer, &rate) ||
          fewer >= differing)
        continue;
      f1 -= back;
      f2 -= back;
      root += back;
      differing = fewer;
      overRate = rate;
      break;
    }
    if (overRate != kNoSector && !SmallFatPairHolds(c, f1, f2, root, kind, overRate)) return;
    found = {f1, perFat, root, kind};
  };
  const uint64_t lowest = origin > 2 * maxFat32 ? origin - 2 * maxFat32 : 0;
  auto upper = fatStartSightings.lower_bound(origin);
  for (auto it = std::make_reverse_iterator(upper);
       it != fatStartSightings.rend() && found.kind < 0 && u64RefineBudget != 0; ++it) {
    --u64RefineBudget;
    const uint64_t f2 = it->first;
    if (f2 < lowest) break;
    // FAT32: the data area follows the second copy.
    const uint64_t perFat = origin - f2;
    if (perFat <= f2 && perFat <= maxFat32) tryPair(f2 - perFat, f2, 0);
    // FAT12/16: a root region lies between the second copy's end and the data area.
    if (origin - f2 > maxFat16 + maxRoot) continue;
    for (auto below = std::make_reverse_iterator(fatStartSightings.find(f2));
         below != fatStartSightings.rend() && found.kind < 0 && f2 - below->first <= maxFat16 &&
         u64RefineBudget != 0;
         ++below) {
      --u64RefineBudget;
      const uint64_t f1 = below->first;
      const uint64_t dataAt = f2 + (f2 - f1);
      if (dataAt < origin && origin - dataAt <= maxRoot) tryPair(f1, f2, origin - dataAt);
    }
  }
  if (found.kind < 0) return false;
  uint64_t partitionSectors = 0;
  const uint64_t start = StartBeforeFat(found.first, origin, found.kind, spc, &partitionSectors);
  const uint64_t capacity = found.perFat * S * 2 / HalfBytesOf(found.kind);
  if (capacity <= 2) return false;
  uint64_t end = partitionSectors != 0 ? std::min(start + partitionSectors, u64DeviceSectors)
                                       : u64DeviceSectors;
  if (end <= origin) return false;
  uint8_t media[4096] = {};
  if (S > sizeof media || pDevice->ReadSectors(media, static_cast<int64_t>(found.first), 1) == 0)
    return false;
  // Without a partition entry the volume's clusters end where the next volume begins, unless a
  // file of this volume holds that volume's first sector (a volume image kept as a file): the
  // FAT entry of the cluster it lies in is then in use.
  auto clusterFree = [&](uint64_t cluster) {
    const uint64_t halfBytes = HalfBytesOf(found.kind);
    if (cluster >= found.perFat * S * 2 / halfBytes) return true;
    const uint64_t at = cluster * halfBytes / 2;
    const uint64_t sector = at / S;
    const uint64_t sectors = std::min<uint64_t>(2, found.perFat - sector);
    std::vector<uint8_t> fat(static_cast<size_t>(2 * S));
    if (pDevice->ReadSectors(fat.data(), static_cast<int64_t>(found.first + sector),
                             static_cast<int64_t>(sectors)) == 0)
      return false;
    const nvk::ByteReader table(fat.data(), fat.size());
    const size_t in = static_cast<size_t>(at % S);
    uint32_t v = 0;
    if (found.kind == kFatKind12) {
      const uint32_t w = table.U16(in);
      v = (cluster & 1) != 0 ? w >> 4 : w & 0xFFF;
    } else if (found.kind == kFatKind16) {
      v = table.U16(in);
    } else {
      v = table.U32(in) & 0x0FFFFFFF;
    }
    return v == 0;
  };
  // Nor where it begins before the sectors this volume's kind needs: FAT32 (FAT16) entries mean
  // 65,525 (4,085) clusters at least, and a FAT that counts that many was sized by its formatter
  // for them. A volume with its own boot sector and FATs there lies in this one's free clusters,
  // an older layout, and is judged later as one lying inside this volume's claim.
  const uint64_t fewest =
      FewestSectorsOfKind(static_cast<uint32_t>(found.kind), found.perFat, S, spc, origin - start);
  if (partitionSectors == 0 && nextVolume < end && nextVolume > origin &&
      (fewest == 0 || nextVolume - start >= fewest) && clusterFree((nextVolume - origin) / spc + 2))
    end = nextVolume;
  const uint64_t clusters = std::min<uint64_t>({capacity - 2, (end - origin) / spc, 0x0FFFFFF4});
  if (clusters == 0) return false;
  c->dwFileSystemType = static_cast<uint32_t>(found.kind);
  c->SetStartSector(start);
  c->SetReservedSectors(static_cast<uint16_t>(found.first - start));
  c->SetSectorsPerFAT(static_cast<uint32_t>(found.perFat));
  c->SetClusterCount(static_cast<uint32_t>(clusters));
  c->SetTotalSectors(partitionSectors != 0 ? end - start : origin - start + clusters * spc);
  // FAT32: the root is the first cluster (every formatter puts it there) when that cluster was
  // seen to hold directory entries; 0 leaves the root unknown.
  uint32_t rootField = static_cast<uint32_t>(found.root);
  if (found.kind == kFatKind32) {
    auto at = folderSectors.find(origin);
    rootField = at != folderSectors.end() && at->second.dot == kNone32 ? 2 : 0;
  }
  c->SetRootField(rootField);
  c->AddFlags(kFatFlagFatsLocated | kFatFlagFirstFat | kFatFlagFirstFatTrusted | kFatFlagSecondFat |
              kFatFlagSecondFatTrusted);
  if (partitionSectors != 0) c->AddFlags(kFatFlagEndFromPartition);
  if (differing != 0) {
    c->AddFlags(kFatFlagFatsDiffer);
    LogInfo("FAT search: the FAT copies at %" PRIu64 " and %" PRIu64 " differ in %" PRIu64
            " sectors; they are read merged",
            found.first, found.first + found.perFat, differing);
  }
  c->dwTag = kMediaKnown | media[0];
  LogInfo(
      "FAT search: the FATs of the volume rebuilt from folders at %" PRIu64 " lie at %" PRIu64
      " and %" PRIu64 " (%" PRIu64 " sectors each); the volume begins at %" PRIu64 " (%s, %" PRIu64
      " reserved sectors)",
      origin, found.first, found.first + found.perFat, found.perFat, start,
      partitionSectors != 0 ? "its partition entry" : "the usual or cluster-aligned reserved count",
      found.first - start);
  return true;
}

void CFatCompleteSearch::EndAtEvidence(CFATSearchedPartitionInfo* c) {
  const uint64_t origin = c->u64StartSector;
  const uint32_t k = c->dwSectorsPerCluster;
  if (pDevice == nullptr || k == 0 || origin < c->GetStartSector()) return;
  const uint64_t lastCluster = uint64_t{c->GetClusterCount()} + 1;
  const uint64_t reach = FolderReach(c, c->GetStartSector() + c->GetTotalSectors(), true);
  if (reach < 2 || reach >= lastCluster) return;
  c->SetClusterCount(static_cast<uint32_t>(reach - 1));
  c->SetTotalSectors(origin - c->GetStartSector() + (reach - 1) * k);
}

void CFatCompleteSearch::ReachVolumeItsFatIsSizedFor(CFATSearchedPartitionInfo* c,
                                                     const std::set<uint64_t>& starts) {
  // Ended at the next volume's boot sector, the candidate may have been a volume of its own
  // partition after all, that boot sector an older layout's left in its free clusters: nothing in
  // its own first sectors tells which. Its FAT does, where its formatter sized it for the clusters
  // the volume counts (mkfs.fat, mtools and Windows do, to a sector), and that many clusters end
  // right where another volume resting on its own FATs begins: the FAT was sized for the room up
  // to that volume, its partition's end, and a boot sector before it, in a free cluster, lies in
  // its free space. A FAT sized for more (some formatters size a FAT12 for 16-bit entries) ends
  // nowhere near such a volume and settles nothing.
  const uint32_t flags = c->GetFlags();
  if ((flags & kFatFlagsFromBoot) != 0 || (flags & kFatFlagEndFromPartition) != 0 ||
      (flags & kFatFlagFatsLocated) == 0)
    return;
  const uint64_t spc = c->dwSectorsPerCluster;
  const uint64_t origin = c->u64StartSector;
  const uint64_t start = c->GetStartSector();
  const uint64_t perFat = c->GetSectorsPerFAT();
  const uint64_t halfBytes = HalfBytesOf(static_cast<int>(c->dwFileSystemType));
  const uint64_t S = nSectorSize;
  if (spc == 0 || origin < start || origin >= u64DeviceSectors || perFat < 3) return;
  const uint64_t perSector = S * 2 / halfBytes;
  const uint64_t capacity = std::min<uint64_t>(perFat * perSector - 2, 0x0FFFFFF4);
  // Clusters a FAT one sector shorter would have counted, give or take the sector formatters
  // round to: the formatter needed this one for more.
  const uint64_t fewest = (perFat - 2) * perSector - 1;
  if (fewest >= capacity || capacity > (u64DeviceSectors - origin) / spc) return;
  const uint64_t end = start + c->GetTotalSectors();
  const uint64_t least = origin + fewest * spc;
  const uint64_t most = origin + capacity * spc + spc - 1;
  if (end >= least) return;
  auto at = starts.lower_bound(least);
  if (at == starts.end() || *at > most) return;
  const uint64_t reach = *at;
  const uint32_t clusters = c->GetClusterCount();
  const uint64_t total = c->GetTotalSectors();
  c->SetClusterCount(static_cast<uint32_t>((reach - origin) / spc));
  c->SetTotalSectors(reach - start);
  // Every volume beginning before that one must lie in the candidate's free clusters: one in a
  // cluster its FAT marks used (or that cannot be read) is no older layout in its free space.
  for (auto s = starts.lower_bound(end); s != starts.end() && *s < reach; ++s) {
    if (SectorInUse(c, *s) != 0) {
      c->SetClusterCount(clusters);
      c->SetTotalSectors(total);
      return;
    }
  }
  c->AddFlags(kFatFlagEndFromFatSize);
  LogInfo("FAT search: the FAT of the volume rebuilt at %" PRIu64 " (%" PRIu64
          " sectors each) counts clusters up to the volume at %" PRIu64
          ", past the boot sector at %" PRIu64 " in its free clusters: it ends at %" PRIu64,
          start, perFat, reach, end, reach);
}
