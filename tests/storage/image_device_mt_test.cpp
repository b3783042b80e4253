// Several threads reading one disk-image device at once get the image's bytes.
#include <thread>

#include "tests/storage/ImageTestUtil.h"

TEST(ImageDeviceThreads, FourReadersOfDifferentRanges) {
  nvk::test::SkipSwitch skip(false);
  nvk::test::TempDir tmp;
  const auto raw = nvk::test::MakeImage(tmp / "raw.bin", 12 * 256 * 512, 21);
  nvk::test::ImageSpec s;
  s.method = 2;
  s.parts = 3;
  nvk::test::WriteKvfImage(tmp / "raw.bin", tmp / "disk.kvf", s);
  CImageFileDeviceWithDecompress dev((tmp / "disk.kvf").c_str());
  ASSERT_EQ(dev.GetTotalSectors(), 12u * 256);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks its own quarter, with steps that cross block and part boundaries.
      const int64_t from = t * 3 * 256, to = from + 3 * 256;
      const int64_t step = 37 + 50 * t;
      std::vector<uint8_t> buf;
      for (int round = 0; round < 4; ++round)
        for (int64_t sct = from; sct < to; sct += step) {
          const int64_t n = std::min(step, to - sct);
          buf.assign(static_cast<size_t>(n) * 512, 0);
          CZeroFillReport rep;
          if (!dev.ReadSectorsWithReport(buf.data(), sct, n, &rep) || !rep.Empty() ||
              std::memcmp(buf.data(), raw.data() + sct * 512, buf.size()) != 0)
            ++bad;
        }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}
