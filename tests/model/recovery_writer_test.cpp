// The recovery writer over hand-made devices: the roads, the per-file report, names, collisions,
// cancel, full targets, times and the EFS stream. Real file systems are in
// recovery_writer_volumes_test.cpp.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "model/NtfsStreams.h"
#include "model/RecoveryWriter.h"
#include "model/ScanInterfaces.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/model/WriterTestSupport.h"

namespace fs = std::filesystem;
using namespace nvk::test;
using namespace nvk::test::writer;

namespace {

constexpr uint32_t kSector = 512;
constexpr int64_t kPartStart = 8;  // sectors
constexpr uint32_t kSpc = 2;       // 1 KiB clusters
// Cluster c of the partition begins at device sector 8 + 2c, byte 4096 + 1024c. Cluster 3, where
// many of the runs below start, is therefore sector 14, byte 7168.
constexpr uint32_t kCluster = kSector * kSpc;

std::vector<uint8_t> DeviceBytes(size_t bytes, uint64_t seed = 7) {
  const std::string s = SeededBytes(seed, bytes);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The bytes of cluster c (length n clusters) of the hand-made partition.
std::string Clusters(const std::vector<uint8_t>& dev, int64_t c, int64_t n) {
  // There is no bounds check, so the caller must ask only for clusters that lie wholly inside dev.
  const size_t at = static_cast<size_t>(kPartStart * kSector + c * kCluster);
  return std::string(dev.begin() + static_cast<long>(at), dev.begin() + static_cast<long>(at + n * kCluster));
}

// Every file under dir resolves to a place under dir.
void ExpectAllInside(const std::string& dir) {
  // Both sides of the comparison are resolved, because the temporary folder may itself be reached
  // through a link and a plain path would then not match as a prefix.
  const std::string real = fs::canonical(dir).string();
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string p = fs::weakly_canonical(e.path()).string();
    // The added slash keeps a sibling such as /tmp/ab from passing as a place under /tmp/a. With
    // position 0, rfind accepts a match only at the very start.
    EXPECT_EQ(p.rfind(real + "/", 0), 0u) << p;
    // A link whose target lies inside dir would pass the prefix check, so links are refused
    // separately.
    EXPECT_FALSE(e.is_symlink()) << e.path();
  }
}

// One file to recover and what its report must say. Bytes inside the runs that cannot be read
// count as unreadable and are written as zeros, so the file keeps its length. Bytes of the size
// that no run covers count as missing and shorten the file. A failed case expects no file at all,
// so its counts and length are zero.
struct PlainCase {
  const char* what;
  // Each run is a start and a length in clusters, the start counted from the partition; a start of
  // -1 is a hole.
  std::vector<CDataRun> runs;
  uint64_t size;
  // These count from the start of the device and not of the partition, which is why the cases add
  // kPartStart.
  std::set<int64_t> failing;  // device sectors
  RecoveredState state;
  uint64_t unreadable, missing;
  uint64_t fileLength;
};

}  // namespace

TEST(RecoveryWriter, PlainRunsGiveDonePartialOrFailedWithExactCounts) {
  const std::vector<uint8_t> dev = DeviceBytes(256 * 1024);
  // This is the first sector past the end, 512 for 256 KiB. The run that crosses the end starts at
  // cluster (512 - 8) / 2 - 1 = 251, which is sectors 510 and 511, so one of its three clusters is
  // readable and two are not.
  const int64_t lastSector = static_cast<int64_t>(dev.size() / kSector);
  // Two rows worked through: with a size of 5 x 1024 + 7 and runs of two clusters, 3079 bytes are
  // missing and the file is 2048 long. With a size of 3082, the bad sector 21 holds the file's
  // bytes from 3584 on, past the size, so the file is still done.
  const PlainCase cases[] = {
      {"contiguous, cut inside a cluster", {{3, 5}}, 4 * kCluster + 100, {}, RecoveredState::kDone, 0, 0, 4 * kCluster + 100},
      {"fragments", {{40, 2}, {3, 3}, {90, 70}}, 75 * kCluster, {}, RecoveredState::kDone, 0, 0, 75 * kCluster},
      {"hole between fragments", {{3, 2}, {-1, 100}, {9, 1}}, 103 * kCluster, {}, RecoveredState::kDone, 0, 0, 103 * kCluster},
      {"runs end before the size", {{3, 2}}, 5 * kCluster + 7, {}, RecoveredState::kPartial, 0, 3 * kCluster + 7, 2 * kCluster},
      {"bad sectors inside the data", {{3, 4}}, 4 * kCluster, {kPartStart + 3 * kSpc + 1, kPartStart + 5 * kSpc}, RecoveredState::kPartial, 2 * kSector, 0, 4 * kCluster},
      {"bad sector past the size is not counted", {{3, 4}}, 3 * kCluster + 10, {kPartStart + 6 * kSpc + 1}, RecoveredState::kDone, 0, 0, 3 * kCluster + 10},
      {"run crossing the device's end", {{(lastSector - kPartStart) / kSpc - 1, 3}}, 3 * kCluster, {}, RecoveredState::kPartial, 2 * kCluster, 0, 3 * kCluster},
      {"start far past the device", {{INT64_MAX / 4, 3}}, 3 * kCluster, {}, RecoveredState::kPartial, 3 * kCluster, 0, 3 * kCluster},
      {"start x cluster overflows", {{INT64_MAX / 2 + 5, 1}}, 100, {}, RecoveredState::kPartial, 100, 0, 100},
      {"length far beyond the size", {{3, INT64_MAX}}, 2 * kCluster, {}, RecoveredState::kDone, 0, 0, 2 * kCluster},
      {"empty file without runs", {}, 0, {}, RecoveredState::kDone, 0, 0, 0},
      {"negative start other than -1", {{3, 1}, {-7, 2}}, 3 * kCluster, {}, RecoveredState::kFailed, 0, 0, 0},
      {"negative length", {{3, -1}}, kCluster, {}, RecoveredState::kFailed, 0, 0, 0},
  };
  for (const PlainCase& c : cases) {
    SCOPED_TRACE(c.what);
    CMemoryStorageDevice device(dev, kSector);
    device.SetFailingSectors(c.failing);
    // A fresh folder for each case, since a second f.bin in the same place would be given a
    // numbered name.
    TempDir out;
    Tree tree(kFsNTFS, kPartStart, kSpc);
    tree.Add(nullptr, [&](WriterProps& p) {
      p.name = "f.bin";
      p.size = c.size;
      p.runs = c.runs;
      // The run kind depends on the word "empty" in the case's text, so rewording that row changes
      // what is tested.
      p.runKind = c.runs.empty() && std::string(c.what).find("empty") != std::string::npos ? RunKind::kNone : RunKind::kNtfs;
    });
    CRecoverJob job;
    // The job returns 0 even for the cases whose only file fails; the outcome of a file is found
    // only in its report entry.
    ASSERT_EQ(job.RecoverFolder(nullptr, &device, tree.root(), out.path().c_str(), nullptr, 0), 0);
    ASSERT_EQ(job.report.size(), 1u);
    const RecoveredFileReport& e = job.report[0];
    EXPECT_EQ(RecoveredStateName(e.state), std::string(RecoveredStateName(c.state)));
    EXPECT_EQ(e.unreadableBytes, c.unreadable);
    EXPECT_EQ(e.missingBytes, c.missing);
    const std::string target = out / "ROOT/f.bin";
    // A single invalid run fails the whole file, even after a good one as in {3, 1}, {-7, 2}, and
    // nothing may be left at the target.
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
      // The cap of 200 clusters keeps the huge lengths finite. It must stay above the longest run
      // a case needs, now the hole of 100, or the resize below would fill the rest with zeros.
      for (int64_t k = 0; k < std::min<int64_t>(r.length, 200) && want.size() < c.fileLength; ++k) {
        const int64_t sector0 = r.start == -1 ? -1 : kPartStart + (r.start + k) * kSpc;
        for (uint32_t s = 0; s < kSpc; ++s) {
          const int64_t sector = sector0 + s;
          // Zeros are expected for whole sectors: one failing sector does not blank the other
          // sector of its cluster.
          if (r.start < 0 || r.start > INT64_MAX / 8 || sector >= lastSector || c.failing.count(sector))
            want += std::string(kSector, '\0');
          else
            want += std::string(dev.begin() + sector * kSector, dev.begin() + (sector + 1) * kSector);
        }
      }
    }
    // The loop adds whole sectors, so the tail is cut here: for 4 x 1024 + 100 bytes it builds
    // 5120 and keeps 4196.
    want.resize(c.fileLength);
    EXPECT_TRUE(got == want);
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
    // The run holds 204800 bytes, more than the size, so the byte count below also shows that
    // copying stops at the size.
    p.runs = {{3, 200}};
  });
  RecordingCallback cb;
  CRecoverJob job;
  ASSERT_EQ(job.RecoverFolder(&cb, &device, tree.root(), out.path().c_str(), nullptr, 0), 0);
  // The order is part of the check: the start call comes twice for one file, first with the
  // cleaned name it gets on disk and then with the name from the tree.
  const std::vector<std::string> calls = {"start a_b.bin", "start a/b.bin", "end 0", "files 1"};
  EXPECT_EQ(cb.calls, calls);
  EXPECT_EQ(cb.bytes, 150000u);
  // 150000 bytes are two pieces of 65536 and a last one of 18928.
  EXPECT_EQ(cb.pieces, 3u);  // 64 KiB steps
  // 147 clusters are 150528 bytes, the fewest whole clusters that cover the file; 146 would give
  // only 149504.
  EXPECT_EQ(Clusters(dev, 3, 147).substr(0, 150000), ReadAll(out / "ROOT/a_b.bin"));
}

TEST(RecoveryWriter, FolderJobNamesRootFolderAndFlattensWhenASubfolderCannotBeMade) {
  const std::vector<uint8_t> dev = DeviceBytes(64 * 1024);
  CMemoryStorageDevice device(dev, kSector);
  TempDir out;
  Tree tree(kFsNTFS, kPartStart, kSpc, "C:<x>|y");
  CFileNode* sub = tree.Dir(nullptr, "sub");
  CFileNode* inner = tree.Dir(sub, "inner");
  tree.Add(inner, [](WriterProps& p) { p.name = "deep.txt"; p.size = 10; p.runs = {{1, 1}}; });
  tree.Add(sub, [](WriterProps& p) { p.name = "mid.txt"; p.size = 10; p.runs = {{1, 1}}; });
  tree.Add(sub, [](WriterProps& p) { p.name = "skipped.txt"; p.size = 10; p.runs = {{1, 1}}; }, kNotSelected);
  // A file already where the walk wants the folder "sub": the folder gets sub_000.
  fs::create_directories(out / "C##x##y");
  char made[4096];
  CRecoverJob job;
  ASSERT_EQ(job.RecoverFolder(nullptr, &device, tree.root(), out.path().c_str(), made, sizeof made), 0);
  // The folder of the cleaned root name was made beforehand, so the job must take the next free
  // name and return that path in made. Each of the four forbidden characters has become one #.
  EXPECT_EQ(std::string(made), out / "C##x##y_000");
  EXPECT_TRUE(fs::exists(out / "C##x##y_000/sub/inner/deep.txt"));
  EXPECT_TRUE(fs::exists(out / "C##x##y_000/sub/mid.txt"));
  EXPECT_FALSE(fs::exists(out / "C##x##y_000/sub/skipped.txt"));
  // The file that is not selected gets no report entry either, so two entries remain of three
  // files.
  EXPECT_EQ(job.report.size(), 2u);

  // A folder name over 255 bytes is cut, not refused.
  TempDir out2;
  Tree tree2(kFsNTFS, kPartStart, kSpc, "ROOT2");
  CFileNode* longDir = tree2.Dir(nullptr, std::string(300, 'd'));
  tree2.Add(longDir, [](WriterProps& p) { p.name = "in.txt"; p.size = 10; p.runs = {{1, 1}}; });
  ASSERT_EQ(job.RecoverFolder(nullptr, &device, tree2.root(), out2.path().c_str(), nullptr, 0), 0);
  EXPECT_TRUE(fs::exists(out2 / ("ROOT2/" + std::string(255, 'd') + "/in.txt")));

  TempDir out3;
  Tree tree3(kFsNTFS, kPartStart, kSpc, "R3");
  CFileNode* d3 = tree3.Dir(nullptr, "sub");
  tree3.Add(d3, [](WriterProps& p) { p.name = "flat.txt"; p.size = 10; p.runs = {{1, 1}}; });
  CFileNode* deep = d3;
  // Each pass hangs a new folder under the last, so bottom.txt ends up 261 folders below the root.
  for (int i = 0; i < 260; ++i) deep = tree3.Dir(deep, "d");
  tree3.Add(deep, [](WriterProps& p) { p.name = "bottom.txt"; p.size = 10; p.runs = {{1, 1}}; });
  ASSERT_EQ(job.RecoverFolder(nullptr, &device, tree3.root(), out3.path().c_str(), nullptr, 0), 0);
  // Only the file that is too deep moves; its neighbour near the top of the same tree keeps its
  // folder.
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
    // The hook is cleared after its first run, because planting the same links again at the next
    // file would throw.
    if (hook) {
      hook();
      hook = nullptr;
    }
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
  // The name is now 305 bytes. The expected one keeps the extension and 250 bytes before it, 255
  // in all, and as 250 is even no two-byte character is split.
  longName += ".jpeg";
  struct NameCase {
    std::string name;
    std::string expected;  // the file made in the job's folder
  };
  // The order of the rows matters: "..", "." and the empty name all clean to "_", so they take
  // "_", "__000" and "__001" in turn.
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
  // Adding the rows backwards makes the walk meet them in table order, with the two folders after
  // them. The start of "aaa-first" then plants the links before linked.txt and linkdir are wanted.
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) {
    const std::string n = it->name;
    tree.Add(nullptr, [&](WriterProps& p) { p.name = n; p.size = 5; p.runs = {{1, 1}}; });
  }
  const std::string victim = outside / "victim.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // job runs.
  std::ofstream(victim) << "keep";
  HookCallback cb;
  // The links cannot be planted before the job, because an existing ROOT would make it choose
  // ROOT_000 instead.
  cb.hook = [&] {
    fs::create_symlink(victim, out / "ROOT/linked.txt");
    fs::create_directory_symlink(outside.path(), out / "ROOT/linkdir");
  };
  CRecoverJob job;
  ASSERT_EQ(job.RecoverFolder(&cb, &device, tree.root(), out.path().c_str(), nullptr, 0), 0);
  const std::string base = out / "ROOT/";
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.expected);
    // symlink_status does not follow links, so a link standing where a file is expected fails
    // here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(base + c.expected)));
  }
  EXPECT_TRUE(fs::exists(base + ".._.._evil/payload"));
  EXPECT_TRUE(fs::is_symlink(base + "linked.txt"));
  EXPECT_TRUE(fs::exists(base + "linkdir_000/in.txt"));
  EXPECT_EQ(ReadAll(victim), "keep");
  // The one entry is victim.txt; in.txt written through linkdir would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  // ExpectAllInside would reject the two planted links, so the walk is repeated here without them.
  // The iterator does not enter linked folders by default.
  for (const auto& e : fs::recursive_directory_iterator(out.path())) {
    if (e.is_symlink()) continue;  // the planted ones
    const std::string p = fs::canonical(e.path()).string();
    EXPECT_EQ(p.rfind(fs::canonical(out.path()).string() + "/", 0), 0u) << p;
  }
  // Nine named files, and one in each of the two folders.
  EXPECT_EQ(job.report.size(), cases.size() + 2);
  for (const auto& e : job.report) EXPECT_EQ(e.state, RecoveredState::kDone) << e.name;
}

TEST(RecoveryWriter, CollisionsNumberFilesUpTo999ThenFailAndFoldersWithoutLimit) {
  const std::vector<uint8_t> dev = DeviceBytes(64 * 1024);
  CMemoryStorageDevice device(dev, kSector);
  TempDir out;
  fs::create_directories(out / "name");
  // With "name" and name_000 to name_999 taken, the next free folder is name_1000: three digits
  // are the least width, not a limit.
  for (int n = 0; n < 1000; ++n) {
    char folder[32];
    std::snprintf(folder, sizeof folder, "name_%03d", n);
    fs::create_directories(out / folder);
  }
  Tree tree(kFsNTFS, kPartStart, kSpc, "name");
  // The plain name and the numbers 000 to 999 give 1001 places, so exactly one of the 1002 files
  // finds none.
  for (int i = 0; i < 1002; ++i)
    tree.Add(nullptr, [](WriterProps& p) { p.name = "a.txt"; p.size = 3; p.runs = {{1, 1}}; });
  // A name without a dot gets its number at the end.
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
  // The 1001 files named after a.txt, two reports and two named after v.1_x; the failed file
  // leaves nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1001 + 4);
}
