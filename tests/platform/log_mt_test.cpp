/*
 * Drives the log through its public calls and checks what reaches the disk: tests point it at a
 * path in a temporary folder, log, read the file back and take the lines apart with Lines and
 * ParseLine. The log path and the environment are shared by the whole process, so each test puts
 * back what it changed before the next one runs. The debug setting is tested in a second process:
 * the last test starts this same binary with NVK_LOG_TEST_CHILD set, and that child logs two lines
 * and exits while its globals are being initialised, before any test can run.
 */
#include "platform/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProgramDir.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"

namespace {

// Child mode: the test binary started again by the tests below, with the debug setting of the
// environment read at start-up as in the real program.
const bool g_child = [] {
  const char* log = getenv("NVK_LOG_TEST_CHILD");
  if (log == nullptr) return false;
  nvk::log::SetLogFilePath(log);
  DebugTrace("debug line %d", 1);
  LogInfo("info line %s", "two");
  // Ends the child without flushing stdio or running destructors, so the parent finds the two
  // lines only if each log call had already handed its text to the system.
  _exit(0);
  return true;
}();

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// content check in the caller.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // The marker makes a last line that was cut short differ from a whole one: "a\nb" gives "a"
      // and "b<no line end>", while "a\n" gives just "a".
      lines.push_back(text.substr(start) + "<no line end>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct Parsed {
  std::string level;
  long thread = 0;
  std::string body;
};

// "YYYY-MM-DD HH:MM:SS.mmm LEVEL [tid] body"
std::optional<Parsed> ParseLine(const std::string& line) {
  static const char kShape[] = "0000-00-00 00:00:00.000 ";
  // sizeof counts the closing NUL, so the prefix is 24 characters and the level starts at index
  // 24. The length check also keeps the loop below within the line.
  if (line.size() < sizeof(kShape) - 1) return std::nullopt;
  for (size_t i = 0; i + 1 < sizeof(kShape); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    // A '0' in the shape accepts any digit and every other character must match exactly. Ranges
    // are not checked, so month 99 would pass.
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return std::nullopt;
  }
  Parsed p;
  // The first match after the time is taken, so brackets in the body do no harm. In "INFO  [12] x"
  // the match begins at the second space, which leaves "INFO " as the level until the loop below
  // strips the padding.
  const size_t open = line.find(" [", 24);
  const size_t close = line.find("] ", 24);
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  p.level = line.substr(24, open - 24);
  while (!p.level.empty() && p.level.back() == ' ') p.level.pop_back();
  const std::string tid = line.substr(open + 2, close - open - 2);
  // Must come before std::stol, which throws on text without a number and would accept a sign or
  // trailing letters.
  if (tid.empty() || tid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  p.thread = std::stol(tid);
  p.body = line.substr(close + 2);
  return p;
}

// Restores an environment variable and the log path after a test changes them.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    // The old value is copied because setenv may invalidate the pointer that getenv returned. The
    // name is kept as a bare pointer and must outlive this object.
    if (const char* old = getenv(name)) m_old = old;
    if (value != nullptr) setenv(name, value, 1); else unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was unset before is unset again, not left empty.
    if (m_old) setenv(m_name, m_old->c_str(), 1); else unsetenv(m_name);
    nvk::log::SetLogFilePath("");
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

// The text depends on the two numbers alone, so a reader can parse them from a line and rebuild
// the rest for comparison. Thread 2 with n 98 gives "t2 n98 ccc|end", as 98 % 97 is 1 and the
// filler is three characters.
std::string Payload(int thread, int n) {
  // Lengths vary so that a torn or interleaved line cannot look whole.
  return "t" + std::to_string(thread) + " n" + std::to_string(n) + " " +
         std::string(static_cast<size_t>(n % 97) * 3, static_cast<char>('a' + thread)) + "|end";
}

TEST(LogMt, EightThreadsGiveEveryLineOnceAndWhole) {
  nvk::test::TempDir dir;
  const std::string path = dir / "threads.log";
  nvk::log::SetLogFilePath(path.c_str());
  constexpr int kThreads = 8;
  constexpr int kLines = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kLines; ++n) LogInfo("%s", Payload(t, n).c_str());
    });
  }
  // All writers must be finished before the path changes, or late lines would go elsewhere.
  for (auto& th : threads) th.join();
  nvk::log::SetLogFilePath("");

  const std::vector<std::string> lines = Lines(ReadAll(path));
  // With the count exactly 80000 and the table below rejecting repeats, no line can be missing
  // without another being reported as bad.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  std::map<int, std::set<long>> threadIds;
  size_t bad = 0;
  for (const std::string& line : lines) {
    const std::optional<Parsed> p = ParseLine(line);
    int t = -1, n = -1;
    // The order matters: the bounds are tested before Payload and seen use the numbers, and sscanf
    // alone would accept a line damaged after them.
    if (!p || p->level != "INFO" || sscanf(p->body.c_str(), "t%d n%d", &t, &n) != 2 || t < 0 ||
        t >= kThreads || n < 0 || n >= kLines || p->body != Payload(t, n) || seen[t][n]) {
      // Every bad line is counted, but only the first five are printed.
      if (++bad <= 5) ADD_FAILURE() << "bad, torn or repeated line: " << line.substr(0, 200);
      continue;
    }
    seen[t][n] = true;
    threadIds[t].insert(p->thread);
  }
  EXPECT_EQ(bad, 0u);
  // One id per thread and eight in the union together mean that no two threads share an id.
  std::set<long> all;
  for (const auto& [t, ids] : threadIds) {
    EXPECT_EQ(ids.size(), 1u) << "thread " << t << " logged under several ids";
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads)) << "threads share an id";
}

TEST(LogMt, LinkPlantedAtTheLogPathIsNotFollowed) {
  nvk::test::TempDir dir;
  const std::string target = dir / "victim";
  const std::string path = dir / "planted.log";
  {
    std::ofstream(target) << "precious\n";
  }
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  nvk::log::SetLogFilePath(path.c_str());
  LogError("must not reach the link's target %d", 7);
  // Read before the path is reset, so the empty result comes from the refused open.
  EXPECT_STREQ(nvk::log::GetLogFilePath(), "");
  nvk::log::SetLogFilePath("");
  EXPECT_EQ(ReadAll(target), "precious\n");
}

TEST(LogMt, LogThatCannotBeOpenedDoesNotStopTheProgram) {
  nvk::test::TempDir dir;
  // An explicit path with missing folders is expected to fail, unlike the default location, whose
  // folders are made.
  nvk::log::SetLogFilePath((dir / "no/such/folder/x.log").c_str());
  LogInfo("nowhere to go %s", "ok");
  ReleaseTrace("still running");
  EXPECT_STREQ(nvk::log::GetLogFilePath(), "");
  nvk::log::SetLogFilePath("");
}

TEST(LogMt, EachCallIsOneLineEvenWithLineBreaksInItsArguments) {
  nvk::test::TempDir dir;
  const std::string path = dir / "one.log";
  nvk::log::SetLogFilePath(path.c_str());
  // The text after the line feed has the shape of a complete ERROR line. Copied raw it would give
  // a fourth line that ParseLine accepts; it has to stay inside the body of the first.
  LogInfo("name from disk: %s", "evil\n2099-01-01 00:00:00.000 ERROR [1] forged\r\x1b[2J");
  ReleaseTrace("trailing breaks are not doubled\n");
  LogError("%s", std::string(10000, 'L').c_str());
  nvk::log::SetLogFilePath("");
  const std::vector<std::string> lines = Lines(ReadAll(path));
  ASSERT_EQ(lines.size(), 3u);
  const auto first = ParseLine(lines[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->level, "INFO");
  EXPECT_EQ(first->body.find('\r'), std::string::npos);
  EXPECT_EQ(first->body.find('\x1b'), std::string::npos);
  EXPECT_NE(first->body.find("forged"), std::string::npos);
  const auto second = ParseLine(lines[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->level, "TRACE");
  EXPECT_EQ(second->body, "trailing breaks are not doubled");
  const auto third = ParseLine(lines[2]);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->level, "ERROR");
  // The log may shorten the 10000 characters, but more than 1000 must survive on a single line.
  EXPECT_GT(third->body.size(), 1000u);
}

TEST(LogMt, DefaultLogLivesInAPrivateStateFolder) {
  nvk::test::TempDir dir;
  struct Case {
    const char* xdg;   // relative to the temporary folder; null to unset
    const char* home;  // relative to the temporary folder
    const char* expected;
  };
  const Case cases[] = {
      {"state", "home1", "state/norvikware/norvikware.log"},
      {nullptr, "home2", "home2/.local/state/norvikware/norvikware.log"},
      // A relative XDG_STATE_HOME is ignored, as the base-directory rules ask.
      {"relative", "home3", "home3/.local/state/norvikware/norvikware.log"},
      // Missing folders on the way are made.
      {"not/yet/there", "home4", "not/yet/there/norvikware/norvikware.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Null becomes an empty string here and an unset variable below. The word "relative" alone is
    // not placed under the temporary folder.
    const std::string xdg = c.xdg == nullptr ? "" : (std::string(c.xdg) == "relative"
                                                        ? "relative/state"
                                                        : dir / c.xdg);
    const std::string home = dir / c.home;
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    // The empty test guards the std::string built from c.xdg, which must not be null. The
    // "not/yet/there" folder is left unmade on purpose.
    if (!xdg.empty() && xdg[0] == '/' && std::string(c.xdg) == "state") {
      ASSERT_EQ(mkdir(xdg.c_str(), 0755), 0);
    }
    ScopedEnv envXdg("XDG_STATE_HOME", c.xdg == nullptr ? nullptr : xdg.c_str());
    ScopedEnv envHome("HOME", home.c_str());
    // An empty path selects the default location, so both variables must be set before the next
    // line is logged.
    nvk::log::SetLogFilePath("");
    LogInfo("hello %d", 1);
    const std::string expected = dir / c.expected;
    EXPECT_EQ(std::string(nvk::log::GetLogFilePath()), expected);
    struct stat st {};
    ASSERT_EQ(stat(expected.c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write the log, and only the
    // owner may enter its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string folder = expected.substr(0, expected.rfind('/'));
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(ReadAll(expected).find("hello 1"), std::string::npos);
  }

  // The project folder replaced by a link: nothing is written through it.
  const std::string elsewhere = dir / "elsewhere";
  const std::string state = dir / "linked";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (state + "/norvikware").c_str()), 0);
  ScopedEnv envXdg("XDG_STATE_HOME", state.c_str());
  nvk::log::SetLogFilePath("");
  LogInfo("must not land in the link's target");
  // A refused folder must leave the log without a path, not send it to the one under HOME.
  EXPECT_STREQ(nvk::log::GetLogFilePath(), "");
  EXPECT_EQ(access((elsewhere + "/norvikware.log").c_str(), F_OK), -1);
}

TEST(LogMt, DebugSettingAddsDebugLinesAndCopiesToStderr) {
  nvk::test::TempDir dir;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminator, which is why one byte of the buffer was held back.
  self[n] = '\0';
  struct Case {
    const char* debug;
    bool expectDebug;
  };
  for (const Case& c : {Case{"1", true}, Case{"0", false}, Case{"", false}}) {
    SCOPED_TRACE(std::string("NVK_DEBUG=") + c.debug);
    const std::string log = dir / (std::string("child") + c.debug + ".log");
    nvk::test::ToolOptions options;
    options.env = {"NVK_LOG_TEST_CHILD=" + log, std::string("NVK_DEBUG=") + c.debug};
    const nvk::test::ToolResult r = nvk::test::RunTool({self}, options);
    const std::string written = ReadAll(log);
    // INFO is padded to the width of DEBUG, hence the two spaces.
    EXPECT_NE(written.find("INFO  ["), std::string::npos);
    EXPECT_NE(written.find("info line two"), std::string::npos);
    EXPECT_EQ(written.find("debug line 1") != std::string::npos, c.expectDebug);
    EXPECT_EQ(written.find("DEBUG [") != std::string::npos, c.expectDebug);
    // stderr carries exactly the same lines when debugging, nothing otherwise.
    EXPECT_EQ(r.err, c.expectDebug ? written : std::string());
  }
}

}  // namespace
