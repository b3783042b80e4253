// Volume probes over volumes made by the real tools, checked against blkid and each tool's own
// report; label bounds; the small name tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/charset/Utf.h"
#include "storage/VolumeProbe.h"
#include "tests/storage/ProbeTestUtil.h"

namespace nvk::test {
namespace {

// Makes volumes with real formatting tools, loads them into a device and checks what the probe
// list says about them. The path is the same for each made volume: a row's maker writes an image,
// ProbeAt runs the list from a start sector and copies out the answer, and the test compares it
// with blkid (its words turned into kFs codes here) and with the size the tool reports. Separate
// tests cover blank devices, 4096-byte sectors, the boot-sector classifier, labels read by type,
// and the name tables, which need no device.
int TypeOfBlkid(const std::string& type, const std::string& version) {
  if (type == "ntfs") return kFsNtfs;
  if (type == "exfat") return kFsExFat;
  if (type == "ext2") return kFsExt2;
  if (type == "ext3") return kFsExt3;
  if (type == "vfat") return version == "FAT12" ? kFsFat12 : version == "FAT16" ? kFsFat16 : kFsFat32;
  return kFsUnknown;
}

// A copy of what the chosen probe said, so that it outlives the probe list. lastProbe tells
// whether the list fell through to its final entry, which is where an unrecognised volume must
// end.
struct ProbeAnswer {
  int type;
  int64_t sectors;
  std::string label;
  bool lastProbe;
};

// The list is local to this call, so type, size, label and the comparison with the last probe are
// all taken before it is destroyed.
ProbeAnswer ProbeAt(IStorageDevice* device, uint64_t start) {
  CVolumeAnalyzerList list(device, start);
  IVolume* probe = list.FindFirstKnown();
  EXPECT_NE(probe, nullptr);
  char label[kProbeLabelBytes];
  // Filled with a non-zero byte so that a zero found afterwards must have been written by
  // GetVolumeLabel; a zeroed buffer would hide a missing terminator.
  std::memset(label, 0x7F, sizeof label);
  probe->GetVolumeLabel(label, sizeof label);
  EXPECT_NE(std::memchr(label, 0, sizeof label), nullptr);
  return {probe->GetFileSystemType(), probe->GetTotalSectors(), label, probe == list.Probes().back()};
}

struct VolumeRow {
  const char* name;
  // A function, not an image: the rows are built when the suite is instantiated, and the
  // formatting tool runs only once the row's own test calls it.
  std::function<KitImage()> make;
  // The size the tool itself reports, in 512-byte sectors.
  std::function<int64_t(const KitImage&)> toolSectors;
  // The reader this probe calls while it is not part of the program: the probe reports 8.
  const char* waitingFor;
  // A file system no probe reads (ext4): 8 from the last probe.
  bool unread = false;
};

int64_t FatToolSectors(const KitImage& v) { return static_cast<int64_t>(MinfoSectors(v.path)); }

// dumpe2fs's block count times its block size, in 512-byte sectors.
int64_t ExtToolSectors(const KitImage& v) {
  const std::string head = ToolOutput({"dumpe2fs", "-h", v.path});
  auto field = [&head](const std::string& name) {
    const size_t at = head.find(name + ":");
    // stoll skips the blanks that pad the value and stops at the line's end. The search respects
    // case, so "Block count" does not hit the "Reserved block count" line. A missing field gives
    // -1, which makes the product useless as a size and fails the comparison.
    return at == std::string::npos ? int64_t{-1} : std::stoll(head.substr(at + name.size() + 1));
  };
  // Multiply first, then divide: 8 MiB in 1024-byte blocks is 8192 * 1024 / 512 = 16384 sectors.
  return field("Block count") * field("Block size") / 512;
}

int64_t NtfsToolSectors(const KitImage& v) {
  // For the 8 MiB row this is 16384 - 1 = 16383.
  return static_cast<int64_t>(v.size / 512) - 1;  // mkntfs writes the partition size - 1
}

std::vector<VolumeRow> VolumeRows() {
  return {
      {"fat12", [] { return MakeFat({.fatBits = 12, .sizeBytes = 4 * kMiB, .label = "VFAT12"}); },
       FatToolSectors, nullptr},
      {"fat16", [] { return MakeFat({.fatBits = 16, .sizeBytes = 16 * kMiB, .label = "VFAT16"}); },
       FatToolSectors, nullptr},
      {"fat32", [] { return MakeFat({.fatBits = 32, .sizeBytes = 40 * kMiB, .label = "VFAT32"}); },
       FatToolSectors, nullptr},
      {"exfat", [] { return MakeExfat({.sizeBytes = 8 * kMiB, .label = "VEXFAT"}); },
       [](const KitImage& v) { return static_cast<int64_t>(DumpExfatSectors(v.path)); }, nullptr},
      {"ntfs", [] { return MakeNtfs({.sizeBytes = 8 * kMiB, .label = "VNTFS"}); }, NtfsToolSectors,
       nullptr},
      {"ext2", [] { return MakeExt({.version = 2, .sizeBytes = 8 * kMiB, .label = "VEXT2"}); },
       ExtToolSectors, nullptr},
      {"ext3", [] { return MakeExt({.version = 3, .sizeBytes = 8 * kMiB, .label = "VEXT3"}); },
       ExtToolSectors, nullptr},
      {"ext2_256", [] { return MakeExt({.version = 2, .sizeBytes = 8 * kMiB, .label = "VEXT2I256", .inodeSize = 256}); },
       ExtToolSectors, nullptr},
      {"ext4", [] { return MakeExt({.version = 3, .sizeBytes = 8 * kMiB, .label = "VEXT4", .extraArgs = {"-O", "extent,64bit,flex_bg"}}); },
       nullptr, nullptr, true},
  };
}

// googletest finds this overload by argument type and prints the row's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const VolumeRow& row, std::ostream* os) { *os << row.name; }

class ToolVolumes : public ::testing::TestWithParam<VolumeRow> {};

// Each volume is probed twice, inside a partitioned disk and as the whole device, so a probe that
// forgets to add the start sector fails in the first place and passes in the second.
TEST_P(ToolVolumes, AtSector2048AndAsSuperfloppy) {
  const VolumeRow& row = GetParam();
  const KitImage volume = row.make();
  // The start at sector 2048 takes 1 MiB, which leaves another 1 MiB of the added 2 MiB behind the
  // volume.
  const KitImage disk = MakeDisk({.sizeBytes = volume.size + 2 * kMiB, .volumes = {{2048, volume.path}}});
  struct Place {
    const char* what;
    std::string image;
    uint64_t start;
  };
  for (const Place& place : {Place{"at 2048", disk.path, 2048}, Place{"alone", volume.path, 0}}) {
    SCOPED_TRACE(place.what);
    auto device = LoadDevice(place.image);
    const ProbeAnswer got = ProbeAt(device.get(), place.start);
    // The ext4 row has no toolSectors function, so the loop must move on before the size
    // comparison calls it.
    if (row.unread) {
      EXPECT_EQ(got.type, kFsUnknown);
      EXPECT_TRUE(got.lastProbe);
      continue;
    }
    if (row.waitingFor) {
      // Waiting for the reader named in the row: not recognised, from the last probe.
      EXPECT_EQ(got.type, kFsUnknown) << row.waitingFor;
      EXPECT_TRUE(got.lastProbe);
      continue;
    }
    // blkid wants a byte offset: 2048 * 512 = 1048576.
    const uint64_t offset = place.start * 512;
    EXPECT_EQ(got.type, TypeOfBlkid(Blkid(place.image, offset, "TYPE"), Blkid(place.image, offset, "VERSION")));
    EXPECT_EQ(got.label, Blkid(place.image, offset, "LABEL"));
    // The expected size comes from the volume's own image in both places, so the reported size
    // must not depend on where the volume lies.
    EXPECT_EQ(got.sectors, row.toolSectors(volume));
  }
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tools, ToolVolumes, ::testing::ValuesIn(VolumeRows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VolumeProbe, BlankPartitionGivesTheLastProbeWithType8) {
  // 4 MiB is 8192 sectors, so the start at 2048 lies well inside the device and the probes read
  // real zeros there.
  CMemoryStorageDevice device(std::vector<uint8_t>(4 * kMiB, 0));
  const ProbeAnswer got = ProbeAt(&device, 2048);
  EXPECT_EQ(got.type, kFsUnknown);
  EXPECT_EQ(got.sectors, 0);
  EXPECT_EQ(got.label, "");
  EXPECT_TRUE(got.lastProbe);
  // A start beyond the device is the same.
  EXPECT_EQ(ProbeAt(&device, UINT64_MAX).type, kFsUnknown);
}

TEST(VolumeProbe, Sector4096DiskNtfs) {
  const KitImage ntfs = MakeNtfs({.sizeBytes = 16 * kMiB, .label = "N4K", .sectorSize = 4096});
  // Sector 256 of 4096 bytes is byte 1048576, the same place as sector 2048 of 512 bytes.
  const KitImage disk = MakeDisk({.sizeBytes = 20 * kMiB, .sectorSize = 4096, .volumes = {{256, ntfs.path}}});
  auto device = LoadDevice(disk.path, 4096);
  const ProbeAnswer got = ProbeAt(device.get(), 256);
  EXPECT_EQ(got.type, kFsNtfs);
  EXPECT_EQ(got.label, Blkid(disk.path, 256 * 4096, "LABEL"));
  // Sizes count the disk's own sectors: 16 MiB / 4096 = 4096, less the one that mkntfs leaves out,
  // gives 4095.
  EXPECT_EQ(got.sectors, static_cast<int64_t>(ntfs.size / 4096) - 1);
  const KitImage fat = MakeFat({.fatBits = 12, .sizeBytes = 8 * kMiB, .sectorSize = 4096, .label = "F4K"});
  auto fatDevice = LoadDevice(fat.path, 4096);
  const ProbeAnswer fatGot = ProbeAt(fatDevice.get(), 0);
  EXPECT_EQ(fatGot.type, kFsFat12);
  EXPECT_EQ(fatGot.label, Blkid(fat.path, 0, "LABEL"));
  EXPECT_EQ(fatGot.sectors, static_cast<int64_t>(MinfoSectors(fat.path)));
  // ext2 is read through the 512-byte view; its size comes in the disk's own sectors.
  const KitImage ext = MakeExt({.version = 2, .sizeBytes = 8 * kMiB, .blockSize = 4096, .label = "E4K"});
  auto extDevice = LoadDevice(ext.path, 4096);
  const ProbeAnswer extGot = ProbeAt(extDevice.get(), 0);
  EXPECT_EQ(extGot.type, kFsExt2);
  EXPECT_EQ(extGot.label, "E4K");
  EXPECT_EQ(extGot.sectors, static_cast<int64_t>(8 * kMiB / 4096));
}

TEST(VolumeProbe, BootSectorClassifierAndLabelByType) {
  const KitImage ntfs = MakeNtfs({.sizeBytes = 8 * kMiB, .label = "BYTYPE"});
  auto device = LoadDevice(ntfs.path);
  std::vector<uint8_t> sector(512);
  ASSERT_TRUE(device->ReadSectors(sector.data(), 0, 1));
  EXPECT_EQ(GetFileSystemTypeOfBootSector(sector.data(), 512), static_cast<uint32_t>(kFsNtfs));
  const KitImage fat = MakeFat({.fatBits = 32, .sizeBytes = 40 * kMiB, .label = "CLASSIFY"});
  EXPECT_EQ(GetFileSystemTypeOfBootSector(reinterpret_cast<const uint8_t*>(ReadFileBytes(fat.path, 0, 512).data()), 512),
            static_cast<uint32_t>(kFsFat32));
  std::vector<uint8_t> zero(512);
  EXPECT_EQ(GetFileSystemTypeOfBootSector(zero.data(), 512), static_cast<uint32_t>(kFsUnknown));

  char label[100];
  EXPECT_TRUE(ReadVolumeLabelByType(device.get(), kFsNtfs, label, sizeof label));
  EXPECT_STREQ(label, "BYTYPE");
  // Four bytes hold three characters and the terminator. A cut label still counts as success.
  EXPECT_TRUE(ReadVolumeLabelByType(device.get(), kFsNtfs, label, 4));
  EXPECT_STREQ(label, "BYT");
  // Codes without a label reader must be turned down before the device is touched, which the
  // unchanged read count proves.
  const uint64_t readsBefore = device->ReadCalls();
  for (int code : {int{kFsExt2}, int{kFsExt3}, int{kFsExFat}, -1, 99})
    EXPECT_FALSE(ReadVolumeLabelByType(device.get(), code, label, sizeof label)) << code;
  EXPECT_EQ(device->ReadCalls(), readsBefore);
  // A supported code is not enough: the device must also hold such a volume, and this one holds
  // only zeros.
  CMemoryStorageDevice blank(std::vector<uint8_t>(kMiB, 0));
  EXPECT_FALSE(ReadVolumeLabelByType(&blank, kFsNtfs, label, sizeof label));
}

TEST(VolumeProbe, NameTableEdges) {
  char name[16];
  struct Row {
    int code;
    const char* fs;
  };
  // 5 is the highest code with a name in these rows; the codes after it and a negative one must
  // give the fallback text, not an entry outside the table.
  for (const Row& r : {Row{5, "EXT3"}, Row{6, "UNKNOWN"}, Row{7, "UNKNOWN"}, Row{-1, "UNKNOWN"}}) {
    GetFileSystemName(r.code, name);
    EXPECT_STREQ(name, r.fs) << r.code;
  }
  // Code 1 has no name although 2 has one, so a low number is not by itself a valid code.
  for (const Row& r : {Row{2, "SIMPLE"}, Row{6, "RAID5"}, Row{7, "UNKNOWN"}, Row{1, "UNKNOWN"}}) {
    GetDynamicVolumeTypeName(r.code, name);
    EXPECT_STREQ(name, r.fs) << r.code;
  }
  // Compared with plain numbers, so that renumbering the file system codes shows up here; 8 is the
  // unknown code.
  EXPECT_EQ(GetFileSystemTypeOfPartitionType(0x42), 8u);
  EXPECT_EQ(GetFileSystemTypeOfPartitionType(0x0C), 2u);
  EXPECT_EQ(GetFileSystemTypeOfPartitionType(0x07), 3u);
  EXPECT_EQ(GetFileSystemTypeOfPartitionType(0x85), 4u);
}

}  // namespace
}  // namespace nvk::test
