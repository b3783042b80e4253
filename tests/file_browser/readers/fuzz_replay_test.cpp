#include <gtest/gtest.h>

#include "fuzz/FuzzDrivers.h"
#include "tests/file_browser/readers/FuzzReplay.h"
#include "tests/fixtures/ByteFlipper.h"

namespace nvk::fuzz {
namespace {

// Every driver over its checked-in seeds, then over damaged copies of them: flipped bytes,
// boundary values and cuts, as the fuzzers start from.
TEST(FuzzReplay, SeedsAndDamagedSeedsOfEveryDriver) {
  test::ByteFlipper flipper(4242);
  for (const FuzzDriver& driver : kFuzzDrivers) {
    SCOPED_TRACE(driver.name);
    ReplaySeedsAndDamagedSeeds(driver, flipper);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace nvk::fuzz
