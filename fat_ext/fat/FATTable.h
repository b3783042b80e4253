// File Allocation Tables: one loaded copy per IRealFATTable, and the pair the readers ask.
//
// Every entry leaves a table in one 32-bit vocabulary: 0 free (or no such entry), 2 and up the
// next cluster, 0x0FFFFFF7 bad, 0x0FFFFFF8 and up the end of a chain.
#pragma once

#include <cstdint>
#include <memory>

#include "base/ByteReader.h"

class IStorageDevice;

constexpr uint32_t kFatBadCluster = 0x0FFFFFF7;
constexpr uint32_t kFatEndOfChain = 0x0FFFFFF8;

class IFATTable {
 public:
  virtual ~IFATTable() = default;
  virtual uint32_t GetEntry(uint32_t cluster) = 0;
  // The first cluster in [from, to) whose entry is the bad mark, else `to`.
  virtual uint64_t FindBadCluster(uint64_t from, uint64_t to);
};

class IRealFATTable {
 public:
  IRealFATTable(const IRealFATTable&) = delete;
  IRealFATTable& operator=(const IRealFATTable&) = delete;
  virtual ~IRealFATTable() = default;
  virtual uint32_t GetEntry(uint32_t cluster) = 0;
  // As IFATTable::FindBadCluster.
  virtual uint64_t FindBadCluster(uint64_t from, uint64_t to);
  // Loaded, a valid start for the kind and sane chains (FAT16/32: no entry out of range, no
  // cluster pointing at itself, no two chains meeting, no loop).
  virtual bool Check() = 0;

  bool IsLoaded() const { return buffer != nullptr; }
  uint32_t GetEntryCount() const { return entryCount; }
  uint32_t GetLoadedSectors() const { return sectors; }

 protected:
  // Loads the bytes of entries 0 .. clusterCount + 1 (the entries the volume can use), never
  // more than dwSectors sectors and never past the device's end.
  IRealFATTable(IStorageDevice* pDevice, uint64_t u64Start, uint32_t dwSectors, uint64_t u64ClusterCount,
                uint32_t bitsPerEntry);

  IStorageDevice* device;
  uint64_t start;
  uint32_t sectors = 0;
  uint32_t entryCount = 0;
  // Tables of millions of entries: memory that may take huge pages, so that loading a fresh
  // copy does not fault page by page.
  struct LargeFree {
    size_t bytes = 0;
    bool large = false;
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, LargeFree> buffer{nullptr, LargeFree{}};
  uint64_t bufferBytes = 0;
  // The loaded bytes, for checked reads of the entries.
  nvk::ByteReader Table() const { return {buffer.get(), static_cast<size_t>(bufferBytes)}; }
  uint32_t sectorSize = 512;
};

class CFAT12Table : public IRealFATTable {
 public:
  CFAT12Table(IStorageDevice* pDevice, uint64_t u64Start, uint32_t dwSectors, uint64_t u64ClusterCount)
      : IRealFATTable(pDevice, u64Start, dwSectors, u64ClusterCount, 12) {}
  uint32_t GetEntry(uint32_t cluster) override;
  // Start only: FAT12 tables carry no chain check.
  bool Check() override;
};

class CFAT16Table : public IRealFATTable {
 public:
  CFAT16Table(IStorageDevice* pDevice, uint64_t u64Start, uint32_t dwSectors, uint64_t u64ClusterCount)
      : IRealFATTable(pDevice, u64Start, dwSectors, u64ClusterCount, 16) {}
  uint32_t GetEntry(uint32_t cluster) override;
  uint64_t FindBadCluster(uint64_t from, uint64_t to) override;
  bool Check() override;
};

class CFAT32Table : public IRealFATTable {
 public:
  CFAT32Table(IStorageDevice* pDevice, uint64_t u64Start, uint32_t dwSectors, uint64_t u64ClusterCount)
      : IRealFATTable(pDevice, u64Start, dwSectors, u64ClusterCount, 32) {}
  uint32_t GetEntry(uint32_t cluster) override;
  uint64_t FindBadCluster(uint64_t from, uint64_t to) override;
  bool Check() override;
};

class CDoubleFATTable : public IFATTable {
 public:
  CDoubleFATTable(IRealFATTable* pFirst, IRealFATTable* pSecond) : first(pFirst), second(pSecond) {}
  uint32_t GetEntry(uint32_t cluster) override;
  uint64_t FindBadCluster(uint64_t from, uint64_t to) override;
  // 1 or 2 for the copy that answers, 0 when neither was usable.
  int GetCopyInUse() const { return first ? 1 : (second ? 2 : 0); }

 private:
  std::unique_ptr<IRealFATTable> first;
  std::unique_ptr<IRealFATTable> second;
};

// A checked copy of the kind (0 FAT12, 1 FAT16, 2 FAT32), or null.
IRealFATTable* CreateRealFATTable(IStorageDevice* pDevice, int nKind, uint64_t u64Start, uint32_t dwSectors,
                                  uint64_t u64ClusterCount);
// Copy 2 (at start + sectors per FAT) is read only when copy 1 is not asked for or refused.
CDoubleFATTable* CreateFATTable(IStorageDevice* pDevice, uint64_t u64FATStart, int nKind, uint32_t dwSectorsPerFAT,
                                uint64_t u64ClusterCount, bool bUseFirst, bool bUseSecond);
void DestroyFATTable(IFATTable* pTable);

// First-sector tests where the boot sector places a FAT: entry 0 holds the media byte (F0 or
// F8-FF) with every other bit set. Drivers keep entry 1 their own way (fusefat leaves a FAT16
// entry 1 at 0x8000, the clean-shutdown bit alone): FAT16 does not examine it, the chains of the
// table (Check) tell a FAT from other bytes; FAT32 takes the end mark or the flag bits alone
// (its entry 1 of 0 would let a FAT16 table pass); FAT12 tables have no chain check, and their
// entry 1 must hold the end mark.
bool IsFAT12FATStart(const uint8_t* pSector);
bool IsFAT16FATStart(const uint8_t* pSector);
bool IsFAT32FATStart(const uint8_t* pSector);
// The start of a FAT of the given kind; the kind comes from the boot sector, never guessed from
// the bytes (a FAT16 start also reads as a FAT32 one).
bool CheckFATStartSector(const uint8_t* pSector, int nKind);
// A FAT start found with no boot sector to place it: entry 1 must hold the end mark too, with
// only its flag bits free (FAT16: the top two, FAT32: bits 27-26 and the low three).
bool LooksLikeFATStart(const uint8_t* pSector, int nKind);
