// Hostile input for the exFAT complete search: a kit disk byte-flipped in memory where the search
// looks (boot region, FAT head, up-case table, directory clusters and entry sets), and devices
// flooded with one structure in every sector. Every scan ends, in bounded memory, and every tree
// it builds is made. A program of its own: no allocation may be huge.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "fat_ext/exfat/ExFatCompleteSearch.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/exfat/ExfatCompleteSupport.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/storage/StorageTestUtil.h"

extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=200:allocator_may_return_null=0"; }

namespace nvk::test::exfatc {
namespace {

void ScanAndBuild(IStorageDevice* device, uint64_t chunk = 8192) {
  auto run = RunDirect(device, chunk);
  std::vector<CSearchedPartitionInfo*> all;
  run->search->GetSearchedPartitions(&all);
  run->search->BuildTree(all);
  for (CSearchedPartitionInfo* p : all) {
    for (const TreeFile& f : TreeOf(run->builder->entries[p])) (void)f;
  }
}

TEST(ExfatCompleteFuzz, FlippedDisksEndAndBuild) {
  const ExfatDisk made = MakeExfatDisk(512);
  const std::vector<uint8_t> volume = ReadWholeFile(made.volume.path);
  const exfat::ExfatGeometry g(volume);
  const auto sets = exfat::WalkImageSets(volume);
  const uint64_t base = kExfatDiskStart * 512;
  std::vector<uint8_t> disk(base, 0);
  disk.insert(disk.end(), volume.begin(), volume.end());
  disk.resize(disk.size() + 64 * 1024, 0);
  // Where the search reads: the boot region, the FAT head, the up-case table's start, the root,
  // and entry sets of every kind.
  std::vector<std::pair<uint64_t, size_t>> regions = {{base, 24 * 512},
                                                      {base + g.fatStart * 512, 4096},
                                                      {base + g.ClusterByte(g.rootCluster), g.ClusterBytes()},
                                                      {base + g.ClusterByte(3), 512}};
  for (size_t i = 0; i < sets.size(); i += 3) regions.push_back({base + sets[i].offset, sets[i].bytes.size() + 64});
  ByteFlipper flipper(2026);
  const size_t rounds = FuzzCases(12);
  for (size_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> bytes = disk;
    for (int k = 0; k < 3; ++k) {
      const auto& [at, size] = regions[flipper.Below(regions.size())];
      std::span<uint8_t> span(bytes.data() + at, std::min<size_t>(size, bytes.size() - at));
      if (flipper.Below(2) == 0) {
        flipper.Flip(span, 1 + flipper.Below(16));
      } else {
        flipper.PlantEdgeValue(span);
      }
    }
    CMemoryStorageDevice device(std::move(bytes), 512);
    ScanAndBuild(&device, round % 2 == 0 ? 8192 : 61);
  }
}

struct Flood {
  const char* name;
  std::vector<uint8_t> (*sector)(const std::vector<uint8_t>& volume);
  uint32_t period = 1;  // sectors of the repeated pattern
};

void PrintTo(const Flood& f, std::ostream* os) { *os << f.name; }

class ExfatCompleteFlood : public ::testing::TestWithParam<Flood> {};

TEST_P(ExfatCompleteFlood, EndsInBoundedTime) {
  static const std::vector<uint8_t> volume = [] {
    const ExfatDisk made = MakeExfatDisk(4096);
    return ReadWholeFile(made.volume.path);
  }();
  const std::vector<uint8_t> pattern = GetParam().sector(volume);
  const size_t sectors = 8192;  // 4 MiB
  std::vector<uint8_t> bytes;
  bytes.reserve(sectors * 512);
  while (bytes.size() < sectors * 512) bytes.insert(bytes.end(), pattern.begin(), pattern.end());
  bytes.resize(sectors * 512);
  CMemoryStorageDevice device(std::move(bytes), 512);
  ScanAndBuild(&device);
}

std::vector<uint8_t> BootFlood(const std::vector<uint8_t>& v) { return {v.begin(), v.begin() + 512}; }
std::vector<uint8_t> RootFlood(const std::vector<uint8_t>& v) {
  const exfat::ExfatGeometry g(v);
  const uint64_t at = g.ClusterByte(g.rootCluster);
  return {v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + g.ClusterBytes())};
}
std::vector<uint8_t> FolderFlood(const std::vector<uint8_t>& v) {
  for (const exfat::ImageSet& s : exfat::WalkImageSets(v)) {
    if (s.path == "/docs") {
      const exfat::ExfatGeometry g(v);
      const uint64_t at = g.ClusterByte(s.firstCluster);
      return {v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + g.ClusterBytes())};
    }
  }
  return std::vector<uint8_t>(512, 0);
}
std::vector<uint8_t> UpcaseFlood(const std::vector<uint8_t>&) {
  std::vector<uint8_t> s(512, 0);
  for (int i = 0; i < 256; ++i) s[2 * i] = static_cast<uint8_t>(i);
  return s;
}
// A set of the kit put in the last entry of a sector (heads) or at a sector's start, its file
// entry cut off (tails).
std::vector<uint8_t> SplitSet(const std::vector<uint8_t>& v, bool head) {
  for (const exfat::ImageSet& s : exfat::WalkImageSets(v)) {
    if (s.inUse && !s.directory && s.bytes.size() == 96) {
      std::vector<uint8_t> sector(512, 0);
      if (head) {
        // Fifteen label-free entries cannot precede it: fill with copies of the whole set first.
        for (size_t k = 0; k + 96 <= 480; k += 96) std::copy(s.bytes.begin(), s.bytes.end(), sector.begin() + static_cast<std::ptrdiff_t>(k));
        std::copy(s.bytes.begin(), s.bytes.begin() + 32, sector.begin() + 480);
      } else {
        std::copy(s.bytes.begin() + 32, s.bytes.end(), sector.begin());
      }
      return sector;
    }
  }
  return std::vector<uint8_t>(512, 0);
}
std::vector<uint8_t> HeadFlood(const std::vector<uint8_t>& v) { return SplitSet(v, true); }
std::vector<uint8_t> TailFlood(const std::vector<uint8_t>& v) { return SplitSet(v, false); }
std::vector<uint8_t> FatFlood(const std::vector<uint8_t>&) {
  std::vector<uint8_t> s(512, 0xFF);
  s[0] = 0xF8;
  return s;
}

INSTANTIATE_TEST_SUITE_P(Floods, ExfatCompleteFlood,
                         ::testing::Values(Flood{"BootSectors", BootFlood}, Flood{"RootCluster", RootFlood},
                                           Flood{"FolderCluster", FolderFlood}, Flood{"UpcaseStarts", UpcaseFlood},
                                           Flood{"SplitHeads", HeadFlood}, Flood{"SplitTails", TailFlood},
                                           Flood{"FatStarts", FatFlood}),
                         [](const ::testing::TestParamInfo<Flood>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace nvk::test::exfatc
