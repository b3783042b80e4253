// Deleted files and folders laid out the way FAT drivers allocate: files written in turns and
// deleted around live ones, holes refilled by larger files, some of those deleted again, and
// deleted folders whose clusters lie between their files' data. Both scans must bring each
// recoverable file back byte-exact, under its own folder, and never call a file done whose
// bytes are another file's.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "model/recover/RecoveryWriter.h"
#include "platform/TargetFiles.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/fat/FatCompleteSupport.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::fat {
namespace {

class FatDeletedLayout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("TZ", "UTC", 1); }
};

struct LayoutCase {
  const char* name;
  int fatBits;
  uint32_t sectorSize;
  uint64_t sizeBytes;
};

const LayoutCase kLayoutCases[] = {
    {"FAT12", 12, 512, 1536 * 1024},
    {"FAT16 with 4096-byte sectors", 16, 4096, 64 * kMiB},
    {"FAT32", 32, 512, 40000000},
};

FatOptions OptionsOf(const LayoutCase& c) {
  FatOptions o;
  o.fatBits = c.fatBits;
  o.sectorSize = c.sectorSize;
  o.sizeBytes = c.sizeBytes;
  o.sectorsPerCluster = 1;
  return o;
}

std::string Numbered(const char* prefix, int i) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%02d.bin", prefix, i);
  return name;
}

// Twelve files in /gone written in turns with twelve live ones in /live; every other one in
// /gone is deleted, four larger files refill the holes (around the live files, past the last
// hole), and two of those are deleted again. The older deleted files of /gone whose holes were
// refilled are overwritten, by live files or by the later deleted ones.
Content InterleavedPlan(uint32_t clusterBytes) {
  constexpr int64_t kOlder = kDefaultMtime;
  constexpr int64_t kNewer = kDefaultMtime + 86400;
  Content c;
  for (int i = 0; i < 12; ++i) {
    c.File("/gone/" + Numbered("a", i), SeededBytes(1000 + i, 3 * clusterBytes - 100), kOlder);
    c.File("/live/" + Numbered("b", i), SeededBytes(2000 + i, 2 * clusterBytes - 7), kOlder);
  }
  for (int i = 0; i < 12; i += 2) c.Kind("/gone/" + Numbered("a", i), "overwritten").Delete("/gone/" + Numbered("a", i));
  for (int j = 0; j < 4; ++j) {
    c.File("/live/" + Numbered("c", j), SeededBytes(3000 + j, 5 * clusterBytes - 33), kNewer).Kind("/live/" + Numbered("c", j), "fragmented");
  }
  c.Delete("/live/" + Numbered("c", 1)).Delete("/live/" + Numbered("c", 3));
  return c;
}

struct Outcome {
  RecoveredState state = RecoveredState::kFailed;
  uint64_t missing = 0;
  std::string sha256;
};

// Writes the node with the recovery writer, asking the scan's controller where it lies.
Outcome Recover(IStorageDevice* device, IRecoveryController* controller, CFileNode* node, const TempDir& out,
                int serial) {
  nvk::platform::TargetDir dir;
  Outcome o;
  if (dir.OpenPath(out.path(), true) != 0) return o;
  nvk::platform::TargetFile file;
  const std::string name = "f" + std::to_string(serial);
  if (dir.CreateFile(name, &file) != 0) return o;
  CRecoveryWriter writer(nullptr, device);
  writer.controller = controller;
  RecoveredFileReport entry;
  writer.WriteFile(node, file, entry);
  o.state = entry.state;
  o.missing = entry.missingBytes;
  o.sha256 = Sha256File(out.path() + "/" + name);
  return o;
}

void Collect(CFileNode* node, const std::string& path, std::map<std::string, CFileNode*>* out) {
  for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    const char* name = c->GetProperties() != nullptr ? c->GetProperties()->GetName() : "";
    const std::string p = path + "/" + (name != nullptr ? name : "");
    (*out)[p] = c;
    Collect(c, p, out);
  }
}

// Every listed file of the manifest that was deleted: done only with its own bytes. Returns the
// outcome by manifest path.
std::map<std::string, Outcome> CheckDeleted(const KitImage& kit, IStorageDevice* device,
                                            IRecoveryController* controller,
                                            const std::map<std::string, CFileNode*>& listed) {
  std::map<std::string, Outcome> out;
  TempDir target;
  int serial = 0;
  for (const ManifestEntry& e : kit.manifest.entries) {
    if (e.directory || !e.deleted || e.size == 0) continue;
    auto found = listed.find(ShownPath(kit.manifest, e.path));
    if (found == listed.end()) continue;
    SCOPED_TRACE(e.path);
    const Outcome o = Recover(device, controller, found->second, target, ++serial);
    if (o.state == RecoveredState::kDone) {
      EXPECT_EQ(o.sha256, e.sha256) << "reported done with other bytes";
    }
    EXPECT_NE(o.state, RecoveredState::kFailed);
    out[e.path] = o;
  }
  return out;
}

void ExpectInterleavedOutcome(const std::map<std::string, Outcome>& outcome) {
  for (int j : {1, 3}) {
    const std::string path = "/live/" + Numbered("c", j);
    auto found = outcome.find(path);
    ASSERT_NE(found, outcome.end()) << path;
    EXPECT_EQ(found->second.state, RecoveredState::kDone) << path;
  }
  int overwritten = 0;
  for (int i = 0; i < 12; i += 2) {
    auto found = outcome.find("/gone/" + Numbered("a", i));
    if (found == outcome.end()) continue;
    EXPECT_EQ(found->second.state, RecoveredState::kPartial) << i;
    EXPECT_GT(found->second.missing, 0u) << i;
    ++overwritten;
  }
  EXPECT_EQ(overwritten, 6);
}

TEST_F(FatDeletedLayout, FilesDeletedAroundLiveOnesComeBackWithTheirOwnBytes) {
  for (const LayoutCase& c : kLayoutCases) {
    SCOPED_TRACE(c.name);
    const KitImage kit = MakeFat(OptionsOf(c), InterleavedPlan(c.sectorSize));
    {
      SCOPED_TRACE("deleted-file scan");
      CDiskDevice device(kit.path, c.sectorSize);
      auto scan = RunDeletedScan(&device, c.fatBits == 12 ? kFsFAT12 : c.fatBits == 16 ? kFsFAT16 : kFsFAT32);
      ASSERT_EQ(scan->result, 0u);
      std::map<std::string, CFileNode*> listed;
      for (const auto& [path, item] : scan->byPath) listed[path] = item.node;
      ExpectInterleavedOutcome(CheckDeleted(kit, &device, scan->controller.get(), listed));
      // Three holes went to live files, three to the later files deleted again.
      EXPECT_EQ(scan->Search()->GetStats().overwritten, 3u);
      EXPECT_EQ(scan->Search()->GetStats().overlapped, 3u);
    }
    {
      SCOPED_TRACE("complete search");
      FcScan scan(kit.path, c.sectorSize);
      ASSERT_EQ(scan.rc, 0u);
      std::map<std::string, CFileNode*> listed;
      for (CFileNode* root : scan.tree.roots) {
        if (root->IsFileSystemNode() != 0 && root->GetFileSystemType() <= kFsFAT32) Collect(root, "", &listed);
      }
      ExpectInterleavedOutcome(CheckDeleted(kit, &scan.device, scan.controller, listed));
    }
  }
}

// A folder whose entries outgrew its first cluster while its files were written: its later
// clusters lie past the files' data, and deletion freed the chain that linked them.
TEST_F(FatDeletedLayout, DeletedFolderComesBackWholeUnderItsOwnName) {
  struct FolderCase {
    LayoutCase volume;
    int files;
  };
  const FolderCase cases[] = {
      {{"FAT12, 20 files", 12, 512, 1536 * 1024}, 20},
      {{"FAT16 with 4096-byte sectors, 100 files", 16, 4096, 64 * kMiB}, 100},
      {{"FAT32, 430 files", 32, 512, 40000000}, 430},
  };
  for (const FolderCase& fc : cases) {
    const LayoutCase& c = fc.volume;
    SCOPED_TRACE(c.name);
    Content plan;
    plan.File("/keep/before.bin", SeededBytes(1, 1500));
    for (int i = 0; i < fc.files; ++i) {
      plan.File("/Holiday photos/picture number " + std::to_string(i) + ".jpg", SeededBytes(5000 + i, 700 + 13 * i % 900));
    }
    plan.File("/keep/after.bin", SeededBytes(2, 2500));
    plan.Delete("/Holiday photos");
    const KitImage kit = MakeFat(OptionsOf(c), plan);
    auto expectWhole = [&](const std::map<std::string, CFileNode*>& listed, IStorageDevice* device,
                           IRecoveryController* controller) {
      int found = 0;
      for (const auto& [path, node] : listed) {
        if (path.rfind("/Holiday photos/", 0) == 0) ++found;
      }
      EXPECT_EQ(found, fc.files);
      const std::map<std::string, Outcome> outcome = CheckDeleted(kit, device, controller, listed);
      int done = 0;
      for (const auto& [path, o] : outcome) done += o.state == RecoveredState::kDone ? 1 : 0;
      EXPECT_EQ(done, fc.files);
    };
    {
      SCOPED_TRACE("deleted-file scan");
      CDiskDevice device(kit.path, c.sectorSize);
      auto scan = RunDeletedScan(&device, c.fatBits == 12 ? kFsFAT12 : c.fatBits == 16 ? kFsFAT16 : kFsFAT32);
      ASSERT_EQ(scan->result, 0u);
      std::map<std::string, CFileNode*> listed;
      for (const auto& [path, item] : scan->byPath) listed[path] = item.node;
      expectWhole(listed, &device, scan->controller.get());
      EXPECT_EQ(scan->Search()->GetStats().deletedFoldersReadInPart, 0u);
    }
    {
      SCOPED_TRACE("complete search");
      FcScan scan(kit.path, c.sectorSize);
      ASSERT_EQ(scan.rc, 0u);
      std::map<std::string, CFileNode*> listed;
      for (CFileNode* root : scan.tree.roots) {
        if (root->IsFileSystemNode() != 0 && root->GetFileSystemType() <= kFsFAT32) Collect(root, "", &listed);
      }
      expectWhole(listed, &scan.device, scan.controller);
      // Sectors that merely look like entries (a file's last bytes, then zeros) may still give
      // empty placeholders; none holds a file of the folder.
      std::string lost;
      for (const auto& [path, node] : listed) {
        const bool inLostFolder = path.rfind("/Lost Folders/", 0) == 0 && path.find('/', 14) != std::string::npos;
        if (inLostFolder && node->GetFirstChild() == nullptr) {
          lost += path + "\n";
        }
      }
      EXPECT_EQ(lost, "") << "files of the deleted folder left in folders of their own";
    }
  }
}


// FAT32 drivers may clear the high word of a deleted entry's first cluster. Thirty deleted files
// whose data lie above cluster 0x10000 (a live filler takes the first 64K clusters) lost it; the
// low word alone points into the filler. Their folder lies below 0x10000 or above it; either
// way the live file written after them places them in their block, and both scans read them
// whole.
TEST_F(FatDeletedLayout, LostHighWordIsRevisedWhereverTheFolderLies) {
  for (const bool folderAbove : {false, true}) {
    SCOPED_TRACE(folderAbove ? "folder above cluster 0x10000" : "folder below cluster 0x10000");
    Content plan;
    if (!folderAbove) plan.Dir("/PHOTOS");
    plan.File("/filler.bin", Zeros(0x10000 * 512));
    if (folderAbove) plan.Dir("/PHOTOS");
    for (int i = 0; i < 30; ++i) plan.File("/PHOTOS/" + Numbered("F", i), SeededBytes(7000 + i, 1000 + 97 * i));
    plan.File("/PHOTOS/LAST.BIN", SeededBytes(7100, 3000));
    for (int i = 0; i < 30; ++i) plan.Delete("/PHOTOS/" + Numbered("F", i));
    const KitImage kit = MakeFat(OptionsOf({"FAT32", 32, 512, 40000000}), plan);
    std::vector<uint8_t> image = ImageBytes(kit.path);
    const FatGeometry g(image);
    const uint32_t folder = EntryCluster(image, FindEntry(image, g, 0, "PHOTOS     "));
    ASSERT_EQ(folder >= 0x10000, folderAbove);
    for (int i = 0; i < 30; ++i) {
      char name11[12];
      std::snprintf(name11, sizeof name11, "\xE5%02d     BIN", i);
      const uint64_t at = FindEntry(image, g, folder, name11);
      ASSERT_NE(at, 0u) << i;
      ASSERT_EQ(EntryCluster(image, at) >> 16, 1u) << i;
      image[at + 20] = image[at + 21] = 0;
    }
    CMemoryStorageDevice device(std::move(image), 512);
    {
      SCOPED_TRACE("deleted-file scan");
      auto scan = RunDeletedScan(&device, kFsFAT32);
      ASSERT_EQ(scan->result, 0u);
      std::map<std::string, CFileNode*> listed;
      for (const auto& [path, item] : scan->byPath) listed[path] = item.node;
      int done = 0;
      for (const auto& [path, o] : CheckDeleted(kit, &device, scan->controller.get(), listed)) {
        done += o.state == RecoveredState::kDone ? 1 : 0;
      }
      EXPECT_EQ(done, 30);
      EXPECT_EQ(scan->Search()->GetStats().revised, 30u);
    }
    {
      SCOPED_TRACE("complete search");
      FcScan scan(&device);
      ASSERT_EQ(scan.rc, 0u);
      std::map<std::string, CFileNode*> listed;
      for (CFileNode* root : scan.tree.roots) {
        if (root->IsFileSystemNode() != 0 && root->GetFileSystemType() <= kFsFAT32) Collect(root, "", &listed);
      }
      int done = 0;
      for (const auto& [path, o] : CheckDeleted(kit, &device, scan.controller, listed)) {
        done += o.state == RecoveredState::kDone ? 1 : 0;
      }
      EXPECT_EQ(done, 30);
    }
  }
}

}  // namespace
}  // namespace nvk::test::fat
