// The FAT volume probe: root chains and label entries on mkfs.fat volumes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "fat_ext/fat/FatVolumeProbe.h"
#include "tests/storage/ProbeTestUtil.h"

namespace nvk::test {
namespace {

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

}  // namespace
}  // namespace nvk::test
