// The carving stop request crosses threads: set by the screens, polled by the carver.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "model/scan/ScanOptions.h"

namespace {

TEST(ScanOptionsThreads, StopRequestReachesAPollingThread) {
  CScanOptions options;
  std::atomic<bool> started{false};
  uint64_t polls = 0;
  std::thread carver([&] {
    started = true;
    while (options.bStopCarving.load(std::memory_order_relaxed) == 0) ++polls;
  });
  while (!started) std::this_thread::yield();
  options.bStopCarving.store(1, std::memory_order_relaxed);
  carver.join();  // would hang if the store were never seen
  // The scan worker clears the request and reloads the switch at the next scan start while the
  // screens may read them.
  std::thread reader([&] {
    for (int i = 0; i < 1000; ++i) (void)options.bScanRaw.load(std::memory_order_relaxed);
  });
  options.bStopCarving.store(0, std::memory_order_relaxed);
  options.bScanRaw.store(0, std::memory_order_relaxed);
  reader.join();
  EXPECT_EQ(options.bStopCarving.load(), 0u);
}

}  // namespace
