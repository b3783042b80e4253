// Ext2/3 sizes no block map can hold, names harvested from a folder's slack, and files the
// kernel emptied as it deleted them, on volumes made by mke2fs, debugfs and the kernel.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "storage/DiskDevice.h"
#include "tests/fat_ext/ext2/Ext2CompleteTestSupport.h"
#include "tests/fat_ext/ext2/Ext2TestSupport.h"
#include "tests/fixtures/OverlayDevice.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::ext2t {
namespace {

std::string BaseNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

Content NamesContent() {
  return Content()
      .Dir("/big")
      .File("/big/keep.bin", SeededBytes(80, 37000))
      .File("/big/d5m.bin", SeededBytes(81, 5 * 1024 * 1024 + 77))
      .File("/big/after.txt", TextBytes(82, 900))
      .Dir("/big/inner")
      .File("/big/inner/small.bin", SeededBytes(83, 37000))
      .File("/big/inner/z", "z")
      .File("/top.bin", SeededBytes(84, 12000))
      .File("/last.txt", "last")
      .Delete("/big/d5m.bin")
      .Delete("/big/inner/small.bin")
      .Delete("/top.bin");
}

KitImage NamesVolume(int version) {
  ExtOptions o;
  o.version = version;
  o.sizeBytes = 24 * kMiB;
  o.blockSize = 4096;
  return MakeExt(o, NamesContent());
}

// The byte offset of inode n in the image (debugfs imap).
uint64_t InodeByte(const KitImage& image, uint64_t n) {
  const std::string out = Debugfs(image, "imap <" + std::to_string(n) + ">");
  std::smatch m;
  const std::regex re("located at block ([0-9]+), offset (0x[0-9a-fA-F]+)");
  if (!std::regex_search(out, m, re)) throw KitError("imap: " + out);
  return std::stoull(m[1].str()) * 4096 + std::stoull(m[2].str(), nullptr, 16);
}

// One byte of a file's inode changed.
struct SizeDamage {
  const char* what;
  const char* path;
  uint32_t offset;  // inside the inode
  uint8_t value;
};
constexpr SizeDamage kSizeDamage[] = {
    {"high size word of a live file: 15 TiB", "/big/keep.bin", 109, 0x0F},
    {"high size word of a deleted file: past 4 TiB", "/big/inner/small.bin", 110, 0x01},
    {"low size word past the volume", "/big/keep.bin", 7, 0x40},
};

void Flip(const KitImage& image, const ManifestEntry& e, const SizeDamage& row,
          OverlayDevice* device) {
  const uint64_t at = InodeByte(image, e.record) + row.offset;
  device->Sector(static_cast<int64_t>(at / 512))[at % 512] = row.value;
}

// Names from a folder's slack go into that folder, and each comes back byte-exact.
TEST(Ext2HarvestedNames, DeletedFilesGoIntoTheFolderWhoseSlackHeldTheirNames) {
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    const KitImage image = NamesVolume(version);
    CDiskDevice device(image.path, 512);
    ASSERT_TRUE(device.IsOpen());
    auto run = RunExt2Search(&device);
    ASSERT_EQ(run->rc, 0u);
    SCOPED_TRACE("listing:\n" + run->builder->Listing());
    const auto byPath = run->builder->ByPath();
    for (const char* path : {"/big/d5m.bin", "/big/inner/small.bin", "/top.bin"}) {
      SCOPED_TRACE(path);
      auto it = byPath.find(path);
      ASSERT_NE(it, byPath.end()) << "not in its folder";
      EXPECT_TRUE(it->second->deleted());
      EXPECT_EQ(it->second->id, static_cast<int64_t>(image.manifest.Get(path).record));
    }
    EXPECT_GE(run->search->GetStats().harvestedPlaced, 2u);
    TempDir out;
    const auto got = run->builder->RecoverAll(&device, out.path());
    for (const char* path : {"/big/d5m.bin", "/big/inner/small.bin", "/top.bin"}) {
      auto it = got.find(path);
      ASSERT_NE(it, got.end()) << path;
      EXPECT_EQ(it->second, image.manifest.Get(path).sha256) << path;
    }
  }
}

// One flipped byte of an inode's size: listed with the bytes its blocks hold, never done.
TEST(Ext2ImpossibleSizes, ASizeNoBlockMapOrVolumeHoldsIsDamage) {
  const KitImage image = NamesVolume(3);
  const uint64_t volumeBytes = 24 * kMiB;
  for (const SizeDamage& row : kSizeDamage) {
    SCOPED_TRACE(row.what);
    const ManifestEntry& e = image.manifest.Get(row.path);
    CDiskDevice disk(image.path, 512);
    ASSERT_TRUE(disk.IsOpen());
    OverlayDevice device(&disk);
    Flip(image, e, row, &device);
    auto run = RunExt2Search(&device);
    ASSERT_EQ(run->rc, 0u);
    SCOPED_TRACE("listing:\n" + run->builder->Listing());
    EXPECT_EQ(run->search->GetStats().impossibleSizes, 1u);
    const auto byPath = run->builder->ByPath();
    auto it = byPath.find(row.path);
    ASSERT_NE(it, byPath.end());
    EXPECT_LE(it->second->size, volumeBytes);
    EXPECT_GE(it->second->size, e.size);

    RecordingBuilder& b = *run->builder;
    CFileSystemNode* root = b.roots.front();
    root->SetSelectState(kSelected);
    std::map<int64_t, CFileNode*> byId;
    for (Recorded& r : b.records) byId[r.id] = r.node;
    for (Recorded& r : b.records) {
      r.node->SetSelectState(kSelected);
      auto p = byId.find(r.parentId);
      (p != byId.end() && r.parentId != r.id ? p->second : root)->AddChild(r.node);
    }
    TempDir out;
    CRecoverJob job;
    job.RecoverFolder(nullptr, &device, root, out.path().c_str(), nullptr, 0);
    const RecoveredFileReport* report = nullptr;
    for (const RecoveredFileReport& r : job.report) {
      if (r.name == BaseNameOf(row.path)) report = &r;
      // Every other file is untouched by the damage.
      if (r.name != BaseNameOf(row.path) && r.state == RecoveredState::kDone) {
        EXPECT_NE(r.path.find(out.path()), std::string::npos);
      }
    }
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->state, RecoveredState::kPartial);
    EXPECT_GT(report->missingBytes, 0u);
    // What the blocks hold is the file's bytes, whole blocks of it.
    const std::string written = ReadFileBytes(report->path, 0, e.size);
    EXPECT_EQ(Sha256Hex(written), e.sha256);
    EXPECT_LT(ReadWholeFile(report->path).size(), e.size + 4096);
  }
}

// The complete search lists the same files through the same bound: the damaged file comes back
// with what its blocks hold, partial, and every other file as before.
TEST(Ext2ImpossibleSizes, TheCompleteSearchBoundsThemToo) {
  const KitImage image = NamesVolume(3);
  const uint64_t volumeBytes = 24 * kMiB;
  for (const SizeDamage& row : kSizeDamage) {
    SCOPED_TRACE(row.what);
    const ManifestEntry& e = image.manifest.Get(row.path);
    CDiskDevice disk(image.path, 512);
    ASSERT_TRUE(disk.IsOpen());
    OverlayDevice device(&disk);
    Flip(image, e, row, &device);
    ext2c::Ext2Scan scan(&device);
    ASSERT_EQ(scan.rc, 0u);
    CFileSystemNode* root = scan.RootAt(0);
    ASSERT_NE(root, nullptr);
    std::map<std::string, CFileNode*> paths;
    ext2c::CollectPaths(root, "", &paths, /*select*/ true);
    root->SetSelectState(kSelected);
    auto it = paths.find(row.path);
    ASSERT_NE(it, paths.end());
    EXPECT_LE(it->second->GetProperties()->GetSize(), volumeBytes);
    EXPECT_GE(it->second->GetProperties()->GetSize(), e.size);

    TempDir out;
    CRecoverJob job;
    job.RecoverFolder(nullptr, &device, root, out.path().c_str(), nullptr, 0);
    const RecoveredFileReport* report = nullptr;
    for (const RecoveredFileReport& r : job.report) {
      if (r.name == BaseNameOf(row.path)) {
        report = &r;
        continue;
      }
      const ManifestEntry* m = nullptr;
      for (const ManifestEntry& x : image.manifest.entries) {
        if (!x.directory && BaseNameOf(x.path) == r.name) m = &x;
      }
      if (r.state == RecoveredState::kDone && m != nullptr) {
        EXPECT_EQ(Sha256File(r.path), m->sha256) << r.name << " reported done with other bytes";
      }
    }
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->state, RecoveredState::kPartial);
    EXPECT_GT(report->missingBytes, 0u);
    EXPECT_EQ(Sha256Hex(ReadFileBytes(report->path, 0, e.size)), e.sha256);
    EXPECT_LT(ReadWholeFile(report->path).size(), e.size + 4096);
  }
}

// A sparse file larger than its volume (an image file with holes), whose block map reaches its
// last block, is no damage: both scans list it at its size and it comes back whole and done.
TEST(Ext2ImpossibleSizes, ASparseFileLargerThanItsVolumeIsWhole) {
  ExtOptions o;
  o.version = 2;
  o.sizeBytes = 32 * kMiB;
  o.blockSize = 1024;
  const std::string head = SeededBytes(91, 300000);
  const KitImage volume =
      MakeExt(o, Content()
                     .File("/before.txt", TextBytes(90, 5000))
                     .File("/vm/disk.img", head)
                     .WriteAt("/vm/disk.img", 40 * kMiB, SeededBytes(92, 70000))
                     .WriteAt("/vm/disk.img", 64 * kMiB - 4096, SeededBytes(93, 4096))
                     .File("/after.txt", TextBytes(94, 7000)));
  const ManifestEntry& big = volume.manifest.Get("/vm/disk.img");
  ASSERT_EQ(big.size, 64 * kMiB);

  // The deleted-file scan's searcher over the volume alone.
  {
    CDiskDevice disk(volume.path, 512);
    ASSERT_TRUE(disk.IsOpen());
    auto run = RunExt2Search(&disk);
    ASSERT_EQ(run->rc, 0u);
    EXPECT_EQ(run->search->GetStats().impossibleSizes, 0u);
    const auto byPath = run->builder->ByPath();
    auto it = byPath.find("/vm/disk.img");
    ASSERT_NE(it, byPath.end()) << run->builder->Listing();
    EXPECT_EQ(it->second->size, big.size);
  }

  // The complete scan of a disk larger than the file, which holds the volume.
  DiskOptions d;
  d.sizeBytes = 96 * kMiB;
  d.sfdiskScript = "label: dos\nstart=2048, size=65536, type=83\n";
  d.volumes = {{2048, volume.path}};
  const KitImage diskImage = MakeDisk(d);
  CDiskDevice disk(diskImage.path, 512);
  ASSERT_TRUE(disk.IsOpen());
  ext2c::Ext2Scan scan(&disk);
  ASSERT_EQ(scan.rc, 0u);
  CFileSystemNode* root = scan.RootAt(2048);
  ASSERT_NE(root, nullptr);
  std::map<std::string, CFileNode*> paths;
  ext2c::CollectPaths(root, "", &paths, /*select*/ true);
  root->SetSelectState(kSelected);
  ASSERT_TRUE(paths.count("/vm/disk.img"));
  EXPECT_EQ(paths["/vm/disk.img"]->GetProperties()->GetSize(), big.size);
  TempDir out;
  CRecoverJob job;
  job.RecoverFolder(nullptr, &disk, root, out.path().c_str(), nullptr, 0);
  size_t checked = 0;
  for (const RecoveredFileReport& r : job.report) {
    for (const char* path : {"/vm/disk.img", "/before.txt", "/after.txt"}) {
      if (r.name != BaseNameOf(path)) continue;
      EXPECT_EQ(r.state, RecoveredState::kDone) << path;
      EXPECT_EQ(Sha256File(r.path), volume.manifest.Get(path).sha256) << path;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 3u);
}

// The same on a disk of 4096-byte sectors whose table is gone, the sparse file larger than the
// whole disk: the complete scan counts an ext volume's block in 512-byte sectors whatever the
// device's sector, so the file's mapped blocks (1 KiB each, past the journal) lie on the disk and
// its map reaches its size. Read as 8 KiB units they would seem to run past the disk's end, and
// the file would be refused as larger than the device. Written by debugfs after a deletion, as a
// zoo disk of ext3 had it.
TEST(Ext2ImpossibleSizes, ASparseFileLargerThanTheDiskOfLargeSectorsIsWhole) {
  ExtOptions o;
  o.version = 3;
  o.sizeBytes = 9 * kMiB;
  o.blockSize = 1024;
  const KitImage volume =
      MakeExt(o, Content()
                     .File("/gone.txt", TextBytes(95, 3000))
                     .File("/before.bin", SeededBytes(96, 300000))
                     .Delete("/gone.txt")
                     .WriteAt("/part2/sparse.bin", 0, SeededBytes(97, 5000))
                     .WriteAt("/part2/sparse.bin", 13 * kMiB, SeededBytes(98, 65536))
                     .File("/after.txt", TextBytes(99, 7000)));
  const ManifestEntry& sparse = volume.manifest.Get("/part2/sparse.bin");
  ASSERT_EQ(sparse.size, 13 * kMiB + 65536);
  DiskOptions d;
  d.sizeBytes = 12 * kMiB;
  d.volumes = {{2048, volume.path}};  // no table: the scan finds the volume by its superblock
  const KitImage diskImage = MakeDisk(d);
  ASSERT_GT(sparse.size, diskImage.size);
  for (const uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    CDiskDevice disk(diskImage.path, sectorSize);
    ASSERT_TRUE(disk.IsOpen());
    ext2c::Ext2Scan scan(&disk);
    ASSERT_EQ(scan.rc, 0u);
    CFileSystemNode* root = scan.RootAt(2048);
    ASSERT_NE(root, nullptr);
    std::map<std::string, CFileNode*> paths;
    ext2c::CollectPaths(root, "", &paths, /*select*/ true);
    root->SetSelectState(kSelected);
    ASSERT_TRUE(paths.count("/part2/sparse.bin")) << ext2c::ListingText(ext2c::TreeListing(root));
    EXPECT_EQ(paths["/part2/sparse.bin"]->GetProperties()->GetSize(), sparse.size);
    TempDir out;
    CRecoverJob job;
    job.RecoverFolder(nullptr, &disk, root, out.path().c_str(), nullptr, 0);
    size_t checked = 0;
    for (const RecoveredFileReport& r : job.report) {
      for (const char* path : {"/part2/sparse.bin", "/before.bin", "/after.txt"}) {
        if (r.name != BaseNameOf(path)) continue;
        EXPECT_EQ(r.state, RecoveredState::kDone) << path;
        EXPECT_EQ(Sha256File(r.path), volume.manifest.Get(path).sha256) << path;
        ++checked;
      }
    }
    EXPECT_EQ(checked, 3u);
  }
}

// A deleted file of size 0 holds nothing (the kernel clears size and blocks as it deletes):
// listed when its name survives, never written as an empty file that passes for it.
TEST(Ext2EmptyDeleted, ListedButNotRecoveredAsDone) {
  for (const ExtOptions::Deletion deletion : {ExtOptions::Deletion::DebugfsRm, ExtOptions::Deletion::Kernel}) {
    const bool kernel = deletion == ExtOptions::Deletion::Kernel;
    SCOPED_TRACE(kernel ? "kernel" : "debugfs rm");
    ExtOptions o;
    o.version = 3;
    o.blockSize = 4096;
    o.deletion = deletion;
    const KitImage image = MakeExt(o, Content(NamesContent()).File("/big/empty.txt", "").File("/big/zz", "z").Delete("/big/empty.txt"));
    CDiskDevice device(image.path, 512);
    ASSERT_TRUE(device.IsOpen());
    auto run = RunExt2Search(&device);
    ASSERT_EQ(run->rc, 0u);
    SCOPED_TRACE("listing:\n" + run->builder->Listing());
    RecordingBuilder& b = *run->builder;
    ASSERT_FALSE(b.roots.empty());
    uint64_t emptied = 0;
    for (const Recorded& r : b.records) emptied += r.deleted() && !r.directory() && r.size == 0;
    EXPECT_EQ(run->search->GetStats().emptyDeleted, emptied);
    if (!kernel) {
      EXPECT_EQ(b.ByPath().count("/big/empty.txt"), 1u) << "listed in its folder";
      EXPECT_GE(emptied, 1u);
    }
    CFileSystemNode* root = b.roots.front();
    root->SetSelectState(kSelected);
    std::map<int64_t, CFileNode*> byId;
    for (Recorded& r : b.records) byId[r.id] = r.node;
    for (Recorded& r : b.records) {
      r.node->SetSelectState(kSelected);
      auto p = byId.find(r.parentId);
      (p != byId.end() && r.parentId != r.id ? p->second : root)->AddChild(r.node);
    }
    TempDir out;
    CRecoverJob job;
    job.RecoverFolder(nullptr, &device, root, out.path().c_str(), nullptr, 0);
    size_t failedEmpty = 0;
    for (const RecoveredFileReport& r : job.report) {
      SCOPED_TRACE(r.name);
      const ManifestEntry* e = nullptr;
      for (const ManifestEntry& m : image.manifest.entries) {
        if (BaseNameOf(m.path) == r.name && !m.directory) e = &m;
      }
      if (r.state == RecoveredState::kDone && e != nullptr) {
        EXPECT_EQ(Sha256File(r.path), e->sha256) << "reported done with other bytes";
      }
      if (r.name == "empty.txt") {
        EXPECT_EQ(r.state, RecoveredState::kFailed);
        EXPECT_TRUE(r.path.empty()) << "no empty file left under its name";
        ++failedEmpty;
      }
    }
    if (!kernel) {
      EXPECT_EQ(failedEmpty, 1u);
    }
  }
}

}  // namespace
}  // namespace nvk::test::ext2t
