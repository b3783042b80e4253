// Real samples of songs, videos, fonts, drawings, gzip archives and web pages, and songs whose
// titles are hostile names, planted in a disk image (across chunk ends, in the last 80 MiB, one
// ending at the last sector) and carved by a complete scan: one "Raw Files" tree, every file
// recovered byte for byte, every name one clean part inside the target.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/filter/FileTypeFilter.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanOptions.h"
#include "raw/AnalyserRegistry.h"
#include "raw/RawFileTreeBuilder.h"
#include "raw/RawSearchController.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/MediaSamples.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"
#include "tests/model/ScanSinks.h"
#include "tests/raw/CarveScanSupport.h"
#include "tests/raw/RawTestKit.h"
#include "tests/raw/analysers/MediaBuilders.h"
#include "tests/raw/analysers/MediaTestKit.h"

namespace media_end_to_end_test {

namespace fs = std::filesystem;
using namespace nvk::test;
using namespace nvk::test::carve;

// The analysers of this family, as many instances as the carver makes of each for all types.
void MakeMediaRows(int id, std::list<IRawFileAnalyser*>& out) {
  for (size_t row : nvk::raw::RowsForType(id)) {
    const nvk::raw::AnalyserRow& r = nvk::raw::AnalyserTable()[row];
    for (const std::string& name : MediaAnalyserClasses()) {
      if (name == r.className && r.make != nullptr) out.push_back(r.make());
    }
  }
}

std::vector<uint32_t> AllTypeIds() {
  std::vector<uint32_t> ids;
  for (uint32_t id = 1; id <= 73; ++id) ids.push_back(id);
  return ids;
}

// Titles that must not become paths, escapes or empty names (ID3v2.3 text frames' data).
std::vector<std::string> HostileTitles() {
  std::string surrogate = "\x01\xFF\xFE";
  for (char16_t c : std::u16string(u"ab") + char16_t(0xD800) + u"cd") {
    surrogate += static_cast<char>(c & 0xFF);
    surrogate += static_cast<char>(c >> 8);
  }
  return {
      std::string("\0../../x", 8),       std::string("\0a/b", 4),
      std::string("\0back\\slash", 11),  std::string("\0ctl\x01\x1B[31mred", 13),
      std::string("\0...", 4),           std::string("\0 . . ", 6),
      std::string(1, '\0') + std::string(300, 'L'), std::string("\0Caf\xE9", 5),
      surrogate,                         std::string("\x03over\xC0\xAFlong", 11),
  };
}

struct Planted {
  std::string name;
  std::string bytes;
};

std::vector<Planted> PlantedSamples() {
  std::vector<Planted> out;
  for (const MediaSample& s : MediaSamples()) {
    if (s.endToEnd) out.push_back({s.name, s.bytes});
  }
  int n = 0;
  for (const std::string& title : HostileTitles()) {
    out.push_back({"hostile" + std::to_string(n), Id3Tag(Id3Frame("TIT2", title)) + Mp3Frames(5 + n)});
    ++n;
  }
  return out;
}

// 100 MiB: the samples in order from sector 1 with random sectors between them (zeros after a
// song; their total
// crosses several chunk ends), the second half in the last 80 MiB, and a web page ending in the
// device's last sector.
PlantPlan MediaPlan(uint32_t ss, const std::vector<Planted>& files) {
  PlantPlan plan;
  plan.sizeBytes = 100 * kMiB;
  plan.sectorSize = ss;
  plan.seed = 270 + ss;
  const uint64_t sectors = plan.sizeBytes / ss;
  uint64_t at = 1;
  const size_t half = files.size() / 2;
  for (size_t i = 0; i + 1 < files.size(); ++i) {
    if (i == half) at = sectors - 80 * kMiB / ss + 5;
    const uint64_t gap = 1 + i % 5;
    // A song's frame walk passes garbage (random bytes hold false frame headers); zeros or the
    // next song's tag end it.
    const bool afterSong = i > 0 && files[i - 1].bytes.compare(0, 3, "ID3") == 0;
    if (!afterSong) plan.filler.push_back({at, gap});
    at += gap;
    plan.files.push_back({at, files[i].bytes});
    at += (files[i].bytes.size() + ss - 1) / ss;
  }
  const std::string& last = files.back().bytes;
  plan.files.push_back({sectors - (last.size() + ss - 1) / ss, last});
  return plan;
}

using MediaScan = carve_scan::CompleteScan;

using carve_scan::RawFilesFolders;

using carve_scan::SelectTree;

class MediaEndToEnd : public ::testing::TestWithParam<uint32_t> {};

TEST_P(MediaEndToEnd, RealSamplesAreCarvedAndRecoveredByteExact) {
  const uint32_t ss = GetParam();
  const std::vector<Planted> files = PlantedSamples();
  const PlantPlan plan = MediaPlan(ss, files);
  TempDir dir;
  const std::string image = dir.path() + "/media.img";
  PlantImage(image, plan);

  ScopedAnalysers scoped(MakeMediaRows, AllTypeIds());
  CDiskDevice device(image, ss);
  ASSERT_EQ(device.GetSectorSize(), ss);
  MediaScan scan(&device);
  ASSERT_EQ(scan.rc, 0u);
  const std::vector<CFileNode*> raw = RawFilesFolders(scan.tree.roots);
  ASSERT_EQ(raw.size(), 1u);

  std::map<std::string, CFileNode*> nodes;
  SelectTree(raw.front(), "", &nodes);
  TempDir out;
  CRecoverJob job;
  char made[4096] = {};
  ASSERT_EQ(job.RecoverFolder(nullptr, &device, raw.front(), out.path().c_str(), made, sizeof made), 0);
  const fs::path target = fs::canonical(out.path());
  std::map<std::string, std::string> bySha;
  for (const auto& [path, node] : nodes) {
    if ((node->GetProperties()->GetAttributes() & kAttrDirectory) != 0) continue;
    const std::string name = node->GetProperties()->GetName();
    // One clean part: no separator, no control character, not a dot name, not blank.
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_EQ(name.find('\\'), std::string::npos) << name;
    for (unsigned char c : name) EXPECT_GE(c, 0x20) << name;
    EXPECT_NE(name[0], '.') << name;
    EXPECT_NE(name[0], ' ') << name;
    const fs::path file = fs::path(made) / path.substr(1);
    ASSERT_TRUE(fs::exists(file)) << path;
    const std::string real = fs::canonical(file).string();
    EXPECT_EQ(real.rfind(target.string() + "/", 0), 0u) << real;
    bySha[Sha256File(file.string())] = name;
  }
  for (const Planted& f : files) EXPECT_EQ(bySha.count(Sha256Hex(f.bytes)), 1u) << f.name;
  // Songs are named after their titles ("Title000.MP3"); a title that cleans to nothing gives
  // the plain name.
  auto named = [&](const std::string& sample, const std::string& start) {
    for (const Planted& f : files) {
      if (f.name != sample) continue;
      const auto it = bySha.find(Sha256Hex(f.bytes));
      ASSERT_NE(it, bySha.end()) << sample;
      EXPECT_EQ(it->second.rfind(start, 0), 0u) << it->second;
      EXPECT_EQ(it->second.substr(it->second.size() - 4), ".MP3") << it->second;
    }
  };
  named("v2v1.mp3", "Lame Song0");
  named("ffmpeg_v4.mp3", "Ffmpeg Four0");
  named("hostile1", "a_b0");
  named("hostile4", "FILE0");
  named("hostile7", "Caf\xC3\xA9" "0");
  named("hostile9", "FILE0");
  EXPECT_EQ(bySha.size(), files.size());
  for (const RecoveredFileReport& r : job.report) EXPECT_EQ(r.state, RecoveredState::kDone) << r.name << " " << r.reason;
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, MediaEndToEnd, ::testing::Values(512u, 4096u));

// Names and sizes of the carved tree's files.
std::vector<std::pair<std::string, uint64_t>> CarvedFiles(IStorageDevice* device) {
  MediaScan scan(device);
  std::vector<std::pair<std::string, uint64_t>> out;
  const std::vector<CFileNode*> raw = RawFilesFolders(scan.tree.roots);
  if (raw.size() != 1) return out;
  std::map<std::string, CFileNode*> nodes;
  SelectTree(raw.front(), "", &nodes);
  for (const auto& [path, node] : nodes) out.emplace_back(path, node->GetProperties()->GetSize());
  return out;
}

// The carver's first-byte dispatch finds what its plain loop finds.
TEST(MediaEndToEndLoops, DispatchAndPlainLoopCarveTheSameFiles) {
  const std::vector<Planted> files = PlantedSamples();
  const PlantPlan plan = MediaPlan(512, files);
  TempDir dir;
  const std::string image = dir.path() + "/loops.img";
  PlantImage(image, plan);
  ScopedAnalysers scoped(MakeMediaRows, AllTypeIds());
  CDiskDevice device(image, 512);
  nvk::raw::SetCarvingLoop(nvk::raw::CarvingLoop::kReference);
  const auto plain = CarvedFiles(&device);
  nvk::raw::SetCarvingLoop(nvk::raw::CarvingLoop::kDispatch);
  const auto dispatch = CarvedFiles(&device);
  EXPECT_GE(plain.size(), files.size());
  EXPECT_EQ(dispatch, plain);
}

// The image with seeded damage in memory (never copied) is scanned to its end.
class MediaFlippedDevice : public IStorageDevice {
 public:
  MediaFlippedDevice(IStorageDevice* base, uint64_t seed) : base(base), seedValue(seed) {}
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    if (!base->ReadSectors(buffer, first, count)) return 0;
    const uint32_t ss = base->GetSectorSize();
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (int64_t i = 0; i < count; ++i) {
      // The same damage for the same sector, whoever reads it.
      ByteFlipper local(static_cast<uint64_t>(first + i) * 7919 + seedValue);
      if (local.Below(8) == 0) local.Flip(std::span<uint8_t>(bytes + i * ss, ss), 1 + local.Below(12));
    }
    return 1;
  }
  uint64_t GetTotalSectors() override { return base->GetTotalSectors(); }
  uint32_t GetSectorSize() override { return base->GetSectorSize(); }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

 private:
  IStorageDevice* base;
  uint64_t seedValue;
};

TEST(MediaEndToEndDamage, ByteFlippedImageIsScannedWhole) {
  const std::vector<Planted> files = PlantedSamples();
  const PlantPlan plan = MediaPlan(512, files);
  TempDir dir;
  const std::string image = dir.path() + "/flip.img";
  PlantImage(image, plan);
  ScopedAnalysers scoped(MakeMediaRows, AllTypeIds());
  CDiskDevice disk(image, 512);
  for (uint64_t seed = 1; seed <= 2; ++seed) {
    SCOPED_TRACE(seed);
    MediaFlippedDevice flipped(&disk, seed);
    MediaScan scan(&flipped);
    EXPECT_EQ(scan.rc, 0u);
  }
}

// As a new user runs it: the bench program's complete scan carves and recovers every file.
TEST(MediaEndToEndBench, RecoveryBenchCarvesEveryPlantedFile) {
  const char* bin = std::getenv("NVK_BIN_DIR");
  const std::string bench = std::string(bin != nullptr ? bin : "") + "/recovery_bench";
  if (bin == nullptr || !fs::exists(bench)) GTEST_SKIP() << "recovery_bench is not built";
  const std::vector<Planted> files = PlantedSamples();
  const PlantPlan plan = MediaPlan(512, files);
  TempDir dir;
  const std::string image = dir.path() + "/bench.img";
  PlantImage(image, plan);
  TempDir target;
  const ToolResult r = RunTool({bench, "complete", image, "--raw", target.path()}, {.allowFailure = true});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string last = r.out;
  while (!last.empty() && last.back() == '\n') last.pop_back();
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  EXPECT_NE(last.find(" carved=" + std::to_string(files.size())), std::string::npos) << last;
  EXPECT_NE(last.find("recovered=" + std::to_string(files.size()) + " "), std::string::npos) << last;
}

}  // namespace media_end_to_end_test
