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
#include "model/recover/RecoveryWriter.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanOptions.h"
#include "raw/RawFileTreeBuilder.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/ScanSinks.h"
#include "tests/raw/RawTestKit.h"

namespace {

using namespace nvk::test;
using namespace nvk::test::carve;

struct CarveScan {
  CarveScan(IStorageDevice* device) {
    GetScanOptions()->bScanRaw = 1;
    filter.SetFlag(127);
    controller = CreateRecoveryController(1);
    if (controller != nullptr && controller->Init(&filter) != 0) {
      rc = controller->Run(device, &progress, &tree, "disk", 1);
    }
  }
  ~CarveScan() {
    if (controller != nullptr) controller->Release();
  }
  CarveScan(const CarveScan&) = delete;
  CarveScan& operator=(const CarveScan&) = delete;

  CRecoveryFilter filter;
  RootsTree tree;
  QuietProgress progress;
  IRecoveryController* controller = nullptr;
  uint32_t rc = 0xFFFFFFFF;
};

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
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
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

class CarveEndToEnd : public ::testing::TestWithParam<uint32_t> {};

// A 100 MiB image with the test formats at chosen places: the first chunks, across chunk ends,
// in the last 80 MiB, and one ending at the device's last sector; random filler around them.
TEST_P(CarveEndToEnd, PlantedFilesAreCarvedAndRecoveredByteExact) {
  const uint32_t ss = GetParam();
  const uint64_t size = 100 * kMiB;
  const uint64_t sectors = size / ss;
  const uint64_t chunk = 4 * kMiB / ss;
  PlantPlan plan;
  plan.sizeBytes = size;
  plan.sectorSize = ss;
  plan.seed = 40 + ss;
  const uint32_t lastSize = 5 * ss - 300;
  struct Want {
    uint64_t sector;
    std::string bytes;
  };
  std::vector<Want> files = {
      {1, HeaderFormatFile(1, 3000)},
      {9, WalkingFormatFile(2, 70000)},
      {chunk - 2, WalkingFormatFile(3, 5 * ss + 17)},    // across the first chunk's end
      {2 * chunk - 1, HeaderFormatFile(4, 3 * ss)},      // across the second's
      {30 * chunk / 2, WalkingFormatFile(5, 2 * 1024 * 1024)},
      {sectors - 20 * chunk + 5, WalkingFormatFile(6, 9000)},  // in the last 80 MiB: found at build time
      {sectors - 5, WalkingFormatFile(7, lastSize)},     // ends in the last sector
  };
  for (const Want& w : files) {
    plan.files.push_back({w.sector, w.bytes});
    plan.filler.push_back({w.sector > 64 ? w.sector - 64 : 0, std::min<uint64_t>(64, w.sector)});
  }
  plan.filler.push_back({chunk * 3, chunk});  // a whole chunk of random data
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
  for (const Want& w : files) want.push_back(Sha256Hex(w.bytes));
  std::vector<std::string> sortedGot = got.sha, sortedWant = want;
  std::sort(sortedGot.begin(), sortedGot.end());
  std::sort(sortedWant.begin(), sortedWant.end());
  EXPECT_EQ(sortedGot, sortedWant);
  for (const RecoveredFileReport& r : got.report) {
    EXPECT_EQ(r.state, RecoveredState::kDone) << r.name << " " << r.reason;
  }
  const CRawBuildCounts counts = nvk::raw::GetBuildCountsTotal();
  EXPECT_EQ(counts.kept, files.size());
  EXPECT_EQ(counts.noEnd, 0u);
}

INSTANTIATE_TEST_SUITE_P(SectorSizes, CarveEndToEnd, ::testing::Values(512u, 4096u));

// Byte-flipped copies of a planted image end their complete scan without a crash.
TEST(CarveEndToEndDamage, ByteFlippedImagesEndTheirScan) {
  PlantPlan plan;
  plan.sizeBytes = 12 * kMiB;
  plan.files = {{3, WalkingFormatFile(1, 9000)}, {100, HeaderFormatFile(2, 4000)}, {5000, WalkingFormatFile(3, 600)}};
  plan.filler = {{200, 2000}};
  TempDir dir;
  const std::string image = dir.path() + "/flip.img";
  PlantImage(image, plan);
  ScopedAnalysers scoped(MakeTestFormats, {kHeaderType, kWalkType});
  std::string bytes = ReadFileBytes(image, 0, plan.sizeBytes);
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    ByteFlipper flipper(seed);
    flipper.Flip(copy, 2000);
    for (const PlantedFile& f : plan.files) flipper.Flip(std::span<uint8_t>(copy.data() + f.sector * 512, 512), 8);
    CMemoryStorageDevice device(std::move(copy), 512);
    CarveScan scan(&device);
    EXPECT_EQ(scan.rc, 0u) << seed;
  }
}

// An NTFS volume whose test-format files were deleted and their records reused: the carver finds
// them in the volume's free clusters and places them under the volume's "Raw Files"; the live one is left out.
TEST(CarveEndToEndNtfs, DeletedFilesUnderTheVolumesRawFiles) {
  Content content;
  const std::vector<std::string> deleted = {HeaderFormatFile(31, 5000), WalkingFormatFile(32, 12000),
                                            HeaderFormatFile(33, 70000)};
  const std::string live = WalkingFormatFile(34, 9000);
  for (size_t i = 0; i < deleted.size(); ++i) content.File("/d" + std::to_string(i) + ".bin", deleted[i]);
  content.File("/live.bin", live);
  for (size_t i = 0; i < deleted.size(); ++i) content.Delete("/d" + std::to_string(i) + ".bin");
  // New small files take the freed records (their data stays inside them), so nothing in the
  // file system still points at the deleted files' clusters.
  content.Remount();
  for (size_t i = 0; i < deleted.size(); ++i) content.File("/n" + std::to_string(i) + ".txt", "small");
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
  for (const RecoveredFileReport& r : got.report) EXPECT_EQ(r.state, RecoveredState::kDone) << r.name;
  const CRawBuildCounts counts = nvk::raw::GetBuildCountsTotal();
  EXPECT_EQ(counts.kept, deleted.size()) << counts.Format();
  EXPECT_EQ(counts.usedLeftOut, 1u) << counts.Format();
}

}  // namespace
