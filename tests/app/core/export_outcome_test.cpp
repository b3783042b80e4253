// The result of a recovery run as the result dialog shows it.
#include <gtest/gtest.h>

#include "app/core/ExportOutcome.h"

namespace {

using nvk::app::ExportPercent;
using nvk::app::SummarizeExport;

// Feeds hand-built report rows to SummarizeExport and byte counts to ExportPercent, and compares
// the results with tables of expected values. A row has a path just when the case says that
// something was written. In the table, the completed title and the flag to open the folder appear
// together, and only where there are rows and all of them are done.
RecoveredFileReport OutcomeRow(RecoveredState state, bool written) {
  RecoveredFileReport r;
  r.name = "f";
  r.state = state;
  if (written) r.path = "/t/f";
  return r;
}

TEST(ExportOutcome, TitleCountsAndFolder) {
  using S = RecoveredState;
  struct Case {
    std::vector<RecoveredFileReport> rows;
    const char* key;
    bool open;
    size_t done, partial, encrypted, failed, notDone;
  } cases[] = {
      {{OutcomeRow(S::kDone, true), OutcomeRow(S::kDone, true)}, "RecoveryCompleted", true, 2, 0, 0, 0, 0},
      {{OutcomeRow(S::kDone, true), OutcomeRow(S::kPartial, true)}, "RecoveryIncomplete", false, 1, 1, 0, 0, 1},
      // Fewer than half done is still shown, as what it is.
      {{OutcomeRow(S::kDone, true), OutcomeRow(S::kFailed, false), OutcomeRow(S::kFailed, false)},
       "RecoveryIncomplete", false, 1, 0, 0, 2, 2},
      {{OutcomeRow(S::kEncrypted, true)}, "RecoveryIncomplete", false, 0, 0, 1, 0, 1},
      {{OutcomeRow(S::kFailed, false), OutcomeRow(S::kCancelled, false)}, "RecoveryFailed", false, 0, 0, 0, 2, 2},
      {{}, "RecoveryFailed", false, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto o = SummarizeExport(c.rows);
    EXPECT_STREQ(o.titleKey, c.key);
    EXPECT_EQ(o.openFolder, c.open);
    EXPECT_EQ(o.done, c.done);
    EXPECT_EQ(o.partial, c.partial);
    EXPECT_EQ(o.encrypted, c.encrypted);
    // Cancelled rows count as failed: one kFailed and one kCancelled row give 2.
    EXPECT_EQ(o.failed, c.failed);
    // Partial and encrypted rows belong to this list too, so one done and one partial row give a
    // size of 1.
    EXPECT_EQ(o.notDone.size(), c.notDone);
  }
}

TEST(ExportOutcome, PercentNeverPassesTheFrame) {
  struct Case {
    uint64_t done, total;
    int want;
  } cases[] = {{0, 0, 0},     {5, 0, 0},   {0, 10, 0},   {5, 10, 50},  {10, 10, 100},
               {4096, 1000, 100}, {999, 1000, 99}, {UINT64_MAX - 1, UINT64_MAX, 99},
               {UINT64_MAX / 2, UINT64_MAX, 49}, {UINT64_MAX, 1, 100}};
  // The quotient is rounded down, so 999 of 1000 is 99 and a running job does not show 100 early.
  // A total of zero gives 0, and 4096 of 1000 is held at 100.
  for (const Case& c : cases) EXPECT_EQ(ExportPercent(c.done, c.total), c.want) << c.done << "/" << c.total;
}

}  // namespace
