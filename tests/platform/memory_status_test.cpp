/*
 * Feeds ParseMemInfo texts in the form of /proc/meminfo and compares the byte counts with a table,
 * then queries the running machine, where only relations between the values can be checked. The
 * page file figures come from the commit lines: the total is CommitLimit and the available part is
 * what Committed_AS leaves of it, never below zero.
 */
#include "platform/MemoryStatus.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nvk::platform::MemoryStatus;
using nvk::platform::ParseMemInfo;

constexpr std::uint64_t kKiB = 1024;

// The expected values are compared only when ok is true, so failing cases leave them empty.
struct MemInfoCase {
  const char* what;
  std::string text;
  bool ok;
  MemoryStatus expected;
};

TEST(MemoryStatus, ParseTable) {
  const std::string normal =
      "MemTotal:       16000000 kB\n"
      "MemFree:         1000000 kB\n"
      "MemAvailable:    8000000 kB\n"
      "Buffers:          100000 kB\n"
      "CommitLimit:    10000000 kB\n"
      "Committed_AS:    4000000 kB\n"
      "HugePages_Total:       0\n";
  // In the ordinary case 10000000 - 4000000 leaves 6000000 kB, while 80 - 900 must give 0 and not
  // wrap round. 18014398509481984 is 2^54, which fits in 64 bits as kB but becomes 2^64 once
  // multiplied by 1024, one more than the largest value.
  const MemInfoCase cases[] = {
      {"ordinary file", normal, true, {16000000 * kKiB, 8000000 * kKiB, 10000000 * kKiB, 6000000 * kKiB}},
      {"overcommitted: nothing left of the commit limit",
       "MemTotal: 100 kB\nMemAvailable: 50 kB\nCommitLimit: 80 kB\nCommitted_AS: 900 kB", true,
       {100 * kKiB, 50 * kKiB, 80 * kKiB, 0}},
      {"old kernel without MemAvailable uses MemFree",
       "MemTotal: 100 kB\nMemFree: 30 kB\nCommitLimit: 80 kB\nCommitted_AS: 20 kB\n", true,
       {100 * kKiB, 30 * kKiB, 80 * kKiB, 60 * kKiB}},
      {"missing commit lines", "MemTotal: 100 kB\nMemAvailable: 50 kB\n", false, {}},
      {"value too large for bytes", "MemTotal: 99999999999999999999 kB\nMemAvailable: 1 kB\nCommitLimit: 1 kB\nCommitted_AS: 1 kB\n", false, {}},
      {"value just too large once in bytes", "MemTotal: 18014398509481984 kB\nMemAvailable: 1 kB\nCommitLimit: 1 kB\nCommitted_AS: 1 kB\n", false, {}},
      {"not a number", "MemTotal: lots kB\nMemAvailable: 1 kB\nCommitLimit: 1 kB\nCommitted_AS: 1 kB\n", false, {}},
      {"key must match whole", "MemTotalX: 5 kB\nMemTotal: 7 kB\nMemAvailable: 1 kB\nCommitLimit: 1 kB\nCommitted_AS: 1 kB\n", true,
       {7 * kKiB, 1 * kKiB, 1 * kKiB, 0}},
      {"NUL bytes and no colon", std::string("garbage\0\0\nMemTotal\n", 19), false, {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStatus s;
    // The size is passed along with the data, so the NUL bytes in one case do not end the text
    // early.
    ASSERT_EQ(ParseMemInfo(c.text.data(), c.text.size(), &s), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(s.totalPhysicalBytes, c.expected.totalPhysicalBytes);
    EXPECT_EQ(s.availablePhysicalBytes, c.expected.availablePhysicalBytes);
    EXPECT_EQ(s.totalPageFileBytes, c.expected.totalPageFileBytes);
    EXPECT_EQ(s.availablePageFileBytes, c.expected.availablePageFileBytes);
  }
}

TEST(MemoryStatus, ThisMachine) {
  MemoryStatus s;
  ASSERT_TRUE(nvk::platform::QueryMemoryStatus(&s));
  EXPECT_GT(s.totalPhysicalBytes, 0u);
  EXPECT_LE(s.availablePhysicalBytes, s.totalPhysicalBytes);
  EXPECT_GT(s.totalPageFileBytes, 0u);
  EXPECT_LE(s.availablePageFileBytes, s.totalPageFileBytes);
  // A null result pointer is answered with false.
  EXPECT_FALSE(nvk::platform::QueryMemoryStatus(nullptr));
}

}  // namespace
