#include "fat_ext/fat/FATTable.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "base/ByteReader.h"
#include "fat_ext/fat/FATBootSector.h"
#include "platform/DiskAccess.h"
#include "platform/Log.h"
#include "storage/StorageDevice.h"

namespace {

bool MediaByteValid(uint8_t media) { return media == 0xF0 || media >= 0xF8; }

// Chains of a table whose entries are already in the 32-bit vocabulary: every next-cluster
// value must name an entry of the table other than itself, no cluster may have two
// predecessors, and no chain may close on itself. Linear in the entry count; one bit of state
// per entry, so the state of a table of millions of entries stays in the processor's cache.
template <typename Next>
bool ChainsSane(uint32_t count, uint32_t lastNext, Next next) {
  if (count < 2) return true;
  std::vector<uint64_t> hasPredecessor((count + 63) / 64, 0);
  uint64_t linked = 0;
  bool backward = false;
  for (uint32_t n = 2; n < count; ++n) {
    const uint32_t v = next(n);
    if (v < 2 || v > lastNext) {
      if (v == 1) return false;
      continue;
    }
    if (v == n || v >= count) return false;
    uint64_t& word = hasPredecessor[v >> 6];
    const uint64_t bit = 1ull << (v & 63);
    if ((word & bit) != 0) return false;  // two chains meet
    word |= bit;
    ++linked;
    backward |= v < n;
  }
  // A loop must step back somewhere: chains that only go forward cannot close.
  if (!backward) return true;
  // With at most one predecessor each, a walk from a chain head (a cluster that no entry
  // names) never meets another walk and never repeats; the clusters of a loop are named but
  // reached from no head. So every named cluster is reached exactly when there is no loop.
  uint64_t reached = 0;
  for (uint32_t n = 2; n < count; ++n) {
    if ((hasPredecessor[n >> 6] & (1ull << (n & 63))) != 0) continue;
    for (uint32_t v = next(n); v >= 2 && v <= lastNext; v = next(v)) ++reached;
  }
  return reached == linked;
}

}  // namespace

uint64_t IFATTable::FindBadCluster(uint64_t from, uint64_t to) {
  for (uint64_t c = from; c < to && c <= 0xFFFFFFFFull; ++c) {
    if (GetEntry(static_cast<uint32_t>(c)) == kFatBadCluster) return c;
  }
  return to;
}

uint64_t IRealFATTable::FindBadCluster(uint64_t from, uint64_t to) {
  const uint64_t end = std::min<uint64_t>(to, entryCount);
  for (uint64_t c = from; c < end; ++c) {
    if (GetEntry(static_cast<uint32_t>(c)) == kFatBadCluster) return c;
  }
  return to;  // entries past the table read as free
}

void IRealFATTable::LargeFree::operator()(uint8_t* p) const {
  if (p == nullptr) return;
  if (large) {
    nvk::platform::FreeLargeBuffer(p, bytes);
  } else {
    delete[] p;
  }
}

IRealFATTable::IRealFATTable(IStorageDevice* pDevice, uint64_t u64Start, uint32_t dwSectors,
                             uint64_t u64ClusterCount, uint32_t bitsPerEntry)
    : device(pDevice), start(u64Start) {
  if (device == nullptr) return;
  sectorSize = device->GetSectorSize();
  if (sectorSize == 0) sectorSize = 512;
  const uint64_t entries = std::min<uint64_t>(u64ClusterCount + 2, 0x10000000ull);
  const uint64_t neededBytes = (entries * bitsPerEntry + 7) / 8;
  uint64_t want = (neededBytes + sectorSize - 1) / sectorSize;
  want = std::min<uint64_t>(want, dwSectors);
  const uint64_t total = device->GetTotalSectors();
  if (start >= total) return;
  want = std::min<uint64_t>(want, total - start);
  if (want == 0) return;
  const uint64_t bytes = want * sectorSize;
  constexpr uint64_t kLarge = 1 << 20;
  LargeFree release{static_cast<size_t>(bytes), bytes >= kLarge};
  uint8_t* memory = release.large ? static_cast<uint8_t*>(nvk::platform::AllocateLargeBuffer(release.bytes))
                                  : new (std::nothrow) uint8_t[bytes];
  std::unique_ptr<uint8_t, LargeFree> loaded(memory, release);
  if (!loaded) return;
  if (device->ReadSectors(loaded.get(), static_cast<int64_t>(start), static_cast<int64_t>(want)) == 0) return;
  buffer = std::move(loaded);
  bufferBytes = bytes;
  sectors = static_cast<uint32_t>(want);
  entryCount = static_cast<uint32_t>(std::min<uint64_t>(entries, bytes * 8 / bitsPerEntry));
}

uint32_t CFAT12Table::GetEntry(uint32_t cluster) {
  if (!buffer || cluster >= entryCount) return 0;
  const uint64_t offset = static_cast<uint64_t>(cluster) * 3 / 2;
  if (offset + 1 >= bufferBytes) return 0;
  const uint32_t w = Table().U16(offset);
  const uint32_t v = (cluster & 1) != 0 ? w >> 4 : w & 0xFFF;
  if (v == 0xFF7) return kFatBadCluster;
  if (v >= 0xFF8) return kFatEndOfChain;
  return v;
}

bool CFAT12Table::Check() { return buffer && bufferBytes >= 3 && IsFAT12FATStart(buffer.get()); }

uint32_t CFAT16Table::GetEntry(uint32_t cluster) {
  if (!buffer || cluster >= entryCount) return 0;
  const uint32_t v = Table().U16(2ull * cluster);
  if (v == 0xFFF7) return kFatBadCluster;
  if (v >= 0xFFF8) return kFatEndOfChain;
  return v;
}

uint64_t CFAT16Table::FindBadCluster(uint64_t from, uint64_t to) {
  const uint64_t end = std::min<uint64_t>(to, entryCount);
  const uint8_t* table = buffer.get();
  for (uint64_t c = from; c < end; ++c) {
    if (table[2 * c] == 0xF7 && table[2 * c + 1] == 0xFF) return c;
  }
  return to;
}

bool CFAT16Table::Check() {
  if (!buffer || bufferBytes < 4 || !IsFAT16FATStart(buffer.get())) return false;
  const nvk::ByteReader table = Table();
  return ChainsSane(entryCount, 0xFFF6,
                    [table](uint32_t n) -> uint32_t { return table.U16(2ull * n); });
}

uint32_t CFAT32Table::GetEntry(uint32_t cluster) {
  if (!buffer || cluster >= entryCount) return 0;
  const uint32_t v = Table().U32(4ull * cluster) & 0x0FFFFFFF;
  // The reserved top values all end a chain; the bad mark keeps its own value.
  return v;
}

uint64_t CFAT32Table::FindBadCluster(uint64_t from, uint64_t to) {
  const uint64_t end = std::min<uint64_t>(to, entryCount);
  const nvk::ByteReader table = Table();
  for (uint64_t c = from; c < end; ++c) {
    if ((table.U32(4 * c) & 0x0FFFFFFF) == kFatBadCluster) return c;
  }
  return to;
}

bool CFAT32Table::Check() {
  if (!buffer || bufferBytes < 8 || !IsFAT32FATStart(buffer.get())) return false;
  const nvk::ByteReader table = Table();
  return ChainsSane(entryCount, 0x0FFFFFF6,
                    [table](uint32_t n) -> uint32_t { return table.U32(4ull * n) & 0x0FFFFFFF; });
}

uint32_t CDoubleFATTable::GetEntry(uint32_t cluster) {
  if (first) return first->GetEntry(cluster);
  if (second) return second->GetEntry(cluster);
  return 0;
}

uint64_t CDoubleFATTable::FindBadCluster(uint64_t from, uint64_t to) {
  if (first) return first->FindBadCluster(from, to);
  if (second) return second->FindBadCluster(from, to);
  return to;
}

IRealFATTable* CreateRealFATTable(IStorageDevice* pDevice, int nKind, uint64_t u64Start, uint32_t dwSectors,
                                  uint64_t u64ClusterCount) {
  std::unique_ptr<IRealFATTable> table;
  switch (nKind) {
    case kFatKind12:
      table.reset(new (std::nothrow) CFAT12Table(pDevice, u64Start, dwSectors, u64ClusterCount));
      break;
    case kFatKind16:
      table.reset(new (std::nothrow) CFAT16Table(pDevice, u64Start, dwSectors, u64ClusterCount));
      break;
    case kFatKind32:
      table.reset(new (std::nothrow) CFAT32Table(pDevice, u64Start, dwSectors, u64ClusterCount));
      break;
    default:
      return nullptr;
  }
  if (!table || !table->Check()) return nullptr;
  return table.release();
}

CDoubleFATTable* CreateFATTable(IStorageDevice* pDevice, uint64_t u64FATStart, int nKind, uint32_t dwSectorsPerFAT,
                                uint64_t u64ClusterCount, bool bUseFirst, bool bUseSecond) {
  IRealFATTable* first = nullptr;
  IRealFATTable* second = nullptr;
  if (bUseFirst) first = CreateRealFATTable(pDevice, nKind, u64FATStart, dwSectorsPerFAT, u64ClusterCount);
  if (bUseSecond && first == nullptr) {
    second = CreateRealFATTable(pDevice, nKind, u64FATStart + dwSectorsPerFAT, dwSectorsPerFAT, u64ClusterCount);
  }
  auto* table = new (std::nothrow) CDoubleFATTable(first, second);
  if (table == nullptr) {
    delete first;
    delete second;
  }
  return table;
}

void DestroyFATTable(IFATTable* pTable) { delete pTable; }

bool IsFAT12FATStart(const uint8_t* p) {
  // A FAT12 table is not checked for sound chains (a loop is cut by the walk), so entry 1's end
  // mark stays part of its test; drivers write it as mkfs does.
  return p != nullptr && MediaByteValid(p[0]) && p[1] == 0xFF && p[2] == 0xFF;
}

bool IsFAT16FATStart(const uint8_t* p) {
  return p != nullptr && MediaByteValid(p[0]) && p[1] == 0xFF;
}

bool IsFAT32FATStart(const uint8_t* p) {
  if (p == nullptr) return false;
  const nvk::ByteReader start(p, 8);
  const uint32_t entry0 = start.U32(0) & 0x0FFFFFFF;
  const uint32_t entry1 = start.U32(4) & 0x0FFFFFFF;
  if ((entry0 & 0x0FFFFF00) != 0x0FFFFF00 || !MediaByteValid(static_cast<uint8_t>(entry0))) return false;
  // Entry 1 holds the end mark, or its volume flags (bits 27-26) alone as a driver may leave
  // them; an entry 1 of 0 is what a FAT16 table's first clusters read as.
  return (entry1 & 0x03FFFFF8) == 0x03FFFFF8 || ((entry1 & 0x03FFFFFF) == 0 && entry1 != 0);
}

bool LooksLikeFATStart(const uint8_t* p, int nKind) {
  if (!CheckFATStartSector(p, nKind)) return false;
  const nvk::ByteReader start(p, 8);
  switch (nKind) {
    case kFatKind12:
      return (start.U16(1) >> 4) == 0xFFF;
    case kFatKind16:
      return (start.U16(2) & 0x3FFF) == 0x3FFF;
    case kFatKind32:
      // Bits 27-26 are the volume flags; the low three bits are free for the media marking.
      return (start.U32(4) & 0x03FFFFF8) == 0x03FFFFF8;
    default:
      return false;
  }
}

bool CheckFATStartSector(const uint8_t* pSector, int nKind) {
  switch (nKind) {
    case kFatKind12:
      return IsFAT12FATStart(pSector);
    case kFatKind16:
      return IsFAT16FATStart(pSector);
    case kFatKind32:
      return IsFAT32FATStart(pSector);
    default:
      return false;
  }
}
