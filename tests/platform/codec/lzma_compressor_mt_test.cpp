// The LZMA compressor's hand-off between the caller and the encoder's worker thread: control
// passes back and forth for every output area and input piece, and End or the destructor in the
// middle of a stream always joins the worker.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/codec/Compressor.h"
#include "tests/platform/codec/CodecTesting.h"

using namespace nvk::test::codec;

namespace {

std::string Inflate(const std::string& stream, size_t size) {
  const DecompressResult r = DecompressBlock(COMPRESSOR_LZMA, stream, size);
  EXPECT_EQ(1, r.code);
  return r.bytes;
}

}  // namespace

// Output areas from one byte up: each full area hands control back to the caller.
TEST(LzmaHandOff, SmallOutputAreas) {
  const std::string data = WordText(1, 3000) + RandomBytes(2, 2000);
  CLZMACompressor c;
  for (size_t window : {size_t{1}, size_t{5}, size_t{6}, size_t{333}}) {
    const CompressResult r = CompressWith(&c, data, window);
    ASSERT_TRUE(r.complete) << window;
    EXPECT_EQ(data, Inflate(r.bytes, data.size())) << window;
  }
}

// The caller streams its input in pieces; the worker waits for each.
TEST(LzmaHandOff, InputInPieces) {
  const std::string data = WordText(3, 50000);
  CLZMACompressor c;
  ASSERT_EQ(0, c.Init(5, 1 << 16));
  std::string out(80000, '\0');
  c.SetOutput(out.data(), static_cast<uint32_t>(out.size()));
  for (size_t pos = 0; pos < data.size(); pos += 777) {
    const size_t n = std::min<size_t>(777, data.size() - pos);
    c.SetInput(data.data() + pos, static_cast<uint32_t>(n));
    while (c.GetAvailIn() != 0) {
      ASSERT_EQ(0, c.Compress(0));
      c.SetOutput(c.GetNextOut(), c.GetAvailOut());
    }
  }
  ASSERT_EQ(1, c.Compress(1));
  out.resize(out.size() - c.GetAvailOut());
  EXPECT_EQ(0, c.End());
  EXPECT_EQ(data, Inflate(out, data.size()));
  // After the end: finishing again is harmless, going on is a bad call.
  EXPECT_EQ(0, c.Compress(1));
  EXPECT_EQ(-1, c.Compress(0));
}

// End, Init and the destructor in the middle of a stream; the object stays usable.
TEST(LzmaHandOff, AbandonedStreams) {
  const std::string data = RandomBytes(4, 40000);
  CLZMACompressor c;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(0, c.Init(5, 1 << 16));
    c.SetInput(data.data(), static_cast<uint32_t>(data.size()));
    char small[16];
    c.SetOutput(small, sizeof(small));
    EXPECT_EQ(0, c.Compress(0));  // the worker waits for room
    if (round == 1) {
      EXPECT_EQ(0, c.End());
    }  // round 0 and 2: Init ends the stream itself
  }
  // With no room at all after a yield the encoder gives up with an input/output error.
  ASSERT_EQ(0, c.Init(5, 1 << 16));
  c.SetInput(data.data(), static_cast<uint32_t>(data.size()));
  char small[4];
  c.SetOutput(small, sizeof(small));
  EXPECT_EQ(0, c.Compress(0));
  c.SetOutput(small, 0);
  EXPECT_EQ(-4, c.Compress(0));
  EXPECT_EQ(-1, c.Compress(0));

  const CompressResult r = CompressWith(&c, data, 1 << 17, 5, 1 << 16);
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(data, Inflate(r.bytes, data.size()));

  auto abandoned = std::make_unique<CLZMACompressor>();
  ASSERT_EQ(0, abandoned->Init(5, 1 << 16));
  abandoned->SetInput(data.data(), static_cast<uint32_t>(data.size()));
  abandoned->SetOutput(small, sizeof(small));
  EXPECT_EQ(0, abandoned->Compress(0));
  abandoned.reset();  // must join the waiting worker
}

// Several compressors on several threads at once: each object keeps its own hand-off.
TEST(LzmaHandOff, IndependentObjectsOnThreads) {
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &ok] {
      const std::string data = WordText(10 + t, 20000);
      CLZMACompressor c;
      const CompressResult r = CompressWith(&c, data, 100 + t, 5, 1 << 16);
      const DecompressResult d = DecompressBlock(COMPRESSOR_LZMA, r.bytes, data.size());
      ok[t] = r.complete && d.code == 1 && d.bytes == data;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(ok[t]) << t;
}
