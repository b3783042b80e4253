// The replay of the readers' fuzz drivers in the normal suite: a driver over its checked-in seeds
// and over damaged copies of them (flipped bytes, boundary values, cuts), as the fuzzers start
// from. Shared by the document readers' replay and the picture decoders' one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz/FuzzDrivers.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::fuzz {

inline std::string CorpusRoot() {
  const char* source = std::getenv("NVK_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/fuzz/corpus";
}

// Each call gets a heap copy of exactly the input's size, so that ASan sees any read past it.
inline void RunOnce(const FuzzDriver& driver, const std::vector<uint8_t>& input) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[input.empty() ? 1 : input.size()]);
  std::copy(input.begin(), input.end(), exact.get());
  EXPECT_EQ(driver.entry(exact.get(), input.size()), 0);
}

// The driver over an empty and a one-byte input, then over each of its seeds and damaged copies
// of them; flipper chooses the damage. A driver without seeds is a fatal failure.
inline void ReplaySeedsAndDamagedSeeds(const FuzzDriver& driver, test::ByteFlipper& flipper) {
  const std::filesystem::path folder = CorpusRoot() + "/" + driver.name;
  std::vector<std::filesystem::path> seeds;
  for (const auto& e : std::filesystem::directory_iterator(folder)) seeds.push_back(e.path());
  std::sort(seeds.begin(), seeds.end());
  ASSERT_FALSE(seeds.empty()) << folder;
  RunOnce(driver, {});
  RunOnce(driver, {0});
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.filename().string());
    const std::string raw = test::ReadAll(seed.string());
    const std::vector<uint8_t> original(raw.begin(), raw.end());
    ASSERT_FALSE(original.empty());
    RunOnce(driver, original);
    for (size_t round = 0; round < test::FuzzCases(40); ++round) {
      std::vector<uint8_t> bytes = original;
      std::span<uint8_t> span(bytes);
      if (round % 3 == 0) flipper.PlantEdgeValue(span);
      else if (round % 3 == 1) flipper.Flip(span, 1 + flipper.Below(16));
      else flipper.FlipBits(span, 1 + flipper.Below(4));
      if (round % 4 == 0) bytes.resize(flipper.TruncatedLength(bytes.size()));
      RunOnce(driver, bytes);
    }
  }
}

}  // namespace nvk::fuzz
