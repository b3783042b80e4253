// The start-up lines: the system line from uname and os-release, the memory lines from meminfo,
// and the exception line.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "app/core/StartupLog.h"
#include "platform/Log.h"
#include "platform/MemoryStatus.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/TempDir.h"

namespace {

// Checks the line in stages: the product name parsed from text, the line formatted from filled-in
// facts, then the facts read from a file and the running system.
TEST(StartupLogLines, OperatingSystemLineFromItsFacts) {
  struct Row {
    const char* osRelease;
    const char* product;
  };
  // The value may stand in double quotes, single quotes or none, and a trailing carriage return is
  // dropped. Inside double quotes a backslash yields the character after it, so \$x becomes $x. A
  // missing closing quote gives an empty name, not the part read so far.
  const Row rows[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Fedora Linux 39'\r\n", "Fedora Linux 39"},
      {"PRETTY_NAME=Plain\n", "Plain"},
      {"PRETTY_NAME=\"Esc\\\"aped\\\\ \\$x\"\n", "Esc\"aped\\ $x"},
      {"PRETTY_NAME=\"unterminated\n", ""},
      {"NAME=Only\n", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(nvk::app::ParseOsReleasePrettyName(row.osRelease), row.product) << row.osRelease;
  }
  nvk::app::OperatingSystemFacts facts;
  facts.known = true;
  facts.product = "Debian GNU/Linux 12 (bookworm)";
  facts.release = "6.1.0-13-amd64";
  facts.machine = "x86_64";
  facts.version = "#1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1 (2023-09-29)";
  // Only the leading numbers count: "6.1.0-13-amd64" gives 6 and 1, which open the bracket at the
  // end of the line.
  nvk::app::ParseKernelNumbers(facts.release.c_str(), &facts.major, &facts.minor);
  EXPECT_EQ(nvk::app::FormatOperatingSystemLine(facts),
            "OS - Debian GNU/Linux 12 (bookworm) 6.1.0-13-amd64 x86_64 "
            "#1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1 (2023-09-29) (6 1 0 0)");
  // The other facts stay filled in, which shows that known alone decides between the two texts.
  facts.known = false;
  EXPECT_EQ(nvk::app::FormatOperatingSystemLine(facts), "Unsupported operating system!");
  // Starting from -1 proves that the parser writes zeros for a text without numbers and does not
  // just leave its outputs alone.
  int major = -1, minor = -1;
  nvk::app::ParseKernelNumbers("garbage", &major, &minor);
  EXPECT_EQ(major, 0);
  EXPECT_EQ(minor, 0);

  nvk::test::TempDir dir;
  std::ofstream(dir / "os-release") << rows[0].osRelease;
  const nvk::app::OperatingSystemFacts live = nvk::app::ReadOperatingSystemFacts((dir / "os-release").c_str());
  EXPECT_TRUE(live.known);
  EXPECT_EQ(live.product, "Debian GNU/Linux 12 (bookworm)");
  // The kernel numbers belong to the machine running the test, so only a lower bound can be
  // checked. The product is fixed by the file written above.
  EXPECT_GT(live.major, 0);
}

TEST(StartupLogLines, MemoryLinesInWholeMegabytesRoundedDown) {
  // Available physical memory comes from MemAvailable, not MemFree, which would give 97 MB. The
  // page file total is CommitLimit, and the available part is CommitLimit less Committed_AS:
  // 6291456 - 5242879 = 1048577 kB, just over 1024 MB and so rounded down to 1024.
  const char meminfo[] =
      "MemTotal:        8388604 kB\n"   // 8191.99 MiB
      "MemFree:          100000 kB\n"
      "MemAvailable:     1048575 kB\n"  // 1023.99 MiB
      "SwapTotal:       2097152 kB\n"
      "CommitLimit:     6291456 kB\n"   // 6144 MiB
      "Committed_AS:    5242879 kB\n";
  nvk::platform::MemoryStatus status;
  // The length leaves out the closing zero of the array, as the parser takes a text and its size.
  ASSERT_TRUE(nvk::platform::ParseMemInfo(meminfo, sizeof(meminfo) - 1, &status));
  nvk::app::MemoryLines lines;
  nvk::app::FormatMemoryLines(status, &lines);
  EXPECT_STREQ(lines.physical, "Total physical memory:8191 MB\tAvailable physical memory:1023 MB");
  EXPECT_STREQ(lines.pageFiles, "Total   page    files:6144 MB\tAvailable    page   files:1024 MB");
  // Numbers are padded to four places, so 5 gets three spaces in front. The available amount was
  // not set and shows as 0.
  nvk::platform::MemoryStatus small;
  small.totalPhysicalBytes = 5u << 20;
  nvk::app::FormatMemoryLines(small, &lines);
  EXPECT_STREQ(lines.physical, "Total physical memory:   5 MB\tAvailable physical memory:   0 MB");
}

TEST(StartupLogLines, ExceptionLineKeepsItsTextAndTheWholeAddress) {
  char line[128];
  // The address has at least eight hex digits, so 0x1234 becomes 00001234, while a longer one is
  // written in full and not cut to 32 bits.
  nvk::app::FormatExceptionLine(0xE0000001u, 0x1234, line, sizeof(line));
  EXPECT_STREQ(line, "Caught an excetpion! Exception Code:e0000001 Address:00001234");
  nvk::app::FormatExceptionLine(0xC0000005u, 0x7ffd12345678abcdull, line, sizeof(line));
  EXPECT_STREQ(line, "Caught an excetpion! Exception Code:c0000005 Address:7ffd12345678abcd");
  // Ten bytes hold nine characters and the closing zero, so a line that is too long is cut and
  // still terminated.
  char tiny[10];
  nvk::app::FormatExceptionLine(1, 2, tiny, sizeof(tiny));
  EXPECT_EQ(strlen(tiny), 9u);
}

TEST(StartupLogLines, LinesReachTheLog) {
  nvk::test::TempDir dir;
  nvk::log::SetLogFilePath((dir / "app.log").c_str());
  LogStartupSystemInfo();
  LogException(0xC0000005u, 0x10);
  LogExceptionResult(true);
  LogExceptionResult(false);
  EXPECT_EQ(ReportUsageText(0x2006, u"Germany"), 0);
  const std::string log = nvk::test::ReadAll(dir / "app.log");
  // The log has been read by now. The path is changed before the temporary folder goes away, so
  // later log lines are not sent there.
  nvk::log::SetLogFilePath("");
  EXPECT_NE(log.find("INFO  ["), std::string::npos) << log;
  EXPECT_NE(log.find("] OS - "), std::string::npos) << log;
  EXPECT_NE(log.find("] Memory status:\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] Total physical memory:"), std::string::npos) << log;
  EXPECT_NE(log.find("] Caught an excetpion! Exception Code:c0000005 Address:00000010\n"), std::string::npos);
  // Both results were logged, but only false may write the failure line, so exactly one is
  // expected.
  size_t failed = 0;
  for (size_t p = log.find("Failed to process the exception!"); p != std::string::npos;
       p = log.find("Failed to process the exception!", p + 1)) {
    ++failed;
  }
  EXPECT_EQ(failed, 1u);
}

// Damaged os-release and meminfo texts: bounded, printable results.
TEST(StartupLogLines, DamagedFixturesGiveBoundedLines) {
  const std::string osRelease = "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n";
  const std::string meminfo = "MemTotal: 8388604 kB\nMemFree: 100000 kB\nMemAvailable: 1048575 kB\n"
                              "CommitLimit: 6291456 kB\nCommitted_AS: 5242879 kB\n";
  nvk::test::ByteFlipper flipper(42);
  const size_t cases = nvk::test::FuzzCases(300);
  // The cases rotate through three kinds of damage: flipped bytes, a cut text, and inserted text.
  // The generator is seeded once and shared, so a case depends on those before it.
  for (size_t i = 0; i < cases; ++i) {
    std::string o = osRelease;
    std::string m = meminfo;
    if (i % 3 == 0) {
      // Only multiples of three get here, so i % 6 is 0 or 3 and the number of flips is 1 or 4.
      flipper.Flip({reinterpret_cast<uint8_t*>(o.data()), o.size()}, 1 + i % 6);
      flipper.Flip({reinterpret_cast<uint8_t*>(m.data()), m.size()}, 1 + i % 6);
    } else if (i % 3 == 1) {
      o.resize(flipper.TruncatedLength(o.size()));
      m.resize(flipper.TruncatedLength(m.size()));
    } else {
      // Cases 2, 32, 62 and so on insert a 10 MiB name to test the length bound. The others insert
      // three bytes, with the length given explicitly because the first is a zero that would
      // otherwise end the string.
      o.insert(flipper.Below(o.size()), i % 30 == 2 ? "PRETTY_NAME=" + std::string(10u << 20, 'p') : std::string("\0\xC3\x28", 3));
      // The number has 23 digits and does not fit in 64 bits. It may land in the middle of another
      // line.
      m.insert(flipper.Below(m.size()), "MemTotal: 99999999999999999999999 kB\n");
    }
    const std::string name = nvk::app::ParseOsReleasePrettyName(o);
    EXPECT_LE(name.size(), 256u);
    // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the
    // comparison.
    for (char c : name) EXPECT_GE(static_cast<unsigned char>(c), 0x20);
    nvk::platform::MemoryStatus status;
    // Refusing a damaged text is a valid outcome, so lines are formatted only from a status that
    // was accepted.
    if (nvk::platform::ParseMemInfo(m.data(), m.size(), &status)) {
      nvk::app::MemoryLines lines;
      nvk::app::FormatMemoryLines(status, &lines);
      EXPECT_LT(strlen(lines.physical), sizeof(lines.physical));
    }
  }
}

}  // namespace
