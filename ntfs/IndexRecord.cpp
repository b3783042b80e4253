/*
 * Tests directory index records and $INDEX_ROOT values in raw bytes and reads the parent
 * references out of them. IsValidIndexRecord runs the whole test in a fixed order: header, fix-ups
 * applied in place, entries, fix-ups undone. Entries have to be read between the last two steps,
 * because until then the last two bytes of a stride hold the sequence number and not the entry's
 * data. Nothing records whether fix-ups are applied, so a caller that applies them itself has to
 * keep track.
 */
#include "ntfs/IndexRecord.h"

#include <algorithm>
#include <cstring>

#include "base/ByteReader.h"
#include "ntfs/FileRecord.h"

using nvk::ByteReader;

namespace {

// The low 48 bits of a file reference are the record number, the top 16 its sequence number.
constexpr uint64_t kRefMask = 0xFFFFFFFFFFFFull;
// Cannot collide with a masked reference, which has its top 16 bits clear.
constexpr uint64_t kNoReference = ~uint64_t{0};

// Index entry fields (offsets from the entry's start; the key is a $FILE_NAME value at 0x10).
constexpr uint32_t kEntryLength = 0x08;
constexpr uint32_t kEntryFlags = 0x0C;
constexpr uint32_t kEntryParent = 0x10;
constexpr uint32_t kEntryAllocated = 0x38;
constexpr uint32_t kEntryDataSize = 0x40;
constexpr uint32_t kEntryNameLength = 0x50;
constexpr uint16_t kEntrySubNode = 0x0001;
constexpr uint16_t kEntryLast = 0x0002;

// Locates the update-sequence array: its first word is the sequence number, followed by one saved
// word per stride. A count of 9 gives 8 strides. The outputs are set only on success.
bool IndexFixupLayout(const uint8_t* pRecord, uint32_t nSize, uint32_t* pArray, uint32_t* pStrides) {
  ByteReader r(pRecord, nSize);
  if (!r.Has(0, 8)) return false;
  const uint32_t count = r.U16(6);
  // Keeps the last stride tail, at (count - 1) * 512 - 2, inside the record; a count of 0 would
  // wrap in the subtraction.
  if (count == 0 || count - 1 > nSize / 512) return false;
  const uint32_t array = r.U16(4);
  const uint64_t arrayEnd = array + 2ull * count;
  if (!r.Has(array, 2ull * count)) return false;
  // The array must end before byte 510, the first stride's tail, or applying the fix-ups would
  // overwrite the array itself.
  if (count > 1 && arrayEnd > 510) return false;
  *pArray = array;
  *pStrides = count - 1;
  return true;
}

// The entry area of an index record: from 24 + first-entry offset for the bytes in use, never
// past the record.
void EntryArea(const ByteReader& r, uint64_t* pStart, uint64_t* pEnd) {
  // The sums are 64-bit, so two 32-bit fields cannot wrap them. Only the end is cut to the record;
  // a start beyond it leaves start above end, which callers must treat as an empty area.
  const uint64_t start = 24ull + r.U32(0x18);
  const uint64_t end = start + r.U32(0x1C);
  *pStart = start;
  *pEnd = std::min<uint64_t>(end, r.size());
}

}  // namespace

bool HasINDXMagic(const uint8_t* pRecord, uint32_t nSize) { return ByteReader(pRecord, nSize).U32(0) == kNTFSIndexMagic; }

bool IsValidIndexRecordHeader(const uint8_t* pRecord, uint32_t nSize) {
  ByteReader r(pRecord, nSize);
  if (!r.Has(0, 0x28) || r.U32(0) != kNTFSIndexMagic) return false;
  const uint32_t allocated = r.U32(0x20);
  if (allocated > nSize) return false;
  if (r.U32(0x1C) > allocated) return false;
  const uint32_t count = r.U16(6);
  if (count > 16) return false;
  // A count of 0 wraps to a huge unsigned number here and is refused.
  if (static_cast<uint32_t>(count - 1) > nSize / 512) return false;
  // Example: 4056 bytes allocated and a first-entry offset of 40 make 4096, so 8 strides, which
  // calls for a count of 9.
  const uint64_t strides = (uint64_t{allocated} + r.U32(0x18)) / 512;
  if (static_cast<uint16_t>(count - 1) != static_cast<uint16_t>(strides)) return false;
  const uint32_t array = r.U16(4);
  // With at most 16 words, an array starting at 256 or below ends by byte 288, well before the
  // first stride tail.
  if (array < 40 || array > 256) return false;
  return r.Has(array, 2ull * count);
}

bool CheckIndexFixups(const uint8_t* pRecord, uint32_t nSize) {
  uint32_t array, strides;
  if (!IndexFixupLayout(pRecord, nSize, &array, &strides)) return false;
  ByteReader r(pRecord, nSize);
  const uint16_t usn = r.U16(array);
  for (uint32_t i = 0; i < strides; ++i) {
    if (r.U16((i + 1) * 512 - 2) != usn) return false;
  }
  return true;
}

bool ApplyIndexFixups(uint8_t* pRecord, uint32_t nSize) {
  // Every tail is compared before the first one is written, so a refused record is left unchanged.
  if (!CheckIndexFixups(pRecord, nSize)) return false;
  uint32_t array, strides;
  IndexFixupLayout(pRecord, nSize, &array, &strides);
  for (uint32_t i = 0; i < strides; ++i) std::memcpy(pRecord + (i + 1) * 512 - 2, pRecord + array + 2 * (i + 1), 2);
  return true;
}

// Call this only after a successful ApplyIndexFixups. Each tail goes back into the array before
// the sequence number replaces it, so changes made to those bytes in between are kept. On a record
// whose tails still hold the sequence number, the saved words would be lost.
void UndoIndexFixups(uint8_t* pRecord, uint32_t nSize) {
  uint32_t array, strides;
  if (!IndexFixupLayout(pRecord, nSize, &array, &strides)) return;
  for (uint32_t i = 0; i < strides; ++i) {
    uint8_t* end = pRecord + (i + 1) * 512 - 2;
    std::memcpy(pRecord + array + 2 * (i + 1), end, 2);
    std::memcpy(end, pRecord + array, 2);
  }
}

bool CheckIndexEntries(const uint8_t* pRecord, uint32_t nSize) {
  ByteReader r(pRecord, nSize);
  if (!r.Has(0, 0x28)) return false;
  uint64_t start, end;
  EntryArea(r, &start, &end);
  // Bounds the reads by the end of the entry area instead of the end of the buffer.
  ByteReader area = r.Sub(0, end);
  bool haveReference = false;
  uint64_t reference = 0;
  for (uint64_t pos = start; pos < end;) {
    if (!area.Has(pos, 16)) return false;
    const uint16_t flags = area.U16(pos + kEntryFlags);
    const uint32_t length = area.U16(pos + kEntryLength);
    if (flags & kEntryLast) return true;
    if (length == 0) return true;
    // Entries whose flags are exactly kEntrySubNode are stepped over without a look at their key.
    if (flags != kEntrySubNode) {
      // The key fields read here must lie inside the entry and the area.
      if (length < kEntryDataSize + 8 || !area.Has(pos, kEntryDataSize + 8)) return false;
      // The reference comes from the entry at the start of the area, which may be one that was
      // stepped over, hence its own bounds check.
      if (!haveReference) {
        if (!area.Has(start, kEntryParent + 8)) return false;
        reference = area.U64(start + kEntryParent);
        haveReference = true;
      }
      if (area.I64(pos + kEntryDataSize) > area.I64(pos + kEntryAllocated)) return false;
      if (area.U64(pos + kEntryParent) != reference) return false;  // number and sequence
    }
    pos += length;
  }
  return true;
}

// The buffer is altered while this runs, so it must be writable and not read by others meanwhile.
// Once the fix-ups are applied, both outcomes pass through the undo.
bool IsValidIndexRecord(uint8_t* pRecord, uint32_t nSize) {
  if (!IsValidIndexRecordHeader(pRecord, nSize)) return false;
  if (!ApplyIndexFixups(pRecord, nSize)) return false;
  const bool valid = CheckIndexEntries(pRecord, nSize);
  UndoIndexFixups(pRecord, nSize);
  return valid;
}

int64_t GetIndexRecordVCN(const uint8_t* pRecord, uint32_t nSize) { return ByteReader(pRecord, nSize).I64(0x10); }
int64_t GetIndexRecordLSN(const uint8_t* pRecord, uint32_t nSize) { return ByteReader(pRecord, nSize).I64(0x08); }

uint64_t GetIndexRecordParentReference(const uint8_t* pRecord, uint32_t nSize) {
  ByteReader r(pRecord, nSize);
  if (!r.Has(0, 0x28)) return kNoReference;
  // Entry offsets count from byte 24: a first-entry offset of 40 puts the entry at 64 and its
  // parent reference at 80.
  const uint64_t at = 24ull + r.U32(0x18) + kEntryParent;
  return r.Has(at, 8) ? (r.U64(at) & kRefMask) : kNoReference;
}

bool IsIndexEntrySizeConsistent(const uint8_t* pEntry, uint32_t nAvailable) {
  ByteReader r(pEntry, nAvailable);
  if (!r.Has(0, kEntryDataSize + 8)) return false;
  return r.I64(kEntryDataSize) <= r.I64(kEntryAllocated);
}

bool IsValidIndexRootAttribute(const uint8_t* pAttr) {
  if (!pAttr || !IsResidentAttribute(pAttr)) return false;
  uint32_t length = 0;
  const uint8_t* value = GetResidentValue(pAttr, &length);
  ByteReader v(value, length);
  if (!v.Has(0, 24)) return false;
  // The size at 20 counts from byte 16 of the value, so a 48-byte value allows at most 32.
  // Widening first keeps a huge size from wrapping past the test.
  return uint64_t{v.U32(20)} + 16 <= length;
}

// Walks the root's entries and returns the record number they agree on. A disagreement or an entry
// outside the value gives kNoReference, while an end marker or an implausible entry ends the walk
// with what was found so far. Unlike CheckIndexEntries, it compares without the sequence number.
uint64_t GetIndexRootParentReference(const uint8_t* pAttr) {
  if (!pAttr || !IsValidAttribute(pAttr, GetAttributeLength(pAttr)) || !IsValidIndexRootAttribute(pAttr)) {
    return kNoReference;
  }
  uint32_t length = 0;
  const uint8_t* value = GetResidentValue(pAttr, &length);
  ByteReader v(value, length);
  const uint64_t entries = 16ull + v.U32(16);
  const uint32_t inUse = v.U32(20);
  // Without this the unsigned inUse - 16 below would wrap and the walk would lose its limit.
  if (inUse < 16) return kNoReference;
  uint64_t result = kNoReference;
  for (uint64_t pos = 0; pos < inUse - 16;) {
    const uint64_t at = entries + pos;
    if (!v.Has(at, 16)) return kNoReference;
    const uint32_t entryLength = v.U16(at + kEntryLength);
    const uint16_t flags = v.U16(at + kEntryFlags);
    if (entryLength == 0 || flags == kEntryLast) return result;
    // The entry must reach through its name-length byte, 81 bytes in all, before its key is read.
    if (entryLength < kEntryNameLength + 1 || !v.Has(at, kEntryNameLength + 1)) return kNoReference;
    if (flags != kEntrySubNode) {
      if (v.U8(at + kEntryNameLength) == 0) return result;
      if (v.I64(at + kEntryDataSize) > v.I64(at + kEntryAllocated)) return result;
    }
    const uint64_t parent = v.U64(at + kEntryParent) & kRefMask;
    if (result == kNoReference) {
      result = parent;
    } else if (parent != result) {
      return kNoReference;
    }
    pos += entryLength;
  }
  return result;
}

bool IsSectorOfCluster(uint64_t nSector, uint64_t nCluster, uint64_t nPartitionStart, uint32_t nSectorsPerCluster) {
  // Guards the division by zero and the unsigned subtraction below.
  if (nSectorsPerCluster == 0 || nSector < nPartitionStart) return false;
  const uint64_t d = nSector - nPartitionStart;
  // With a partition start of 2048 and 8 sectors per cluster, sector 2128 is 80 sectors in and so
  // the first of cluster 10; sector 2129 starts no cluster.
  return d % nSectorsPerCluster == 0 && d / nSectorsPerCluster == nCluster;
}
