// Deleted files whose clusters the volume has given to newer files: both scans list them, and
// recovering them never writes another file's bytes under their names as done. What $Bitmap marks
// used is missing (the file is partial); a deleted file whose clusters are all still free comes
// back whole and done. When the newer files are deleted too, their clusters are free again and
// named by two deleted records: the newer record's file is whole and done, the older one's is
// partial there. When the newer file's record went to a file newer still, nothing names its
// clusters but that record's sequence tells of it: the older files are read partial.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/filter/FileTypeFilter.h"
#include "model/nodes/FileNode.h"
#include "model/recover/RecoverJob.h"
#include "model/recover/RecoveryWriter.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/ScanOptions.h"
#include "platform/TargetFiles.h"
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

std::string PausedName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "/keep/f%02d.bin", i);
  return name;
}

// Pauses the complete scan's walk once, before its last chunk (the volume's records and its
// $Bitmap lie before it), and runs onPause while the worker waits there: what the user may do
// with the files listed so far.
class PauseBeforeLastChunk : public IProgress {
 public:
  explicit PauseBeforeLastChunk(std::function<void()> f) : onPause(std::move(f)) {}
  int OnProgress(const CScanProgress* p) override {
    // The walk reports each chunk it finished, out of chunks + 1.
    if (p != nullptr && p->nStage == kScanStageRunning && p->u64Total > 2 &&
        ++chunksDone == p->u64Total - 2) {
      armed = true;
    }
    return 1;
  }
  int WaitIfPaused() override {
    if (armed) {
      armed = false;
      paused = true;
      onPause();
      paused = false;
      ++pauses;
    }
    return 1;
  }
  uint32_t GetState() override { return paused ? 2 : 1; }
  int pauses = 0;

 private:
  std::function<void()> onPause;
  uint64_t chunksDone = 0;
  bool armed = false;
  bool paused = false;
};

// Every file under the NTFS roots the browser shows, by name.
void CollectFilesByName(CFileNode* node, std::map<std::string, CFileNode*>* out) {
  for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    IFileProperties* props = c->GetProperties();
    if (props != nullptr && props->GetName() != nullptr &&
        (props->GetAttributes() & kAttrDirectory) == 0)
      (*out)[props->GetName()] = c;
    CollectFilesByName(c, out);
  }
}

// A live folder of 40 files: the odd ones deleted, then a file that takes all free space (their
// clusters included), then every fourth one deleted too, whose clusters stay free. The volume lies
// in a disk with room after it, so that a pause before the walk's last chunk finds all of it read.
const KitImage& PausedVolumeDisk() {
  static const KitImage disk = [] {
    Content c;
    for (int i = 0; i < 40; ++i) c.File(PausedName(i), SeededBytes(3000 + i, 20 * 1024 + 1024 * i));
    for (int i = 1; i < 40; i += 2) c.Delete(PausedName(i));
    c.FillFree("/filler");
    for (int i = 0; i < 40; i += 4) c.Delete(PausedName(i));
    NtfsOptions o;
    o.sizeBytes = 16 * kMiB;
    o.clusterSize = 4096;
    o.label = "PAUSED";
    const KitImage volume = MakeNtfs(o, c);
    DiskOptions d;
    d.sizeBytes = 24 * kMiB;
    d.sfdiskScript = "label: dos\nstart=2048, size=32768, type=7\n";
    d.volumes = {{kStart, volume.path}};
    KitImage made = MakeDisk(d);
    made.manifest = volume.manifest;
    return made;
  }();
  return disk;
}

struct Written {
  RecoveredState state = RecoveredState::kFailed;
  std::string reason;
  bool exact = false;  // the file's own bytes
};

// Runs the complete scan over the disk, pausing it once before its last chunk, and writes every
// file of the manifest (the newer file aside) that the browser lists then, as a file picked
// during the pause is written: the recovery writer asks the scan's controller where it lies.
// What each gave, by manifest path.
std::map<std::string, Written> RecoverDuringPause(const KitImage& kit) {
  std::map<std::string, Written> written;
  CDiskDevice disk(kit.path);
  EXPECT_TRUE(disk.IsOpen());
  IRecoveryController* controller = CreateRecoveryController(1);
  if (controller == nullptr || controller->Init(AllFiles()) != 1) {
    ADD_FAILURE() << "no complete scan";
    return written;
  }
  RootsTree tree;
  TempDir out;
  PauseBeforeLastChunk progress([&] {
    std::map<std::string, CFileNode*> files;
    for (CFileNode* r : tree.roots) {
      if (r->GetFileSystemType() == kFsNTFS) CollectFilesByName(r, &files);
    }
    nvk::platform::TargetDir dir;
    ASSERT_EQ(dir.OpenPath(out.path(), true), 0);
    for (const ManifestEntry& e : kit.manifest.entries) {
      const auto it = files.find(e.path.substr(e.path.rfind('/') + 1));
      if (e.directory || e.path == "/filler" || it == files.end()) continue;
      nvk::platform::TargetFile file;
      const std::string target = "f" + std::to_string(written.size());
      ASSERT_EQ(dir.CreateFile(target, &file), 0);
      CRecoveryWriter writer(nullptr, &disk);
      writer.controller = controller;
      RecoveredFileReport entry;
      writer.WriteFile(it->second, file, entry);
      written[e.path] = {entry.state, entry.reason,
                         Sha256File(out.path() + "/" + target) == e.sha256};
    }
  });
  EXPECT_EQ(controller->Run(&disk, &progress, &tree, "disk", 0), 0u);
  EXPECT_EQ(progress.pauses, 1);
  controller->Release();
  return written;
}

// Files picked while the complete scan is paused are written by the same rules as once it has
// ended: the walk lists a deleted file from its record alone, before any volume is judged, and its
// record still names the clusters the newer file took. Written from those runs it would carry the
// newer file's bytes under its name and be called done. Read again for the volume it lies in, the
// clusters in use are missing, and the deleted files whose clusters stayed free are still whole
// and done. Where the walk has not read the volume's $Bitmap record, nothing tells whose the
// clusters are now: every deleted file is written whole, and none is called done.
TEST(DeletedReusedPaused, FilesPickedDuringAPauseAreJudgedAsTheEndedScanJudgesThem) {
  const KitImage& kit = PausedVolumeDisk();
  const uint64_t fillerRecord = kit.manifest.Get("/filler").record;
  struct Row {
    const char* what;
    uint32_t bitmapRecords;  // the scan option that reads the $Bitmap's place from its record
  } rows[] = {{"the walk read the $Bitmap record", 1}, {"the walk left the $Bitmap record out", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    GetScanOptions()->bNTFSBitmapRecords = row.bitmapRecords;
    const std::map<std::string, Written> written = RecoverDuringPause(kit);
    GetScanOptions()->bNTFSBitmapRecords = 1;
    size_t overwritten = 0;
    for (int i = 0; i < 40; ++i) {
      const std::string path = PausedName(i);
      SCOPED_TRACE(path);
      const auto found = written.find(path);
      // The newer file may have taken a freed record: that file's name is gone with it.
      if (found == written.end()) {
        EXPECT_EQ(kit.manifest.Get(path).record, fillerRecord) << "not listed during the pause";
        continue;
      }
      const Written& w = found->second;
      const std::string said = std::string(RecoveredStateName(w.state)) + " " + w.reason;
      if (i % 2 == 1) {
        // The newer file holds its clusters: never done.
        EXPECT_EQ(w.state, RecoveredState::kPartial) << said;
        ++overwritten;
      } else if (i % 4 == 2 || row.bitmapRecords != 0) {
        // Live, or deleted after the newer file was written: its own bytes, done.
        EXPECT_EQ(w.state, RecoveredState::kDone) << said;
        EXPECT_TRUE(w.exact);
      } else {
        EXPECT_EQ(w.state, RecoveredState::kPartial) << said;
        EXPECT_EQ(w.reason, "other files may have been written over its clusters");
        EXPECT_TRUE(w.exact);
      }
    }
    EXPECT_GE(overwritten, 19u);
  }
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

// A folder of 40 files of two clusters, removed; after a remount (ntfs-3g hands out clusters and
// records from the low end again) a large file takes the first half of their clusters and the
// lowest free records, and is removed; after another remount a folder takes its record again and
// holds one resident file. The old files past the few records reused keep their records, their
// folder's record another folder's now: the first half of them lie under the large file's bytes,
// which no record names any more and the $Bitmap calls free, the rest are whole. Only the new
// folder's record, in its sequence number, tells of the large file's life.
constexpr int kForgottenOld = 40;

const KitImage& ForgottenVolume() {
  static const KitImage kit = [] {
    Content c;
    c.Dir("/old");
    for (int i = 0; i < kForgottenOld; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/old/o%02d.bin", i);
      c.File(name, SeededBytes(500 + i, 8000));
    }
    c.Delete("/old").Remount();
    c.Dir("/mid");
    c.File("/mid/large.bin", SeededBytes(77, 36 * 4096));
    c.File("/mid/small.txt", "a file that stays");
    c.Delete("/mid/large.bin").Remount();
    c.Dir("/new");
    c.File("/new/tiny.txt", "resident");
    NtfsOptions o;
    o.sizeBytes = 16 * kMiB;
    o.clusterSize = 4096;
    o.label = "FORGOT";
    return MakeNtfs(o, c);
  }();
  return kit;
}

// What recovering the tree under root gave for the old files (lost files, by name).
struct OldTally {
  std::vector<std::string> lies;  // done, with bytes other than the file's
  size_t overwritten = 0;         // partial, with other bytes (the large file's)
  size_t whole = 0;               // partial, with the file's own bytes
  size_t seen = 0;
};

OldTally RecoverOld(IStorageDevice* device, CFileNode* root, const Manifest& manifest) {
  std::map<std::string, CFileNode*> paths;
  CollectPaths(root, "", &paths, true);
  TempDir out;
  CRecoverJob job;
  char folder[4096] = {};
  job.RecoverFolder(nullptr, device, root, out.path().c_str(), folder, sizeof folder);
  std::map<std::string, const ManifestEntry*> byName;
  for (const ManifestEntry& e : manifest.entries) {
    if (!e.directory && e.path.rfind("/old/", 0) == 0) byName[e.path.substr(5)] = &e;
  }
  OldTally t;
  for (const RecoveredFileReport& r : job.report) {
    const auto it = byName.find(r.name);
    if (it == byName.end() || r.path.empty()) continue;
    ++t.seen;
    const bool exact = Sha256File(r.path) == it->second->sha256;
    if (r.state == RecoveredState::kDone) {
      if (!exact) t.lies.push_back(it->second->path);
      continue;
    }
    ++(exact ? t.whole : t.overwritten);
  }
  return t;
}

void ExpectNoOldFileDone(const OldTally& t, const char* scan) {
  EXPECT_TRUE(t.lies.empty()) << scan << ": " << t.lies.size()
                              << " old files done with other bytes, first " << t.lies.front();
  // The volume shows the fault: some old files lie under the large file's bytes, others are
  // whole, and every one is read.
  EXPECT_GT(t.overwritten, 5u) << scan;
  EXPECT_GT(t.whole, 5u) << scan;
  EXPECT_EQ(t.seen, t.overwritten + t.whole + t.lies.size()) << scan;
}

TEST(DeletedReusedForgotten, DeletedScanNeverCallsAFileDoneUnderAForgottenFile) {
  const KitImage& kit = ForgottenVolume();
  CDiskDevice disk(kit.path);
  ASSERT_TRUE(disk.IsOpen());
  DeletedScan scan;
  RunDeletedScan(&disk, &scan);
  ASSERT_EQ(scan.result, 0u);
  ASSERT_NE(scan.tree.root, nullptr);
  ExpectNoOldFileDone(RecoverOld(&disk, scan.tree.root, kit.manifest), "deleted-file scan");
}

TEST(DeletedReusedForgotten, CompleteScanNeverCallsAFileDoneUnderAForgottenFile) {
  const KitImage& kit = ForgottenVolume();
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
  ExpectNoOldFileDone(RecoverOld(&disk, root, kit.manifest), "complete scan");
  controller->Release();
}

INSTANTIATE_TEST_SUITE_P(Newer, DeletedReused, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "NewerDeleted" : "NewerKept";
                         });

}  // namespace
}  // namespace nvk::test
