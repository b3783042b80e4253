// The FAT boot sector (DBR) seen through a caller's buffer; the kind is decided once.
#pragma once

#include <cstdint>

#include "base/ByteReader.h"
#include "model/nodes/Types.h"

enum : int32_t {
  kFatKind12 = 0,
  kFatKind16 = 1,
  kFatKind32 = 2,
  kFatKindUnknown = 8,
};

// The bytes of a boot sector that its fields lie in.
inline constexpr uint32_t kFatBootSectorBytes = 512;

class CFATBootSector {
 public:
  // The buffer must hold at least 512 bytes and stay alive while the wrapper is used.
  CFATBootSector(const uint8_t* pDBR, uint32_t dwSectorSize);

  int32_t GetFATType() const { return kind; }
  bool IsFAT() const { return kind != kFatKindUnknown; }
  uint64_t GetTotalSectors() const;
  uint32_t GetNumberOfFATs() const;
  uint32_t GetSectorsPerFAT() const;
  uint32_t GetFATOffset() const;
  uint32_t GetReservedSectors() const { return dbr.U16(14); }
  uint32_t GetSectorsPerCluster() const;
  uint32_t GetRootEntryCount() const { return dbr.U16(17); }
  uint32_t GetRootCluster() const;
  uint32_t GetBytesPerSector() const { return dbr.U16(11); }
  uint8_t GetMedia() const { return dbr.U8(21); }

  static bool HasBootSignature(const uint8_t* pSector);

  bool IsFAT12() const;
  bool IsFAT16() const;
  bool IsFAT32() const;

 private:
  void Recognize();
  bool TypeTextIs(uint32_t offset, const char* text) const;
  bool CommonFieldsValid() const;

  nvk::ByteReader dbr;
  int32_t kind = kFatKindUnknown;
  uint32_t sectorSize;
};

// A cluster number that can name a data cluster in any FAT: 2 <= cluster < 0x0FFFFFF0.
bool IsValidFATCluster(uint64_t cluster);
