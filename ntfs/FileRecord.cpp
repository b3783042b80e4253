/*
 * Interprets NTFS FILE records: checks them, undoes their on-disk sector protection, finds
 * attributes, and follows runs and extension records to the device. Lookups go through
 * WalkAttributes, which bounds-checks an attribute before passing it on; the attribute getters
 * rely on that, as they take their bound from the attribute's own length. Record bytes are either
 * as stored or fixed up: IsValidFileRecord hands them back as stored, CNTFSFileRecord keeps them
 * fixed up while it lives, and CNTFSFileRecordSet holds its own fixed-up copies. Extension records
 * are named by LoadAttributeListRecords, placed by ComputeRecordSector and read on first lookup.
 */
#include "ntfs/FileRecord.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "base/ByteReader.h"
#include "storage/StorageDevice.h"

using nvk::ByteReader;

// Process-wide sector size in bytes that EstimateSectorsPerCluster divides by. Zero, or a value
// that is not a multiple of 512, makes it use 512.
uint32_t g_NTFSSearchSectorSize = 0;

// GetSystemFileNumber searches this table by name and returns the number beside it. The number is
// not the array index: the first twelve rows agree with it, but the last three carry 32 to 34.
const NTFSSystemFile g_NTFSSystemFiles[15] = {
    {0, u"$MFT"},     {1, u"$MFTMirr"}, {2, u"$LogFile"}, {3, u"$Volume"},  {4, u"$AttrDef"},
    {5, u"."},        {6, u"$Bitmap"},  {7, u"$Boot"},    {8, u"$BadClus"}, {9, u"$Secure"},
    {10, u"$UpCase"}, {11, u"$Extend"}, {32, u"$Quota"},  {33, u"$ObjId"},  {34, u"$Reparse"},
};

namespace {

// The header up to and including the record number at 0x2C; a record with fewer bytes is not
// walked.
constexpr uint32_t kHeaderBytes = 0x30;
// The shortest lengths the two attribute forms may claim, 24 bytes resident and 64 non-resident.
// As both are above zero, an accepted attribute always moves WalkAttributes forward.
constexpr uint32_t kResidentHeader = 0x18;
constexpr uint32_t kNonResidentHeader = 0x40;
// $STANDARD_INFORMATION and $FILE_NAME values are read where an unnamed resident attribute keeps
// its value.
constexpr uint32_t kFixedValue = 24;
// Offset of the text inside a $FILE_NAME value, after the length byte at 64 and the namespace byte
// at 65. With the 24-byte attribute header in front, the text starts at byte 90 of the attribute.
constexpr uint32_t kFNNameOffset = 66;

// An attribute handed out by FindAttribute lies inside its record; its own length bounds it.
ByteReader AttrReader(const uint8_t* pAttr) {
  // A null attribute gives an empty reader. For any other, the length is read before a bound
  // exists, so the pointer must already have passed a check.
  if (!pAttr) return {};
  uint32_t length;
  std::memcpy(&length, pAttr + 4, 4);
  return ByteReader(pAttr, length);
}

// Where the update-sequence array is and how many strides of the record it covers: every stride
// that the count names, as far as the record's extent reaches.
bool FixupLayout(const uint8_t* pRecord, uint32_t nSize, uint32_t* pArray, uint32_t* pStrides) {
  if (!pRecord || nSize < kNTFSMinRecordSize) return false;
  ByteReader r(pRecord, nSize);
  const uint32_t count = r.U16(6);
  if (count == 0) return false;
  const uint32_t extent = GetRecordExtent(pRecord, nSize);
  // The first array entry is the update sequence number itself, so a count of 3 covers 2 strides.
  // A larger count is cut to what the record holds: count 9 with an extent of 1024 gives min(8, 2)
  // = 2.
  const uint32_t strides = std::min<uint32_t>(count - 1, extent / 512);
  const uint32_t array = r.U16(4);
  // Two strides need three entries of two bytes: an array at 48 takes bytes 48 to 53.
  if (!r.Has(array, 2ull * (strides + 1))) return false;
  // A stride end inside the array itself would make the fix-ups rewrite their own source.
  if (strides > 0 && array + 2ull * (strides + 1) > 510) return false;
  *pArray = array;
  *pStrides = strides;
  return true;
}

// The walk over a record's attributes shared by validation and lookups. Calls visit(offset, attr)
// for every attribute that passes IsValidAttribute; returns false when an attribute fails it
// (after nothing was visited for it), true at the end marker or the end of the record. visit
// returns false to stop early.
template <typename Visit>
bool WalkAttributes(const uint8_t* pRecord, uint32_t nSize, Visit visit) {
  if (!pRecord || nSize < kHeaderBytes) return false;
  ByteReader r(pRecord, nSize);
  const uint32_t extent = GetRecordExtent(pRecord, nSize);
  // The last eight bytes are left out so that the type and the length at an offset can both be
  // read. Reaching the limit ends the walk with true, so a record without an end marker still
  // passes.
  const uint32_t limit = extent >= 8 ? extent - 8 : 0;
  uint32_t offset = r.U16(0x14);
  while (offset < limit) {
    const uint32_t type = r.U32(offset);
    if (type == kNtfsAttrEnd) return true;
    // A zero length ends the list like the end marker: what follows cannot be reached, and the
    // attributes before it stay usable.
    const uint32_t length = r.U32(offset + 4);
    if (length == 0) return true;
    const uint8_t* pAttr = pRecord + offset;
    // The bound is what is left of the record. Earlier attributes have already been visited when
    // this fails; FindAttribute ignores the false result and keeps what it found, while
    // ValidateAttributes refuses the record.
    if (!IsValidAttribute(pAttr, extent - offset)) return false;
    if (!visit(offset, pAttr)) return true;
    offset += length;  // length <= extent - offset: no overflow
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- record tests and fix-ups

uint32_t GetRecordExtent(const uint8_t* pRecord, uint32_t nSize) {
  // Gives the number of record bytes that may be used. The allocated size at 0x1C counts only
  // within the record limits, otherwise the minimum stands in, and the caller's buffer caps the
  // result: 4096 allocated in a 1024-byte buffer gives 1024.
  if (!pRecord) return 0;
  const uint32_t allocated = ByteReader(pRecord, nSize).U32(0x1C);
  const uint32_t extent =
      (allocated >= kNTFSMinRecordSize && allocated <= kNTFSMaxRecordSize) ? allocated : kNTFSMinRecordSize;
  return std::min(extent, nSize);
}

// Tests header fields alone and works on bytes as stored: all fields read here lie in the first 48
// bytes, clear of the stride ends that fix-ups change.
bool IsValidFileRecordHeader(const uint8_t* pRecord, uint32_t nSize) {
  if (!pRecord || nSize < kHeaderBytes) return false;
  ByteReader r(pRecord, nSize);
  if (r.U32(0) != kNTFSFileMagic) return false;
  const uint32_t count = r.U16(6);
  if (count > 16) return false;
  const uint32_t allocated = r.U32(0x1C);
  if (allocated > kNTFSMaxRecordSize || allocated % 1024 != 0) return false;
  // A count of 0 wraps to 0xFFFFFFFF and is refused here. A 1024-byte record has 1024 / 512 = 2
  // strides, so its count may be at most 3.
  if (static_cast<uint32_t>(count - 1) > allocated / 512) return false;
  const uint32_t array = r.U16(4);
  // 42 is where the array starts after the older, shorter header; records that carry their own
  // number start it at 48 or later.
  return array >= 42 && array <= 256;
}

// NTFS puts the same sequence number into the last two bytes of each 512-byte stride, at 510 and
// 1022 in a 1024-byte record. A stride left over from another write shows a different number,
// which is how a partly written record is recognised. Nothing is changed here.
bool CheckFixups(const uint8_t* pRecord, uint32_t nSize) {
  uint32_t array, strides;
  if (!FixupLayout(pRecord, nSize, &array, &strides)) return false;
  ByteReader r(pRecord, nSize);
  const uint16_t usn = r.U16(array);
  for (uint32_t i = 0; i < strides; ++i) {
    if (r.U16((i + 1) * 512 - 2) != usn) return false;
  }
  return true;
}

// Puts the saved bytes back at the stride ends: array entry 1 goes to byte 510, entry 2 to byte
// 1022. All the ends are checked first, so a failure leaves the record unchanged. A second call
// normally fails, because the ends no longer hold the sequence number.
bool ApplyFixups(uint8_t* pRecord, uint32_t nSize) {
  if (!CheckFixups(pRecord, nSize)) return false;
  uint32_t array, strides;
  FixupLayout(pRecord, nSize, &array, &strides);
  for (uint32_t i = 0; i < strides; ++i) {
    std::memcpy(pRecord + (i + 1) * 512 - 2, pRecord + array + 2 * (i + 1), 2);
  }
  return true;
}

// Reverses ApplyFixups. The stride end must go into its array slot before the sequence number
// replaces it, or the real bytes are lost. Nothing here tests that fix-ups were applied: on a
// record still as stored, the saved bytes would be overwritten by the sequence number. Call it
// only after ApplyFixups returned true.
bool UndoFixups(uint8_t* pRecord, uint32_t nSize) {
  uint32_t array, strides;
  if (!FixupLayout(pRecord, nSize, &array, &strides)) return false;
  for (uint32_t i = 0; i < strides; ++i) {
    uint8_t* end = pRecord + (i + 1) * 512 - 2;
    std::memcpy(pRecord + array + 2 * (i + 1), end, 2);
    std::memcpy(end, pRecord + array, 2);
  }
  return true;
}

bool ValidateAttributes(const uint8_t* pRecord, uint32_t nSize) {
  const uint32_t extent = GetRecordExtent(pRecord, nSize);
  bool badName = false;
  // A visitor that stops early makes WalkAttributes return true, so badName has to carry the
  // verdict on a $FILE_NAME.
  const bool walked = WalkAttributes(pRecord, nSize, [&](uint32_t offset, const uint8_t* pAttr) {
    if (GetAttributeType(pAttr) == kNtfsAttrFileName && !IsValidFileNameAttribute(pAttr, extent - offset)) {
      badName = true;
      return false;
    }
    return true;
  });
  return walked && !badName;
}

// Checks the attributes with the fix-ups in place and then takes them out again. The caller finds
// its bytes unchanged, but the memory must be writable and no other thread may use the record
// meanwhile.
bool IsValidFileRecord(uint8_t* pRecord, uint32_t nSize) {
  if (!pRecord || nSize < kNTFSMinRecordSize) return false;
  if (!IsValidFileRecordHeader(pRecord, nSize)) return false;
  // A torn record (a stride end differing from the USN) is walked as it lies.
  const bool applied = ApplyFixups(pRecord, nSize);
  const bool valid = ValidateAttributes(pRecord, nSize);
  if (applied) UndoFixups(pRecord, nSize);
  return valid;
}

// nIndex counts only attributes of nType, from 0, in record order. The result points into pRecord.
// Attributes ahead of a damaged one are still found, since the outcome of the walk is not looked
// at.
const uint8_t* FindAttribute(const uint8_t* pRecord, uint32_t nSize, uint32_t nType, uint32_t nIndex) {
  const uint8_t* found = nullptr;
  WalkAttributes(pRecord, nSize, [&](uint32_t, const uint8_t* pAttr) {
    if (GetAttributeType(pAttr) != nType) return true;
    if (nIndex == 0) {
      found = pAttr;
      return false;
    }
    --nIndex;
    return true;
  });
  return found;
}

// Uses the same walk as FindAttribute, so an index below this count can be found there;
// CNTFSFileRecordSet::FindAttribute depends on that.
uint32_t CountAttributes(const uint8_t* pRecord, uint32_t nSize, uint32_t nType) {
  uint32_t count = 0;
  WalkAttributes(pRecord, nSize, [&](uint32_t, const uint8_t* pAttr) {
    if (GetAttributeType(pAttr) == nType) ++count;
    return true;
  });
  return count;
}

bool HasAttributeList(const uint8_t* pRecord, uint32_t nSize) {
  return FindAttribute(pRecord, nSize, kNtfsAttrAttributeList, 0) != nullptr;
}

// ---------------------------------------------------------------- header getters

uint16_t GetFirstAttributeOffset(const uint8_t* p, uint32_t n) { return ByteReader(p, n).U16(0x14); }
// The attribute walk does not use this field; it goes by the end marker and the record's extent.
uint32_t GetBytesInUse(const uint8_t* p, uint32_t n) { return ByteReader(p, n).U32(0x18); }
uint32_t GetBytesAllocated(const uint8_t* p, uint32_t n) { return ByteReader(p, n).U32(0x1C); }
int64_t GetLogFileSequenceNumber(const uint8_t* p, uint32_t n) { return ByteReader(p, n).I64(0x08); }
uint16_t GetSequenceNumber(const uint8_t* p, uint32_t n) { return ByteReader(p, n).U16(0x10); }
bool IsRecordInUse(const uint8_t* p, uint32_t n) { return ByteReader(p, n).U16(0x16) & 0x0001; }
bool IsDirectoryRecord(const uint8_t* p, uint32_t n) { return ByteReader(p, n).U16(0x16) & 0x0002; }
// A file reference packs a 48-bit record number with a 16-bit sequence number above it. The mask
// keeps the number; GetBaseRecordSequence reads the top two bytes, at 0x26.
uint64_t GetBaseRecordReference(const uint8_t* p, uint32_t n) {
  return ByteReader(p, n).U64(0x20) & 0xFFFFFFFFFFFFull;
}
uint16_t GetBaseRecordSequence(const uint8_t* p, uint32_t n) { return ByteReader(p, n).U16(0x26); }
// Tests all 64 bits, so an extension of record 0 is recognised by its non-zero sequence part
// although its number part is 0.
bool IsExtensionRecord(const uint8_t* p, uint32_t n) { return ByteReader(p, n).U64(0x20) != 0; }
bool HasRecordNumber(const uint8_t* p, uint32_t n) {
  ByteReader r(p, n);
  // Records that carry their own number have a longer header, so the array starts at 48 or later.
  return r.Has(0, kHeaderBytes) && r.U16(4) >= 48 && r.U16(0x2A) == 0;
}
// Ask HasRecordNumber first: when the update-sequence array starts at 42, bytes 44 to 47 can
// belong to that array instead.
uint32_t GetRecordNumber(const uint8_t* p, uint32_t n) { return ByteReader(p, n).U32(0x2C); }

// ---------------------------------------------------------------- attribute getters

uint32_t GetAttributeType(const uint8_t* a) { return AttrReader(a).U32(0); }
uint32_t GetAttributeLength(const uint8_t* a) { return AttrReader(a).U32(4); }
// Ask this before using the getters below, because the two forms share offsets: 0x10 holds the
// value length in a resident attribute and the starting VCN in a non-resident one.
bool IsResidentAttribute(const uint8_t* a) { return AttrReader(a).U8(8) == 0; }
bool IsNamedAttribute(const uint8_t* a) { return AttrReader(a).U8(9) > 0; }
uint16_t GetAttributeFlags(const uint8_t* a) { return AttrReader(a).U16(0x0C); }
bool IsCompressedAttribute(const uint8_t* a) { return GetAttributeFlags(a) & 0x0001; }
bool IsEncryptedAttribute(const uint8_t* a) { return GetAttributeFlags(a) & 0x4000; }
bool IsSparseAttribute(const uint8_t* a) { return GetAttributeFlags(a) & 0x8000; }
uint16_t GetAttributeId(const uint8_t* a) { return AttrReader(a).U16(0x0E); }
uint16_t GetAttributeNameOffset(const uint8_t* a) { return AttrReader(a).U16(0x0A); }
uint16_t GetResidentValueOffset(const uint8_t* a) { return AttrReader(a).U16(0x14); }
uint32_t GetResidentValueLength(const uint8_t* a) { return AttrReader(a).U32(0x10); }
int64_t GetStartingVCN(const uint8_t* a) { return AttrReader(a).I64(0x10); }
// The last VCN is inclusive: a piece from VCN 0 to 15 has 16 clusters.
int64_t GetLastVCN(const uint8_t* a) { return AttrReader(a).I64(0x18); }
// When an attribute is split over several records, NTFS keeps the three sizes from 0x28 on in the
// piece that starts at VCN 0, so they are to be read there.
int64_t GetAllocatedSize(const uint8_t* a) { return AttrReader(a).I64(0x28); }
int64_t GetDataSize(const uint8_t* a) { return AttrReader(a).I64(0x30); }
int64_t GetInitializedSize(const uint8_t* a) { return AttrReader(a).I64(0x38); }
uint16_t GetCompressionUnit(const uint8_t* a) { return AttrReader(a).U16(0x22); }

const uint8_t* GetMappingPairs(const uint8_t* a) {
  ByteReader r = AttrReader(a);
  // The runs lie from this offset to the end of the attribute. An offset outside it gives null
  // here and 0 from GetMappingPairsLength, so the two results belong together.
  const uint32_t offset = r.U16(0x20);
  return offset < r.size() ? a + offset : nullptr;
}

uint32_t GetMappingPairsLength(const uint8_t* a) {
  ByteReader r = AttrReader(a);
  const uint32_t offset = r.U16(0x20);
  // Measured to the end of the attribute, so padding after the terminating zero byte is included.
  return offset < r.size() ? static_cast<uint32_t>(r.size() - offset) : 0;
}

// Returns null when the value does not lie inside the attribute, and *pLength is then 0; pLength
// itself may be null. The form is not tested here, so the caller asks IsResidentAttribute first.
// The result points into the record and lasts only as long as its bytes do.
const uint8_t* GetResidentValue(const uint8_t* a, uint32_t* pLength) {
  ByteReader r = AttrReader(a);
  const uint32_t length = r.U32(0x10);
  const uint8_t* value = r.Ptr(r.U16(0x14), length);
  if (pLength) *pLength = value ? length : 0;
  return value;
}

bool IsValidResidentAttribute(const uint8_t* pAttr, uint32_t nRemaining) {
  ByteReader r(pAttr, nRemaining);
  const uint32_t length = r.U32(4);
  if (length < kResidentHeader || length > nRemaining) return false;
  // Summed in 64 bits: in 32 bits, offset 0x18 plus length 0xFFFFFFF0 would wrap to 8 and pass.
  return uint64_t{r.U16(0x14)} + r.U32(0x10) <= length;
}

bool IsValidNonResidentAttribute(const uint8_t* pAttr, uint32_t nRemaining) {
  ByteReader r(pAttr, nRemaining);
  const uint32_t length = r.U32(4);
  if (length < kNonResidentHeader || length > nRemaining) return false;
  const uint32_t pairs = r.U16(0x20);
  // Keeps length - pairs below from wrapping. Only $DATA has its runs checked at this point, and a
  // broken run list there makes the whole attribute, and with it the record, invalid.
  if (pairs > length) return false;
  if (r.U32(0) == kNtfsAttrData && !ValidateMappingPairs(pAttr + pairs, length - pairs)) return false;
  return true;
}

bool IsValidAttribute(const uint8_t* pAttr, uint32_t nRemaining) {
  // The type, length, form, name fields and flags all lie in the first 16 bytes, so they can be
  // read before the length is checked.
  if (!pAttr || nRemaining < 16) return false;
  ByteReader r(pAttr, nRemaining);
  const bool ok = r.U8(8) == 0 ? IsValidResidentAttribute(pAttr, nRemaining)
                               : IsValidNonResidentAttribute(pAttr, nRemaining);
  if (!ok) return false;
  const uint32_t nameUnits = r.U8(9);
  // The name length is in UTF-16 units: 4 units at offset 0x18 end at byte 24 + 8 = 32. An unnamed
  // attribute skips the test, as its name offset has no meaning.
  return nameUnits == 0 || uint64_t{r.U16(0x0A)} + 2ull * nameUnits <= r.U32(4);
}

bool HasFullStandardInformation(const uint8_t* pAttr, uint32_t nAttrLength) {
  // With the usual value offset of 24 the attribute must have 64 bytes. The getters below read no
  // further than byte 36 of the value.
  return pAttr && nAttrLength >= uint32_t{GetResidentValueOffset(pAttr)} + 40;
}

// ---------------------------------------------------------------- $STANDARD_INFORMATION

uint32_t GetSIFileAttributes(const uint8_t* a) { return AttrReader(a).U32(kFixedValue + 32); }
// NTFS times are 64-bit counts of 100-nanosecond units and are returned unconverted.
int64_t GetSICreationTime(const uint8_t* a) { return AttrReader(a).I64(kFixedValue + 0); }
int64_t GetSIWriteTime(const uint8_t* a) { return AttrReader(a).I64(kFixedValue + 8); }
int64_t GetSIChangeTime(const uint8_t* a) { return AttrReader(a).I64(kFixedValue + 16); }
int64_t GetSIAccessTime(const uint8_t* a) { return AttrReader(a).I64(kFixedValue + 24); }

// ---------------------------------------------------------------- $FILE_NAME

uint64_t GetParentReference(const uint8_t* a) { return AttrReader(a).U64(kFixedValue) & 0xFFFFFFFFFFFFull; }
// The value opens with the parent directory's 8-byte file reference: six bytes of record number,
// then two of sequence number.
uint16_t GetParentSequence(const uint8_t* a) { return AttrReader(a).U16(kFixedValue + 6); }
// The parent reference moves the times eight bytes on from their places in $STANDARD_INFORMATION:
// creation is at 8 instead of 0, and access at 32 instead of 24.
int64_t GetFNCreationTime(const uint8_t* a) { return AttrReader(a).I64(kFixedValue + 8); }
int64_t GetFNWriteTime(const uint8_t* a) { return AttrReader(a).I64(kFixedValue + 16); }
int64_t GetFNAccessTime(const uint8_t* a) { return AttrReader(a).I64(kFixedValue + 32); }
// This copy of the size is kept with the name. NTFS does not refresh it with each change to the
// data, so it can lag behind the size in $DATA.
int64_t GetFNDataSize(const uint8_t* a) { return AttrReader(a).I64(kFixedValue + 48); }
uint32_t GetFNFlags(const uint8_t* a) { return AttrReader(a).U32(kFixedValue + 56); }
// NTFS marks directories with this bit in the $FILE_NAME flags; the record header has a flag of
// its own, read by IsDirectoryRecord.
bool IsFNDirectory(const uint8_t* a) { return GetFNFlags(a) & 0x10000000; }
bool IsFNReadOnly(const uint8_t* a) { return GetFNFlags(a) & 0x0001; }
bool IsFNEncrypted(const uint8_t* a) { return GetFNFlags(a) & 0x4000; }
uint32_t GetFileNameLength(const uint8_t* a) { return AttrReader(a).U8(kFixedValue + 64); }
// NTFS defines the namespaces 0 to 3; a larger value becomes 4.
uint32_t GetFileNameNamespace(const uint8_t* a) { return std::min<uint32_t>(AttrReader(a).U8(kFixedValue + 65), 4); }

std::u16string GetFileNameText(const uint8_t* a) {
  ByteReader r = AttrReader(a);
  const uint32_t units = r.U8(kFixedValue + 64);
  ByteReader name = r.Sub(kFixedValue + kFNNameOffset, 2ull * units);
  // Sized from the bytes Sub yields and not from the length byte, so the loop stays inside them.
  std::u16string text(name.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(name.U16(2 * i));
  return text;
}

// Compares exactly, letter case included. The lengths must agree first, so "$MFT" does not match
// "$MFTMirr", and a name cut off by the end of the attribute does not match either.
bool IsFileNameEqual(const uint8_t* a, const char16_t* name) {
  if (!a || !name) return false;
  const std::u16string_view wanted(name);
  ByteReader r = AttrReader(a);
  const uint32_t units = r.U8(kFixedValue + 64);
  if (units != wanted.size()) return false;
  ByteReader text = r.Sub(kFixedValue + kFNNameOffset, 2ull * units);
  if (text.size() != 2ull * units) return false;
  for (uint32_t i = 0; i < units; ++i) {
    if (text.U16(2ull * i) != wanted[i]) return false;
  }
  return true;
}

bool IsValidFileNameText(const char16_t* pName, int nLength) {
  // An empty name passes, and so does text behind an embedded zero, where the loop below stops.
  if (nLength <= 0) return true;
  if (!pName) return false;
  for (int i = 0; i < nLength && pName[i] != 0; ++i) {
    if (pName[i] == u'/') return false;
  }
  return true;
}

bool IsValidFileNameAttribute(const uint8_t* pAttr, uint32_t nRemaining) {
  // Has to come first: it proves the length that bounds the reader on the next line.
  if (!IsValidAttribute(pAttr, nRemaining)) return false;
  ByteReader r(pAttr, GetAttributeLength(pAttr));
  // A $FILE_NAME is always resident; its name must lie inside the attribute.
  if (r.U32(0) != kNtfsAttrFileName || r.U8(8) != 0) return false;
  // For "$Volume", 7 units, the attribute must reach byte 24 + 66 + 14 = 104.
  const uint32_t units = r.U8(kFixedValue + 64);
  // The text itself is not judged: a name another system wrote ('/' included) is cleaned where
  // it becomes a file name, and the record stays.
  return r.Has(kFixedValue + kFNNameOffset, 2ull * units);
}

// ---------------------------------------------------------------- the record view

CNTFSFileRecord::CNTFSFileRecord(uint8_t* pRecord, int32_t nSize, bool bCopy) {
  if (!pRecord || nSize < 0) return;
  const uint32_t size = static_cast<uint32_t>(nSize);
  // A refused record leaves m_record unset, which is how the methods below recognise an invalid
  // view. The check writes to pRecord and restores it, so that memory must be writable even when a
  // copy is asked for.
  if (!IsValidFileRecord(pRecord, size)) return;
  if (bCopy) {
    m_copy.reset(new uint8_t[size]);
    std::memcpy(m_copy.get(), pRecord, size);
    m_record = m_copy.get();
  } else {
    m_record = pRecord;
  }
  m_size = GetRecordExtent(m_record, size);
  // Without bCopy the caller's own bytes stay fixed up until the view is destroyed, so they must
  // outlive it and should not be stored or given to a second view meanwhile. For a torn record
  // this is false, and the view shows the bytes as they lie.
  m_fixupsApplied = ApplyFixups(m_record, m_size);
}

CNTFSFileRecord::~CNTFSFileRecord() {
  // Only a record that this view fixed up is restored; doing it to a torn one would overwrite the
  // saved bytes in its array.
  if (m_record && m_fixupsApplied) UndoFixups(m_record, m_size);
}

const uint8_t* CNTFSFileRecord::FindAttribute(uint32_t nType, uint32_t nIndex) const {
  // The result points into the view's record, so it must not be used after the view is gone: a
  // private copy is freed then, and a shared record gets its stored bytes back.
  return m_record ? ::FindAttribute(m_record, m_size, nType, nIndex) : nullptr;
}
bool CNTFSFileRecord::IsExtensionRecord() const { return m_record && ::IsExtensionRecord(m_record, m_size); }
bool CNTFSFileRecord::IsDirectory() const { return m_record && IsDirectoryRecord(m_record, m_size); }
bool CNTFSFileRecord::IsInUse() const { return m_record && IsRecordInUse(m_record, m_size); }
int64_t CNTFSFileRecord::GetLogFileSequenceNumber() const {
  return m_record ? ::GetLogFileSequenceNumber(m_record, m_size) : 0;
}
bool CNTFSFileRecord::HasRecordNumber() const { return m_record && ::HasRecordNumber(m_record, m_size); }
uint32_t CNTFSFileRecord::GetRecordNumber() const { return m_record ? ::GetRecordNumber(m_record, m_size) : 0; }
uint16_t CNTFSFileRecord::GetSequenceNumber() const { return m_record ? ::GetSequenceNumber(m_record, m_size) : 0; }

// ---------------------------------------------------------------- system files

uint32_t GetSystemFileNumber(const CNTFSFileRecord& view) {
  // 0xFFFFFFFF stands for no match because 0 is the number of $MFT. The verdict comes from the
  // first $FILE_NAME alone; the record's own number is not consulted.
  if (!view.IsValid() || view.IsExtensionRecord()) return 0xFFFFFFFF;
  const uint8_t* name = view.FindAttribute(kNtfsAttrFileName, 0);
  if (!name) return 0xFFFFFFFF;
  for (const NTFSSystemFile& row : g_NTFSSystemFiles) {
    if (IsFileNameEqual(name, row.name)) return row.number;
  }
  return 0xFFFFFFFF;
}

bool IsHiddenSystemFile(const CNTFSFileRecord& view) {
  if (GetSystemFileNumber(view) == 0xFFFFFFFF) return false;
  const uint8_t* si = view.FindAttribute(kNtfsAttrStandardInformation, 0);
  if (!si) return false;
  const uint32_t bits = GetSIFileAttributes(si);
  // 0x04 is the system bit and 0x02 the hidden bit. Both are required, so an ordinary file that
  // merely has a system file's name is not taken for one.
  return (bits & 0x04) && (bits & 0x02);
}

bool IsSystemFileNamed(const CNTFSFileRecord& view, const char16_t* name) {
  if (!view.IsValid()) return false;
  const uint8_t* si = view.FindAttribute(kNtfsAttrStandardInformation, 0);
  if (!si || (GetSIFileAttributes(si) & 0x06) != 0x06) return false;
  // Only the first $FILE_NAME counts. When there is none, IsFileNameEqual gets null and answers
  // false.
  return IsFileNameEqual(view.FindAttribute(kNtfsAttrFileName, 0), name);
}

bool IsSystemFileNamed(uint8_t* pRecord, uint32_t nSize, const char16_t* name) {
  // The view takes a signed size and refuses a negative one, hence the clamp. pRecord is fixed up
  // while the view lives and is back as stored on return.
  CNTFSFileRecord view(pRecord, static_cast<int32_t>(std::min<uint32_t>(nSize, INT32_MAX)), false);
  return IsSystemFileNamed(view, name);
}

bool IsVolumeRecord(uint8_t* p, uint32_t n) { return IsSystemFileNamed(p, n, u"$Volume"); }
bool IsMFTRecord(uint8_t* p, uint32_t n) { return IsSystemFileNamed(p, n, u"$MFT"); }
bool IsMFTMirrRecord(uint8_t* p, uint32_t n) { return IsSystemFileNamed(p, n, u"$MFTMirr"); }
bool IsLogFileRecord(uint8_t* p, uint32_t n) { return IsSystemFileNamed(p, n, u"$LogFile"); }
bool IsBitmapRecord(uint8_t* p, uint32_t n) { return IsSystemFileNamed(p, n, u"$Bitmap"); }
bool IsAttrDefRecord(uint8_t* p, uint32_t n) { return IsSystemFileNamed(p, n, u"$AttrDef"); }
bool IsUpCaseRecord(uint8_t* p, uint32_t n) { return IsSystemFileNamed(p, n, u"$UpCase"); }

bool IsFolderWithIndexAllocation(uint8_t* pRecord, uint32_t nSize) {
  CNTFSFileRecord view(pRecord, static_cast<int32_t>(std::min<uint32_t>(nSize, INT32_MAX)), false);
  if (!view.IsValid() || !view.IsDirectory()) return false;
  const uint8_t* a = view.FindAttribute(kNtfsAttrIndexAllocation, 0);
  // A folder gets $INDEX_ALLOCATION once its index outgrows $INDEX_ROOT, so a small folder without
  // one gives false.
  return a && !IsResidentAttribute(a);
}

// ---------------------------------------------------------------- runs and cluster size

bool LoadAttributeExtents(const uint8_t* pAttr, CNTFSExtentList* pList) {
  if (!pAttr || !pList || IsResidentAttribute(pAttr)) return false;
  return pList->Decode(GetMappingPairs(pAttr), GetMappingPairsLength(pAttr));
}

int64_t GetAttributeClusterCount(const uint8_t* pAttr) {
  // -1 sets a missing or resident attribute apart from one that has no clusters.
  if (!pAttr || IsResidentAttribute(pAttr)) return -1;
  return GetMappingPairsClusterCount(GetMappingPairs(pAttr), GetMappingPairsLength(pAttr));
}

void AppendAttributeExtents(const uint8_t* pAttr, uint64_t* pDataSize, uint64_t* pStartVCN, CNTFSExtentList* pList) {
  // The bound passed here is the attribute's own length, so this tests its inner consistency and
  // not whether it fits its record. On this return and the next, the outputs keep the values they
  // had; a caller that needs defaults sets them beforehand, as GetDataExtents does.
  if (!pAttr || IsNamedAttribute(pAttr) || !IsValidAttribute(pAttr, GetAttributeLength(pAttr))) return;
  // A resident attribute has no run fields to read.
  if (IsResidentAttribute(pAttr)) return;
  const int64_t startVCN = GetStartingVCN(pAttr);
  // Set before the runs are checked, so the caller learns the start even when the runs are refused
  // and the data size becomes 0.
  if (pStartVCN) *pStartVCN = static_cast<uint64_t>(startVCN);
  const uint8_t* pairs = GetMappingPairs(pAttr);
  const uint32_t length = GetMappingPairsLength(pAttr);
  if (pairs && length >= 1 && ValidateMappingPairs(pairs, length)) {
    if (pList) pList->AppendDecoded(pairs, length, static_cast<uint64_t>(startVCN));
    if (pDataSize) *pDataSize = static_cast<uint64_t>(GetDataSize(pAttr));
  } else if (pDataSize) {
    *pDataSize = 0;
  }
}

// Collects the runs of the unnamed $DATA pieces in record order and skips named streams. A
// resident $DATA gives false, as it has no runs. A record without unnamed $DATA gives true with
// nothing added, so callers must still look at the list. After false, the list may hold pieces
// appended before the failure.
bool GetDataExtents(const CNTFSFileRecord& view, CNTFSExtentList* pList, bool bCheckLength, uint64_t* pDataSize) {
  if (!view.IsValid()) return false;
  for (uint32_t k = 0;; ++k) {
    const uint8_t* a = view.FindAttribute(kNtfsAttrData, k);
    if (!a) return true;
    if (GetAttributeLength(a) < 1) return false;
    if (IsNamedAttribute(a)) continue;
    if (IsResidentAttribute(a)) return false;
    // A piece from VCN 0 to 15 must have runs that add up to 15 - 0 + 1 = 16 clusters. Compressed
    // attributes are exempt. The span is computed in 128 bits because damaged VCNs could overflow
    // 64.
    if (bCheckLength && !IsCompressedAttribute(a)) {
      const int64_t clusters = GetAttributeClusterCount(a);
      const __int128 span = static_cast<__int128>(GetLastVCN(a)) - GetStartingVCN(a) + 1;
      if (clusters < 0 || span != clusters) return false;
    }
    uint64_t dataSize = 0;
    uint64_t startVCN = 0;
    AppendAttributeExtents(a, &dataSize, &startVCN, pList);
    // Only the first piece supplies the size; later pieces must not replace it with their own
    // field.
    if (startVCN == 0 && pDataSize) *pDataSize = dataSize;
  }
}

bool GetDataExtents(uint8_t* pRecord, uint32_t nSize, CNTFSExtentList* pList, bool bCheckLength, uint64_t* pDataSize) {
  CNTFSFileRecord view(pRecord, static_cast<int32_t>(std::min<uint32_t>(nSize, INT32_MAX)), false);
  return GetDataExtents(view, pList, bCheckLength, pDataSize);
}

uint8_t EstimateSectorsPerCluster(int64_t nBytes, int64_t nClusters) {
  if (nBytes <= 0 || nClusters <= 0) return 0;
  const uint32_t s =
      (g_NTFSSearchSectorSize != 0 && g_NTFSSearchSectorSize % 512 == 0) ? g_NTFSSearchSectorSize : 512;
  // The average sectors per cluster, rounded up below to a power of two: 10000 bytes in 3 clusters
  // of 512-byte sectors give 6.51, then 7, then 8. Slack in the last cluster pulls the result
  // down, so small files say little: 100 bytes in one cluster give 1.
  const double v = static_cast<double>(nBytes) / static_cast<double>(nClusters) / s;
  // The limit of 128 also makes sure that the final power of two fits in the returned byte.
  if (!(v <= 128.0)) return 0;
  const uint32_t c = static_cast<uint32_t>(v) + (v > static_cast<uint32_t>(v) ? 1 : 0);
  if (c == 0) return 0;
  uint32_t p = 1;
  while (p < c) p <<= 1;
  return static_cast<uint8_t>(p);
}

uint8_t EstimateSectorsPerClusterOfAttribute(const uint8_t* pAttr) {
  if (!pAttr || IsResidentAttribute(pAttr)) return 0;
  // Goes by the initialized size, while GetSectorsPerClusterOfRecord goes by the data size, so the
  // two can differ for a file that is not fully initialized.
  const int64_t bytes = GetInitializedSize(pAttr);
  const int64_t clusters = GetAttributeClusterCount(pAttr);
  if (bytes <= 0 || clusters <= 0) return 0;
  return EstimateSectorsPerCluster(bytes, clusters);
}

bool GetSectorsPerClusterOfRecord(const CNTFSFileRecord& view, uint8_t* pOut) {
  CNTFSExtentList extents;
  uint64_t dataSize = 0;
  if (!GetDataExtents(view, &extents, true, &dataSize)) {
    if (pOut) *pOut = 0;
    return false;
  }
  // A true result can come with *pOut 0: a record without unnamed $DATA has a data size of 0, from
  // which nothing can be estimated.
  if (pOut) *pOut = EstimateSectorsPerCluster(static_cast<int64_t>(dataSize), extents.GetTotalLength());
  return true;
}

bool GetSectorsPerClusterOfRecord(uint8_t* pRecord, uint32_t nSize, uint8_t* pOut) {
  CNTFSFileRecord view(pRecord, static_cast<int32_t>(std::min<uint32_t>(nSize, INT32_MAX)), false);
  if (!view.IsValid()) {
    if (pOut) *pOut = 0;
    return false;
  }
  return GetSectorsPerClusterOfRecord(view, pOut);
}

// ---------------------------------------------------------------- device reads

bool ReadDeviceBytes(IStorageDevice* pDevice, uint64_t nOffset, uint8_t* pOut, uint32_t nBytes) {
  if (!pDevice || !pOut) return false;
  if (nBytes == 0) return true;
  const uint32_t sectorSize = pDevice->GetSectorSize();
  if (sectorSize == 0) return false;
  // The range is widened to whole sectors: with 4096-byte sectors, offset 5120 and 1024 bytes,
  // first is 1, skip is 1024 and count is (1024 + 1024 + 4095) / 4096 = 1.
  const uint64_t first = nOffset / sectorSize;
  const uint64_t skip = nOffset % sectorSize;
  const uint64_t count = (skip + nBytes + sectorSize - 1) / sectorSize;
  // Keeps first + count within the signed sector numbers that ReadSectors takes.
  if (first > static_cast<uint64_t>(INT64_MAX) - count) return false;
  std::vector<uint8_t> sectors(count * sectorSize, 0);
  // pOut is written only after the whole read has succeeded. ReadNonResidentValue relies on this
  // to keep zeros where a read fails.
  if (!pDevice->ReadSectors(sectors.data(), static_cast<int64_t>(first), static_cast<int64_t>(count))) return false;
  std::memcpy(pOut, sectors.data() + skip, nBytes);
  return true;
}

// ---------------------------------------------------------------- extension records

CNTFSExtensionRecord::CNTFSExtensionRecord(IStorageDevice* pDevice, int64_t nSector, uint64_t nRecordNumber,
                                           uint32_t nRecordSize, int64_t nBaseNumber, uint16_t nBaseSequence,
                                           bool bBaseInUse)
    : m_device(pDevice),
      m_sector(nSector),
      m_number(nRecordNumber & 0xFFFFFFFFFFFFull),
      m_size(nRecordSize),
      m_baseNumber(nBaseNumber),
      m_baseSequence(nBaseSequence),
      m_baseInUse(bBaseInUse) {}

// Reads the record on the first call and remembers the outcome. m_read is set before any test, so
// a failure is not retried and later calls return null at once. The result belongs to this object
// and lasts as long as it does.
const uint8_t* CNTFSExtensionRecord::GetRecord() {
  if (m_read) return m_buffer.get();
  m_read = true;
  if (!m_device || m_sector < 0 || m_size < kNTFSMinRecordSize || m_size > kNTFSMaxRecordSize) return nullptr;
  const uint32_t sectorSize = m_device->GetSectorSize();
  if (sectorSize == 0 || static_cast<uint64_t>(m_sector) > UINT64_MAX / sectorSize) return nullptr;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[m_size]());
  if (!ReadDeviceBytes(m_device, static_cast<uint64_t>(m_sector) * sectorSize, buffer.get(), m_size)) return nullptr;
  uint8_t* rec = buffer.get();
  // The record is still as stored after this check. The fields compared below lie in its first 48
  // bytes, which fix-ups do not touch.
  if (!IsValidFileRecord(rec, m_size) || !IsExtensionRecord(rec, m_size)) return nullptr;
  // A negative base number means that it is unknown, and the comparison is skipped.
  if (m_baseNumber >= 0 && GetBaseRecordReference(rec, m_size) != static_cast<uint64_t>(m_baseNumber)) return nullptr;
  // Catches a sector that now holds some other record; older records that carry no number pass.
  if (::HasRecordNumber(rec, m_size) && ::GetRecordNumber(rec, m_size) != m_number) return nullptr;
  // The base's sequence number rises when the base record is freed, while its extensions keep the
  // reference they were given; a deleted base therefore matches its previous number as well.
  const uint16_t seq = GetBaseRecordSequence(rec, m_size);
  bool sequenceOk = seq == m_baseSequence;
  if (!sequenceOk && !m_baseInUse) {
    // Sequence numbers skip 0, so the one before 1 is 0xFFFF. A deleted base now at 6 accepts
    // extensions that name 6 or 5, while a base in use accepts only 6.
    const uint16_t previous = m_baseSequence == 1 ? 0xFFFF : static_cast<uint16_t>(m_baseSequence - 1);
    sequenceOk = seq == previous;
  }
  if (!sequenceOk) return nullptr;
  // The result is not needed: a torn record is kept as it lies, as in CNTFSFileRecord.
  ApplyFixups(rec, m_size);
  m_buffer = std::move(buffer);
  return m_buffer.get();
}

CNTFSFileRecordSet::CNTFSFileRecordSet(const uint8_t* pRecord, uint32_t nSize, uint64_t nSector,
                                       IStorageDevice* pDevice, const std::vector<ExtensionRecordRef>* pRefs,
                                       int64_t nBaseNumber)
    : m_sector(nSector), m_device(pDevice) {
  if (!pRecord || nSize < kNTFSMinRecordSize) return;
  // The set works on its own copy, which stays fixed up for the set's whole life, so pRecord is
  // not written to. A refused record leaves m_record null, and FindAttribute then returns null.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[nSize]);
  std::memcpy(copy.get(), pRecord, nSize);
  if (!IsValidFileRecord(copy.get(), nSize)) return;
  ApplyFixups(copy.get(), nSize);
  m_size = GetRecordExtent(copy.get(), nSize);
  m_record = std::move(copy);
  // The number in the record wins over the caller's, which serves only records that carry none.
  m_baseNumber = HasRecordNumber(m_record.get(), m_size) ? GetRecordNumber(m_record.get(), m_size) : nBaseNumber;
  if (!pRefs) return;
  const uint16_t sequence = GetSequenceNumber(m_record.get(), m_size);
  const bool inUse = IsRecordInUse(m_record.get(), m_size);
  for (const ExtensionRecordRef& ref : *pRefs) {
    // Nothing is read here: an extension is read when FindAttribute first reaches it. One whose
    // sector is still -1 yields no record.
    m_extensions.push_back(std::make_unique<CNTFSExtensionRecord>(pDevice, ref.sector, ref.recordNumber, m_size,
                                                                  m_baseNumber, sequence, inUse));
  }
}

CNTFSFileRecordSet::~CNTFSFileRecordSet() = default;

bool CNTFSFileRecordSet::IsInUse() const { return m_record && IsRecordInUse(m_record.get(), m_size); }

const uint8_t* CNTFSFileRecordSet::FindAttribute(uint32_t nType, uint32_t nIndex, uint32_t* pOffset,
                                                 uint64_t* pRecordSector, uint32_t* pRecordSize) {
  if (!m_record) return nullptr;
  auto found = [&](const uint8_t* rec, uint32_t size, const uint8_t* a, uint64_t sector) {
    // The offset is relative to the record that holds the attribute, which may be an extension, so
    // it is to be used together with the sector and size returned beside it.
    if (pOffset) *pOffset = static_cast<uint32_t>(a - rec);
    if (pRecordSector) *pRecordSector = sector;
    if (pRecordSize) *pRecordSize = size;
    return a;
  };
  if (const uint8_t* a = ::FindAttribute(m_record.get(), m_size, nType, nIndex)) {
    return found(m_record.get(), m_size, a, m_sector);
  }
  // nIndex runs on from the base through the extensions in list order. With one $DATA in the base
  // and two in the first extension, index 2 gives k = 1 and n = 2, so the extension is asked for
  // index 2 - 1 = 1. The base lookup has failed, so nIndex is at least k.
  uint64_t k = CountAttributes(m_record.get(), m_size, nType);
  for (auto& ext : m_extensions) {
    const uint8_t* rec = ext->GetRecord();
    // An extension that cannot be used counts as having no attributes, so the indexes of those
    // after it move down.
    if (!rec) continue;
    const uint32_t n = CountAttributes(rec, ext->GetSize(), nType);
    if (nIndex < k + n) {
      const uint8_t* a = ::FindAttribute(rec, ext->GetSize(), nType, static_cast<uint32_t>(nIndex - k));
      return a ? found(rec, ext->GetSize(), a, static_cast<uint64_t>(ext->GetSector())) : nullptr;
    }
    k += n;
  }
  return nullptr;
}

void ReadNonResidentValue(const uint8_t* pPairs, uint32_t nPairsLength, uint8_t* pBuffer, uint32_t nBufferSize,
                          uint64_t nPartitionStart, uint32_t nSectorsPerCluster, IStorageDevice* pDevice) {
  if (!pBuffer) return;
  // Clearing first settles what the caller sees wherever nothing is read: sparse runs, failed
  // reads and space past the last run. No error is reported for any of them.
  std::memset(pBuffer, 0, nBufferSize);
  if (!pPairs || !pDevice || nSectorsPerCluster == 0) return;
  const uint64_t sectorSize = pDevice->GetSectorSize();
  if (sectorSize == 0) return;
  const uint64_t clusterBytes = sectorSize * nSectorsPerCluster;
  CNTFSExtentList extents;
  DecodeMappingPairs(pPairs, nPairsLength, &extents);
  uint64_t position = 0;
  for (uint32_t i = 0; i < extents.GetCount() && position < nBufferSize; ++i) {
    const NTFSExtent* e = extents.GetAt(i);
    if (e->length <= 0) continue;
    const uint64_t room = nBufferSize - position;
    const unsigned __int128 runBytes = static_cast<unsigned __int128>(e->length) * clusterBytes;
    // With 4096-byte clusters, a 6000-byte buffer and runs of 1 and 4 clusters, the first run
    // takes 4096 bytes and the second is cut to 6000 - 4096 = 1904.
    const uint32_t take = static_cast<uint32_t>(runBytes < room ? static_cast<uint64_t>(runBytes) : room);
    if (e->physicalStart >= 0) {
      // Sparse runs stay zero; a run whose position overflows is left zero too.
      const unsigned __int128 at =
          (static_cast<unsigned __int128>(nPartitionStart) +
           static_cast<unsigned __int128>(e->physicalStart) * nSectorsPerCluster) * sectorSize;
      if (at <= UINT64_MAX) ReadDeviceBytes(pDevice, static_cast<uint64_t>(at), pBuffer + position, take);
    }
    // Moves on for runs that were not read too, so that later runs land at their proper offsets.
    position += take;
  }
}

std::vector<ExtensionRecordRef> LoadAttributeListRecords(uint8_t* pRecord, uint32_t nSize, uint64_t nPartitionStart,
                                                         uint32_t nSectorsPerCluster, IStorageDevice* pDevice) {
  std::vector<ExtensionRecordRef> result;
  CNTFSFileRecord view(pRecord, static_cast<int32_t>(std::min<uint32_t>(nSize, INT32_MAX)), false);
  if (!view.IsValid()) return result;
  const uint8_t* list = view.FindAttribute(kNtfsAttrAttributeList, 0);
  if (!list) return result;
  std::vector<uint8_t> bytes;
  if (IsResidentAttribute(list)) {
    uint32_t length = 0;
    const uint8_t* value = GetResidentValue(list, &length);
    if (value) bytes.assign(value, value + length);
  } else {
    const uint32_t pairsLength = GetMappingPairsLength(list);
    const uint32_t initialized = static_cast<uint32_t>(GetInitializedSize(list));
    const uint32_t allocated = static_cast<uint32_t>(GetAllocatedSize(list));
    if (pairsLength == 0 || initialized == 0 || initialized > allocated) return result;
    // Limits the memory that a damaged allocated size can claim; entries beyond the limit are not
    // seen.
    const uint32_t bufferSize = std::min(allocated, kNTFSMaxAttributeListBytes);
    bytes.resize(bufferSize);
    ReadNonResidentValue(GetMappingPairs(list), pairsLength, bytes.data(), bufferSize, nPartitionStart,
                         nSectorsPerCluster, pDevice);
    // Bytes past the initialized size are not list content and must not be parsed as entries.
    bytes.resize(std::min(initialized, bufferSize));
  }
  ByteReader r(bytes.data(), bytes.size());
  std::unordered_set<uint64_t> seen;  // a damaged list may hold thousands of entries
  for (size_t offset = 0; offset < bytes.size();) {
    const uint32_t type = r.U32(offset);
    const uint32_t length = r.U16(offset + 4);
    // An entry ends at its length; one too short to hold its record reference ends the list.
    if (type == 0 || length == 0 || length < 24 || !r.Has(offset, length)) break;
    // Six bytes of the 8-byte file reference at offset 16 make the record number; the sequence
    // number at 22 is not kept. The reference ends at 16 + 8 = 24, hence the minimum entry length.
    const uint64_t number = r.U32(offset + 16) | (uint64_t{r.U16(offset + 20)} << 32);
    // A record is listed once for each attribute it holds, so repeats are dropped and the order of
    // first appearance stays. The sector is -1 until GetExtensionRecordLocations works it out.
    if (seen.insert(number).second) result.push_back(ExtensionRecordRef{-1, number});
    offset += length;
  }
  return result;
}

int64_t ComputeRecordSector(uint64_t nRecordNumber, uint32_t nSectorsPerCluster, uint64_t nPartitionStart,
                            const CNTFSExtentList* pMFTExtents, uint32_t nSectorsPerRecord) {
  if (!pMFTExtents || nSectorsPerCluster == 0) return -1;
  uint64_t o;
  // The record's offset within the $MFT, in sectors. With 2 sectors per record and 8 per cluster,
  // record 35 is at 70: VCN 8, rest 6. If that VCN maps to cluster 1000 on a volume starting at
  // sector 2048, the result is 2048 + 8000 + 6 = 10054.
  if (__builtin_mul_overflow(nRecordNumber, uint64_t{nSectorsPerRecord}, &o)) return -1;
  const uint64_t vcn = o / nSectorsPerCluster;
  const uint64_t rest = o % nSectorsPerCluster;
  // Only the record's first sector is located; whoever reads the record takes the rest as
  // following it on the device.
  const int64_t lcn = pMFTExtents->GetLCNOfVCN(vcn);
  if (lcn < 0) return -1;
  const unsigned __int128 sector =
      static_cast<unsigned __int128>(nPartitionStart) + static_cast<unsigned __int128>(lcn) * nSectorsPerCluster + rest;
  return sector > static_cast<unsigned __int128>(INT64_MAX) ? -1 : static_cast<int64_t>(sector);
}

std::vector<ExtensionRecordRef> GetExtensionRecordLocations(uint8_t* pRecord, uint32_t nSize, uint64_t nBaseSector,
                                                            uint32_t nSectorsPerCluster, uint64_t nPartitionStart,
                                                            IStorageDevice* pDevice, const CNTFSExtentList* pMFTExtents,
                                                            uint32_t nSectorsPerRecord) {
  std::vector<ExtensionRecordRef> refs =
      LoadAttributeListRecords(pRecord, nSize, nPartitionStart, nSectorsPerCluster, pDevice);
  std::vector<ExtensionRecordRef> located;
  for (ExtensionRecordRef& ref : refs) {
    ref.sector = ComputeRecordSector(ref.recordNumber, nSectorsPerCluster, nPartitionStart, pMFTExtents,
                                     nSectorsPerRecord);
    // The list also names the base record for the attributes it keeps itself, and comparing
    // sectors drops it. nBaseSector must therefore count from the start of the device, as the
    // computed sector does. Records that could not be placed are dropped as well.
    if (ref.sector >= 0 && static_cast<uint64_t>(ref.sector) != nBaseSector) located.push_back(ref);
  }
  return located;
}
