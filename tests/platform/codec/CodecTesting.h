// Drivers for the compressor tests: the calling order the users keep, with output given in
// windows of a chosen size so that small areas make Compress run again.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "platform/codec/Compressor.h"

namespace nvk::test::codec {

struct CompressResult {
  std::string bytes;
  int32_t lastCode = 0;
  bool complete = false;
};

// Compresses `input` with method `id`, handing out output areas of `window` bytes.
inline CompressResult CompressWith(ICompressor* c, const std::string& input, size_t window,
                                   int32_t level = 5, uint32_t dictionary = 0x800000) {
  CompressResult r;
  EXPECT_EQ(0, c->Init(level, dictionary));
  c->SetInput(input.data(), static_cast<uint32_t>(input.size()));
  size_t used = 0;
  std::string& out = r.bytes;
  auto give = [&] {
    out.resize(used + window);
    c->SetOutput(out.data() + used, static_cast<uint32_t>(window));
  };
  auto take = [&] { used += window - c->GetAvailOut(); };
  give();
  // Generous bounds: a stuck coder fails the test instead of hanging it.
  const size_t maxRounds = 64 + 4 * (input.size() + 1024) / window + input.size();
  for (size_t i = 0; c->GetAvailIn() != 0 && i < maxRounds; ++i) {
    r.lastCode = c->Compress(0);
    take();
    if (r.lastCode < 0) break;
    give();
  }
  if (r.lastCode >= 0) {
    for (size_t i = 0; i < maxRounds; ++i) {
      r.lastCode = c->Compress(1);
      take();
      if (r.lastCode != 0) break;
      give();
    }
  }
  r.complete = (r.lastCode == 1);
  out.resize(used);
  c->End();
  return r;
}

inline CompressResult CompressBlock(int32_t id, const std::string& input, size_t window = 1 << 20) {
  ICompressor* c = CreateCompressor(id);
  CompressResult r = CompressWith(c, input, window);
  DestroyCompressor(c);
  return r;
}

struct DecompressResult {
  int32_t code = 0;
  std::string bytes;
};

// One block in the users' order: Init, whole input, one area of `capacity`, one Decompress, End.
// The input and output sit in heap blocks of their exact sizes so that ASan sees any overrun.
inline DecompressResult DecompressWith(IDecompressor* d, const std::string& input, size_t capacity) {
  DecompressResult r;
  d->Init();
  auto in = std::make_unique<uint8_t[]>(input.size() + (input.empty() ? 1 : 0));
  if (!input.empty()) std::memcpy(in.get(), input.data(), input.size());
  auto out = std::make_unique<uint8_t[]>(capacity + (capacity == 0 ? 1 : 0));
  d->SetInput(in.get(), static_cast<uint32_t>(input.size()));
  d->SetOutput(out.get(), static_cast<uint32_t>(capacity));
  r.code = d->Decompress();
  if (r.code >= 0) r.bytes.assign(reinterpret_cast<const char*>(out.get()), capacity - d->GetAvailOut());
  d->End();
  return r;
}

inline DecompressResult DecompressBlock(int32_t id, const std::string& input, size_t capacity) {
  IDecompressor* d = CreateDecompressor(id);
  DecompressResult r = DecompressWith(d, input, capacity);
  DestroyDecompressor(d);
  return r;
}

// Seeded test data: random bytes do not compress, word lines compress well.
inline std::string RandomBytes(uint64_t seed, size_t size) {
  std::mt19937_64 rng(seed);
  std::string s(size, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng() & 0xFF);
  return s;
}

inline std::string WordText(uint64_t seed, size_t size) {
  static const char* const kWords[] = {"sector ", "cluster ", "record ", "folder ", "lost ",
                                       "found ", "partition ", "volume ", "\n", "deleted "};
  std::mt19937_64 rng(seed);
  std::string s;
  s.reserve(size + 16);
  while (s.size() < size) s += kWords[rng() % 10];
  s.resize(size);
  return s;
}

}  // namespace nvk::test::codec
