/*
 * Decides once, at construction, whether a sector is a FAT12, FAT16 or FAT32 boot sector, and
 * reads its fields accordingly. Each kind test checks the type text, then the fields common to all
 * three, then limits of its own. If none passes, the kind stays unknown and the getters defined
 * here return 0.
 */
#include "fat_ext/fat/FATBootSector.h"

CFATBootSector::CFATBootSector(const uint8_t* pDBR, uint32_t dwSectorSize)
    : dbr(pDBR, kFatBootSectorBytes), sectorSize(dwSectorSize == 0 ? 512 : dwSectorSize) {
  Recognize();
}

void CFATBootSector::Recognize() {
  if (dbr.data() == nullptr) return;
  // FAT16 first: a sector that passes both tests is FAT16. FAT12 comes last; it is the only
  // one of the three whose type text sits where FAT16's does and that a FAT16 test refuses.
  if (IsFAT16()) {
    kind = kFatKind16;
  } else if (IsFAT32()) {
    kind = kFatKind32;
  } else if (IsFAT12()) {
    kind = kFatKind12;
  }
}

bool CFATBootSector::HasBootSignature(const uint8_t* pSector) {
  return pSector != nullptr && pSector[0] != 0 && pSector[510] == 0x55 && pSector[511] == 0xAA;
}

// Letters from the sector are raised to upper case before comparing, so text must be upper case
// and padded with blanks to 8 characters.
bool CFATBootSector::TypeTextIs(uint32_t offset, const char* text) const {
  for (uint32_t i = 0; i < 8; ++i) {
    char c = static_cast<char>(dbr.U8(offset + i));
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != text[i]) return false;
  }
  return true;
}

// Exactly two FATs are required. The bit test admits powers of two only: 8 & 7 is 0 and passes, 12
// & 11 is 8 and fails. The sector size recorded must equal the one given to the constructor.
bool CFATBootSector::CommonFieldsValid() const {
  if (dbr.U8(16) != 2) return false;
  const uint32_t spc = dbr.U8(13);
  if (spc == 0 || spc > 128 || (spc & (spc - 1)) != 0) return false;
  if (dbr.U16(11) != sectorSize) return false;
  return dbr.U8(510) == 0x55 && dbr.U8(511) == 0xAA;
}

bool CFATBootSector::IsFAT16() const {
  if (!TypeTextIs(54, "FAT16   ") || !CommonFieldsValid()) return false;
  const uint32_t rootEntries = dbr.U16(17);
  // The root directory must fill whole sectors: 512 entries take 16384 bytes, which is 32 sectors
  // of 512, while 230 entries take 7360 and are refused.
  if (rootEntries < 224 || (rootEntries * 32) % sectorSize != 0) return false;
  return dbr.U16(22) != 0;
}

bool CFATBootSector::IsFAT32() const {
  if (!TypeTextIs(82, "FAT32   ") || !CommonFieldsValid()) return false;
  return dbr.U32(36) != 0;
}

bool CFATBootSector::IsFAT12() const {
  if (!TypeTextIs(54, "FAT12   ") || !CommonFieldsValid()) return false;
  const uint32_t rootEntries = dbr.U16(17);
  if (rootEntries < 224 || rootEntries > 2048 || (rootEntries * 32) % sectorSize != 0) return false;
  const uint32_t fatSectors = dbr.U16(22);
  return fatSectors >= 1 && fatSectors <= 200;
}

uint64_t CFATBootSector::GetTotalSectors() const {
  switch (kind) {
    case kFatKind12:
    case kFatKind16:
      // The 16-bit count holds 0 when the volume is too large for it, and the 32-bit field then
      // gives the size.
      return dbr.U16(19) != 0 ? dbr.U16(19) : dbr.U32(32);
    case kFatKind32:
      return dbr.U32(32);
    default:
      return 0;
  }
}

uint32_t CFATBootSector::GetNumberOfFATs() const { return IsFAT() ? dbr.U8(16) : 0; }

uint32_t CFATBootSector::GetSectorsPerFAT() const {
  if (kind == kFatKind12 || kind == kFatKind16) return dbr.U16(22);
  if (kind == kFatKind32) return dbr.U32(36);
  return 0;
}

uint32_t CFATBootSector::GetFATOffset() const { return IsFAT() ? dbr.U16(14) : 0; }

uint32_t CFATBootSector::GetSectorsPerCluster() const { return IsFAT() ? dbr.U8(13) : 0; }

// On FAT12 and FAT16 the root directory lies outside the clusters, so 0 is returned.
uint32_t CFATBootSector::GetRootCluster() const { return kind == kFatKind32 ? dbr.U32(44) : 0; }

// Tests the number alone; whether the volume has that many clusters is left to the caller.
bool IsValidFATCluster(uint64_t cluster) { return cluster >= 2 && cluster < 0x0FFFFFF0; }
