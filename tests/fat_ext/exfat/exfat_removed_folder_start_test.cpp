// A removed folder that grew into a second cluster, taken from a deleted small file's, and whose
// own entry a later file's set took in its parent: no walk reaches the folder, and its second
// cluster is free. That cluster begins with a whole entry set (names that make sets of four
// entries fill the first cluster to its end) or with the end of a set cut at the first cluster's
// end (sets of six entries), or with a set's stream and name entries cut after its file entry
// (whose name hash proves them the folder's, over a deleted file small enough to fit before the
// first whole set), or with a set's name entries alone, cut after its stream entry (over such a
// small file too). The deleted small file whose cluster the folder took holds the
// folder's entries now: it is never written done with them; the removed folder's files, listed
// among the lost files, contest the other small files' clusters they took.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "storage/DiskDevice.h"
#include "tests/fat_ext/exfat/ExfatTestSupport.h"
#include "tests/fixtures/ScopedTz.h"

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
  for (int i = 1; i <= kGoneFiles; ++i)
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
  // The folder's files in its second cluster are listed too, among the lost files.
  int lost = 0;
  for (int i = 1; i <= kGoneFiles; ++i) {
    const std::string tail = "/" + GoneName(sc, i);
    for (const auto& [p, listed] : scan->byPath) {
      if (p.rfind("/LostFiles/", 0) == 0 && p.size() > tail.size() &&
          p.compare(p.size() - tail.size(), tail.size(), tail) == 0)
        ++lost;
    }
  }
  EXPECT_GE(lost, kGoneFiles - 4);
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
                  "an empty file, kept, whose name needs six entries.dat", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nvk::test::exfat::folder_start
