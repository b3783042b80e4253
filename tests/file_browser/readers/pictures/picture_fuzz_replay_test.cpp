#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "fuzz/pictures/PictureFuzzDrivers.h"
#include "tests/file_browser/readers/FuzzReplay.h"
#include "tests/fixtures/ByteFlipper.h"

namespace nvk::fuzz {

// Test names and failures show the driver by its name.
static void PrintTo(const FuzzDriver& driver, std::ostream* os) { *os << driver.name; }

namespace {

class PictureFuzzReplay : public testing::TestWithParam<FuzzDriver> {};

// The driver over its checked-in seeds, then over damaged copies of them: flipped bytes, boundary
// values and cuts, as the fuzzers start from.
TEST_P(PictureFuzzReplay, SeedsAndDamagedSeeds) {
  const FuzzDriver& driver = GetParam();
  test::ByteFlipper flipper(4243);
  ReplaySeedsAndDamagedSeeds(driver, flipper);
}

INSTANTIATE_TEST_SUITE_P(Drivers, PictureFuzzReplay, testing::ValuesIn(kPictureFuzzDrivers),
                         [](const testing::TestParamInfo<FuzzDriver>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nvk::fuzz
