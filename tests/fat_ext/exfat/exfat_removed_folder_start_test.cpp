// A removed folder that grew into a second cluster, taken from a deleted small file's, and whose
// own entry a later file's set took in its parent: no walk reaches the folder, and its second
// cluster is free. That cluster begins with a whole entry set (names that make sets of four
// entries fill the first cluster to its end) or with the end of a set cut at the first cluster's
// end (sets of six entries), or with a set's stream and name entries cut after its file entry
// (whose name hash proves them the folder's, over a deleted file small enough to fit before the
// first whole set), or with a set's name entries alone, cut after its stream entry (over such a
// small file too), or holds nothing but those name entries, end marks after them (the set cut at
// the first cluster's end was the folder's last). The deleted small file whose cluster the folder
// took holds the folder's entries now: it is never written done with them; the removed folder's
// files, listed among the lost files, contest the other small files' clusters they took. Where a
// later file took the folder's first cluster whole, the set cut at its end keeps only its stream
// and name entries: the stream entry still names the small file's cluster its file wrote over, for
// both scans.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/recover/RecoverJob.h"
#include "storage/DiskDevice.h"
#include "tests/fat_ext/exfat/ExfatTestSupport.h"
#include "tests/fixtures/ScopedTz.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/scan/WholeDiskScanSupport.h"

namespace nvk::test::exfat::folder_start {
namespace {

constexpr uint32_t kCluster = 4096;
constexpr int kOldFiles = 160;
constexpr int kGoneFiles = 40;

struct StartCase {
  const char* name;
  const char* goneName;  // the removed folder's file names, before their number
  const char* keptName = "an empty file, kept.dat";  // the folder's first set, of no cluster
  bool tinyOld = false;  // the deleted small files are smaller than a cut set's tail
  int goneFiles = kGoneFiles;  // the removed folder's files after its first set
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

std::string GoneName(const StartCase& c, int i) {
  return c.goneName + std::to_string(100 + i) + ".dat";
}

KitImage RemovedFolderOverDeletedFiles(const StartCase& sc) {
  Content c;
  c.Dir("/old");
  for (int i = 0; i < kOldFiles; ++i) {
    const size_t size = sc.tinyOld && i % 2 == 0 ? 20 + i % 50 : 300 + 7 * i;
    c.File("/old/o" + std::to_string(100 + i) + ".txt", SeededBytes(1000 + i, size));
  }
  for (int i = 0; i < kOldFiles; i += 2) c.Delete("/old/o" + std::to_string(100 + i) + ".txt");
  c.Dir("/gone");
  // Its set (four entries) is the one the later file's bytes cover: it held no cluster, so no
  // small file's bytes were written over unseen.
  c.File(std::string("/gone/") + sc.keptName, "");
  for (int i = 1; i <= sc.goneFiles; ++i)
    c.File("/gone/" + GoneName(sc, i), SeededBytes(2000 + i, 200 + 11 * i));
  c.Delete("/gone");
  // Its set takes the removed folder's slots in the root, its one cluster the folder's first,
  // whose first set its bytes cover.
  c.File("/new.txt", std::string(100, 'n'));
  ExfatOptions o;
  o.sizeBytes = 16 * kMiB;
  o.extraArgs = {"-c", std::to_string(kCluster)};
  return MakeExfat(o, c);
}

// Whether every run of the node has its place: the file is written done.
bool Placed(CFileNode* node) {
  std::unique_ptr<IDataRunList> runs(node->GetProperties()->GetDataRunList());
  if (!runs) return false;
  for (CDataRun* run = runs->GetFirstRun(); run != nullptr; run = runs->GetNextRun())
    if (run->start < 0) return false;
  return true;
}

class ExfatRemovedFolderStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ExfatRemovedFolderStart, NoDeletedFileIsWrittenDoneWithTheFolderOrItsFilesBytes) {
  ScopedTz tz("UTC");
  const StartCase& sc = GetParam();
  const KitImage kit = RemovedFolderOverDeletedFiles(sc);
  const std::vector<ExfatSetDump> sets = DumpExfatSets(kit.path);
  {
    // What the case needs: no set names the folder, and a deleted small file names a cluster
    // that holds the folder's deleted entries from its first slot on.
    ASSERT_EQ(FindExfatSet(sets, "/gone"), nullptr) << "the folder's entry is still there";
    std::ifstream in(kit.path, std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    const ExfatGeometry g(image);
    bool taken = false;
    for (const ExfatSetDump& s : sets) {
      if (s.inUse || s.path.rfind("/old/", 0) != 0) continue;
      const uint64_t at = g.ClusterByte(s.firstCluster);
      // A file, stream or name entry, deleted.
      taken = taken ||
              (at < image.size() && (image[at] == 0x05 || image[at] == 0x40 || image[at] == 0x41));
    }
    ASSERT_TRUE(taken) << "no deleted small file's cluster holds the folder's entries";
  }

  CDiskDevice device(kit.path, 512);
  ASSERT_TRUE(device.IsOpen());
  auto scan = fat::RunDeletedScan(&device, kFsEXFAT);
  ASSERT_EQ(scan->result, 0u);
  SCOPED_TRACE("listed: " + scan->Listing());
  int oldDone = 0;
  for (int i = 0; i < kOldFiles; i += 2) {
    const std::string path = "/old/o" + std::to_string(100 + i) + ".txt";
    SCOPED_TRACE(path);
    const Listed* found = nullptr;
    for (const auto& [p, listed] : scan->byPath) {
      if (p.size() >= path.size() && p.compare(p.size() - path.size(), path.size(), path) == 0)
        found = &listed;
    }
    ASSERT_NE(found, nullptr) << "not listed";
    if (!Placed(found->node)) continue;
    ++oldDone;
    EXPECT_EQ(Sha256Hex(scan->ReadData(&device, found->node)), kit.manifest.Get(path).sha256)
        << "written done with bytes that are not its own";
  }
  // The small files the folder and its files did not take are still read whole.
  EXPECT_GE(oldDone, kOldFiles / 2 - kGoneFiles - 4);
  // The folder's files past the later file's bytes are listed too, among the lost files.
  int lost = 0;
  for (int i = 1; i <= sc.goneFiles; ++i) {
    const std::string tail = "/" + GoneName(sc, i);
    for (const auto& [p, listed] : scan->byPath) {
      if (p.rfind("/LostFiles/", 0) == 0 && p.size() > tail.size() &&
          p.compare(p.size() - tail.size(), tail.size(), tail) == 0)
        ++lost;
    }
  }
  EXPECT_GE(lost, sc.goneFiles - 4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExfatRemovedFolderStart,
    ::testing::Values(
        // 30 letters: a file, a stream and two name entries; 32 sets fill a cluster.
        StartCase{"second_cluster_begins_a_set", "a removed file, number "},
        // 49 letters: six entries; a set is cut at the first cluster's end.
        StartCase{"second_cluster_ends_a_cut_set", "a removed file with a longer name, number "},
        // A first set of seven entries puts the 21st six-entry set's file entry in the last
        // slot: the second cluster begins with its stream entry, over a deleted file of at most
        // 69 bytes that its tail of five entries would hide.
        StartCase{"second_cluster_begins_with_a_cut_sets_stream",
                  "a removed file with a longer name, number ",
                  "an empty file, kept, whose name is long enough for seven entries.dat", true},
        // A first set of six entries puts the 21st set's file and stream entries in the last two
        // slots: the second cluster begins with its four name entries alone, whose stream entry
        // (and with it the names' hash) lies in the cluster before, over a deleted file of at
        // most 69 bytes.
        StartCase{"second_cluster_begins_with_a_cut_sets_names",
                  "a removed file with a longer name, number ",
                  "an empty file, kept, whose name needs six entries.dat", true},
        // The same sets, but the 21st is the folder's last: its four name entries are all the
        // second cluster holds, end marks after them, over a deleted file of any size. No whole
        // set in that cluster shows it to be a folder's.
        StartCase{"second_cluster_holds_a_cut_sets_names_alone",
                  "a removed file with a longer name, number ",
                  "an empty file, kept, whose name needs six entries.dat", false, 21}),
    [](const auto& info) { return std::string(info.param.name); });

// The folder of the third case again, but the file written after its removal fills the folder's
// first cluster whole: the cut set's file entry goes with it, and its stream and name entries,
// opening the folder's second cluster, are all that is left of it. Its file wrote over a deleted
// small file's first bytes.
KitImage RemovedFolderHeadTakenWhole(size_t newBytes = kCluster) {
  Content c;
  c.Dir("/old");
  for (int i = 0; i < kOldFiles; ++i)
    c.File("/old/o" + std::to_string(100 + i) + ".txt", SeededBytes(1000 + i, 300 + 7 * i));
  for (int i = 0; i < kOldFiles; i += 2) c.Delete("/old/o" + std::to_string(100 + i) + ".txt");
  c.Dir("/gone");
  // Seven entries, then sets of six: the 21st set's file entry takes the cluster's last slot.
  c.File("/gone/an empty file, kept, whose name is long enough for seven entries.dat", "");
  for (int i = 1; i <= kGoneFiles; ++i)
    c.File("/gone/a removed file with a longer name, number " + std::to_string(100 + i) + ".dat",
           SeededBytes(2000 + i, 200 + 11 * i));
  c.Delete("/gone");
  c.File("/new.bin", SeededBytes(3000, newBytes));
  ExfatOptions o;
  o.sizeBytes = 16 * kMiB;
  o.extraArgs = {"-c", std::to_string(kCluster)};
  return MakeExfat(o, c);
}

// What the recovery writer makes of each file below root, by path: done, and with which bytes.
struct Written {
  bool done = false;
  std::string sha256;
};
std::map<std::string, Written> WriteAll(IStorageDevice* device, CFileNode* root) {
  wholedisk::SelectAll(root);
  const auto recovered = RecoverSelected(device, root);
  std::map<std::string, Written> out;
  for (const auto& [path, r] : recovered->ByPath()) {
    Written& w = out[path];
    w.done = r->state == RecoveredState::kDone;
    if (w.done) w.sha256 = Sha256File(r->path);
  }
  return out;
}

// What one scan of the image lists, written by the recovery writer (WriteAll).
void WriteByScan(const KitImage& kit, bool complete, std::map<std::string, Written>* written) {
  CDiskDevice device(kit.path, 512);
  ASSERT_TRUE(device.IsOpen());
  if (complete) {
    wholedisk::WholeDiskScan scan(kit.path, 512);
    ASSERT_EQ(scan.rc, 0u);
    CFileNode* root = scan.RootWithin(kFsEXFAT, 0, uint64_t{1} << 62);
    ASSERT_NE(root, nullptr) << scan.Report();
    *written = WriteAll(scan.device, root);
  } else {
    auto scan = fat::RunDeletedScan(&device, kFsEXFAT);
    ASSERT_EQ(scan->result, 0u);
    ASSERT_EQ(scan->tree.roots.size(), 1u);
    *written = WriteAll(&device, *scan->tree.roots.begin());
  }
}

class ExfatRemovedFolderHeadTaken : public ::testing::TestWithParam<bool> {};

TEST_P(ExfatRemovedFolderHeadTaken, TheCutSetsStreamEntryContestsTheClusterItNames) {
  ScopedTz tz("UTC");
  const bool complete = GetParam();
  const KitImage kit = RemovedFolderHeadTakenWhole();
  std::string victim;
  {
    // What the case needs: a free cluster opens with the 21st set's stream entry, deleted, which
    // names a deleted small file's cluster; that file's first bytes are the set's file's now.
    std::ifstream in(kit.path, std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    const ExfatGeometry g(image);
    const std::string written = SeededBytes(2000 + 21, 200 + 11 * 21);
    for (const ExfatSetDump& s : DumpExfatSets(kit.path)) {
      const uint64_t at = g.ClusterByte(s.firstCluster);
      if (s.inUse || s.path.rfind("/old/", 0) != 0 || at + written.size() > image.size() ||
          std::memcmp(image.data() + at, written.data(), written.size()) != 0)
        continue;
      for (uint64_t c = 2; c < g.clusterCount + 2 && victim.empty(); ++c) {
        const uint64_t e = g.ClusterByte(c);
        if (e + 32 <= image.size() && image[e] == 0x40 && image[e + 32] == 0x41 &&
            Le32At(image, e + 20) == s.firstCluster)
          victim = s.path;
      }
    }
    ASSERT_FALSE(victim.empty()) << "no cluster opens with the cut set's stream entry";
  }

  std::map<std::string, Written> written;
  ASSERT_NO_FATAL_FAILURE(WriteByScan(kit, complete, &written));
  const auto it = written.find(victim);
  ASSERT_NE(it, written.end()) << victim << " not listed";
  EXPECT_FALSE(it->second.done && it->second.sha256 != kit.manifest.Get(victim).sha256)
      << victim << " written done with the cut set's file's bytes";
}

INSTANTIATE_TEST_SUITE_P(Scans, ExfatRemovedFolderHeadTaken, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "complete" : "deleted");
                         });

// The folder's first cluster taken instead by a later file, which stays live: its end falls in a
// six-entry set's file entry, and that set's stream and name entries after it are all that is
// left of the set, in the live file's cluster, before the whole sets. Its stream entry still names
// the deleted small file's cluster its file wrote over. A file of 240 bytes cuts the first
// six-entry set, whose rest ends in the cluster's first sector; one of 440 bytes cuts the second,
// whose rest runs on into the second sector: the first sector shows no file entry after the file's
// end, and the folder's whole sets begin only in the next.
struct CutByLiveEnd {
  size_t newBytes;
  bool complete;
};
void PrintTo(const CutByLiveEnd& c, std::ostream* os) {
  *os << c.newBytes << " bytes, " << (c.complete ? "complete" : "deleted");
}
class ExfatRemovedFolderHeadCutByLiveEnd : public ::testing::TestWithParam<CutByLiveEnd> {};

TEST_P(ExfatRemovedFolderHeadCutByLiveEnd, TheHeadlessSetsStreamEntryContestsTheClusterItNames) {
  ScopedTz tz("UTC");
  const bool complete = GetParam().complete;
  const size_t kNewBytes = GetParam().newBytes;
  const KitImage kit = RemovedFolderHeadTakenWhole(kNewBytes);
  std::string victim;
  {
    // What the case needs: the live file's cluster holds, right after its last byte's slot, a
    // deleted stream entry naming a deleted small file's cluster that holds the set's file's
    // first bytes now.
    std::ifstream in(kit.path, std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    const ExfatGeometry g(image);
    uint64_t live = 0;
    for (const ExfatSetDump& s : DumpExfatSets(kit.path))
      if (s.inUse && s.path == "/new.bin") live = s.firstCluster;
    ASSERT_GE(live, 2u) << "no live /new.bin";
    const uint64_t e = g.ClusterByte(live) + (kNewBytes + 31) / 32 * 32;
    ASSERT_TRUE(e + 64 <= image.size() && image[e] == 0x40 && image[e + 32] == 0x41)
        << "no stream entry after the live file's end";
    const uint64_t named = Le32At(image, e + 20);
    for (const ExfatSetDump& s : DumpExfatSets(kit.path))
      if (!s.inUse && s.path.rfind("/old/", 0) == 0 && s.firstCluster == named) victim = s.path;
    ASSERT_FALSE(victim.empty()) << "the headless set names no deleted small file's cluster";
  }

  std::map<std::string, Written> written;
  ASSERT_NO_FATAL_FAILURE(WriteByScan(kit, complete, &written));
  const auto it = written.find(victim);
  ASSERT_NE(it, written.end()) << victim << " not listed";
  EXPECT_FALSE(it->second.done && it->second.sha256 != kit.manifest.Get(victim).sha256)
      << victim << " written done with the headless set's file's bytes";
}

INSTANTIATE_TEST_SUITE_P(Scans, ExfatRemovedFolderHeadCutByLiveEnd,
                         ::testing::Values(CutByLiveEnd{240, false}, CutByLiveEnd{240, true},
                                           CutByLiveEnd{440, false}, CutByLiveEnd{440, true}),
                         [](const auto& info) {
                           return std::string(info.param.complete ? "complete" : "deleted") +
                                  (info.param.newBytes == 240 ? "" : "_tailPastSector");
                         });

}  // namespace
}  // namespace nvk::test::exfat::folder_start
