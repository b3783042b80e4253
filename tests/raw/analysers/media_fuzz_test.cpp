// Hostile input for the media analysers, from their real samples: MatchHeader over byte-flipped
// first sectors, each alone in a 512-byte heap buffer (AddressSanitizer sees any read past it),
// and FindEnd over samples byte-flipped and cut at every sector boundary of their head, on
// devices of 512- and 4096-byte sectors. Every call ends quickly, within ten times the limit.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/MediaSamples.h"
#include "tests/raw/RawTestKit.h"
#include "tests/raw/analysers/MediaTestKit.h"

namespace media_fuzz_test {

using namespace nvk::test;
using namespace nvk::test::carve;

// The call ends without crashing (a hang meets the test's time-out); a thrown error counts as a
// refusal.
template <typename F>
void WithinBound(const char* what, F&& call) {
  SCOPED_TRACE(what);
  try {
    call();
  } catch (const std::exception&) {
  }
}

// The class that claims each sample untouched.
std::string ClaimingClass(const MediaSample& s) {
  std::unique_ptr<uint8_t[]> sector(new uint8_t[512]());
  std::memcpy(sector.get(), s.bytes.data(), std::min<size_t>(512, s.bytes.size()));
  for (const auto& [name, make] : MediaAnalyserFactories()) {
    std::unique_ptr<IRawFileAnalyser> a(make());
    CRawFileInfo info;
    if (a->MatchHeader(sector.get(), &info) != 0) return name;
  }
  return std::string();
}

TEST(MediaFuzz, MatchHeaderReadsOnlyItsSector) {
  ByteFlipper flipper(2727);
  const auto factories = MediaAnalyserFactories();
  ASSERT_EQ(factories.size(), MediaAnalyserClasses().size());
  for (const MediaSample& s : MediaSamples()) {
    SCOPED_TRACE(s.name);
    for (size_t round = 0; round < FuzzCases(40); ++round) {
      std::unique_ptr<uint8_t[]> sector(new uint8_t[512]());
      std::memcpy(sector.get(), s.bytes.data(), std::min<size_t>(512, s.bytes.size()));
      if (round > 0) flipper.Flip(std::span<uint8_t>(sector.get(), 512), 1 + flipper.Below(8));
      if (round % 4 == 3) flipper.PlantEdgeValue(std::span<uint8_t>(sector.get(), 512));
      for (const auto& [name, make] : factories) {
        std::unique_ptr<IRawFileAnalyser> a(make());
        CRawFileInfo info;
        WithinBound(name.c_str(), [&] {
          if (a->MatchHeader(sector.get(), &info) == 0) {
            EXPECT_EQ(info.GetSize(), 0u) << name;
          }
        });
        EXPECT_LE(info.GetSize(), GetScanOptions()->u64MaxCarvedFileSize) << name;
      }
    }
  }
}

TEST(MediaFuzz, FindEndOverFlippedAndCutSamples) {
  ByteFlipper flipper(2728);
  const uint64_t bound = GetScanOptions()->u64MaxCarvedFileSize * 10 + 1;
  for (const MediaSample& s : MediaSamples()) {
    const std::string cls = ClaimingClass(s);
    if (cls.empty()) continue;
    SCOPED_TRACE(s.name + " by " + cls);
    std::unique_ptr<IRawFileAnalyser> a(MakeMediaAnalyser(cls));
    for (uint32_t ss : {512u, 4096u}) {
      // Cut at every sector boundary of the first 16 sectors.
      const size_t sectors = std::min<size_t>(16, (s.bytes.size() + ss - 1) / ss);
      for (size_t k = 1; k <= sectors; ++k) {
        auto device = MemoryDevice(std::vector<uint8_t>(s.bytes.begin(), s.bytes.begin() + std::min(s.bytes.size(), k * ss)), ss);
        CRawFileInfo info;
        WithinBound("cut", [&] { a->FindEnd(&info, device.get()); });
        EXPECT_LE(info.GetSize(), bound);
      }
      for (size_t round = 0; round < FuzzCases(6); ++round) {
        std::vector<uint8_t> bytes(s.bytes.begin(), s.bytes.end());
        // Damage near the head, where the walks begin, and anywhere.
        flipper.Flip(std::span<uint8_t>(bytes.data(), std::min<size_t>(bytes.size(), 4096)), 1 + flipper.Below(6));
        flipper.Flip(bytes, 1 + flipper.Below(16));
        if (round % 2 == 1) flipper.PlantEdgeValue(bytes);
        const uint64_t lead = flipper.Below(3);
        std::vector<uint8_t> image(lead * ss, 0x11);
        image.insert(image.end(), bytes.begin(), bytes.end());
        CMemoryStorageDevice device(std::move(image), ss);
        CRawFileInfo info;
        info.SetStart(lead);
        WithinBound("flipped", [&] { a->FindEnd(&info, &device); });
        EXPECT_LE(info.GetSize(), bound);
      }
    }
  }
}

// A device whose reads fail from a given sector on: every walk ends with what it has.
class FailingFromDevice : public CMemoryStorageDevice {
 public:
  FailingFromDevice(std::vector<uint8_t> bytes, uint32_t ss, uint64_t failFrom)
      : CMemoryStorageDevice(std::move(bytes), ss), failFrom(failFrom) {}
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    if (static_cast<uint64_t>(first + count) > failFrom) return 0;
    return CMemoryStorageDevice::ReadSectors(buffer, first, count);
  }

 private:
  uint64_t failFrom;
};

TEST(MediaFuzz, ReadsThatFailMidWalk) {
  for (const MediaSample& s : MediaSamples()) {
    const std::string cls = ClaimingClass(s);
    if (cls.empty() || s.bytes.size() < 4 * 4096) continue;
    SCOPED_TRACE(s.name);
    std::unique_ptr<IRawFileAnalyser> a(MakeMediaAnalyser(cls));
    for (uint64_t failFrom : {uint64_t{1}, uint64_t{3}, uint64_t{200}}) {
      FailingFromDevice device(std::vector<uint8_t>(s.bytes.begin(), s.bytes.end()), 512, failFrom);
      CRawFileInfo info;
      WithinBound("failing", [&] { a->FindEnd(&info, &device); });
      EXPECT_LE(info.GetSize(), GetScanOptions()->u64MaxCarvedFileSize * 10 + 1);
    }
  }
}

}  // namespace media_fuzz_test

namespace media_dispatch_test {

using namespace nvk::test::carve;

// The carver offers a sector only to the analysers that declare its first byte: every first byte
// at which an analyser says yes must be declared, or dispatch would miss hits the plain loop
// finds. Each sample's first sector with every first byte.
TEST(MediaDispatch, EveryAcceptedFirstByteIsDeclared) {
  for (const auto& [name, make] : MediaAnalyserFactories()) {
    std::unique_ptr<IRawFileAnalyser> a(make());
    std::bitset<256> declared;
    a->DeclareFirstBytes(declared);
    for (const MediaSample& s : MediaSamples()) {
      std::unique_ptr<uint8_t[]> sector(new uint8_t[512]());
      std::memcpy(sector.get(), s.bytes.data(), std::min<size_t>(512, s.bytes.size()));
      for (int b = 0; b < 256; ++b) {
        sector[0] = static_cast<uint8_t>(b);
        CRawFileInfo info;
        if (a->MatchHeader(sector.get(), &info) != 0) {
          EXPECT_TRUE(declared[b]) << name << " " << s.name << " " << b;
        }
      }
    }
  }
}

}  // namespace media_dispatch_test
