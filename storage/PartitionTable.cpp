#include "storage/PartitionTable.h"

#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "base/ByteReader.h"
#include "platform/Log.h"
#include "storage/VolumeProbe.h"

const GptPartitionType g_GptPartitionTypes[kGptPartitionTypeCount] = {
    {1, "MBR partition scheme", "024DEE41-33E7-11D3-9D69-0008C781F39F"},
    {2, "EFI System partition", "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"},
    {3, "BIOS Boot partition", "21686148-6449-6E6F-744E-656564454649"},
    {4, "Microsoft Reserved Partition", "E3C9E316-0B5C-4DB8-817D-F92DF00215AE"},
    {5, "Basic data partition", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"},
    {6, "Logical Disk Manager metadata partition", "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3"},
    {7, "Logical Disk Manager data partition", "AF9B60A0-1431-4F62-BC68-3311714A69AD"},
    {8, "Windows Recovery Environment", "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC"},
    {9, "IBM General Parallel File System (GPFS) partition", "37AFFC90-EF7D-4E96-91C3-2D7AE055B174"},
    {10, "Data partition", "75894C1E-3AEB-11D3-B7C1-7B03A0000000"},
    {11, "Service Partition", "E2A1E728-32E3-11D6-A682-7B03A0000000"},
    {12, "Linux filesystem data", "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
    {13, "RAID partition", "A19D880F-05FC-4D3B-A006-743F0F84911E"},
    {14, "Swap partition", "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F"},
    {15, "Logical Volume Manager (LVM) partition", "E6D6D379-F507-44C2-A23C-238F2A3DF928"},
    {16, "Reserved", "8DA63339-0007-60C0-C436-083AC8230908"},
    {17, "Boot partition", "83BD6B9D-7F41-11DC-BE0B-001560B84F0F"},
    {18, "Data partition", "516E7CB4-6ECF-11D6-8FF8-00022D09712B"},
    {19, "Swap partition", "516E7CB5-6ECF-11D6-8FF8-00022D09712B"},
    {20, "Unix File System (UFS) partition", "516E7CB6-6ECF-11D6-8FF8-00022D09712B"},
    {21, "Vinum volume manager partition", "516E7CB8-6ECF-11D6-8FF8-00022D09712B"},
    {22, "ZFS partition", "516E7CBA-6ECF-11D6-8FF8-00022D09712B"},
    {23, "Hierarchical File System Plus (HFS+) partition", "48465300-0000-11AA-AA11-00306543ECAC"},
    {24, "Apple UFS", "55465300-0000-11AA-AA11-00306543ECAC"},
    {25, "ZFS", "6A898CC3-1DD2-11B2-99A6-080020736631"},
    {26, "Apple RAID partition", "52414944-0000-11AA-AA11-00306543ECAC"},
    {27, "Apple RAID partition, offline", "52414944-5F4F-11AA-AA11-00306543ECAC"},
    {28, "Apple Boot partition", "426F6F74-0000-11AA-AA11-00306543ECAC"},
    {29, "Apple Label", "4C616265-6C00-11AA-AA11-00306543ECAC"},
    {30, "Apple TV Recovery partition", "5265636F-7665-11AA-AA11-00306543ECAC"},
    {31, "Boot partition", "6A82CB45-1DD2-11B2-99A6-080020736631"},
    {32, "Root partition", "6A85CF4D-1DD2-11B2-99A6-080020736631"},
    {33, "Swap partition", "6A87C46F-1DD2-11B2-99A6-080020736631"},
    {34, "Backup partition", "6A8B642B-1DD2-11B2-99A6-080020736631"},
    {35, "/usr partition", "6A898CC3-1DD2-11B2-99A6-080020736631"},
    {36, "/var partition", "6A8EF2E9-1DD2-11B2-99A6-080020736631"},
    {37, "/home partition", "6A90BA39-1DD2-11B2-99A6-080020736631"},
    {38, "Alternate sector", "6A9283A5-1DD2-11B2-99A6-080020736631"},
    {39, "Reserved partition", "6A945A3B-1DD2-11B2-99A6-080020736631"},
    {40, "Reserved partition", "6A9630D1-1DD2-11B2-99A6-080020736631"},
    {41, "Reserved partition", "6A980767-1DD2-11B2-99A6-080020736631"},
    {42, "Reserved partition", "6A96237F-1DD2-11B2-99A6-080020736631"},
    {43, "Reserved partition", "6A8D2AC7-1DD2-11B2-99A6-080020736631"},
    {44, "Swap partition", "49F48D32-B10E-11DC-B99B-0019D1879648"},
    {45, "FFS partition", "49F48D5A-B10E-11DC-B99B-0019D1879648"},
    {46, "LFS partition", "49F48D82-B10E-11DC-B99B-0019D1879648"},
    {47, "RAID partition", "49F48DAA-B10E-11DC-B99B-0019D1879648"},
    {48, "Concatenated partition", "2DB519C4-B10F-11DC-B99B-0019D1879648"},
    {49, "Encrypted partition", "2DB519EC-B10F-11DC-B99B-0019D1879648"},
    {50, "ChromeOS kernel", "FE3A2A5D-4F32-41A7-B725-ACCC3285A309"},
    {51, "ChromeOS rootfs", "3CB8E202-3B7E-47DD-8A3C-7FF2A13CFCEC"},
    {52, "ChromeOS future use", "2E0A753D-9E48-43B0-8337-B15192CB1B5E"},
};

using nvk::ByteReader;

namespace {

// Reads count sectors from first into a buffer sized from the device's sector size.
bool ReadSectorsTo(IStorageDevice* disk, uint64_t first, uint64_t count, std::vector<uint8_t>* out) {
  const uint32_t size = nvk::storage::UsableSectorSize(disk);
  if (size == 0 || count == 0 || first > static_cast<uint64_t>(INT64_MAX) ||
      count > kMaxGptEntryBytes)
    return false;
  out->assign(static_cast<size_t>(count) * size, 0);
  return disk->ReadSectors(out->data(), static_cast<int64_t>(first), static_cast<int64_t>(count)) != 0;
}

// The table's length clamped to the disk: a length of 0, or one that runs past the disk's end,
// becomes the rest of the disk. 0 when the start lies outside the disk.
uint64_t ClampToDisk(uint64_t start, uint64_t count, uint64_t total) {
  if (start >= total) return 0;
  if (count == 0 || count > total - start) return total - start;
  return count;
}

// A file system's own size replaces the table's when it ends strictly inside the disk.
bool ProbeSizeFits(int64_t probeSectors, uint64_t start, uint64_t total) {
  return probeSectors > 0 && start < total && static_cast<uint64_t>(probeSectors) < total - start;
}

void Append(IStorageDevice* disk, PartitionRecord* record, std::list<PartitionRecord*>& records) {
  record->device = new CBasicPartitionDevice(disk, record->startSector, record->sectorCount,
                                             record->tabledSectors);
  records.push_back(record);
}

void TakeProbe(IVolume* probe, PartitionRecord* record) {
  record->fileSystemType = probe->GetFileSystemType();
  probe->GetVolumeLabel(record->label, sizeof record->label);
}

void AddGptPartition(IStorageDevice* disk, const ByteReader& entry, uint32_t index,
                     std::list<PartitionRecord*>& records) {
  const uint64_t total = disk->GetTotalSectors();
  const uint64_t first = entry.U64(32);
  const uint64_t last = entry.U64(40);
  // Such an entry has no extent at all; taken at face value its length would wrap and the
  // clamp would turn it into a partition running to the disk's end.
  if (last < first) {
    LogInfo("Partition table: GPT entry %u ends at LBA %" PRIu64 " before its first LBA %" PRIu64
            "; skipped",
            index, last, first);
    return;
  }
  auto* record = new PartitionRecord;
  record->startSector = first;
  record->sectorCount = ClampToDisk(first, last - first + 1, total);
  if (record->sectorCount > 0) {
    CVolumeAnalyzerList probes(disk, first);
    IVolume* probe = probes.FindFirstKnown();
    if (probe && probe->GetFileSystemType() != kFsUnknown) {
      const int64_t s = probe->GetTotalSectors();
      if (ProbeSizeFits(s, first, total)) {
        if (static_cast<uint64_t>(s) > record->sectorCount)
          record->tabledSectors = record->sectorCount;
        record->sectorCount = static_cast<uint64_t>(s);
      }
      TakeProbe(probe, record);
    }
  }
  if (record->sectorCount == 0) {
    delete record;
    return;
  }
  Append(disk, record, records);
}

void AddMbrPartition(IStorageDevice* disk, const MbrPartitionEntry& entry, uint64_t base,
                     std::list<PartitionRecord*>& records) {
  const uint64_t total = disk->GetTotalSectors();
  const uint64_t start = entry.GetStartSector() + base;
  const uint64_t tabled = ClampToDisk(start, entry.GetSectorCount(), total);
  if (tabled == 0) return;
  auto* record = new PartitionRecord;
  record->startSector = start;
  record->sectorCount = tabled;
  CVolumeAnalyzerList probes(disk, start);
  IVolume* probe = probes.FindFirstKnown();
  if (probe && probe->GetFileSystemType() != kFsUnknown) {
    const int64_t s = probe->GetTotalSectors();
    if (ProbeSizeFits(s, start, total)) {
      const uint64_t size = static_cast<uint64_t>(s);
      const uint64_t count = entry.GetSectorCount();
      const uint64_t diff = size > count ? size - count : count - size;
      if (diff >= 32130) {
        // The table and the file system disagree by more than a cylinder's worth: both sizes
        // are offered, the table's first.
        auto* asTabled = new PartitionRecord;
        asTabled->startSector = start;
        asTabled->sectorCount = tabled;
        TakeProbe(probe, asTabled);
        Append(disk, asTabled, records);
      }
      if (size > tabled) record->tabledSectors = tabled;
      record->sectorCount = size;
    }
    TakeProbe(probe, record);
  }
  Append(disk, record, records);
}

// Walks the chain of extended boot records depth first, in the order of their entries, with an
// explicit stack: a chain's length never deepens the call stack. Every EBR is read once (a
// visited set) and at most kMaxExtendedBootRecords are read per disk.
bool WalkExtendedPartitionChain(IStorageDevice* disk, uint64_t extendedBase,
                                std::list<PartitionRecord*>& records, std::set<uint64_t>& starts,
                                std::set<uint64_t>& visited, PartitionTableNotes* notes) {
  struct Frame {
    uint64_t sector;
    uint8_t entries[64];
    int next;
  };
  const uint32_t sectorSize = nvk::storage::UsableSectorSize(disk);
  std::vector<Frame> stack;
  std::vector<uint8_t> buffer;
  auto open = [&](uint64_t sector) {
    if (!visited.insert(sector).second) return;
    if (notes) notes->ebrRecordsRead++;
    if (visited.size() > kMaxExtendedBootRecords) {
      if (notes) notes->ebrChainCut = true;
      LogError("Partition table: the chain of extended boot records was cut after %" PRIu64
               " records; partitions beyond sector %" PRIu64 " are not listed",
               kMaxExtendedBootRecords, sector);
      return;
    }
    if (!ReadSectorsTo(disk, sector, 1, &buffer) || !HasBootSignature(buffer.data()) ||
        !HasValidBootFlags(buffer.data(), sectorSize))
      return;
    Frame frame{sector, {}, 0};
    std::memcpy(frame.entries, buffer.data() + 446, 64);
    stack.push_back(frame);
  };
  bool found = false;
  open(extendedBase);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next >= 4) {
      stack.pop_back();
      continue;
    }
    const MbrPartitionEntry entry(frame.entries + 16 * frame.next++);
    if (!entry.IsNonZero()) continue;
    // A chain that leads back to a partition already listed ends at this record.
    if (starts.count(entry.GetStartSector() + frame.sector)) {
      frame.next = 4;
      continue;
    }
    if (entry.GetType() == 0x42) continue;
    if (!entry.IsExtended()) {
      const size_t before = records.size();
      AddMbrPartition(disk, entry, frame.sector, records);
      auto it = records.end();
      for (size_t i = before; i < records.size(); ++i) starts.insert((*--it)->startSector);
      found = true;
      continue;
    }
    open(entry.GetStartSector() + extendedBase);  // may move the stack; frame is not used after
  }
  return found;
}

}  // namespace

void FreePartitionRecords(std::list<PartitionRecord*>& records) {
  for (PartitionRecord* record : records) {
    delete record->device;
    delete record;
  }
  records.clear();
}

MbrPartitionEntry::MbrPartitionEntry(const uint8_t* entry) { std::memcpy(bytes, entry, 16); }
uint64_t MbrPartitionEntry::GetStartSector() const {
  return ByteReader(bytes, sizeof bytes).U32(8);
}
uint64_t MbrPartitionEntry::GetSectorCount() const {
  return ByteReader(bytes, sizeof bytes).U32(12);
}
bool MbrPartitionEntry::IsNonZero() const {
  for (uint8_t b : bytes)
    if (b) return true;
  return false;
}

bool HasBootSignature(const uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

bool HasValidBootFlags(const uint8_t* sector, uint32_t sectorSize) {
  for (uint32_t i = 0; i < 4; ++i) {
    if (446 + 16 * i + 16 >= sectorSize) return false;
    const uint8_t flag = sector[446 + 16 * i];
    if (flag != 0x00 && flag != 0x80) return false;
  }
  return true;
}

void FormatGuidText(const uint8_t guid[16], char out[37]) {
  const ByteReader g(guid, 16);
  std::snprintf(out, 37, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.U32(0),
                static_cast<unsigned>(g.U16(4)), static_cast<unsigned>(g.U16(6)), guid[8], guid[9],
                guid[10], guid[11], guid[12], guid[13], guid[14], guid[15]);
}

namespace {
// The table's id of the entry's type GUID (the first matching row), 0 when it is not there.
int GptTypeId(const uint8_t* entry) {
  char text[37];
  FormatGuidText(entry, text);
  for (const GptPartitionType& row : g_GptPartitionTypes)
    if (std::memcmp(row.guid, text, 36) == 0) return row.id;
  return 0;
}

bool IsUsedGptEntry(const uint8_t* entry) {
  for (int i = 0; i < 16; ++i)
    if (entry[i]) return true;
  return false;
}

// One GPT header with its entry array, checked: signature, header CRC, its own LBA, an entry
// size that is a multiple of 128, entries that fit the disk and the bound, and their CRC.
// With lbasWithinDisk, also the usable range and the other header's LBA: first usable up to last
// usable, both and the other header inside the disk.
bool ReadCheckedGpt(IStorageDevice* disk, uint64_t lba, std::vector<uint8_t>* entries,
                    uint32_t* count, uint32_t* entrySize, bool lbasWithinDisk = false) {
  const uint32_t sectorSize = nvk::storage::UsableSectorSize(disk);
  const uint64_t total = disk->GetTotalSectors();
  std::vector<uint8_t> header;
  if (sectorSize == 0 || lba >= total || !ReadSectorsTo(disk, lba, 1, &header)) return false;
  if (std::memcmp(header.data(), "EFI PART", 8) != 0) return false;
  const ByteReader h(header.data(), header.size());
  const uint32_t headerSize = h.U32(12);
  if (headerSize < 92 || headerSize > sectorSize) return false;
  const uint32_t headerCrc = h.U32(16);
  std::memset(&header[16], 0, 4);
  if (crc32(0, header.data(), headerSize) != headerCrc) return false;
  if (h.U64(24) != lba) return false;
  if (lbasWithinDisk && (h.U64(32) >= total || h.U64(40) > h.U64(48) || h.U64(48) >= total))
    return false;
  const uint64_t first = h.U64(72);
  const uint32_t n = h.U32(80);
  const uint32_t size = h.U32(84);
  if (size < 128 || size % 128 != 0) return false;
  const uint64_t bytes = static_cast<uint64_t>(n) * size;
  if (bytes > kMaxGptEntryBytes) return false;
  const uint64_t sectors = (bytes + sectorSize - 1) / sectorSize;
  if (first >= total || sectors > total - first) return false;
  if (sectors > 0 && !ReadSectorsTo(disk, first, sectors, entries)) return false;
  if (crc32(0, entries->data(), static_cast<uInt>(bytes)) != h.U32(88)) return false;
  *count = n;
  *entrySize = size;
  return true;
}
}  // namespace

bool IsKnownGptPartitionType(const uint8_t* entry) { return GptTypeId(entry) > 1; }

bool IsLdmDisk(IStorageDevice* disk) {
  std::vector<uint8_t> sector;
  if (!ReadSectorsTo(disk, 0, 1, &sector)) return false;
  for (int i = 0; i < 4; ++i)
    if (sector[446 + 16 * i + 4] == 0x42) return true;
  return false;
}

bool IsProtectiveMbr(IStorageDevice* disk) {
  std::vector<uint8_t> sector;
  if (!ReadSectorsTo(disk, 0, 1, &sector) || !HasBootSignature(sector.data())) return false;
  return sector[446 + 4] == 0xEE;
}

bool IsGptDisk(IStorageDevice* disk) {
  if (IsProtectiveMbr(disk)) return true;
  const uint32_t sectorSize = nvk::storage::UsableSectorSize(disk);
  if (sectorSize == 0) return false;
  // An MBR of its own in sector 0 is the current table: a disk re-partitioned to MBR keeps the
  // GPT's headers it had, stale.
  std::vector<uint8_t> sector;
  if (ReadSectorsTo(disk, 0, 1, &sector) && HasBootSignature(sector.data()) &&
      HasValidBootFlags(sector.data(), sectorSize))
    return false;
  // Sector 0 wiped, garbage or unreadable: a GPT header that passes every check of its own, the
  // primary or the backup, is the table.
  std::vector<uint8_t> entries;
  uint32_t count = 0;
  uint32_t entrySize = 0;
  const uint64_t total = disk->GetTotalSectors();
  return ReadCheckedGpt(disk, 1, &entries, &count, &entrySize, true) ||
         (total >= 2 && ReadCheckedGpt(disk, total - 1, &entries, &count, &entrySize, true));
}

uint32_t AnalyzeGptPartitionTable(IStorageDevice* disk, std::list<PartitionRecord*>& records,
                                  PartitionTableNotes* notes) {
  const uint32_t sectorSize = nvk::storage::UsableSectorSize(disk);
  if (sectorSize == 0) return 0;
  const uint64_t total = disk->GetTotalSectors();
  std::vector<uint8_t> entries;
  uint32_t count = 0;
  uint32_t entrySize = 128;
  if (!ReadCheckedGpt(disk, 1, &entries, &count, &entrySize)) {
    LogInfo("Partition table: the primary GPT header or its entries fail their checks; trying "
            "the backup header");
    if (notes) notes->gptBackupHeaderUsed = true;
    if (total < 2 || !ReadCheckedGpt(disk, total - 1, &entries, &count, &entrySize)) {
      LogError("Partition table: no GPT header checks; reading 128 entries at LBA 2");
      if (notes) {
        notes->gptBackupHeaderUsed = false;
        notes->gptNoValidHeader = true;
      }
      count = 128;
      entrySize = 128;
      if (!ReadSectorsTo(disk, 2, (128 * 128 + sectorSize - 1) / sectorSize, &entries)) return 0;
    }
  }
  const ByteReader table(entries.data(), entries.size());
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = entries.data() + static_cast<size_t>(i) * entrySize;
    // The table only names types; an entry of an unknown type is a partition all the same.
    if (!IsUsedGptEntry(entry) || GptTypeId(entry) == 1) continue;
    // A dynamic disk's database and data partitions are no volumes: the dynamic volumes
    // assembled from the database stand for them (the data partition holds one member's share).
    if (GptTypeId(entry) == 6 || GptTypeId(entry) == 7) continue;
    AddGptPartition(disk, table.Sub(static_cast<size_t>(i) * entrySize, entrySize), i, records);
  }
  return static_cast<uint32_t>(records.size());
}

bool AddWholeDiskVolume(IStorageDevice* disk, std::list<PartitionRecord*>& records) {
  CVolumeAnalyzerList probes(disk, 0);
  IVolume* probe = probes.FindFirstKnown();
  if (!probe || probe->GetFileSystemType() == kFsUnknown) return false;
  const uint64_t total = disk->GetTotalSectors();
  const int64_t s = probe->GetTotalSectors();
  uint64_t count = s > 0 && static_cast<uint64_t>(s) <= total ? static_cast<uint64_t>(s) : total;
  if (count == 0) return false;
  auto* record = new PartitionRecord;
  record->sectorCount = count;
  TakeProbe(probe, record);
  Append(disk, record, records);
  return true;
}

bool AnalyzeMbrPartitionTable(IStorageDevice* disk, std::list<PartitionRecord*>& records,
                              PartitionTableNotes* notes) {
  const uint32_t sectorSize = nvk::storage::UsableSectorSize(disk);
  std::vector<uint8_t> sector;
  if (!ReadSectorsTo(disk, 0, 1, &sector) || !HasBootSignature(sector.data()) ||
      !HasValidBootFlags(sector.data(), sectorSize))
    return false;
  // The loop guard of the chain looks at the partitions of this disk found so far; records that
  // were in the list before (other disks) are not this disk's.
  std::set<uint64_t> starts;
  std::set<uint64_t> visited;
  const size_t before = records.size();
  auto noteNew = [&](size_t from) {
    auto it = records.begin();
    std::advance(it, static_cast<long>(from));
    for (; it != records.end(); ++it) starts.insert((*it)->startSector);
  };
  noteNew(before);
  bool found = false;
  for (int i = 0; i < 4; ++i) {
    const MbrPartitionEntry entry(sector.data() + 446 + 16 * i);
    if (!entry.IsNonZero() || entry.GetType() == 0x42) continue;
    if (entry.IsExtended()) {
      if (WalkExtendedPartitionChain(disk, entry.GetStartSector(), records, starts, visited, notes))
        found = true;
    } else {
      const size_t n = records.size();
      AddMbrPartition(disk, entry, 0, records);
      noteNew(n);
      found = true;
    }
  }
  return found;
}

void AnalyzeMbrDisk(IStorageDevice* disk, std::list<PartitionRecord*>& records,
                    PartitionTableNotes* notes) {
  AddWholeDiskVolume(disk, records);
  AnalyzeMbrPartitionTable(disk, records, notes);
}

uint32_t AnalyzePartitionTable(IStorageDevice* disk, std::list<PartitionRecord*>& records,
                               PartitionTableNotes* notes) {
  if (IsLdmDisk(disk)) return 0;
  if (IsGptDisk(disk))
    AnalyzeGptPartitionTable(disk, records, notes);
  else
    AnalyzeMbrDisk(disk, records, notes);
  return static_cast<uint32_t>(records.size());
}

std::vector<TableExtent> ReadTableExtents(IStorageDevice* disk) {
  std::vector<TableExtent> out;
  const uint32_t sectorSize = nvk::storage::UsableSectorSize(disk);
  if (sectorSize == 0) return out;
  auto add = [&](uint64_t start, uint64_t count) {
    if (count != 0) out.push_back(TableExtent{start, count});
  };
  if (IsGptDisk(disk)) {
    // Only a table that passes its checks says where partitions end, or, behind a protective MBR
    // whose GPT headers are both gone, an entry array at LBA 2 every used entry of which lies
    // inside the disk, past the array, apart from the others.
    std::vector<uint8_t> entries;
    uint32_t count = 0;
    uint32_t entrySize = 128;
    const uint64_t total = disk->GetTotalSectors();
    const bool checked =
        ReadCheckedGpt(disk, 1, &entries, &count, &entrySize) ||
        (total >= 2 && ReadCheckedGpt(disk, total - 1, &entries, &count, &entrySize));
    const uint64_t arraySectors = (128 * 128 + sectorSize - 1) / sectorSize;
    if (!checked) {
      if (!IsProtectiveMbr(disk) || !ReadSectorsTo(disk, 2, arraySectors, &entries)) return out;
      count = 128;
      entrySize = 128;
    }
    const ByteReader table(entries.data(), entries.size());
    for (uint32_t i = 0; i < count; ++i) {
      const size_t at = static_cast<size_t>(i) * entrySize;
      if (!IsUsedGptEntry(entries.data() + at)) continue;
      const uint64_t first = table.U64(at + 32);
      const uint64_t last = table.U64(at + 40);
      if (!checked && (first < 2 + arraySectors || last < first || last >= total)) return {};
      // An entry ending before it begins has no extent; a length that wraps to 0 is none either.
      if (last >= first) add(first, last - first + 1);
    }
    if (!checked) {
      std::vector<TableExtent> sorted = out;
      std::sort(sorted.begin(), sorted.end(), [](const TableExtent& a, const TableExtent& b) {
        return a.startSector < b.startSector;
      });
      for (size_t k = 1; k < sorted.size(); ++k)
        if (sorted[k].startSector - sorted[k - 1].startSector < sorted[k - 1].sectorCount)
          return {};
    }
    return out;
  }
  std::vector<uint8_t> sector;
  if (!ReadSectorsTo(disk, 0, 1, &sector) || !HasBootSignature(sector.data()) ||
      !HasValidBootFlags(sector.data(), sectorSize))
    return out;
  std::set<uint64_t> visited;
  for (int i = 0; i < 4; ++i) {
    const MbrPartitionEntry entry(sector.data() + 446 + 16 * i);
    if (!entry.IsNonZero() || entry.GetType() == 0 || entry.GetType() == 0x42) continue;
    if (!entry.IsExtended()) {
      add(entry.GetStartSector(), entry.GetSectorCount());
      continue;
    }
    // The chain: each record's logical counts from the record, the next record from the
    // extended partition's start.
    const uint64_t base = entry.GetStartSector();
    std::vector<uint8_t> ebr;
    for (uint64_t at = base;
         at != 0 && visited.size() < kMaxExtendedBootRecords && visited.insert(at).second;) {
      if (!ReadSectorsTo(disk, at, 1, &ebr) || !HasBootSignature(ebr.data()) ||
          !HasValidBootFlags(ebr.data(), sectorSize))
        break;
      uint64_t next = 0;
      for (int j = 0; j < 4; ++j) {
        const MbrPartitionEntry e(ebr.data() + 446 + 16 * j);
        if (!e.IsNonZero() || e.GetType() == 0) continue;
        if (e.IsExtended()) {
          if (next == 0) next = base + e.GetStartSector();
        } else {
          add(at + e.GetStartSector(), e.GetSectorCount());
        }
      }
      at = next;
    }
  }
  return out;
}
