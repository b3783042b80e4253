// NTFS structures one by one, without a volume around them: the input cut into FILE records
// (fix-ups, the attribute walk, every attribute's getters, mapping pairs, the attribute list and
// the record set it joins), into INDX records (fix-ups and entries), and taken whole as mapping
// pairs. Each piece sits alone in a heap buffer of its own size.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/engine/EngineFuzzDrivers.h"
#include "fuzz/engine/InputDevice.h"
#include "ntfs/FileRecord.h"
#include "ntfs/IndexRecord.h"
#include "ntfs/MappingPairs.h"

namespace nvk::fuzz {

namespace {

// WalkFileRecord looks up just these types, in the single record and again in the joined set, so
// an attribute of another type does not reach WalkAttribute.
constexpr uint32_t kAttributeTypes[] = {kNtfsAttrStandardInformation, kNtfsAttrAttributeList, kNtfsAttrFileName,
                                        kNtfsAttrVolumeName,          kNtfsAttrData,          kNtfsAttrIndexRoot,
                                        kNtfsAttrIndexAllocation,     0x100};

// The allocation has exactly the piece's size, so a memory checker can notice a read one byte past
// it, which inside the larger input would go unseen. Copying also leaves the input unchanged for
// later pieces that overlap this one.
std::unique_ptr<uint8_t[]> Piece(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[size]);
  std::memcpy(p.get(), data, size);
  return p;
}

void WalkAttribute(const uint8_t* attr) {
  (void)GetAttributeType(attr);
  (void)GetAttributeLength(attr);
  (void)GetAttributeFlags(attr);
  if (IsResidentAttribute(attr)) {
    uint32_t length = 0;
    const uint8_t* value = GetResidentValue(attr, &length);
    // volatile keeps the compiler from dropping the reads. Touching the first and last byte tests
    // that the whole reported value lies inside the record.
    volatile uint8_t sink = 0;
    // A length of 0 must be excluded, since length - 1 would wrap to 4294967295.
    if (value != nullptr && length > 0) sink = sink ^ value[0] ^ value[length - 1];
    if (GetAttributeType(attr) == kNtfsAttrFileName) {
      (void)GetFileNameText(attr);
      (void)GetParentReference(attr);
      (void)IsFNDirectory(attr);
    }
    if (GetAttributeType(attr) == kNtfsAttrIndexRoot) {
      (void)IsValidIndexRootAttribute(attr);
      (void)GetIndexRootParentReference(attr);
    }
    return;
  }
  (void)GetStartingVCN(attr);
  (void)GetLastVCN(attr);
  (void)GetDataSize(attr);
  const uint8_t* pairs = GetMappingPairs(attr);
  if (pairs == nullptr) return;
  const uint32_t pairsLength = GetMappingPairsLength(attr);
  CNTFSExtentList runs;
  // The list is queried only after a successful decode, whereas the cluster count below works on
  // the raw pairs and is asked either way.
  if (runs.Decode(pairs, pairsLength)) {
    (void)runs.GetTotalLength();
    (void)runs.GetLCNOfVCN(0);
  }
  (void)GetMappingPairsClusterCount(pairs, pairsLength);
}

void WalkFileRecord(const uint8_t* data, uint32_t size, IStorageDevice* device) {
  std::unique_ptr<uint8_t[]> record = Piece(data, size);
  (void)IsValidFileRecordHeader(record.get(), size);
  // The attribute walk needs a record that passed validation; the header check above is only
  // exercised and its result ignored.
  if (!IsValidFileRecord(record.get(), size)) return;
  (void)ValidateAttributes(record.get(), size);
  (void)GetRecordNumber(record.get(), size);
  (void)GetBaseRecordReference(record.get(), size);
  for (uint32_t type : kAttributeTypes) {
    // The index i picks the next attribute of the same type, up to eight, and the first null ends
    // the type.
    for (uint32_t i = 0; i < 8; ++i) {
      const uint8_t* attr = FindAttribute(record.get(), size, type, i);
      if (attr == nullptr) break;
      WalkAttribute(attr);
    }
  }
  if (HasAttributeList(record.get(), size)) {
    const std::vector<ExtensionRecordRef> refs = LoadAttributeListRecords(record.get(), size, 0, 1, device);
    // The set receives a pointer to refs, which is declared first and therefore outlives it.
    CNTFSFileRecordSet set(record.get(), size, 0, device, &refs);
    if (set.IsValid()) {
      for (uint32_t type : kAttributeTypes) {
        uint32_t offset = 0;
        uint64_t sector = 0;
        const uint8_t* attr = set.FindAttribute(type, 0, &offset, &sector);
        if (attr != nullptr) WalkAttribute(attr);
      }
    }
  }
}

void WalkIndexRecord(const uint8_t* data, uint32_t size) {
  std::unique_ptr<uint8_t[]> record = Piece(data, size);
  (void)IsValidIndexRecordHeader(record.get(), size);
  (void)CheckIndexEntries(record.get(), size);
  (void)IsValidIndexRecord(record.get(), size);
  // The entries were already checked on the bytes as they came; they are checked again here
  // because the fix-ups change the record.
  if (ApplyIndexFixups(record.get(), size)) {
    (void)CheckIndexEntries(record.get(), size);
    (void)GetIndexRecordParentReference(record.get(), size);
  }
}

}  // namespace

int FuzzNtfsRecords(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Extension records named by an attribute list are looked up on the input as a volume.
  InputDevice device(data, size, 512, 0);
  constexpr size_t kMaxPieces = 64;
  // Steps of 1024 with pieces of up to 4096 bytes make the pieces overlap. An input of 5000 bytes
  // gives pieces of 4096, 3976, 2952, 1928 and 904 bytes. The piece limit keeps the starts within
  // the first 64 KiB and bounds the time spent on a large input.
  for (size_t at = 0, n = 0; at < size && n < kMaxPieces; at += 1024, ++n) {
    WalkFileRecord(data + at, uint32_t(std::min<size_t>(size - at, 4096)), &device);
  }
  // Index records do not overlap: 5000 bytes give pieces of 4096 and 904. A quarter of the pieces
  // at four times the step covers the same 64 KiB.
  for (size_t at = 0, n = 0; at < size && n < kMaxPieces / 4; at += 4096, ++n) {
    WalkIndexRecord(data + at, uint32_t(std::min<size_t>(size - at, 4096)));
  }
  const size_t pairs = std::min<size_t>(size, 4096);
  std::unique_ptr<uint8_t[]> raw = Piece(data, pairs);
  (void)ValidateMappingPairs(raw.get(), pairs, 1 << 20);
  CNTFSExtentList runs;
  // Unlike in WalkAttribute, the result is not tested, so the total below is also taken from a
  // list whose decoding failed.
  DecodeMappingPairs(raw.get(), pairs, &runs);
  (void)runs.GetTotalLength();
  return 0;
}

}  // namespace nvk::fuzz
