// Deleted files whose clusters the volume has given to newer files: both scans list them, and
// recovering them never writes another file's bytes under their names as done. What $Bitmap marks
// used is missing (the file is partial); a deleted file whose clusters are all still free comes
// back whole and done. When the newer files are deleted too, their clusters are free again and
// named by two deleted records: the newer record's file is whole and done, the older one's is
// partial there.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/filter/FileTypeFilter.h"
#include "model/nodes/FileNode.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanInterfaces.h"
#include "storage/DiskDevice.h"
#include "storage/PartitionDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/ntfs/DeletedScanSupport.h"
#include "tests/ntfs/NtfsScanSupport.h"

namespace nvk::test {
namespace {

using namespace nvk::test::ntfs;

// 300 small files in a folder, compressed ones in another, a resident one and a sparse one; both
// folders removed, then newer files written into the freed clusters (and removed in turn when
// deleteNewer).
Content ReusedContent(bool deleteNewer) {
  Content c;
  uint64_t x = 88172645463325252ull;
  auto next = [&x](uint64_t span) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % span;
  };
  c.Dir("/old");
  for (int i = 0; i < 300; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/old/f%03d.bin", i);
    c.File(name, SeededBytes(100 + i, 4096 + next(36 * 1024)));
  }
  c.File("/old/tiny.txt", "resident bytes");
  c.WriteAt("/old/sparse.bin", 512 * 1024, SeededBytes(7, 20000));
  c.Dir("/packed").Compress("/packed");
  for (int i = 0; i < 24; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/packed/t%02d.txt", i);
    c.File(name, TextBytes(600 + i, 8192 + next(60 * 1024)));
  }
  c.Delete("/old").Delete("/packed");
  c.Dir("/new");
  for (int i = 0; i < 30; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/new/n%02d.bin", i);
    c.File(name, SeededBytes(900 + i, 20 * 1024 + next(180 * 1024)));
  }
  if (deleteNewer) c.Delete("/new");
  return c;
}

const KitImage& ReusedVolume(bool deleteNewer) {
  static const KitImage kept = [] {
    NtfsOptions o;
    o.sizeBytes = 64 * kMiB;
    o.clusterSize = 4096;
    o.label = "REUSED";
    return MakeNtfs(o, ReusedContent(false));
  }();
  static const KitImage deleted = [] {
    NtfsOptions o;
    o.sizeBytes = 64 * kMiB;
    o.clusterSize = 4096;
    o.label = "REUSED";
    return MakeNtfs(o, ReusedContent(true));
  }();
  return deleteNewer ? deleted : kept;
}

CRecoveryFilter* AllFiles() {
  static CRecoveryFilter* filter = [] {
    auto* f = new CRecoveryFilter();
    f->SetFlag(127);
    return f;
  }();
  return filter;
}

// What recovering the tree under root gave for the volume's deleted files.
struct Tally {
  size_t exactDone = 0;
  size_t partial = 0;
  std::vector<std::string> lies;          // done, with bytes other than the file's
  std::vector<std::string> exactPartial;  // the file's own bytes, yet called partial
};

Tally Recover(IStorageDevice* device, CFileNode* root, const Manifest& manifest) {
  std::map<std::string, CFileNode*> paths;
  CollectPaths(root, "", &paths, true);
  TempDir out;
  CRecoverJob job;
  char folder[4096] = {};
  job.RecoverFolder(nullptr, device, root, out.path().c_str(), folder, sizeof folder);
  // By name: the newer folder took the removed folder's record, so its files are lost files
  // (every name is used once).
  std::map<std::string, const ManifestEntry*> byName;
  for (const ManifestEntry& e : manifest.entries) {
    if (!e.directory) byName[e.path.substr(e.path.rfind('/') + 1)] = &e;
  }
  Tally t;
  for (const RecoveredFileReport& r : job.report) {
    const auto it = byName.find(r.name);
    if (it == byName.end() || r.path.empty()) continue;
    const ManifestEntry* e = it->second;
    const bool exact = Sha256File(r.path) == e->sha256;
    const bool done = r.state == RecoveredState::kDone;
    if (!e->deleted) {
      // The newer files are whole wherever they are listed.
      EXPECT_TRUE(done && exact) << e->path;
      continue;
    }
    if (done && !exact) t.lies.push_back(e->path);
    if (!done && exact) t.exactPartial.push_back(e->path);
    if (done && exact) ++t.exactDone;
    if (r.state == RecoveredState::kPartial) ++t.partial;
  }
  return t;
}

void ExpectNoLies(const Tally& t, const char* scan, bool deleteNewer) {
  EXPECT_TRUE(t.lies.empty()) << scan << ": " << t.lies.size()
                              << " files done with other bytes, first " << t.lies.front();
  EXPECT_TRUE(t.exactPartial.empty())
      << scan << ": " << t.exactPartial.size() << " exact files called partial, first "
      << t.exactPartial.front();
  // The newer files took some of the clusters, and most stayed free; deleted newer files are
  // whole themselves.
  EXPECT_GT(t.partial, 20u) << scan;
  EXPECT_GT(t.exactDone, deleteNewer ? 150u : 120u) << scan;
}

// Whether the newer files are deleted too.
class DeletedReused : public ::testing::TestWithParam<bool> {};

TEST_P(DeletedReused, DeletedScanCallsClustersInUseMissing) {
  const KitImage& kit = ReusedVolume(GetParam());
  CDiskDevice disk(kit.path);
  ASSERT_TRUE(disk.IsOpen());
  DeletedScan scan;
  RunDeletedScan(&disk, &scan);
  ASSERT_EQ(scan.result, 0u);
  ASSERT_NE(scan.tree.root, nullptr);
  ExpectNoLies(Recover(&disk, scan.tree.root, kit.manifest), "deleted-file scan", GetParam());
}

TEST_P(DeletedReused, CompleteScanCallsClustersInUseMissing) {
  const KitImage& kit = ReusedVolume(GetParam());
  CDiskDevice disk(kit.path);
  ASSERT_TRUE(disk.IsOpen());
  IRecoveryController* controller = CreateRecoveryController(1);
  ASSERT_NE(controller, nullptr);
  ASSERT_EQ(controller->Init(AllFiles()), 1u);
  RootsTree tree;
  QuietProgress progress;
  ASSERT_EQ(controller->Run(&disk, &progress, &tree, "disk", 0), 0u);
  CFileSystemNode* root = NtfsRootAt(tree.roots, 0);
  ASSERT_NE(root, nullptr);
  ExpectNoLies(Recover(&disk, root, kit.manifest), "complete scan", GetParam());
  controller->Release();
}

// The volume read through a window that runs past its partition's extent (a volume formatted
// larger than its partition, read to its own claim; the next partition's volume may have written
// there since, and the deleted-file scan holds no map of it). The extent is put among the deleted
// files' clusters, so that some of them, compressed ones among them, reach past it. No run of any
// file reads past the extent as the file's own: those clusters are read and counted missing, or
// end a compressed file's list, and no file reaching there is recovered done.
TEST(DeletedReusedPastExtent, ClustersPastThePartitionsExtentAreNeverAFilesOwn) {
  const KitImage& kit = ReusedVolume(true);
  CDiskDevice disk(kit.path);
  ASSERT_TRUE(disk.IsOpen());
  constexpr uint64_t kClusterSectors = 4096 / 512;

  // Where the deleted files lie, from a scan of the whole volume.
  DeletedScan whole;
  RunDeletedScan(&disk, &whole);
  ASSERT_EQ(whole.result, 0u);
  std::vector<uint64_t> firsts;
  std::map<std::string, uint64_t> reach;  // the clusters each file's runs reach
  for (const auto& [path, node] : whole.paths) {
    std::unique_ptr<IDataRunList> runs(node->GetProperties()->GetDataRunList());
    if (!runs || runs->IsResident()) continue;
    bool first = true;
    for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
      if (r->start < 0 || r->length <= 0) continue;
      if (first && (node->GetProperties()->GetState() & kStateDeleted) != 0)
        firsts.push_back(static_cast<uint64_t>(r->start));
      first = false;
      reach[path] = std::max(reach[path], static_cast<uint64_t>(r->start + r->length));
    }
  }
  ASSERT_GT(firsts.size(), 100u);
  std::sort(firsts.begin(), firsts.end());
  const uint64_t extent = firsts[firsts.size() / 2];

  CBasicPartitionDevice window(&disk, 0, disk.GetTotalSectors(), extent * kClusterSectors);
  DeletedScan cut;
  RunDeletedScan(&window, &cut);
  ASSERT_EQ(cut.result, 0u);
  std::set<std::string> past;  // files with clusters past the extent
  size_t compressedPast = 0;
  for (const auto& [path, node] : cut.paths) {
    if (const auto it = reach.find(path); it != reach.end() && it->second > extent) {
      past.insert(path.substr(path.rfind('/') + 1));
      compressedPast += (node->GetProperties()->GetAttributes() & kAttrCompressed) != 0 ? 1 : 0;
    }
    std::unique_ptr<IDataRunList> runs(node->GetProperties()->GetDataRunList());
    if (!runs || runs->IsResident()) continue;
    for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
      if (r->start >= 0) {
        EXPECT_LE(static_cast<uint64_t>(r->start + r->length), extent) << path;
      }
    }
  }
  EXPECT_GT(past.size(), 50u);
  EXPECT_GT(compressedPast, 0u);

  TempDir out;
  CRecoverJob job;
  char folder[4096] = {};
  job.RecoverFolder(nullptr, &window, cut.tree.root, out.path().c_str(), folder, sizeof folder);
  size_t seen = 0;
  for (const RecoveredFileReport& r : job.report) {
    if (past.count(r.name) == 0) continue;
    ++seen;
    EXPECT_NE(r.state, RecoveredState::kDone) << r.name;
  }
  EXPECT_EQ(seen, past.size());
}

INSTANTIATE_TEST_SUITE_P(Newer, DeletedReused, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "NewerDeleted" : "NewerKept";
                         });

}  // namespace
}  // namespace nvk::test
