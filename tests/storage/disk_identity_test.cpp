// Dynamic-disk recognition over tables made by sfdisk and sgdisk (and a hand-made looping EBR
// chain, which no tool writes), byte-flipped tables, and the device-text trimming rule.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"
#include "tests/storage/StorageTestUtil.h"

using nvk::test::TempDir;

namespace {

constexpr uint64_t kImageBytes = 16u << 20;

// An empty image of kImageBytes with the partition table that sfdisk writes from script.
std::vector<uint8_t> SfdiskImage(const TempDir& dir, const std::string& name,
                                 const std::string& script) {
  const std::string path = dir / name;
  nvk::test::WriteFile(path, std::vector<uint8_t>(kImageBytes));
  // "P" at the start of a line stands for the image's path (partition names).
  std::string text;
  for (size_t i = 0; i < script.size(); ++i) {
    if (script[i] == 'P' && (i == 0 || script[i - 1] == '\n')) text += path;
    else text += script[i];
  }
  nvk::test::ToolOptions opt;
  opt.input = text;
  nvk::test::RunTool({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", path}, opt);
  return nvk::test::ReadWholeFile(path);
}

std::vector<uint8_t> SgdiskImage(const TempDir& dir, const std::string& name,
                                 const std::vector<std::string>& args) {
  const std::string path = dir / name;
  nvk::test::WriteFile(path, std::vector<uint8_t>(kImageBytes));
  std::vector<std::string> argv{"sgdisk"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path);
  nvk::test::RunTool(argv);
  return nvk::test::ReadWholeFile(path);
}

BOOL Dynamic(const std::vector<uint8_t>& image) {
  CMemoryStorageDevice dev(image, 512);
  return IsDynamicDisk(&dev, dev.GetTotalSectors(), 512);
}

const char* kLdmMetadata = "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3";
const char* kLdmData = "AF9B60A0-1431-4F62-BC68-3311714A69AD";

struct Images {
  TempDir dir;
  std::vector<uint8_t> primary42, logical42, plain, gptBoth, gptDataOnly;
  Images() {
    primary42 = SfdiskImage(dir, "p.img",
                            "label: dos\nstart=2048, size=2048, type=83\n"
                            "start=4096, size=2048, type=42\n");
    // Three EBRs deep: the third logical partition has type 0x42.
    logical42 = SfdiskImage(dir, "l.img",
                            "label: dos\nP1 : start=2048, size=2048, type=83\n"
                            "P2 : start=4096, size=24000, type=5\n"
                            "P5 : start=6144, size=1024, type=83\n"
                            "P6 : start=12288, size=1024, type=83\n"
                            "P7 : start=18432, size=1024, type=42\n");
    plain = SfdiskImage(dir, "n.img",
                        "label: dos\nP1 : start=2048, size=2048, type=83\n"
                        "P2 : start=4096, size=24000, type=5\n"
                        "P5 : start=6144, size=1024, type=83\n"
                        "P6 : start=12288, size=1024, type=7\n");
    gptBoth = SgdiskImage(dir, "g.img",
                          {"-n", "1:2048:4095", "-t", std::string("1:") + kLdmMetadata, "-c",
                           "1:LDM metadata partition", "-n", "2:4096:20000", "-t",
                           std::string("2:") + kLdmData, "-c", "2:LDM data partition"});
    gptDataOnly = SgdiskImage(dir, "d.img",
                              {"-n", "1:2048:20000", "-t", std::string("1:") + kLdmData, "-c",
                               "1:LDM data partition"});
  }
};

// An MBR whose extended partition leads to an EBR whose next link points back at itself.
std::vector<uint8_t> LoopingChain() {
  std::vector<uint8_t> image(1 << 20);
  auto entry = [&](uint64_t sector, int slot, uint8_t type, uint32_t start, uint32_t size) {
    uint8_t* e = image.data() + sector * 512 + 446 + 16 * slot;
    e[4] = type;
    for (int i = 0; i < 4; ++i) {
      e[8 + i] = static_cast<uint8_t>(start >> (8 * i));
      e[12 + i] = static_cast<uint8_t>(size >> (8 * i));
    }
    image[sector * 512 + 510] = 0x55;
    image[sector * 512 + 511] = 0xAA;
  };
  entry(0, 0, 0x05, 100, 1000);  // extended at 100: base 100
  entry(100, 0, 0x83, 1, 10);
  entry(100, 1, 0x05, 0, 1000);  // next EBR at base + 0 = 100 again
  return image;
}

TEST(DynamicDisk, Table) {
  Images img;
  std::vector<uint8_t> gptBothWiped = img.gptBoth;
  std::fill(gptBothWiped.begin(), gptBothWiped.begin() + 512, 0);
  const struct {
    const char* name;
    const std::vector<uint8_t>* image;
    bool dynamic;
  } rows[] = {
      {"0x42 in a primary entry", &img.primary42, true},
      {"0x42 three EBRs deep", &img.logical42, true},
      {"plain MBR with logical partitions", &img.plain, false},
      {"GPT with both LDM partitions", &img.gptBoth, true},
      {"GPT with only the LDM data partition", &img.gptDataOnly, false},
      {"GPT with both LDM partitions, sector 0 wiped", &gptBothWiped, true},
  };
  for (const auto& r : rows) EXPECT_EQ(!!Dynamic(*r.image), r.dynamic) << r.name;
  EXPECT_FALSE(Dynamic(LoopingChain()));

  CMemoryStorageDevice dev(img.primary42, 512);
  EXPECT_FALSE(IsDynamicDisk(&dev, 6, 512));  // fewer than 7 sectors
  EXPECT_FALSE(IsDynamicDisk(&dev, dev.GetTotalSectors(), 0));
  EXPECT_FALSE(IsDynamicDisk(nullptr, 100, 512));
}

TEST(DynamicDisk, DiskDeviceAnswersAtOpen) {
  Images img;
  CDiskDevice dyn(img.dir / "l.img");
  EXPECT_TRUE(dyn.IsDynamic());
  CDiskDevice plain(img.dir / "n.img");
  EXPECT_FALSE(plain.IsDynamic());
}

TEST(DynamicDisk, ByteFlippedTablesAlwaysEnd) {
  Images img;
  // The sectors that hold tables: MBR, EBRs, GPT header and entries.
  const struct {
    const std::vector<uint8_t>* image;
    std::vector<uint64_t> sectors;
  } sources[] = {{&img.logical42, {0, 4096, 10240, 16384}},
                 {&img.plain, {0, 4096, 10240}},
                 {&img.gptBoth, {0, 1, 2}},
                 {&img.gptDataOnly, {0, 1, 2}}};
  std::mt19937 rng(20261214);
  for (const auto& src : sources) {
    CMemoryStorageDevice dev(*src.image, 512);
    std::vector<uint8_t>& bytes = dev.Bytes();
    for (int copy = 0; copy < 80; ++copy) {
      // Flip bytes in place and put them back afterwards: no copy of the image per run.
      std::vector<std::pair<size_t, uint8_t>> saved;
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int f = 0; f < flips; ++f) {
        const uint64_t sector = src.sectors[rng() % src.sectors.size()];
        // Mostly the partition entries, sometimes anywhere in the sector.
        const size_t off = sector * 512 + ((rng() % 4) ? 446 + rng() % 66 : rng() % 512);
        saved.push_back({off, bytes[off]});
        bytes[off] ^= static_cast<uint8_t>(1u << (rng() % 8));
        if (rng() % 3 == 0) bytes[off] = static_cast<uint8_t>(rng());
      }
      // The answer may be anything; the walk must end in bounds.
      IsDynamicDisk(&dev, dev.GetTotalSectors(), 512);
      for (auto it = saved.rbegin(); it != saved.rend(); ++it) bytes[it->first] = it->second;
    }
    EXPECT_TRUE(bytes == *src.image);
  }
}

TEST(DeviceText, Trimming) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"", ""},
      {"ATA", "ATA"},
      {"ATA     ", "ATA "},
      {"Samsung SSD 870", "Samsung SSD 870"},
      {"  leading two", ""},
      {" one leading", "one leading"},
      {"ends with one ", "ends with one "},
      {"cut  here  and there", "cut "},
      {"   ", ""},
      {" ", ""},
      {"a", "a"},
  };
  for (const auto& r : rows) EXPECT_EQ(TrimDeviceText(r.in), r.out) << '"' << r.in << '"';
}

}  // namespace
