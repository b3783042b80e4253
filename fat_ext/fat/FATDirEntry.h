// One 32-byte FAT directory entry seen through a caller's buffer, and the entry tests.
#pragma once

#include <cstdint>
#include <string>

#include "base/ByteReader.h"

// The bytes of one directory entry.
inline constexpr uint32_t kFatDirEntryBytes = 32;

// Where the 13 UTF-16 units of a long-name entry lie.
inline constexpr uint8_t kFatLongNameUnitOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

class CFATDirEntry {
 public:
  explicit CFATDirEntry(const uint8_t* pEntry) : entry(pEntry) {}
  void Attach(const uint8_t* pEntry) { entry = pEntry; }

  bool IsDeleted() const { return entry[0] == 0xE5; }
  bool IsEndOfDir() const { return entry[0] == 0; }
  bool IsVolumeLabel() const { return entry[11] == 0x08; }
  bool IsLongNameEntry() const { return entry[11] == 0x0F; }
  bool IsDirectory() const { return (entry[11] & 0x10) != 0; }
  bool IsDotEntry() const;
  bool IsDotDotEntry() const;
  bool NameEquals(const char* name8, const char* ext3) const;
  uint32_t GetFirstCluster() const {
    return (static_cast<uint32_t>(U16(20)) << 16) | U16(26);
  }
  uint32_t GetSize() const { return Bytes().U32(28); }
  uint16_t GetHighCluster() const { return U16(20); }
  uint16_t U16(uint32_t offset) const { return Bytes().U16(offset); }
  // The 8.3 name in UTF-8: OEM bytes (0x80 and up) read as code page 850, which is what DOS
  // tools and mtools write by default; a deleted first byte shows as '#'. The base and the
  // extension come in lower case where the entry's case bits say they were typed so.
  std::string GetShortName(bool bNoDot) const;
  // Appends the 13 UTF-16 units of a long-name entry, in reading order, up to the first 0.
  void AppendLongNameUnits(std::u16string* pOut) const;
  // The same units written to pOut (room for 13); returns how many.
  uint32_t CopyLongNameUnits(char16_t* pOut) const {
    uint32_t n = 0;
    for (uint8_t offset : kFatLongNameUnitOffsets) {
      const char16_t unit = static_cast<char16_t>(U16(offset));
      if (unit == 0) break;
      pOut[n++] = unit;
    }
    return n;
  }
  bool IsValid(bool bStrict) const;
  // Whether this long-name entry can be the first one stored of its run (the one holding the
  // name's last part): a live entry says so in its sequence byte; a deleted one lost that byte
  // and shows it by the name's end (a 0 unit) among its units, which misses only names whose
  // length is a multiple of 13.
  bool CanOpenLongName() const {
    if (!IsDeleted()) return (entry[0] & 0x40) != 0;
    for (uint8_t offset : kFatLongNameUnitOffsets) {
      if (U16(offset) == 0) return true;
    }
    return false;
  }

 private:
  nvk::ByteReader Bytes() const { return {entry, kFatDirEntryBytes}; }
  const uint8_t* entry;
};

bool IsEmptyDirEntry(const uint8_t* pEntry);
// The bytes of an entry set (long-name entries, then its 8.3 entry) beginning at offset `at` of
// buf whose every first byte is the end mark (0) and whose other bytes are intact: a driver that
// deletes a folder's last files by writing the end mark where others write 0xE5 leaves them so.
// 0 when no such set begins there.
uint32_t EndMarkedEntrySetBytes(const uint8_t* buf, uint32_t len, uint32_t at);
bool IsValidShortNameChars(const uint8_t* pEntry);
// The characters no FAT name may hold: " * / : < > ? \ | (a bit each among the first 128).
inline bool IsForbiddenNameChar(uint32_t c) {
  constexpr uint64_t kLow = (uint64_t{1} << '"') | (uint64_t{1} << '*') | (uint64_t{1} << '/') |
                            (uint64_t{1} << ':') | (uint64_t{1} << '<') | (uint64_t{1} << '>') |
                            (uint64_t{1} << '?');
  constexpr uint64_t kHigh = (uint64_t{1} << ('\\' - 64)) | (uint64_t{1} << ('|' - 64));
  return c < 64 ? ((kLow >> c) & 1) != 0 : c < 128 && ((kHigh >> (c - 64)) & 1) != 0;
}
// Whether a run of dwLongEntries long-name entries (as stored, last part first) names the 8.3
// entry after it: every entry carries the 8.3 name's checksum (for a deleted entry, computed
// with the first byte the long name implies, where it can be told) and the extensions agree.
bool LongNameFitsShortEntry(const uint8_t* pSet, uint32_t dwLongEntries, const uint8_t* pShort);
bool IsValidLongNameChar(char c);
bool IsValidLongName(const char* psz);
