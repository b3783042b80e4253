// The FAT deleted-file scan over volumes made by mkfs.fat and filled by mtools, through the
// deleted-file controller and the real directory-tree builder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fat_ext/fat/FATDirEntry.h"
#include "model/recover/RecoverJob.h"
#include "storage/DiskDevice.h"
#include "storage/PartitionDevice.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/VolumeKit.h"

namespace nvk::test::fat {
namespace {

uint32_t TypeOf(FatKitCase c) {
  const int bits = FatKitOptions(c).fatBits;
  return bits == 12 ? kFsFAT12 : bits == 16 ? kFsFAT16 : kFsFAT32;
}

class FatKitScan : public ::testing::TestWithParam<FatKitCase> {
 protected:
  static void SetUpTestSuite() { setenv("TZ", "UTC", 1); }
};

TEST_P(FatKitScan, ListsExactlyTheDeletedFilesWithNameSizeTimeAndData) {
  const KitImage kit = FatKitImage(GetParam());
  CDiskDevice device(kit.path, FatKitOptions(GetParam()).sectorSize);
  ASSERT_TRUE(device.IsOpen());
  auto scan = RunDeletedScan(&device, TypeOf(GetParam()));
  ASSERT_EQ(scan->result, 0u);

  const auto expected = ExpectedDeleted(kit.manifest);
  ASSERT_FALSE(expected.empty());
  std::string shown;
  for (const auto& [path, listed] : scan->byPath) shown += path + (listed.directory ? "/ " : " ");
  SCOPED_TRACE("listed: " + shown);
  for (const auto& [path, entry] : expected) {
    SCOPED_TRACE(path);
    auto found = scan->byPath.find(path);
    // mtools gives the first freed slot to the next new entry: an overwritten file's entry
    // may be gone.
    if (found == scan->byPath.end() && entry->Is("overwritten")) continue;
    ASSERT_NE(found, scan->byPath.end()) << "not listed";
    EXPECT_FALSE(found->second.directory);
    EXPECT_EQ(found->second.size, entry->size);
    EXPECT_LE(std::llabs(UnixOf(found->second.writeTime) - entry->mtime), 2);
    if (entry->Is("overwritten")) continue;  // its clusters now hold another file
    EXPECT_EQ(Sha256Hex(scan->ReadData(&device, found->second.node)), entry->sha256);
  }
  for (const auto& [path, listed] : scan->byPath) {
    if (listed.directory) continue;
    EXPECT_TRUE(expected.count(path) != 0) << "listed but not a deleted file: " << path;
  }

  // Through the recovery writer: every listed file that was stored in one piece comes back whole.
  ASSERT_EQ(scan->tree.roots.size(), 1u);
  CFileNode* root = *scan->tree.roots.begin();
  root->SetSelectState(kSelected);
  for (auto& [path, listed] : scan->byPath) listed.node->SetSelectState(kSelected);
  TempDir target;
  CRecoverJob job;
  char made[4096] = {};
  job.RecoverFolder(nullptr, &device, root, target.path().c_str(), made, sizeof made);
  const std::string base = target.path() + "/" + root->GetProperties()->GetName();
  for (const auto& [path, entry] : expected) {
    if (entry->Is("overwritten") || scan->byPath.count(path) == 0) continue;
    if (!std::filesystem::exists(base + path)) {
      std::string written;
      for (const auto& f : std::filesystem::recursive_directory_iterator(target.path())) written += f.path().string() + " ";
      ADD_FAILURE() << "not written: " << path << "; written: " << written;
      continue;
    }
    EXPECT_EQ(Sha256File(base + path), entry->sha256) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Kit, FatKitScan, ::testing::ValuesIn(AllFatKitCases()),
                         [](const auto& info) { return std::string(FatKitCaseName(info.param)); });

// A FAT16 read to its own claim through a window that runs past its partition's extent (a volume
// formatted larger than its partition, the next volume formatted at the cut). A copy of its root
// sector, renamed, planted in a free cluster past the extent stands for another volume's folder
// there, whose entries count clusters in that volume's numbering: its files are listed, every run
// a stretch that counts missing, so none is written done with bytes nothing proves its own. The
// same copy below the extent comes back as a lost folder whose files keep their chains, which the
// copy past the extent takes nothing from.
TEST(FatQuickSearchPastExtent, FilesOfFolderClustersPastTheExtentAreNeverDone) {
  setenv("TZ", "UTC", 1);
  FatOptions o;
  o.fatBits = 16;
  o.sizeBytes = 16 * kMiB;
  o.sectorsPerCluster = 1;
  Content plan;
  for (int i = 0; i < 10; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "/A%02d.TXT", i);
    plan.File(name, SeededBytes(71000 + static_cast<uint64_t>(i), 300));
  }
  const KitImage kit = MakeFat(o, plan);
  for (const bool copyBelow : {false, true}) {
    SCOPED_TRACE(copyBelow ? "copies below and past the extent" : "a copy past the extent");
    TempDir dir;
    const std::string copy = dir.path() + "/v.img";
    std::filesystem::copy_file(kit.path, copy);
    const std::string boot = ReadFileBytes(copy, 0, 512);
    const CFATBootSector bs(reinterpret_cast<const uint8_t*>(boot.data()), 512);
    const uint64_t rootSector =
        bs.GetFATOffset() + uint64_t{bs.GetNumberOfFATs()} * bs.GetSectorsPerFAT();
    const uint64_t total = bs.GetTotalSectors();
    const uint64_t tabled = total - 4096;
    std::string root = ReadFileBytes(copy, rootSector * 512, 512);
    if (copyBelow) PatchFile(copy, (tabled - 2048) * 512, root);
    for (size_t at = 0; at + 32 <= root.size(); at += 32)
      if (root[at] == 'A') root[at] = 'B';
    PatchFile(copy, (total - 1024) * 512, root);

    CDiskDevice disk(copy, 512);
    ASSERT_TRUE(disk.IsOpen());
    CBasicPartitionDevice window(&disk, 0, total, tabled);
    auto scan = RunDeletedScan(&window, kFsFAT16);
    ASSERT_EQ(scan->result, 0u);
    int below = 0;
    int past = 0;
    for (const auto& [path, item] : scan->byPath) {
      const std::string name = path.substr(path.rfind('/') + 1);
      // The lost copies' files, not the live ones of the root.
      if (item.directory || name.size() != 7 || path == "/" + name) continue;
      std::unique_ptr<IDataRunList> runs(item.node->GetProperties()->GetDataRunList());
      ASSERT_NE(runs, nullptr) << path;
      int placed = 0;
      int unproven = 0;
      for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
        placed += r->start >= 0 ? 1 : 0;
        unproven += IsPastCutRun(r->start) ? 1 : 0;
      }
      if (name[0] == 'A') {
        ++below;
        EXPECT_GT(placed, 0) << path;
        EXPECT_EQ(unproven, 0) << path;
      } else if (name[0] == 'B') {
        ++past;
        EXPECT_EQ(placed, 0) << path;
        EXPECT_GT(unproven, 0) << path;
      }
    }
    EXPECT_EQ(below, copyBelow ? 10 : 0) << scan->Listing();
    EXPECT_EQ(past, 10) << scan->Listing();
  }
}

// fusefat deletes a folder's last files by writing the end mark (0) into the first byte of each
// of their entries, and its other deleted files' with 0xE5. Both kinds come back from the
// deleted-file scan with their names, sizes and bytes.
TEST(FatQuickSearchFusefat, FilesDeletedBehindAnEndMarkAreListed) {
  setenv("TZ", "UTC", 1);
  FatOptions o;
  o.fatBits = 16;
  o.sizeBytes = 16 * kMiB;
  o.driver = FatOptions::Driver::Fusefat;
  Content plan;
  plan.File("/d/kept one.bin", SeededBytes(72001, 9000));
  plan.File("/d/gone middle.bin", SeededBytes(72002, 7000));
  plan.File("/d/kept two.bin", SeededBytes(72003, 5000));
  plan.File("/d/gone last.bin", SeededBytes(72004, 12000));
  plan.Delete("/d/gone middle.bin").Delete("/d/gone last.bin");
  const KitImage kit = MakeFat(o, plan);
  {
    // The driver's mark, somewhere in the first clusters.
    const std::string area = ReadFileBytes(kit.path, 0, 256 * 1024);
    const auto* bytes = reinterpret_cast<const uint8_t*>(area.data());
    bool marked = false;
    for (uint32_t at = 0; at + 32 <= area.size() && !marked; at += 32)
      marked = bytes[at] == 0 &&
               EndMarkedEntrySetBytes(bytes, static_cast<uint32_t>(area.size()), at) > 32;
    ASSERT_TRUE(marked) << "no entry set deleted by the end mark";
  }
  CDiskDevice device(kit.path, 512);
  ASSERT_TRUE(device.IsOpen());
  auto scan = RunDeletedScan(&device, kFsFAT16);
  ASSERT_EQ(scan->result, 0u);
  const auto expected = ExpectedDeleted(kit.manifest);
  ASSERT_EQ(expected.size(), 2u);
  for (const auto& [path, entry] : expected) {
    const auto found = scan->byPath.find(path);
    ASSERT_NE(found, scan->byPath.end()) << path << " not listed; listed: " << scan->Listing();
    EXPECT_EQ(found->second.size, entry->size) << path;
    EXPECT_EQ(Sha256Hex(scan->ReadData(&device, found->second.node)), entry->sha256) << path;
  }
}

}  // namespace
}  // namespace nvk::test::fat
