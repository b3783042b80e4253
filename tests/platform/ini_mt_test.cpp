#include "platform/Ini.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/TempDir.h"

namespace {

// Readers share the parsed copy while writers replace the file: every value read is one that
// was written, a reader never goes back to an older value, and no write is lost.
TEST(IniMt, ReadersSeeWholeValuesWhileWritersReplaceTheFile) {
  nvk::test::TempDir dir;
  const std::string path = dir / "shared.ini";
  {
    std::ofstream(path) << "; shared\n[Counter]\nValue=0\n";
  }
  constexpr int kWrites = 150;
  constexpr int kWriters = 3;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0}, backwards{0};

  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      int last = 0;
      while (!done.load()) {
        const int v = nvk::ini::GetInt("Counter", "Value", -1, path);
        const std::string s = nvk::ini::GetString("counter", "value", "missing", path);
        if (v < 0 || v > kWrites || s.empty() || s == "missing") ++badReads;
        if (v < last) ++backwards;
        last = v;
      }
    });
  }
  // One writer counts up one key; the others each add keys of their own at the same time.
  threads.emplace_back([&] {
    for (int i = 1; i <= kWrites; ++i) {
      EXPECT_TRUE(nvk::ini::WriteString("Counter", "Value", std::to_string(i), path));
    }
  });
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        const std::string key = "W" + std::to_string(w) + "_" + std::to_string(i);
        EXPECT_TRUE(WritePrivateProfileStringA("Extra", key.c_str(), "x", path.c_str()));
      }
    });
  }
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
  done = true;
  for (size_t i = 0; i < 4; ++i) threads[i].join();

  EXPECT_EQ(badReads.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(nvk::ini::GetInt("Counter", "Value", -1, path), kWrites);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < 40; ++i) {
      const std::string key = "W" + std::to_string(w) + "_" + std::to_string(i);
      EXPECT_EQ(nvk::ini::GetString("Extra", key, "lost", path), "x") << key;
    }
  }
}

}  // namespace
