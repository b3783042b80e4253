// Volumes that begin past sector 2^32 of a 3 TiB disk (the first place where a sector number no
// longer fits 32 bits) and one whose start is odd: the table reader lists them where they are,
// the deleted-file scan runs on each through its partition window, and the recovery writer gives
// every deleted file back with its original bytes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>

#include "model/recover/RecoverJob.h"
#include "storage/DiskDevice.h"
#include "storage/PartitionTable.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
#include "tests/fixtures/Kit.h"

namespace nvk::test {
namespace {

namespace stdfs = std::filesystem;

constexpr uint64_t kFarDiskBytes = uint64_t{3} << 40;
constexpr uint64_t kPast32 = uint64_t{1} << 32;

// Long names only: a FAT deletion then keeps every name whole.
Content FarVolumeContent() {
  Content c;
  c.File("/kept file.bin", SeededBytes(71, 300000));
  c.File("/gone big file.bin", SeededBytes(72, 700000));
  c.File("/one cluster gone.bin", SeededBytes(73, 4096));
  c.File("/old folder/inner one.bin", SeededBytes(74, 150000));
  c.File("/old folder/inner two.txt", TextBytes(75, 9000));
  c.Delete("/gone big file.bin").Delete("/one cluster gone.bin").Delete("/old folder");
  return c;
}

struct FarVolume {
  const char* name;
  uint32_t fsType;  // as the table reader and the scan name it
  KitImage image;
  uint64_t start;   // on the disk, in 512-byte sectors
};

// Copies a volume image into the disk at byte offset `at`, leaving its zero blocks as holes.
void CopySparseInto(const std::string& volume, const std::string& disk, uint64_t at) {
  const int in = open(volume.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(disk.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  std::vector<char> block(65536);
  const std::vector<char> zeros(block.size(), 0);
  for (uint64_t pos = 0;; pos += block.size()) {
    const ssize_t n = pread(in, block.data(), block.size(), static_cast<off_t>(pos));
    ASSERT_GE(n, 0);
    if (n == 0) break;
    if (std::memcmp(block.data(), zeros.data(), static_cast<size_t>(n)) == 0) continue;
    ASSERT_EQ(pwrite(out, block.data(), static_cast<size_t>(n), static_cast<off_t>(at + pos)), n);
  }
  close(in);
  close(out);
}

struct FarRecords {
  std::list<PartitionRecord*> list;
  ~FarRecords() { FreePartitionRecords(list); }
};

// Every regular file below dir, by its own name (the test's names are unique on a volume).
std::map<std::string, std::string> FilesByName(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = e.path().string();
  return out;
}

// Marks the whole tree for recovery, as the user's "select all" does.
void SelectTree(CFileNode* root) {
  std::vector<CFileNode*> stack = {root};
  while (!stack.empty()) {
    CFileNode* node = stack.back();
    stack.pop_back();
    node->SetSelectState(kSelected);
    for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
  }
}

TEST(FarVolumes, DeletedFilesComeBackFromVolumesPastTwoTerabytes) {
  const Content content = FarVolumeContent();
  FatOptions fatOptions;
  fatOptions.fatBits = 32;
  fatOptions.sizeBytes = 40 * kMiB;
  fatOptions.sectorsPerCluster = 1;
  fatOptions.label = "FARFAT";
  const std::vector<FarVolume> volumes = {
      {"fat32", kFsFAT32, MakeFat(fatOptions, content), kPast32 + 2048},
      // An odd start: nothing may round it to a boundary or lose its low bit.
      {"exfat", kFsEXFAT, MakeExfat({.sizeBytes = 16 * kMiB, .label = "FAREX"}, content), kPast32 + 1000001},
      // Near the disk's end, past 2^32 + 2^31 sectors.
      {"ext3", kFsEXT3,
       MakeExt({.version = 3, .sizeBytes = 16 * kMiB, .blockSize = 4096, .label = "FAREXT"}, content),
       kFarDiskBytes / 512 - 40960},
  };
  // The disk is made in the test's own folder, not in the kit's cache: the file is sparse, but a
  // copy of the cache that keeps no holes would hold 3 TiB.
  TempDir dir;
  const std::string disk = dir / "far.img";
  {
    std::ofstream create(disk, std::ios::binary);
  }
  stdfs::resize_file(disk, kFarDiskBytes);
  std::vector<std::string> sgdisk = {"sgdisk", "-o", "-a", "1"};
  int n = 1;
  for (const FarVolume& v : volumes) {
    const std::string k = std::to_string(n++);
    const uint64_t last = v.start + v.image.size / 512 - 1;
    sgdisk.insert(sgdisk.end(), {"-n", k + ":" + std::to_string(v.start) + ":" + std::to_string(last), "-t",
                                 k + ":" + (v.fsType == kFsEXT3 ? "8300" : "0700")});
  }
  sgdisk.push_back(disk);
  RunTool(sgdisk);
  for (const FarVolume& v : volumes) CopySparseInto(v.image.path, disk, v.start * 512);
  CDiskDevice device(disk, 512);
  ASSERT_TRUE(device.IsOpen());
  ASSERT_EQ(device.GetTotalSectors(), kFarDiskBytes / 512);

  FarRecords records;
  AnalyzePartitionTable(&device, records.list);
  for (const FarVolume& v : volumes) {
    SCOPED_TRACE(v.name);
    // The reader may list a volume twice (its table size, then its own); the last one counts.
    const PartitionRecord* found = nullptr;
    for (const PartitionRecord* r : records.list)
      if (r->startSector == v.start && r->fileSystemType == static_cast<int32_t>(v.fsType)) found = r;
    ASSERT_NE(found, nullptr);
    ASSERT_NE(found->device, nullptr);
    EXPECT_LE(found->sectorCount, v.image.size / 512);
    EXPECT_GE(found->sectorCount, v.image.size / 512 - 2048);

    auto scan = fat::RunDeletedScan(found->device, v.fsType);
    ASSERT_EQ(scan->result, 0u);
    ASSERT_FALSE(scan->tree.roots.empty());
    TempDir out;
    CRecoverJob job;
    for (CFileNode* root : scan->tree.roots) {
      SelectTree(root);
      job.RecoverFolder(nullptr, found->device, root, out.path().c_str(), nullptr, 0);
    }
    for (const RecoveredFileReport& r : job.report)
      EXPECT_NE(r.state, RecoveredState::kFailed) << r.name << ": " << r.reason;
    const auto files = FilesByName(out.path());
    int compared = 0;
    for (const ManifestEntry* e : v.image.manifest.Deleted()) {
      if (e->directory || e->Is("overwritten")) continue;
      const std::string name = e->path.substr(e->path.rfind('/') + 1);
      SCOPED_TRACE(e->path);
      auto it = files.find(name);
      ASSERT_NE(it, files.end());
      EXPECT_EQ(Sha256File(it->second), e->sha256);
      ++compared;
    }
    EXPECT_EQ(compared, 4);
  }
}

}  // namespace
}  // namespace nvk::test
