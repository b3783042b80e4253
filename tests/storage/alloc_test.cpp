// The replaced global allocation functions: the out-of-memory exception and its log lines, the
// nothrow forms, zero-byte and over-aligned requests.
#include "storage/AllocMemory.h"

#include "platform/Log.h"
#include "tests/fixtures/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#if !defined(__SANITIZE_ADDRESS__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer aborts on an impossible request unless told to answer null as malloc does;
// with this the failure path under test is the program's own. Options from ASAN_OPTIONS still
// apply on top.
extern "C" __attribute__((used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}
#endif

namespace {

using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::MatchesRegex;

// Results go here so that the compiler cannot drop an allocation whose result is unused.
void* volatile g_sink = nullptr;

// The message part of each log line ("<date> <time> <LEVEL> [<tid>] <message>").
std::vector<std::string> LogMessages(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto close = line.find("] ");
    out.push_back(close == std::string::npos ? line : line.substr(close + 2));
  }
  return out;
}

void ExpectFailureLines(const std::string& logPath, const std::string& sizeHex) {
  EXPECT_THAT(LogMessages(logPath),
              ElementsAre(Eq("Failed to alloc 0x" + sizeHex + " bytes"), Eq("Memory status:"),
                          MatchesRegex("Total physical memory: *[0-9]+ MB\tAvailable physical memory: *[0-9]+ MB"),
                          MatchesRegex("Total   page    files: *[0-9]+ MB\tAvailable    page   files: *[0-9]+ MB")));
}

class AllocTest : public ::testing::Test {
 protected:
  void SetUp() override { nvk::log::SetLogFilePath(m_logPath.c_str()); }
  void TearDown() override { nvk::log::SetLogFilePath(""); }

  nvk::test::TempDir m_dir;
  std::string m_logPath = m_dir / "program.log";
};

// Run-time sizes the heap can never satisfy.
volatile std::size_t g_impossible = SIZE_MAX / 2;

TEST_F(AllocTest, ImpossibleSizeThrowsOurExceptionAfterLoggingItsLines) {
  struct Way {
    const char* what;
    std::function<void()> allocate;
  };
  const Way ways[] = {
      {"new[] expression", [] { g_sink = new char[g_impossible]; }},
      {"operator new", [] { g_sink = ::operator new(g_impossible); }},
      {"aligned operator new[]", [] { g_sink = ::operator new[](g_impossible, std::align_val_t{64}); }},
      {"AllocMemoryOrRaise", [] { g_sink = AllocMemoryOrRaise(g_impossible); }},
  };
  int index = 0;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    const std::string logPath = m_dir / ("way" + std::to_string(index++) + ".log");
    nvk::log::SetLogFilePath(logPath.c_str());
    bool caught = false;
    try {
      way.allocate();
    } catch (const AllocFailedException& e) {
      caught = true;
      EXPECT_EQ(e.Code(), 0xE0000001u);
      EXPECT_EQ(e.Code(), EXCEPTION_ALLOC_FAILED);
      EXPECT_FALSE(e.IsContinuable());
      EXPECT_EQ(e.Flags() & 1u, 1u);
      EXPECT_EQ(e.RequestedSize(), SIZE_MAX / 2);
    }
    EXPECT_TRUE(caught);
    ExpectFailureLines(logPath, "7fffffffffffffff");
  }
}

TEST_F(AllocTest, FailureIsAStdBadAlloc) {
  try {
    g_sink = new char[g_impossible];
    ADD_FAILURE() << "allocation of SIZE_MAX/2 bytes succeeded";
  } catch (const std::bad_alloc& e) {
    EXPECT_NE(dynamic_cast<const AllocFailedException*>(&e), nullptr);
  }
}

TEST_F(AllocTest, NothrowFormsReturnNullWithoutLogging) {
  EXPECT_EQ(::operator new(g_impossible, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](g_impossible, std::nothrow), nullptr);
  EXPECT_EQ(::operator new(g_impossible, std::align_val_t{4096}, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](SIZE_MAX, std::align_val_t{64}, std::nothrow), nullptr);
  char* p = new (std::nothrow) char[g_impossible];
  g_sink = p;
  EXPECT_EQ(p, nullptr);
  EXPECT_THAT(LogMessages(m_logPath), ElementsAre());
}

TEST_F(AllocTest, ZeroBytesGiveDistinctValidPointers) {
  void* a = ::operator new(0);
  void* b = ::operator new[](0);
  void* c = ::operator new(0, std::align_val_t{256});
  void* d = ::operator new(0, std::nothrow);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c) % 256, 0u);
  ::operator delete(a);
  ::operator delete[](b);
  ::operator delete(c, std::align_val_t{256});
  ::operator delete(d, std::nothrow);
}

TEST_F(AllocTest, OverAlignedTypesAreAligned) {
  struct alignas(64) Line {
    char bytes[64];
  };
  struct alignas(4096) Page {
    char bytes[100];
  };
  auto* line = new Line{};
  auto* lines = new Line[3]{};
  auto* page = new Page{};
  std::vector<Page> pages(2);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(line) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(lines) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(page) % 4096, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pages.data()) % 4096, 0u);
  page->bytes[99] = 1;
  delete line;
  delete[] lines;
  delete page;
}

TEST_F(AllocTest, ReleaseFormsAreInterchangeable) {
  ::operator delete(nullptr);
  ::operator delete[](nullptr);
  ::operator delete(nullptr, std::size_t{16});
  // Scalar and array forms share one heap: memory from new[] may be given to delete.
  // (Held in volatile pointers so that the compiler's mismatch warning does not see the pairing.)
  void* volatile p = ::operator new[](32);
  ::operator delete(p);
  void* volatile q = ::operator new(32);
  ::operator delete[](q, std::size_t{32});
  std::string big(1 << 20, 'x');
  EXPECT_EQ(big.size(), 1u << 20);
  EXPECT_THAT(LogMessages(m_logPath), ElementsAre());
}

#if !defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the shadow memory alone exceeds any useful address-space limit, so
// this runs in the plain build only.

std::uint64_t CurrentAddressSpace() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

[[noreturn]] void AllocateOneGiBUnderLimit(const std::string& logPath) {
  nvk::log::SetLogFilePath(logPath.c_str());
  const std::uint64_t limit = CurrentAddressSpace() + (256u << 20);
  rlimit lim{limit, limit};
  if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(10);
  volatile std::size_t size = std::size_t{1} << 30;
  try {
    g_sink = new char[size];
    _exit(11);
  } catch (const AllocFailedException& e) {
    _exit(e.Code() == EXCEPTION_ALLOC_FAILED && e.RequestedSize() == size ? 0 : 12);
  } catch (...) {
    _exit(13);
  }
}

TEST_F(AllocTest, OneGiBUnderAnAddressSpaceLimitFailsTheSameWay) {
  const std::string logPath = m_dir / "child.log";
  EXPECT_EXIT(AllocateOneGiBUnderLimit(logPath), ::testing::ExitedWithCode(0), "");
  ExpectFailureLines(logPath, "40000000");
}
#endif

}  // namespace
