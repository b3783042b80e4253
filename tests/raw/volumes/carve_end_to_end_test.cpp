// Carving through the product's complete scan: files of the test formats planted in a disk
// image are found, placed in a "Raw Files" tree (of their own, or under the NTFS volume whose
// free clusters hold them) and recovered byte for byte.
#include <gtest/gtest.h>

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
#include "raw/RawFileTreeBuilder.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/ScanSinks.h"
#include "tests/raw/CarveScanSupport.h"
#include "tests/raw/RawTestKit.h"

namespace {

using namespace nvk::test;
using namespace nvk::test::carve;

using CarveScan = carve_scan::CompleteScan;

bool IsRawFilesFolder(CFileNode* n) {
  IFileProperties* p = n->GetProperties();
  return p != nullptr && p->GetName() != nullptr && std::string(p->GetName()) == "Raw Files";
}

// The "Raw Files" nodes anywhere below the roots.
std::vector<CFileNode*> RawFilesFolders(const std::vector<CFileNode*>& roots) {
  std::vector<CFileNode*> out;
  std::vector<CFileNode*> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    if (IsRawFilesFolder(n)) out.push_back(n);
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling())
      stack.push_back(c);
  }
  return out;
}

// Path below the folder -> node; every node selected.
void Collect(CFileNode* node, const std::string& path, std::map<std::string, CFileNode*>* out) {
  node->SetSelectState(kSelected);
  for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    const char* name = c->GetProperties() != nullptr ? c->GetProperties()->GetName() : "";
    const std::string p = path + "/" + (name != nullptr ? name : "");
    (*out)[p] = c;
    Collect(c, p, out);
  }
}

struct Recovered {
  std::vector<std::string> sha;  // of every recovered file, in name order
  std::vector<RecoveredFileReport> report;
};

Recovered RecoverAll(IStorageDevice* device, CFileNode* folder) {
  std::map<std::string, CFileNode*> nodes;
  Collect(folder, "", &nodes);
  TempDir out;
  CRecoverJob job;
  char made[4096] = {};
  EXPECT_EQ(job.RecoverFolder(nullptr, device, folder, out.path().c_str(), made, sizeof made), 0);
  Recovered r;
  r.report = job.report;
  for (const auto& [path, node] : nodes) {
    if ((node->GetProperties()->GetAttributes() & kAttrDirectory) != 0) continue;
    r.sha.push_back(Sha256File(std::string(made) + path));
  }
  return r;
}

// A 100 MiB image with the test formats at chosen places: the first chunks, across chunk ends,
// in the last 80 MiB, and one ending at the device's last sector; random filler around them.
PlantPlan EndToEndPlan(uint32_t ss) {
  const uint64_t size = 100 * kMiB;
  const uint64_t sectors = size / ss;
  const uint64_t chunk = 4 * kMiB / ss;
  PlantPlan plan;
  plan.sizeBytes = size;
  plan.sectorSize = ss;
  plan.seed = 40 + ss;
  plan.files = {
      {1, HeaderFormatFile(1, 3000)},
      {9, WalkingFormatFile(2, 70000)},
      {chunk - 2, WalkingFormatFile(3, 5 * ss + 17)},  // across the first chunk's end
      {2 * chunk - 1, HeaderFormatFile(4, 3 * ss)},    // across the second's
      {30 * chunk / 2, WalkingFormatFile(5, 2 * 1024 * 1024)},
      {sectors - 20 * chunk + 5,
       WalkingFormatFile(6, 9000)},                       // in the last 80 MiB: ended at build time
      {sectors - 5, WalkingFormatFile(7, 5 * ss - 300)},  // ends in the last sector
  };
  for (const PlantedFile& f : plan.files) {
    plan.filler.push_back({f.sector > 64 ? f.sector - 64 : 0, std::min<uint64_t>(64, f.sector)});
  }
  plan.filler.push_back({chunk * 3, chunk});  // a whole chunk of random data
  return plan;
}

class CarveEndToEnd : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CarveEndToEnd, PlantedFilesAreCarvedAndRecoveredByteExact) {
  const uint32_t ss = GetParam();
  const PlantPlan plan = EndToEndPlan(ss);
  TempDir dir;
  const std::string image = dir.path() + "/carve.img";
  PlantImage(image, plan);

  ScopedAnalysers scoped(MakeTestFormats, {kHeaderType, kWalkType});
  nvk::raw::ResetBuildCountsTotal();
  CDiskDevice device(image, ss);
  ASSERT_EQ(device.GetSectorSize(), ss);
  CarveScan scan(&device);
  ASSERT_EQ(scan.rc, 0u);
  const std::vector<CFileNode*> raw = RawFilesFolders(scan.tree.roots);
  ASSERT_EQ(raw.size(), 1u);
  const Recovered got = RecoverAll(&device, raw.front());
  std::vector<std::string> want;
  for (const PlantedFile& f : plan.files) want.push_back(Sha256Hex(f.bytes));
  std::vector<std::string> sortedGot = got.sha;
  std::sort(sortedGot.begin(), sortedGot.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sortedGot, want);
  for (const RecoveredFileReport& r : got.report) {
    EXPECT_EQ(r.state, RecoveredState::kDone) << r.name << " " << r.reason;
  }
  const CRawBuildCounts counts = nvk::raw::GetBuildCountsTotal();
  EXPECT_EQ(counts.kept, plan.files.size());
  EXPECT_EQ(counts.noEnd, 0u);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, CarveEndToEnd, ::testing::Values(512u, 4096u));

using carve_scan::FlippedDevice;

// Complete scans of the end-to-end image, byte-flipped where the files lie and at random, end.
TEST(CarveEndToEndDamage, ByteFlippedImagesEndTheirScan) {
  const PlantPlan plan = EndToEndPlan(512);
  TempDir dir;
  const std::string image = dir.path() + "/flip.img";
  PlantImage(image, plan);
  ScopedAnalysers scoped(MakeTestFormats, {kHeaderType, kWalkType});
  CDiskDevice disk(image, 512);
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    ByteFlipper flipper(seed);
    carve_scan::SectorDamage damage(&disk, flipper, 4);
    auto flip = [&](uint64_t sector, size_t count) { damage.Flip(sector, count); };
    for (const PlantedFile& f : plan.files) {
      flip(f.sector, 1 + flipper.Below(6));
      const uint64_t last = f.sector + (f.bytes.size() - 1) / 512;
      flip(last, 1 + flipper.Below(6));  // where the end marker lies
    }
    for (int i = 0; i < 200; ++i) flip(flipper.Below(disk.GetTotalSectors()), 8);
    FlippedDevice device(&disk, damage.Take());
    CarveScan scan(&device);
    EXPECT_EQ(scan.rc, 0u);
  }
}

// An NTFS volume whose test-format files were deleted and their records reused: the carver finds
// them in the volume's free clusters and places them under the volume's "Raw Files"; the live one
// is left out.
TEST(CarveEndToEndNtfs, DeletedFilesUnderTheVolumesRawFiles) {
  Content content;
  const std::vector<std::string> deleted = {
      HeaderFormatFile(31, 5000), WalkingFormatFile(32, 12000), HeaderFormatFile(33, 70000)};
  const std::string live = WalkingFormatFile(34, 9000);
  for (size_t i = 0; i < deleted.size(); ++i)
    content.File("/d" + std::to_string(i) + ".bin", deleted[i]);
  content.File("/live.bin", live);
  for (size_t i = 0; i < deleted.size(); ++i) content.Delete("/d" + std::to_string(i) + ".bin");
  // New small files take the freed records (their data stays inside them), so nothing in the
  // file system still points at the deleted files' clusters.
  content.Remount();
  for (size_t i = 0; i < deleted.size(); ++i)
    content.File("/n" + std::to_string(i) + ".txt", "small");
  NtfsOptions options;
  options.sizeBytes = 24 * kMiB;
  options.clusterSize = 4096;
  options.label = "CARVE";
  const KitImage volume = MakeNtfs(options, content);
  const KitImage disk = MakeDisk({.sizeBytes = 32 * kMiB,
                                  .sfdiskScript = "label: dos\nstart=2048, size=49152, type=7\n",
                                  .volumes = {{2048, volume.path}}});
  ScopedAnalysers scoped(MakeTestFormats, {kHeaderType, kWalkType});
  nvk::raw::ResetBuildCountsTotal();
  CDiskDevice device(disk.path, 512);
  CarveScan scan(&device);
  ASSERT_EQ(scan.rc, 0u);
  const std::vector<CFileNode*> raw = RawFilesFolders(scan.tree.roots);
  ASSERT_EQ(raw.size(), 1u);
  // Under the volume, not a tree of its own.
  EXPECT_NE(raw.front()->GetParent(), nullptr);
  const Recovered got = RecoverAll(&device, raw.front());
  std::vector<std::string> want;
  for (const std::string& d : deleted) want.push_back(Sha256Hex(d));
  std::vector<std::string> sortedGot = got.sha;
  std::sort(sortedGot.begin(), sortedGot.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sortedGot, want);
  for (const RecoveredFileReport& r : got.report)
    EXPECT_EQ(r.state, RecoveredState::kDone) << r.name;
  const CRawBuildCounts counts = nvk::raw::GetBuildCountsTotal();
  EXPECT_EQ(counts.kept, deleted.size()) << counts.Format();
  EXPECT_EQ(counts.usedLeftOut, 1u) << counts.Format();
}

}  // namespace
