// The 32-byte exFAT directory entries as the scanners read them: their types, one validator per
// type, the entry-set checksum, the volume-label finder, names and DOS timestamps. Stateless;
// every function reads only the caller's buffer, all values little-endian. Every structure is
// hostile input: a bad one gives false, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/nodes/Types.h"

// Directory entry types (the in-use form; bit 7 clear marks the deleted form).
enum : uint8_t {
  kExFatEntryEnd = 0x00,
  kExFatEntryBitmap = 0x81,
  kExFatEntryUpcase = 0x82,
  kExFatEntryLabel = 0x83,
  kExFatEntryFile = 0x85,
  kExFatEntryStream = 0xC0,
  kExFatEntryName = 0xC1,
  kExFatInUse = 0x80,
};

inline constexpr uint32_t kExFatEntrySize = 32;
// Name entries hold 15 UTF-16 units each.
inline constexpr uint32_t kExFatNameUnitsPerEntry = 15;
// FileAttributes bit of a directory.
inline constexpr uint16_t kExFatAttrDirectory = 0x10;

bool IsValidDosTimestamp(uint32_t ts);

// 1 = allowed in a name or label, per 8-bit character code.
extern const uint8_t ExFatNameCharacterTable[256];

// Entry validators: p points at byte 1 of the 32-byte entry. sectorShift is log2 of the sector
// size, clusterShift log2 of the cluster size in bytes, sectorLimit the sectors of the device or
// volume.
bool IsValidExFatFileEntry(const uint8_t* p);
bool IsValidExFatNameEntry(const uint8_t* p);
bool IsValidExFatLabelEntry(const uint8_t* p);
bool IsValidExFatStreamEntry(const uint8_t* p, uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit);
bool IsValidExFatBitmapEntry(const uint8_t* p, uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit);
// An allocation bitmap entry whose DataLength alone fails (longer than the device, or than one bit
// per sector needs): the entry still marks its folder as the root and names the bitmap's first
// cluster; the length is the volume's cluster count's, not the entry's.
bool IsExFatBitmapEntryWithLyingLength(const uint8_t* p, uint32_t sectorShift,
                                       uint64_t sectorLimit);
// The longest allocation bitmap a device of sectorLimit sectors can need: one bit per cluster of
// at least one sector.
uint64_t ExFatBitmapBytesLimit(uint64_t sectorLimit);
bool IsValidExFatUpcaseEntry(const uint8_t* p, uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit);

// The EntrySetChecksum of byteCount bytes, bytes 2 and 3 skipped.
uint16_t ExFatEntrySetChecksum(const uint8_t* pSet, size_t byteCount);
// The stored value matches the set as it is, or, for a deleted file set, as it was while in use.
bool ExFatEntrySetChecksumMatches(const uint8_t* pSet, size_t byteCount, uint16_t expected);
// The number of entries of the whole file entry set at e (live or deleted): its file entry, a
// stream and as many name entries as the file entry counts and the name's length needs, all
// within availAfter bytes, passing their checks, with the set's checksum holding. 0: none.
uint32_t ExFatWholeEntrySetAt(const uint8_t* e, size_t availAfter, uint32_t sectorShift,
                              uint32_t clusterShift, uint64_t sectorLimit);
// The slot, `from` or later, of a deleted set's stream entry whose file entry is gone, its name
// entries (as many as its name's length needs) ending right where the whole set at slot firstSet
// begins: a removed folder's cluster whose start a later file wrote over keeps the rest of the
// set that file's bytes cut. UINT32_MAX: none.
uint32_t ExFatHeadlessSetBefore(const uint8_t* bytes, uint32_t from, uint32_t firstSet,
                                uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit);
// The slot after the run of deleted stream and name entries that begins at slot `from`, slot
// `limit` at the furthest: where the rest of a set a later file's bytes cut at its head ends.
uint32_t ExFatSetRestEnd(const uint8_t* bytes, uint32_t from, uint32_t limit);
// The slot of a deleted set's stream entry whose file entry is gone (as ExFatHeadlessSetBefore
// finds it), `from` or later and before slot `end` (a sector's end), its name entries running on
// past `end` up to a file entry that begins the next set, all within `slots`: a set of up to 18
// entries after its file entry crosses a sector's end, and the sector alone shows only its head.
// UINT32_MAX: none.
uint32_t ExFatHeadlessSetPast(const uint8_t* bytes, uint32_t from, uint32_t end, uint32_t slots,
                              uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit);

// Walks the byteCount / 32 entries of a directory buffer; true when it stopped at an entry that
// ends or breaks the directory, false when every entry was recognised and valid. A valid label
// with a non-zero count is copied to pLabel (at least 12 units) and terminated after its count.
bool FindExFatVolumeLabel(const uint8_t* pBuffer, size_t byteCount, char16_t* pLabel, uint32_t capacity,
                          uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit);
// The readers' name of the label finder, for the volume probe.
inline bool ScanExFatDirectoryCluster(const uint8_t* buffer, size_t bytes, char16_t* label, uint32_t capacity,
                                      uint32_t sectorShift, uint32_t clusterShift, uint64_t volumeSectors) {
  return FindExFatVolumeLabel(buffer, bytes, label, capacity, sectorShift, clusterShift, volumeSectors);
}

// UTF-16 units (stopping at the first 0) as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ExFatNameToUtf8(const char16_t* units, size_t count);

// A packed DOS timestamp (date in the high half, time in the low half) as a FILETIME of the same
// wall-clock value; 0 when it is not a valid date and time. The 10 ms increments and UTC offsets
// are not applied.
FILETIME DosTimestampToFileTime(uint32_t timestamp);
