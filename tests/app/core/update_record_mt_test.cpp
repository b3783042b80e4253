// The update check's hand-over: the worker stores its outcome while the UI thread reads it.
#include <atomic>
#include <thread>

#include "app/core/UpdateCheck.h"

namespace {

class SlowUpdater : public IFlorquenta {
 public:
  // Fixed answers make all 200 outcomes alike, so the reader can check whichever one it catches.
  int check(const char*) override { return 0; }
  int compare(unsigned, int) override { return 0; }
  void getDownloadAddress(char* buffer) override { std::snprintf(buffer, 260, "https://example.org/get"); }
};

TEST(UpdateRecordHandOver, WorkerStoresWhileTheUiThreadReads) {
  nvk::app::UpdateRecord record;
  SlowUpdater updater;
  // The updater lives on this stack frame, so the pointer is reset before the test returns.
  nvk::app::SetFlorquentaInstanceForTest(&updater);
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) {
      record.Store(nvk::app::RunUpdateCheck(GetFlorquentaInstance(), "https://example.org/u.ini", 0x30001));
    }
    done.store(true);
  });
  int finished = 0;
  while (!done.load()) {
    nvk::app::UpdateOutcome seen = record.Load();
    // Loads before the first store are not finished and have nothing to compare; a finished one
    // must already carry both texts.
    if (seen.finished) {
      ++finished;
      EXPECT_EQ(seen.address, "https://example.org/get");
      EXPECT_EQ(seen.statusKey, "Tip2Download");
    }
  }
  worker.join();
  // Holds even if the loop above never ran, since the join puts the last store before this load.
  EXPECT_TRUE(record.Load().finished);
  nvk::app::SetFlorquentaInstanceForTest(nullptr);
}

}  // namespace
