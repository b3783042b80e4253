// A removed folder whose entry a later file's set took in its parent, and whose cluster the later
// file's last piece took over its start (exfat-fuse writes only the file's bytes): no walk reaches
// the folder, and only the entry sets after that piece tell its files. The deleted-file scan lists
// them among the lost files, with their bytes, whether the later file lives or was deleted too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "storage/DiskDevice.h"
#include "storage/PartitionDevice.h"
#include "tests/fat_ext/exfat/ExfatTestSupport.h"
#include "tests/fixtures/ExfatKit.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/ScopedTz.h"

namespace nvk::test::exfat {
namespace {

constexpr uint32_t kCluster = 4096;
constexpr int kGoneFiles = 12;
// The later file's 100 bytes cover the first file's set (four entries, 128 bytes) in part; the
// driver writes no more than those bytes, and the sets after them stay.
constexpr int kFirstSurviving = 2;

std::string RemovedFileName(int i) {
  return "a removed file, number " + std::to_string(i) + ".dat";
}

struct RemovedCase {
  const char* name;
  bool laterFileDeleted;  // the later file whose last piece covers the folder's start
};

void PrintTo(const RemovedCase& c, std::ostream* os) { *os << c.name; }

KitImage RemovedFolderUnderATail(bool laterFileDeleted) {
  Content c;
  c.Dir("/keep").File("/keep/first.bin", SeededBytes(900, 3 * kCluster + 11));
  c.Dir("/gone");
  for (int i = 1; i <= kGoneFiles; ++i)
    c.File("/gone/" + RemovedFileName(i), SeededBytes(910 + i, 2 * kCluster + 100 * i + 3));
  c.Delete("/gone");
  // Its set takes the removed folder's slots in the root, its one cluster the folder's.
  c.File("/new.txt", std::string(100, 'n'));
  if (laterFileDeleted) c.Delete("/new.txt");
  ExfatOptions o;
  o.sizeBytes = 16 * kMiB;
  o.extraArgs = {"-c", std::to_string(kCluster)};
  return MakeExfat(o, c);
}

class ExfatRemovedFolderSets : public ::testing::TestWithParam<RemovedCase> {};

TEST_P(ExfatRemovedFolderSets, TheFilesAfterTheLaterFilesPieceAreListedAmongTheLostFiles) {
  ScopedTz tz("UTC");
  const KitImage kit = RemovedFolderUnderATail(GetParam().laterFileDeleted);
  {
    // What the case needs: no set names the folder, the later file's cluster holds its sets.
    const std::vector<ExfatSetDump> sets = DumpExfatSets(kit.path);
    ASSERT_EQ(FindExfatSet(sets, "/gone"), nullptr) << "the folder's entry is still there";
    const ExfatSetDump* later = FindExfatSet(sets, "/new.txt");
    ASSERT_NE(later, nullptr);
    std::ifstream in(kit.path, std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    const ExfatGeometry g(image);
    const uint64_t at = g.ClusterByte(later->firstCluster);
    ASSERT_LE(at + kCluster, image.size());
    const std::string slack(image.begin() + static_cast<std::ptrdiff_t>(at + 100),
                            image.begin() + static_cast<std::ptrdiff_t>(at + kCluster));
    std::u16string units;
    for (size_t i = 0; i + 1 < slack.size(); i += 2)
      units.push_back(static_cast<char16_t>(static_cast<uint8_t>(slack[i]) |
                                            static_cast<uint8_t>(slack[i + 1]) << 8));
    ASSERT_NE(units.find(u"removed file"), std::u16string::npos)
        << "the later file's cluster holds none of the removed folder's sets";
  }

  CDiskDevice device(kit.path, 512);
  ASSERT_TRUE(device.IsOpen());
  auto scan = fat::RunDeletedScan(&device, kFsEXFAT);
  ASSERT_EQ(scan->result, 0u);
  SCOPED_TRACE("listed: " + scan->Listing());
  auto* search = static_cast<CExFatQuickSearch*>(scan->controller->GetQuickSearch());
  EXPECT_EQ(search->GetStats().removedFolderClusters, 1u);
  for (int i = 1; i <= kGoneFiles; ++i) {
    SCOPED_TRACE(RemovedFileName(i));
    const Listed* found = nullptr;
    for (const auto& [path, listed] : scan->byPath) {
      const std::string tail = "/" + RemovedFileName(i);
      if (path.size() > tail.size() &&
          path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
        found = &listed;
    }
    if (i < kFirstSurviving) {
      EXPECT_EQ(found, nullptr) << "listed with no set left to tell it";
      continue;
    }
    ASSERT_NE(found, nullptr) << "not listed";
    EXPECT_EQ(found->path.rfind("/LostFiles/", 0), 0u)
        << "hung under a folder it may not belong to: " << found->path;
    EXPECT_EQ(Sha256Hex(scan->ReadData(&device, found->node)),
              kit.manifest.Get("/gone/" + RemovedFileName(i)).sha256);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExfatRemovedFolderSets,
                         ::testing::Values(RemovedCase{"later_file_live", false},
                                           RemovedCase{"later_file_deleted", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A removed folder's cluster past the partition's extent, where a volume formatted larger than
// its partition reads to its own claim (the next volume formatted at the cut), may be another
// volume's, written there since: the clusters its entries name count in that volume's numbering,
// so its files are listed with every stretch counting missing, never done with bytes nothing
// proves their own.
constexpr uint32_t kPastCluster = 4096;
constexpr int kPastGoneFiles = 6;

std::string PastGoneName(int i) { return "a gone file, number " + std::to_string(i) + ".dat"; }

// A deleted folder's cluster, copied whole into a free cluster past the extent, stands for another
// volume's removed folder there: the sweep of free clusters finds its sets. The folder itself,
// inside the extent, keeps its files' bytes, which the copy takes nothing from.
TEST(ExfatQuickSearchPastExtent, FilesOfFolderClustersPastTheExtentAreNeverDone) {
  ScopedTz tz("UTC");
  Content c;
  c.Dir("/keep").File("/keep/kept.bin", SeededBytes(7590, 3 * kPastCluster + 17));
  c.Dir("/gone");
  for (int i = 1; i <= kPastGoneFiles; ++i)
    c.File("/gone/" + PastGoneName(i), SeededBytes(7600 + i, kPastCluster + 300 * i + 5));
  c.Delete("/gone");
  ExfatOptions o;
  o.sizeBytes = 16 * kMiB;
  o.extraArgs = {"-c", std::to_string(kPastCluster)};
  const KitImage kit = MakeExfat(o, c);

  const std::vector<ExfatSetDump> sets = DumpExfatSets(kit.path);
  const ExfatSetDump* gone = FindExfatSet(sets, "/gone");
  ASSERT_NE(gone, nullptr);
  ASSERT_FALSE(gone->inUse);
  std::vector<uint8_t> image;
  {
    std::ifstream in(kit.path, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const ExfatGeometry g(image);
  ASSERT_EQ(g.ClusterBytes(), kPastCluster);
  const uint64_t total = image.size() / 512;
  const uint64_t tabled = total - 4096;
  // The heap's last cluster: past the extent, and free (the files lie low).
  const uint32_t planted = g.clusterCount + 1;
  ASSERT_GE(g.ClusterByte(planted), tabled * 512);
  ASSERT_LE(g.ClusterByte(planted) + kPastCluster, image.size());
  for (const ExfatSetDump& s : sets)
    for (const uint32_t used : s.clusters) ASSERT_NE(used, planted) << s.path;

  TempDir dir;
  const std::string copy = dir.path() + "/v.img";
  std::filesystem::copy_file(kit.path, copy);
  PatchFile(copy, g.ClusterByte(planted),
            ReadFileBytes(copy, g.ClusterByte(gone->firstCluster), kPastCluster));

  CDiskDevice disk(copy, 512);
  ASSERT_TRUE(disk.IsOpen());
  CBasicPartitionDevice window(&disk, 0, total, tabled);
  auto scan = fat::RunDeletedScan(&window, kFsEXFAT);
  ASSERT_EQ(scan->result, 0u);
  SCOPED_TRACE("listed: " + scan->Listing());
  int inside = 0;
  int past = 0;
  for (const auto& [path, item] : scan->byPath) {
    const std::string name = path.substr(path.rfind('/') + 1);
    if (item.directory || name.rfind("a gone file", 0) != 0) continue;
    SCOPED_TRACE(path);
    std::unique_ptr<IDataRunList> runs(item.node->GetProperties()->GetDataRunList());
    ASSERT_NE(runs, nullptr);
    int placed = 0;
    int unproven = 0;
    for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
      placed += r->start >= 0 ? 1 : 0;
      unproven += IsPastCutRun(r->start) ? 1 : 0;
    }
    if (path.rfind("/LostFiles/", 0) == 0) {
      ++past;
      EXPECT_EQ(placed, 0);
      EXPECT_GT(unproven, 0);
    } else {
      ++inside;
      EXPECT_EQ(unproven, 0);
      EXPECT_EQ(Sha256Hex(scan->ReadData(&window, item.node)),
                kit.manifest.Get("/gone/" + name).sha256);
    }
  }
  EXPECT_EQ(inside, kPastGoneFiles);
  EXPECT_EQ(past, kPastGoneFiles);
}

}  // namespace
}  // namespace nvk::test::exfat
