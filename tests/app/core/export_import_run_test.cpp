// The export and load workers end to end on kit volumes: a real deleted-file scan, every found
// file checked and recovered through the dialog's callback into a temporary folder (hashes
// against the kit's manifest), the result saved, loaded by a fresh driver (same trees) and
// recovered again (same hashes); cancels, mismatches and damaged files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <list>
#include <functional>
#include <set>

#include "app/core/ExportOutcome.h"
#include "app/core/ExportRun.h"
#include "app/core/ImportRun.h"
#include "app/core/ScanResultExport.h"
#include "model/nodes/FileNodeTreeIO.h"
#include "model/store/RSFile.h"
#include "platform/Process.h"
#include "storage/SurveyVolumeRecord.h"
#include "tests/app/core/ExportTestSupport.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/ScanHarness.h"
#include "tests/storage/ImageTestUtil.h"

namespace {

using namespace nvk::app;
using namespace nvk::test;
using nvk::apptest::CheckEverything;
using nvk::apptest::ScannedVolume;
namespace fs = std::filesystem;

// Answers 0 everywhere, which lets a save or load run to its end. The tests that cancel a load do
// it through the request's cancelled function, not through this callback.
class QuietBuild : public IDIRBuildCallback {
 public:
  void SetTotal(int32_t) override {}
  int32_t Step() override { return 0; }
  int32_t SetPos(int32_t) override { return 0; }
  int32_t Finish() override { return 0; }
  int32_t QueryCancel() override { return 0; }
};

// Cancels once the given number of files were done, as a confirmed cancel box would.
class CancelAfterFiles final : public IFileRecoverCallback {
 public:
  explicit CancelAfterFiles(uint64_t n) : limit(n) {}
  int32_t OnStart(uint32_t c, uint64_t b) override { return state.OnStart(c, b); }
  // The answer is taken before the cancel is set, so the call that reaches the limit still returns
  // the old one, and the run hears of the cancel at a later callback. With a limit of 3, the third
  // file is therefore finished normally.
  int32_t OnFilesDone(uint32_t c) override {
    const int32_t r = state.OnFilesDone(c);
    if (state.FilesDone() >= limit) state.Cancel();
    return r;
  }
  int32_t OnBytesDone(uint64_t b) override { return state.OnBytesDone(b); }
  int32_t OnFileEnd(uint32_t v) override { return state.OnFileEnd(v); }
  int32_t OnFileStart(const char* n) override { return state.OnFileStart(n); }
  int32_t QueryCancel() override { return state.QueryCancel(); }
  // The callbacks are forwarded to a real progress state, so a test can read its counts after the
  // run.
  ExportProgressState state;
  uint64_t limit;
};

// Keeps the path filters a load hands over.
class KeyBrowser : public HarnessBrowser {
 public:
  void AddPathFilter(const std::string& path) override { filters.push_back(path); }
  std::vector<std::string> filters;
};

// Even numbers go to the root and odd ones into the folder, so both levels are covered. Sizes run
// from 3000 to 48221 bytes and none is a multiple of 512, so every file ends inside a sector and a
// wrong length would change its hash.
Content RoundTripContent() {
  Content c;
  c.Dir("/Kept Folder");
  for (int i = 0; i < 12; ++i) {
    const std::string name = (i % 2 ? "/Kept Folder/recovered item " : "/loose item ") + std::to_string(i) + ".bin";
    c.File(name, SeededBytes(static_cast<uint64_t>(40 + i), static_cast<size_t>(3000 + 4111 * i)));
  }
  for (int i = 0; i < 12; ++i) {
    // Numbers 2, 5, 8 and 11 stay; the other eight are deleted. The tests below that expect at
    // least 8 checked hashes rely on this.
    if (i % 3 != 2) c.Delete((i % 2 ? "/Kept Folder/recovered item " : "/loose item ") + std::to_string(i) + ".bin");
  }
  return c;
}

KitImage RoundTripFat() {
  FatOptions o;
  o.fatBits = 16;
  o.sizeBytes = 16 * kMiB;
  o.label = "ROUNDTRIP";
  return MakeFat(o, RoundTripContent());
}

// The same content as on the FAT volume, so one test body and one expected count serve both file
// systems.
KitImage RoundTripNtfs() {
  NtfsOptions o;
  o.sizeBytes = 16 * kMiB;
  o.label = "ROUNDTRIP";
  return MakeNtfs(o, RoundTripContent());
}

// One line per file: path, size and a trailing " d" when deleted. Sorting makes two trees
// comparable whatever order their nodes come in. The partition is not part of the line.
std::vector<std::string> Dump(HarnessBrowser& browser) {
  std::vector<std::string> lines;
  for (const FoundPartition& p : browser.Collect()) {
    for (const FoundFile& f : p.files) lines.push_back(f.path + " " + std::to_string(f.size) + (f.deleted ? " d" : ""));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The single folder the run made below its folder (one root, one folder).
std::string MadeFolder(const std::string& runFolder) {
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(runFolder)) made.push_back(e.path().string());
  // An EXPECT, because a fatal assertion cannot be used in a function that returns a value. With
  // no folder, the caller gets an empty string.
  EXPECT_EQ(made.size(), 1u);
  return made.empty() ? std::string() : made.front();
}

// Every deleted file of the manifest that nothing overwrote was recovered with its hash.
size_t ExpectManifestHashes(const KitImage& image, const std::string& folder) {
  // The count is returned so that callers can require a minimum; otherwise a manifest with nothing
  // to check would pass unnoticed.
  size_t checked = 0;
  for (const ManifestEntry* e : image.manifest.Deleted()) {
    // Directories have no content to hash, and the bytes of an overwritten file can no longer
    // match the manifest.
    if (e->directory || std::find(e->kinds.begin(), e->kinds.end(), "overwritten") != e->kinds.end()) continue;
    SCOPED_TRACE(e->path);
    const std::string path = folder + e->path;
    EXPECT_TRUE(fs::exists(path));
    // A missing file has already failed above, so it is not hashed as well. It still counts as
    // checked.
    if (fs::exists(path)) {
      EXPECT_EQ(Sha256File(path), e->sha256);
    }
    ++checked;
  }
  return checked;
}

// Months count from 0 and years from 1900, so this is 7 March 2026, 09:05:03, which the folder
// name shows as "03-07-2026 at 09_05_03".
std::tm FixedTime() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  return t;
}

// The cast from a void pointer is unchecked: what is passed in must have been a CDiskDevice
// pointer before it became void.
Fingerprint FingerprintOfDisk(const void* disk) {
  return BuildDiskFingerprint(const_cast<CDiskDevice*>(static_cast<const CDiskDevice*>(disk)));
}

// A request with working defaults, which the tests then change one field at a time. The graph, the
// browser and the live record are only pointed to, so they must outlive the load.
ImportRequest LoadInto(RecoveryGraph& graph, HarnessBrowser& browser, const std::string& path,
                       const SurveyVolumeRecord* live) {
  ImportRequest r;
  r.path = path;
  r.graph = &graph;
  r.browser = &browser;
  r.loadTrees = [](IRSData& store, IDIRBuildCallback& cb, std::list<CFileNode*>* roots) {
    return LoadFileNodeTree(&store, *roots, &cb);
  };
  // Answers at once that the survey is over, so a load does not wait here.
  r.waitSurvey = [](uint32_t) { return true; };
  // The one partition the saved result can be matched against. The image test passes null and
  // replaces this function.
  r.liveRecords = [live] { return LiveRecords{nullptr, {live}}; };
  r.fingerprint = FingerprintOfDisk;
  return r;
}

bool SaveResult(ScannedVolume& v, const std::string& path, const std::vector<std::string>& keys = {}) {
  ScanResultContent content;
  content.selectionKeys = keys;
  content.partition = &v.record;
  content.fingerprint = FingerprintOfDisk;
  content.writeTrees = [&v](IRSData& store) {
    // The graph hands out a vector and the writer takes a list, so the pointers are copied over;
    // the nodes stay with the graph.
    const std::vector<CFileNode*> roots = v.graph.GetRoots();
    QuietBuild cb;
    return SaveFileNodeTree(std::list<CFileNode*>(roots.begin(), roots.end()), &store, &cb);
  };
  return ExportScanResult(path, content);
}

class ExportImportRun : public ::testing::TestWithParam<int> {};

// The parameter chooses the file system: 1 is NTFS, anything else FAT. The scan, the export, the
// save, the load and the second export build on each other, so the steps cannot be reordered.
TEST_P(ExportImportRun, RecoverSaveLoadAndRecoverAgainGiveTheManifestHashes) {
  const bool ntfs = GetParam() == 1;
  const KitImage image = ntfs ? RoundTripNtfs() : RoundTripFat();
  ScannedVolume v(image, {ntfs ? kFsNTFS : kFsFAT16, "ROUNDTRIP"});
  ASSERT_TRUE(v.Scan());
  const std::vector<CFileNode*> roots = v.graph.GetRoots();
  ASSERT_FALSE(roots.empty());
  CheckEverything(roots);

  TempDir out;
  ExportProgressState state;
  ExportRequest request;
  request.graph = &v.graph;
  request.device = v.graph.GetFirstSelectedId();
  // The trailing slash is deliberate input: the folder expected below still has a single slash
  // before its name.
  request.target = out.path() + "/";
  request.localTime = FixedTime();
  const ExportRunResult first = RunExport(request, state);
  EXPECT_EQ(first.result, kRecoverDone);
  EXPECT_EQ(first.folder, out.path() + "/Recovered data 03-07-2026 at 09_05_03");
  const ExportOutcome outcome = SummarizeExport(first.report);
  EXPECT_STREQ(outcome.titleKey, "RecoveryCompleted");
  // The number of rows, the done count and both counters of the progress state must agree; a file
  // that was skipped or counted twice would break one of these.
  EXPECT_EQ(outcome.done, first.report.size());
  EXPECT_EQ(state.FilesDone(), first.report.size());
  EXPECT_EQ(state.FileCount(), first.report.size());
  EXPECT_LE(state.Percent(), 100);
  EXPECT_EQ(state.Percent(), 100);
  // The run folder holds one folder for the root, and the manifest paths start below that one. All
  // eight deleted files must be there.
  EXPECT_GE(ExpectManifestHashes(image, MadeFolder(first.folder)), 8u);

  // Saved, then loaded by a fresh driver: the same trees and totals.
  const std::string rsf = out / "result.rsf";
  ASSERT_TRUE(SaveResult(v, rsf, {"/Kept Folder"}));
  // Taken from the browser the scan filled, as the measure for the browser the load fills.
  const std::vector<std::string> before = Dump(v.browser);
  ASSERT_FALSE(before.empty());
  KeyBrowser loadedBrowser;
  RecoveryGraph loaded;
  QuietBuild cb;
  ImportTimes times;
  ASSERT_EQ(RunImport(LoadInto(loaded, loadedBrowser, rsf, &v.record), &cb, &times), kImportLoaded);
  EXPECT_EQ(Dump(loadedBrowser), before);
  EXPECT_EQ(loaded.GetScanMode(), 4u);
  // The load selects the live record itself and not a copy, so v has to outlive the loaded graph.
  EXPECT_EQ(loaded.GetFirstSelected(), &v.record);
  EXPECT_EQ(loadedBrowser.filters, std::vector<std::string>{"/Kept Folder"});
  uint64_t files = 0;
  // A deleted file's line ends in "d" and any other line in a digit of its size, so the last
  // character is enough, whatever the path contains.
  for (const std::string& line : before) files += line.back() == 'd' ? 1 : 0;
  EXPECT_EQ(loaded.dwFileCount.load(), files);

  // Recovering everything of the loaded result gives the same files.
  CheckEverything(loaded.GetRoots());
  TempDir again;
  ExportProgressState state2;
  // The time is kept from the first request, but graph, device and target must all be replaced, as
  // the old device belongs to the scanned graph.
  request.graph = &loaded;
  request.device = loaded.GetFirstSelectedId();
  request.target = again.path();
  const ExportRunResult second = RunExport(request, state2);
  EXPECT_EQ(second.result, kRecoverDone);
  EXPECT_EQ(second.report.size(), first.report.size());
  EXPECT_GE(ExpectManifestHashes(image, MadeFolder(second.folder)), 8u);
  // Done while the browser and the record given to the graph still exist.
  loaded.ReleaseController(1);
  loaded.WaitForReleases();
}

// The names must follow the same rule as the test body, where 1 means NTFS.
INSTANTIATE_TEST_SUITE_P(Kit, ExportImportRun, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 1 ? std::string("Ntfs") : std::string("Fat"); });

TEST(ExportRunCancel, StopsAfterTheFileInHandAndLeavesNoPartialFile) {
  const KitImage image = RoundTripFat();
  ScannedVolume v(image, {kFsFAT16, "ROUNDTRIP"});
  ASSERT_TRUE(v.Scan());
  CheckEverything(v.graph.GetRoots());
  TempDir out;
  CancelAfterFiles callback(3);
  ExportRequest request;
  request.graph = &v.graph;
  request.device = v.graph.GetFirstSelectedId();
  request.target = out.path();
  request.localTime = FixedTime();
  // The callback cancels at the third file, while at least eight are checked, so the run has to
  // stop with work left.
  const ExportRunResult run = RunExport(request, callback);
  EXPECT_EQ(run.result, kRecoverCancelled);
  size_t written = 0;
  // The files lie below the root's folder, not directly in the run folder, so the walk has to be
  // recursive.
  for (const auto& e : fs::recursive_directory_iterator(run.folder)) {
    if (!e.is_regular_file()) continue;
    ++written;
    // Every file left is complete: its report says done and its size is the node's.
    const auto it = std::find_if(run.report.begin(), run.report.end(),
                                 [&](const RecoveredFileReport& r) { return r.path == e.path().string(); });
    // Files are matched by their full path as text, so the report must spell paths the way the
    // directory walk does. A file on disk without a row would be a leftover.
    ASSERT_NE(it, run.report.end()) << e.path();
    EXPECT_EQ(it->state, RecoveredState::kDone);
  }
  // The file that set off the cancel is kept, and no fourth one is left behind, not even in part.
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(callback.state.FilesDone(), 3u);
}

TEST(ExportRunOneFile, WritesTheChosenPathAndShowsItsFolder) {
  const KitImage image = RoundTripFat();
  ScannedVolume v(image, {kFsFAT16, "ROUNDTRIP"});
  ASSERT_TRUE(v.Scan());
  CFileNode* file = nullptr;
  std::vector<CFileNode*> stack = v.graph.GetRoots();
  // A depth-first walk with its own stack, ending as soon as the file is found. A node can lack
  // properties or a name, and both are tested before the string is built, since building one from
  // a null pointer is undefined.
  while (!stack.empty() && file == nullptr) {
    CFileNode* n = stack.back();
    stack.pop_back();
    IFileProperties* p = n->GetProperties();
    if (p != nullptr && (p->GetAttributes() & kAttrDirectory) == 0 && p->GetName() != nullptr &&
        std::string(p->GetName()) == "loose item 0.bin")
      file = n;
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
  }
  ASSERT_NE(file, nullptr);
  TempDir out;
  ExportProgressState state;
  ExportRequest request;
  request.graph = &v.graph;
  request.device = v.graph.GetFirstSelectedId();
  // With a node set, the target is the path of the file to write and not a folder to create one
  // in.
  request.node = file;
  request.target = out / "chosen.bin";
  ExportRunResult run = RunExport(request, state);
  EXPECT_EQ(run.result, kRecoverDone);
  // The folder reported for a single file is the part of its target up to and including the last
  // slash.
  EXPECT_EQ(run.folder, out.path() + "/");
  EXPECT_EQ(Sha256File(request.target), image.manifest.Get("/loose item 0.bin").sha256);
  EXPECT_EQ(state.CurrentName(), "loose item 0.bin");
  // A link planted at the target is not followed, and an existing file needs the confirmation.
  TempDir outside;
  const std::string victim = outside / "victim";
  std::ofstream(victim) << "keep";
  const std::string planted = out / "planted.bin";
  fs::create_symlink(victim, planted);
  request.target = planted;
  run = RunExport(request, state);
  // The link already exists at the target, so without the confirmation the run fails and writes
  // nothing through it.
  EXPECT_EQ(run.result, kRecoverFailed);
  // Once confirmed, the link itself is replaced: the file it pointed to still reads "keep", and
  // the target is no longer a link.
  request.replaceExisting = true;
  run = RunExport(request, state);
  EXPECT_EQ(run.result, kRecoverDone);
  std::ifstream in(victim);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  EXPECT_FALSE(fs::is_symlink(planted));
  // No properties: nothing tried.
  CFileNode* orphan = CFileNode::Create();
  // This node belongs to no graph, so the test deletes it by hand. The request still has
  // replaceExisting set, which does not change the answer.
  orphan->SetProperties(nullptr);
  request.node = orphan;
  EXPECT_EQ(RunExport(request, state).result, kExportNoProperties);
  CFileNode::DeleteNode(orphan);
}

TEST(ExportRunFolder, NamesFromTheLocalTimeWithOneSlash) {
  const std::tm t = FixedTime();
  EXPECT_EQ(ExportFolderPath("/media/u/stick", t), "/media/u/stick/Recovered data 03-07-2026 at 09_05_03");
  // All trailing slashes are dropped before one is added, yet a target that is just "/" keeps its
  // only slash.
  EXPECT_EQ(ExportFolderPath("/media/u/stick//", t), "/media/u/stick/Recovered data 03-07-2026 at 09_05_03");
  EXPECT_EQ(ExportFolderPath("/", t), "/Recovered data 03-07-2026 at 09_05_03");
  EXPECT_EQ(ExportFileFolder("/a/b/c.txt"), "/a/b/");
  EXPECT_EQ(ExportFileFolder("/c.txt"), "/");
  // A path without a slash comes back unchanged and not as an empty string.
  EXPECT_EQ(ExportFileFolder("c.txt"), "c.txt");
  // With neither a node nor any root there is nothing to recover, which has a result of its own,
  // apart from a failure.
  RecoveryGraph empty;
  ExportProgressState state;
  ExportRequest request;
  request.graph = &empty;
  request.target = "/tmp";
  EXPECT_EQ(RunExport(request, state).result, kExportNoRoot);
}

TEST(ExportProgressStateTest, StoresOnlyClampsAndAnswersTheCancel) {
  ExportProgressState s;
  s.OnBytesDone(500);
  // Without a total there is nothing to divide by, so bytes reported before OnStart are dropped
  // and not kept for later.
  EXPECT_EQ(s.Percent(), 0);  // no total yet
  EXPECT_EQ(s.BytesDone(), 0u);
  s.OnStart(2, 1000);
  EXPECT_EQ(s.OnBytesDone(512), 0);
  // 512 of 1000 is 51.2 percent, cut down to 51.
  EXPECT_EQ(s.Percent(), 51);
  s.OnBytesDone(1024);  // rounded up to sectors: past the total
  EXPECT_EQ(s.Percent(), 100);
  const uint32_t serial = s.NameSerial();
  s.OnFileStart("a.txt");
  // A null name is ignored: the old name stays and the serial does not move, so two calls raise it
  // by only one.
  s.OnFileStart(nullptr);
  EXPECT_EQ(s.CurrentName(), "a.txt");
  EXPECT_EQ(s.NameSerial(), serial + 1);
  s.Cancel();
  // After a cancel the callbacks tried here answer -1, but the finished file is still counted, as
  // the last check shows.
  EXPECT_EQ(s.OnFilesDone(1), -1);
  EXPECT_EQ(s.QueryCancel(), -1);
  EXPECT_EQ(s.OnFileEnd(0), -1);
  EXPECT_EQ(s.FilesDone(), 1u);
}

// One scan and one saved result serve all tests of this fixture, because scanning is the slow
// part. The tests must therefore leave the shared volume as it is and change only copies of its
// record.
class ImportRunEdges : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    image = new KitImage(RoundTripFat());
    volume = new ScannedVolume(*image, {kFsFAT16, "ROUNDTRIP"});
    ASSERT_TRUE(volume->Scan());
    saved = new TempDir();
    ASSERT_TRUE(SaveResult(*volume, *saved / "edge.rsf", {"/a", "/b"}));
  }
  static void TearDownTestSuite() {
    // Deleted in the reverse order of creation, as the volume was built from the image. Deleting a
    // null pointer does nothing, so this also holds when the set-up stopped early.
    delete saved;
    delete volume;
    delete image;
  }
  static std::string Saved() { return *saved / "edge.rsf"; }
  static KitImage* image;
  static ScannedVolume* volume;
  static TempDir* saved;
};
KitImage* ImportRunEdges::image = nullptr;
ScannedVolume* ImportRunEdges::volume = nullptr;
TempDir* ImportRunEdges::saved = nullptr;

// A partition that is not the saved one: the keys are taken, the load fails.
TEST_F(ImportRunEdges, OtherExtentsOrSectorZeroDoNotMatch) {
  SurveyVolumeRecord other = volume->record;
  // A copy that is 8 sectors shorter, so the shared record stays intact and only the extents
  // differ.
  other.extents[0].sectorCount -= 8;
  KeyBrowser browser;
  RecoveryGraph graph;
  QuietBuild cb;
  EXPECT_EQ(RunImport(LoadInto(graph, browser, Saved(), &other), &cb), kImportFailed);
  // The filters arrive although the load fails: they are handed over before the partition is
  // compared, while the trees are not.
  EXPECT_EQ(browser.filters, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(browser.Roots().empty());
  EXPECT_EQ(graph.GetFirstSelected(), nullptr);

  ImportRequest r = LoadInto(graph, browser, Saved(), &volume->record);
  // The extents agree this time. One bit is flipped just past the identity bytes, so only the
  // sector part of the fingerprint differs.
  r.fingerprint = [](const void* disk) {
    Fingerprint f = FingerprintOfDisk(disk);
    f[kFingerprintIdentityBytes + 3] ^= 1;  // another boot sector
    return f;
  };
  EXPECT_EQ(RunImport(r, &cb), kImportFailed);
  // The same request, graph and browser now load, so the two failures before have left nothing
  // behind that gets in the way.
  r.fingerprint = FingerprintOfDisk;
  EXPECT_EQ(RunImport(r, &cb), kImportLoaded);
  graph.ReleaseController(1);
  graph.WaitForReleases();
}

// A load that matched its partition and then failed or was cancelled leaves the driver with
// nothing selected: the next load's partition is the first one, and recovery reads its device,
// not the stale one.
TEST_F(ImportRunEdges, AFailureAfterTheMatchLeavesNoSelectionForTheNextLoad) {
  // Shared by the cases and the request's cancelled function, and set back to false before each
  // load, as the last case leaves it true.
  bool cancel = false;
  struct Case {
    const char* what;
    std::function<bool(IRSData&, IDIRBuildCallback&, std::list<CFileNode*>*)> loadTrees;
    int expected;
  };
  const Case cases[] = {
      {"trees refused", [](IRSData&, IDIRBuildCallback&, std::list<CFileNode*>*) { return false; }, kImportFailed},
      {"out of memory",
       [](IRSData&, IDIRBuildCallback&, std::list<CFileNode*>*) -> bool { throw std::bad_alloc(); }, kImportFailed},
      {"cancelled while the trees are read",
       [&cancel](IRSData&, IDIRBuildCallback&, std::list<CFileNode*>*) {
         // Returns false just as the refused case does. Only the cancel flag makes the result
         // cancelled and not failed.
         cancel = true;
         return false;
       },
       kImportCancelled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HarnessBrowser browser;
    RecoveryGraph graph;
    QuietBuild cb;
    // It has the same contents at another address, so comparing pointers later tells which record
    // the graph selected. It is also destroyed before the graph, which must not hold on to it.
    SurveyVolumeRecord stale = volume->record;  // the same partition, another record
    ImportRequest failing = LoadInto(graph, browser, Saved(), &stale);
    failing.loadTrees = c.loadTrees;
    cancel = false;
    failing.cancelled = [&cancel] { return cancel; };
    // The bad_alloc case also shows that the exception is turned into a result and does not leave
    // RunImport.
    EXPECT_EQ(RunImport(failing, &cb), c.expected);
    EXPECT_EQ(graph.GetFirstSelected(), nullptr);
    std::set<std::string> keys;
    graph.GetDeletedScanSelection(&keys);
    EXPECT_TRUE(keys.empty());

    // The same graph is loaded again with no release in between, so whatever the failed load left
    // selected would show up as the first selection here.
    EXPECT_EQ(RunImport(LoadInto(graph, browser, Saved(), &volume->record), &cb), kImportLoaded);
    EXPECT_EQ(graph.GetFirstSelected(), &volume->record);
    graph.ReleaseController(1);
    graph.WaitForReleases();
  }
}

TEST_F(ImportRunEdges, CancelDuringTheSurveyWaitEndsTheLoad) {
  HarnessBrowser browser;
  RecoveryGraph graph;
  QuietBuild cb;
  ImportRequest r = LoadInto(graph, browser, Saved(), &volume->record);
  std::atomic<int> waits{0};
  r.waitSurvey = [&](uint32_t) {
    ++waits;
    return false;  // a survey that never ends
  };
  // The cancel comes true at the fifth wait. The exact count below shows that it is asked after
  // each wait, before another one begins; were it not asked at all, this load would not end.
  r.cancelled = [&] { return waits.load() >= 5; };
  EXPECT_EQ(RunImport(r, &cb), kImportCancelled);
  EXPECT_EQ(waits.load(), 5);
  EXPECT_EQ(graph.GetFirstSelected(), nullptr);
}

TEST_F(ImportRunEdges, ImageRecordsAskFirstAndOpenOnlyRegularFiles) {
  StoredPartition stored;
  stored.kind = 1;
  TempDir dir;
  // Opening a FIFO for reading blocks until a writer comes, and none ever does here, so a plain
  // open would hang the test.
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = dir / "text";
  std::ofstream(text) << std::string(4096, 'x');
  fs::create_symlink("/dev/zero", dir / "zero");
  // Besides the FIFO: a regular file that is no image, a link to an endless device, a folder and
  // an empty device. None may give a record.
  for (const std::string& path : {fifo, text, dir / "zero", dir.path(), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    stored.imagePath = path;
    EXPECT_EQ(RecordOfStoredImage(stored), nullptr);
  }
}

// Damaged copies of a saved result: every one ends loaded, failed or cancelled, without a crash.
TEST_F(ImportRunEdges, TruncatedAndFlippedFilesEndCleanly) {
  std::ifstream in(Saved(), std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 200u);
  TempDir dir;
  const std::string path = dir / "bad.rsf";
  // Writes the bytes to one reused path and loads them into a fresh graph. The stream sits in a
  // block of its own, so it is closed and its data is in the file before the load reads it.
  auto load = [&](const std::string& content) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
    HarnessBrowser browser;
    RecoveryGraph graph;
    QuietBuild cb;
    const int r = RunImport(LoadInto(graph, browser, path, &volume->record), &cb);
    graph.ReleaseController(1);
    graph.WaitForReleases();
    return r;
  };
  // About 60 cuts spread over the file, from an empty one up to just short of the full length. For
  // 6000 bytes the step is 100 and the last cut is at 5900. Even a file missing only its tail must
  // not load.
  for (size_t cut = 0; cut < bytes.size(); cut += std::max<size_t>(1, bytes.size() / 60)) {
    EXPECT_NE(load(bytes.substr(0, cut)), kImportLoaded) << cut;
  }
  ByteFlipper flip(43);
  for (size_t i = 0; i < FuzzCases(80); ++i) {
    // Each round starts from the sound bytes, so damage does not add up from one round to the
    // next.
    std::string copy = bytes;
    std::vector<uint8_t> buf(copy.begin(), copy.end());
    flip.Flip(std::span<uint8_t>(buf), 1 + i % 7);
    const int r = load(std::string(buf.begin(), buf.end()));
    // A flip can land where it does no harm, so loading is allowed as well. Cancelled is not,
    // since nothing here cancels.
    EXPECT_TRUE(r == kImportLoaded || r == kImportFailed) << i;
  }
}

// A result scanned from a two-part compressed image: the load shows the stored path first; "no"
// fails cleanly, "yes" re-opens the image (a device of its own, no pointer from the file) and its
// files recover byte-exact.
TEST(ImportRunImage, StoredImageIsAskedForThenReopened) {
  const KitImage image = RoundTripFat();
  TempDir dir;
  const std::string main = dir / "volume.kvf";
  ImageSpec spec;
  spec.parts = 2;
  WriteKvfImage(image.path, main, spec);
  CImageFileDeviceWithDecompress device(main.c_str());
  ASSERT_TRUE(device.IsImageComplete());
  HarnessBrowser browser;
  CHeadlessProgress strip;
  SurveyVolumeRecord record;
  record.reserved = 1;
  record.device = &device;
  record.fileSystemType = kFsFAT16;
  std::snprintf(record.label, sizeof record.label, "%s", "IMAGE");
  RecoveryGraph graph;
  graph.SetPadForTest(0, 0);
  graph.SetDirectoryTree(&browser);
  graph.SetWindows(&strip, nullptr);
  graph.SelectPartition(&record, 0);
  // A 0 only says that the scan has started. The loop below waits until the strip has an ending,
  // and the worker is stopped before the roots are read.
  ASSERT_EQ(graph.DoScan(0), 0);
  while (strip.GetEndings().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  graph.StopWorker();
  const std::string rsf = dir / "image.rsf";
  ScanResultContent content;
  content.partition = &record;
  // This is the path the load later has to ask about, exactly as written here.
  content.imagePath = main;
  content.fingerprint = FingerprintOfDisk;
  content.writeTrees = [&graph](IRSData& store) {
    const std::vector<CFileNode*> roots = graph.GetRoots();
    QuietBuild cb;
    return SaveFileNodeTree(std::list<CFileNode*>(roots.begin(), roots.end()), &store, &cb);
  };
  ASSERT_TRUE(ExportScanResult(rsf, content));
  graph.ReleaseController(1);
  graph.WaitForReleases();

  // The refusal comes first and must leave the saved file usable for the second round.
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    HarnessBrowser loadedBrowser;
    RecoveryGraph loaded;
    ImportRequest r = LoadInto(loaded, loadedBrowser, rsf, nullptr);
    // No live partition is offered, so the stored image is the only way to a match.
    r.liveRecords = [] { return LiveRecords{}; };
    std::vector<std::string> asked;
    r.confirmImagePath = [&](const std::string& path) {
      asked.push_back(path);
      return yes;
    };
    QuietBuild cb;
    EXPECT_EQ(RunImport(r, &cb), yes ? kImportLoaded : kImportFailed);
    // Asked exactly once, whatever the answer is.
    EXPECT_EQ(asked, std::vector<std::string>{main});
    if (yes) {
      ASSERT_NE(loaded.GetFirstSelected(), nullptr);
      // The first device is still alive, so its address cannot have been reused; a different
      // pointer really is another device.
      EXPECT_NE(loaded.GetFirstSelectedId(), &device);
      CheckEverything(loaded.GetRoots());
      TempDir out;
      ExportProgressState state;
      ExportRequest request;
      request.graph = &loaded;
      request.device = loaded.GetFirstSelectedId();
      request.target = out.path();
      const ExportRunResult run = RunExport(request, state);
      EXPECT_EQ(run.result, kRecoverDone);
      EXPECT_GE(ExpectManifestHashes(image, MadeFolder(run.folder)), 8u);
    } else {
      EXPECT_EQ(loaded.GetFirstSelected(), nullptr);
    }
    loaded.ReleaseController(1);
    loaded.WaitForReleases();
  }
}

// Hand-made blocks around the sound trees of a scan: every damaged form ends failed, never in a
// crash or a huge allocation; forms a sound reader takes (order, a one-byte key text) still load.
TEST_F(ImportRunEdges, CraftedBlocksEndInAMatchOrAFailure) {
  // Appends the low byte first: 0x01020304 becomes 04 03 02 01.
  auto u32 = [](std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const StoredRecordBytes packed = PackPartitionRecord(volume->record);
  std::vector<uint8_t> partition(packed.begin(), packed.end());
  const Fingerprint print = FingerprintOfDisk(&volume->disk);
  // A sound partition block is the packed record followed directly by the fingerprint of the disk.
  partition.insert(partition.end(), print.begin(), print.end());
  struct Block {
    const GUID* tag;
    std::vector<uint8_t> bytes;
  };
  // The count is written as given and need not fit the text, which is how the cases below state a
  // wrong length.
  auto keysOf = [&](uint32_t n, const std::string& text) {
    std::vector<uint8_t> b;
    u32(b, n);
    b.insert(b.end(), text.begin(), text.end());
    return b;
  };
  std::vector<uint8_t> imageRecord(packed.begin(), packed.end());
  imageRecord[0] = imageRecord[1] = imageRecord[2] = imageRecord[3] = 0xFF;
  for (size_t i = kStoredImagePathOffset; i < imageRecord.size(); ++i) imageRecord[i] = 'a';  // unterminated
  std::vector<uint8_t> allDisks(packed.begin(), packed.end());
  // Slots are 20 bytes each from offset 125 on, and byte 16 of each is set: slot 0 gives offset
  // 141, slot 1 gives 161.
  for (size_t e = 0; e < kStoredExtentSlots; ++e) allDisks[125 + e * 20 + 16] = 1;  // 32 extents naming a disk
  // The record is whole here, and the fingerprint stops after 100 bytes.
  const std::vector<uint8_t> shortPrint(partition.begin(), partition.begin() + kStoredRecordBytes + 100);
  struct Case {
    const char* what;
    std::vector<Block> blocks;
    int expected;
  };
  const std::vector<uint8_t> sound = keysOf(4, "/ok;");
  // In "n wraps" the block is 7 bytes long, 4 of count and 3 of text, and 0xFFFFFFF9 + 7 is 0 in
  // 32 bits, so a length check done by 32-bit addition could let it through. In "n past block" the
  // count claims 100 bytes where 3 follow.
  const std::vector<Case> cases = {
      {"sound", {{&kSelectionKeysBlock, sound}, {&kPartitionBlock, partition}}, kImportLoaded},
      {"reordered", {{&kPartitionBlock, partition}, {&kSelectionKeysBlock, sound}}, kImportLoaded},
      {"one key byte", {{&kSelectionKeysBlock, keysOf(1, "x")}, {&kPartitionBlock, partition}}, kImportLoaded},
      {"n wraps", {{&kSelectionKeysBlock, keysOf(0xFFFFFFF9u, "abc")}, {&kPartitionBlock, partition}}, kImportFailed},
      {"n past block", {{&kSelectionKeysBlock, keysOf(100, "abc")}, {&kPartitionBlock, partition}}, kImportFailed},
      {"no keys", {{&kPartitionBlock, partition}}, kImportFailed},
      {"no partition", {{&kSelectionKeysBlock, sound}}, kImportFailed},
      {"short record", {{&kSelectionKeysBlock, sound}, {&kPartitionBlock, std::vector<uint8_t>(partition.begin(), partition.begin() + 600)}}, kImportFailed},
      {"short fingerprint", {{&kSelectionKeysBlock, sound}, {&kPartitionBlock, shortPrint}}, kImportFailed},
      {"image path unterminated", {{&kSelectionKeysBlock, sound}, {&kPartitionBlock, imageRecord}}, kImportFailed},
      {"32 extents", {{&kSelectionKeysBlock, sound}, {&kPartitionBlock, allDisks}}, kImportFailed},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / "crafted.rsf";
    // Each case starts from a new file, so no block of the case before remains.
    std::filesystem::remove(path);
    {
      CRSDataEx store(CRSData::kModeWrite);
      ASSERT_TRUE(store.Open(path.c_str(), true));
      RSFileHeader header;
      header.headerValue = 1;
      ASSERT_TRUE(store.WriteHeader(&header));
      // The blocks are written in the order of the case, which is all that sets "reordered" apart
      // from "sound".
      for (const Block& b : c.blocks) {
        store.BeginBlock(b.tag);
        store.Write(b.bytes.data(), static_cast<uint32_t>(b.bytes.size()));
        store.EndBlock();
      }
      const std::vector<CFileNode*> roots = volume->graph.GetRoots();
      QuietBuild cb;
      // The trees are always the sound ones of the shared scan, so a failed load comes from the
      // blocks before them.
      ASSERT_TRUE(SaveFileNodeTree(std::list<CFileNode*>(roots.begin(), roots.end()), &store, &cb));
      store.Close();
    }
    HarnessBrowser browser;
    RecoveryGraph graph;
    QuietBuild cb;
    ImportRequest r = LoadInto(graph, browser, path, &volume->record);
    // The image question is always answered with yes, so no case can fail just because the path
    // was refused.
    r.confirmImagePath = [](const std::string&) { return true; };
    EXPECT_EQ(RunImport(r, &cb), c.expected);
    graph.ReleaseController(1);
    graph.WaitForReleases();
  }
}


// Small NTFS files keep their data inside their records. A program started only to load a saved
// result (no scan ever ran in it) must still read that data: the load and the recovery run in a
// child process of their own, which writes into the folder the parent then checks.
Content ResidentContent() {
  Content c;
  c.Dir("/notes");
  for (int i = 0; i < 6; ++i) c.File("/notes/note " + std::to_string(i) + ".txt", TextBytes(60 + i, 90 + 70 * i));
  c.File("/notes/large.bin", SeededBytes(70, 90000));
  for (int i = 0; i < 6; ++i) c.Delete("/notes/note " + std::to_string(i) + ".txt");
  c.Delete("/notes/large.bin");
  return c;
}

KitImage ResidentNtfs() {
  NtfsOptions o;
  o.sizeBytes = 16 * kMiB;
  o.label = "ROUNDTRIP";
  return MakeNtfs(o, ResidentContent());
}

// This test runs in two processes. Without the two environment variables it is the parent, which
// scans, saves and starts the same program again with both set; that child takes the first branch.
TEST(ExportImportLoadOnly, ResidentFilesRecoverInAProcessThatNeverScanned) {
  const char* rsf = std::getenv("NVK_LOAD_ONLY_RSF");
  const char* target = std::getenv("NVK_LOAD_ONLY_TARGET");
  // Built in both processes. The child's disk must match the fingerprint the parent saved, so the
  // image has to come out the same each time.
  const KitImage image = ResidentNtfs();
  if (rsf != nullptr && target != nullptr) {
    // The child: the saved result loaded and everything recovered, nothing scanned.
    CDiskDevice disk(image.path, 512);
    SurveyVolumeRecord record;
    record.device = &disk;
    record.fileSystemType = kFsNTFS;
    std::snprintf(record.label, sizeof record.label, "%s", "ROUNDTRIP");
    // No scan fills in this record, so its extent is set by hand to the whole disk, starting at
    // sector 0.
    record.extents[0] = {0, disk.GetTotalSectors(), &disk};
    KeyBrowser browser;
    RecoveryGraph loaded;
    QuietBuild cb;
    ImportTimes times;
    ASSERT_EQ(RunImport(LoadInto(loaded, browser, rsf, &record), &cb, &times), kImportLoaded);
    CheckEverything(loaded.GetRoots());
    ExportProgressState state;
    ExportRequest request;
    request.graph = &loaded;
    request.device = loaded.GetFirstSelectedId();
    request.target = target;
    request.localTime = FixedTime();
    const ExportRunResult run = RunExport(request, state);
    EXPECT_EQ(run.result, kRecoverDone);
    for (const RecoveredFileReport& r : run.report) EXPECT_EQ(r.state, RecoveredState::kDone) << r.path;
    loaded.ReleaseController(1);
    loaded.WaitForReleases();
    // The child ends here; going on would make it scan and start a child of its own.
    return;
  }
  // The parent: scanned and saved here, loaded and recovered by the child.
  TempDir out;
  const std::string saved = out / "resident.rsf";
  {
    // The block ends the scan's objects before the child is started; only the saved file is handed
    // on.
    ScannedVolume v(image, {kFsNTFS, "ROUNDTRIP"});
    ASSERT_TRUE(v.Scan());
    ASSERT_TRUE(SaveResult(v, saved));
  }
  const std::string recovered = out / "recovered";
  fs::create_directories(recovered);
  std::vector<std::string> env;
  // The child gets the parent's whole environment plus the two variables that make it take the
  // load-only branch.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("NVK_LOAD_ONLY_RSF=" + saved);
  env.push_back("NVK_LOAD_ONLY_TARGET=" + recovered);
  nvk::platform::ChildProcess child;
  // The link is resolved to the path of the running test program. The filter must spell this
  // test's name exactly, or the child would not run it; a rename has to change both.
  ASSERT_TRUE(child.Start({fs::read_symlink("/proc/self/exe").string(),
                           "--gtest_filter=ExportImportLoadOnly.ResidentFilesRecoverInAProcessThatNeverScanned"},
                          env));
  EXPECT_EQ(child.Wait(), 0) << "the load-only process failed";
  // One step leads from the target into the run's folder and a second into the root's folder,
  // where the manifest paths begin.
  EXPECT_EQ(ExpectManifestHashes(image, MadeFolder(MadeFolder(recovered))), 7u);
}

}  // namespace
