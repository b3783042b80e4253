// Deleted exFAT files as the exfat-fuse driver leaves them: chains zeroed, folders shrunk, freed
// clusters handed to later files. Both scans give back each file whose bytes are still there
// byte-exact, and never report done a file whose bytes differ from what was written.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "model/recover/RecoverJob.h"
#include "storage/DiskDevice.h"
#include "tests/fat_ext/exfat/ExfatCompleteSupport.h"
#include "tests/fat_ext/exfat/ExfatTestSupport.h"
#include "tests/fixtures/OverlayDevice.h"
#include "tests/fixtures/ScopedTz.h"

namespace nvk::test::exfat {
namespace {

constexpr uint32_t kCluster = 4096;

std::string GoneName(int i) { return "/gone/file_number_" + std::to_string(i) + ".dat"; }

// A 2.5 MB chained file, fragments around live files, a deleted folder of 60 files that spans
// two clusters with the data of its first 32 files between them, and freed clusters taken again.
KitImage UntidyVolume() {
  Content c;
  // Grown in turns: x.bin's clusters interleave with y.bin's.
  c.File("/chain/x.bin", "").File("/chain/y.bin", "");
  for (int turn = 0; turn < 5; ++turn) {
    c.Append("/chain/x.bin", SeededBytes(600 + turn, 512 * 1024 + 3));
    c.Append("/chain/y.bin", SeededBytes(610 + turn, 64 * 1024 + 1));
  }
  c.File("/chain/keep", "k").Kind("/chain/x.bin", "chained");
  // Written in turns, every other one deleted, the holes refilled by larger files (chained
  // around the live ones), two of those deleted.
  c.Dir("/frag");
  for (int i = 0; i < 12; ++i) {
    c.File("/frag/a" + std::to_string(i), SeededBytes(200 + i, (i % 3 + 1) * kCluster + 100 * i + 7));
  }
  for (int i = 1; i < 12; i += 2) c.Delete("/frag/a" + std::to_string(i));
  for (int j = 0; j < 4; ++j) c.File("/frag/b" + std::to_string(j), SeededBytes(300 + j, 5 * kCluster + 33 * j));
  c.File("/frag/keep", "k");
  c.Dir("/gone");
  for (int i = 1; i <= 60; ++i) c.File(GoneName(i), SeededBytes(400 + i, 3000 + 97 * i));
  // Freed clusters taken again by a later file.
  c.Delete("/frag/b1");
  c.File("/late/l1.bin", SeededBytes(700, 40 * kCluster + 5));
  c.File("/after.txt", "after");
  // Nothing is written after these: their entries and clusters stay as the driver left them.
  c.Delete("/frag/b3");
  c.Delete("/gone");
  c.Delete("/chain/x.bin");
  ExfatOptions o;
  o.sizeBytes = 32 * kMiB;
  o.label = "UNTIDY";
  o.extraArgs = {"-c", std::to_string(kCluster)};
  return MakeExfat(o, c);
}

// Deleted files whose first cluster a live file holds now, by the driver's own layout.
std::set<std::string> OverwrittenFiles(const std::vector<ExfatSetDump>& sets) {
  std::set<uint32_t> live;
  for (const ExfatSetDump& s : sets) {
    if (s.inUse) live.insert(s.clusters.begin(), s.clusters.end());
  }
  std::set<std::string> out;
  for (const ExfatSetDump& s : sets) {
    if (!s.inUse && !s.directory && s.firstCluster >= 2 && live.count(s.firstCluster) != 0) out.insert(s.path);
  }
  return out;
}

struct Outcome {
  std::map<std::string, const RecoveredFileReport*> byPath;  // volume path -> report
  size_t done = 0;
};

// Checks every report against the manifest: done only with the written bytes, overwritten ones
// partial with bytes missing.
void CheckReports(const KitImage& kit, const CRecoverJob& job,
                  const std::set<std::string>& overwritten, Outcome* out) {
  for (const RecoveredFileReport& r : job.report) {
    if (r.path.empty() || r.path.rfind(job.madeFolder, 0) != 0) continue;
    const std::string path = r.path.substr(job.madeFolder.size());
    const ManifestEntry* e = nullptr;
    for (const ManifestEntry& m : kit.manifest.entries) {
      if (m.path == path && m.deleted) e = &m;
    }
    if (e == nullptr) continue;
    SCOPED_TRACE(path);
    out->byPath[path] = &r;
    if (r.state == RecoveredState::kDone) {
      ++out->done;
      EXPECT_EQ(Sha256File(r.path), e->sha256) << "reported done with other bytes";
    }
    if (overwritten.count(path) != 0) {
      EXPECT_EQ(r.state, RecoveredState::kPartial);
      EXPECT_GT(r.missingBytes, 0u);
    }
  }
}

void ExpectWholeFiles(const KitImage& kit, const Outcome& got) {
  std::vector<std::string> whole{"/chain/x.bin"};
  for (int i = 1; i <= 60; ++i) whole.push_back(GoneName(i));
  for (const std::string& path : whole) {
    SCOPED_TRACE(path);
    auto it = got.byPath.find(path);
    ASSERT_NE(it, got.byPath.end()) << "not recovered under its folder";
    EXPECT_EQ(it->second->state, RecoveredState::kDone) << it->second->reason;
    EXPECT_EQ(Sha256File(it->second->path), kit.manifest.Get(path).sha256);
  }
}

class ExfatDeletedReads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kit = new KitImage(UntidyVolume());
    sets = new std::vector<ExfatSetDump>(DumpExfatSets(kit->path));
  }
  static void TearDownTestSuite() {
    delete kit;
    delete sets;
  }
  static KitImage* kit;
  static std::vector<ExfatSetDump>* sets;
};
KitImage* ExfatDeletedReads::kit = nullptr;
std::vector<ExfatSetDump>* ExfatDeletedReads::sets = nullptr;

TEST_F(ExfatDeletedReads, TheDriverLeftWhatTheCasesNeed) {
  const ExfatSetDump* x = FindExfatSet(*sets, "/chain/x.bin");
  const ExfatSetDump* gone = FindExfatSet(*sets, "/gone");
  ASSERT_TRUE(x && gone);
  EXPECT_FALSE(x->noFatChain) << "a chained file";
  ASSERT_FALSE(x->fat.empty());
  EXPECT_EQ(x->fat[0], 0u) << "its chain zeroed";
  EXPECT_LE(gone->dataLength, kCluster) << "the deleted folder shrunk to its first cluster";
  EXPECT_FALSE(OverwrittenFiles(*sets).empty()) << "a deleted file whose first cluster a later file took";
}

TEST_F(ExfatDeletedReads, DeletedFileScanGivesBackWhatIsThereAndNothingElseAsDone) {
  ScopedTz tz("UTC");
  CDiskDevice device(kit->path, 512);
  ASSERT_TRUE(device.IsOpen());
  auto scan = fat::RunDeletedScan(&device, kFsEXFAT);
  ASSERT_EQ(scan->result, 0u);
  ASSERT_EQ(scan->tree.roots.size(), 1u);
  SCOPED_TRACE("listed: " + scan->Listing());
  auto* search = static_cast<CExFatQuickSearch*>(scan->controller->GetQuickSearch());
  EXPECT_TRUE(search->GetStats().allocationBitmap);
  EXPECT_GE(search->GetStats().deletedFolderClusters, 1u) << "the folder's second cluster was found";
  for (int i = 1; i <= 60; ++i) EXPECT_EQ(scan->byPath.count(GoneName(i)), 1u) << GoneName(i);

  const auto recovered = RecoverListed(&device, *scan);
  Outcome got;
  CheckReports(*kit, recovered->job, OverwrittenFiles(*sets), &got);
  ExpectWholeFiles(*kit, got);
  EXPECT_GE(search->GetPartition().DeletedStats().readOverFree, 1u);
  EXPECT_GE(search->GetPartition().DeletedStats().overwritten, 1u);
}

TEST_F(ExfatDeletedReads, CompleteSearchGivesBackTheSameAndKeepsTheFolderWhole) {
  CDiskDevice disk(kit->path, 512);
  ASSERT_TRUE(disk.IsOpen());
  auto run = exfatc::RunDirect(&disk);
  const std::vector<uint8_t> boot = [&] {
    std::vector<uint8_t> b(512);
    disk.ReadSectors(b.data(), 0, 1);
    return b;
  }();
  const ExfatGeometry g(boot);
  CExFatPartitionEx* hit = exfatc::FoundVolume(*run->search, g.heap, g.spc);
  ASSERT_NE(hit, nullptr);
  const auto tree = exfatc::VolumeTree(*run, hit);
  std::set<std::string> paths;
  for (const exfatc::TreeFile& f : tree) paths.insert(f.path);
  for (int i = 1; i <= 60; ++i) EXPECT_EQ(paths.count(GoneName(i)), 1u) << GoneName(i) << " not in its folder";

  const auto recovered = exfatc::RecoverVolume(&disk, *run, hit);
  Outcome got;
  CheckReports(*kit, recovered->job, OverwrittenFiles(*sets), &got);
  ExpectWholeFiles(*kit, got);
}

// The lost-files view the search shows while it runs: a file is laid out when the user previews
// or recovers it in a pause, by the rule the finished search goes by (the volume's allocation
// bitmap), not as one run from its first cluster.
TEST_F(ExfatDeletedReads, LostFilesViewInAPauseGoesByTheSameRule) {
  CDiskDevice disk(kit->path, 512);
  ASSERT_TRUE(disk.IsOpen());
  auto run = exfatc::RunDirect(&disk, 8192, /*end*/ false);
  std::vector<uint8_t> boot(512);
  ASSERT_EQ(disk.ReadSectors(boot.data(), 0, 1), 1);
  const ExfatGeometry g(boot);
  std::vector<CSearchedPartitionInfo*> candidates;
  run->search->GetSearchedPartitions(&candidates);
  CSearchedPartitionInfo* p = nullptr;
  for (CSearchedPartitionInfo* c : candidates) {
    if (c->u64StartSector == g.heap && c->dwSectorsPerCluster == g.spc) p = c;
  }
  ASSERT_NE(p, nullptr);

  CFileSystemNode* root = CFileSystemNode::Create();
  std::unique_ptr<CFileNode, void (*)(CFileNode*)> rootGuard(root, CFileNode::DeleteNode);
  auto* rootProps = new CExFatFileProperties();
  rootProps->SetName("EXFAT");
  rootProps->SetAttributes(kExFatAttrDirectory);
  root->SetProperties(rootProps);
  root->SetFileSystemInfo(static_cast<int64_t>(p->u64StartSector), p->dwSectorsPerCluster);
  root->SetFileSystemType(kFsEXFAT);
  root->SetSelectState(kSelected);
  std::set<std::string> listed;
  for (CFileNode* n : run->builder->found) {
    IFileProperties* props = n->GetProperties();
    if ((props->GetState() & kStateDeleted) == 0 || (props->GetAttributes() & kAttrDirectory) != 0)
      continue;
    EXPECT_EQ(p->LoadFileProperties(n), 1);
    listed.insert(props->GetName());
    root->AddChild(n);
    n->SetSelectState(kSelected);
  }
  ASSERT_EQ(listed.count("x.bin"), 1u);
  const auto recovered = RecoverSelected(&disk, root);
  const CRecoverJob& job = recovered->job;
  // The view is flat: the deleted files go by their names, which are unique on this volume.
  std::set<std::string> overwritten;
  for (const std::string& path : OverwrittenFiles(*sets))
    overwritten.insert(path.substr(path.rfind('/') + 1));
  ASSERT_FALSE(overwritten.empty());
  std::map<std::string, const RecoveredFileReport*> byName;
  for (const RecoveredFileReport& r : job.report) {
    const ManifestEntry* e = nullptr;
    for (const ManifestEntry& m : kit->manifest.entries) {
      if (m.deleted && !m.directory && m.path.substr(m.path.rfind('/') + 1) == r.name) e = &m;
    }
    if (e == nullptr) continue;
    SCOPED_TRACE(e->path);
    byName[r.name] = &r;
    if (r.state == RecoveredState::kDone) {
      EXPECT_EQ(Sha256File(r.path), e->sha256) << "reported done with other bytes";
    }
    if (overwritten.count(r.name) != 0) {
      EXPECT_EQ(r.state, RecoveredState::kPartial);
      EXPECT_GT(r.missingBytes, 0u);
    }
  }
  // The 2.5 MB chained file whose chain the driver zeroed, and the deleted folder's files.
  std::vector<std::string> whole{"x.bin"};
  for (int i = 1; i <= 60; ++i) whole.push_back("file_number_" + std::to_string(i) + ".dat");
  for (const std::string& name : whole) {
    SCOPED_TRACE(name);
    auto it = byName.find(name);
    ASSERT_NE(it, byName.end());
    EXPECT_EQ(it->second->state, RecoveredState::kDone) << it->second->reason;
  }
  for (const std::string& name : overwritten) EXPECT_EQ(byName.count(name), 1u) << name;
  run->search->EndSearch();
}

// One damaged entry set costs that set only, in both scans.
TEST_F(ExfatDeletedReads, ADamagedEntrySetIsSkippedAndTheWalkGoesOn) {
  ScopedTz tz("UTC");
  const std::vector<uint8_t> image = fat::ReadImage(kit->path);
  const ExfatGeometry g(image);
  const std::vector<ImageSet> walked = WalkImageSets(image);
  auto setOf = [&](const std::string& path) {
    for (const ImageSet& s : walked) {
      if (s.path == path) return s;
    }
    throw KitError("no set " + path);
  };
  // The root's first file entry set, and a live file of a live folder.
  uint64_t rootFirst = UINT64_MAX;
  std::string rootFirstPath;
  for (const ImageSet& s : walked) {
    if (s.path.find('/', 1) == std::string::npos && s.offset < rootFirst) {
      rootFirst = s.offset;
      rootFirstPath = s.path;
    }
  }
  const ImageSet keep = setOf("/frag/keep");
  struct Row {
    const char* what;
    uint64_t at;            // byte of the image changed
    std::vector<uint8_t> bytes;
    std::string lost;       // the set that is lost (with what lies below it)
  };
  const Row rows[] = {
      {"SecondaryCount 255 in the root's first set", rootFirst + 1, {255}, rootFirstPath},
      {"stream DataLength 2^40 in a live folder", keep.offset + 32 + 24, {0, 0, 0, 0, 0, 1, 0, 0}, "/frag/keep"},
  };
  ASSERT_EQ(rootFirstPath, "/chain");
  auto below = [](const std::string& path, const std::string& lost) { return path.rfind(lost + "/", 0) == 0; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    CDiskDevice disk(kit->path, 512);
    ASSERT_TRUE(disk.IsOpen());
    OverlayDevice device(&disk);
    for (size_t i = 0; i < row.bytes.size(); ++i) device.Sector(static_cast<int64_t>((row.at + i) / 512))[(row.at + i) % 512] = row.bytes[i];

    auto scan = fat::RunDeletedScan(&device, kFsEXFAT);
    ASSERT_EQ(scan->result, 0u);
    SCOPED_TRACE("listed: " + scan->Listing());
    const auto* search = static_cast<CExFatQuickSearch*>(scan->controller->GetQuickSearch());
    EXPECT_GE(search->GetSkipped().Total(), 1u);
    EXPECT_EQ(scan->byPath.count(row.lost), 0u);
    // Every deleted file of every folder still listed.
    for (const char* path : {"/frag/a11", "/frag/b3", "/chain/x.bin", "/gone/file_number_1.dat", "/gone/file_number_60.dat"}) {
      if (!below(path, row.lost)) {
        EXPECT_EQ(scan->byPath.count(path), 1u) << path;
      }
    }

    auto run = exfatc::RunDirect(&device);
    CExFatPartitionEx* hit = exfatc::FoundVolume(*run->search, g.heap, g.spc);
    ASSERT_NE(hit, nullptr);
    EXPECT_GE(run->search->GetCollectorForTest().SkippedEntries(), 1u);
    std::set<std::string> paths;
    for (const exfatc::TreeFile& f : exfatc::VolumeTree(*run, hit)) paths.insert(f.path);
    for (const char* path : {"/frag/a11", "/frag/b3", "/chain/x.bin", "/gone/file_number_1.dat", "/late/l1.bin", "/after.txt"}) {
      if (!below(path, row.lost)) {
        EXPECT_EQ(paths.count(path), 1u) << path;
      }
    }
  }
}

}  // namespace
}  // namespace nvk::test::exfat
