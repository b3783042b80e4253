// The real samples as hostile input: MatchHeader over byte-flipped first sectors (alone in a heap
// buffer of 512 bytes, so AddressSanitizer sees any read past it), FindEnd over byte-flipped
// samples and samples truncated at sector boundaries on devices of 512- and 4096-byte sectors,
// and complete scans of the byte-flipped sample image. Every call ends, quickly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/filter/FileTypeFilter.h"
#include "model/scan/RecoveryControllers.h"
#include "raw/AnalyserRegistry.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/CarveSamples.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/ScanRawScope.h"
#include "tests/model/ScanSinks.h"
#include "tests/raw/CarveScanSupport.h"
#include "tests/raw/RawTestKit.h"
#include "tests/raw/analysers/PictureArchiveKit.h"

namespace pictures_fuzz {

using namespace nvk::test;
using namespace nvk::test::carve;
using namespace nvk::test::pictures;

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

void FindEndOn(IRawFileAnalyser& a, std::vector<uint8_t> bytes, uint32_t ss) {
  CMemoryStorageDevice device(std::move(bytes), ss);
  CRawFileInfo info;
  info.SetStart(0);
  WithinBound("FindEnd", [&] { a.FindEnd(&info, &device); });
  EXPECT_LE(info.GetSize(), GetScanOptions()->u64MaxCarvedFileSize * 10 + 1);
}

TEST(PictureFuzz, FlippedHeadersAndSamples) {
  ByteFlipper flipper(2525);
  for (const CarveSample& s : PictureArchiveSamples()) {
    SCOPED_TRACE(s.name);
    auto analyser = AnalyserForSample(s.name);
    ASSERT_NE(analyser, nullptr);
    for (size_t round = 0; round < FuzzCases(40); ++round) {
      std::unique_ptr<uint8_t[]> sector(new uint8_t[512]);
      std::memset(sector.get(), 0, 512);
      std::memcpy(sector.get(), s.bytes.data(), std::min<size_t>(512, s.bytes.size()));
      flipper.Flip(std::span<uint8_t>(sector.get(), 512), 1 + flipper.Below(6));
      if (round % 3 == 0) flipper.PlantEdgeValue(std::span<uint8_t>(sector.get(), 512));
      CRawFileInfo info;
      WithinBound("MatchHeader", [&] { analyser->MatchHeader(sector.get(), &info); });
    }
    for (uint32_t ss : {512u, 4096u}) {
      for (size_t round = 0; round < FuzzCases(12); ++round) {
        std::vector<uint8_t> bytes(s.bytes.begin(), s.bytes.end());
        flipper.Flip(bytes, 1 + flipper.Below(24));
        if (round % 2 == 0) flipper.PlantEdgeValue(bytes);
        FindEndOn(*analyser, std::move(bytes), ss);
      }
    }
  }
}

TEST(PictureFuzz, SamplesTruncatedAtSectorBoundaries) {
  for (const CarveSample& s : PictureArchiveSamples()) {
    SCOPED_TRACE(s.name);
    auto analyser = AnalyserForSample(s.name);
    for (uint32_t ss : {512u, 4096u}) {
      const size_t sectors = (s.bytes.size() + ss - 1) / ss;
      const size_t step = std::max<size_t>(1, sectors / 24);
      for (size_t k = 1; k <= sectors; k += step) {
        std::vector<uint8_t> bytes(s.bytes.begin(), s.bytes.begin() + std::min(s.bytes.size(), k * ss));
        FindEndOn(*analyser, std::move(bytes), ss);
      }
    }
  }
}

void MakePictureAnalysers(int id, std::list<IRawFileAnalyser*>& out) {
  for (size_t row : nvk::raw::RowsForType(id)) {
    if (auto make = nvk::raw::AnalyserTable()[row].make) out.push_back(make());
  }
}

using PictureFlippedDevice = carve_scan::FlippedDevice;

// Flips bytes where the planted files lie (every few sectors) and scans the result completely.
void ScanFlipped(const std::string& image, const std::vector<PlantedFile>& files) {
  ScopedAnalysers scoped(MakePictureAnalysers, PictureArchiveTypeIds());
  CDiskDevice disk(image, 512);
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    ByteFlipper flipper(seed);
    carve_scan::SectorDamage damage(&disk, flipper, 4);
    auto flip = [&](uint64_t sector, size_t count) { damage.Flip(sector, count); };
    for (const PlantedFile& f : files) {
      for (uint64_t k = 0; k * 512 < f.bytes.size(); k += 1 + flipper.Below(8)) flip(f.sector + k, 1 + flipper.Below(6));
    }
    PictureFlippedDevice device(&disk, damage.Take());
    ScanRawScope carving(1);
    CRecoveryFilter filter;
    filter.SetFlag(127);
    RootsTree tree;
    QuietProgress progress;
    IRecoveryController* controller = CreateRecoveryController(1);
    ASSERT_NE(controller, nullptr);
    ASSERT_NE(controller->Init(&filter), 0u);
    EXPECT_EQ(controller->Run(&device, &progress, &tree, "disk", 1), 0u);
    controller->Release();
  }
}

TEST(PictureFuzz, ByteFlippedSampleImagesScanToTheirEnd) {
  const std::vector<CarveSample>& samples = PictureArchiveSamples();
  const PlantPlan plan = SamplePlan(samples, 24 * kMiB, 512, 77);
  TempDir dir;
  const std::string image = dir.path() + "/flipped.img";
  PlantImage(image, plan);
  ScanFlipped(image, plan.files);
}

// The samples copied onto FAT32 by mcopy and deleted; the FAT and the samples' clusters flipped.
TEST(PictureFuzz, ByteFlippedFat32ScansToItsEnd) {
  Content content;
  const std::vector<CarveSample>& samples = PictureArchiveSamples();
  for (size_t i = 0; i < samples.size(); ++i) content.File("/f" + std::to_string(i) + ".bin", samples[i].bytes);
  for (size_t i = 0; i < samples.size(); i += 2) content.Delete("/f" + std::to_string(i) + ".bin");
  FatOptions options;
  options.fatBits = 32;
  options.sizeBytes = 40 * kMiB;
  options.sectorsPerCluster = 1;
  const KitImage volume = MakeFat(options, content);
  // Where to flip: the first sectors (boot sector, FATs) and every cluster that holds a sample.
  std::vector<PlantedFile> places = {{0, std::string(64 * 1024, '\0')}};
  CDiskDevice disk(volume.path, 512);
  std::vector<uint8_t> sector(512);
  for (uint64_t s = 0; s < disk.GetTotalSectors(); ++s) {
    if (disk.ReadSectors(sector.data(), static_cast<int64_t>(s), 1) == 0) break;
    for (const CarveSample& sample : samples) {
      if (sample.bytes.size() >= 16 && std::memcmp(sector.data(), sample.bytes.data(), 16) == 0) {
        places.push_back({s, sample.bytes});
      }
    }
  }
  EXPECT_GE(places.size(), samples.size());
  ScanFlipped(volume.path, places);
}

}  // namespace pictures_fuzz
