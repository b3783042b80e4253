/*
 * Turns a partition record into a fixed byte layout and back, and decides whether a partition
 * present now is the stored one. The pack and unpack functions handle the bytes; the block
 * functions frame them in the store, followed by one fingerprint per counted extent, and keep the
 * selection keys in a block of their own. Kind 0 means a record with disk extents, while another
 * kind carries an image path instead. Readers must take the bytes in exactly the order the writers
 * put them.
 */
#include "app/core/ScanResultRecord.h"

#include <algorithm>
#include <cstring>

#include "base/ByteReader.h"
#include "storage/DiskDevice.h"
#include "storage/SurveyVolumeRecord.h"

namespace nvk::app {
namespace {

constexpr size_t kOffKind = 0;
constexpr size_t kOffDevice = 4;
constexpr size_t kOffDynamic = 8;
constexpr size_t kOffFsType = 12;
constexpr size_t kOffDrive = 16;
constexpr size_t kOffLabel = 17;
constexpr size_t kLabelBytes = 100;
constexpr size_t kOff117 = 117;
constexpr size_t kOffUsb = 121;
constexpr size_t kOffExtents = 125;
// Two 8-byte sector values and a 4-byte disk index. With 32 slots the table ends at 125 + 32 * 20
// = 765, where the disk text begins.
constexpr size_t kExtentBytes = 20;
constexpr size_t kOffDiskText = 765;
constexpr size_t kDiskTextBytes = 50;

// At most `room` bytes of text, cut where no UTF-8 sequence is split.
size_t Utf8Cut(const char* text, size_t length, size_t room) {
  if (length <= room) return length;
  // text[cut] is the first byte left out; while it is a continuation byte the cut would split a
  // character. For "aé" (61 C3 A9) and room 2, the cut moves from 2 to 1 and only "a" stays.
  size_t cut = room;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Text of a fixed field: up to its terminator or the field's end; `terminated` tells which.
std::string FieldText(const uint8_t* at, size_t width, bool* terminated = nullptr) {
  const void* nul = std::memchr(at, 0, width);
  size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - at) : width;
  if (terminated) *terminated = nul != nullptr;
  return std::string(reinterpret_cast<const char*>(at), n);
}

// One byte of the width is kept for the terminator, so the 100-byte label holds at most 99 bytes
// of text. Bytes after the terminator are not touched; the caller passes a zeroed buffer.
void PutText(uint8_t* at, size_t width, const char* text, size_t length) {
  size_t n = Utf8Cut(text, length, width - 1);
  std::memcpy(at, text, n);
  at[n] = 0;
}

// Shifted by one because index 0 marks an unused slot for StoredExtentCount: disk 0 is stored as
// 1, disk 3 as 4. A negative number is stored as 1 too.
uint32_t DiskIndexOf(const CDiskDevice* disk) {
  int32_t n = disk->GetDiskNumber();
  return n >= 0 ? static_cast<uint32_t>(n) + 1 : 1;
}

}  // namespace

// The stored names differ from the live ones: record.reserved is read back as kind, record.kind as
// dynamic and record.spare as reserved117. Keep this mapping in step with UnpackPartitionRecord
// and MatchesStoredPartition.
StoredRecordBytes PackPartitionRecord(const SurveyVolumeRecord& record,
                                      const std::string& imagePath) {
  StoredRecordBytes b{};
  PutLE(&b[kOffKind], record.reserved, 4);
  PutLE(&b[kOffDevice], 0, 4);
  PutLE(&b[kOffDynamic], record.kind, 4);
  PutLE(&b[kOffFsType], static_cast<uint32_t>(record.fileSystemType), 4);
  b[kOffDrive] = 0;
  PutText(&b[kOffLabel], kLabelBytes, record.label, strnlen(record.label, sizeof record.label));
  PutLE(&b[kOff117], record.spare, 4);
  PutLE(&b[kOffUsb], record.isUsb, 4);
  if (record.reserved == 0) {
    for (size_t i = 0; i < kStoredExtentSlots; ++i) {
      const PartitionExtent& e = record.extents[i];
      if (!e.disk) break;
      uint8_t* at = &b[kOffExtents + i * kExtentBytes];
      PutLE(at, e.startSector, 8);
      PutLE(at + 8, e.sectorCount, 8);
      PutLE(at + 16, DiskIndexOf(e.disk), 4);
    }
  }
  PutText(&b[kOffDiskText], kDiskTextBytes, record.diskText,
          strnlen(record.diskText, sizeof record.diskText));
  if (record.reserved != 0) {
    // The path overlays the extents of a disk record; the disk text after it is kept only when
    // the path leaves it room.
    const size_t room = kStoredRecordBytes - kStoredImagePathOffset;
    // The last byte stays zero, since UnpackPartitionRecord refuses a path without a terminator. A
    // longer path is shortened without an error.
    size_t n = Utf8Cut(imagePath.data(), imagePath.size(), room - 1);
    std::memset(&b[kStoredImagePathOffset], 0, room);
    std::memcpy(&b[kStoredImagePathOffset], imagePath.data(), n);
  }
  return b;
}

// Counts slots up to the first disk index of 0. A table with every slot filled has no such end
// mark and counts as no extents, so the reader expects no fingerprints for it either.
size_t StoredExtentCount(const uint8_t* record) {
  size_t k = 0;
  const ByteReader r(record, kStoredRecordBytes);
  while (k < kStoredExtentSlots && r.U32(kOffExtents + k * kExtentBytes + 16) != 0) ++k;
  return k == kStoredExtentSlots ? 0 : k;
}

// Fills a local record first, so *out keeps its old value when the image path is empty or
// unterminated.
bool UnpackPartitionRecord(const uint8_t* record, StoredPartition* out) {
  StoredPartition p;
  const ByteReader r(record, kStoredRecordBytes);
  p.kind = r.U32(kOffKind);
  p.dynamic = r.U32(kOffDynamic);
  p.fileSystemType = r.U32(kOffFsType);
  p.driveLetter = static_cast<char>(record[kOffDrive]);
  p.label = FieldText(record + kOffLabel, kLabelBytes);
  p.reserved117 = r.U32(kOff117);
  p.usb = r.U32(kOffUsb);
  if (p.kind == 0) {
    size_t k = StoredExtentCount(record);
    for (size_t i = 0; i < k; ++i) {
      const size_t at = kOffExtents + i * kExtentBytes;
      p.extents.push_back({r.U64(at), r.U64(at + 8), r.U32(at + 16)});
    }
    p.diskText = FieldText(record + kOffDiskText, kDiskTextBytes);
  } else {
    bool terminated = false;
    p.imagePath = FieldText(record + kStoredImagePathOffset,
                            kStoredRecordBytes - kStoredImagePathOffset, &terminated);
    if (!terminated || p.imagePath.empty()) return false;
  }
  *out = std::move(p);
  return true;
}

// The result starts zeroed, so a null sector or one shorter than the space left gives zeros there
// and equal input gives equal bytes. The identity fields end at 4 + 5 * 260 = 1304.
Fingerprint BuildDiskFingerprint(const DiskInfo& info, const uint8_t* sector0, size_t sectorBytes) {
  Fingerprint f{};
  static_assert(sizeof(DiskInfo) == kFingerprintIdentityBytes);
  PutLE(&f[0], info.busType, 4);
  std::memcpy(&f[4], info.vendor, 260);
  std::memcpy(&f[264], info.product, 260);
  std::memcpy(&f[524], info.revision, 260);
  std::memcpy(&f[784], info.serialNumber, 260);
  std::memcpy(&f[1044], info.busName, 260);
  if (sector0) {
    size_t n = std::min<size_t>(sectorBytes, kFingerprintBytes - kFingerprintIdentityBytes);
    std::memcpy(&f[kFingerprintIdentityBytes], sector0, n);
    // Bytes 446 to 509 are where an MBR holds its four 16-byte partition entries. Clearing them
    // keeps the fingerprint equal when only the partition table changes.
    std::memset(&f[kFingerprintIdentityBytes + 446], 0, 64);
  }
  return f;
}

// Falls back to the identity fields alone when the sector size is 0 or above 65536, or when sector
// 0 can't be read. A null disk gives an all-zero fingerprint.
Fingerprint BuildDiskFingerprint(CDiskDevice* disk) {
  DiskInfo info{};
  if (!disk) return BuildDiskFingerprint(info, nullptr, 0);
  disk->GetDiskInfo(&info);
  uint32_t sectorSize = disk->GetSectorSize();
  if (sectorSize == 0 || sectorSize > 65536) return BuildDiskFingerprint(info, nullptr, 0);
  std::vector<uint8_t> sector(sectorSize);
  if (!disk->ReadSectors(sector.data(), 0, 1)) return BuildDiskFingerprint(info, nullptr, 0);
  return BuildDiskFingerprint(info, sector.data(), sector.size());
}

// Each key gets a closing semicolon, also the last: "a" and "b" become "a;b;". A key must not
// contain a semicolon itself, or SplitSelectionKeys returns it in pieces.
std::string JoinSelectionKeys(const std::vector<std::string>& keys) {
  std::string text;
  for (const std::string& k : keys) text += k + ";";
  return text;
}

// Only text closed by a semicolon counts as a key, so "a;b" gives just "a". A lone ";" gives no
// keys.
std::vector<std::string> SplitSelectionKeys(const std::string& text) {
  std::vector<std::string> keys;
  if (text.size() <= 1) return keys;
  size_t from = 0;
  for (size_t semi = text.find(';'); semi != std::string::npos; semi = text.find(';', from)) {
    keys.push_back(text.substr(from, semi - from));
    from = semi + 1;
  }
  return keys;
}

void WriteSelectionKeysBlock(IRSData& store, const std::vector<std::string>& keys) {
  std::string text = JoinSelectionKeys(keys);
  // Text over the limit is dropped whole, not cut: the block then holds length 0, which the reader
  // accepts as no keys, whereas it refuses a length above the same limit.
  if (text.size() > kMaxSelectionKeyBytes) text.clear();
  uint8_t n[4];
  PutLE(n, static_cast<uint32_t>(text.size()), 4);
  store.BeginBlock(&kSelectionKeysBlock);
  store.Write(n, 4);
  if (!text.empty()) store.Write(text.data(), static_cast<uint32_t>(text.size()));
  store.EndBlock();
}

bool ReadSelectionKeysBlock(IRSData& store, std::vector<std::string>* keys) {
  keys->clear();
  store.BeginBlock(&kSelectionKeysBlock);
  try {
    uint8_t raw[4];
    store.Read(raw, 4);
    const size_t n = ByteReader(raw, sizeof raw).U32(0);
    if (n > kMaxSelectionKeyBytes) return false;
    // The text grows only as the block delivers it: a length beyond the block's data ends in the
    // store's refusal, never in an allocation of the stated size.
    std::string text;
    constexpr size_t kChunk = 65536;
    // A stated length of 100000 is read as 65536 bytes and then 34464.
    while (text.size() < n) {
      const size_t at = text.size();
      const size_t take = std::min(kChunk, n - at);
      text.resize(at + take);
      store.Read(text.data() + at, static_cast<uint32_t>(take));
    }
    *keys = SplitSelectionKeys(text);
  } catch (CRSException& e) {
    // Running out of data means a malformed block and becomes false, with *keys still empty. Other
    // store errors go on to the caller.
    if (e.GetCode() != RSE_DATA_ENDED) throw;
    return false;
  }
  store.EndBlock();
  return true;
}

void WritePartitionBlock(IRSData& store, const SurveyVolumeRecord& record,
                         const std::string& imagePath, const FingerprintSource& fingerprint) {
  StoredRecordBytes bytes = PackPartitionRecord(record, imagePath);
  store.BeginBlock(&kPartitionBlock);
  store.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (record.reserved == 0) {
    // Counted from the packed bytes rather than the live record, so that the number of
    // fingerprints written equals the number ReadPartitionBlock derives from those bytes.
    const size_t k = StoredExtentCount(bytes.data());
    for (size_t i = 0; i < k; ++i) {
      Fingerprint f = fingerprint ? fingerprint(record.extents[i].disk) : Fingerprint{};
      store.Write(f.data(), static_cast<uint32_t>(f.size()));
    }
  }
  store.EndBlock();
}

// *out is assigned only after the record and all its fingerprints were read and the block was
// ended; on failure it is unchanged.
bool ReadPartitionBlock(IRSData& store, StoredPartition* out) {
  store.BeginBlock(&kPartitionBlock);
  StoredPartition p;
  try {
    StoredRecordBytes bytes{};
    store.Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (!UnpackPartitionRecord(bytes.data(), &p)) return false;
    if (p.kind == 0) {
      // At most 31 fingerprints (the count stops before 32), each read whole or refused.
      p.fingerprints.resize(p.extents.size());
      for (Fingerprint& f : p.fingerprints) store.Read(f.data(), static_cast<uint32_t>(f.size()));
    }
  } catch (CRSException& e) {
    if (e.GetCode() != RSE_DATA_ENDED) throw;
    return false;
  }
  store.EndBlock();
  *out = std::move(p);
  return true;
}

// Extents must agree in number, order, start and length. A stored image record never matches.
bool MatchesStoredPartition(const StoredPartition& stored, const SurveyVolumeRecord& live,
                            const FingerprintSource& fingerprint) {
  if (stored.kind != 0 || live.reserved == 2) return false;
  if (stored.reserved117 != live.spare || stored.driveLetter != live.driveLetter ||
      stored.fileSystemType != static_cast<uint32_t>(live.fileSystemType) ||
      stored.dynamic != live.kind)
    return false;
  std::vector<const PartitionExtent*> extents;
  for (const PartitionExtent& e : live.extents) {
    if (!e.disk) break;
    extents.push_back(&e);
  }
  // Mirrors StoredExtentCount, which reads a full table as empty; without this a full live table
  // could not equal its stored form.
  if (extents.size() == kStoredExtentSlots) extents.clear();
  if (extents.size() != stored.extents.size() || stored.fingerprints.size() != extents.size())
    return false;
  for (size_t i = 0; i < extents.size(); ++i) {
    if (extents[i]->startSector != stored.extents[i].firstSector ||
        extents[i]->sectorCount != stored.extents[i].sectorCount)
      return false;
  }
  // A loop of its own, so that no fingerprint is requested, which may mean reading a disk, until
  // all extents agree. Without a source, a partition that has extents does not match.
  for (size_t i = 0; i < extents.size(); ++i) {
    if (!fingerprint || fingerprint(extents[i]->disk) != stored.fingerprints[i]) return false;
  }
  return true;
}

}  // namespace nvk::app

#include <sys/stat.h>

#include "storage/ImageFileDevice.h"

namespace nvk::app {

// The regular-file check comes before the device is built, so a missing path or a directory gives
// null. An incomplete image is closed again and gives null too.
std::unique_ptr<CImageFileDeviceWithDecompress> ReopenStoredImage(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto device = std::make_unique<CImageFileDeviceWithDecompress>(path.c_str());
  if (!device->IsImageComplete()) return nullptr;
  return device;
}

// The first match in the order of the list wins, and null entries are skipped. The result points
// to the caller's own record, so it is valid only as long as that record.
const SurveyVolumeRecord* FindStoredPartition(const StoredPartition& stored,
                                              const std::vector<const SurveyVolumeRecord*>& live,
                                              const FingerprintSource& fingerprint) {
  for (const SurveyVolumeRecord* r : live)
    if (r && MatchesStoredPartition(stored, *r, fingerprint)) return r;
  return nullptr;
}

}  // namespace nvk::app
