// The engine's fuzz drivers in the normal suite: each over its checked-in seeds and damaged
// copies of them (flipped bytes, boundary values, cuts), as the fuzzers start from, and the
// scan-result loader over a file the real writer made from a scanned seed volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "fat_ext/exfat/ExFatQuickSearch.h"
#include "fat_ext/ext2/Ext2QuickSearch.h"
#include "fat_ext/fat/FATQuickSearch.h"
#include "fuzz/engine/EngineFuzzDrivers.h"
#include "fuzz/engine/InputDevice.h"
#include "fuzz/engine/ScanSinks.h"
#include "model/nodes/FileNodeTreeIO.h"
#include "model/store/RSFile.h"
#include "ntfs/NtfsQuickSearch.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::fuzz {
namespace {

std::string EngineCorpusRoot() {
  const char* source = std::getenv("NVK_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/fuzz/corpus";
}

std::vector<uint8_t> FileBytes(const std::string& path) {
  const std::string raw = test::ReadAll(path);
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

// Each call gets a heap copy of exactly the input's size, so that ASan sees any read past it.
void RunEngineDriver(const EngineFuzzDriver& driver, const std::vector<uint8_t>& input) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[input.empty() ? 1 : input.size()]);
  std::copy(input.begin(), input.end(), exact.get());
  EXPECT_EQ(driver.entry(exact.get(), input.size()), 0);
}

void RunSeedAndDamagedCopies(const EngineFuzzDriver& driver, const std::vector<uint8_t>& original,
                             test::ByteFlipper& flipper, size_t rounds) {
  RunEngineDriver(driver, original);
  for (size_t round = 0; round < rounds; ++round) {
    std::vector<uint8_t> bytes = original;
    std::span<uint8_t> span(bytes);
    // Volumes hold their structures in their first sectors: most damage lands there.
    if (round % 2 == 0 && bytes.size() > 4096) span = span.first(4096);
    if (round % 3 == 0) flipper.PlantEdgeValue(span);
    else if (round % 3 == 1) flipper.Flip(span, 1 + flipper.Below(16));
    else flipper.FlipBits(span, 1 + flipper.Below(4));
    if (round % 5 == 0) bytes.resize(flipper.TruncatedLength(bytes.size()));
    RunEngineDriver(driver, bytes);
  }
}

TEST(EngineFuzzReplay, SeedsAndDamagedSeedsOfEveryDriver) {
  test::ByteFlipper flipper(9001);
  for (const EngineFuzzDriver& driver : kEngineFuzzDrivers) {
    SCOPED_TRACE(driver.name);
    std::vector<std::filesystem::path> seeds;
    std::istringstream corpora(driver.corpora);
    for (std::string folder; corpora >> folder;) {
      for (const auto& e : std::filesystem::directory_iterator(EngineCorpusRoot() + "/" + folder)) {
        seeds.push_back(e.path());
      }
    }
    std::sort(seeds.begin(), seeds.end());
    ASSERT_FALSE(seeds.empty()) << driver.corpora;
    RunEngineDriver(driver, {});
    RunEngineDriver(driver, {0});
    RunEngineDriver(driver, std::vector<uint8_t>(4096, 0xFF));
    for (const auto& seed : seeds) {
      SCOPED_TRACE(seed.filename().string());
      const std::vector<uint8_t> original = FileBytes(seed.string());
      ASSERT_FALSE(original.empty());
      RunSeedAndDamagedCopies(driver, original, flipper, test::FuzzCases(30));
    }
  }
}

// The seed volumes are worth fuzzing from only while the scans still find what each was made
// with: the deleted file, or (Ext2/3, whose deletion clears the name) a folder.
struct SeedVolumeCase {
  const char* seed;
  uint64_t floorBytes;
  const char* expected;
  std::function<std::unique_ptr<IQuickFileSystemSearchController>()> make;
};

TEST(EngineFuzzReplay, SeedVolumesScanToTheirDeletedFile) {
  const SeedVolumeCase cases[] = {
      {"ntfs/c512.img", 2u << 20, "deleted file.txt", [] { return std::make_unique<CNTFSQuickSearch>(); }},
      {"fat/fat12.img", 4608u << 10, "deleted file.txt", [] { return std::make_unique<CFATQuickSearch>(); }},
      {"fat/fat16.img", 4608u << 10, "deleted file.txt", [] { return std::make_unique<CFATQuickSearch>(); }},
      {"exfat/c512.img", 1u << 20, "deleted file.txt", [] { return std::make_unique<CExFatQuickSearch>(); }},
      {"ext2/ext2.img", 4u << 20, "Documents", [] { return std::make_unique<CExt2QuickSearch>(); }},
      {"ext2/ext3.img", 4u << 20, "Documents", [] { return std::make_unique<CExt2QuickSearch>(); }},
  };
  for (const SeedVolumeCase& c : cases) {
    SCOPED_TRACE(c.seed);
    const std::vector<uint8_t> bytes = FileBytes(EngineCorpusRoot() + "/" + c.seed);
    InputDevice device(bytes.data(), bytes.size(), 512, c.floorBytes);
    KeepingBuilder builder;
    std::unique_ptr<IQuickFileSystemSearchController> search = c.make();
    EXPECT_EQ(RunQuickSearch(*search, &device, builder), 0u);
    std::set<std::string> names;
    for (CFileNode* n : builder.nodes) names.insert(n->GetProperties()->GetName());
    EXPECT_EQ(names.count(c.expected), 1u) << names.size() << " names";
  }
}

// A scan-result file as the program writes it, from the nodes a real scan reported.
std::vector<uint8_t> SavedScanOfSeed(const std::string& path) {
  const std::vector<uint8_t> bytes = FileBytes(EngineCorpusRoot() + "/fat/fat12.img");
  InputDevice device(bytes.data(), bytes.size(), 512, 4608u << 10);
  KeepingBuilder builder;
  CFATQuickSearch search;
  RunQuickSearch(search, &device, builder);
  if (builder.roots.empty()) return {};
  CFileNode* root = builder.roots.back();
  for (CFileNode* n : builder.nodes) root->AddChild(n);
  {
    CRSDataEx out(CRSData::kModeWrite);
    if (out.Open(path.c_str(), true)) {
      out.SetHeaderValue(1);
      SaveFileNodeTree({root}, &out, nullptr);
      out.Close();
    }
  }
  for (CFileNode* n : builder.nodes) root->RemoveChild(n);
  return FileBytes(path);
}

TEST(EngineFuzzReplay, ScanResultFileOfARealScanAndDamagedCopies) {
  test::TempDir dir;
  const std::vector<uint8_t> saved = SavedScanOfSeed(dir / "scan.rsf");
  ASSERT_GT(saved.size(), 132u);
  // The loader takes the file whole: the driver's walk of the loaded tree is what is checked.
  const EngineFuzzDriver* rsf = nullptr;
  for (const EngineFuzzDriver& d : kEngineFuzzDrivers) {
    if (std::string(d.name) == "rsf") rsf = &d;
  }
  ASSERT_NE(rsf, nullptr);
  test::ByteFlipper flipper(31337);
  RunSeedAndDamagedCopies(*rsf, saved, flipper, test::FuzzCases(60));
  // The same file as a fuzzing seed, when asked for.
  if (const char* out = std::getenv("NVK_WRITE_RSF_SEED")) {
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(saved.data()), std::streamsize(saved.size()));
  }
}

}  // namespace
}  // namespace nvk::fuzz
