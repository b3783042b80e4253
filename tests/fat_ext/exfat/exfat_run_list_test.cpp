// The exFAT run list's appender.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "fat_ext/exfat/ExFatDataRunList.h"

namespace {

TEST(ExFatDataRunList, MergesContiguousRuns) {
  using Runs = std::vector<std::pair<int64_t, int64_t>>;
  const std::pair<Runs, Runs> cases[] = {
      {{{0, 3}, {3, 1}, {4, 2}}, {{0, 6}}},
      {{{0, 3}, {5, 1}}, {{0, 3}, {5, 1}}},      // a jump
      {{{10, -1}, {9, 1}}, {{10, -1}, {9, 1}}},  // a negative length never grows
      {{{5, 1}, {4, 1}}, {{5, 1}, {4, 1}}},
      // Past-cut runs join only where their clusters follow on, never where their starts do.
      {{{PastCutRunStart(50), 2}, {PastCutRunStart(52), 3}}, {{PastCutRunStart(50), 5}}},
      {{{PastCutRunStart(50), 2}, {PastCutRunStart(48), 1}},
       {{PastCutRunStart(50), 2}, {PastCutRunStart(48), 1}}},
      {{{7, 1}, {PastCutRunStart(8), 1}}, {{7, 1}, {PastCutRunStart(8), 1}}},
  };
  for (const auto& [added, expected] : cases) {
    CExFatDataRunList list;
    for (auto [s, l] : added) list.AddRun(CDataRun{s, l});
    Runs got;
    for (CDataRun* r = list.GetFirstRun(); r != nullptr; r = list.GetNextRun()) got.emplace_back(r->start, r->length);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(list.GetKind(), 5u);
  }
}

}  // namespace
