/*
 * Rebuilds the volumes of Windows dynamic disks from the LDM database stored on the disks
 * themselves. For one disk at a time it finds a PRIVHEAD, reads the configuration area that it
 * points to, joins VBLK slots into whole records, parses them and links volumes to components,
 * partitions and disk records. Every usable volume then gets sorted extents on the disks at hand
 * and a device built over them. The disk list and the facts cached about it must be in place
 * before extents are built, because a partition names its disk by identifier and may lie on a disk
 * other than the one being read. A volume described on several members is added to the output
 * once.
 */
#include "storage/DynamicDisk.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <set>
#include <string>

#include "base/ByteReader.h"
#include "platform/Log.h"
#include "storage/DiskDevice.h"
#include "storage/VolumeProbe.h"

using nvk::ByteReader;

namespace {

// PRIVHEAD fields (big-endian).
constexpr size_t kPhDiskId = 48;
// Width of the identifier text. The text may fill the field with no terminator, so comparisons are
// bounded by this width.
constexpr size_t kPhDiskIdBytes = 64;
constexpr size_t kPhGroupName = 240;
constexpr size_t kPhGroupNameBytes = 32;
// Start of the disk's logical area in 512-byte units, added to partition starts in BuildExtents.
constexpr size_t kPhLogicalStart = 283;
constexpr size_t kPhConfigStart = 299;

// Record types, matched against byte 19 of a joined record. The two disk types differ in how they
// store the identifier: 0x34 as text, 0x44 as 16 raw bytes.
constexpr uint8_t kVblkComponent = 0x32;
constexpr uint8_t kVblkPartition = 0x33;
constexpr uint8_t kVblkDisk = 0x34;
constexpr uint8_t kVblkDiskBinary = 0x44;
constexpr uint8_t kVblkVolume = 0x51;

// A first record carries its data after 24 header bytes, a continuation after 16: 24 + 104 and 16
// + 112 both make 128.
constexpr size_t kHeadData = 104;          // data bytes in a first record
constexpr size_t kContinuationData = 112;  // data bytes in each continuation

// Reads one sector into a buffer of at least 4096 bytes, sized from the device.
bool ReadSectorZeroed(IStorageDevice* disk, uint64_t sector, std::vector<uint8_t>* out) {
  const uint32_t ss = nvk::storage::UsableSectorSize(disk);
  // Sized and zeroed before any check, so that callers can look at fixed offsets even when the
  // device reports a small sector.
  out->assign(std::max<size_t>(4096, ss), 0);
  // Sector numbers often come from the disk itself (GPT entries, for example); one beyond the end
  // is refused here, before the signed cast.
  if (ss == 0 || sector >= disk->GetTotalSectors()) return false;
  return disk->ReadSectors(out->data(), static_cast<int64_t>(sector), 1) != 0;
}

// A cursor over one record's data, which never reads past the record's end.
class RecordReader {
 public:
  // Data begin after the 24-byte header. The record must hold at least 24 bytes, or the unsigned
  // m_size - m_pos below would wrap; ParseRecords drops shorter ones.
  RecordReader(const uint8_t* rec, size_t size) : m_rec(rec), m_size(size), m_pos(24) {}
  // A missing or malformed number comes back as UINT64_MAX and moves the cursor by one byte. At
  // the end of the record Clamp takes that byte back.
  uint64_t Number() {
    uint64_t v = 0;
    m_pos += static_cast<size_t>(CDynamicDiskAnalyze::ReadVarNumber(At(), &v, Left()));
    Clamp();
    return v;
  }
  // The cursor moves by the stored length even when the text is cut to fit, so the next field is
  // still found.
  void String(char* out, size_t capacity) {
    m_pos += static_cast<size_t>(CDynamicDiskAnalyze::ReadVarString(At(), out, capacity, Left()));
    Clamp();
  }
  void SkipString() {
    char scratch[256];
    String(scratch, sizeof scratch);
  }
  // Compares with the room left instead of adding first, so a large n cannot wrap the cursor; it
  // stops at the end.
  void Skip(size_t n) {
    m_pos = n > m_size - m_pos ? m_size : m_pos + n;
  }
  uint8_t Byte() {
    if (m_pos >= m_size) return 0;
    return m_rec[m_pos++];
  }
  // n raw bytes; left zero when they would reach past the end.
  void Bytes(uint8_t* out, size_t n) {
    // When too few bytes remain nothing is copied, yet the cursor still goes to the end, so later
    // fields read as absent instead of from a wrong offset.
    if (n <= m_size - m_pos) std::memcpy(out, m_rec + m_pos, n);
    Skip(n);
  }
  // A truncated value reads as 0 here, unlike Number, which gives UINT64_MAX.
  uint64_t U64() {
    uint8_t b[8] = {};
    Bytes(b, 8);
    return ByteReader(b, sizeof b).U64BE(0);
  }

 private:
  // Null at the end of the record is what makes ReadVarNumber and ReadVarString report a missing
  // field.
  const uint8_t* At() const { return m_pos < m_size ? m_rec + m_pos : nullptr; }
  // Bytes after a length byte at the cursor that still belong to the record.
  int64_t Left() const { return static_cast<int64_t>(m_size) - static_cast<int64_t>(m_pos) - 1; }
  void Clamp() { m_pos = std::min(m_pos, m_size); }

  const uint8_t* m_rec;
  size_t m_size;
  size_t m_pos;
};

// Needs 37 bytes: 36 characters and the terminator. Bytes are printed in stored order with no
// swapping, the same order in which ParseGuidTextBytes reads them back.
void FormatGuidBytes(const uint8_t* b, char* out) {
  std::snprintf(out, 37,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
}

// Fields follow each other with variable lengths, so every read positions the next one: even an
// unused field must be consumed, in this order. The size stays in 512-byte units until
// ParseRecords converts it.
std::unique_ptr<LdmVolumeRecord> ParseVolume(const uint8_t* rec, size_t size) {
  auto v = std::make_unique<LdmVolumeRecord>();
  const uint8_t flags = rec[18];
  RecordReader r(rec, size);
  v->objectId = r.Number();
  r.String(v->name, sizeof v->name);
  r.String(v->typeText, sizeof v->typeText);
  r.SkipString();
  // A fixed block of 21 bytes: 0 to 13 are the state, 14 the type number, 16 and 20 two flag
  // bytes. Taken in one piece, it is either read whole or left zero.
  uint8_t block[21] = {};
  r.Bytes(block, sizeof block);
  std::memcpy(v->state, block, 14);
  v->typeNumber = block[14];
  v->flags1 = block[16];
  v->flags2 = block[20];
  v->childCount = r.Number();
  r.Skip(16);
  v->size = r.Number();
  r.Skip(4);
  v->partitionType = r.Byte();
  r.Bytes(v->volumeGuid, 16);
  if (flags == 0x02) r.String(v->driveHint, sizeof v->driveHint);
  return v;
}

std::unique_ptr<LdmComponentRecord> ParseComponent(const uint8_t* rec, size_t size) {
  auto c = std::make_unique<LdmComponentRecord>();
  const uint8_t flags = rec[18];
  RecordReader r(rec, size);
  c->objectId = r.Number();
  r.String(c->name, sizeof c->name);
  r.String(c->state, sizeof c->state);
  c->componentType = r.Byte();
  r.Skip(4);
  c->childCount = r.Number();
  r.Skip(16);
  c->parentId = r.Number();
  r.Skip(1);
  // The stripe fields are read for this flag value alone; in other records the bytes here are not
  // taken for a stripe size.
  if (flags == 0x10) {
    c->stripeSize = r.Number();
    c->columnCount = r.Number();
  }
  return c;
}

// Start and volume offset are fixed 8-byte values, while the size is a variable-length number.
// ParseRecords converts start and size to sectors but leaves volumeOffset in 512-byte units for
// BuildExtents.
std::unique_ptr<LdmPartitionRecord> ParsePartition(const uint8_t* rec, size_t size) {
  auto p = std::make_unique<LdmPartitionRecord>();
  const uint8_t flags = rec[18];
  RecordReader r(rec, size);
  p->objectId = r.Number();
  r.String(p->name, sizeof p->name);
  r.Skip(12);
  p->start = r.U64();
  p->volumeOffset = r.U64();
  p->size = r.Number();
  p->parentId = r.Number();
  p->diskId = r.Number();
  if (flags == 0x08 || flags == 0x48) p->partitionIndex = r.Number();
  return p;
}

std::unique_ptr<LdmDiskRecord> ParseDisk(const uint8_t* rec, size_t size) {
  auto d = std::make_unique<LdmDiskRecord>();
  RecordReader r(rec, size);
  d->objectId = r.Number();
  r.String(d->name, sizeof d->name);
  if (rec[19] == kVblkDiskBinary) {
    // Only 16 bytes that are really there make an identifier.
    uint8_t sentinel[16] = {};
    r.Bytes(d->diskIdBytes, 16);
    if (std::memcmp(d->diskIdBytes, sentinel, 16) != 0) {
      d->binaryId = true;
      // The text form is filled in as well, because BuildExtents copies the identifier into the
      // extent as text whichever form the record had.
      FormatGuidBytes(d->diskIdBytes, d->diskIdText);
    }
  } else {
    r.String(d->diskIdText, sizeof d->diskIdText);
    r.String(d->altName, sizeof d->altName);
  }
  return d;
}

// Converts a count of 512-byte units into sectors of ss bytes without overflow.
uint64_t UnitsToSectors(uint64_t units, uint32_t ss) { return units / (ss / 512); }

// Orders members by their place in the volume; those sharing an offset go by partition index. The
// index is compared as signed, so 0xFFFFFFFF, left by an unreadable number, counts as -1 and sorts
// before 0.
bool ExtentLess(const DynamicVolumeExtent& a, const DynamicVolumeExtent& b) {
  if (a.volumeOffset != b.volumeOffset) return a.volumeOffset < b.volumeOffset;
  return static_cast<int32_t>(a.partitionIndex) < static_cast<int32_t>(b.partitionIndex);
}

}  // namespace

// Accepts exactly the 8-4-4-4-12 form, upper or lower case. On failure out may already hold some
// bytes, so use it only after true.
bool ParseGuidTextBytes(const char* text, size_t maxLen, uint8_t out[16]) {
  if (strnlen(text, maxLen) < 36) return false;
  int byte = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Two digits make one byte: "3f" gives 3 << 4 | 15 = 0x3F. The groups have even lengths, so a
    // pair never straddles a dash.
    out[byte++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  // With maxLen 36 there is no byte 36 to look at; otherwise the text must end right there.
  return maxLen == 36 || text[36] == '\0';
}

// ---- byte readers ---------------------------------------------------------------------------

int CDynamicDiskAnalyze::ReadVarNumber(const uint8_t* p, uint64_t* out, int64_t maxLen) {
  *out = UINT64_MAX;
  // Returning 1 steps over the length byte alone, so a parser always advances past a bad field.
  if (!p || maxLen < 0) return 1;
  const int n = p[0];
  if (n < 1 || n > 64 || n > maxLen) return 1;
  uint64_t v = 0;
  // Big-endian: the bytes 02 01 00 give 256 and a return of 3. With more than eight bytes the
  // leading ones are shifted out and the last eight remain.
  for (int i = 1; i <= n; ++i) v = v << 8 | p[i];
  *out = v;
  return n + 1;
}

// Clears the output first and copies at most capacity - 1 bytes, so the result is terminated. The
// return value counts the stored length, not the copied one: 100 characters into 64 bytes copy 63
// and return 101.
int CDynamicDiskAnalyze::ReadVarString(const uint8_t* p, char* out, size_t capacity, int64_t maxLen) {
  if (capacity > 0) std::memset(out, 0, capacity);
  if (!p || maxLen < 0) return 1;
  const int n = p[0];
  if (n < 1 || n > maxLen) return 1;
  if (capacity > 0) std::memcpy(out, p + 1, std::min<size_t>(static_cast<size_t>(n), capacity - 1));
  return n + 1;
}

// ---- PRIVHEAD -------------------------------------------------------------------------------

bool CDynamicDiskAnalyze::ReadPrivHeadAt(IStorageDevice* disk, uint8_t privHead[kPrivHeadBytes],
                                         uint64_t sector) {
  std::vector<uint8_t> buf;
  if (!ReadSectorZeroed(disk, sector, &buf)) return false;
  // Copied before the signature test, so a sector that is no PRIVHEAD still overwrites the
  // caller's buffer. Its content means something only after true.
  std::memcpy(privHead, buf.data(), kPrivHeadBytes);
  return std::memcmp(privHead, "PRIVHEAD", 8) == 0;
}

// Looks for the PRIVHEAD of a GPT disk in the last sector of the partition named "LDM metadata
// partition". A partition with that name but no PRIVHEAD there does not end the search.
bool CDynamicDiskAnalyze::FindPrivHeadOnGpt(IStorageDevice* disk, uint8_t privHead[kPrivHeadBytes]) {
  std::vector<uint8_t> header;
  if (!ReadSectorZeroed(disk, 1, &header) || std::memcmp(header.data(), "EFI PART", 8) != 0)
    return false;
  const uint32_t ss = nvk::storage::UsableSectorSize(disk);
  const ByteReader h(header.data(), header.size());
  // GPT header fields: the entry array starts at the sector in bytes 72 to 79, the entry count is
  // at 80 and the size of one entry at 84.
  uint64_t left = h.U32(80);
  const uint32_t entrySize = h.U32(84);
  uint64_t entrySector = h.U64(72);
  // The entry size divides the sector below: a size of 0 or above a sector ends the search.
  if (entrySize == 0 || entrySize > ss || left > 128) return false;
  static const char16_t kName[] = u"LDM metadata partition";
  // The name as UTF-16LE, 22 characters in 44 bytes, written byte by byte so that the host's byte
  // order does not matter. The comparison takes 43, leaving out the zero high byte of the last
  // character.
  uint8_t want[44] = {};
  for (size_t i = 0; i < 22; ++i) {
    want[2 * i] = static_cast<uint8_t>(kName[i] & 0xFF);
    want[2 * i + 1] = static_cast<uint8_t>(kName[i] >> 8);
  }
  std::vector<uint8_t> sector;
  while (left != 0) {
    if (!ReadSectorZeroed(disk, entrySector, &sector)) return false;
    const ByteReader entries(sector.data(), sector.size());
    // Whole entries per sector: with 512-byte sectors and 128-byte entries that is 4, so 128
    // entries take 32 sectors.
    const uint64_t n = std::min<uint64_t>(left, ss / entrySize);
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* e = sector.data() + i * entrySize;
      // The compared part of the name ends at byte 99 of an entry; a shorter entry would make the
      // comparison run into its neighbour.
      if (entrySize < 56 + 43) continue;
      const uint64_t firstLba = entries.U64(i * entrySize + 32);
      const uint64_t lastLba = entries.U64(i * entrySize + 40);
      if (firstLba != 0 && std::memcmp(e + 56, want, 43) == 0 &&
          ReadPrivHeadAt(disk, privHead, lastLba))
        return true;
    }
    left -= n;
    ++entrySector;
  }
  return false;
}

bool CDynamicDiskAnalyze::FindPrivHead(IStorageDevice* disk, uint8_t privHead[kPrivHeadBytes]) {
  if (!disk) return false;
  const uint64_t total = disk->GetTotalSectors();
  // The places are tried in this order and the first hit ends the search. The test of total keeps
  // total - 1 from wrapping on an empty device.
  return (total > 0 && ReadPrivHeadAt(disk, privHead, total - 1)) || ReadPrivHeadAt(disk, privHead, 6) ||
         ReadPrivHeadAt(disk, privHead, 2081) || FindPrivHeadOnGpt(disk, privHead);
}

// ---- configuration area ---------------------------------------------------------------------

void CDynamicDiskAnalyze::ReadDatabase(IStorageDevice* disk, const uint8_t privHead[kPrivHeadBytes],
                                       std::list<std::vector<uint8_t>>& records) {
  const uint32_t ss = nvk::storage::UsableSectorSize(disk);
  if (ss == 0) return;
  const uint64_t total = disk->GetTotalSectors();
  const uint64_t configStart = ByteReader(privHead, kPrivHeadBytes).U64BE(kPhConfigStart);
  // Also guards the subtractions below, which would wrap for a start beyond the end.
  if (configStart >= total) {
    LogError("Dynamic disk: configuration area at sector %" PRIu64 " lies beyond the disk (%" PRIu64
             " sectors)", configStart, total);
    return;
  }
  // Leaves out the last two sectors. With 100 sectors left L is 98, if the cap allows; with 1 left
  // the subtraction wraps and the next line settles on 1.
  uint64_t L = total - configStart - 2;
  if (total - configStart < 2 || L > kMaxConfigSectors) L = std::min(kMaxConfigSectors, total - configStart);
  if (L == 0) return;
  std::vector<uint8_t> area(static_cast<size_t>(L) * ss, 0);
  // One read for the whole area: if it fails, records stays empty and the disk yields no volumes.
  if (!disk->ReadSectors(area.data(), static_cast<int64_t>(configStart), static_cast<int64_t>(L))) return;
  SplitVblks(area.data(), area.size(), records);
}

// Works in two passes, since a continuation may lie before its first record: the first pass sorts
// the slots, the second joins them. Heads are copied, while continuations are pointers into
// buffer.
void CDynamicDiskAnalyze::SplitVblks(const uint8_t* buffer, size_t bytes,
                                     std::list<std::vector<uint8_t>>& records) {
  // Continuations by group and record number; the first of duplicates is kept.
  std::map<std::pair<uint32_t, uint16_t>, const uint8_t*> continuations;
  std::vector<std::vector<uint8_t>> heads;
  size_t duplicates = 0;
  const ByteReader area(buffer, bytes);
  for (size_t i = 0; i < bytes / kVblkSlotBytes; ++i) {
    const uint8_t* slot = buffer + i * kVblkSlotBytes;
    if (std::memcmp(slot, "VBLK", 4) != 0) continue;
    // Slot header, big-endian: group at 8, record number within the group at 12, number of records
    // in the group at 14.
    const uint32_t group = area.U32BE(i * kVblkSlotBytes + 8);
    const uint16_t number = area.U16BE(i * kVblkSlotBytes + 12);
    const uint16_t count = area.U16BE(i * kVblkSlotBytes + 14);
    if (group == 0 || count < 1) continue;
    if (number == 0) {
      heads.emplace_back(slot, slot + kVblkSlotBytes);
    } else if (count >= 2) {
      // emplace does not replace an existing entry, which is how the first duplicate wins.
      if (!continuations.emplace(std::make_pair(group, number), slot).second) ++duplicates;
    }
  }
  if (duplicates)
    LogInfo("Dynamic disk: %zu duplicated continuation records ignored (the first of each kept)",
            duplicates);
  // Joined by record number, whatever their order in the area.
  for (std::vector<uint8_t>& head : heads) {
    const ByteReader h(head.data(), head.size());
    const uint32_t group = h.U32BE(8);
    const uint16_t count = h.U16BE(14);
    // Held in 64 bits so that the additions below cannot wrap for a 32-bit size near its maximum.
    const uint64_t dataSize = h.U32BE(20);
    if (dataSize <= kHeadData) {
      // Short enough for the first slot: used as it is, whatever the count says.
      std::vector<uint8_t> rec(static_cast<size_t>(dataSize) + 24, 0);
      std::memcpy(rec.data(), head.data(), rec.size());
      records.push_back(std::move(rec));
      continue;
    }
    // Continuations needed, rounded up: for 300 data bytes, 196 remain after the head, and (196 +
    // 111) / 112 = 2, so the count must be 3.
    const uint64_t needed = (dataSize - kHeadData + kContinuationData - 1) / kContinuationData;
    // The last test refuses a group that needs more slots than the area has, before memory is
    // allocated for it.
    if (count < 2 || needed != static_cast<uint64_t>(count) - 1 || needed > bytes / kVblkSlotBytes) {
      LogInfo("Dynamic disk: record group %u dropped: data size %" PRIu64
              " does not fit its %u records", group, dataSize, count);
      continue;
    }
    std::vector<uint8_t> rec(static_cast<size_t>(dataSize) + 24, 0);
    std::memcpy(rec.data(), head.data(), kVblkSlotBytes);
    size_t at = kVblkSlotBytes;
    bool complete = true;
    for (uint16_t k = 1; k < count; ++k) {
      auto it = continuations.find({group, k});
      if (it == continuations.end()) {
        LogInfo("Dynamic disk: record group %u dropped: record %u of %u missing", group, k, count);
        complete = false;
        break;
      }
      // The last continuation is cut to the data size. For 300 data bytes the record is 324 long:
      // 128 from the head, then 112, then 84. The count check above keeps at from passing the end.
      const size_t n = std::min(kContinuationData, rec.size() - at);
      std::memcpy(rec.data() + at, it->second + 16, n);
      at += n;
    }
    if (complete) records.push_back(std::move(rec));
  }
}

void CDynamicDiskAnalyze::ParseRecords(uint32_t sectorSize, const std::list<std::vector<uint8_t>>& records,
                                       LdmDatabase& db) {
  // UnitsToSectors divides by ss / 512, so an odd or zero sector size falls back to 512. With
  // 4096, 2048 units become 256 sectors.
  const uint32_t ss = sectorSize >= 512 && sectorSize % 512 == 0 ? sectorSize : 512;
  for (const std::vector<uint8_t>& rec : records) {
    if (rec.size() < 24 || std::memcmp(rec.data(), "VBLK", 4) != 0) continue;
    switch (rec[19]) {
      case kVblkComponent: db.components.push_back(ParseComponent(rec.data(), rec.size())); break;
      case kVblkPartition: db.partitions.push_back(ParsePartition(rec.data(), rec.size())); break;
      case kVblkDisk:
      case kVblkDiskBinary: db.disks.push_back(ParseDisk(rec.data(), rec.size())); break;
      case kVblkVolume: db.volumes.push_back(ParseVolume(rec.data(), rec.size())); break;
      default: break;
    }
  }
  // Converted in a pass of its own, once per record, before linking; BuildExtents relies on
  // partition sizes and starts being in sectors already.
  for (auto& v : db.volumes) v->size = UnitsToSectors(v->size, ss);
  for (auto& p : db.partitions) {
    p->size = UnitsToSectors(p->size, ss);
    p->start = UnitsToSectors(p->start, ss);
  }
  // Each component and partition joins one chain at most: with duplicated ids a record would
  // otherwise become its own successor.
  for (auto& v : db.volumes) {
    for (auto& c : db.components) {
      if (c->linked || c->parentId != v->objectId) continue;
      c->linked = true;
      // Prepending leaves the chain in reverse of the order in the area. For partitions
      // BuildExtents sorts again; components keep this order.
      c->nextSibling = v->firstComponent;
      // A raw pointer into an object that db owns: the links hold only as long as db does.
      v->firstComponent = c.get();
      for (auto& p : db.partitions) {
        if (p->linked || p->parentId != c->objectId) continue;
        p->linked = true;
        p->nextSibling = c->firstPartition;
        c->firstPartition = p.get();
        for (auto& d : db.disks) {
          if (d->objectId == p->diskId) {
            p->disk = d.get();
            break;
          }
        }
      }
    }
  }
}

// Checks the records alone: a known type, and under each component at least one partition, each
// with its disk record. Whether the disk is attached is not asked; BuildExtents leaves such an
// extent without a device. BuildVolumes and CreateVolumeDevice rely on this test when they use
// firstComponent unchecked.
bool CDynamicDiskAnalyze::IsVolumeUsable(const LdmVolumeRecord* v) {
  if (!v || (v->typeNumber != 3 && v->typeNumber != 4) || !v->firstComponent) return false;
  for (const LdmComponentRecord* c = v->firstComponent; c; c = c->nextSibling) {
    if (c->componentType < 1 || c->componentType > 3 || !c->firstPartition) return false;
    for (const LdmPartitionRecord* p = c->firstPartition; p; p = p->nextSibling)
      if (!p->disk) return false;
  }
  return true;
}

// ---- assembly -------------------------------------------------------------------------------

const CDynamicDiskAnalyze::DiskFacts& CDynamicDiskAnalyze::FactsOf(IStorageDevice* disk) {
  // Cached per device, since FindDiskById asks about the disks again for every partition. Callers
  // hold the returned reference while other disks are added, so the container must keep its
  // entries in place.
  auto it = m_facts.find(disk);
  if (it != m_facts.end()) return it->second;
  DiskFacts& f = m_facts[disk];
  if (auto* physical = dynamic_cast<CDiskDevice*>(disk)) {
    f.dynamic = physical->IsDynamic();
  } else {
    f.dynamic = IsDynamicDisk(disk, disk->GetTotalSectors(), disk->GetSectorSize());
  }
  f.hasPrivHead = FindPrivHead(disk, f.privHead);
  return f;
}

void CDynamicDiskAnalyze::CollectDynamicVolumes(const std::list<IStorageDevice*>& disks,
                                                std::vector<std::unique_ptr<DynamicVolumeRecord>>& out) {
  m_disks.clear();
  // The cache is keyed by device pointer, and an address may be reused by another device between
  // calls.
  m_facts.clear();
  for (IStorageDevice* d : disks)
    if (d) m_disks.push_back(d);
  // Starts only after m_disks is complete, because the first disk's volumes may have members
  // further down the list.
  for (IStorageDevice* d : m_disks) {
    m_pCurrentDisk = d;
    AnalyzeDynamicDisk(d, out);
  }
  m_pCurrentDisk = nullptr;
}

// True means a PRIVHEAD was found, not that a volume came out of it.
bool CDynamicDiskAnalyze::AnalyzeDynamicDisk(IStorageDevice* disk,
                                             std::vector<std::unique_ptr<DynamicVolumeRecord>>& out) {
  const DiskFacts& facts = FactsOf(disk);
  if (!facts.hasPrivHead) return false;
  std::list<std::vector<uint8_t>> records;
  ReadDatabase(disk, facts.privHead, records);
  LdmDatabase db;
  ParseRecords(disk->GetSectorSize(), records, db);
  BuildVolumes(disk, db, out);
  return true;
}

// Returns the first dynamic disk whose PRIVHEAD carries the record's identifier. logicalStart is
// written only on a match.
IStorageDevice* CDynamicDiskAnalyze::FindDiskById(const LdmDiskRecord* record, uint64_t* logicalStart) {
  if (!record) return nullptr;
  uint8_t wanted[16];
  const bool wantedBytes = record->binaryId;
  if (wantedBytes) std::memcpy(wanted, record->diskIdBytes, 16);
  for (IStorageDevice* disk : m_disks) {
    const DiskFacts& f = FactsOf(disk);
    if (!f.dynamic || !f.hasPrivHead) continue;
    const char* id = reinterpret_cast<const char*>(f.privHead + kPhDiskId);
    bool same;
    if (wantedBytes) {
      // A binary identifier is the GUID in the order its text writes it.
      uint8_t have[16];
      // Comparing bytes makes the case of the hex digits irrelevant.
      same = ParseGuidTextBytes(id, kPhDiskIdBytes, have) && std::memcmp(have, wanted, 16) == 0;
    } else {
      // An empty identifier matches nothing; otherwise two blank fields would count as the same
      // disk.
      same = record->diskIdText[0] != '\0' && std::strncmp(id, record->diskIdText, kPhDiskIdBytes) == 0;
    }
    if (!same) continue;
    *logicalStart = ByteReader(f.privHead, kPrivHeadBytes).U64BE(kPhLogicalStart);
    return disk;
  }
  return nullptr;
}

// Volume offsets use the sector size of the disk whose database is being read, so m_pCurrentDisk
// must be set first. The list holds at most childCount entries, even if more partitions are
// linked.
std::vector<DynamicVolumeExtent> CDynamicDiskAnalyze::BuildExtents(const LdmComponentRecord* component) {
  std::vector<DynamicVolumeExtent> list;
  if (!component) return list;
  uint32_t ss = m_pCurrentDisk ? m_pCurrentDisk->GetSectorSize() : 512;
  if (ss < 512 || ss % 512 != 0) ss = 512;
  uint64_t taken = 0;
  for (const LdmPartitionRecord* p = component->firstPartition; p && taken < component->childCount;
       p = p->nextSibling, ++taken) {
    DynamicVolumeExtent e;
    e.partitionIndex = static_cast<uint32_t>(p->partitionIndex);
    e.length = p->size;
    e.volumeOffset = UnitsToSectors(p->volumeOffset, ss);
    if (p->disk) std::memcpy(e.diskIdText, p->disk->diskIdText, 64);
    uint64_t logicalStart = 0;
    IStorageDevice* disk = FindDiskById(p->disk, &logicalStart);
    if (disk) {
      // Both the partition start and the logical disk start count 512-byte units on disk;
      // each is converted to the member's sectors.
      const uint32_t mss = disk->GetSectorSize() >= 512 && disk->GetSectorSize() % 512 == 0
                               ? disk->GetSectorSize() : 512;
      // For example, a logical start of 2048 units is sector 256 on a member with 4096-byte
      // sectors.
      const uint64_t ls = UnitsToSectors(logicalStart, mss);
      uint64_t start;
      if (__builtin_add_overflow(p->start, ls, &start)) {
        LogError("Dynamic disk: partition start %" PRIu64 " + %" PRIu64 " overflows; member left out",
                 p->start, ls);
      } else {
        // Device and start sector are set together; an extent without a device marks a missing
        // member.
        e.device = disk;
        e.startSector = start;
      }
    }
    // Added even without a device, so that missing members keep their place and
    // DetermineVolumeSize can notice them.
    list.push_back(e);
  }
  std::stable_sort(list.begin(), list.end(), ExtentLess);
  return list;
}

// On entry desc holds the partition-type byte in fileSystemType and the record's size in size;
// both are replaced here. Calling it twice on one desc would take a file system type for a
// partition type.
void CDynamicDiskAnalyze::DetermineVolumeSize(int typeCode, DynamicVolumeDesc& desc,
                                              const std::vector<DynamicVolumeExtent>& list) {
  // The file system by its partition-type byte, then by the volume's first sector.
  desc.fileSystemType = static_cast<int32_t>(GetFileSystemTypeOfPartitionType(static_cast<uint8_t>(desc.fileSystemType)));
  const DynamicVolumeExtent* firstExtent = list.empty() ? nullptr : &list.front();
  std::vector<uint8_t> sector;
  const bool firstReadable = firstExtent && firstExtent->device &&
                             nvk::storage::ReadOneSector(firstExtent->device, firstExtent->startSector, &sector);
  if (firstReadable) {
    const uint32_t t = GetFileSystemTypeOfBootSector(sector.data(), nvk::storage::UsableSectorSize(firstExtent->device));
    if (t != kFsUnknown) desc.fileSystemType = static_cast<int32_t>(t);
  }
  // The extents are summed only if each has a device, lies within it and adds up without overflow;
  // a single failure discards the sum.
  bool all = !list.empty();
  uint64_t sum = 0;
  for (const DynamicVolumeExtent& e : list) {
    uint64_t end;
    if (!e.device || __builtin_add_overflow(e.startSector, e.length, &end) ||
        e.device->GetTotalSectors() < end || __builtin_add_overflow(sum, e.length, &sum)) {
      all = false;
      break;
    }
  }
  if (all) {
    // RAID-5 loses one member's worth to parity. This is sum * (n - 1) / n, split so that the
    // product cannot overflow: for sum 302 and n 3, 100 * 2 + 2 * 2 / 3 = 201.
    desc.size = typeCode == kDynamicRaid5 ? sum / list.size() * (list.size() - 1) +
                                                sum % list.size() * (list.size() - 1) / list.size()
                                          : sum;
    return;
  }
  // A member is missing: the size from a valid boot sector of the detected file system, else the
  // record's.
  if (!firstReadable) return;
  const int32_t fs = desc.fileSystemType;
  if (fs != kFsFat12 && fs != kFsFat16 && fs != kFsFat32 && fs != kFsNtfs) return;
  CVolumeAnalyzerList probes(firstExtent->device, firstExtent->startSector);
  IVolume* probe = probes.FindFirstKnown();
  // The probe must agree with the type found above, or its sector count is not used.
  if (!probe || probe->GetFileSystemType() != fs || probe->GetTotalSectors() <= 0) return;
  uint64_t bootTotal = static_cast<uint64_t>(probe->GetTotalSectors());
  if (fs == kFsNtfs) ++bootTotal;  // the backup boot sector follows the counted sectors
  // The boot sector may lower the record's size but not raise it. With 1000 in the record, an NTFS
  // count of 999 gives 1000 and is taken; a count of 1000 gives 1001 and the record's size stays.
  if (bootTotal > desc.size) {
    LogInfo("Dynamic volume: boot sector claims %" PRIu64 " sectors, more than the record's %" PRIu64
            "; capped", bootTotal, desc.size);
    return;
  }
  desc.size = bootTotal;
}

std::unique_ptr<IDynamicDevice> CDynamicDiskAnalyze::CreateVolumeDevice(
    const LdmVolumeRecord* v, DynamicVolumeDesc& desc, const std::vector<DynamicVolumeExtent>& list1,
    const std::vector<DynamicVolumeExtent>& list2) {
  const LdmComponentRecord* c = v->firstComponent;
  // Builds one half of a mirror. Both halves share desc, so its size must be settled before this
  // is called.
  auto component = [&](const LdmComponentRecord* comp,
                       const std::vector<DynamicVolumeExtent>& list) -> std::unique_ptr<IDynamicDevice> {
    if (!comp) return nullptr;
    if (comp->componentType == 1) return CreateStripedVolumeDevice(kDynamicMirror, desc, list);
    if (comp->componentType == 2)
      return comp->childCount < 2 ? CreateSimpleVolumeDevice(kDynamicMirror, desc, list)
                                  : CreateSpannedVolumeDevice(kDynamicMirror, desc, list);
    return nullptr;
  };
  // Tested before the component type, which for a mirror describes the layout of a half and would
  // otherwise select a plain striped or simple volume.
  if (v->typeNumber == 3 && v->childCount > 1) {
    DetermineVolumeSize(kDynamicMirror, desc, list1);
    auto first = component(c, list1);
    // With no second component linked, this passes null as the second half.
    auto second = component(c->nextSibling, list2);
    return CreateMirrorVolumeDevice(kDynamicMirror, desc, std::move(first), std::move(second));
  }
  if (v->typeNumber == 3 && c->componentType == 1) {
    DetermineVolumeSize(kDynamicStriped, desc, list1);
    return CreateStripedVolumeDevice(kDynamicStriped, desc, list1);
  }
  if (v->typeNumber == 3 && c->componentType == 2) {
    const int code = c->childCount > 1 ? kDynamicSpanned : kDynamicSimple;
    DetermineVolumeSize(code, desc, list1);
    return code == kDynamicSpanned ? CreateSpannedVolumeDevice(code, desc, list1)
                                   : CreateSimpleVolumeDevice(code, desc, list1);
  }
  // Type 4 is taken as RAID-5 whatever its component type says.
  if ((v->typeNumber == 3 && c->componentType == 3) || v->typeNumber == 4) {
    DetermineVolumeSize(kDynamicRaid5, desc, list1);
    return CreateRaid5VolumeDevice(kDynamicRaid5, desc, list1);
  }
  return nullptr;
}

void CDynamicDiskAnalyze::BuildVolumes(IStorageDevice* disk, LdmDatabase& db,
                                       std::vector<std::unique_ptr<DynamicVolumeRecord>>& out) {
  // Lets the function work when it is entered without CollectDynamicVolumes, which otherwise sets
  // the current disk.
  if (!m_pCurrentDisk) m_pCurrentDisk = disk;
  const DiskFacts* facts = disk ? &FactsOf(disk) : nullptr;
  for (const auto& vp : db.volumes) {
    const LdmVolumeRecord* v = vp.get();
    if (!IsVolumeUsable(v)) continue;
    DynamicVolumeDesc desc;
    desc.fileSystemType = v->partitionType;
    desc.size = v->size;
    // The copy stops one byte short, which keeps the last byte of the target free for the
    // terminator; the group name below is treated the same way.
    std::memcpy(desc.volumeName, v->name, sizeof desc.volumeName - 1);
    if (facts && facts->hasPrivHead)
      std::memcpy(desc.groupName, facts->privHead + kPhGroupName, kPhGroupNameBytes - 1);
    const auto list1 = BuildExtents(v->firstComponent);
    const auto list2 = BuildExtents(v->firstComponent->nextSibling);
    auto device = CreateVolumeDevice(v, desc, list1, list2);
    if (device) AddVolumeIfNew(std::move(device), v, out);
  }
}

void CDynamicDiskAnalyze::AddVolumeIfNew(std::unique_ptr<IDynamicDevice> device, const LdmVolumeRecord* v,
                                         std::vector<std::unique_ptr<DynamicVolumeRecord>>& out) {
  // Compares with everything already in out, including entries from disks read earlier. The new
  // device is destroyed on return if it is a repeat.
  for (const auto& r : out)
    if (r->device.get() == device.get() || device->IsSameVolume(r->device.get())) return;
  auto record = std::make_unique<DynamicVolumeRecord>();
  record->totalSectors = device->GetTotalSectors();
  if (v->driveHint[0] != '\0') {
    // The letter the volume had on the system that made it: logged, never a mount point here.
    LogInfo("Dynamic volume %s: drive hint %s", v->name, v->driveHint);
  }
  int32_t fs = device->GetFileSystemType();
  {
    // The probes refer to the device, so their block ends before the device is moved into the
    // record.
    CVolumeAnalyzerList probes(device.get(), 0);
    IVolume* probe = probes.FindFirstKnown();
    // What the probes find in the volume itself replaces the type the device reports, even when
    // they find nothing.
    fs = probe ? probe->GetFileSystemType() : kFsUnknown;
  }
  record->fileSystemType = fs;
  ReadVolumeLabelByType(device.get(), fs, record->label, sizeof record->label);
  char name[40] = {};
  GetDynamicVolumeTypeName(device->GetVolumeType(), name);
  std::memcpy(record->typeName, name, sizeof record->typeName - 1);
  // Moved last: the label and type name above are still read through device.
  record->device = std::move(device);
  out.push_back(std::move(record));
}
