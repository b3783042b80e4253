// Partition-table analysis over disks whose tables come from sfdisk, sgdisk and the Python writer
// and whose volumes come from the mkfs tools; partx and blkid are the oracles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/charset/Utf.h"
#include "platform/Log.h"
#include "storage/VolumeProbe.h"
#include "tests/fixtures/TempDir.h"
#include "tests/storage/ProbeTestUtil.h"

namespace nvk::test {
namespace {

// One expected or found row of a partition listing. The defaulted comparison takes in all four
// fields, so a list of these rows matches a table only if start, size, type and label agree
// together.
struct Want {
  uint64_t start;
  uint64_t sectors;
  int type;
  std::string label;
  bool operator==(const Want&) const = default;
};

// Found by GoogleTest through the namespace of Want, so it has to stay in the same one; with it a
// failed match prints rows such as 2048+32768 type 6 'X' in place of raw bytes.
void PrintTo(const Want& w, std::ostream* os) {
  *os << w.start << "+" << w.sectors << " type " << w.type << " '" << w.label << "'";
}

// Turns the record pointers into plain values in list order. The matchers used on the result
// compare position by position, so a test that uses them also pins the order in which the analysis
// lists its records. The label is copied up to its first NUL.
std::vector<Want> Listed(const std::list<PartitionRecord*>& records) {
  std::vector<Want> out;
  for (const PartitionRecord* r : records) out.push_back({r->startSector, r->sectorCount, r->fileSystemType, r->label});
  return out;
}

// Every record is a window inside the disk that reads what the disk holds at its start and end.
void ExpectSoundRecords(IStorageDevice* disk, const std::list<PartitionRecord*>& records,
                        bool compareBytes = true) {
  // Both values are taken from the disk once and serve as the limits for each record. The
  // assertions below return from this helper alone: the first fatal one leaves the remaining
  // records unchecked, and a caller that loops has to ask HasFatalFailure itself.
  const uint64_t total = disk->GetTotalSectors();
  const uint32_t size = disk->GetSectorSize();
  for (const PartitionRecord* r : records) {
    SCOPED_TRACE(r->startSector);
    ASSERT_NE(r->device, nullptr);
    ASSERT_GT(r->sectorCount, 0u);
    ASSERT_LT(r->startSector, total);
    // Start and size are checked in this form because their sum could wrap around in 64 bits on a
    // damaged table. The assertion above has already shown startSector to be below total, so the
    // subtraction cannot go below zero.
    ASSERT_LE(r->sectorCount, total - r->startSector);
    EXPECT_EQ(r->device->GetTotalSectors(), r->sectorCount);
    // The terminator is looked for within the array's own bounds first, because the UTF-8 check
    // after it is given no length and would run past the end of an unterminated label.
    const void* nul = std::memchr(r->label, 0, sizeof r->label);
    ASSERT_NE(nul, nullptr);
    EXPECT_TRUE(nvk::utf::IsValidUtf8(r->label));
    if (!compareBytes) continue;
    // At most 1 MiB is compared at either end: 2048 sectors of 512 bytes or 256 of 4096. A record
    // of 16383 sectors is read at 0 and at 14335. One that is no longer than n gives 0 for both
    // positions and is simply read twice.
    const uint64_t n = std::min<uint64_t>(r->sectorCount, kMiB / size);
    std::vector<uint8_t> a(n * size), b(n * size);
    for (uint64_t at : {uint64_t{0}, r->sectorCount - n}) {
      ASSERT_TRUE(r->device->ReadSectors(a.data(), static_cast<int64_t>(at), static_cast<int64_t>(n)));
      // The same sectors are addressed from the start of the disk. A window whose base is off by
      // even one sector, or whose end is misplaced, shows up as differing bytes unless the
      // contents there happen to be equal.
      ASSERT_TRUE(disk->ReadSectors(b.data(), static_cast<int64_t>(r->startSector + at), static_cast<int64_t>(n)));
      EXPECT_TRUE(a == b) << "window bytes differ at " << at;
    }
  }
}

// A device of zeros with chosen sectors, as large as asked: no storage behind it.
class FakeDisk : public IStorageDevice {
 public:
  // The total can be billions of sectors, since the content is made up at read time; tests use
  // this to reach sizes that no image file is written for.
  FakeDisk(uint64_t total, uint32_t sectorSize = 512) : m_total(total), m_size(sectorSize) {}
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    // The order of the tests matters. Negative values are refused before the casts to unsigned,
    // and first is known to be below the total before it is subtracted from it. Reads of more than
    // 4096 sectors are refused as well, so code under test that asks for a huge span gets a failed
    // read.
    if (first < 0 || count <= 0 || static_cast<uint64_t>(first) >= m_total ||
        static_cast<uint64_t>(count) > m_total - static_cast<uint64_t>(first) || count > 4096)
      return 0;
    for (int64_t i = 0; i < count; ++i) Fill(static_cast<uint8_t*>(buffer) + i * m_size, first + i);
    // Counts successful calls, not sectors; a refused read returns before this line and leaves the
    // counter alone.
    reads++;
    return 1;
  }
  uint64_t GetTotalSectors() override { return m_total; }
  uint32_t GetSectorSize() override { return m_size; }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }
  // Sectors with fixed content, by sector number. They take precedence over make. Content shorter
  // than a sector leaves the rest zero, and longer content is cut at the sector size.
  std::map<int64_t, std::vector<uint8_t>> sectors;
  // Fill ignores the returned value and has zeroed the buffer beforehand, so a function that
  // returns false must not have written to it if the sector is to read as zeros.
  std::function<bool(int64_t, uint8_t*)> make;  // fills a sector it knows; false for zeros
  uint64_t reads = 0;

 private:
  // Clearing comes first because neither source has to fill the whole sector: PutEntry, for
  // example, writes a few fields and relies on the rest being zero.
  void Fill(uint8_t* out, int64_t sector) {
    std::memset(out, 0, m_size);
    auto it = sectors.find(sector);
    if (it != sectors.end()) std::memcpy(out, it->second.data(), std::min<size_t>(m_size, it->second.size()));
    else if (make) make(sector, out);
  }
  uint64_t m_total;
  uint32_t m_size;
};

// Writes the low byte first whatever the host's byte order, as MBR and GPT fields are stored: 2048
// becomes 00 08 00 00.
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Slots run from 0 to 3: entries of 16 bytes begin at 446, so slot 1 is at 462 and slot 3 ends at
// 510, right before the signature. The boot flag and the CHS fields are left as they are, which is
// zero in a fresh sector. The sector must hold at least 512 bytes.
void PutEntry(uint8_t* sector, int slot, uint8_t type, uint32_t start, uint32_t count) {
  uint8_t* e = sector + 446 + 16 * slot;
  e[4] = type;
  PutU32(e + 8, start);
  PutU32(e + 12, count);
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

// Builds the expected rows from what partx reports, as if no partition held a known file system.
// Tests then overwrite the rows where they placed a volume. The numbers in skip are partition
// numbers as partx gives them, not positions in the result.
std::vector<Want> PartxWants(const std::string& image, const std::vector<int>& skip = {}) {
  std::vector<Want> out;
  for (const PartxRow& row : PartxShow(image))
    if (std::find(skip.begin(), skip.end(), row.number) == skip.end())
      out.push_back({row.start, row.sectors, kFsUnknown, ""});
  return out;
}

// ---- Tool-made tables ----

TEST(PartitionTable, MbrWithLogicalsFromSfdisk) {
  // The volume images are exactly as large as the partitions they go into, for example 16 MiB for
  // 32768 sectors, so any difference between a record and its table row comes from the size the
  // file system states about itself.
  const KitImage fat16 = MakeFat({.fatBits = 16, .sizeBytes = 16 * kMiB, .label = "P1FAT16"});
  const KitImage ntfs = MakeNtfs({.sizeBytes = 8 * kMiB, .label = "P2NTFS"});
  const KitImage fat32 = MakeFat({.fatBits = 32, .sizeBytes = 40 * kMiB, .label = "L5FAT32"});
  const KitImage ext3 = MakeExt({.version = 3, .sizeBytes = 8 * kMiB, .label = "L6EXT3"});
  const KitImage exfat = MakeExfat({.sizeBytes = 8 * kMiB, .label = "L7EXFAT"});
  // Sizes and starts are in 512-byte sectors. The extended partition runs from 53248 to 174080,
  // and 2048 sectors lie free before each logical, where its boot record has room: 55296 + 81920 +
  // 2048 = 139264, and 139264 + 16384 + 2048 = 157696.
  const KitImage disk = MakeDisk({.sizeBytes = 128 * kMiB,
                                  .sfdiskScript = "label: dos\n"
                                                  "start=2048, size=32768, type=6\n"
                                                  "start=34816, size=16384, type=7\n"
                                                  "start=53248, size=120832, type=5\n"
                                                  "start=55296, size=81920, type=c\n"
                                                  "start=139264, size=16384, type=83\n"
                                                  "start=157696, size=16384, type=7\n",
                                  .volumes = {{2048, fat16.path}, {34816, ntfs.path}, {55296, fat32.path},
                                              {139264, ext3.path}, {157696, exfat.path}}});
  // The table's rows, less the extended partition itself; sfdisk -d agrees with partx.
  std::vector<Want> want = PartxWants(disk.path, {3});
  // Fatal because the rows are indexed from 0 to 4 below. With partition 3 skipped, the logicals
  // 5, 6 and 7 sit at positions 2, 3 and 4.
  ASSERT_EQ(want.size(), 5u);
  const std::string dump = ToolOutput({"sfdisk", "-d", disk.path});
  // The dump right-aligns the start in 12 columns, so the search text is padded the same way: 2048
  // gets 8 spaces before it. Matching the padded text keeps a start from being found as the
  // beginning of some other field.
  for (const Want& w : want) EXPECT_THAT(dump, ::testing::HasSubstr("start=" + std::string(12 - std::to_string(w.start).size(), ' ') + std::to_string(w.start)));
  // NTFS: blkid names type and label; mkntfs wrote the partition's size - 1, so the probe's size
  // is 1 sector short of the table's (less than 32130: one record, the probe's size).
  want[1] = {34816, ntfs.size / 512 - 1, kFsNtfs, Blkid(disk.path, 34816 * 512, "LABEL")};
  EXPECT_EQ(Blkid(disk.path, 34816 * 512, "TYPE"), "ntfs");
  // FAT: minfo's size, blkid's label; ext3: its superblock's size; exFAT: dump.exfat's size,
  // blkid's label.
  want[0] = {2048, MinfoSectors(fat16.path), kFsFat16, Blkid(disk.path, 2048 * 512, "LABEL")};
  // The logicals get absolute starts here, although their boot records store them relative to the
  // record that holds them; a base that was added wrongly would fail on this row and the ones
  // after it.
  want[2] = {55296, MinfoSectors(fat32.path), kFsFat32, Blkid(disk.path, 55296 * 512, "LABEL")};
  want[3] = {139264, ext3.size / 512, kFsExt3, Blkid(disk.path, 139264 * 512, "LABEL")};
  want[4] = {157696, DumpExfatSectors(exfat.path), kFsExFat, Blkid(disk.path, 157696 * 512, "LABEL")};
  // The expected labels come from blkid, so a label that blkid failed to read would be expected as
  // whatever it returned. Comparing one with the text given to the formatting tool keeps the
  // oracle honest.
  EXPECT_EQ(want[4].label, "L7EXFAT");
  auto device = LoadDevice(disk.path);
  RecordList list;
  EXPECT_EQ(AnalyzePartitionTable(device.get(), list.records), 5u);
  EXPECT_THAT(Listed(list.records), ::testing::ElementsAreArray(want));
  ExpectSoundRecords(device.get(), list.records);
}

TEST(PartitionTable, GptFromSgdisk) {
  const KitImage esp = MakeFat({.fatBits = 32, .sizeBytes = 40 * kMiB, .label = "ESP"});
  const KitImage ntfs = MakeNtfs({.sizeBytes = 8 * kMiB, .label = "GPTNTFS"});
  const KitImage ext2 = MakeExt({.version = 2, .sizeBytes = 8 * kMiB, .label = "GPTEXT2"});
  // The starts after partition 1 are left to sgdisk, which puts them on the next 2048-sector
  // boundary. 40 MiB are 81920 sectors and 1 MiB is 2048, so partition 3 begins at 2048 + 81920 +
  // 2048 = 86016 and partition 4 at 86016 + 16384 = 102400, where the volumes are laid.
  const KitImage disk = MakeDisk(
      {.sizeBytes = 128 * kMiB,
       .sgdiskArgs = {"-n", "1:2048:+40M", "-t", "1:ef00", "-n", "2:0:+1M", "-t", "2:0c01",
                      "-n", "3:0:+8M", "-t", "3:0700", "-n", "4:0:+8M", "-t", "4:8300",
                      "-n", "5:0:+4M", "-t", "5:8302",
                      "-n", "6:0:+4M", "-t", "6:01234567-89AB-CDEF-0123-456789ABCDEF",
                      "-n", "7:0:+1M", "-t", "7:024DEE41-33E7-11D3-9D69-0008C781F39F"},
       .volumes = {{2048, esp.path}, {2048 + 81920 + 2048, ntfs.path},
                   {2048 + 81920 + 2048 + 16384, ext2.path}}});
  std::vector<Want> want = PartxWants(disk.path, {7});  // "MBR partition scheme" is not listed
  // Fatal because of the indexing below, where row i is partition i + 1. The rows for partitions
  // 2, 5 and 6 stay as partx gave them: no volume is written there, so the type remains unknown
  // and the size is the table's.
  ASSERT_EQ(want.size(), 6u);
  const std::string printed = ToolOutput({"sgdisk", "-p", disk.path});
  for (const Want& w : want) EXPECT_THAT(printed, ::testing::HasSubstr(" " + std::to_string(w.start) + " "));
  want[0] = {2048, MinfoSectors(esp.path), kFsFat32, Blkid(disk.path, 2048 * 512, "LABEL")};
  want[2].type = kFsNtfs;
  // The NTFS boot sector states one sector less than the partition has, 16384 - 1 = 16383, and the
  // record takes that size. The start stays the one partx reported and also tells blkid where to
  // look on the next line.
  want[2].sectors = ntfs.size / 512 - 1;
  want[2].label = Blkid(disk.path, want[2].start * 512, "LABEL");
  EXPECT_EQ(want[2].label, "GPTNTFS");
  want[3].type = kFsExt2;
  want[3].sectors = ext2.size / 512;
  want[3].label = Blkid(disk.path, want[3].start * 512, "LABEL");
  EXPECT_EQ(want[3].label, "GPTEXT2");
  auto device = LoadDevice(disk.path);
  RecordList list;
  PartitionTableNotes notes;
  EXPECT_EQ(AnalyzePartitionTable(device.get(), list.records, &notes), 6u);
  EXPECT_THAT(Listed(list.records), ::testing::ElementsAreArray(want));
  // An intact disk has to be read through its primary header without any note; otherwise the
  // damage cases further down could pass for the wrong reason.
  EXPECT_FALSE(notes.gptBackupHeaderUsed);
  EXPECT_FALSE(notes.gptNoValidHeader);
  ExpectSoundRecords(device.get(), list.records);
}

TEST(PartitionTable, GptOn4096ByteSectors) {
  const KitImage ntfs = MakeNtfs({.sizeBytes = 8 * kMiB, .label = "NTFS4K", .sectorSize = 4096});
  // The script counts in 4096-byte sectors, so 256 is byte 1048576 and 2048 sectors are 8 MiB, the
  // size of the NTFS volume.
  const KitImage disk = MakeDisk({.sizeBytes = 32 * kMiB, .sectorSize = 4096,
                                  .sfdiskScript = "label: gpt\nstart=256, size=2048, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
                                                  "start=2304, size=1024, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n",
                                  .volumes = {{256, ntfs.path}}});
  // The header belongs in LBA 1, which is byte 4096 at this sector size and byte 512 at the usual
  // one. This shows that the tool really wrote a table for large sectors before anything is
  // concluded from it.
  ASSERT_EQ(ReadFileBytes(disk.path, 4096, 8), "EFI PART");
  const auto rows = PartxShow(disk.path, 4096);
  ASSERT_EQ(rows.size(), 2u);
  auto device = LoadDevice(disk.path, 4096);
  RecordList list;
  EXPECT_EQ(AnalyzePartitionTable(device.get(), list.records), 2u);
  // The rows count in 512-byte units even here, hence the division by 8: a start of 2048 becomes
  // sector 256. The NTFS size is in the device's own sectors, 8 MiB / 4096 - 1 = 2047.
  EXPECT_THAT(Listed(list.records),
              ::testing::ElementsAre(Want{rows[0].start / 8, ntfs.size / 4096 - 1, kFsNtfs, Blkid(disk.path, 256 * 4096, "LABEL")},
                                     Want{rows[1].start / 8, rows[1].sectors / 8, kFsUnknown, ""}));
  ExpectSoundRecords(device.get(), list.records);
  // The window's own probe reads its label through the 4096-byte sectors.
  char label[100];
  ASSERT_TRUE(ReadVolumeLabelByType(list.records.front()->device, kFsNtfs, label, sizeof label));
  EXPECT_STREQ(label, "NTFS4K");
}

// ---- GPT damage from the Python writer ----

struct GptDamage {
  const char* name;
  // A bare pointer, so the text has to outlive the parameter. The specs are namespace-scope
  // strings for that reason; a temporary string here would leave the pointer dangling by the time
  // the test runs.
  const char* gpt;  // the writer's "gpt" object
  bool backupUsed;
  // Set when neither header can be used. Records may be expected all the same, because the entries
  // at LBA 2 are then read without a header to vouch for them.
  bool noHeader;
  size_t records;
  // Whether the starts are also compared with those from partx. It is off for the cases where no
  // header passes and for the entry size of 256, which rest on the record count and the soundness
  // checks alone.
  bool partxAgrees;
};

void PrintTo(const GptDamage& c, std::ostream* os) { *os << c.name; }

// Makes n adjacent partitions of 8 sectors, entry i running from 4096 + 8i to 4096 + 8i + 7. For
// 140 entries the last one is 5208 to 5215, well inside the 32768 sectors of the 16 MiB disk. The
// comma goes before each entry but the first, since JSON takes none at the end.
std::string ManyEntries(int n) {
  std::ostringstream s;
  for (int i = 0; i < n; ++i)
    s << (i ? "," : "") << R"({"type": "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "first": )" << 4096 + 8 * i
      << R"(, "last": )" << 4096 + 8 * i + 7 << "}";
  return s.str();
}

class GptDamageCases : public ::testing::TestWithParam<GptDamage> {};

TEST_P(GptDamageCases, Analyzed) {
  const GptDamage& c = GetParam();
  const KitImage ntfs = MakeNtfs({.sizeBytes = 4 * kMiB, .label = "DMG"});
  const std::string spec = std::string(R"({"gpt": )") + c.gpt + "}";
  // The 4 MiB volume fills the first partition of the two-entry specs exactly: 2048 + 8192 - 1 =
  // 10239. The spec's table and the volume go into the same image, so the analysis has a real file
  // system to probe behind a damaged table.
  const KitImage disk = MakeDisk({.sizeBytes = 16 * kMiB, .pythonSpec = spec, .volumes = {{2048, ntfs.path}}});
  auto device = LoadDevice(disk.path);
  RecordList list;
  PartitionTableNotes notes;
  EXPECT_EQ(AnalyzePartitionTable(device.get(), list.records, &notes), c.records);
  EXPECT_EQ(notes.gptBackupHeaderUsed, c.backupUsed);
  EXPECT_EQ(notes.gptNoValidHeader, c.noHeader);
  // Both sizes have to be asserted before the walk below, which advances the list iterator once
  // for each partx row and would otherwise run past the end.
  ASSERT_EQ(list.records.size(), c.records);
  if (c.partxAgrees) {
    const auto rows = PartxShow(disk.path);
    ASSERT_EQ(rows.size(), c.records);
    auto it = list.records.begin();
    // Starts alone are compared, because a record may carry the file system's size in place of the
    // table's: 8191 sectors for the NTFS volume against 8192 in its entry.
    for (const PartxRow& row : rows) EXPECT_EQ((*it++)->startSector, row.start);
  }
  ExpectSoundRecords(device.get(), list.records);
}

// GPT end addresses are inclusive, so these are 10239 - 2048 + 1 = 8192 and 14335 - 12288 + 1 =
// 2048 sectors. Other tests state those numbers outright and have to change along with this text.
constexpr const char* kTwo =
    R"("entries": [{"type": "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "first": 2048, "last": 10239},
                   {"type": "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "first": 12288, "last": 14335}])";

// The addition goes right behind the entries array inside the same object, so it must be empty or
// begin with a comma.
std::string Gpt(const std::string& more) { return "{" + std::string(kTwo) + more + "}"; }

const std::string kPrimaryCrc = Gpt(R"(, "damage": ["primary_header_crc"])");
const std::string kBothCrc = Gpt(R"(, "damage": ["primary_header_crc", "backup_header_crc"])");
const std::string kBothSig = Gpt(R"(, "damage": ["primary_signature", "backup_signature"])");
// Moves the entry array away from its usual place at LBA 2. The partitions can be found only by
// following the address in the header, which is intact here, so neither note may be set.
const std::string kEntriesAt10 = Gpt(R"(, "entries_lba": 10)");
const std::string kPrimaryEntries = Gpt(R"(, "damage": ["primary_entries_crc"])");
const std::string kBothEntries = Gpt(R"(, "damage": ["primary_entries_crc", "backup_entries_crc"])");
const std::string kNoBackup = Gpt(R"(, "backup": false, "damage": ["primary_header_crc"])");
// 256 slots of which 140 are used, so the last 12 partitions lie beyond the usual 128 entries. A
// reader that stopped at 128, whatever the header says, would list too few.
const std::string kMany = R"({"count": 256, "entries": [)" + ManyEntries(140) + "]}";
// With entries of 256 bytes the second one begins at byte 256 of the array. A walk in fixed steps
// of 128 would take the second half of the first entry for an entry and miss the expected result.
const std::string kEntrySize256 = Gpt(R"(, "entry_size": 256)");

// Where one copy fails, the other is used and a note says so; a failed entry checksum counts
// against its header just like a failed header checksum. Where both fail, the 2 partitions are
// still found at LBA 2, with the other note set. The names become part of the test names, so they
// are limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Writer, GptDamageCases,
    ::testing::Values(GptDamage{"primary_header_crc", kPrimaryCrc.c_str(), true, false, 2, true},
                      GptDamage{"both_header_crcs", kBothCrc.c_str(), false, true, 2, false},
                      GptDamage{"both_signatures", kBothSig.c_str(), false, true, 2, false},
                      GptDamage{"entries_at_lba_10", kEntriesAt10.c_str(), false, false, 2, true},
                      GptDamage{"primary_entries_crc", kPrimaryEntries.c_str(), true, false, 2, true},
                      GptDamage{"both_entries_crcs", kBothEntries.c_str(), false, true, 2, false},
                      GptDamage{"no_backup_primary_broken", kNoBackup.c_str(), false, true, 2, false},
                      GptDamage{"entries_256", kMany.c_str(), false, false, 140, true},
                      GptDamage{"entry_size_256", kEntrySize256.c_str(), false, false, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The backup's entries are what is used when the primary's fail their check.
TEST(PartitionTable, GptBackupEntriesUsedWhenThePrimaryEntriesFail) {
  const KitImage disk = MakeDisk({.sizeBytes = 16 * kMiB, .pythonSpec = "{\"gpt\": " + kPrimaryEntries + "}"});
  auto device = LoadDevice(disk.path);
  // Change the primary's first entry (its CRC fails anyway): the backup's start is listed.
  device->Bytes()[2 * 512 + 32] = 0x10;
  RecordList list;
  EXPECT_EQ(AnalyzePartitionTable(device.get(), list.records), 2u);
  // The changed byte is the lowest of the first LBA, which turns the primary's 2048 (0x800) into
  // 2064 (0x810). A start of 2048 can therefore only have come from the backup.
  EXPECT_EQ(list.records.front()->startSector, 2048u);
}

// An entry that ends before it starts has no extent: it is skipped with a log line, and the
// entries around it are listed as they are.
TEST(PartitionTable, GptEntryEndingBeforeItStartsIsSkipped) {
  TempDir dir;
  const std::string logPath = dir.path() + "/log.txt";
  // Has to be set before the analysis, which writes the line searched for at the end.
  nvk::log::SetLogFilePath(logPath.c_str());
  const KitImage ntfs = MakeNtfs({.sizeBytes = 4 * kMiB, .label = "BACKWARDS"});
  const std::string spec =
      R"({"gpt": {"entries": [{"type": "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "first": 2048, "last": 10239},
                              {"type": "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "first": 20480, "last": 12288},
                              {"type": "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "first": 24576, "last": 26623}]}})";
  const KitImage disk = MakeDisk({.sizeBytes = 16 * kMiB, .pythonSpec = spec, .volumes = {{2048, ntfs.path}}});
  auto device = LoadDevice(disk.path);
  RecordList list;
  PartitionTableNotes notes;
  // For the middle entry, last - first + 1 is 12288 - 20480 + 1, which would wrap to nearly 2^64
  // in unsigned arithmetic. Two records are expected, and the notes stay clear because one
  // unusable entry does not make the header invalid.
  EXPECT_EQ(AnalyzePartitionTable(device.get(), list.records, &notes), 2u);
  EXPECT_FALSE(notes.gptBackupHeaderUsed);
  EXPECT_FALSE(notes.gptNoValidHeader);
  EXPECT_THAT(Listed(list.records),
              ::testing::ElementsAre(Want{2048, ntfs.size / 512 - 1, kFsNtfs, Blkid(disk.path, 2048 * 512, "LABEL")},
                                     Want{24576, 2048, kFsUnknown, ""}));
  ExpectSoundRecords(device.get(), list.records);
  nvk::log::SetLogFilePath("");
  std::ifstream in(logPath);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The log counts entries from 0, so entry 1 is the second in the spec. The text is matched
  // literally, and a rewording of the message has to be made here too.
  EXPECT_THAT(log, ::testing::HasSubstr("GPT entry 1 ends at LBA 12288 before its first LBA 20480; skipped"));
}

// A header's entry count and size are checked before anything is read or allocated from them.
TEST(PartitionTable, GptHeaderFieldsBoundTheEntries) {
  const KitImage disk = MakeDisk({.sizeBytes = 16 * kMiB, .pythonSpec = "{\"gpt\": " + Gpt("") + "}"});
  auto base = LoadDevice(disk.path);
  // One 32-bit header field to overwrite: its byte offset within the header and the new value.
  struct Patch {
    const char* name;
    uint32_t offset;
    uint32_t value;
  };
  // The offsets are the header's entry count (80), entry size (84), low half of the entries'
  // address (72) and header size (12). On this disk of 32768 sectors, the address 0xFFFFFF00 lies
  // far outside, and a header size of 4096 is more than its 512-byte sector holds.
  for (const Patch& p : {Patch{"count huge", 80, 0xFFFFFFFF}, Patch{"size 0", 84, 0},
                         Patch{"size 130", 84, 130}, Patch{"size huge", 84, 0x80000000},
                         Patch{"entries beyond disk", 72, 0xFFFFFF00}, Patch{"header size", 12, 4096}}) {
    SCOPED_TRACE(p.name);
    OverlayDevice device(base.get());
    // The primary at LBA 1 and the backup in the last sector get the same patch. If one were left
    // alone, the analysis would settle on it and the field's check would not show in the notes.
    for (int64_t lba : {int64_t{1}, static_cast<int64_t>(base->GetTotalSectors() - 1)}) {
      std::vector<uint8_t>& h = device.Sector(lba);
      PutU32(&h[p.offset], p.value);
      // A correct header CRC, so that only the patched field can refuse it.
      PutU32(&h[16], 0);
      // Read after the patch, so the checksum covers the length the header now claims, capped at
      // the 512 bytes that exist: for the patched size of 4096 it covers 512. The checksum field
      // is zero during the calculation, as the format requires.
      const uint32_t headerSize = std::min<uint32_t>(h[12] | h[13] << 8, 512);
      PutU32(&h[16], static_cast<uint32_t>(crc32(0, h.data(), headerSize)));
    }
    RecordList list;
    PartitionTableNotes notes;
    AnalyzePartitionTable(&device, list.records, &notes);
    EXPECT_TRUE(notes.gptNoValidHeader);
    EXPECT_EQ(list.records.size(), 2u);  // the 128 entries at LBA 2
  }
}

// ---- Hand-made MBR tables ----

struct MbrCase {
  const char* name;
  const char* spec;
  std::vector<Want> want;  // type -1 in a row: the NTFS volume's type and label
};

void PrintTo(const MbrCase& c, std::ostream* os) { *os << c.name; }

class MbrCases : public ::testing::TestWithParam<MbrCase> {};

constexpr uint64_t kNtfsAt = 4096;  // every case's NTFS volume (8 MiB) starts here

TEST_P(MbrCases, Analyzed) {
  const MbrCase& c = GetParam();
  const KitImage ntfs = MakeNtfs({.sizeBytes = 8 * kMiB, .label = "MBRNTFS"});
  // The NTFS volume is written at sector 4096 in every case, even where the table points
  // elsewhere, so a record there must come from the table and not from a search for volumes.
  const KitImage disk = MakeDisk({.sizeBytes = 64 * kMiB, .pythonSpec = c.spec, .volumes = {{kNtfsAt, ntfs.path}}});
  auto device = LoadDevice(disk.path);
  std::vector<Want> want = c.want;
  // The label is known only once the image exists and blkid can read it, so rows marked -1 are
  // completed here in a copy; the parameter itself is const.
  for (Want& w : want)
    if (w.type == -1) {
      w.type = kFsNtfs;
      w.label = Blkid(disk.path, kNtfsAt * 512, "LABEL");
    }
  RecordList list;
  PartitionTableNotes notes;
  EXPECT_EQ(AnalyzePartitionTable(device.get(), list.records, &notes), want.size());
  EXPECT_THAT(Listed(list.records), ::testing::ElementsAreArray(want));
  // Stays false even for the chains that run in a circle: these must end because a boot record
  // comes up again, not because the walk reached its upper bound.
  EXPECT_FALSE(notes.ebrChainCut);
  ExpectSoundRecords(device.get(), list.records);
}

// 8 MiB are 16384 sectors, and the volume states one less.
constexpr uint64_t kN = 16383;  // the NTFS volume's own size
// 64 MiB in 512-byte sectors. An entry with a count of 0 or one beyond the end, starting at 40960,
// is expected to run to here: 131072 - 40960 = 90112 sectors.
constexpr uint64_t kDisk = 131072;

// An entry 56383 - 16383 = 40000 sectors larger than its volume gives two records, the table's
// size first; with 36383 the difference is 20000 and the volume's size alone is listed. Logicals
// count from their own boot record, 40960 + 1 = 40961, while links count from the extended
// partition, so 1000 and 2000 lead to 41960 and 42960, and 0 leads back to the first. Type 238 is
// 0xEE and 133 is 0x85. A boot flag of 1 voids the whole table.
INSTANTIATE_TEST_SUITE_P(
    Writer, MbrCases,
    ::testing::Values(
        MbrCase{"ee_in_entry_1",
                R"({"mbr": {"entries": [{"type": 6, "start": 2048, "count": 2048}, {"type": 238, "start": 4096, "count": 16384}]}})",
                {{2048, 2048, kFsUnknown, ""}, {kNtfsAt, kN, -1, ""}}},
        MbrCase{"count_0_probe_size",
                R"({"mbr": {"entries": [{"type": 7, "start": 4096, "count": 0}]}})",
                {{kNtfsAt, kN, -1, ""}}},
        MbrCase{"count_0_blank_runs_to_the_end",
                R"({"mbr": {"entries": [{"type": 131, "start": 40960, "count": 0}]}})",
                {{40960, kDisk - 40960, kFsUnknown, ""}}},
        MbrCase{"count_beyond_the_disk",
                R"({"mbr": {"entries": [{"type": 131, "start": 40960, "count": 4000000000}]}})",
                {{40960, kDisk - 40960, kFsUnknown, ""}}},
        MbrCase{"start_beyond_the_disk",
                R"({"mbr": {"entries": [{"type": 131, "start": 4000000000, "count": 10}, {"type": 131, "start": 40960, "count": 10}]}})",
                {{40960, 10, kFsUnknown, ""}}},
        MbrCase{"logical_40000_smaller",
                R"({"mbr": {"entries": [{"type": 5, "start": 2048, "count": 100000}]},
                    "logicals": {"extended": 2048, "parts": [{"ebr": 2048, "start": 4096, "count": 56383, "type": 7}]}})",
                {{kNtfsAt, 56383, -1, ""}, {kNtfsAt, kN, -1, ""}}},
        MbrCase{"logical_20000_smaller",
                R"({"mbr": {"entries": [{"type": 5, "start": 2048, "count": 100000}]},
                    "logicals": {"extended": 2048, "parts": [{"ebr": 2048, "start": 4096, "count": 36383, "type": 7}]}})",
                {{kNtfsAt, kN, -1, ""}}},
        MbrCase{"probe_size_replaces_a_short_entry",
                R"({"mbr": {"entries": [{"type": 7, "start": 4096, "count": 100}]}})",
                {{kNtfsAt, kN, -1, ""}}},
        MbrCase{"ebr_links_to_itself",
                R"({"mbr": {"entries": [{"type": 5, "start": 40960, "count": 80000}]},
                    "ebrs": [{"at": 40960, "entries": [{"type": 131, "start": 1, "count": 100}, {"type": 5, "start": 0, "count": 1}]}]})",
                {{40961, 100, kFsUnknown, ""}}},
        MbrCase{"ebr_chain_back_to_the_first",
                R"({"mbr": {"entries": [{"type": 5, "start": 40960, "count": 80000}]},
                    "ebrs": [{"at": 40960, "entries": [{"type": 131, "start": 1, "count": 100}, {"type": 5, "start": 1000, "count": 1}]},
                             {"at": 41960, "entries": [{"type": 131, "start": 1, "count": 100}, {"type": 5, "start": 2000, "count": 1}]},
                             {"at": 42960, "entries": [{"type": 131, "start": 1, "count": 100}, {"type": 5, "start": 0, "count": 1}]}]})",
                {{40961, 100, kFsUnknown, ""}, {41961, 100, kFsUnknown, ""}, {42961, 100, kFsUnknown, ""}}},
        MbrCase{"ebr_two_cycle_without_logicals",
                R"({"mbr": {"entries": [{"type": 5, "start": 40960, "count": 80000}]},
                    "ebrs": [{"at": 40960, "entries": [{"type": 5, "start": 1000, "count": 1}]},
                             {"at": 41960, "entries": [{"type": 5, "start": 0, "count": 1}]}]})",
                {}},
        MbrCase{"type_85_not_walked",
                R"({"mbr": {"entries": [{"type": 133, "start": 40960, "count": 1000}]},
                    "ebrs": [{"at": 40960, "entries": [{"type": 131, "start": 1, "count": 100}]}]})",
                {{40960, 1000, kFsUnknown, ""}}},
        MbrCase{"bad_boot_flag",
                R"({"mbr": {"entries": [{"type": 7, "start": 4096, "count": 16384, "boot": 1}]}})",
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PartitionTable, DynamicDiskEntryLeavesTheListAlone) {
  const KitImage disk = MakeDisk({.sizeBytes = 16 * kMiB,
                                  .pythonSpec = R"({"mbr": {"entries": [{"type": 7, "start": 2048, "count": 4096},
                                                   {"type": 131, "start": 8192, "count": 4096}, {},
                                                   {"type": 66, "start": 16384, "count": 4096}]}})"});
  auto device = LoadDevice(disk.path);
  RecordList list;
  // The list starts with one record so that the last check can tell a list left alone from one
  // that was cleared or added to.
  list.records.push_back(new PartitionRecord);
  EXPECT_TRUE(IsLdmDisk(device.get()));
  // Type 66 (0x42) marks the dynamic disk. It sits in the last slot, behind two ordinary entries
  // and an empty one, so the whole table has to be looked at before any record is added.
  EXPECT_EQ(AnalyzePartitionTable(device.get(), list.records), 0u);
  EXPECT_EQ(list.records.size(), 1u);
}

// The extents the entries state, as written: a file system's own length never replaces one (the
// complete scan asks where the table ends a volume formatted larger than its partition), and only
// a table that passes its checks is read, or behind a protective MBR an entry array that holds
// together.
TEST(PartitionTable, TableExtentsAsTheEntriesStateThem) {
  // The array at LBA 2 takes 128 entries of 128 bytes, 32 sectors, up to LBA 33, so a partition
  // starting at 20 lies over it. In the overlapping case the two share the single sector 12288,
  // since end addresses are inclusive. The end at 4000000 is past the disk's 131072 sectors. One
  // bad entry is enough to reject the array as a whole.
  const struct {
    const char* name;
    std::string spec;
    std::vector<std::pair<uint64_t, uint64_t>> want;
  } cases[] = {
      {"short entry over a larger NTFS",
       R"({"mbr": {"entries": [{"type": 7, "start": 4096, "count": 100}]}})",
       {{4096, 100}}},
      {"primaries and logicals",
       R"({"mbr": {"entries": [{"type": 7, "start": 4096, "count": 16384}, {"type": 5, "start": 40960, "count": 80000}]},
           "logicals": {"extended": 40960, "parts": [{"ebr": 40960, "start": 43008, "count": 1000, "type": 131},
                                                     {"ebr": 50000, "start": 52048, "count": 2000, "type": 7}]}})",
       {{4096, 16384}, {43008, 1000}, {52048, 2000}}},
      {"an EBR linking to itself",
       R"({"mbr": {"entries": [{"type": 5, "start": 40960, "count": 80000}]},
           "ebrs": [{"at": 40960, "entries": [{"type": 131, "start": 1, "count": 100}, {"type": 5, "start": 0, "count": 1}]}]})",
       {{40961, 100}}},
      {"a dynamic-disk entry",
       R"({"mbr": {"entries": [{"type": 7, "start": 4096, "count": 4096}, {"type": 66, "start": 16384, "count": 4096}]}})",
       {{4096, 4096}}},
      {"a bad boot flag",
       R"({"mbr": {"entries": [{"type": 7, "start": 4096, "count": 16384, "boot": 1}]}})",
       {}},
      {"GPT", "{\"gpt\": " + Gpt("") + "}", {{2048, 8192}, {12288, 2048}}},
      {"GPT, the primary header broken",
       "{\"gpt\": " + kPrimaryCrc + "}",
       {{2048, 8192}, {12288, 2048}}},
      // Behind a protective MBR the entry array at LBA 2 is still the table, where every used
      // entry lies inside the disk, past the array, apart from the others.
      {"GPT, both headers broken", "{\"gpt\": " + kBothCrc + "}", {{2048, 8192}, {12288, 2048}}},
      {"GPT, both headers broken, no protective MBR",
       "{\"gpt\": " +
           Gpt(R"(, "protective": false, "damage": ["primary_header_crc", "backup_header_crc"])") +
           "}",
       {}},
      {"GPT, both headers broken, an entry past the disk",
       R"({"gpt": {"entries": [{"type": "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "first": 2048, "last": 10239},
                               {"type": "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "first": 12288, "last": 4000000}],
                   "damage": ["primary_header_crc", "backup_header_crc"]}})",
       {}},
      {"GPT, both headers broken, entries overlapping",
       R"({"gpt": {"entries": [{"type": "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "first": 2048, "last": 12288},
                               {"type": "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "first": 12288, "last": 14335}],
                   "damage": ["primary_header_crc", "backup_header_crc"]}})",
       {}},
      {"GPT, both headers broken, an entry over the array",
       R"({"gpt": {"entries": [{"type": "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "first": 20, "last": 10239}],
                   "damage": ["primary_header_crc", "backup_header_crc"]}})",
       {}},
  };
  const KitImage ntfs = MakeNtfs({.sizeBytes = 8 * kMiB, .label = "LISTED"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KitImage disk =
        MakeDisk({.sizeBytes = 64 * kMiB, .pythonSpec = c.spec, .volumes = {{kNtfsAt, ntfs.path}}});
    auto device = LoadDevice(disk.path);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const TableExtent& t : ReadTableExtents(device.get()))
      got.emplace_back(t.startSector, t.sectorCount);
    EXPECT_EQ(got, c.want);
  }
  // A volume without a table: its boot sector lists nothing.
  auto floppy = LoadDevice(ntfs.path);
  EXPECT_TRUE(ReadTableExtents(floppy.get()).empty());
}

// Which table a disk's sector 0 leaves in force over a GPT written behind it: an MBR of its own
// (one a disk re-partitioned to MBR got over its old GPT) is the table; a sector 0 wiped, of
// garbage or unreadable leaves the GPT whose header passes its checks, the primary or the backup.
TEST(PartitionTable, GptWithoutAProtectiveMbr) {
  // The writer's spec, its GPT object carrying `gpt` and the rest after it.
  const auto spec = [](std::string_view gpt, std::string_view rest = "") {
    // gpt ends up inside the GPT object and rest beside it at the top level of the spec, so both
    // must begin with a comma when they are not empty.
    std::string out = "{\"gpt\": ";
    out.append(Gpt(std::string(gpt))).append(rest).append("}");
    return out;
  };
  std::string garbage;  // 512 bytes as hex, no boot signature, boot flags 0x59
  // Both digit patterns repeat every 16 bytes, the distance between MBR entries, so the four boot
  // flags all read the same 0x59. The signature bytes come out as 0x59 and 0xC4.
  for (int i = 0; i < 512; ++i) {
    garbage.push_back("0123456789abcdef"[(i * 7 + 3) % 16]);
    garbage.push_back("fedcba9876543210"[(i * 5) % 16]);
  }
  // 1020 hex digits are 510 bytes; the signature then fills bytes 510 and 511. With it in place,
  // the boot flags, neither 0x00 nor 0x80, still tell this sector from a real MBR.
  std::string signedGarbage = garbage.substr(0, 1020);
  signedGarbage.append("55aa");
  const auto patchSector0 = [](const std::string& hex) {
    std::string out = R"(, "patches": [{"at": 0, "hex": ")";
    out.append(hex).append("\"}]");
    return out;
  };
  constexpr std::string_view kNoPmbr = R"(, "protective": false)";
  constexpr std::string_view kMbr =
      R"(, "mbr": {"entries": [{"type": 7, "start": 2048, "count": 16384},
                               {"type": 131, "start": 20480, "count": 4096}]})";
  // What the disk is read as: its GPT (through the primary header or the backup), the MBR in
  // sector 0, or no table.
  enum Read { kGpt, kGptBackup, kMbrOwn, kNoTable };
  // The case with last_usable at 4000000000 has headers that are well formed otherwise, but their
  // usable range passes the end of a 32768-sector disk. Without a protective MBR that is expected
  // to leave no table at all.
  const struct {
    const char* name;
    std::string spec;
    bool sector0Fails;
    Read read;
  } cases[] = {
      {"sector 0 zeroed", spec(kNoPmbr), false, kGpt},
      {"sector 0 zeroed, the primary header broken",
       spec(R"(, "protective": false, "damage": ["primary_header_crc"])"), false, kGptBackup},
      {"sector 0 zeroed, the primary's entries broken",
       spec(R"(, "protective": false, "damage": ["primary_entries_crc"])"), false, kGptBackup},
      {"sector 0 zeroed, both headers broken",
       spec(R"(, "protective": false, "damage": ["primary_header_crc", "backup_header_crc"])"),
       false, kNoTable},
      {"sector 0 zeroed, the usable LBAs past the disk",
       spec(R"(, "protective": false, "last_usable": 4000000000)"), false, kNoTable},
      {"sector 0 of garbage", spec("", patchSector0(garbage)), false, kGpt},
      {"sector 0 of garbage with a boot signature", spec("", patchSector0(signedGarbage)), false,
       kGpt},
      {"sector 0 unreadable", spec(""), true, kGpt},
      {"an MBR of its own over a stale GPT", spec("", kMbr), false, kMbrOwn},
  };
  using Extents = std::vector<std::pair<uint64_t, uint64_t>>;
  const Extents gptExtents = {{2048, 8192}, {12288, 2048}};
  const Extents mbrExtents = {{2048, 16384}, {20480, 4096}};
  const KitImage ntfs = MakeNtfs({.sizeBytes = 4 * kMiB, .label = "NOPMBR"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KitImage disk =
        MakeDisk({.sizeBytes = 16 * kMiB, .pythonSpec = c.spec, .volumes = {{2048, ntfs.path}}});
    auto device = LoadDevice(disk.path);
    // The sector's bytes stay intact in memory and only reading them fails, so this case differs
    // from the zeroed one in how sector 0 is lost.
    if (c.sector0Fails) device->SetFailingSectors({0});
    const bool gpt = c.read == kGpt || c.read == kGptBackup;
    EXPECT_EQ(IsGptDisk(device.get()), gpt);
    RecordList list;
    PartitionTableNotes notes;
    AnalyzePartitionTable(device.get(), list.records, &notes);
    std::vector<uint64_t> starts;
    for (const PartitionRecord* r : list.records) starts.push_back(r->startSector);
    // Starts alone are compared for the records, whose sizes may be the file system's. The exact
    // counts are checked further down on the extents, which keep what the table states.
    const std::vector<uint64_t> wantStarts =
        gpt ? std::vector<uint64_t>{2048, 12288}
            : (c.read == kMbrOwn ? std::vector<uint64_t>{2048, 20480} : std::vector<uint64_t>{});
    EXPECT_EQ(starts, wantStarts);
    EXPECT_EQ(notes.gptBackupHeaderUsed, c.read == kGptBackup);
    // Holds even with both headers broken: with sector 0 zeroed nothing marks the disk as GPT, so
    // it counts as a disk without a table and not as a GPT that lost its headers.
    EXPECT_FALSE(notes.gptNoValidHeader);
    ExpectSoundRecords(device.get(), list.records);
    Extents extents;
    for (const TableExtent& t : ReadTableExtents(device.get()))
      extents.emplace_back(t.startSector, t.sectorCount);
    EXPECT_EQ(extents, gpt ? gptExtents : (c.read == kMbrOwn ? mbrExtents : Extents{}));
  }
}

TEST(PartitionTable, NtfsAndFatSuperfloppies) {
  const KitImage ntfs = MakeNtfs({.sizeBytes = 8 * kMiB, .label = "FLOPPY"});
  auto device = LoadDevice(ntfs.path);
  RecordList list;
  AnalyzePartitionTable(device.get(), list.records);
  ASSERT_FALSE(list.records.empty());
  // Only the first record is compared, since the test makes no claim about what else may be
  // listed. A volume without a table starts at sector 0. The extra parentheses keep the
  // preprocessor from splitting the braces at their commas.
  EXPECT_EQ(Listed(list.records).front(), (Want{0, ntfs.size / 512 - 1, kFsNtfs, Blkid(ntfs.path, 0, "LABEL")}));
  ExpectSoundRecords(device.get(), list.records);
  const KitImage fat = MakeFat({.fatBits = 16, .sizeBytes = 16 * kMiB, .label = "FLOPPY"});
  auto fatDevice = LoadDevice(fat.path);
  RecordList fatList;
  AnalyzePartitionTable(fatDevice.get(), fatList.records);
  ASSERT_FALSE(fatList.records.empty());
  EXPECT_EQ(Listed(fatList.records).front(), (Want{0, MinfoSectors(fat.path), kFsFat16, "FLOPPY"}));
  ExpectSoundRecords(fatDevice.get(), fatList.records);
}

// ---- Fake devices ----

// An NTFS boot sector from mkntfs with its total-sectors field replaced.
std::vector<uint8_t> NtfsBootSector(uint64_t totalSectors) {
  const KitImage ntfs = MakeNtfs({.sizeBytes = 4 * kMiB, .label = "FAKE"});
  const std::string bytes = ReadFileBytes(ntfs.path, 0, 512);
  std::vector<uint8_t> sector(bytes.begin(), bytes.end());
  // The total is 8 bytes at offset 0x28, low byte first.
  for (int i = 0; i < 8; ++i) sector[0x28 + i] = static_cast<uint8_t>(totalSectors >> (8 * i));
  return sector;
}

TEST(PartitionTable, SizeDifferenceTakenIn64Bits) {
  const uint64_t entry = 100000;
  // 2^34 sectors, so that the claimed size of about 2^32 fits on the disk; a claim past the end
  // would be dropped and the comparison of sizes would not be put to the test.
  FakeDisk disk(uint64_t{1} << 34);
  // Gives the sector its 512 zero bytes before PutEntry writes into them; the map's new vector is
  // empty.
  disk.sectors[0].resize(512);
  PutEntry(disk.sectors[0].data(), 0, 7, 2048, static_cast<uint32_t>(entry));
  disk.sectors[2048] = NtfsBootSector(entry + (uint64_t{1} << 32) + 5);
  RecordList list;
  // The sizes differ by 2^32 + 5. Cut to 32 bits that would be 5, small enough for a single
  // record, so two records show that the full difference was used.
  EXPECT_EQ(AnalyzePartitionTable(&disk, list.records), 2u);
  EXPECT_THAT(Listed(list.records),
              ::testing::ElementsAre(Want{2048, entry, kFsNtfs, ""}, Want{2048, entry + (uint64_t{1} << 32) + 5, kFsNtfs, ""}));
  ExpectSoundRecords(&disk, list.records, false);
}

// A file system that claims more than its entry: the record sized to the claim keeps the table's
// extent, and so does its window, so that a scan reading to the claim knows where the partition
// ends.
TEST(PartitionTable, RecordSizedToTheClaimKeepsTheTablesExtent) {
  const uint64_t entry = 100000;
  const struct {
    const char* name;
    uint64_t claim;
    // Each record's sectors and the table's extent it keeps.
    std::vector<std::pair<uint64_t, uint64_t>> want;
  } cases[] = {
      {"claim far larger: both sizes offered", 200000, {{entry, 0}, {200000, entry}}},
      {"claim a little larger: one record", entry + 10, {{entry + 10, entry}}},
      {"claim smaller", entry - 1000, {{entry - 1000, 0}}},
      {"claim past the disk: the entry's size", uint64_t{1} << 21, {{entry, 0}}},
  };
  // The claim of 200000 exceeds the entry by 100000, enough for two records; 100010 exceeds it by
  // 10 and gives one, which keeps 100000 as the table's extent. A kept extent of 0 goes with
  // records no longer than their entry. 2^21 does not fit on a disk of 2^20 sectors, so the
  // entry's size stands.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDisk disk(uint64_t{1} << 20);
    disk.sectors[0].resize(512);
    PutEntry(disk.sectors[0].data(), 0, 7, 2048, static_cast<uint32_t>(entry));
    disk.sectors[2048] = NtfsBootSector(c.claim);
    RecordList list;
    AnalyzePartitionTable(&disk, list.records);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const PartitionRecord* r : list.records) {
      got.emplace_back(r->sectorCount, r->tabledSectors);
      // The window carries the value as well, because code that is handed only the device has no
      // record to ask.
      EXPECT_EQ(r->device->GetTabledSectors(), r->tabledSectors);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(PartitionTable, LongEbrChainIsCutAtItsBoundAndSaysSo) {
  TempDir dir;
  const std::string logPath = dir.path() + "/log.txt";
  nvk::log::SetLogFilePath(logPath.c_str());
  // EBR k at 1 + 2k holds a one-sector logical right after it and links to EBR k + 1.
  constexpr uint32_t kEbrs = 100000;
  FakeDisk disk(uint64_t{1} << 32);
  // Sectors are made up on request, so a chain of 100000 boot records needs no image. Sector 0
  // holds one extended partition that starts at sector 1.
  disk.make = [](int64_t sector, uint8_t* out) {
    if (sector == 0) {
      PutEntry(out, 0, 5, 1, 0xFFFFFFF0u);
      return true;
    }
    // Boot records sit on the odd sectors up to 199999. The even ones are the one-sector logicals,
    // which read as zeros, so no file system is found that could change their size.
    if (sector % 2 == 0 || sector > 2 * int64_t{kEbrs}) return false;
    const uint32_t k = static_cast<uint32_t>((sector - 1) / 2);
    PutEntry(out, 0, 0x83, 1, 1);
    // Links count from the start of the extended partition, sector 1, so 2(k + 1) leads to sector
    // 1 + 2(k + 1), the next boot record. The last one gets no link, so the chain has a proper
    // end, far beyond the bound.
    if (k + 1 < kEbrs) PutEntry(out, 1, 5, 2 * (k + 1), 2);
    return true;
  };
  RecordList list;
  PartitionTableNotes notes;
  EXPECT_EQ(AnalyzePartitionTable(&disk, list.records, &notes), kMaxExtendedBootRecords);
  EXPECT_TRUE(notes.ebrChainCut);
  // Each boot record walked gives one logical. The last one walked has k = 4095, and its logical
  // is at 1 + 2 * 4095 + 1 = 8192, twice the bound. This shows that the records before the cut are
  // kept.
  EXPECT_EQ(list.records.back()->startSector, 2 * kMaxExtendedBootRecords);
  nvk::log::SetLogFilePath("");
  std::ifstream in(logPath);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(log, ::testing::HasSubstr("extended boot records was cut after 4096"));
}

TEST(PartitionTable, UnusableSectorSizeAndFailingReads) {
  // These sizes have to be refused before the disk is touched: too small to hold a boot sector, or
  // 2 MiB. A size of 0 would also make any division by it fail.
  for (uint32_t size : {0u, 256u, 1u << 21}) {
    FakeDisk disk(1000, size);
    RecordList list;
    EXPECT_EQ(AnalyzePartitionTable(&disk, list.records), 0u) << size;
    EXPECT_EQ(disk.reads, 0u);
  }
  CMemoryStorageDevice failing(std::vector<uint8_t>(kMiB, 0));
  failing.Bytes()[510] = 0x55;
  failing.Bytes()[511] = 0xAA;
  // The signature is in place but sector 0 cannot be read; the analysis has to report no
  // partitions instead of going on with a buffer that was never filled.
  failing.SetFailingSectors({0});
  RecordList list;
  EXPECT_EQ(AnalyzePartitionTable(&failing, list.records), 0u);
}

// ---- Seeded damage ----

// Every record's window probed again as a volume of its own, as the inventory does, with its
// label read: nothing the probes find on a damaged disk may crash them or leave a bad label.
void ProbeRecordWindows(const std::list<PartitionRecord*>& records) {
  for (PartitionRecord* r : records) {
    // The offset is 0 because the record's device already begins at the partition; adding the
    // start sector here would look in the wrong place.
    CVolumeAnalyzerList probes(r->device, 0);
    IVolume* probe = probes.FindFirstKnown();
    if (probe == nullptr || probe->GetFileSystemType() == kFsUnknown) continue;
    char label[kProbeLabelBytes];
    // Filled with a byte other than zero so that a label written without its terminator is caught
    // below; a cleared buffer would supply the terminator by itself.
    std::memset(label, 'x', sizeof label);
    if (ReadVolumeLabelByType(r->device, probe->GetFileSystemType(), label, sizeof label)) {
      ASSERT_NE(std::memchr(label, 0, sizeof label), nullptr);
      EXPECT_TRUE(nvk::utf::IsValidUtf8(label));
    }
  }
}

// The in-memory copy of the image the damage was laid over, as a digest: the analysis only reads.
uint32_t SourceDigest(CMemoryStorageDevice* base) {
  return static_cast<uint32_t>(crc32(0, base->Bytes().data(), static_cast<uInt>(base->Bytes().size())));
}

// Runs the analysis over many damaged copies of one disk. The damage lives in the overlay and is
// dropped at the start of each round, so cases do not add up. The seed decides the sequence of
// choices, and the case number in the trace tells which round failed.
void FlipAndAnalyze(IStorageDevice* base, const std::vector<int64_t>& targets, uint64_t seed, size_t cases) {
  ByteFlipper flip(seed);
  OverlayDevice device(base);
  for (size_t i = 0; i < cases; ++i) {
    device.Reset();
    const size_t touched = 1 + flip.Below(3);
    for (size_t t = 0; t < touched; ++t) {
      // A sector that is listed more than once in targets is picked more often; callers use this
      // to put weight on the tables. The same sector can also be hit twice in one round.
      const int64_t sector = targets[flip.Below(targets.size())];
      std::vector<uint8_t>& bytes = device.Sector(sector);
      // Mostly the table area and the header's fields, sometimes anywhere in the sector.
      std::span<uint8_t> area(bytes);
      // From 400, 112 bytes reach the end of a 512-byte sector and take in the four MBR entries at
      // 446 and the signature. From 0, they take in the fields of a GPT header or the start of a
      // volume's boot sector.
      if (flip.Below(2)) area = area.subspan(flip.Below(2) ? 0 : 400, flip.Below(2) ? 112 : 112);
      if (flip.Below(3) == 0)
        flip.PlantEdgeValue(area);
      else
        flip.Flip(area, 1 + flip.Below(6));
    }
    RecordList list;
    AnalyzePartitionTable(&device, list.records);
    SCOPED_TRACE(i);
    // Bytes are not compared here; what counts is that each record stays inside the disk and has a
    // terminated, valid label whatever the table says.
    ExpectSoundRecords(&device, list.records, false);
    ProbeRecordWindows(list.records);
    // A fatal failure in the helpers ends just the helper, so the loop has to stop here or it
    // would repeat the failure for the remaining cases.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(PartitionTableDamage, FlippedTablesAndBootSectors) {
  const KitImage ntfs = MakeNtfs({.sizeBytes = 4 * kMiB, .label = "FLIP"});
  const KitImage ext = MakeExt({.version = 2, .sizeBytes = 4 * kMiB, .label = "FLIPEXT"});
  const KitImage fat = MakeFat({.fatBits = 12, .sizeBytes = 4 * kMiB, .label = "FLIPFAT"});
  // One sector per cluster is needed at this size: FAT32 takes at least 65525 clusters, and 34 MiB
  // are 69632 sectors. With two sectors per cluster there would be about half as many clusters as
  // required.
  const KitImage fat32 = MakeFat({.fatBits = 32, .sizeBytes = 34 * kMiB, .sectorsPerCluster = 1, .label = "FLIP32"});
  // The first logical ends at 12288 + 8192 = 20480, and the second starts 2048 sectors later, at
  // 22528. Its boot record is at 20480, which is why that sector is among the targets below, next
  // to the first one at 10240.
  const KitImage mbr = MakeDisk({.sizeBytes = 32 * kMiB,
                                 .sfdiskScript = "label: dos\nstart=2048, size=8192, type=7\nstart=10240, size=40960, type=5\n"
                                                 "start=12288, size=8192, type=83\nstart=22528, size=8192, type=7\n",
                                 .volumes = {{2048, ntfs.path}, {12288, ext.path}, {22528, fat.path}}});
  const KitImage gpt = MakeDisk({.sizeBytes = 64 * kMiB,
                                 .sgdiskArgs = {"-n", "1:2048:+4M", "-t", "1:0700", "-n", "2:0:+4M", "-t", "2:8300",
                                                "-n", "3:0:+34M", "-t", "3:ef00"},
                                 .volumes = {{2048, ntfs.path}, {10240, ext.path}, {18432, fat32.path}}});
  // The files are hashed before and after, and the loaded copies get a digest of their own, so a
  // write that went through the overlay is noticed in either place.
  const std::string mbrSha = Sha256File(mbr.path);
  const std::string gptSha = Sha256File(gpt.path);
  auto mbrDevice = LoadDevice(mbr.path);
  const uint32_t mbrDigest = SourceDigest(mbrDevice.get());
  // The MBR, both EBRs, the boot sectors, the ext2 superblock, the FAT12 root.
  FlipAndAnalyze(mbrDevice.get(), {0, 0, 10240, 20480, 2048, 12288, 12288 + 2, 22528, 22528, 22528 + 1 + 2 * 3}, 11,
                 FuzzCases(150));
  EXPECT_EQ(SourceDigest(mbrDevice.get()), mbrDigest);
  auto gptDevice = LoadDevice(gpt.path);
  const uint32_t gptDigest = SourceDigest(gptDevice.get());
  const int64_t last = static_cast<int64_t>(gptDevice->GetTotalSectors()) - 1;
  // Reserved sectors and FATs of the FAT32 volume, read from its boot sector, give its FAT and root.
  const std::string boot = ReadFileBytes(fat32.path, 0, 64);
  // Bytes 14 and 15 hold the count of reserved sectors, and the first FAT follows them. The volume
  // begins at sector 18432, after two partitions of 8192 sectors that start at 2048.
  const int64_t fatAt = 18432 + (static_cast<uint8_t>(boot[14]) | static_cast<uint8_t>(boot[15]) << 8);
  // The field is 32 bits wide, but a FAT for fewer than 70000 clusters takes some 550 sectors, so
  // its low 16 bits are enough.
  const int64_t spf = static_cast<uint8_t>(boot[36]) | static_cast<uint8_t>(boot[37]) << 8;
  // Besides both headers, the targets are the primary entries at 2 and 3, the backup's entries
  // from last - 32, the boot sectors, the ext2 superblock at 10242 (byte 1024 of its volume), the
  // first FAT and, behind the two FATs, the start of the data area with the root directory.
  FlipAndAnalyze(gptDevice.get(), {0, 1, 1, 2, 3, last, last, last - 32, 2048, 10240, 10242, 18432, fatAt, fatAt + 2 * spf},
                 12, FuzzCases(200));
  EXPECT_EQ(SourceDigest(gptDevice.get()), gptDigest);
  EXPECT_EQ(Sha256File(mbr.path), mbrSha);
  EXPECT_EQ(Sha256File(gpt.path), gptSha);
}

// Goes from the highest byte down, which reads a little-endian value on any host.
uint64_t ReadU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Recomputes the entry array's and the header's CRC of the GPT header at lba, so that damaged
// entries pass the reader's checks and reach the partition walk.
void RedoGptChecksums(OverlayDevice& device, int64_t lba) {
  // The order is fixed: the header's checksum covers the field at 88 that holds the entries'
  // checksum, so the entries have to be done first. A fatal failure leaves the header half done,
  // and the caller has to check for it.
  std::vector<uint8_t>& h = device.Sector(lba);
  const uint64_t entriesLba = ReadU64(&h[72]);
  const uint32_t count = h[80] | h[81] << 8 | h[82] << 16 | static_cast<uint32_t>(h[83]) << 24;
  const uint32_t size = h[84] | h[85] << 8 | h[86] << 16 | static_cast<uint32_t>(h[87]) << 24;
  const uint64_t bytes = uint64_t{count} * size;
  // Keeps a header with absurd values from causing a huge allocation. The usual 128 entries of 128
  // bytes come to 16384 bytes.
  ASSERT_LE(bytes, 1u << 20);
  std::vector<uint8_t> entries((bytes + 511) / 512 * 512);
  // Reads through the overlay, so the checksum is taken over the damaged entries and not over the
  // base's. The buffer is rounded up to whole sectors, but the checksum stops at count times size.
  ASSERT_TRUE(device.ReadSectors(entries.data(), static_cast<int64_t>(entriesLba), static_cast<int64_t>(entries.size() / 512)));
  PutU32(&h[88], static_cast<uint32_t>(crc32(0, entries.data(), static_cast<uInt>(bytes))));
  PutU32(&h[16], 0);
  const uint32_t headerSize = h[12] | h[13] << 8;
  PutU32(&h[16], static_cast<uint32_t>(crc32(0, h.data(), std::min<uint32_t>(headerSize, 512))));
}

// GPT entries damaged behind checksums that still match: first and last LBAs at edge values,
// ends before starts, partitions past the disk, types changed. The primary table or the backup.
TEST(PartitionTableDamage, GptEntriesFlippedWithTheirChecksumsRedone) {
  const KitImage ntfs = MakeNtfs({.sizeBytes = 4 * kMiB, .label = "FLIP"});
  const KitImage fat32 = MakeFat({.fatBits = 32, .sizeBytes = 34 * kMiB, .sectorsPerCluster = 1, .label = "FLIP32"});
  const KitImage gpt = MakeDisk({.sizeBytes = 64 * kMiB,
                                 .sgdiskArgs = {"-n", "1:2048:+4M", "-t", "1:0700", "-n", "2:0:+4M", "-t", "2:8300",
                                                "-n", "3:0:+34M", "-t", "3:ef00"},
                                 .volumes = {{2048, ntfs.path}, {18432, fat32.path}}});
  const std::string sha = Sha256File(gpt.path);
  auto base = LoadDevice(gpt.path);
  const uint32_t digest = SourceDigest(base.get());
  const int64_t last = static_cast<int64_t>(base->GetTotalSectors()) - 1;
  OverlayDevice device(base.get());
  ByteFlipper flip(13);
  // Counts the rounds that listed more than one record. If the damage always emptied the table,
  // the soundness checks would pass without having looked at much.
  size_t listedPastFirst = 0;
  for (size_t i = 0; i < FuzzCases(300); ++i) {
    SCOPED_TRACE(i);
    device.Reset();
    // The backup's entries lie in the 32 sectors before its header.
    const bool backup = flip.Below(3) == 0;
    // The header that will be redone, and the one the analysis is expected to settle on: the
    // backup in about a third of the rounds, the primary otherwise.
    const int64_t header = backup ? last : 1;
    if (backup) {
      // The primary must fail for the backup to be read.
      device.Sector(1)[0] ^= 0xFF;
    }
    const int64_t entriesAt = backup ? last - 32 : 2;
    for (size_t n = 1 + flip.Below(3); n > 0; --n) {
      const uint64_t slot = flip.Below(4);
      // Four entries of 128 bytes fill one 512-byte sector, so slots 0 to 3 all lie in the first
      // sector of the array. The disk uses three of them; damage to the fourth can bring up a
      // partition that was not there.
      std::vector<uint8_t>& sector = device.Sector(entriesAt + static_cast<int64_t>(slot / 4));
      std::span<uint8_t> entry(sector.data() + 128 * (slot % 4), 128);
      switch (flip.Below(4)) {
        case 0: flip.PlantEdgeValue(entry.subspan(32, 16)); break;       // first and last LBA
        case 1: flip.Flip(entry.subspan(32, 16), 1 + flip.Below(4)); break;
        // Exchanges the 8 bytes at 32 with the 8 at 40: an entry from 2048 to 10239 then starts at
        // 10239 and ends at 2048.
        case 2: std::swap_ranges(entry.begin() + 32, entry.begin() + 40, entry.begin() + 40); break;  // ends before it starts
        // Hits any part of the entry, including its type, its identifier, its attributes and its
        // name.
        default: flip.Flip(entry, 1 + flip.Below(8)); break;
      }
    }
    // Must follow the last change to the entries and come before the analysis. Otherwise the
    // checksum would turn the whole array away, and the handling of single bad entries would not
    // be reached.
    RedoGptChecksums(device, header);
    if (::testing::Test::HasFatalFailure()) return;
    RecordList list;
    PartitionTableNotes notes;
    AnalyzePartitionTable(&device, list.records, &notes);
    EXPECT_FALSE(notes.gptNoValidHeader);
    // Whatever the entries contain, the choice of header depends on the checks alone, so the note
    // has to match the copy picked for this round.
    EXPECT_EQ(notes.gptBackupHeaderUsed, backup);
    ExpectSoundRecords(&device, list.records, false);
    ProbeRecordWindows(list.records);
    if (::testing::Test::HasFatalFailure()) return;
    listedPastFirst += list.records.size() > 1 ? 1 : 0;
  }
  EXPECT_GT(listedPastFirst, 0u);  // the damage left some tables readable
  EXPECT_EQ(SourceDigest(base.get()), digest);
  EXPECT_EQ(Sha256File(gpt.path), sha);
}

}  // namespace
}  // namespace nvk::test
