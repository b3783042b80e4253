#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "fuzz/pictures/PictureFuzzDrivers.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::fuzz {

// Test names and failures show the driver by its name.
static void PrintTo(const FuzzDriver& driver, std::ostream* os) { *os << driver.name; }

namespace {

std::string PictureCorpusRoot() {
  const char* source = std::getenv("NVK_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/fuzz/corpus";
}

// Each call gets a heap copy of exactly the input's size, so that ASan sees any read past it.
void RunPictureDriver(const FuzzDriver& driver, const std::vector<uint8_t>& input) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[input.empty() ? 1 : input.size()]);
  std::copy(input.begin(), input.end(), exact.get());
  EXPECT_EQ(driver.entry(exact.get(), input.size()), 0);
}

class PictureFuzzReplay : public testing::TestWithParam<FuzzDriver> {};

// The driver over its checked-in seeds, then over damaged copies of them: flipped bytes, boundary
// values and cuts, as the fuzzers start from.
TEST_P(PictureFuzzReplay, SeedsAndDamagedSeeds) {
  const FuzzDriver& driver = GetParam();
  test::ByteFlipper flipper(4243);
  const std::filesystem::path folder = PictureCorpusRoot() + "/" + driver.name;
  std::vector<std::filesystem::path> seeds;
  for (const auto& e : std::filesystem::directory_iterator(folder)) seeds.push_back(e.path());
  std::sort(seeds.begin(), seeds.end());
  ASSERT_FALSE(seeds.empty()) << folder;
  RunPictureDriver(driver, {});
  RunPictureDriver(driver, {0});
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    const std::string raw = test::ReadAll(seed.string());
    const std::vector<uint8_t> original(raw.begin(), raw.end());
    ASSERT_FALSE(original.empty());
    RunPictureDriver(driver, original);
    for (size_t round = 0; round < test::FuzzCases(40); ++round) {
      std::vector<uint8_t> bytes = original;
      std::span<uint8_t> span(bytes);
      if (round % 3 == 0) flipper.PlantEdgeValue(span);
      else if (round % 3 == 1) flipper.Flip(span, 1 + flipper.Below(16));
      else flipper.FlipBits(span, 1 + flipper.Below(4));
      if (round % 4 == 0) bytes.resize(flipper.TruncatedLength(bytes.size()));
      RunPictureDriver(driver, bytes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, PictureFuzzReplay, testing::ValuesIn(kPictureFuzzDrivers),
                         [](const testing::TestParamInfo<FuzzDriver>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nvk::fuzz
