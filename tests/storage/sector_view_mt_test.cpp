// The shared 512-byte view across threads: first calls at once make one view, and reads from
// several threads through it each get their own bytes although the view holds one inner sector.
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/MemoryDevice.h"

TEST(SharedSectorView, FirstCallsAtOnceMakeOneView) {
  for (int round = 0; round < 20; ++round) {
    CMemoryStorageDevice device(std::vector<uint8_t>(64 * 1024, 1), 4096);
    std::atomic<int> ready{0};
    IStorageDevice* seen[4] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < 4) {
        }
        seen[t] = &device.Get512ByteSectorDevice();
      });
    }
    for (auto& th : threads) th.join();
    for (int t = 1; t < 4; ++t) EXPECT_EQ(seen[t], seen[0]);
    EXPECT_NE(seen[0], &device);
  }
}

TEST(SharedSectorView, ReadsFromSeveralThreadsGetTheirOwnBytes) {
  std::vector<uint8_t> bytes(1024 * 1024);
  std::mt19937 fill(3);
  for (auto& b : bytes) b = static_cast<uint8_t>(fill());
  CMemoryStorageDevice device(bytes, 4096);
  IStorageDevice& view = device.Get512ByteSectorDevice();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      std::vector<uint8_t> got(3 * 512);
      for (int i = 0; i < 3000; ++i) {
        // One to three 512-byte sectors, mostly inside or across inner sectors.
        const int64_t first = static_cast<int64_t>(rng() % 2040);
        const int64_t count = 1 + static_cast<int64_t>(rng() % 3);
        if (!view.ReadSectors(got.data(), first, count) ||
            std::memcmp(got.data(), bytes.data() + first * 512, static_cast<size_t>(count) * 512) != 0)
          ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}
