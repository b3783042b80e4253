// Texts asked from worker threads while the UI thread switches language.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/Ini.h"
#include "platform/ProgramDir.h"
#include "tests/fixtures/TempDir.h"
#include "tests/ui_toolkit/UiTestFiles.h"
#include "ui_toolkit/UiResManager.h"

namespace {

// Four workers fetch the same key in a loop while the main thread switches among six languages
// 1000 times, and a read is bad unless it equals one of the six complete texts. A mixed, cut or
// empty text is in no set entry, so it counts as bad. That is why the first language is set before
// a worker starts. The main thread then waits for four reads in total, which one worker alone may
// supply. The stop flag comes before the joins, and the counters are judged after them. The
// language and the directory override are reset last, when no reader is left.
TEST(UiStringsThreads, WorkersReadWholeTextsOfOneLanguageWhileTheLanguageSwitches) {
  nvk::test::TempDir dir;
  nvk::platform::SetModuleDirOverride(dir.path());
  const std::vector<std::pair<std::string, std::string>> languages = {
      {"English.dat", "Unallocated space"},  {"Deutsch.dat", "Nicht zugeordneter Bereich"},
      {"French.dat", "Espace non alloué"},   {"Spanish.dat", "Espacio sin asignar"},
      {"Japanese.dat", "未割り当て領域"}, {"Portuguesa(Br).dat", "Espaço não alocado"}};
  std::set<std::string> whole;
  for (const auto& [file, text] : languages) {
    nvk::uitest::WriteLanguageFile(dir / file, "[string]\nLostDesc=" + text + "\n");
    whole.insert(text);
  }
  auto& m = CUiResManager::Instance();
  m.SetLanguage(0, languages[0].first.c_str());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        std::string s = m.GetString("LostDesc");
        UiTrace("%s", s.c_str());
        if (whole.count(s) == 0) ++bad;
        ++reads;
      }
    });
  }
  while (reads.load() < 4) std::this_thread::yield();
  for (int i = 0; i < 1000; ++i) {
    // Let the readers in between switches, so that reads and switches interleave.
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto& lang = languages[static_cast<size_t>(i) % languages.size()];
    m.SetLanguage(static_cast<int>(static_cast<size_t>(i) % languages.size()), lang.first.c_str());
  }
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 100);
  m.SetLanguage(0, "");
  nvk::platform::SetModuleDirOverride("");
}

}  // namespace
