// The FAT complete search over hostile input: kit volumes byte-flipped in memory where FAT
// structures lie, floods of boot sectors and folder sectors, and crafted boot sectors. Every scan
// must end, keep its evidence bounded and read nothing out of bounds (the ASan build checks).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FatCompleteSearch.h"
#include "storage/StorageDevice.h"
#include "tests/fat_ext/fat/FatCompleteSupport.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/VolumeKit.h"

namespace nvk::test {
namespace {

// Serves sectors out of a byte vector it owns, so a test can shape any sector before the scan. A
// read that ends past the vector returns 0 and copies nothing; there are no partial reads.
class FfMemoryDevice : public IStorageDevice {
 public:
  explicit FfMemoryDevice(std::vector<uint8_t> bytes, uint32_t sectorSize = 512)
      : data(std::move(bytes)), size(sectorSize) {}
  BOOL ReadSectors(void* out, int64_t first, int64_t count) override {
    if (first < 0 || count < 0) return 0;
    const uint64_t from = static_cast<uint64_t>(first) * size;
    const uint64_t bytes = static_cast<uint64_t>(count) * size;
    if (from + bytes > data.size()) return 0;
    std::memcpy(out, data.data() + from, bytes);
    return 1;
  }
  uint64_t GetTotalSectors() override { return data.size() / size; }
  uint32_t GetSectorSize() override { return size; }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }
  std::vector<uint8_t> data;
  uint32_t size;
};

// Where the FAT structures of a clean volume lie: its folder sectors as the search saw them.
std::vector<uint64_t> FfFolderSectors(const std::vector<uint8_t>& image) {
  FfMemoryDevice device(image);
  CFatCompleteSearch search;
  search.SetStorageDevice(&device);
  search.BeginSearch();
  search.AnalyzeSectors(0, device.GetTotalSectors());
  std::vector<uint64_t> out;
  for (const auto& [s, record] : search.GetFolderSectors()) out.push_back(s);
  return out;
}

struct FfVolume {
  const char* name;
  FatOptions options;
};

// Each of six seeds damages a fresh copy of both volumes and runs a whole scan over it. What the
// scan finds is left open; past the set-up, the test asks that it returns 0.
TEST(FatCompleteFaults, ByteFlippedVolumesEndWithoutFault) {
  FatOptions o16;
  o16.fatBits = 16;
  o16.sizeBytes = 16 * kMiB;
  o16.sectorsPerCluster = 1;
  o16.label = "FLIP16";
  FatOptions o32;
  o32.fatBits = 32;
  // 40,000,000 bytes are 78,125 sectors. With one-sector clusters that still leaves more than the
  // 65,525 clusters a FAT32 needs once its two FATs are taken off.
  o32.sizeBytes = 40 * 1000 * 1000;
  o32.sectorsPerCluster = 1;
  o32.label = "FLIP32";
  for (const FatOptions& o : {o16, o32}) {
    const KitImage kit = MakeFat(o, StandardFatContent(o));
    const std::vector<uint8_t> clean = fat::ReadImage(kit.path);
    const std::vector<uint64_t> folders = FfFolderSectors(clean);
    ASSERT_GT(folders.size(), 5u);
    const CFATBootSector boot(clean.data(), 512);
    ASSERT_TRUE(boot.IsFAT());
    const uint64_t fatStart = boot.GetReservedSectors();
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(std::to_string(o.fatBits) + " seed " + std::to_string(seed));
      std::vector<uint8_t> bytes = clean;
      // The seed differs by volume as well as by round: round 1 uses 7935 for the FAT16 and 7951
      // for the FAT32, and the trace above names the round that failed.
      ByteFlipper flipper(seed * 7919 + o.fatBits);
      // The boot sector (and the FAT32 backup), the FAT heads, folder clusters and their long
      // names.
      flipper.Flip(std::span<uint8_t>(bytes.data() + 11, 80), 6);
      if (o.fatBits == 32) flipper.Flip(std::span<uint8_t>(bytes.data() + 6 * 512 + 11, 80), 4);
      flipper.Flip(std::span<uint8_t>(bytes.data() + fatStart * 512, 1024), 8);
      for (int i = 0; i < 12; ++i) {
        const uint64_t s = folders[flipper.Below(folders.size())];
        flipper.Flip(std::span<uint8_t>(bytes.data() + s * 512, 512), 6);
        // Bytes 20 to 31 of the sector's first entry hold the cluster's high word, time, date, the
        // cluster's low word and size, so the planted value lands where a reader learns what to
        // follow and how far.
        flipper.PlantEdgeValue(std::span<uint8_t>(bytes.data() + s * 512 + 20, 12));
      }
      FfMemoryDevice device(std::move(bytes));
      FcScan scan(&device);
      EXPECT_EQ(scan.rc, 0u);
    }
  }
}

// The image starts as zeros and fill gets each sector's number with a pointer to its 512 bytes, so
// what a fill leaves unwritten reads as zero.
std::vector<uint8_t> FfFlood(uint64_t sectors, const std::function<void(uint64_t, uint8_t*)>& fill) {
  std::vector<uint8_t> bytes(sectors * 512, 0);
  for (uint64_t s = 0; s < sectors; ++s) fill(s, bytes.data() + s * 512);
  return bytes;
}

// A folder's first sector: ".", ".." and a few files.
void FfFolderSector(uint8_t* p, uint32_t dot, uint32_t dotDot) {
  // Writes one 32-byte entry. The cluster is split as FAT stores it, high word at 20 and low word
  // at 26: 0x00012345 gives 01 00 and 45 23. The name must have 11 characters, padded with spaces.
  auto entry = [](uint8_t* e, const char* name, uint8_t attr, uint32_t cluster, uint32_t size) {
    std::memcpy(e, name, 11);
    e[11] = attr;
    e[20] = static_cast<uint8_t>(cluster >> 16);
    e[21] = static_cast<uint8_t>(cluster >> 24);
    e[26] = static_cast<uint8_t>(cluster);
    e[27] = static_cast<uint8_t>(cluster >> 8);
    std::memcpy(e + 28, &size, 4);
    e[24] = 0x21;  // a DOS date
    e[25] = 0x50;
  };
  entry(p, ".          ", 0x10, dot, 0);
  entry(p + 32, "..         ", 0x10, dotDot, 0);
  // 4,000 bytes fill 8 one-sector clusters, dot + 1 to dot + 8, so the next file can start at dot
  // + 9 without overlap.
  entry(p + 64, "IMG_0001JPG", 0x20, dot + 1, 4000);
  entry(p + 96, "NOTES   TXT", 0x20, dot + 9, 100);
  entry(p + 128, "SUB        ", 0x10, dot + 10, 0);
}

TEST(FatCompleteFaults, FloodsStayBounded) {
  constexpr uint64_t kSectors = 24000;
  FatOptions o;
  o.fatBits = 32;
  o.sizeBytes = 40 * 1000 * 1000;
  o.sectorsPerCluster = 1;
  const KitImage kit = MakeFat(o, {});
  const std::string dbr = ReadFileBytes(kit.path, 0, 512);
  struct Case {
    const char* name;
    std::function<void(uint64_t, uint8_t*)> fill;
  } cases[] = {
      {"boot sectors", [&](uint64_t, uint8_t* p) { std::memcpy(p, dbr.data(), 512); }},
      {"folders, each its own cluster",
       [](uint64_t s, uint8_t* p) { FfFolderSector(p, static_cast<uint32_t>((s * 2654435761u) % 5000000 + 2), 0); }},
      {"one folder sector", [](uint64_t, uint8_t* p) { FfFolderSector(p, 300, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FfMemoryDevice device(FfFlood(kSectors, c.fill));
    FcScan scan(&device);
    EXPECT_EQ(scan.rc, 0u);
    EXPECT_LE(scan.recording.kept.size(), kFatCandidateLimit);
  }
}

TEST(FatCompleteFaults, CandidateBoundHoldsAndIsCounted) {
  // The remainder is at most s, so the folder's own cluster is at most s + 2 and cluster 2 cannot
  // fall before sector 0. For s = 10 the cluster is 3, which puts cluster 2 at sector 9.
  FfMemoryDevice device(FfFlood(200000, [](uint64_t s, uint8_t* p) {
    // Each names a cluster whose cluster 2 would lie inside the device: every one proposes.
    FfFolderSector(p, static_cast<uint32_t>((s * 2654435761u) % (s + 1) + 2), 0);
  }));
  CFatCompleteSearch search;
  search.SetStorageDevice(&device);
  search.BeginSearch();
  search.AnalyzeSectors(0, device.GetTotalSectors());
  EXPECT_LE(search.GetCandidates().size(), kFatCandidateLimit);
  EXPECT_GT(search.GetStats().evidenceLeftOut, 0u);
  // The bound is on candidates alone: each folder sector of the flood is still recorded.
  EXPECT_EQ(search.GetFolderSectors().size(), 200000u);
  search.EndSearch();
  std::vector<CSearchedPartitionInfo*> out;
  search.GetSearchedPartitions(&out);
}

// Crafted boot sectors: each is refused, or gives a candidate whose rebuild stays in bounds.
TEST(FatCompleteFaults, CraftedBootSectorsAreRefusedOrSafe) {
  FatOptions o;
  o.fatBits = 32;
  o.sizeBytes = 40 * 1000 * 1000;
  o.sectorsPerCluster = 1;
  const KitImage kit = MakeFat(o, StandardFatContent(o));
  const std::vector<uint8_t> clean = fat::ReadImage(kit.path);
  struct Patch {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
  } patches[] = {
      {"sectors per cluster 0", 13, {0}},
      {"sectors per cluster 3", 13, {3}},
      {"sectors per FAT 0", 36, {0, 0, 0, 0}},
      {"reserved sectors past the device", 14, {0xFF, 0xFF}},
      {"root cluster 0", 44, {0, 0, 0, 0}},
      {"root cluster 1", 44, {1, 0, 0, 0}},
      {"root cluster past the end", 44, {0xF0, 0xFF, 0xFF, 0x0F}},
  };
  for (const Patch& p : patches) {
    SCOPED_TRACE(p.name);
    std::vector<uint8_t> bytes = clean;
    // The boot sector and its backup in sector 6 both get the patch; an intact copy could
    // otherwise still describe the volume.
    for (size_t copy : {size_t{0}, size_t{6 * 512}}) {
      std::memcpy(bytes.data() + copy + p.offset, p.bytes.data(), p.bytes.size());
    }
    FfMemoryDevice device(std::move(bytes));
    FcScan scan(&device);
    EXPECT_EQ(scan.rc, 0u);
  }
  // An entry whose cluster is 0xFFFFFFFF and a folder whose ".." names itself.
  std::vector<uint8_t> bytes = clean;
  const std::vector<uint64_t> folders = FfFolderSectors(clean);
  ASSERT_FALSE(folders.empty());
  for (uint64_t s : folders) {
    uint8_t* p = bytes.data() + s * 512;
    // Picks the first sector of a subfolder; the root folder and the later sectors of a folder
    // have no dot entries.
    if (p[0] == '.' && p[32] == '.' && p[33] == '.') {
      // Copies the cluster words of "." over those of ".." (20 to 32 + 20, 26 to 32 + 26), which
      // makes the folder its own parent.
      std::memcpy(p + 52, p + 20, 2);
      std::memcpy(p + 58, p + 26, 2);
      if (p[64] != 0) std::memset(p + 64 + 20, 0xFF, 2), std::memset(p + 64 + 26, 0xFF, 2);
    }
  }
  FfMemoryDevice device(std::move(bytes));
  FcScan scan(&device);
  EXPECT_EQ(scan.rc, 0u);
  // The boot sector is untouched here, so a tree must still be built despite the loops.
  EXPECT_FALSE(scan.recording.built.empty());
}

}  // namespace
}  // namespace nvk::test
