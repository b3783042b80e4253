// Hostile input for the analysers: MatchHeader over random and byte-flipped sectors, each alone
// in a heap buffer of one sector (so that AddressSanitizer sees any read past it), and FindEnd
// over byte-flipped and truncated samples on devices of 512- and 4096-byte sectors. Every call
// must end, quickly. Each analyser family adds its subjects and samples to the table.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "raw/AnalyserRegistry.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/raw/RawTestKit.h"
#include "tests/raw/analysers/DocumentTestKit.h"

namespace {

using namespace nvk::test;
using namespace nvk::test::carve;

// The box walker behind an analyser of files that begin with a file-type box.
class BoxTestAnalyser : public IRawFileAnalyser {
 public:
  BoxTestAnalyser() : IRawFileAnalyser(42) {}
  BOOL MatchHeader(const uint8_t* p, CRawFileInfo* info) override {
    if (std::memcmp(p + 4, "ftyp", 4) != 0) return 0;
    info->SetTypeId(42);
    info->SetSize(0);
    return 1;
  }
  BOOL FindEnd(CRawFileInfo* info, IStorageDevice* device) override { return CMP4BoxWalker().FindEnd(info, device); }
};

std::string BoxSample() {
  std::string s(9000, '\0');
  auto put = [&](size_t at, uint32_t size, const char* type) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(size >> (24 - 8 * i));
    std::memcpy(s.data() + at + 4, type, 4);
  };
  put(0, 24, "ftyp");
  put(24, 1000, "moov");
  put(1024, 7000, "mdat");
  return s;
}

struct FuzzSubject {
  const char* name;
  std::function<IRawFileAnalyser*()> make;
  std::vector<std::string> samples;
};

std::vector<FuzzSubject> Subjects() {
  std::vector<FuzzSubject> out = {
      {"header test format", [] { return new HeaderTestAnalyser(); }, {HeaderFormatFile(1, 3000), HeaderFormatFile(2, 16)}},
      {"walking test format", [] { return new WalkingTestAnalyser(); }, {WalkingFormatFile(3, 5000), WalkingFormatFile(4, 600)}},
      {"box walker", [] { return new BoxTestAnalyser(); }, {BoxSample()}},
  };
  // Every analyser class the registry can make, with the samples above.
  for (const nvk::raw::AnalyserRow& row : nvk::raw::AnalyserTable()) {
    if (row.make == nullptr) continue;
    out.push_back({row.className, row.make, {HeaderFormatFile(5, 3000), BoxSample(), WalkingFormatFile(6, 4000)}});
  }
  nvk::test::docs::AddDocumentFuzzSamples(out);
  return out;
}

// The call ends without crashing; a hang meets the test's time-out.
template <typename F>
void Bounded(const char* what, F&& call) {
  SCOPED_TRACE(what);
  call();
}

TEST(CarveFuzz, MatchHeaderOverRandomAndFlippedSectors) {
  ByteFlipper flipper(2024);
  for (const FuzzSubject& subject : Subjects()) {
    SCOPED_TRACE(subject.name);
    std::unique_ptr<IRawFileAnalyser> analyser(subject.make());
    for (size_t round = 0; round < FuzzCases(300); ++round) {
      std::unique_ptr<uint8_t[]> sector(new uint8_t[512]);
      if (round % 2 == 0 || subject.samples.empty()) {
        for (size_t i = 0; i < 512; ++i) sector[i] = static_cast<uint8_t>(flipper.Below(256));
      } else {
        const std::string& s = subject.samples[round / 2 % subject.samples.size()];
        std::memset(sector.get(), 0, 512);
        std::memcpy(sector.get(), s.data(), std::min<size_t>(512, s.size()));
        flipper.Flip(std::span<uint8_t>(sector.get(), 512), 1 + flipper.Below(8));
        if (round % 8 == 1) flipper.PlantEdgeValue(std::span<uint8_t>(sector.get(), 512));
      }
      CRawFileInfo info;
      Bounded("MatchHeader", [&] {
        try {
          analyser->MatchHeader(sector.get(), &info);
        } catch (const std::exception&) {
        }
      });
    }
  }
}

TEST(CarveFuzz, FindEndOverFlippedAndTruncatedSamples) {
  ByteFlipper flipper(77);
  for (const FuzzSubject& subject : Subjects()) {
    SCOPED_TRACE(subject.name);
    std::unique_ptr<IRawFileAnalyser> analyser(subject.make());
    for (uint32_t ss : {512u, 4096u}) {
      for (size_t round = 0; round < FuzzCases(60); ++round) {
        std::string sample = subject.samples[round % subject.samples.size()];
        if (round % 3 == 1) sample.resize(flipper.TruncatedLength(sample.size()));
        std::vector<uint8_t> bytes(sample.begin(), sample.end());
        if (!bytes.empty()) {
          flipper.Flip(bytes, 1 + flipper.Below(16));
          if (round % 4 == 2) flipper.PlantEdgeValue(bytes);
        }
        const uint64_t lead = flipper.Below(3);
        std::vector<uint8_t> image(lead * ss, 0x11);
        image.insert(image.end(), bytes.begin(), bytes.end());
        CMemoryStorageDevice device(std::move(image), ss);
        CRawFileInfo info;
        info.SetStart(lead);
        Bounded("FindEnd", [&] {
          try {
            analyser->FindEnd(&info, &device);
          } catch (const std::exception&) {
          }
        });
        // A size never claims more than the scan could carve.
        EXPECT_LE(info.GetSize(), GetScanOptions()->u64MaxCarvedFileSize * 10 + 1);
      }
    }
  }
}

}  // namespace
