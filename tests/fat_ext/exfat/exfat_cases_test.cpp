// Hand-made cases over a driver-made volume (exfatkit.py patches what no tool makes), and the
// scan's failures, stop and progress.
#include <gtest/gtest.h>

#include <filesystem>

#include "model/recover/RecoverJob.h"
#include "model/scan/RecoveryControllers.h"
#include "storage/DiskDevice.h"
#include "tests/fat_ext/exfat/ExfatTestSupport.h"
#include "tests/fixtures/OverlayDevice.h"
#include "tests/fixtures/ScopedTz.h"

namespace nvk::test::exfat {
namespace {

// Lays out one exFAT volume whose fragmentation is planned file by file, patches a copy of it for
// each case, and runs the deleted-file scan and then recovery over the copy to compare listing,
// states and digests with what the case expects. Further tests put wrapper devices between the
// volume and the scan to refuse reads or change bytes, or drive the search directly with a
// recording progress and tree builder. The cluster size below is shared: the volume is formatted
// with it and the missing-byte check multiplies by it, so the two must stay equal.
constexpr uint32_t kHandCluster = 4096;
const std::string kLongAscii(200, 'c');

// Builds 200 consecutive characters, U+4E00 to U+4EC7, which come to 600 bytes in UTF-8. The count
// equals the length of kLongAscii, so the renamed set needs the same 14 name entries (15
// characters each) and no entry has to be added or removed.
std::string Cjk200() {
  std::u16string units;
  for (int i = 0; i < 200; ++i) units.push_back(static_cast<char16_t>(0x4E00 + i));
  return nvk::utf::Utf16ToUtf8(units);
}

// 1.25 GiB (sparse), so that a 1 GiB DataLength passes the stream check against the device.
KitImage HandBase() {
  Content c;
  c.File("/hc/a", "").File("/hc/b", "");
  // The two files grow in turns so that the first cannot stay contiguous. Each turn adds 4107
  // bytes to a, which ends at 12321 bytes in 4 clusters, while b takes a cluster after a's first
  // two and forces a into a FAT chain.
  for (int turn = 0; turn < 3; ++turn) {
    c.Append("/hc/a", SeededBytes(100 + turn, kHandCluster + 11)).Append("/hc/b", SeededBytes(110 + turn, 900));
  }
  c.File("/hc/keep", "k");
  c.File("/loops/l1", "").File("/loops/l2", "");
  // Each turn adds exactly one cluster to l1, giving the three clusters A, B and C that the loop
  // case needs; l2 takes a cluster after the first turn and so breaks the contiguity.
  for (int turn = 0; turn < 3; ++turn) {
    c.Append("/loops/l1", SeededBytes(120 + turn, kHandCluster)).Append("/loops/l2", SeededBytes(130 + turn, 10));
  }
  c.File("/loops/keep", "k");
  // The blocker takes clusters behind the folder's first one before the folder grows, so its
  // second cluster has to lie elsewhere and be linked through the FAT.
  c.Dir("/dirs/bent").File("/dirs/bent/x", "x").File("/dirs/blocker.bin", SeededBytes(140, 5000));
  // An empty file with a short name takes three 32-byte entries. With x that makes 61 sets, or
  // 5856 bytes, so the set of gone.bin, added next, starts in the folder's second cluster. This is
  // why that file disappears from the listing once the FAT is zeroed.
  for (int i = 0; i < 60; ++i) c.File("/dirs/bent/e" + std::to_string(i), "");
  c.File("/dirs/bent/gone.bin", SeededBytes(141, 3000)).File("/dirs/bent/zz", "z");
  c.Dir("/dirs/other").File("/dirs/other/o.bin", SeededBytes(142, 2000)).File("/dirs/other/keep", "k");
  c.Dir("/sets").File("/sets/s", SeededBytes(150, 100)).File("/sets/after.bin", SeededBytes(151, 100));
  c.File("/sets/keep", "k");
  c.Dir("/unknown").File("/unknown/u.bin", SeededBytes(160, 100)).File("/unknown/keep", "k");
  c.Dir("/names").File("/names/" + kLongAscii, SeededBytes(170, 4000)).File("/names/xx", SeededBytes(171, 50));
  c.File("/names/keep", "k");
  c.Dir("/wide");
  // 100 sets of 96 bytes fill 9600 bytes, so the folder spans three clusters. The files are empty
  // and take no clusters, which lets the folder grow contiguously and keep its NoFatChain flag.
  for (int i = 0; i < 100; ++i) c.File("/wide/e" + std::to_string(i), "");
  c.File("/wide/w1.bin", SeededBytes(180, 3 * kHandCluster + 5)).File("/wide/w2.bin", SeededBytes(181, 77));
  c.File("/zz", "z");
  // Deletions come after the last file is written, so no later file can take the freed clusters.
  // The cases that expect whole recovery depend on this order.
  c.Delete("/dirs/bent/gone.bin")
      .Delete("/dirs/other/o.bin")
      .Delete("/sets/after.bin")
      .Delete("/unknown/u.bin")
      .Delete("/names/" + kLongAscii)
      .Delete("/names/xx");
  ExfatOptions o;
  o.sizeBytes = 1280 * kMiB;
  o.label = "HAND";
  // Must match kHandCluster.
  o.extraArgs = {"-c", "4096"};
  return MakeExfat(o, c);
}

// kAbsent means the path must not be listed, and kListed that it is listed with the deleted state,
// with no check of recovery. kWhole also requires a finished recovery with a matching digest;
// kPartial requires a partial one whose missing bytes equal what the placed runs leave uncovered.
enum class Want { kAbsent, kListed, kWhole, kPartial };

struct Expect {
  std::string path;
  Want want;
  std::string sha256 = "";  // kWhole: when not the manifest's (renamed files)
  uint64_t runClusters = 0;  // kPartial: clusters the runs cover (0: not checked)
};

// The patch list is built by a function because some operations need cluster numbers or names that
// are known only at run time.
struct HandCase {
  const char* name;
  std::function<std::string(const std::vector<ExfatSetDump>&)> ops;  // JSON array
  std::vector<Expect> expects;
};

// A path missing from the manifest gives an empty string, which equals no SHA-256 digest, so a
// mistyped path fails the comparison.
std::string ShaOf(const KitImage& base, const std::string& path) {
  const ManifestEntry* e = base.manifest.Find(path);
  return e != nullptr ? e->sha256 : "";
}

class RecordingProgress : public IProgress {
 public:
  int OnProgress(const CScanProgress* r) override {
    if (r->nStage == kScanStageRunning) records.emplace_back(r->u64Done, r->u64Total);
    return 1;
  }
  // With stopAfter at 3, the first three calls return 1 and the fourth returns 0, which asks the
  // scan to stop. A negative value never stops, and the short circuit then leaves waits uncounted.
  int WaitIfPaused() override { return stopAfter >= 0 && ++waits > stopAfter ? 0 : 1; }
  uint32_t GetState() override { return 1; }
  std::vector<std::pair<uint64_t, uint64_t>> records;
  int64_t waits = 0;
  int64_t stopAfter = -1;
};

TEST(ExfatHandCases, Table) {
  ScopedTz tz("UTC");
  const KitImage base = HandBase();
  const auto sets = DumpExfatSets(base.path);
  // Throws because the ASSERT macros return without a value and cannot be used in a lambda that
  // returns one.
  auto set = [&](const std::string& path) {
    const ExfatSetDump* s = FindExfatSet(sets, path);
    if (s == nullptr) throw KitError("no set " + path);
    return *s;
  };
  // The driver chooses the layout, so it is checked before any patch relies on it: the chain cases
  // need files and folders linked through the FAT, and the wide folder must be contiguous over
  // three clusters.
  ASSERT_FALSE(set("/hc/a").noFatChain);
  ASSERT_FALSE(set("/loops/l1").noFatChain);
  ASSERT_FALSE(set("/dirs/bent").noFatChain);
  ASSERT_GE(set("/dirs/bent").clusters.size(), 2u);
  ASSERT_TRUE(set("/wide").noFatChain);
  ASSERT_GE(set("/wide").clusters.size(), 3u);
  const std::vector<uint32_t> loop = set("/loops/l1").clusters;
  ASSERT_EQ(loop.size(), 3u);

  const std::vector<HandCase> cases = {
      {"driver-made as it is", [](const auto&) { return "[]"; },
       {{"/dirs/bent/gone.bin", Want::kWhole}, {"/dirs/other/o.bin", Want::kWhole}, {"/sets/after.bin", Want::kWhole},
        {"/unknown/u.bin", Want::kWhole}, {"/names/" + kLongAscii, Want::kWhole}, {"/names/xx", Want::kWhole},
        {"/hc/a", Want::kAbsent}}},
      // Its clusters stay allocated in the volume's bitmap: nothing tells them from a later
      // file's, so none is read and the file is not reported done.
      {"live chained file with its in-use bits cleared, chain kept",
       [](const auto&) { return R"([{"op": "clear-in-use", "path": "/hc/a"}])"; },
       {{"/hc/a", Want::kPartial}, {"/hc/b", Want::kAbsent}}},
      {"chained file looping A-B-C-A with a DataLength of 1 GiB",
       [&](const auto&) {
         // Points the third cluster's FAT entry back at the first. Entry 1 of the set is the
         // stream extension, with DataLength at offset 24 and ValidDataLength at offset 8; both
         // are raised to 1 GiB so that the valid length still agrees with the data length. The
         // checksum is requested with the second change, when both values are in place.
         return "[{\"op\": \"set-fat\", \"cluster\": " + std::to_string(loop[2]) + ", \"value\": " +
                std::to_string(loop[0]) +
                "}, {\"op\": \"set-field\", \"path\": \"/loops/l1\", \"entry\": 1, \"offset\": 24, \"size\": 8, "
                "\"value\": 1073741824}, {\"op\": \"set-field\", \"path\": \"/loops/l1\", \"entry\": 1, \"offset\": 8, "
                "\"size\": 8, \"value\": 1073741824, \"checksum\": true}, "
                "{\"op\": \"clear-in-use\", \"path\": \"/loops/l1\"}]";
       },
       {{"/loops/l1", Want::kPartial}}},
      {"folder chain back to itself", [](const auto&) { return R"([{"op": "chain-to", "path": "/dirs/bent", "to": "/dirs/bent"}])"; },
       {{"/dirs/bent/gone.bin", Want::kWhole}, {"/dirs/other/o.bin", Want::kWhole}, {"/zz", Want::kAbsent}}},
      {"folder chain into another folder's cluster",
       [](const auto&) { return R"([{"op": "chain-to", "path": "/dirs/bent", "to": "/dirs/other"}])"; },
       {{"/dirs/bent/gone.bin", Want::kWhole}, {"/sets/after.bin", Want::kWhole}, {"/names/xx", Want::kWhole}}},
      {"stream entry deleted under a live file entry",
       [](const auto&) { return R"([{"op": "clear-stream-in-use", "path": "/sets/s"}])"; },
       {{"/sets/s", Want::kAbsent}, {"/sets/after.bin", Want::kWhole}}},
      {"folder cluster starting with an unknown entry type",
       [](const auto&) { return R"([{"op": "first-entry-type", "path": "/unknown", "type": 153}])"; },
       {{"/unknown/u.bin", Want::kAbsent}, {"/names/xx", Want::kWhole}}},
      {"200-character CJK name",
       [](const auto&) { return "[{\"op\": \"rename\", \"path\": \"/names/" + kLongAscii + "\", \"name\": \"" + Cjk200() + "\"}]"; },
       {{"/names/" + Cjk200(), Want::kWhole, ShaOf(base, "/names/" + kLongAscii)}}},
      {"a name \"..\"", [](const auto&) { return R"([{"op": "rename", "path": "/names/xx", "name": ".."}])"; },
       {{"/names/..", Want::kWhole, ShaOf(base, "/names/xx")}}},
      // The folder is read whole; its files' clusters stay allocated in the volume's bitmap, so
      // they are listed but not read.
      {"deleted NoFatChain folder of three clusters",
       [](const auto&) { return R"([{"op": "clear-in-use-tree", "path": "/wide"}])"; },
       {{"/wide/e0", Want::kListed}, {"/wide/e99", Want::kListed}, {"/wide/w1.bin", Want::kPartial},
        {"/wide/w2.bin", Want::kPartial}}},
      {"FAT zeroed", [](const auto&) { return R"([{"op": "zero-fat"}, {"op": "clear-in-use", "path": "/hc/a"}])"; },
       {{"/hc/a", Want::kPartial}, {"/dirs/bent/gone.bin", Want::kAbsent}, {"/dirs/other/o.bin", Want::kWhole},
        {"/names/xx", Want::kWhole}}},
  };
  for (const HandCase& hc : cases) {
    SCOPED_TRACE(hc.name);
    // Each case patches the same base, so no damage carries over into the next one. The operations
    // are built from the sets dumped before patching.
    const KitImage image = PatchedExfat(base, hc.name, hc.ops(sets));
    CDiskDevice device(image.path, 512);
    ASSERT_TRUE(device.IsOpen());
    auto scan = fat::RunDeletedScan(&device, kFsEXFAT);
    ASSERT_EQ(scan->result, 0u);
    SCOPED_TRACE("listed: " + scan->Listing());
    ASSERT_EQ(scan->tree.roots.size(), 1u);
    const auto recovered = RecoverListed(&device, *scan);
    const CRecoverJob& job = recovered->job;
    for (const RecoveredFileReport& r : job.report) {
      if (r.path.empty()) continue;
      // Resolving ".." first matters for the file renamed to "..": its unresolved path could begin
      // with the target folder and still lead out of it. The rfind at position 0 is a prefix test.
      const std::string canonical = std::filesystem::weakly_canonical(r.path).string();
      EXPECT_EQ(canonical.rfind(recovered->target.path(), 0), 0u)
          << "written outside the target: " << r.path;
    }
    for (const Expect& e : hc.expects) {
      SCOPED_TRACE(e.path);
      auto found = scan->byPath.find(e.path);
      if (e.want == Want::kAbsent) {
        EXPECT_EQ(found, scan->byPath.end());
        continue;
      }
      ASSERT_NE(found, scan->byPath.end()) << "not listed";
      EXPECT_NE(found->second.node->GetProperties()->GetState() & kStateDeleted, 0);
      if (e.want == Want::kListed) continue;
      const RecoveredFileReport* report = nullptr;
      // A report is matched by node name and by the parent folder appearing in the output path,
      // for example "gone.bin" and "/dirs/bent". The full path is not compared, since the written
      // name may differ from the listed one, as with "..". The last match wins.
      for (const RecoveredFileReport& r : job.report) {
        if (r.name == found->second.node->GetProperties()->GetName() && !r.path.empty() &&
            r.path.find(e.path.substr(0, e.path.rfind('/'))) != std::string::npos) {
          report = &r;
        }
      }
      ASSERT_NE(report, nullptr) << "not recovered";
      if (e.want == Want::kPartial) {
        EXPECT_EQ(report->state, RecoveredState::kPartial);
        // The caller owns the returned list. A null list counts as zero clusters, so the whole
        // size is then expected to be missing.
        std::unique_ptr<IDataRunList> runs(found->second.node->GetProperties()->GetDataRunList());
        uint64_t clusters = 0;
        // Stretches without a place are not read: they count among the missing bytes.
        for (CDataRun* run = runs ? runs->GetFirstRun() : nullptr; run != nullptr; run = runs->GetNextRun())
          if (run->start >= 0) clusters += static_cast<uint64_t>(run->length);
        if (e.runClusters != 0) {
          EXPECT_EQ(clusters, e.runClusters);
        }
        // For a of 12321 bytes with no placed run, all 12321 must be missing; one placed cluster
        // would leave 8225. The unsigned subtraction requires that the placed runs do not exceed
        // the file size.
        EXPECT_EQ(report->missingBytes, found->second.size - clusters * kHandCluster);
        continue;
      }
      EXPECT_EQ(report->state, RecoveredState::kDone);
      EXPECT_EQ(Sha256File(report->path), e.sha256.empty() ? ShaOf(base, e.path) : e.sha256);
    }
  }
}

// A device that fails reads touching chosen sectors.
class FailingDevice : public IStorageDevice {
 public:
  explicit FailingDevice(IStorageDevice* base) : base(base) {}
  // One listed sector inside the half-open range from first to first + count fails the whole
  // request, and nothing is read from the base.
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    for (int64_t s : failing) {
      if (s >= first && s < first + count) return 0;
    }
    return base->ReadSectors(buffer, first, count);
  }
  uint64_t GetTotalSectors() override { return base->GetTotalSectors(); }
  uint32_t GetSectorSize() override { return base->GetSectorSize(); }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }
  // Not owned: the base must outlive this wrapper and be open already, since Open and Close do not
  // reach it.
  IStorageDevice* base;
  std::vector<int64_t> failing;
};

TEST(ExfatHandCases, FailuresGiveACodeAndNothingListed) {
  const KitImage kit = ExfatCaseVolume({"Cluster4K", 4096, 512, 0});
  CDiskDevice disk(kit.path, 512);
  ASSERT_TRUE(disk.IsOpen());
  // The boot sector alone is enough to compute where the root lies.
  const std::string boot = ReadFileBytes(kit.path, 0, 512);
  const ExfatGeometry g(std::vector<uint8_t>(boot.begin(), boot.end()));
  struct Row {
    const char* what;
    std::function<void(OverlayDevice&, FailingDevice&)> damage;
    uint32_t code;
  };
  const Row rows[] = {
      {"invalid boot sector", [](OverlayDevice& o, FailingDevice&) { o.Sector(0)[110] = 7; }, kExFatQuickNoBootSector},
      {"unreadable sector 0", [](OverlayDevice&, FailingDevice& f) { f.failing = {0}; }, kExFatQuickNoBootSector},
      {"unreadable root", [&](OverlayDevice&, FailingDevice& f) { f.failing = {static_cast<int64_t>(g.ClusterByte(g.rootCluster) / 512)}; },
       kExFatQuickRootUnreadable},
      {"root cluster past the device", [](OverlayDevice& o, FailingDevice&) {
         auto& s = o.Sector(0);
         // Stored little-endian, the bytes give cluster 0x0FFFFFF0, which at 4096 bytes a cluster
         // lies about 1 TiB into the volume.
         s[96] = 0xF0; s[97] = 0xFF; s[98] = 0xFF; s[99] = 0x0F;
       }, kExFatQuickRootUnreadable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The overlay sits on the failing device, which sits on the disk, so a row can change bytes or
    // refuse reads without altering the volume file. Both wrappers are new for each row.
    FailingDevice failing(&disk);
    OverlayDevice device(&failing);
    row.damage(device, failing);
    auto scan = fat::RunDeletedScan(&device, kFsEXFAT);
    EXPECT_EQ(scan->result, row.code);
    EXPECT_TRUE(scan->tree.roots.empty());
    EXPECT_TRUE(scan->byPath.empty());
  }
}

TEST(ExfatHandCases, AnUnreadableFolderEndsThatFolderOnly) {
  ScopedTz tz("UTC");
  const KitImage kit = ExfatCaseVolume({"Cluster4K", 4096, 512, 0});
  CDiskDevice disk(kit.path, 512);
  ASSERT_TRUE(disk.IsOpen());
  const std::vector<uint8_t> image = fat::ReadImage(kit.path);
  const ExfatGeometry g(image);
  // Stays 0 if the folder is not found, and the assertion below then stops the test, because exFAT
  // numbers its clusters from 2.
  uint32_t names = 0;
  for (const ImageSet& s : WalkImageSets(image)) {
    if (s.path == "/names") names = s.firstCluster;
  }
  ASSERT_GE(names, 2u);
  FailingDevice device(&disk);
  // Failing the cluster's first sector is enough, as a read that includes it fails as a whole.
  device.failing = {static_cast<int64_t>(g.ClusterByte(names) / 512)};
  auto scan = fat::RunDeletedScan(&device, kFsEXFAT);
  EXPECT_EQ(scan->result, 0u);
  SCOPED_TRACE(scan->Listing());
  EXPECT_EQ(scan->byPath.count("/names/a"), 0u);
  // Folders queued after it are still read.
  for (const char* path : {"/docs/deep/gone.bin", "/grown/late.bin", "/many/data.bin", "/trash/sub/s1.txt"}) {
    EXPECT_EQ(scan->byPath.count(path), 1u) << path;
  }
}

TEST(ExfatHandCases, StopKeepsWhatWasReportedAndProgressIsPerPercent) {
  ScopedTz tz("UTC");
  const KitImage kit = ExfatCaseVolume({"Cluster512", 512, 512, 0});
  CDiskDevice disk(kit.path, 512);
  ASSERT_TRUE(disk.IsOpen());
  // The same volume is searched twice, first to the end and then with a stop at the fourth wait.
  for (int64_t stopAfter : {int64_t{-1}, int64_t{3}}) {
    SCOPED_TRACE(stopAfter);
    CExFatQuickSearch search;
    RecordingProgress progress;
    progress.stopAfter = stopAfter;
    // A minimal builder that takes over the nodes handed to it: it deletes the root at once and
    // keeps just the names of found entries.
    struct Builder : IDirecotryTreeBuilder {
      BOOL Init(const char*, IDirectoryTree*, IRecoveryFilter*, BOOL, IStorageDevice*, BOOL) override { return 1; }
      BOOL SetPartitionTree(CFileSystemNode*, CSearchedPartitionInfo*) override { return 1; }
      BOOL AddRootNode(CFileSystemNode* root) override {
        CFileNode::DeleteNode(root);
        return 1;
      }
      BOOL AddEntry(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
      BOOL AddFoundEntry(CFileNode* node, uint32_t kind, uint32_t*) override {
        EXPECT_EQ(kind, kEntryExFat);
        // The name has to be copied before the node is deleted on the next line.
        names.push_back(node->GetProperties()->GetName());
        CFileNode::DeleteNode(node);
        return 1;
      }
      BOOL AddRawNode(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
      BOOL AddCandidate(CSearchedPartitionInfo*) override { return 0; }
      void GetSelectedPartitions(std::vector<CSearchedPartitionInfo*>*) override {}
      void FinishSearch() override {}
      void AddLostFiles(CSearchedPartitionInfo*) override {}
      void FinishBuild() override {}
      uint64_t GetFileCount() override { return 0; }
      CFileNode* GetPartitionRoot(CSearchedPartitionInfo*) override { return nullptr; }
      uint32_t GetMode() override { return 0; }
      void SetMode(uint32_t) override {}
      void Destroy() override {}
      void SetSink(IProgress*) override {}
      IRecoveryFilter* GetFilter() override { return nullptr; }
      std::vector<std::string> names;
    } builder;
    search.SetTreeBuilder(&builder);
    EXPECT_EQ(search.Search(&disk, &progress), 0u);
    ASSERT_FALSE(progress.records.empty());
    // The closing record is 1 of 1 in both runs, even the stopped one, so the percent loop below
    // leaves the last record out.
    EXPECT_EQ(progress.records.back(), (std::pair<uint64_t, uint64_t>{1, 1}));
    uint64_t lastPercent = 0;
    for (size_t i = 0; i + 1 < progress.records.size(); ++i) {
      const auto [done, total] = progress.records[i];
      const uint64_t percent = done * 100 / total;
      // Percentages must rise strictly from above 0. With a total of 200, 5 gives 2 and 6 gives 3,
      // but a further record at 7 would give 3 again and fail.
      EXPECT_GT(percent, lastPercent) << "at most once per percent";
      lastPercent = percent;
    }
    if (stopAfter < 0) {
      EXPECT_EQ(search.GetStats().directoriesRead, 1u + 9u) << "the root and every folder";
      EXPECT_GT(builder.names.size(), 60u);
    } else {
      // Three waits pass and the fourth refuses, leaving the root and three folders read. The
      // search still returns 0, so a stop is not reported as a failure.
      EXPECT_EQ(search.GetStats().directoriesRead, 1u + 3u);
      EXPECT_FALSE(builder.names.empty()) << "what was reported stays";
    }
  }
}

}  // namespace
}  // namespace nvk::test::exfat
