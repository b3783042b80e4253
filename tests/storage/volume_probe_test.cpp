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

int TypeOfBlkid(const std::string& type, const std::string& version) {
  if (type == "ntfs") return kFsNtfs;
  if (type == "exfat") return kFsExFat;
  if (type == "ext2") return kFsExt2;
  if (type == "ext3") return kFsExt3;
  if (type == "vfat") return version == "FAT12" ? kFsFat12 : version == "FAT16" ? kFsFat16 : kFsFat32;
  return kFsUnknown;
}

struct ProbeAnswer {
  int type;
  int64_t sectors;
  std::string label;
  bool lastProbe;
};

ProbeAnswer ProbeAt(IStorageDevice* device, uint64_t start) {
  CVolumeAnalyzerList list(device, start);
  IVolume* probe = list.FindFirstKnown();
  EXPECT_NE(probe, nullptr);
  char label[kProbeLabelBytes];
  std::memset(label, 0x7F, sizeof label);
  probe->GetVolumeLabel(label, sizeof label);
  EXPECT_NE(std::memchr(label, 0, sizeof label), nullptr);
  return {probe->GetFileSystemType(), probe->GetTotalSectors(), label, probe == list.Probes().back()};
}

struct VolumeRow {
  const char* name;
  std::function<KitImage()> make;
  // The size the tool itself reports, in 512-byte sectors.
  std::function<int64_t(const KitImage&)> toolSectors;
  // The reader this probe calls while it is not part of the program: the probe reports 8.
  const char* waitingFor;
};

int64_t FatToolSectors(const KitImage& v) { return static_cast<int64_t>(MinfoSectors(v.path)); }

int64_t NtfsToolSectors(const KitImage& v) {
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
      {"exfat", [] { return MakeExfat({.sizeBytes = 8 * kMiB, .label = "VEXFAT"}); }, nullptr,
       "exFAT reader"},
      {"ntfs", [] { return MakeNtfs({.sizeBytes = 8 * kMiB, .label = "VNTFS"}); }, NtfsToolSectors,
       nullptr},
      {"ext2", [] { return MakeExt({.version = 2, .sizeBytes = 8 * kMiB, .label = "VEXT2"}); },
       nullptr, "Ext2/3 reader"},
      {"ext3", [] { return MakeExt({.version = 3, .sizeBytes = 8 * kMiB, .label = "VEXT3"}); },
       nullptr, "Ext2/3 reader"},
  };
}

void PrintTo(const VolumeRow& row, std::ostream* os) { *os << row.name; }

class ToolVolumes : public ::testing::TestWithParam<VolumeRow> {};

TEST_P(ToolVolumes, AtSector2048AndAsSuperfloppy) {
  const VolumeRow& row = GetParam();
  const KitImage volume = row.make();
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
    if (row.waitingFor) {
      // Waiting for the reader named in the row: not recognised, from the last probe.
      EXPECT_EQ(got.type, kFsUnknown) << row.waitingFor;
      EXPECT_TRUE(got.lastProbe);
      continue;
    }
    const uint64_t offset = place.start * 512;
    EXPECT_EQ(got.type, TypeOfBlkid(Blkid(place.image, offset, "TYPE"), Blkid(place.image, offset, "VERSION")));
    EXPECT_EQ(got.label, Blkid(place.image, offset, "LABEL"));
    EXPECT_EQ(got.sectors, row.toolSectors(volume));
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolVolumes, ::testing::ValuesIn(VolumeRows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VolumeProbe, BlankPartitionGivesTheLastProbeWithType8) {
  CMemoryStorageDevice device(std::vector<uint8_t>(4 * kMiB, 0));
  const ProbeAnswer got = ProbeAt(&device, 2048);
  EXPECT_EQ(got.type, kFsUnknown);
  EXPECT_EQ(got.sectors, 0);
  EXPECT_EQ(got.label, "");
  EXPECT_TRUE(got.lastProbe);
  // The order of the list: NTFS, FAT, (exFAT only when recognised,) Ext2/3.
  CVolumeAnalyzerList list(&device, 2048);
  ASSERT_EQ(list.Probes().size(), 3u);
  EXPECT_NE(dynamic_cast<CNtfsVolumeAnalyze*>(list.Probes().front()), nullptr);
  EXPECT_NE(dynamic_cast<CFatVolumeAnalyze*>(*std::next(list.Probes().begin())), nullptr);
  EXPECT_NE(dynamic_cast<CExt2Volume*>(list.Probes().back()), nullptr);
  // A start beyond the device is the same.
  EXPECT_EQ(ProbeAt(&device, UINT64_MAX).type, kFsUnknown);
}

TEST(VolumeProbe, Sector4096DiskNtfs) {
  const KitImage ntfs = MakeNtfs({.sizeBytes = 16 * kMiB, .label = "N4K", .sectorSize = 4096});
  const KitImage disk = MakeDisk({.sizeBytes = 20 * kMiB, .sectorSize = 4096, .volumes = {{256, ntfs.path}}});
  auto device = LoadDevice(disk.path, 4096);
  const ProbeAnswer got = ProbeAt(device.get(), 256);
  EXPECT_EQ(got.type, kFsNtfs);
  EXPECT_EQ(got.label, Blkid(disk.path, 256 * 4096, "LABEL"));
  EXPECT_EQ(got.sectors, static_cast<int64_t>(ntfs.size / 4096) - 1);
  const KitImage fat = MakeFat({.fatBits = 12, .sizeBytes = 8 * kMiB, .sectorSize = 4096, .label = "F4K"});
  auto fatDevice = LoadDevice(fat.path, 4096);
  const ProbeAnswer fatGot = ProbeAt(fatDevice.get(), 0);
  EXPECT_EQ(fatGot.type, kFsFat12);
  EXPECT_EQ(fatGot.label, Blkid(fat.path, 0, "LABEL"));
  EXPECT_EQ(fatGot.sectors, static_cast<int64_t>(MinfoSectors(fat.path)));
  // Waiting for the Ext2/3 reader: ext2 read through the 512-byte view is not recognised yet.
  const KitImage ext = MakeExt({.version = 2, .sizeBytes = 8 * kMiB, .blockSize = 4096, .label = "E4K"});
  auto extDevice = LoadDevice(ext.path, 4096);
  EXPECT_EQ(ProbeAt(extDevice.get(), 0).type, kFsUnknown);
}

// A label longer than the caller's buffer is cut on a character boundary and terminated.
TEST(VolumeProbe, NtfsLabelBoundedByTheBuffer) {
  const std::string label = "データ復旧テスト用のとても長いボリュームラベルです一二三四五六七八";  // 32 characters
  const KitImage ntfs = MakeNtfs({.sizeBytes = 8 * kMiB, .label = label});
  auto device = LoadDevice(ntfs.path);
  CNtfsVolumeAnalyze probe(device.get(), 0);
  ASSERT_EQ(probe.GetFileSystemType(), kFsNtfs);
  const std::string oracle = Blkid(ntfs.path, 0, "LABEL");
  for (uint32_t size : {100u, 16u, 2u, 1u}) {
    std::vector<char> buf(size + 8, '\x7F');
    probe.GetVolumeLabel(buf.data(), size);
    const std::string got(buf.data());
    EXPECT_LT(got.size(), size);
    EXPECT_TRUE(nvk::utf::IsValidUtf8(got));
    EXPECT_EQ(oracle.compare(0, got.size(), got), 0) << size;
    EXPECT_EQ(buf[size], '\x7F');  // nothing written past the buffer
  }
  char full[100];
  probe.GetVolumeLabel(full, sizeof full);
  EXPECT_EQ(std::string(full), std::string(nvk::utf::CutUtf8(oracle, 80)));
  probe.GetVolumeLabel(nullptr, 100);  // nothing to write to
}

TEST(VolumeProbe, ExFatLabelConvertedWithinTheBuffer) {
  struct Case {
    std::u16string label;
    uint32_t size;
    std::string want;
  };
  const std::u16string cjk = u"数据恢复测试卷标名称啊";  // 11 units, 33 UTF-8 bytes
  const std::string cjk8 = nvk::utf::Utf16ToUtf8(cjk);
  ASSERT_EQ(cjk8.size(), 33u);
  for (const Case& c : {Case{cjk, 100, cjk8}, Case{cjk, 16, cjk8.substr(0, 15)},
                        Case{cjk, 34, cjk8}, Case{cjk, 33, cjk8.substr(0, 30)},
                        Case{u"A\xD800" u"B", 100, "A\xEF\xBF\xBD" "B"}, Case{u"", 100, ""}}) {
    CExFatVolumeAnalyer probe(1000);
    probe.Label() = c.label;
    std::vector<char> buf(c.size + 1, '\x7F');
    probe.GetVolumeLabel(buf.data(), c.size);
    EXPECT_EQ(std::string(buf.data()), c.want) << c.size;
    EXPECT_EQ(buf[c.size], '\x7F');
  }
  CExFatVolumeAnalyer probe(1000);
  probe.Label() = cjk;
  char untouched = 'x';
  probe.GetVolumeLabel(&untouched, 0);
  EXPECT_EQ(untouched, 'x');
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
  EXPECT_TRUE(ReadVolumeLabelByType(device.get(), kFsNtfs, label, 4));
  EXPECT_STREQ(label, "BYT");
  const uint64_t readsBefore = device->ReadCalls();
  for (int code : {int{kFsExt2}, int{kFsExt3}, int{kFsExFat}, -1, 99})
    EXPECT_FALSE(ReadVolumeLabelByType(device.get(), code, label, sizeof label)) << code;
  EXPECT_EQ(device->ReadCalls(), readsBefore);
  CMemoryStorageDevice blank(std::vector<uint8_t>(kMiB, 0));
  EXPECT_FALSE(ReadVolumeLabelByType(&blank, kFsNtfs, label, sizeof label));
}

// FAT32 root chains and label entries changed by hand on a mkfs.fat volume (512-byte clusters).
class FatRoot {
 public:
  explicit FatRoot(const KitImage& v) : device(LoadDevice(v.path)) {
    const std::vector<uint8_t>& b = device->Bytes();
    reserved = b[14] | b[15] << 8;
    fatSectors = b[36] | b[37] << 8 | b[38] << 16 | static_cast<uint32_t>(b[39]) << 24;
    fats = b[16];
  }
  uint8_t* Entry(uint32_t cluster, uint32_t index) {
    return device->Bytes().data() + (reserved + fats * fatSectors + (cluster - 2)) * 512 + index * 32;
  }
  void Link(uint32_t cluster, uint32_t next) {
    for (uint32_t f = 0; f < fats; ++f) {
      uint8_t* p = device->Bytes().data() + (reserved + f * fatSectors) * 512 + cluster * 4;
      for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(next >> (8 * i));
    }
  }
  void FillWithFiles(uint32_t cluster) {
    for (uint32_t i = 0; i < 16; ++i) {
      char name[12];
      std::snprintf(name, sizeof name, "FILE%04uTXT", cluster * 16 + i);
      uint8_t* e = Entry(cluster, i);
      std::memset(e, 0, 32);
      std::memcpy(e, name, 11);
      e[11] = 0x20;
    }
  }
  void PutLabel(uint32_t cluster, uint32_t index, const char* name11, bool deleted = false) {
    uint8_t* e = Entry(cluster, index);
    std::memset(e, 0, 32);
    std::memcpy(e, name11, 11);
    e[11] = 0x08;
    if (deleted) e[0] = 0xE5;
  }
  std::string Label() {
    CFatVolumeAnalyze probe(device.get(), 0);
    EXPECT_EQ(probe.GetFileSystemType(), kFsFat32);
    char label[100];
    probe.GetVolumeLabel(label, sizeof label);
    return label;
  }
  std::unique_ptr<CMemoryStorageDevice> device;
  uint32_t reserved, fatSectors, fats;
};

TEST(FatProbe, RootChainsAndLabelEntries) {
  const KitImage fat32 = MakeFat({.fatBits = 32, .sizeBytes = 40 * kMiB, .sectorsPerCluster = 1, .label = "ROOTLABEL"});
  {
    FatRoot root(fat32);
    EXPECT_EQ(root.Label(), "ROOTLABEL");
  }
  {  // three clusters, the label entry in the third
    FatRoot root(fat32);
    root.FillWithFiles(2);
    root.FillWithFiles(8);
    root.FillWithFiles(9);
    root.PutLabel(9, 3, "THIRDCLUSTR");
    root.Link(2, 8);
    root.Link(8, 9);
    root.Link(9, 0x0FFFFFFF);
    EXPECT_EQ(root.Label(), "THIRDCLUSTR");
  }
  {  // a next-cluster value with its top four bits set still leads on
    FatRoot root(fat32);
    root.FillWithFiles(2);
    root.PutLabel(8, 0, "MASKED     ");
    root.Link(2, 0xF0000008);
    root.Link(8, 0x0FFFFFFF);
    EXPECT_EQ(root.Label(), "MASKED");
  }
  {  // a chain that loops ends the walk
    FatRoot root(fat32);
    root.FillWithFiles(2);
    root.FillWithFiles(8);
    root.Link(2, 8);
    root.Link(8, 2);
    EXPECT_EQ(root.Label(), "");
  }
  {  // a deleted label entry is skipped
    FatRoot root(fat32);
    root.PutLabel(2, 0, "OLDLABEL   ", true);
    root.PutLabel(2, 1, "NEW LABEL  ");
    EXPECT_EQ(root.Label(), "NEW LABEL");
  }
}

TEST(FatProbe, Fat16LabelPartsLoseTheirTrailingBlanks) {
  // Each 8.3 part loses its trailing blanks before they are joined: a blank at the end of the
  // 8-character part is lost.
  struct Row {
    const char* label;
    const char* want;
  };
  for (const Row& r : {Row{"WORD", "WORD"}, Row{"ABCDEFG HIJ", "ABCDEFGHIJ"}, Row{"AB CD", "AB CD"}}) {
    const KitImage fat = MakeFat({.fatBits = 16, .sizeBytes = 16 * kMiB, .label = r.label});
    auto device = LoadDevice(fat.path);
    CFatVolumeAnalyze probe(device.get(), 0);
    ASSERT_EQ(probe.GetFileSystemType(), kFsFat16);
    char label[100];
    probe.GetVolumeLabel(label, sizeof label);
    EXPECT_STREQ(label, r.want);
    char byType[100];
    ASSERT_TRUE(ReadVolumeLabelByType(device.get(), kFsFat16, byType, sizeof byType));
    EXPECT_STREQ(byType, r.want);
  }
}

TEST(VolumeProbe, NameTableEdges) {
  char name[16];
  struct Row {
    int code;
    const char* fs;
  };
  for (const Row& r : {Row{5, "EXT3"}, Row{6, "UNKNOWN"}, Row{7, "UNKNOWN"}, Row{-1, "UNKNOWN"}}) {
    GetFileSystemName(r.code, name);
    EXPECT_STREQ(name, r.fs) << r.code;
  }
  for (const Row& r : {Row{2, "SIMPLE"}, Row{6, "RAID5"}, Row{7, "UNKNOWN"}, Row{1, "UNKNOWN"}}) {
    GetDynamicVolumeTypeName(r.code, name);
    EXPECT_STREQ(name, r.fs) << r.code;
  }
  EXPECT_EQ(GetFileSystemTypeOfPartitionType(0x42), 8u);
  EXPECT_EQ(GetFileSystemTypeOfPartitionType(0x0C), 2u);
  EXPECT_EQ(GetFileSystemTypeOfPartitionType(0x07), 3u);
  EXPECT_EQ(GetFileSystemTypeOfPartitionType(0x85), 4u);
}

}  // namespace
}  // namespace nvk::test
