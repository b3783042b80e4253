// The recovery writer over hand-made devices: the roads, the per-file report, names, collisions,
// cancel, full targets, times and the EFS stream. Real file systems are in
// recovery_writer_volumes_test.cpp.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "model/recover/NtfsStreams.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/ScanInterfaces.h"
#include "platform/TargetFiles.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "storage/PartitionDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/ScopedTz.h"
#include "tests/model/WriterTestSupport.h"
#include "tests/storage/StorageTestUtil.h"

namespace fs = std::filesystem;
using namespace nvk::test;
using namespace nvk::test::writer;

namespace {

// The four constants fix the geometry: cluster c begins at device sector 8 + 2c, byte 4096 +
// 1024c, so cluster 3 is sectors 14 and 15 at byte 7168. Runs count clusters from the partition
// start, while failing sectors are counted from the device start, which is why the tables add
// kPartStart to the latter. Some tests write sizes and byte counts as bare numbers that suit 1 KiB
// clusters, so a change here reaches further than the expressions that name the constants.
constexpr uint32_t kSector = 512;
constexpr int64_t kPartStart = 8;  // sectors
constexpr uint32_t kSpc = 2;       // 1 KiB clusters
constexpr uint32_t kCluster = kSector * kSpc;

// Tests keep the returned vector beside the device built from it, so expected bytes are cut from
// the source itself and not read back through the device or the writer.
std::vector<uint8_t> DeviceBytes(size_t bytes, uint64_t seed = 7) {
  const std::string s = SeededBytes(seed, bytes);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The bytes of cluster c (length n clusters) of the hand-made partition.
std::string Clusters(const std::vector<uint8_t>& dev, int64_t c, int64_t n) {
  // Nothing here checks the range: 4096 + (c + n) * 1024 must not exceed the vector's size, or the
  // iterators run past its end. A 64 KiB device therefore has room for clusters 0 to 59.
  const size_t at = static_cast<size_t>(kPartStart * kSector + c * kCluster);
  return std::string(dev.begin() + static_cast<long>(at), dev.begin() + static_cast<long>(at + n * kCluster));
}

// Every file under dir resolves to a place under dir.
void ExpectAllInside(const std::string& dir) {
  // The folder itself is resolved first, because a temporary directory may lie behind a link and
  // the resolved paths of its entries would then not start with the name as given.
  const std::string real = fs::canonical(dir).string();
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string p = fs::weakly_canonical(e.path()).string();
    // rfind with position 0 is a prefix test. The added slash keeps a sibling such as /t/ab from
    // passing as something inside /t/a.
    EXPECT_EQ(p.rfind(real + "/", 0), 0u) << p;
    EXPECT_FALSE(e.is_symlink()) << e.path();
  }
}

// Unreadable bytes are part of the written file, as zeros, while missing bytes are not written at
// all. So in the rows that do not fail, fileLength + missing equals size, whatever unreadable
// says.
struct PlainCase {
  const char* what;
  std::vector<CDataRun> runs;
  uint64_t size;
  std::set<int64_t> failing;  // device sectors
  RecoveredState state;
  uint64_t unreadable, missing;
  uint64_t fileLength;
};

}  // namespace

// Each row gets a device, a target and a one-file tree of its own, so no row can collide with the
// names of another. The job must return 0 for all of them, including the rows whose file fails: a
// file with runs that make no sense is a matter for its report entry, not for the job's result.
TEST(RecoveryWriter, PlainRunsGiveDonePartialOrFailedWithExactCounts) {
  const std::vector<uint8_t> dev = DeviceBytes(256 * 1024);
  const int64_t lastSector = static_cast<int64_t>(dev.size() / kSector);
  // Some rows traced: the failing sectors 15 and 18 lie in clusters 3 and 5, both inside the data,
  // so 2 * 512 bytes are unreadable. Sector 21 is the second half of cluster 6, of which the file
  // uses 10 bytes in sector 20, so it costs nothing. The device has 512 sectors, so the run
  // crossing its end starts at cluster 251, sectors 510 and 511, and one of its three clusters
  // exists. After a run outside the device a later readable run is not written either.
  const PlainCase cases[] = {
      {"contiguous, cut inside a cluster", {{3, 5}}, 4 * kCluster + 100, {}, RecoveredState::kDone, 0, 0, 4 * kCluster + 100},
      {"fragments", {{40, 2}, {3, 3}, {90, 70}}, 75 * kCluster, {}, RecoveredState::kDone, 0, 0, 75 * kCluster},
      {"hole between fragments", {{3, 2}, {-1, 100}, {9, 1}}, 103 * kCluster, {}, RecoveredState::kDone, 0, 0, 103 * kCluster},
      {"runs end before the size", {{3, 2}}, 5 * kCluster + 7, {}, RecoveredState::kPartial, 0, 3 * kCluster + 7, 2 * kCluster},
      {"bad sectors inside the data", {{3, 4}}, 4 * kCluster, {kPartStart + 3 * kSpc + 1, kPartStart + 5 * kSpc}, RecoveredState::kPartial, 2 * kSector, 0, 4 * kCluster},
      {"bad sector past the size is not counted", {{3, 4}}, 3 * kCluster + 10, {kPartStart + 6 * kSpc + 1}, RecoveredState::kDone, 0, 0, 3 * kCluster + 10},
      // Where the runs leave the device the file ends: the rest is missing, never a long tail.
      {"run crossing the device's end", {{(lastSector - kPartStart) / kSpc - 1, 3}}, 3 * kCluster, {}, RecoveredState::kPartial, 0, 2 * kCluster, kCluster},
      {"start far past the device", {{INT64_MAX / 4, 3}}, 3 * kCluster, {}, RecoveredState::kPartial, 0, 3 * kCluster, 0},
      {"start x cluster overflows", {{INT64_MAX / 2 + 5, 1}}, 100, {}, RecoveredState::kPartial, 0, 100, 0},
      {"outside run between good ones", {{3, 1}, {INT64_MAX / 4, 1}, {5, 1}}, 3 * kCluster, {}, RecoveredState::kPartial, 0, 2 * kCluster, kCluster},
      {"length far beyond the size", {{3, INT64_MAX}}, 2 * kCluster, {}, RecoveredState::kDone, 0, 0, 2 * kCluster},
      {"empty file without runs", {}, 0, {}, RecoveredState::kDone, 0, 0, 0},
      {"negative start other than -1", {{3, 1}, {-7, 2}}, 3 * kCluster, {}, RecoveredState::kFailed, 0, 0, 0},
      {"negative length", {{3, -1}}, kCluster, {}, RecoveredState::kFailed, 0, 0, 0},
  };
  for (const PlainCase& c : cases) {
    SCOPED_TRACE(c.what);
    CMemoryStorageDevice device(dev, kSector);
    device.SetFailingSectors(c.failing);
    TempDir out;
    Tree tree(kFsNTFS, kPartStart, kSpc);
    tree.Add(nullptr, [&](WriterProps& p) {
      p.name = "f.bin";
      p.size = c.size;
      p.runs = c.runs;
      // The run kind is chosen by the word "empty" in the row's title, so a new row without runs
      // needs that word to be built with RunKind::kNone. Rewording the existing title changes what
      // that row tests.
      p.runKind = c.runs.empty() && std::string(c.what).find("empty") != std::string::npos ? RunKind::kNone : RunKind::kNtfs;
    });
    CRecoverJob job;
    ASSERT_EQ(job.RecoverFolder(nullptr, &device, tree.root(), out.path().c_str(), nullptr, 0), 0);
    ASSERT_EQ(job.report.size(), 1u);
    const RecoveredFileReport& e = job.report[0];
    // One side is made a std::string so that the texts are compared and a mismatch prints the two
    // state names.
    EXPECT_EQ(RecoveredStateName(e.state), std::string(RecoveredStateName(c.state)));
    EXPECT_EQ(e.unreadableBytes, c.unreadable);
    EXPECT_EQ(e.missingBytes, c.missing);
    const std::string target = out / "ROOT/f.bin";
    // A failed file leaves nothing under its name, and its entry has a reason but no path. The
    // rest of the loop body compares content and has nothing to look at for such a row.
    if (c.state == RecoveredState::kFailed) {
      EXPECT_FALSE(fs::exists(target));
      EXPECT_TRUE(e.path.empty());
      EXPECT_FALSE(e.reason.empty());
      continue;
    }
    EXPECT_EQ(e.path, target);
    const std::string got = ReadAll(target);
    ASSERT_EQ(got.size(), c.fileLength);
    // Expected content: the runs' clusters, zeros for holes, bad sectors and outside parts.
    std::string want;
    for (const CDataRun& r : c.runs) {
      // The cap of 200 keeps the loop finite by itself for the run of INT64_MAX clusters, and is
      // above the longest run a row needs in full, the hole of 100 clusters. A row with a longer
      // run that matters would need a higher cap.
      for (int64_t k = 0; k < std::min<int64_t>(r.length, 200) && want.size() < c.fileLength; ++k) {
        // Starts this large are sorted out before the multiplication by kSpc, which would overflow
        // for INT64_MAX / 2 + 5. Holes, with their start of -1, take the same path and become
        // zeros.
        const bool far = r.start < 0 || r.start > INT64_MAX / 8;
        const int64_t sector0 = far ? -1 : kPartStart + (r.start + k) * kSpc;
        for (uint32_t s = 0; s < kSpc; ++s) {
          const int64_t sector = sector0 + s;
          // The test for far must come first: sector0 is -1 then, so for s = 1 the sector would be
          // 0, a valid one, and real bytes would be taken.
          if (far || sector >= lastSector || c.failing.count(sector))
            want += std::string(kSector, '\0');
          else
            want += std::string(dev.begin() + sector * kSector, dev.begin() + (sector + 1) * kSector);
        }
      }
    }
    // The loop appends whole clusters and may overshoot: for a file of 4 * 1024 + 100 bytes it
    // collects 5120 bytes, and the last 924 are cut here.
    want.resize(c.fileLength);
    EXPECT_TRUE(got == want);
  }
}

// A deleted file whose clusters other files may have been written over is written whole from
// its runs (the bytes may be its own) and reported partial with the reason; without the bit the
// same file is done, and a file both cut short and flagged counts its missing bytes as well.
TEST(RecoveryWriter, AFileThatMayBeOverwrittenIsWrittenWholeButPartial) {
  const std::vector<uint8_t> dev = DeviceBytes(64 * 1024);
  // The runs used below hold three clusters, 3072 bytes. The first two rows need 3067 of them and
  // miss nothing; the third asks for 4096, so 1024 are missing. Its reason is still the
  // overwriting and not the short runs, which fixes which of the two explanations wins.
  const struct {
    const char* what;
    uint8_t state;
    uint64_t size;
    RecoveredState expected;
    uint64_t missing;
    const char* reason;
  } cases[] = {
      {"deleted", kStateDeleted, 3 * kCluster - 5, RecoveredState::kDone, 0, ""},
      {"deleted, may be overwritten", kStateDeleted | kStateMayBeOverwritten, 3 * kCluster - 5,
       RecoveredState::kPartial, 0, "other files may have been written over its clusters"},
      {"may be overwritten, runs end before the size", kStateDeleted | kStateMayBeOverwritten,
       4 * kCluster, RecoveredState::kPartial, kCluster,
       "other files may have been written over its clusters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CMemoryStorageDevice device(dev, kSector);
    TempDir out;
    Tree tree(kFsFAT16, kPartStart, kSpc);
    tree.Add(nullptr, [&](WriterProps& p) {
      p.name = "f.bin";
      p.size = c.size;
      p.kind = kPropertiesFAT;
      p.state = c.state;
      p.runKind = RunKind::kFat;
      // Cluster 4 and then clusters 9 and 10: two fragments, so the content check also proves that
      // the flagged file is put together in run order.
      p.runs = {{4, 1}, {9, 2}};
    });
    CRecoverJob job;
    ASSERT_EQ(job.RecoverFolder(nullptr, &device, tree.root(), out.path().c_str(), nullptr, 0), 0);
    ASSERT_EQ(job.report.size(), 1u);
    const RecoveredFileReport& e = job.report[0];
    EXPECT_EQ(RecoveredStateName(e.state), std::string(RecoveredStateName(c.expected)));
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.missingBytes, c.missing);
    // The expected length is the smaller of the size and the three clusters at hand: 3067 bytes
    // for the first two rows and 3072 for the last.
    const std::string want = (Clusters(dev, 4, 1) + Clusters(dev, 9, 2))
                                 .substr(0, std::min<uint64_t>(c.size, 3 * kCluster));
    EXPECT_TRUE(ReadAll(out / "ROOT/f.bin") == want);
  }
}

TEST(RecoveryWriter, CallbackProtocolOfAFolderWalk) {
  const std::vector<uint8_t> dev = DeviceBytes(512 * 1024);
  CMemoryStorageDevice device(dev, kSector);
  TempDir out;
  Tree tree(kFsNTFS, kPartStart, kSpc);
  tree.Add(nullptr, [](WriterProps& p) {
    p.name = "a/b.bin";
    p.size = 150000;
    p.runs = {{3, 200}};
  });
  RecordingCallback cb;
  CRecoverJob job;
  ASSERT_EQ(job.RecoverFolder(&cb, &device, tree.root(), out.path().c_str(), nullptr, 0), 0);
  // A file is announced twice: first under the cleaned name it gets in the target, then under the
  // name the source gave it. Callbacks that act on the first or second announcement, such as the
  // cancel cases further down, depend on this pair and its order.
  const std::vector<std::string> calls = {"start a_b.bin", "start a/b.bin", "end 0", "files 1"};
  EXPECT_EQ(cb.calls, calls);
  EXPECT_EQ(cb.bytes, 150000u);
  // 150000 = 2 * 65536 + 18928, so there are two full steps and a short last one, each reported
  // once.
  EXPECT_EQ(cb.pieces, 3u);  // 64 KiB steps
  // 147 clusters are 150528 bytes, the smallest whole number of clusters that covers the 150000 of
  // the file.
  EXPECT_EQ(Clusters(dev, 3, 147).substr(0, 150000), ReadAll(out / "ROOT/a_b.bin"));
}

TEST(RecoveryWriter, FolderJobNamesRootFolderAndFlattensWhenASubfolderCannotBeMade) {
  const std::vector<uint8_t> dev = DeviceBytes(64 * 1024);
  CMemoryStorageDevice device(dev, kSector);
  TempDir out;
  // In the name of the job's folder each of the characters : < > and | becomes #, which gives
  // C##x##y. File names are cleaned by a different rule, where a slash becomes an underscore.
  Tree tree(kFsNTFS, kPartStart, kSpc, "C:<x>|y");
  CFileNode* sub = tree.Dir(nullptr, "sub");
  CFileNode* inner = tree.Dir(sub, "inner");
  tree.Add(inner, [](WriterProps& p) { p.name = "deep.txt"; p.size = 10; p.runs = {{1, 1}}; });
  tree.Add(sub, [](WriterProps& p) { p.name = "mid.txt"; p.size = 10; p.runs = {{1, 1}}; });
  tree.Add(sub, [](WriterProps& p) { p.name = "skipped.txt"; p.size = 10; p.runs = {{1, 1}}; }, kNotSelected);
  // A file already where the walk wants the folder "sub": the folder gets sub_000.
  fs::create_directories(out / "C##x##y");
  // Receives the path of the folder the job really made. The caller needs it because the name may
  // differ from the cleaned one: C##x##y exists already here, so the job works in C##x##y_000.
  // Passing a null pointer and size 0 leaves this answer out.
  char made[4096];
  CRecoverJob job;
  ASSERT_EQ(job.RecoverFolder(nullptr, &device, tree.root(), out.path().c_str(), made, sizeof made), 0);
  EXPECT_EQ(std::string(made), out / "C##x##y_000");
  EXPECT_TRUE(fs::exists(out / "C##x##y_000/sub/inner/deep.txt"));
  EXPECT_TRUE(fs::exists(out / "C##x##y_000/sub/mid.txt"));
  EXPECT_FALSE(fs::exists(out / "C##x##y_000/sub/skipped.txt"));
  // The unselected file gets no entry at all: the report lists what the job took on, not what it
  // passed over.
  EXPECT_EQ(job.report.size(), 2u);

  // A folder name over 255 bytes is cut, not refused.
  TempDir out2;
  Tree tree2(kFsNTFS, kPartStart, kSpc, "ROOT2");
  CFileNode* longDir = tree2.Dir(nullptr, std::string(300, 'd'));
  tree2.Add(longDir, [](WriterProps& p) { p.name = "in.txt"; p.size = 10; p.runs = {{1, 1}}; });
  ASSERT_EQ(job.RecoverFolder(nullptr, &device, tree2.root(), out2.path().c_str(), nullptr, 0), 0);
  // The folder name of 300 bytes is cut to the 255 that Linux file systems commonly allow for one
  // name, and the file inside follows it there.
  EXPECT_TRUE(fs::exists(out2 / ("ROOT2/" + std::string(255, 'd') + "/in.txt")));

  TempDir out3;
  Tree tree3(kFsNTFS, kPartStart, kSpc, "R3");
  CFileNode* d3 = tree3.Dir(nullptr, "sub");
  tree3.Add(d3, [](WriterProps& p) { p.name = "flat.txt"; p.size = 10; p.runs = {{1, 1}}; });
  CFileNode* deep = d3;
  // With "sub" on top this nests 261 folders. The file at the bottom must still be saved, and it
  // lands in out3 itself, beside R3 and not inside it, while a file at a normal depth keeps its
  // place.
  for (int i = 0; i < 260; ++i) deep = tree3.Dir(deep, "d");
  tree3.Add(deep, [](WriterProps& p) { p.name = "bottom.txt"; p.size = 10; p.runs = {{1, 1}}; });
  ASSERT_EQ(job.RecoverFolder(nullptr, &device, tree3.root(), out3.path().c_str(), nullptr, 0), 0);
  EXPECT_TRUE(fs::exists(out3 / "R3/sub/flat.txt"));
  // Folders deeper than the walk makes are flattened into the target folder.
  EXPECT_TRUE(fs::exists(out3 / "bottom.txt"));
  ExpectAllInside(out3.path());
}

namespace {
// Runs a hook at the first OnFileStart: the job's folder exists then, and nothing is in it yet.
class HookCallback : public RecordingCallback {
 public:
  std::function<void()> hook;
  int32_t OnFileStart(const char* name) override {
    // The hook is dropped after its first run because OnFileStart comes twice for each file. A
    // second run would try to create links that already exist, and std::filesystem would throw
    // from inside the job.
    if (hook) {
      hook();
      hook = nullptr;
    }
    // The call is passed on so that the recording and the cancel settings of the base class keep
    // working under the hook.
    return RecordingCallback::OnFileStart(name);
  }
};
}  // namespace

TEST(RecoveryWriter, HostileNamesStayInsideAndNothingIsWrittenThroughLinks) {
  const std::vector<uint8_t> dev = DeviceBytes(64 * 1024);
  CMemoryStorageDevice device(dev, kSector);
  TempDir out;
  TempDir outside;
  std::string longName;
  while (longName.size() < 300) longName += "\xc3\xbc";  // two bytes each
  // 150 two-byte characters and the ending make 305 bytes. The expected name keeps the ending and
  // 250 bytes before it, 255 in all, and since 250 is even the cut falls between two characters
  // and not inside one.
  longName += ".jpeg";
  struct NameCase {
    std::string name;
    std::string expected;  // the file made in the job's folder
  };
  // The order of the rows matters. The names "..", "." and the empty one all clean to "_", so they
  // receive "_", "__000" and "__001" in the order in which the walk meets them. "aaa-first" comes
  // first to set off the hook before any name it prepares for is wanted.
  const std::vector<NameCase> cases = {
      {"aaa-first", "aaa-first"},
      {"..", "_"},
      {".", "__000"},  // "_" is taken by the case before
      {"a/b", "a_b"},
      {"../../x", ".._.._x"},
      {std::string("ctl\x01\x1f\x7f"), "ctl___"},
      {longName, longName.substr(0, 250) + ".jpeg"},
      {"", "__001"},
      {"linked.txt", "linked_000.txt"},
  };
  Tree tree(kFsNTFS, kPartStart, kSpc);
  // Children are listed in reverse order of insertion.
  CFileNode* linkedDir = tree.Dir(nullptr, "linkdir");
  tree.Add(linkedDir, [](WriterProps& p) { p.name = "in.txt"; p.size = 5; p.runs = {{1, 1}}; });
  CFileNode* evil = tree.Dir(nullptr, "../../evil");
  tree.Add(evil, [](WriterProps& p) { p.name = "payload"; p.size = 5; p.runs = {{1, 1}}; });
  // The table is added backwards so that the walk meets the cases in table order. The two folders
  // were added before them and are therefore met last, when the planted links are in place.
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) {
    const std::string n = it->name;
    tree.Add(nullptr, [&](WriterProps& p) { p.name = n; p.size = 5; p.runs = {{1, 1}}; });
  }
  const std::string victim = outside / "victim.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the job starts.
  std::ofstream(victim) << "keep";
  HookCallback cb;
  // One link leads to a file outside the target and the other to a folder outside. If the writer
  // opened a name that is a link, the victim would change; if it entered a folder that is one,
  // in.txt would appear in the outside folder. Both names must count as taken instead and get a
  // number.
  cb.hook = [&] {
    fs::create_symlink(victim, out / "ROOT/linked.txt");
    fs::create_directory_symlink(outside.path(), out / "ROOT/linkdir");
  };
  CRecoverJob job;
  ASSERT_EQ(job.RecoverFolder(&cb, &device, tree.root(), out.path().c_str(), nullptr, 0), 0);
  const std::string base = out / "ROOT/";
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.expected);
    // symlink_status looks at the entry itself. With a status that follows links, a link to a
    // regular file would pass here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base + c.expected)));
  }
  EXPECT_TRUE(fs::exists(base + ".._.._evil/payload"));
  EXPECT_TRUE(fs::is_symlink(base + "linked.txt"));
  EXPECT_TRUE(fs::exists(base + "linkdir_000/in.txt"));
  EXPECT_EQ(ReadAll(victim), "keep");
  // The outside folder still holds one entry, the victim, so nothing was created through the
  // folder link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  for (const auto& e : fs::recursive_directory_iterator(out.path())) {
    if (e.is_symlink()) continue;  // the planted ones
    const std::string p = fs::canonical(e.path()).string();
    EXPECT_EQ(p.rfind(fs::canonical(out.path()).string() + "/", 0), 0u) << p;
  }
  // The two extra entries are in.txt and payload, the files inside the folders.
  EXPECT_EQ(job.report.size(), cases.size() + 2);
  for (const auto& e : job.report) EXPECT_EQ(e.state, RecoveredState::kDone) << e.name;
}

// Two limits are crossed at once. For folders, "name" and name_000 to name_999 exist, so the job
// must go on to name_1000. For files, a.txt and a_000.txt to a_999.txt are 1001 names for 1002
// files, so exactly one is left without a name.
TEST(RecoveryWriter, CollisionsNumberFilesUpTo999ThenFailAndFoldersWithoutLimit) {
  const std::vector<uint8_t> dev = DeviceBytes(64 * 1024);
  CMemoryStorageDevice device(dev, kSector);
  TempDir out;
  fs::create_directories(out / "name");
  for (int n = 0; n < 1000; ++n) {
    char folder[32];
    // The format sets a minimum of three digits, not a maximum, which is how the folder after
    // name_999 comes to be name_1000.
    std::snprintf(folder, sizeof folder, "name_%03d", n);
    fs::create_directories(out / folder);
  }
  Tree tree(kFsNTFS, kPartStart, kSpc, "name");
  for (int i = 0; i < 1002; ++i)
    tree.Add(nullptr, [](WriterProps& p) { p.name = "a.txt"; p.size = 3; p.runs = {{1, 1}}; });
  for (int i = 0; i < 2; ++i)
    tree.Add(nullptr, [](WriterProps& p) { p.name = "report"; p.size = 3; p.runs = {{1, 1}}; });
  tree.Add(nullptr, [](WriterProps& p) { p.name = "v.1/x"; p.size = 3; p.runs = {{1, 1}}; });
  tree.Add(nullptr, [](WriterProps& p) { p.name = "v.1/x"; p.size = 3; p.runs = {{1, 1}}; });
  CRecoverJob job;
  // A name that cannot be had is a failure of that file, not of the target: the job is done.
  ASSERT_EQ(job.RecoverFolder(nullptr, &device, tree.root(), out.path().c_str(), nullptr, 0), 0);
  const std::string dir = out / "name_1000/";
  EXPECT_EQ(job.madeFolder, out / "name_1000");
  EXPECT_TRUE(fs::exists(dir + "report"));
  EXPECT_TRUE(fs::exists(dir + "report_000"));
  EXPECT_TRUE(fs::exists(dir + "v.1_x"));
  EXPECT_TRUE(fs::exists(dir + "v_000.1_x"));  // the last dot of the cleaned name
  EXPECT_TRUE(fs::exists(dir + "a.txt"));
  EXPECT_TRUE(fs::exists(dir + "a_000.txt"));
  EXPECT_TRUE(fs::exists(dir + "a_999.txt"));
  int failed = 0;
  for (const auto& e : job.report) {
    if (e.state != RecoveredState::kFailed) continue;
    ++failed;
    EXPECT_EQ(e.name, "a.txt");
    EXPECT_NE(e.reason.find("exists"), std::string::npos) << e.reason;
  }
  EXPECT_EQ(failed, 1);
  // 1001 files called a, plus report, report_000, v.1_x and v_000.1_x. The file that failed left
  // nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1001 + 4);
}

namespace {
// The one file of a single-node tree, written by a folder job; returns the job.
struct OneFile {
  // Used in table loops: each object has its own target folder and job, so rows do not see each
  // other's files, and job.report[0] belongs to the one file unless a test adds more nodes to the
  // tree.
  explicit OneFile(const std::function<void(WriterProps&)>& fill, uint32_t fsType = kFsNTFS)
      : tree(fsType, kPartStart, kSpc) {
    node = tree.Add(nullptr, fill);
  }
  // Meant to be called once for each object. A second run would find ROOT taken and write to a
  // numbered folder, while Path would still point into the first one.
  int32_t Run(IStorageDevice* device, IFileRecoverCallback* cb = nullptr) {
    return job.RecoverFolder(cb, device, tree.root(), out.path().c_str(), nullptr, 0);
  }
  std::string Path(const std::string& name) const { return out / ("ROOT/" + name); }
  Tree tree;
  CFileNode* node;
  TempDir out;
  CRecoverJob job;
};

}  // namespace

TEST(RecoveryWriter, TimesApplyWhenValidAndNonZeroAndFatTimesAreLocal) {
  const std::vector<uint8_t> dev = DeviceBytes(64 * 1024);
  CMemoryStorageDevice device(dev, kSector);
  const int64_t summer = 1593561600;  // 2020-07-01 00:00:00 UTC
  // valid says which of the time fields count, and write is the raw value from the source.
  // expectedMtime is in Unix seconds, with -1 for a file that should keep the time at which it was
  // written.
  struct TimeCase {
    const char* what;
    const char* tz;
    uint32_t kind;
    uint32_t valid;
    FILETIME write;
    int64_t expectedMtime;  // -1: not set (the time of writing)
  };
  // FAT and exFAT stamps are wall-clock times: midnight of 1 July 2020 in Berlin is 22:00 UTC of
  // the day before, so 7200 seconds are taken off, and in January, without summer time, 3600. NTFS
  // and Ext2 stamps are UTC and stay as they are in the same zone. The last row has a write time,
  // but its valid bit is for the creation time, so the value must be ignored.
  const TimeCase cases[] = {
      {"NTFS, UTC already", "Europe/Berlin", kPropertiesNTFS, kValidFieldsFileSystem, UnixToFt(summer, 1234500), summer},
      {"FAT local time in Berlin", "Europe/Berlin", kPropertiesFAT, kValidFieldsFileSystem, UnixToFt(summer), summer - 7200},
      {"FAT local time in UTC", "UTC", kPropertiesFAT, kValidFieldsFileSystem, UnixToFt(summer), summer},
      {"exFAT local time in Berlin, winter", "Europe/Berlin", kPropertiesExFat, kValidFieldsFileSystem, UnixToFt(1578268800), 1578268800 - 3600},
      {"Ext2 UTC", "Europe/Berlin", kPropertiesExt2, kValidFieldsFileSystem, UnixToFt(summer), summer},
      {"bit set, time 0", "UTC", kPropertiesFAT, kValidFieldsFileSystem, 0, -1},
      {"time without its bit", "UTC", kPropertiesRAW, kValidCreationTime, UnixToFt(summer), -1},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The zone must be in force while the job runs, since that is when local stamps are converted.
    // The object lives for one round of the loop, so each row starts with its own zone.
    ScopedTz tz(c.tz);
    OneFile one([&](WriterProps& p) {
      p.name = "t.bin";
      p.size = 100;
      p.runs = {{1, 1}};
      p.kind = c.kind;
      p.validFields = c.valid;
      p.writeTime = c.write;
      p.accessTime = c.write;
      // A value far from the others: if the creation time were put in the place of the write or
      // access time, the comparison below would show it.
      p.creationTime = UnixToFt(1000);
    });
    // Taken before the job so that a file whose time is not set must show a modification time no
    // earlier than this.
    const int64_t before = ::time(nullptr);
    ASSERT_EQ(one.Run(&device), 0);
    const struct stat st = StatOf(one.Path("t.bin"));
    if (c.expectedMtime < 0) {
      EXPECT_GE(st.st_mtim.tv_sec, before);
    } else {
      EXPECT_EQ(st.st_mtim.tv_sec, c.expectedMtime);
      EXPECT_EQ(st.st_atim.tv_sec, c.expectedMtime);
      if (c.kind == kPropertiesNTFS) {
        // A FILETIME counts steps of 100 ns, and 1234500 ns is a whole number of them, 12345, so
        // the fraction must come through without loss.
        EXPECT_EQ(st.st_mtim.tv_nsec, 1234500);
      }
    }
  }
}

TEST(RecoveryWriter, ReadOnlyAndHiddenAttributesDoNotStopTheTimes) {
  const std::vector<uint8_t> dev = DeviceBytes(64 * 1024);
  CMemoryStorageDevice device(dev, kSector);
  OneFile one([](WriterProps& p) {
    p.name = "ro.txt";
    p.size = 10;
    p.runs = {{1, 1}};
    // In the Windows attribute word 0x01 is read-only and 0x02 is hidden. Were the first turned
    // into file permissions, the owner's write bit checked below would be gone.
    p.attributes = 0x01 | 0x02 | 0x20;
    p.writeTime = UnixToFt(1000000000);
  });
  ASSERT_EQ(one.Run(&device), 0);
  const struct stat st = StatOf(one.Path("ro.txt"));
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_TRUE(st.st_mode & S_IWUSR);  // the attribute word is not applied
}

namespace {
// The content also steers FakeEfsReader: the text "unreadable" makes the read fail, and other
// content is handed out as the $EFS data. Being global, it must be set before the job runs, and a
// value stays in force until the next test sets it.
std::string g_efsBlob;
BOOL FakeEfsReader(CFileNode*, IStorageDevice*, uint64_t* size, void* buffer, uint32_t cap) {
  if (g_efsBlob == "unreadable") return 0;
  *size = g_efsBlob.size();
  // A blob larger than the buffer is refused, except the one of 70000 letters E: for it the reader
  // claims success and reports the full size without filling the buffer. The writer therefore has
  // to compare the size with its buffer and cannot go by the return value alone.
  if (g_efsBlob.size() > cap) return g_efsBlob == std::string(70000, 'E') ? 1 : 0;  // lies
  std::memcpy(buffer, g_efsBlob.data(), g_efsBlob.size());
  return 1;
}
// Like the blob above, both the content handed out and the switch: "unreadable" makes the reader
// fail.
std::string g_resident;
BOOL FakeResidentReader(CFileNode*, IStorageDevice*, uint64_t* size, void* buffer, uint32_t cap) {
  if (g_resident == "unreadable") return 0;
  *size = g_resident.size();
  // At most cap bytes are copied, yet the full size is reported and the call succeeds. The
  // reported size is the caller's one sign that the data did not fit.
  std::memcpy(buffer, g_resident.data(), std::min<size_t>(cap, g_resident.size()));
  return 1;
}
// The readers are registered for the whole process. Undoing it in the destructor also covers a
// test that leaves early through an ASSERT, so later tests do not meet these fakes. The object
// must outlive the jobs that should use them.
struct ReaderRegistration {
  ReaderRegistration() { RegisterNtfsStreamReaders(FakeResidentReader, FakeEfsReader); }
  ~ReaderRegistration() { RegisterNtfsStreamReaders(nullptr, nullptr); }
};
}  // namespace

TEST(RecoveryWriter, EncryptedFilesBecomeTheEfsBackupStreamByteForByte) {
  ReaderRegistration readers;
  const std::vector<uint8_t> dev = DeviceBytes(512 * 1024, 11);
  g_efsBlob = SeededBytes(99, 700);
  // The test launcher always names the source tree.
  const char* sourceDir = std::getenv("NVK_SOURCE_DIR");
  ASSERT_NE(sourceDir, nullptr) << "NVK_SOURCE_DIR is not set";
  const std::string script = std::string(sourceDir) + "/tests/model/recover/efs_golden.py";
  // Sizes at the edges: an empty file, one byte, exactly 64 KiB and one byte more. Rounded up to
  // sectors they are 0, 512, 65536 and 66048 bytes of ciphertext.
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{65536}, uint64_t{65537}}) {
    SCOPED_TRACE(size);
    CMemoryStorageDevice device(dev, kSector);
    // Rounds up to whole clusters: 65537 bytes need 65 of them, and one byte needs one. Size 0
    // gives no clusters, and the node is then built without runs and with RunKind::kNone.
    const int64_t clusters = static_cast<int64_t>((size + kCluster - 1) / kCluster);
    RecordingCallback cb;
    OneFile one([&](WriterProps& p) {
      p.name = "secret.docx";
      p.size = size;
      p.attributes = 0x20 | kAttrNtfsEncryptedStream;
      p.runs = clusters > 0 ? std::vector<CDataRun>{{5, clusters}} : std::vector<CDataRun>{};
      p.runKind = clusters > 0 ? RunKind::kNtfs : RunKind::kNone;
    });
    ASSERT_EQ(one.Run(&device, &cb), 0);
    ASSERT_EQ(one.job.report.size(), 1u);
    // A file saved whole but still encrypted has a state of its own and is not reported as done,
    // since its content cannot be read without the key.
    EXPECT_EQ(one.job.report[0].state, RecoveredState::kEncrypted);
    EXPECT_TRUE(one.job.report[0].efsStream);
    // The ciphertext is the file's sectors, rounded up to whole sectors.
    const uint64_t rounded = (size + kSector - 1) / kSector * kSector;
    TempDir work;
    std::ofstream(work / "efs", std::ios::binary) << g_efsBlob;
    std::ofstream(work / "data", std::ios::binary) << Clusters(dev, 5, clusters).substr(0, rounded);
    // The expected stream is built by a separate script from the same blob, ciphertext and true
    // size, so the writer is not measured against its own code. The input files were closed at the
    // end of the statements that wrote them and are complete when the script starts.
    RunTool({"python3", script, work / "efs", work / "data", std::to_string(size), work / "golden"});
    EXPECT_TRUE(ReadAll(one.Path("secret.docx")) == ReadAll(work / "golden"));
    EXPECT_EQ(cb.calls.back(), "files 1");
    // The number passed with the end of the file is the padding added after its true size to fill
    // the last sector: 0 for the sizes 0 and 65536, and 511 for 1 and 65537.
    EXPECT_EQ(cb.calls[cb.calls.size() - 2], "end " + std::to_string(rounded - size));
  }
}

TEST(RecoveryWriter, EncryptedFileWithoutReadableEfsIsRawCiphertextAndOversizedStreamsAreRefused) {
  ReaderRegistration readers;
  const std::vector<uint8_t> dev = DeviceBytes(256 * 1024, 12);
  // A reader that fails and one that reports more than the buffer holds must lead to the same
  // result: no stream, but the raw ciphertext.
  for (const std::string& blob : {std::string("unreadable"), std::string(70000, 'E')}) {
    g_efsBlob = blob;
    CMemoryStorageDevice device(dev, kSector);
    OneFile one([](WriterProps& p) {
      p.name = "c.bin";
      p.size = 3000;
      p.attributes = kAttrNtfsEncryptedStream;
      p.runs = {{4, 3}};
    });
    ASSERT_EQ(one.Run(&device), 0);
    EXPECT_EQ(one.job.report[0].state, RecoveredState::kEncrypted);
    EXPECT_FALSE(one.job.report[0].efsStream);
    // Raw ciphertext is cut at the file's size, 3000 of the 3072 bytes in its clusters, and is not
    // rounded up to sectors as inside a stream.
    EXPECT_TRUE(ReadAll(one.Path("c.bin")) == Clusters(dev, 4, 3).substr(0, 3000));
  }
}

TEST(RecoveryWriter, ResidentDataThroughTheNtfsReaders) {
  const std::vector<uint8_t> dev = DeviceBytes(64 * 1024);
  CMemoryStorageDevice device(dev, kSector);
  struct ResidentCase {
    std::string data;
    bool registered;
    RecoveredState state;
  };
  // The limit lies between the second and third rows: 4096 bytes of resident data are accepted and
  // 4097 are not. The third row gets success from the reader with clipped data, so it is the size
  // that must make the file fail.
  const ResidentCase cases[] = {
      {"hello resident world", true, RecoveredState::kDone},
      {std::string(4096, 'r'), true, RecoveredState::kDone},
      {std::string(4097, 'r'), true, RecoveredState::kFailed},
      {"unreadable", true, RecoveredState::kFailed},
      {"no reader", false, RecoveredState::kFailed},
  };
  for (const ResidentCase& c : cases) {
    // The size names the row because two of the contents are thousands of letters long.
    SCOPED_TRACE(c.data.size());
    // A pointer lets each row choose whether readers exist. It is destroyed at the end of the
    // round, so the last row runs with none registered.
    std::unique_ptr<ReaderRegistration> readers;
    if (c.registered) readers = std::make_unique<ReaderRegistration>();
    g_resident = c.data;
    OneFile one([&](WriterProps& p) {
      p.name = "small.txt";
      p.size = c.data.size();
      p.runKind = RunKind::kResident;
    });
    ASSERT_EQ(one.Run(&device), 0);
    EXPECT_EQ(one.job.report[0].state, c.state);
    if (c.state == RecoveredState::kDone) EXPECT_EQ(ReadAll(one.Path("small.txt")), c.data);
    else EXPECT_FALSE(fs::exists(one.Path("small.txt")));
  }
}

TEST(RecoveryWriter, CancelStopsTheJobAndRemovesThePartlyWrittenFile) {
  const std::vector<uint8_t> dev = DeviceBytes(1024 * 1024);
  struct CancelCase {
    const char* what;
    uint16_t attributes;
    std::vector<CDataRun> runs;
    int atStart, atBytes, atQuery;
  };
  // The numbers say at which call the callback asks to stop, and 0 means it does not. Big.bin is
  // 307200 bytes, nearly five steps of 64 KiB, so stopping at the second progress call of the
  // plain copy leaves a file that has been begun and must be removed. The two stops at an
  // announcement cover both calls made for each file.
  const CancelCase cases[] = {
      {"at the first announcement", 0x20, {{1, 300}}, 1, 0, 0},
      {"at the second announcement", 0x20, {{1, 300}}, 2, 0, 0},
      {"in a plain copy", 0x20, {{1, 300}}, 0, 2, 0},
      {"while units are listed", kAttrCompressed, {{1, 16}, {20, 16}}, 0, 0, 2},
      {"while units are written", kAttrCompressed, {{1, 16}, {20, 16}, {40, 16}}, 0, 2, 0},
  };
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(c.what);
    CMemoryStorageDevice device(dev, kSector);
    RecordingCallback cb;
    cb.cancelAtStart = c.atStart;
    cb.cancelAtBytes = c.atBytes;
    cb.cancelAtQuery = c.atQuery;
    // Listed in reverse order of insertion: big.bin first.
    OneFile one([](WriterProps& p) { p.name = "never.bin"; p.size = 10; p.runs = {{1, 1}}; });
    one.tree.Add(nullptr, [&](WriterProps& p) {
      p.name = "big.bin";
      p.size = 300 * kCluster;
      p.attributes = c.attributes;
      p.runs = c.runs;
    });
    // A folder job has three results in these tests: 0 for done, 1 when the target failed and 2
    // when it was cancelled.
    EXPECT_EQ(one.Run(&device, &cb), 2);
    EXPECT_FALSE(fs::exists(one.Path("big.bin")));
    EXPECT_FALSE(fs::exists(one.Path("never.bin")));
    // One entry, for the file being worked on when the stop came. never.bin was not reached and is
    // not listed, so the report does not claim anything about it.
    ASSERT_EQ(one.job.report.size(), 1u);
    EXPECT_EQ(one.job.report[0].state, RecoveredState::kCancelled);
  }
}

TEST(RecoveryWriter, FullTargetFailsTheJobAndLeavesNoIncompleteFile) {
  const std::vector<uint8_t> dev = DeviceBytes(1024 * 1024);
  CMemoryStorageDevice device(dev, kSector);
  TempDir out;
  Tree tree(kFsNTFS, kPartStart, kSpc);
  // Listed in reverse: small1 (fits), big (does not), small2 (fits).
  tree.Add(nullptr, [](WriterProps& p) { p.name = "small2.bin"; p.size = 1000; p.runs = {{1, 1}}; });
  tree.Add(nullptr, [](WriterProps& p) { p.name = "big.bin"; p.size = 300000; p.runs = {{1, 400}}; });
  tree.Add(nullptr, [](WriterProps& p) { p.name = "small1.bin"; p.size = 1000; p.runs = {{1, 1}}; });
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The file size limit set below holds for a whole process and could not be raised again without
  // privileges, so the job runs in a child. Memory is not shared after the fork, so the outcome
  // comes back as text through the pipe.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which runs no destructors, so the temporary folder stays for
  // the parent to inspect. The limit of 200000 bytes lies between the small files of 1000 and the
  // big one of 300000.
  if (child == 0) {
    ::close(pipeFds[0]);
    // No signal set-up here: every program ignores SIGXFSZ from its start.
    struct rlimit lim = {200000, 200000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    CRecoverJob job;
    const int32_t r = job.RecoverFolder(nullptr, &device, tree.root(), out.path().c_str(), nullptr, 0);
    std::string text = std::to_string(r);
    for (const auto& e : job.report) text += std::string(" ") + e.name + "=" + RecoveredStateName(e.state);
    (void)!::write(pipeFds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buf[256];
  // The loop ends when read returns 0, which happens once every write end is closed. The parent
  // closed its own just above; without that it would wait here for ever, even after the child has
  // gone.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The job answers 1 because the target refused data, unlike a name that cannot be had, which
  // leaves the result at 0. The walk still goes on, so small2.bin is saved after the big file
  // failed.
  EXPECT_EQ(text, "1 small1.bin=done big.bin=failed small2.bin=done");
  EXPECT_TRUE(fs::exists(out / "ROOT/small1.bin"));
  EXPECT_TRUE(fs::exists(out / "ROOT/small2.bin"));
  EXPECT_FALSE(fs::exists(out / "ROOT/big.bin"));
}

TEST(RecoveryWriter, FourGibSparseFileStaysSparseWithEqualIslands) {
  const std::vector<uint8_t> dev = DeviceBytes(1024 * 1024, 21);
  CMemoryStorageDevice device(dev, kSector);
  const int64_t gib = 1024 * 1024;  // clusters of 1 KiB per GiB
  // Islands: the first 64 KiB, 64 KiB at 1 GiB + 3 KiB, and the last 10 KiB + 100 bytes.
  const uint64_t size = 4ull * 1024 * 1024 * 1024 - 10 * 1024 + 100;
  OneFile one([&](WriterProps& p) {
    p.name = "sparse.vhd";
    p.size = size;
    // The runs add up to 4 GiB exactly: 64 clusters, a hole up to cluster gib + 3, 64 more up to
    // gib + 67, a hole up to 4 * gib - 10 and a last run of 10. The size ends 100 bytes into that
    // last run, so the third island has 100 bytes of content.
    p.runs = {{10, 64}, {-1, gib - 64 + 3}, {200, 64}, {-1, 3 * gib - 64 - 3 - 10}, {400, 10}};
  });
  ASSERT_EQ(one.Run(&device), 0);
  ASSERT_EQ(one.job.report[0].state, RecoveredState::kDone);
  const std::string path = one.Path("sparse.vhd");
  const struct stat st = StatOf(path);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
  // st_blocks counts units of 512 bytes whatever the block size of the file system is, hence the
  // factor.
  EXPECT_LT(st.st_blocks * 512, 4 * 1024 * 1024);  // a few islands, not 4 GiB
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Walk the data regions with SEEK_DATA and compare each with its source clusters.
  std::vector<std::pair<off_t, off_t>> regions;
  for (off_t at = 0;;) {
    // Past the last data lseek fails with ENXIO, and that negative result ends the loop.
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    // The end of a file counts as a hole, so this finds a position after the last island as well
    // and the walk moves on.
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    regions.push_back({data, hole});
    at = hole;
  }
  ASSERT_EQ(regions.size(), 3u);
  // Pairs of the offset in the file and the source cluster whose bytes belong there.
  const std::pair<off_t, int64_t> expected[] = {
      {0, 10}, {static_cast<off_t>((gib + 3) * 1024), 200}, {static_cast<off_t>((4 * gib - 10) * 1024), 400}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const off_t begin = regions[i].first;
    const off_t end = std::min<off_t>(regions[i].second, static_cast<off_t>(size));
    // A region may begin before its island because space is given out in file system blocks: 1 GiB
    // + 3 KiB is not a multiple of 4 KiB, so on such blocks the region starts 3 KiB earlier.
    EXPECT_LE(begin, expected[i].first);
    // Reads at most 64 KiB from the start of the island, and less when the file ends first, as
    // with the 100 bytes of the last one. The source is cut to the same length below.
    std::string got(std::min<size_t>(static_cast<size_t>(end - expected[i].first), 64 * 1024), '\0');
    ASSERT_EQ(::pread(fd, got.data(), got.size(), expected[i].first), static_cast<ssize_t>(got.size()));
    const std::string want = Clusters(dev, expected[i].second, 64).substr(0, got.size());
    EXPECT_TRUE(got == want);
  }
  ::close(fd);
}

TEST(RecoveryWriter, SingleFileJobWritesTheChosenPathAndReplacesOnlyWhenAsked) {
  const std::vector<uint8_t> dev = DeviceBytes(64 * 1024);
  CMemoryStorageDevice device(dev, kSector);
  TempDir out;
  TempDir outside;
  Tree tree(kFsNTFS, kPartStart, kSpc);
  CFileNode* node = tree.Add(nullptr, [](WriterProps& p) { p.name = "x.txt"; p.size = 2000; p.runs = {{2, 2}}; });
  CRecoverJob job;
  const std::string path = out / "preview.tmp";
  // RecoverFile answers 1 for success and 0 for failure, the reverse of RecoverFolder, whose 0
  // means success. The last number picks the asynchronous form, which also leaves its outcome in
  // job.result, where 0 is success again.
  EXPECT_EQ(job.RecoverFile(nullptr, &device, node, path.c_str(), 0), 1);
  EXPECT_TRUE(ReadAll(path) == Clusters(dev, 2, 2).substr(0, 2000));
  // Exists: refused unless replacing.
  EXPECT_EQ(job.RecoverFile(nullptr, &device, node, path.c_str(), 0), 0);
  EXPECT_EQ(job.report[0].state, RecoveredState::kFailed);
  // A refused job must not clean up the file it found: removing the target after a failure is
  // right only for a file the job itself created.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(job.RecoverFile(nullptr, &device, node, path.c_str(), 1, true), 1);
  EXPECT_EQ(job.result, 0);
  // A link planted under the name is replaced, never written through.
  const std::string victim = outside / "victim";
  std::ofstream(victim) << "keep";
  const std::string linked = out / "thumb.tmp";
  fs::create_symlink(victim, linked);
  // A link counts as an existing name even though it leads elsewhere, so without the replace
  // option the job refuses it just as it does a regular file.
  EXPECT_EQ(job.RecoverFile(nullptr, &device, node, linked.c_str(), 0), 0);
  EXPECT_EQ(job.RecoverFile(nullptr, &device, node, linked.c_str(), 0, true), 1);
  EXPECT_EQ(ReadAll(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(linked));
  EXPECT_TRUE(ReadAll(linked) == Clusters(dev, 2, 2).substr(0, 2000));
  // Missing folder, directory node, bad geometry.
  EXPECT_EQ(job.RecoverFile(nullptr, &device, node, (out / "no/such/x").c_str(), 0), 0);
  // A node that is a folder cannot be the subject of a single-file job: the call fails and creates
  // nothing under the path.
  CFileNode* dir = tree.Dir(nullptr, "d");
  EXPECT_EQ(job.RecoverFile(nullptr, &device, dir, (out / "d").c_str(), 0), 0);
  EXPECT_FALSE(fs::exists(out / "d"));
  CFileNode* orphan = CFileNode::Create();
  // Without properties there is nothing to give the start and cluster size, so the job must stop
  // with a reason before it touches the target.
  orphan->SetProperties(nullptr);
  EXPECT_EQ(job.RecoverFile(nullptr, &device, orphan, (out / "o").c_str(), 0), 0);
  EXPECT_EQ(job.report[0].reason, "Failed to get file system info.");
  // The node was not put in a tree, so the test has to free it itself.
  CFileNode::DeleteNode(orphan);
}

namespace {
// GetFileLocation fills in start 0 and one sector per cluster even when it answers 0. The writer
// has to go by the answer: taking the values regardless would read from the wrong place in the
// second round of the test.
class FixedController : public IRecoveryController {
 public:
  uint32_t GetKind() override { return 1; }
  BOOL Init(IRecoveryFilter*) override { return 1; }
  uint32_t Run(IStorageDevice*, IProgress*, IDirectoryTree*, const char*, uint32_t) override { return 0; }
  // Does nothing because the test keeps the object on its stack; deleting it here would free
  // memory that was not allocated with new.
  void Release() override {}
  void SetPartition(uint32_t, const char*) override {}
  BOOL GetFileLocation(CFileNode*, int64_t* start, uint32_t* spc) override {
    *start = 0;
    *spc = 1;
    return answer;
  }
  void Cancel() override {}
  BOOL answer = 1;
};
}  // namespace

TEST(RecoveryWriter, GeometryComesFromTheCurrentControllerFirst) {
  const std::vector<uint8_t> dev = DeviceBytes(64 * 1024);
  CMemoryStorageDevice device(dev, kSector);
  FixedController controller;
  // Declared after the controller and so destroyed before it, which keeps the controller valid for
  // as long as the driver may use it.
  DriverWith driver(&controller);
  for (BOOL answer : {1u, 0u}) {
    controller.answer = answer;
    OneFile one([](WriterProps& p) { p.name = "g.bin"; p.size = 1024; p.runs = {{3, 2}}; });
    // The job is tied to this driver explicitly. Without the assignment it would ask the program's
    // own driver, as the last part of the test does on purpose.
    one.job.driver = &driver.graph;
    ASSERT_EQ(one.Run(&device), 0);
    // The controller says start 0 and 1 sector per cluster; the node says 8 and 2.
    const size_t at = answer ? 3 * 512 : (kPartStart + 3 * kSpc) * 512;
    // The same run at cluster 3 is read from byte 1536 with the controller's geometry and from
    // byte 7168 with the node's, so the content tells which of the two was used.
    EXPECT_TRUE(ReadAll(one.Path("g.bin")) == std::string(dev.begin() + at, dev.begin() + at + 1024));
  }
  // A job of another driver (here the program's, which has none) never asks this controller.
  controller.answer = 1;
  OneFile other([](WriterProps& p) { p.name = "g.bin"; p.size = 1024; p.runs = {{3, 2}}; });
  ASSERT_EQ(other.Run(&device), 0);
  const size_t at = (kPartStart + 3 * kSpc) * 512;
  EXPECT_TRUE(ReadAll(other.Path("g.bin")) == std::string(dev.begin() + at, dev.begin() + at + 1024));
}

TEST(RecoveryWriter, PartialThroughAPartitionWindowOverAFaultyDisk) {
  TempDir work;
  const std::string image = work / "disk.img";
  const std::string content = SeededBytes(41, 2 * 1024 * 1024);
  std::ofstream(image, std::ios::binary) << content;
  std::string error;
  auto inner = nvk::platform::CFileDiskReader::OpenPath(image, &error);
  ASSERT_TRUE(inner) << error;
  // The raw pointer is kept so that failing sectors can be added afterwards. Ownership passes to
  // the disk when it is built below, so the pointer must not be deleted here.
  auto* faults = new FaultyReader(std::move(inner), 512);
  // Three origins add up: the window starts at disk sector 100, the file system's clusters start 4
  // sectors into it, and runs count from there. Cluster 3's second sector is therefore disk sector
  // 111, and cluster 40 starts at 184.
  const int64_t window = 100, start = 4;
  // Two bad sectors in the first file, none in the second.
  faults->FailSector(window + start + 3 * kSpc + 1);
  faults->FailSector(window + start + 40 * kSpc);
  CDiskDevice disk(std::unique_ptr<nvk::platform::IDiskReader>(faults), content.size(), 512);
  CBasicPartitionDevice partition(&disk, window, 3000);
  Tree tree(kFsNTFS, start, kSpc);
  tree.Add(nullptr, [](WriterProps& p) { p.name = "clean.bin"; p.size = 20 * kCluster; p.runs = {{100, 20}}; });
  // Two runs that happen to follow each other on the disk, so an offset in the file equals the
  // offset from cluster 0. The size of 51199 bytes covers both failing sectors in full.
  tree.Add(nullptr, [](WriterProps& p) { p.name = "hurt.bin"; p.size = 50 * kCluster - 1; p.runs = {{0, 30}, {30, 20}}; });
  TempDir out;
  CRecoverJob job;
  ASSERT_EQ(job.RecoverFolder(nullptr, &partition, tree.root(), out.path().c_str(), nullptr, 0), 0);
  ASSERT_EQ(job.report.size(), 2u);
  EXPECT_EQ(job.report[0].name, "hurt.bin");
  EXPECT_EQ(job.report[0].state, RecoveredState::kPartial);
  // Each failing sector costs its own 512 bytes and no more, even though the copy goes in larger
  // steps: the neighbours in the same step must still be saved.
  EXPECT_EQ(job.report[0].unreadableBytes, 2u * 512);
  EXPECT_EQ(job.report[0].missingBytes, 0u);
  EXPECT_EQ(job.report[1].state, RecoveredState::kDone);
  std::string want = content.substr(static_cast<size_t>((window + start) * 512), 50 * kCluster - 1);
  // Subtracting start turns the sector number in the window into one in the file: sectors 7 and
  // 80, at bytes 3584 and 40960, are expected as zeros.
  for (int64_t bad : {start + 3 * kSpc + 1, start + 40 * kSpc})
    want.replace(static_cast<size_t>((bad - start) * 512), 512, std::string(512, '\0'));
  EXPECT_TRUE(ReadAll(out / "ROOT/hurt.bin") == want);
}

TEST(RecoveryWriter, CompressedUnitsEachYieldExactlyTheirShare) {
  std::vector<uint8_t> dev = DeviceBytes(256 * 1024, 51);
  // Cluster 40: a compressed unit's data, "abcabcabc" then a zero header and junk.
  const uint8_t unit1[] = {0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x03, 0x20, 0x00, 0x00, 0x77, 0x77};
  const size_t at1 = (kPartStart + 40 * kSpc) * kSector;
  // The remainder of the cluster is filled with a value other than zero, so that decoding beyond
  // the end mark would show up where zeros are expected.
  std::fill(dev.begin() + static_cast<long>(at1), dev.begin() + static_cast<long>(at1 + kCluster), 0x55);
  std::copy(std::begin(unit1), std::end(unit1), dev.begin() + static_cast<long>(at1));
  // Cluster 50: a unit whose data start with a zero word: it ends at once and reads as zeros, never
  // as its stored bytes.
  const size_t at2 = (kPartStart + 50 * kSpc) * kSector;
  dev[at2] = 0;
  dev[at2 + 1] = 0;
  const uint64_t unit = 16 * kCluster;
  // Three whole units of 16384 bytes and 5000 bytes of a fourth, 54152 in all, so the last unit
  // also tests cutting at the file's size.
  const uint64_t size = 3 * unit + 5000;
  struct UnitCase {
    const char* what;
    std::vector<CDataRun> runs;
    uint64_t missing;
  };
  // Runs are read in units of 16 clusters: a unit with 16 real clusters is stored plainly, one
  // with fewer and a hole behind them is compressed, and one that is all hole is zeros. In the
  // second row the runs cover two units, so 54152 - 32768 = 21384 bytes are missing. In the third
  // a stored unit is split 5 + 6 + 5, and must not be taken for a compressed one.
  const UnitCase cases[] = {
      {"stored, compressed, sparse, zero-word unit", {{3, 16}, {40, 1}, {-1, 15}, {-1, 16}, {50, 2}, {-1, 14}}, 0},
      {"the runs end inside the file", {{3, 16}, {40, 1}, {-1, 15}}, size - 2 * unit},
      {"stored unit split over three runs", {{3, 5}, {8, 6}, {14, 5}, {40, 1}, {-1, 15}, {-1, 16}, {50, 2}, {-1, 14}}, 0},
  };
  for (const UnitCase& c : cases) {
    SCOPED_TRACE(c.what);
    CMemoryStorageDevice device(dev, kSector);
    OneFile one([&](WriterProps& p) {
      p.name = "packed.txt";
      p.size = size;
      p.attributes = kAttrCompressed;
      p.runs = c.runs;
    });
    ASSERT_EQ(one.Run(&device), 0);
    EXPECT_EQ(one.job.report[0].missingBytes, c.missing);
    const std::string got = ReadAll(one.Path("packed.txt"));
    std::string want = Clusters(dev, 3, 16);
    // The compressed unit decodes to nine bytes but still accounts for a full unit. Without the
    // zeros behind them all later units would be shifted forward.
    want += "abcabcabc" + std::string(unit - 9, '\0');
    want += std::string(unit + 5000, '\0');
    // Cuts the expected bytes to what the runs cover: two units in the row whose runs end early,
    // the full size in the others.
    want.resize(size - c.missing);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
  // Clusters above 4 KiB: the file fails and the empty target made first is removed.
  CMemoryStorageDevice device(dev, kSector);
  // 16 sectors make a cluster of 8 KiB, twice the largest size that the writer handles for
  // compressed files.
  Tree big(kFsNTFS, 0, 16);
  big.Add(nullptr, [](WriterProps& p) { p.name = "c.bin"; p.size = 10; p.attributes = kAttrCompressed; p.runs = {{1, 1}}; });
  TempDir out;
  CRecoverJob job;
  ASSERT_EQ(job.RecoverFolder(nullptr, &device, big.root(), out.path().c_str(), nullptr, 0), 0);
  EXPECT_EQ(job.report[0].state, RecoveredState::kFailed);
  EXPECT_FALSE(fs::exists(out / "ROOT/c.bin"));
}

TEST(RecoveryWriter, DamagedEncryptedFilesArePartial) {
  ReaderRegistration readers;
  const std::vector<uint8_t> dev = DeviceBytes(256 * 1024, 13);
  struct EncryptedCase {
    const char* what;
    std::string efs;  // "unreadable": no $EFS, the ciphertext is saved raw
    std::vector<CDataRun> runs;
    std::set<int64_t> failing;
    RecoveredState state;
    uint64_t unreadable, missing;
  };
  const int64_t bad = kPartStart + 5 * kSpc + 1;  // the second sector of cluster 5
  // The file's 3000 bytes lie in clusters 4 to 6. Sector 19 holds its bytes 1536 to 2047, so one
  // full sector is unreadable, and with two clusters instead of three 3000 - 2048 = 952 bytes are
  // missing. Damage turns the state from encrypted to partial in both forms, stream and raw.
  const EncryptedCase cases[] = {
      {"stream, whole", SeededBytes(98, 300), {{4, 3}}, {}, RecoveredState::kEncrypted, 0, 0},
      {"stream, bad sector", SeededBytes(98, 300), {{4, 3}}, {bad}, RecoveredState::kPartial, kSector, 0},
      {"stream, runs end early", SeededBytes(98, 300), {{4, 2}}, {}, RecoveredState::kPartial, 0, 3000 - 2 * kCluster},
      {"raw, bad sector", "unreadable", {{4, 3}}, {bad}, RecoveredState::kPartial, kSector, 0},
      {"raw, runs end early", "unreadable", {{4, 2}}, {}, RecoveredState::kPartial, 0, 3000 - 2 * kCluster},
  };
  for (const EncryptedCase& c : cases) {
    SCOPED_TRACE(c.what);
    g_efsBlob = c.efs;
    CMemoryStorageDevice device(dev, kSector);
    device.SetFailingSectors(c.failing);
    OneFile one([&](WriterProps& p) {
      p.name = "secret.bin";
      p.size = 3000;
      p.attributes = 0x20 | kAttrNtfsEncryptedStream;
      p.runs = c.runs;
    });
    ASSERT_EQ(one.Run(&device), 0);
    ASSERT_EQ(one.job.report.size(), 1u);
    const RecoveredFileReport& e = one.job.report[0];
    EXPECT_EQ(RecoveredStateName(e.state), std::string(RecoveredStateName(c.state)));
    // The state no longer says that a damaged file is encrypted, so the separate flag has to.
    EXPECT_TRUE(e.encrypted);
    EXPECT_EQ(e.efsStream, c.efs != "unreadable");
    EXPECT_EQ(e.unreadableBytes, c.unreadable);
    EXPECT_EQ(e.missingBytes, c.missing);
    EXPECT_TRUE(fs::exists(one.Path("secret.bin")));  // what could be saved stays
  }
  // Puts the shared blob back so that the last row's content does not reach a later test.
  g_efsBlob.clear();
}

TEST(RecoveryWriter, OutputStopsWhereTheRunsLeaveTheVolume) {
  // The device holds more than the volume: what lies past the volume's end belongs to others.
  const std::vector<uint8_t> dev = DeviceBytes(512 * 1024, 14);
  CMemoryStorageDevice device(dev, kSector);
  const uint64_t volumeClusters = 40;
  struct VolumeCase {
    const char* what;
    std::vector<CDataRun> runs;
    uint64_t size;
    uint64_t written;  // bytes of the target file, all from inside the volume
    uint64_t missing;
    uint16_t attributes = 0x20;
  };
  // The volume ends after cluster 39. A run from cluster 35 has 5 clusters inside it, and one from
  // 30 has 10. In the third row the run at cluster 10 is readable, but it comes after one outside
  // the volume and is not written, so 3 of 10 clusters remain. For the compressed file the output
  // stops between two units.
  const VolumeCase cases[] = {
      {"a run claiming 2^40 clusters", {{35, int64_t{1} << 40}}, uint64_t{1} << 40, 5 * kCluster, (uint64_t{1} << 40) - 5 * kCluster},
      {"a run crossing the end", {{30, 20}}, 20 * kCluster, 10 * kCluster, 10 * kCluster},
      {"a later run past the end", {{2, 3}, {60, 5}, {10, 2}}, 10 * kCluster, 3 * kCluster, 7 * kCluster},
      {"compressed, a stored unit past the end", {{10, 16}, {50, 16}}, 32 * kCluster, 16 * kCluster, 16 * kCluster, 0x20 | kAttrCompressed},
  };
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(c.what);
    OneFile one([&](WriterProps& p) {
      p.name = "run.bin";
      p.size = c.size;
      p.runs = c.runs;
      p.attributes = c.attributes;
    });
    // The end is given in bytes from the start of the device, not of the partition: (8 + 40 * 2) *
    // 512 = 45056.
    one.tree.root()->SetVolumeEndByte((kPartStart + volumeClusters * kSpc) * kSector);
    ASSERT_EQ(one.Run(&device), 0);
    const RecoveredFileReport& e = one.job.report[0];
    EXPECT_EQ(e.state, RecoveredState::kPartial);
    EXPECT_EQ(e.unreadableBytes, 0u);
    EXPECT_EQ(e.missingBytes, c.missing);
    const std::string got = ReadAll(one.Path("run.bin"));
    ASSERT_EQ(got.size(), c.written);
    std::string want;
    for (const CDataRun& r : c.runs) {
      // The expected bytes stop at the first run that leaves the volume, whether it starts outside
      // or crosses the end, as the writer's output does.
      if (r.start >= static_cast<int64_t>(volumeClusters)) break;
      want += Clusters(dev, r.start, std::min<int64_t>(r.length, static_cast<int64_t>(volumeClusters) - r.start));
      if (r.start + r.length > static_cast<int64_t>(volumeClusters)) break;
    }
    EXPECT_TRUE(got == want.substr(0, c.written));
    // The first row claims a size of 2^40 bytes. The space the file takes must follow what was
    // written and not that claim.
    EXPECT_LT(StatOf(one.Path("run.bin")).st_blocks * 512, 1024 * 1024);
  }
}

// Past the end the volume was cut to, a past-cut run is read from the device (the next volume
// leaves its clusters free) and an unknown stretch is zeros; both count missing, so the file is
// partial however well they read, and later runs keep their place. A compressed unit is decoded
// from past-cut runs the same way and counts missing; one holding a stretch without a place is
// zeros, counted missing, and the next unit keeps its place. Encrypted files never take a past-cut
// run.
TEST(RecoveryWriter, PastCutRunsAreReadButCountMissing) {
  const std::vector<uint8_t> dev = DeviceBytes(512 * 1024, 15);
  CMemoryStorageDevice device(dev, kSector);
  const uint64_t volumeClusters = 40;
  const std::string zeros(kCluster, '\0');
  // Unlike in the tables above, missing bytes may also be present in the output here: want holds
  // bytes read past the cut, and the same bytes are counted as missing. So the length of want and
  // missing can add up to more than size.
  struct PastCutCase {
    const char* what;
    std::vector<CDataRun> runs;
    uint64_t size;
    std::string want;
    uint64_t missing;
    RecoveredState state = RecoveredState::kPartial;
    uint16_t attributes = 0x20;
  };
  // In the first row all six clusters are written and three count as missing. The device has 1024
  // sectors and cluster 600 would start at sector 1208, so those rows lose the output itself from
  // there on. In the compressed row with split runs, 6 and 10 clusters past the cut form one unit,
  // and the 100 bytes cut from the last unit are not counted.
  const PastCutCase cases[] = {
      {"inside, past the cut, inside again",
       {{2, 2}, {PastCutRunStart(50), 3}, {5, 1}},
       6 * kCluster,
       Clusters(dev, 2, 2) + Clusters(dev, 50, 3) + Clusters(dev, 5, 1),
       3 * kCluster},
      {"past the cut, then a cluster the next volume uses",
       {{PastCutRunStart(60), 2}, {kRunUnknownPlace, 1}, {PastCutRunStart(63), 1}},
       4 * kCluster - 100,
       (Clusters(dev, 60, 2) + zeros + Clusters(dev, 63, 1)).substr(0, 4 * kCluster - 100),
       4 * kCluster - 100},
      {"past the device's end: the output stops",
       {{1, 1}, {PastCutRunStart(600), 2}},
       3 * kCluster,
       Clusters(dev, 1, 1),
       2 * kCluster},
      {"compressed, a stored unit past the cut",
       {{PastCutRunStart(50), 16}},
       16 * kCluster,
       Clusters(dev, 50, 16),
       16 * kCluster,
       RecoveredState::kPartial,
       0x20 | kAttrCompressed},
      {"compressed, a stored unit past the cut between stored ones, cut within a unit",
       {{10, 16}, {PastCutRunStart(50), 6}, {PastCutRunStart(60), 10}, {20, 16}},
       48 * kCluster - 100,
       (Clusters(dev, 10, 16) + Clusters(dev, 50, 6) + Clusters(dev, 60, 10) +
        Clusters(dev, 20, 16))
           .substr(0, 48 * kCluster - 100),
       16 * kCluster,
       RecoveredState::kPartial,
       0x20 | kAttrCompressed},
      {"compressed, past the device's end: the output stops",
       {{10, 16}, {PastCutRunStart(600), 16}},
       32 * kCluster,
       Clusters(dev, 10, 16),
       16 * kCluster,
       RecoveredState::kPartial,
       0x20 | kAttrCompressed},
      {"compressed, a unit without a place between stored ones",
       {{10, 16}, {kRunUnknownPlace, 16}, {20, 16}},
       48 * kCluster,
       Clusters(dev, 10, 16) + std::string(16 * kCluster, '\0') + Clusters(dev, 20, 16),
       16 * kCluster,
       RecoveredState::kPartial,
       0x20 | kAttrCompressed},
      {"compressed, no unit with a place",
       {{kRunUnknownPlace, 20}},
       20 * kCluster - 100,
       std::string(20 * kCluster - 100, '\0'),
       20 * kCluster - 100,
       RecoveredState::kPartial,
       0x20 | kAttrCompressed},
      {"encrypted, a stretch without a place",
       {{kRunUnknownPlace, 16}},
       16 * kCluster,
       "",
       0,
       RecoveredState::kFailed,
       0x20 | kAttrNtfsEncryptedStream},
  };
  for (const PastCutCase& c : cases) {
    SCOPED_TRACE(c.what);
    OneFile one([&](WriterProps& p) {
      p.name = "cut.bin";
      p.size = c.size;
      p.runs = c.runs;
      p.attributes = c.attributes;
    });
    one.tree.root()->SetVolumeEndByte((kPartStart + volumeClusters * kSpc) * kSector);
    one.Run(&device);
    ASSERT_EQ(one.job.report.size(), 1u);
    const RecoveredFileReport& e = one.job.report[0];
    EXPECT_EQ(e.state, c.state);
    // The encrypted row ends here: its file has no content to compare, and the state is what
    // counts.
    if (c.state == RecoveredState::kFailed) continue;
    EXPECT_EQ(e.unreadableBytes, 0u);
    EXPECT_EQ(e.missingBytes, c.missing);
    EXPECT_TRUE(ReadAll(one.Path("cut.bin")) == c.want);
  }
}

namespace {
// Fails the n-th close (1-based) or every sync of the file system, counting calls from zero.
std::atomic<int> g_closeCalls{0};
int g_failClose = 0;
bool g_failSync = false;
bool g_refuseWriteOut = false;
int LateTargetFault(nvk::platform::TargetCall call) {
  // The counter is raised before the comparison, so the first close is number 1 and a g_failClose
  // of 0 matches no call. The value returned is the errno the target call should fail with, and 0
  // lets it go through.
  if (call == nvk::platform::TargetCall::kClose) return ++g_closeCalls == g_failClose ? EIO : 0;
  if (call == nvk::platform::TargetCall::kStartWriteOut) return g_refuseWriteOut ? EINVAL : 0;
  // Whatever call is neither a close nor the start of a write-out ends up here, so a further kind
  // of call would fail together with the sync.
  return g_failSync ? ENOSPC : 0;
}
struct LateFaults {
  // The counter and switches are set before the hook is installed, so the first call it sees
  // already meets the right state. Since they are global, two such objects must not be alive at
  // once.
  LateFaults(int failClose, bool failSync, bool refuseWriteOut = false) {
    g_closeCalls = 0;
    g_failClose = failClose;
    g_failSync = failSync;
    g_refuseWriteOut = refuseWriteOut;
    nvk::platform::SetTargetFaultHookForTest(LateTargetFault);
  }
  ~LateFaults() { nvk::platform::SetTargetFaultHookForTest(nullptr); }
};
}  // namespace

TEST(RecoveryWriter, AFileIsDoneOnlyOnceTheTargetTookItWhole) {
  const std::vector<uint8_t> dev = DeviceBytes(128 * 1024, 15);
  CMemoryStorageDevice device(dev, kSector);
  {
    SCOPED_TRACE("the second file's close fails");
    TempDir out;
    Tree tree(kFsNTFS, kPartStart, kSpc);
    // Listed in reverse: a.bin is written first.
    tree.Add(nullptr, [](WriterProps& p) { p.name = "c.bin"; p.size = 1000; p.runs = {{7, 1}}; });
    tree.Add(nullptr, [](WriterProps& p) { p.name = "b.bin"; p.size = 3000; p.runs = {{4, 3}}; });
    tree.Add(nullptr, [](WriterProps& p) { p.name = "a.bin"; p.size = 2000; p.runs = {{1, 2}}; });
    LateFaults faults(2, false);
    CRecoverJob job;
    // The failed close makes the whole job answer 1, as the target could not keep what it had
    // accepted, but the third file is still tried and all three are reported.
    EXPECT_EQ(job.RecoverFolder(nullptr, &device, tree.root(), out.path().c_str(), nullptr, 0), 1);
    ASSERT_EQ(job.report.size(), 3u);
    EXPECT_EQ(job.report[0].state, RecoveredState::kDone);
    EXPECT_EQ(job.report[1].state, RecoveredState::kFailed);
    EXPECT_NE(job.report[1].reason.find("Input/output error"), std::string::npos) << job.report[1].reason;
    EXPECT_TRUE(job.report[1].path.empty());
    // By the time close fails all bytes have been handed over. The file is removed all the same,
    // because the target has not confirmed that it holds them.
    EXPECT_FALSE(fs::exists(out / "ROOT/b.bin"));
    EXPECT_TRUE(ReadAll(out / "ROOT/a.bin") == Clusters(dev, 1, 2).substr(0, 2000));
  }
  {
    SCOPED_TRACE("the job's sync fails");
    TempDir out;
    Tree tree(kFsNTFS, kPartStart, kSpc);
    tree.Add(nullptr, [](WriterProps& p) { p.name = "a.bin"; p.size = 2000; p.runs = {{1, 2}}; });
    LateFaults faults(0, true);
    CRecoverJob job;
    EXPECT_EQ(job.RecoverFolder(nullptr, &device, tree.root(), out.path().c_str(), nullptr, 0), 1);
    CFileNode* node = tree.root()->GetFirstChild();
    const std::string path = out / "single.bin";
    // For a single file a failed sync concerns that one file: it is reported as failed and
    // removed, where the folder job above answers for all its files together with its result.
    EXPECT_EQ(job.RecoverFile(nullptr, &device, node, path.c_str(), 0), 0);
    EXPECT_EQ(job.report[0].state, RecoveredState::kFailed);
    EXPECT_FALSE(fs::exists(path));
  }
  {
    // The early start of each file's write-out is a head start only: a target that refuses it
    // (as pipes and some FUSE file systems do) takes the files whole, and the job's final
    // write-out is what answers for them.
    SCOPED_TRACE("the target refuses the early write-out");
    TempDir out;
    Tree tree(kFsNTFS, kPartStart, kSpc);
    tree.Add(nullptr, [](WriterProps& p) { p.name = "b.bin"; p.size = 3000; p.runs = {{4, 3}}; });
    tree.Add(nullptr, [](WriterProps& p) { p.name = "a.bin"; p.size = 2000; p.runs = {{1, 2}}; });
    LateFaults faults(0, false, true);
    CRecoverJob job;
    EXPECT_EQ(job.RecoverFolder(nullptr, &device, tree.root(), out.path().c_str(), nullptr, 0), 0);
    ASSERT_EQ(job.report.size(), 2u);
    for (const RecoveredFileReport& e : job.report) EXPECT_EQ(e.state, RecoveredState::kDone) << e.reason;
    EXPECT_TRUE(ReadAll(out / "ROOT/a.bin") == Clusters(dev, 1, 2).substr(0, 2000));
    EXPECT_TRUE(ReadAll(out / "ROOT/b.bin") == Clusters(dev, 4, 3).substr(0, 3000));
  }
  {
    SCOPED_TRACE("a single file's close fails");
    TempDir out;
    Tree tree(kFsNTFS, kPartStart, kSpc);
    CFileNode* node = tree.Add(nullptr, [](WriterProps& p) { p.name = "a.bin"; p.size = 2000; p.runs = {{1, 2}}; });
    LateFaults faults(1, false);
    CRecoverJob job;
    const std::string path = out / "single.bin";
    // The asynchronous form has to report a late failure like this one too, and leave no file.
    EXPECT_EQ(job.RecoverFile(nullptr, &device, node, path.c_str(), 1), 0);
    EXPECT_EQ(job.report[0].state, RecoveredState::kFailed);
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST(RecoveryWriter, SameNamedFoldersAndFilesAreNumberedInOrder) {
  const std::vector<uint8_t> dev = DeviceBytes(64 * 1024, 16);
  CMemoryStorageDevice device(dev, kSector);
  TempDir out;
  Tree tree(kFsNTFS, kPartStart, kSpc);
  for (int i = 0; i < 40; ++i) {
    CFileNode* d = tree.Dir(nullptr, "dup");
    tree.Add(d, [&](WriterProps& p) { p.name = "in" + std::to_string(i); p.size = 10; p.runs = {{1, 1}}; });
    tree.Add(nullptr, [](WriterProps& p) { p.name = "same.txt"; p.size = 10; p.runs = {{1, 1}}; });
  }
  // Met first (the walk meets the children last added first): names the numbering must skip.
  tree.Add(nullptr, [](WriterProps& p) { p.name = "dup_001"; p.size = 10; p.runs = {{2, 1}}; });
  tree.Dir(nullptr, "same_002.txt");
  CRecoverJob job;
  ASSERT_EQ(job.RecoverFolder(nullptr, &device, tree.root(), out.path().c_str(), nullptr, 0), 0);
  std::set<std::string> folders, files;
  for (const auto& entry : fs::directory_iterator(out / "ROOT")) {
    (entry.is_directory() ? folders : files).insert(entry.path().filename());
  }
  // Forty folders named "dup" need 39 numbers, and _001 is taken by a file, so they run up to
  // _039. The files named "same.txt" skip _002 in the same way because of the folder. Each set has
  // 40 such names and the one planted for the other kind, which makes 41.
  EXPECT_EQ(folders.size(), 41u);
  EXPECT_EQ(files.size(), 41u);
  EXPECT_TRUE(folders.count("dup") && folders.count("dup_000") && folders.count("dup_039"));
  EXPECT_FALSE(folders.count("dup_040"));
  EXPECT_TRUE(files.count("same.txt") && files.count("same_000.txt") && files.count("same_039.txt"));
  EXPECT_FALSE(files.count("same_040.txt"));
  EXPECT_TRUE(folders.count("same_002.txt") && files.count("dup_001"));
  EXPECT_EQ(job.report.size(), 81u);
  for (const RecoveredFileReport& e : job.report) EXPECT_EQ(e.state, RecoveredState::kDone);
}

// The folders a scan adds of its own ("Raw Files" with its type folders, the FAT rebuild's
// "Lost Folders") appear in the target only when something in them is written; the source's own
// folders are made when checked, empty or not, also inside those.
TEST(RecoveryWriter, TheScansOwnFoldersAppearOnlyWithSomethingInThem) {
  const std::vector<uint8_t> dev = DeviceBytes(64 * 1024, 21);
  CMemoryStorageDevice device(dev, kSector);
  // The returned function captures the name by value, since the parameter is gone by the time the
  // tree calls it.
  auto rawDir = [](const std::string& name) {
    return [name](WriterProps& p) {
      p.name = name;
      p.attributes = kAttrDirectory;
      p.kind = kPropertiesRAW;
      p.runKind = RunKind::kNone;
    };
  };
  // The state is a parameter because it decides the outcome: the rows below use the name "Lost
  // Folders" with state 9, where the empty folder is left out, and with state 0, where it is made.
  // The name alone must not matter.
  auto fatDir = [](const std::string& name, uint8_t state) {
    return [name, state](WriterProps& p) {
      p.name = name;
      p.attributes = kAttrDirectory;
      p.kind = kPropertiesFAT;
      p.state = state;
      p.runKind = RunKind::kNone;
    };
  };
  auto file = [](const std::string& name) {
    return [name](WriterProps& p) { p.name = name; p.size = 10; p.runs = {{1, 1}}; };
  };
  struct Case {
    const char* what;
    std::function<void(Tree&)> build;
    std::vector<std::string> made, absent;  // below the job's folder
  };
  // A folder of the scan's own is made late, when the first thing inside it is written. An empty
  // folder of the source counts as such a thing: EMPTY brings both Lost Folders and DIR7 into
  // being. In the first row the one file is not checked, so not even the outermost folder appears.
  const Case cases[] = {
      {"carved folders with nothing checked",
       [&](Tree& t) {
         CFileNode* raw = t.Add(nullptr, rawDir("Raw Files"), kPartlySelected);
         CFileNode* jpg = t.Add(raw, rawDir("JPG"), kPartlySelected);
         t.Add(jpg, file("FILE000.JPG"), kNotSelected);
         t.Add(raw, rawDir("PNG"));
       },
       {},
       {"Raw Files"}},
      {"carved folders with a checked file",
       [&](Tree& t) {
         CFileNode* raw = t.Add(nullptr, rawDir("Raw Files"));
         t.Add(raw, rawDir("PNG"));
         t.Add(t.Add(raw, rawDir("JPG")), file("FILE000.JPG"));
       },
       {"Raw Files/JPG/FILE000.JPG"},
       {"Raw Files/PNG"}},
      {"empty lost folders", [&](Tree& t) { t.Add(nullptr, fatDir("Lost Folders", 9)); }, {}, {"Lost Folders"}},
      {"lost folders holding an empty folder of the source",
       [&](Tree& t) {
         CFileNode* lost = t.Add(nullptr, fatDir("Lost Folders", 9));
         t.Add(t.Add(lost, fatDir("DIR7", 9)), fatDir("EMPTY", 0));
       },
       {"Lost Folders/DIR7/EMPTY"},
       {}},
      {"lost folders holding a file",
       [&](Tree& t) { t.Add(t.Add(nullptr, fatDir("Lost Folders", 9)), file("a.txt")); },
       {"Lost Folders/a.txt"},
       {}},
      {"empty folders of the source",
       [&](Tree& t) {
         t.Add(nullptr, fatDir("Lost Folders", 0));
         t.Dir(nullptr, "empty");
       },
       {"Lost Folders", "empty"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir out;
    Tree tree(kFsFAT32, kPartStart, kSpc);
    c.build(tree);
    CRecoverJob job;
    ASSERT_EQ(job.RecoverFolder(nullptr, &device, tree.root(), out.path().c_str(), nullptr, 0), 0);
    for (const std::string& path : c.made) EXPECT_TRUE(fs::exists(out / ("ROOT/" + path))) << path;
    for (const std::string& path : c.absent) EXPECT_FALSE(fs::exists(out / ("ROOT/" + path))) << path;
    ExpectAllInside(out.path());
  }
}

namespace {
struct OwnerOf {
  uid_t uid;
  gid_t gid;
};
OwnerOf StatOwner(const std::string& path) {
  struct stat st {};
  // lstat reports the owner of the entry itself and not of what a link leads to. If it fails, the
  // zeroed structure would look like root's, but the failed expectation has been recorded by then.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid};
}
}  // namespace

// Run as root, the folder job's folders and files and the one-file job's file take the owner of
// the folder they go into when asked; without the option they stay root's.
TEST(RecoveryWriter, OwnershipFollowsTheTargetFolderWhenAsked) {
  // Giving files to another user takes root's rights, so without them the test is skipped and not
  // failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::vector<uint8_t> dev = DeviceBytes(64 * 1024);
  CMemoryStorageDevice device(dev, kSector);
  TempDir out;
  // chown takes plain numbers, so no account with these ids has to exist. They differ from each
  // other so that user and group mixed up would be noticed.
  const uid_t user = 4321;
  const gid_t group = 8765;
  ASSERT_EQ(::chown(out.path().c_str(), user, group), 0);
  Tree tree(kFsNTFS, kPartStart, kSpc, "OWNED");
  CFileNode* sub = tree.Dir(nullptr, "sub");
  tree.Add(sub, [](WriterProps& p) { p.name = "in.txt"; p.size = 10; p.runs = {{1, 1}}; });
  tree.Add(nullptr, [](WriterProps& p) { p.name = "top.txt"; p.size = 10; p.runs = {{1, 1}}; });
  CRecoverJob job;
  job.ownLikeTargetFolder = true;
  ASSERT_EQ(job.RecoverFolder(nullptr, &device, tree.root(), out.path().c_str(), nullptr, 0), 0);
  // The list covers the job's own folder, a folder below it and files on both levels, as each is
  // created at a different point of the walk.
  for (const char* made : {"OWNED", "OWNED/sub", "OWNED/sub/in.txt", "OWNED/top.txt"}) {
    const OwnerOf o = StatOwner(out / made);
    EXPECT_EQ(o.uid, user) << made;
    EXPECT_EQ(o.gid, group) << made;
  }
  CFileNode* one = tree.Add(nullptr, [](WriterProps& p) { p.name = "one.txt"; p.size = 10; p.runs = {{1, 1}}; });
  // The path lies directly in the target, so the folder whose owner counts is the same one as for
  // the folder job.
  const std::string onePath = out / "one.txt";
  EXPECT_EQ(job.RecoverFile(nullptr, &device, one, onePath.c_str(), 0), 1);
  EXPECT_EQ(StatOwner(onePath).uid, user);
  EXPECT_EQ(StatOwner(onePath).gid, group);

  // A fresh job, as the option stays set on the first. Its target folder belongs to the same other
  // user, so root as owner below shows that the option, not the folder, makes the difference.
  CRecoverJob plainJob;
  TempDir out2;
  ASSERT_EQ(::chown(out2.path().c_str(), user, group), 0);
  ASSERT_EQ(plainJob.RecoverFolder(nullptr, &device, tree.root(), out2.path().c_str(), nullptr, 0), 0);
  EXPECT_EQ(StatOwner(out2 / "OWNED/top.txt").uid, 0u);
  EXPECT_EQ(StatOwner(out2 / "OWNED").uid, 0u);
}
