// The FAT deleted-file scan over volumes made by mkfs.fat and filled by mtools, through the
// deleted-file controller and the real directory-tree builder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "model/recover/RecoverJob.h"
#include "storage/DiskDevice.h"
#include "storage/PartitionDevice.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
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

}  // namespace
}  // namespace nvk::test::fat
