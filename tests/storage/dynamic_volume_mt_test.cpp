// Dynamic-volume devices read from several threads at once: a device keeps no state between
// reads, so every thread gets the bytes it would get alone, rebuilt chunks included.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "storage/DynamicVolume.h"
#include "storage/MemoryDevice.h"

namespace dynvol_mt_test {

// The seed only sets the start of a linear congruential sequence, and bits 16 to 23 of each state
// become the next byte. The same seed therefore gives the same bytes on each run, while seeds 1
// and 3 give members that differ.
std::vector<uint8_t> Pattern(uint32_t seed, size_t sectors) {
  std::vector<uint8_t> v(sectors * 512);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

DynamicVolumeExtent Member(IStorageDevice* dev, uint32_t index) {
  DynamicVolumeExtent e;
  e.device = dev;
  e.length = 1024;
  e.partitionIndex = index;
  return e;
}

TEST(DynamicVolumeThreads, ConcurrentReadsOfADegradedRaid5AgreeWithASingleReader) {
  CMemoryStorageDevice m0(Pattern(1, 1024)), m2(Pattern(3, 1024));
  DynamicVolumeDesc desc;
  desc.size = 2048;
  // The null device marks member 1 as missing, so its data chunks have to be rebuilt from m0 and
  // m2 while the other threads read too.
  auto dev = CreateRaid5VolumeDevice(kDynamicRaid5, desc, {Member(&m0, 0), Member(nullptr, 1), Member(&m2, 2)});
  ASSERT_TRUE(dev);
  std::vector<uint8_t> expect(2048 * 512);
  ASSERT_TRUE(dev->ReadSectors(expect.data(), 0, 2048));
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counters need no lock, and they are checked after
  // the joins.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t> buf(200 * 512);
      for (int round = 0; round < 40; ++round) {
        // The modulus 1848 keeps at + 200 within the 2048 sectors: the largest start is 1847,
        // which ends at 2047.
        const int64_t at = (round * 97 + t * 331) % (2048 - 200);
        if (!dev->ReadSectors(buf.data(), at, 200) ||
            std::memcmp(buf.data(), &expect[static_cast<size_t>(at) * 512], buf.size()) != 0)
          ++mismatches[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

}  // namespace dynvol_mt_test
