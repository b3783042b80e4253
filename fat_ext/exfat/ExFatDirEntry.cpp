/*
 * Decides whether raw bytes are exFAT directory entries, from single fields up to a whole set. The
 * per-type validators sit at the bottom and take a pointer to entry byte 1, the type code having
 * been tested by the caller. The set functions take a pointer to byte 0 or a slot number, test the
 * type codes themselves and call the validators, so a set passes only if its parts do. The
 * checksum settles a complete set; sets that lost their file entry have no stored checksum left
 * and are judged by name count and position alone. No state is kept between calls.
 */
#include "fat_ext/exfat/ExFatDirEntry.h"

#include <string_view>

#include "base/ByteReader.h"
#include "base/charset/Utf.h"
#include "fat_ext/exfat/ExFatBootSector.h"
#include "platform/FileTime.h"

namespace {

// The 31 bytes of an entry from its byte 1 on, where the validators' p points.
nvk::ByteReader EntryFromByte1(const uint8_t* p) { return {p, kExFatEntrySize - 1}; }

// Cluster-geometry checks shared by the stream, bitmap and up-case entries: the entry's byte 1
// is at p, so entry offset k is p[k - 1].
bool LengthFitsDevice(uint64_t length, uint32_t sectorShift, uint64_t sectorLimit) {
  // The shift is tested first because shifting a 64-bit value by 64 or more is undefined. The
  // comparison is strict: with 512-byte sectors and a limit of 1000, 511,999 bytes give 999 and
  // pass, while 512,000 give 1000 and fail.
  return sectorShift < 64 && (length >> sectorShift) < sectorLimit;
}

bool ClustersFit(uint64_t length, uint32_t firstCluster, uint32_t clusterShift) {
  // Rounds down, so a partly filled last cluster is not counted: 10,000 bytes in 4096-byte
  // clusters give 2. The sum below is made in 64 bits and cannot wrap for a first cluster near the
  // 32-bit end.
  const uint64_t clusters = clusterShift < 64 ? length >> clusterShift : 0;
  return clusters + firstCluster < kExFatClusterEnd;
}

// Allocation bitmap and up-case table: the same cluster checks, with their own reserved bytes.
bool IsValidSystemEntry(const uint8_t* p, uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit) {
  const nvk::ByteReader b = EntryFromByte1(p);
  // The reader starts at entry byte 1, so offset 19 here is entry byte 20, and 23 is byte 24.
  const uint32_t first = b.U32(19);
  const uint64_t length = b.U64(23);
  if (first < 2 || first >= kExFatClusterEnd) return false;
  if (!LengthFitsDevice(length, sectorShift, sectorLimit)) return false;
  return ClustersFit(length, first, clusterShift);
}

}  // namespace

// ---- Timestamps and name characters ------------------------------------------------------------

bool IsValidDosTimestamp(uint32_t ts) {
  const uint32_t seconds2 = ts & 0x1F;
  const uint32_t minutes = (ts >> 5) & 0x3F;
  const uint32_t hours = (ts >> 11) & 0x1F;
  const uint32_t day = (ts >> 16) & 0x1F;
  const uint32_t month = (ts >> 21) & 0x0F;
  // Seconds are stored in steps of two, so 29 stands for 58. An all-zero timestamp fails on its
  // day and month. The day is not compared with the month's length: 31 February passes here.
  return day >= 1 && month >= 1 && month <= 12 && hours <= 23 && minutes <= 59 && seconds2 < 30;
}

// Indexed only by units below 256; the validators let higher units through without a lookup.
const uint8_t ExFatNameCharacterTable[256] = {
    // 0x00 - 0x19 are control characters; 0x1A - 0x1F are allowed.
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1,  //
    // 0x20: blank ! " # $ % & ' ( ) * + , - . /
    1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0,  //
    // 0x30: 0-9 : ; < = > ?
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 0,  //
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //
    // 0x50: ... [ \ ] ^ _
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1,  //
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //
    // 0x70: ... { | } ~ DEL
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1,  //
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  //
    // 0xF0 - 0xFE allowed, 0xFF not.
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0,  //
};

// ---- Entry validators (p = byte 1 of the entry) ------------------------------------------------

bool IsValidExFatFileEntry(const uint8_t* p) {
  const uint32_t secondaryCount = p[0];
  // One stream entry plus 1 to 17 name entries; 17 times 15 units holds the longest name of 255.
  if (secondaryCount < 2 || secondaryCount > 18) return false;
  const nvk::ByteReader b = EntryFromByte1(p);
  if (!IsValidDosTimestamp(b.U32(7)) || !IsValidDosTimestamp(b.U32(11)) ||
      !IsValidDosTimestamp(b.U32(15)))
    return false;
  // Entry bytes 20 and 21 count 10 ms steps inside the timestamp's two-second unit, so 199 is the
  // highest value (1.99 s).
  if (p[19] > 199 || p[20] > 199) return false;
  // Entry bytes 6-7 and 25-31 must be zero. Bytes 22-24, the UTC offsets, are left unchecked.
  return IsZeroFilled(p + 5, 2) && IsZeroFilled(p + 24, 7);
}

bool IsValidExFatStreamEntry(const uint8_t* p, uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit) {
  if (p[1] != 0 || !IsZeroFilled(p + 5, 2) || !IsZeroFilled(p + 15, 4)) return false;
  const nvk::ByteReader b = EntryFromByte1(p);
  const uint32_t first = b.U32(19);
  if (first == 1 || first > kExFatClusterEnd) return false;
  const uint64_t validLength = b.U64(7);
  const uint64_t length = b.U64(23);
  if (!LengthFitsDevice(length, sectorShift, sectorLimit) || !LengthFitsDevice(validLength, sectorShift, sectorLimit))
    return false;
  const bool noFatChain = (p[0] & 0x02) != 0;
  // The lengths say where the data ends only when the clusters are contiguous. A file chained
  // through the FAT may lie in scattered clusters, and first cluster 0 means none is allocated, so
  // neither gets the range check.
  if (first == 0 || !noFatChain) return true;
  return ClustersFit(length, first, clusterShift) && ClustersFit(validLength, first, clusterShift);
}

bool IsValidExFatNameEntry(const uint8_t* p) {
  if (p[0] != 0) return false;
  // The units begin at entry byte 2.
  const nvk::ByteReader b = EntryFromByte1(p);
  // A name entry must hold at least one unit. The loop stops at the first zero, and what follows
  // it is not examined.
  if (b.U16(1) == 0) return false;
  for (uint32_t i = 0; i < kExFatNameUnitsPerEntry; ++i) {
    const uint16_t c = b.U16(1 + 2 * i);
    if (c == 0) break;
    if (c < 256 && ExFatNameCharacterTable[c] == 0) return false;
  }
  return true;
}

bool IsValidExFatLabelEntry(const uint8_t* p) {
  const uint32_t count = p[0];
  if (count > 11) return false;
  const nvk::ByteReader b = EntryFromByte1(p);
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t c = b.U16(1 + 2 * i);
    if (c < 256 && ExFatNameCharacterTable[c] == 0) return false;
  }
  // The count test above keeps 11 - count from wrapping. With count 4 the units fill p[1] to p[8],
  // the 14 bytes from p[9] to p[22] must be zero, then the last 8 of the entry. A zero among the
  // counted units already failed in the table.
  return IsZeroFilled(p + 1 + 2 * count, (11 - count) * 2) && IsZeroFilled(p + 23, 8);
}

bool IsValidExFatBitmapEntry(const uint8_t* p, uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit) {
  return IsZeroFilled(p + 1, 18) && IsValidSystemEntry(p, sectorShift, clusterShift, sectorLimit);
}

// The added byte covers the remainder: 1001 sectors need 126 bytes, and 1001 / 8 + 1 is 126.
uint64_t ExFatBitmapBytesLimit(uint64_t sectorLimit) { return sectorLimit / 8 + 1; }

bool IsExFatBitmapEntryWithLyingLength(const uint8_t* p, uint32_t sectorShift,
                                       uint64_t sectorLimit) {
  const nvk::ByteReader b = EntryFromByte1(p);
  const uint32_t first = b.U32(19);
  const uint64_t length = b.U64(23);
  const bool lies = !LengthFitsDevice(length, sectorShift, sectorLimit) ||
                    length > ExFatBitmapBytesLimit(sectorLimit);
  // The length is the one field allowed to be wrong; the zero bytes and the first cluster must
  // still hold. An entry whose length is plausible gives false, so this test complements the
  // normal validator and does not replace it.
  return lies && IsZeroFilled(p + 1, 18) && first >= 2 && first < kExFatClusterEnd;
}

bool IsValidExFatUpcaseEntry(const uint8_t* p, uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit) {
  // Entry bytes 4-7, the table's checksum, lie between the two zero ranges and are not tested.
  return IsZeroFilled(p, 3) && IsZeroFilled(p + 7, 12) && IsValidSystemEntry(p, sectorShift, clusterShift, sectorLimit);
}

// ---- Checksum ----------------------------------------------------------------------------------

namespace {

uint16_t ChecksumStep(uint16_t sum, uint8_t byte) {
  // Rotates the sum right by one bit, then adds the byte; the cast drops everything above 16 bits.
  // Sum 0x0003 with byte 0x10 becomes 0x8001 + 0x10 = 0x8011.
  return static_cast<uint16_t>(((sum << 15) | (sum >> 1)) + byte);
}

}  // namespace

uint16_t ExFatEntrySetChecksum(const uint8_t* pSet, size_t byteCount) {
  uint16_t sum = 0;
  for (size_t i = 0; i < byteCount; ++i) {
    // These two bytes store the checksum itself and cannot be part of it.
    if (i == 2 || i == 3) continue;
    sum = ChecksumStep(sum, pSet[i]);
  }
  return sum;
}

bool ExFatEntrySetChecksumMatches(const uint8_t* pSet, size_t byteCount, uint16_t expected) {
  if (pSet == nullptr || byteCount == 0) return false;
  if (ExFatEntrySetChecksum(pSet, byteCount) == expected) return true;
  // Only a deleted set gets a second try: deletion clears bit 7 of the type codes but leaves the
  // stored sum as it was.
  if (pSet[0] != (kExFatEntryFile & 0x7F)) return false;
  // The sum the set had while it was in use: every type code with its in-use bit.
  uint16_t sum = 0;
  for (size_t i = 0; i < byteCount; ++i) {
    if (i == 2 || i == 3) continue;
    uint8_t byte = pSet[i];
    // The codes are restored by position, which relies on the set's order: file entry, stream
    // entry, then names in each later slot.
    if (i == 0) {
      byte = kExFatEntryFile;
    } else if (i == 32) {
      byte = kExFatEntryStream;
    } else if (i % 32 == 0) {
      byte = kExFatEntryName;
    }
    sum = ChecksumStep(sum, byte);
  }
  return sum == expected;
}

uint32_t ExFatWholeEntrySetAt(const uint8_t* e, size_t availAfter, uint32_t sectorShift,
                              uint32_t clusterShift, uint64_t sectorLimit) {
  if (availAfter < kExFatEntrySize) return 0;
  if ((e[0] != kExFatEntryFile && e[0] != (kExFatEntryFile & 0x7F)) ||
      !IsValidExFatFileEntry(e + 1))
    return 0;
  // A stream and at least one name entry; at most the 255 letters' 17 and the stream.
  const uint32_t n = uint32_t{e[1]} + 1;
  // Must come before the stream and name entries are read, since it proves that all n entries lie
  // within availAfter.
  if (n < 3 || n > 19 || size_t{n} * kExFatEntrySize > availAfter) return 0;
  const uint8_t* stream = e + kExFatEntrySize;
  if ((stream[0] != kExFatEntryStream && stream[0] != (kExFatEntryStream & 0x7F)) ||
      !IsValidExFatStreamEntry(stream + 1, sectorShift, clusterShift, sectorLimit))
    return 0;
  // The name entries the name's length needs, no fewer.
  if (uint32_t{stream[3]} > (n - 2) * kExFatNameUnitsPerEntry) return 0;
  // The type tests accept live and deleted forms side by side; the checksum below decides whether
  // the entries belong together.
  for (uint32_t j = 2; j < n; ++j) {
    const uint8_t* name = e + size_t{j} * kExFatEntrySize;
    if ((name[0] != kExFatEntryName && name[0] != (kExFatEntryName & 0x7F)) ||
        !IsValidExFatNameEntry(name + 1))
      return 0;
  }
  if (!ExFatEntrySetChecksumMatches(e, size_t{n} * kExFatEntrySize,
                                    nvk::ByteReader(e, kExFatEntrySize).U16(2)))
    return 0;
  return n;
}

uint32_t ExFatHeadlessSetBefore(const uint8_t* bytes, uint32_t from, uint32_t firstSet,
                                uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit) {
  if (bytes == nullptr) return UINT32_MAX;
  // The names' 17 entries at most before firstSet, the stream entry before them.
  for (uint32_t names = 1; names <= 17 && names + 1 <= firstSet; ++names) {
    // Tries the nearest possible stream slot first and moves back one slot per extra name. The
    // loop condition names + 1 <= firstSet keeps this subtraction from wrapping.
    const uint32_t at = firstSet - names - 1;
    if (at < from) break;
    const uint8_t* stream = bytes + size_t{at} * kExFatEntrySize;
    if (stream[0] != (kExFatEntryStream & 0x7F)) continue;
    // The first stream entry met decides, with no search beyond it. Its name length, rounded up to
    // entries, must equal the distance walked: 16 letters need (16 + 14) / 15 = 2 names. A length
    // of 0 matches no distance.
    if (!IsValidExFatStreamEntry(stream + 1, sectorShift, clusterShift, sectorLimit) ||
        (uint32_t{stream[3]} + kExFatNameUnitsPerEntry - 1) / kExFatNameUnitsPerEntry != names)
      return UINT32_MAX;
    for (uint32_t j = 1; j <= names; ++j) {
      const uint8_t* name = stream + size_t{j} * kExFatEntrySize;
      if (name[0] != (kExFatEntryName & 0x7F) || !IsValidExFatNameEntry(name + 1))
        return UINT32_MAX;
    }
    return at;
  }
  return UINT32_MAX;
}

uint32_t ExFatSetRestEnd(const uint8_t* bytes, uint32_t from, uint32_t limit) {
  uint32_t i = from;
  // Looks at type codes only; the entries' contents are left to the caller. When the first slot
  // does not match, the result is `from` itself.
  while (i < limit && (bytes[size_t{i} * kExFatEntrySize] == (kExFatEntryStream & 0x7F) ||
                       bytes[size_t{i} * kExFatEntrySize] == (kExFatEntryName & 0x7F)))
    ++i;
  return i;
}

uint32_t ExFatHeadlessSetPast(const uint8_t* bytes, uint32_t from, uint32_t end, uint32_t slots,
                              uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit) {
  if (bytes == nullptr || end >= slots) return UINT32_MAX;
  // The stream entry lies before `end`: at most its 17 name entries lie past it.
  const uint32_t next = ExFatSetRestEnd(bytes, end, slots - end > 17 ? end + 17 : slots);
  // Either nothing of the set runs past `end`, or no slot is left to show the file entry that
  // closes it.
  if (next == end || next >= slots) return UINT32_MAX;
  const uint8_t* file = bytes + size_t{next} * kExFatEntrySize;
  if ((file[0] != kExFatEntryFile && file[0] != (kExFatEntryFile & 0x7F)) ||
      !IsValidExFatFileEntry(file + 1))
    return UINT32_MAX;
  const uint32_t stream =
      ExFatHeadlessSetBefore(bytes, from, next, sectorShift, clusterShift, sectorLimit);
  // With 16 slots to a sector, a stream in slot 14, names in 15 and 16 and a file entry in 17 give
  // next = 17 and stream = 14, which is below 16. A stream at `end` or later belongs to the
  // following sector.
  return stream < end ? stream : UINT32_MAX;
}

// ---- Label finder ------------------------------------------------------------------------------

bool FindExFatVolumeLabel(const uint8_t* pBuffer, size_t byteCount, char16_t* pLabel, uint32_t /*capacity*/,
                          uint32_t sectorShift, uint32_t clusterShift, uint64_t sectorLimit) {
  if (pBuffer == nullptr) return true;
  const nvk::ByteReader buffer(pBuffer, byteCount);
  for (size_t at = 0; at + kExFatEntrySize <= byteCount; at += kExFatEntrySize) {
    const uint8_t* e = pBuffer + at;
    const uint8_t* p = e + 1;
    switch (e[0]) {
      case kExFatEntryLabel:
      case kExFatEntryLabel & 0x7F:
        if (!IsValidExFatLabelEntry(p)) return true;
        // The validator has limited the count to 11, so the terminator lands in unit 11 at the
        // latest. pLabel is left untouched when no named label is met, and the return value does
        // not tell, so the caller must set it beforehand.
        if (p[0] != 0 && pLabel != nullptr) {
          for (uint32_t i = 0; i < 11; ++i)
            pLabel[i] = static_cast<char16_t>(buffer.U16(at + 2 + 2 * i));
          pLabel[p[0]] = 0;
        }
        break;
      case kExFatEntryFile:
      case kExFatEntryFile & 0x7F:
        if (!IsValidExFatFileEntry(p)) return true;
        break;
      case kExFatEntryStream:
      case kExFatEntryStream & 0x7F:
        if (!IsValidExFatStreamEntry(p, sectorShift, clusterShift, sectorLimit)) return true;
        break;
      case kExFatEntryName:
      case kExFatEntryName & 0x7F:
        if (!IsValidExFatNameEntry(p)) return true;
        break;
      // Bitmap and up-case entries are recognised in their live form only; their deleted codes
      // fall to the default and stop the walk.
      case kExFatEntryBitmap:
        if (!IsValidExFatBitmapEntry(p, sectorShift, clusterShift, sectorLimit)) return true;
        break;
      case kExFatEntryUpcase:
        if (!IsValidExFatUpcaseEntry(p, sectorShift, clusterShift, sectorLimit)) return true;
        break;
      default:
        return true;
    }
  }
  return false;
}

// ---- Names and times ---------------------------------------------------------------------------

std::string ExFatNameToUtf8(const char16_t* units, size_t count) {
  if (units == nullptr) return {};
  size_t n = 0;
  while (n < count && units[n] != 0) ++n;
  return nvk::utf::Utf16ToUtf8(std::u16string_view(units, n));
}

FILETIME DosTimestampToFileTime(uint32_t timestamp) {
  uint64_t out = 0;
  // The high half is the date and the low half the time: 0x5821BF7D is 1 January 2024, 23:59:58.
  if (!nvk::time::DosDateTimeToFileTime(static_cast<uint16_t>(timestamp >> 16), static_cast<uint16_t>(timestamp), &out))
    return 0;
  return out;
}
