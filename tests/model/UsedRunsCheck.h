// Checks a complete search's list of the sectors a volume uses against its own answer for a
// range: the two read the same map, so every listed run is in use, every gap between two runs
// free, and a list cut to part of the range is the whole list clipped to it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "model/scan/SearchInterfaces.h"

namespace nvk::test {

using SectorRuns = std::vector<std::pair<uint64_t, uint64_t>>;

// The runs of [first, end) the searcher lists for the volume, each checked against
// UsesSectorsIn; a cap one short of their number answers "not known" and adds nothing.
inline SectorRuns CheckedUsedRuns(ICompleteFileSystemSearchController& search,
                                  CSearchedPartitionInfo* volume, uint64_t first, uint64_t end) {
  SectorRuns runs;
  EXPECT_EQ(search.UsedRunsIn(volume, first, end, 100000, &runs), 1);
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto [a, b] = runs[i];
    EXPECT_LT(a, b) << "run " << i;
    EXPECT_GE(a, first) << "run " << i;
    EXPECT_LE(b, end) << "run " << i;
    EXPECT_EQ(search.UsesSectorsIn(volume, a, b), 1) << "run " << a << ".." << b;
    if (i + 1 == runs.size()) continue;
    // Runs that touch are one run.
    EXPECT_LT(b, runs[i + 1].first) << "run " << i;
    if (b < runs[i + 1].first) {
      EXPECT_EQ(search.UsesSectorsIn(volume, b, runs[i + 1].first), 0)
          << "gap " << b << ".." << runs[i + 1].first;
    }
  }
  if (!runs.empty()) {
    SectorRuns capped = {{1, 2}};
    EXPECT_EQ(search.UsedRunsIn(volume, first, end, runs.size() - 1, &capped), -1);
    EXPECT_EQ(capped, (SectorRuns{{1, 2}})) << "a capped list adds nothing";
  }
  // Part of the range: the same runs, clipped.
  if (end - first >= 4) {
    const uint64_t from = first + (end - first) / 4, to = end - (end - first) / 4;
    SectorRuns clipped;
    for (const auto& [a, b] : runs) {
      if (a < to && b > from) clipped.emplace_back(std::max(a, from), std::min(b, to));
    }
    SectorRuns part;
    EXPECT_EQ(search.UsedRunsIn(volume, from, to, 100000, &part), 1);
    EXPECT_EQ(part, clipped) << "runs of " << from << ".." << to;
  }
  return runs;
}

}  // namespace nvk::test
