#include "fat_ext/fat/FATTable.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "fat_ext/fat/FATBootSector.h"
#include "platform/Log.h"
#include "storage/StorageDevice.h"

namespace {

bool MediaByteValid(uint8_t media) { return media == 0xF0 || media >= 0xF8; }

uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Chains of a table whose entries are already in the 32-bit vocabulary: every next-cluster
// value must name an entry of the table other than itself, no cluster may have two
// predecessors, and no chain may close on itself. Linear in the entry count.
template <typename Next>
bool ChainsSane(uint32_t count, uint32_t lastNext, Next next) {
  if (count < 2) return true;
  std::vector<uint8_t> hasPredecessor(count, 0);
  for (uint32_t n = 2; n < count; ++n) {
    const uint32_t v = next(n);
    if (v == 1 || v == n) return false;
    if (v < 2 || v > lastNext) continue;
    if (v >= count) return false;
    if (hasPredecessor[v] != 0) return false;  // two chains meet
    hasPredecessor[v] = 1;
  }
  // With at most one predecessor each, a cluster reachable from no chain head is on a loop.
  std::vector<uint8_t> reached(count, 0);
  for (uint32_t n = 2; n < count; ++n) {
    if (hasPredecessor[n] != 0 || reached[n] != 0) continue;
    uint32_t c = n;
    while (c >= 2 && c < count && reached[c] == 0) {
      reached[c] = 1;
      const uint32_t v = next(c);
      if (v < 2 || v > lastNext) break;
      c = v;
    }
  }
  for (uint32_t n = 2; n < count; ++n) {
    if (hasPredecessor[n] != 0 && reached[n] == 0) return false;
  }
  return true;
}

}  // namespace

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
  std::unique_ptr<uint8_t[]> loaded(new (std::nothrow) uint8_t[bytes]);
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
  const uint32_t w = buffer[offset] | (buffer[offset + 1] << 8);
  const uint32_t v = (cluster & 1) != 0 ? w >> 4 : w & 0xFFF;
  if (v == 0xFF7) return kFatBadCluster;
  if (v >= 0xFF8) return kFatEndOfChain;
  return v;
}

bool CFAT12Table::Check() { return buffer && bufferBytes >= 3 && IsFAT12FATStart(buffer.get()); }

uint32_t CFAT16Table::GetEntry(uint32_t cluster) {
  if (!buffer || cluster >= entryCount) return 0;
  const uint32_t v = buffer[2ull * cluster] | (buffer[2ull * cluster + 1] << 8);
  if (v == 0xFFF7) return kFatBadCluster;
  if (v >= 0xFFF8) return kFatEndOfChain;
  return v;
}

bool CFAT16Table::Check() {
  if (!buffer || bufferBytes < 4 || !IsFAT16FATStart(buffer.get())) return false;
  const uint8_t* table = buffer.get();
  return ChainsSane(entryCount, 0xFFF6, [table](uint32_t n) -> uint32_t {
    return table[2ull * n] | (table[2ull * n + 1] << 8);
  });
}

uint32_t CFAT32Table::GetEntry(uint32_t cluster) {
  if (!buffer || cluster >= entryCount) return 0;
  const uint32_t v = Le32(buffer.get() + 4ull * cluster) & 0x0FFFFFFF;
  // The reserved top values all end a chain; the bad mark keeps its own value.
  return v;
}

bool CFAT32Table::Check() {
  if (!buffer || bufferBytes < 8 || !IsFAT32FATStart(buffer.get())) return false;
  const uint8_t* table = buffer.get();
  return ChainsSane(entryCount, 0x0FFFFFF6,
                    [table](uint32_t n) -> uint32_t { return Le32(table + 4ull * n) & 0x0FFFFFFF; });
}

uint32_t CDoubleFATTable::GetEntry(uint32_t cluster) {
  if (first) return first->GetEntry(cluster);
  if (second) return second->GetEntry(cluster);
  return 0;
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
  return p != nullptr && (p[0] & 0xF0) == 0xF0 && MediaByteValid(p[0]) && p[1] == 0xFF && p[2] == 0xFF;
}

bool IsFAT16FATStart(const uint8_t* p) {
  if (p == nullptr || !MediaByteValid(p[0]) || p[1] != 0xFF) return false;
  const uint32_t entry1 = p[2] | (p[3] << 8);
  return (entry1 & 0x3FFF) == 0x3FFF;
}

bool IsFAT32FATStart(const uint8_t* p) {
  if (p == nullptr) return false;
  const uint32_t entry0 = Le32(p) & 0x0FFFFFFF;
  const uint32_t entry1 = Le32(p + 4) & 0x0FFFFFFF;
  if ((entry0 & 0x0FFFFF00) != 0x0FFFFF00 || !MediaByteValid(static_cast<uint8_t>(entry0))) return false;
  // Bits 27-26 are the volume flags; the low three bits are free for the media marking.
  return (entry1 & 0x03FFFFF8) == 0x03FFFFF8;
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
