// Deleted files and folders laid out the way FAT drivers allocate: files written in turns and
// deleted around live ones, holes refilled by larger files, some of those deleted again, and
// deleted folders whose clusters lie between their files' data. Both scans must bring each
// recoverable file back byte-exact, under its own folder, and never call a file done whose
// bytes are another file's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fat_ext/fat/FATFileProperties.h"
#include "model/recover/RecoveryWriter.h"
#include "platform/TargetFiles.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/fat/FatCompleteSupport.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
#include "tests/fat_ext/fat/FusefatSupport.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/ParamName.h"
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

std::map<std::string, CFileNode*> CompleteListing(const FcScan& scan) {
  std::map<std::string, CFileNode*> listed;
  for (CFileNode* root : scan.tree.roots) {
    if (root->IsFileSystemNode() != 0 && root->GetFileSystemType() <= kFsFAT32)
      Collect(root, "", &listed);
  }
  return listed;
}

// Runs both scans over one image and hands each one's listed files to check, with the deleted-file
// scan's own search for its counters (null for the complete search, which has none of them).
template <typename Check>
void ForBothScans(const KitImage& kit, const LayoutCase& c, Check check) {
  {
    SCOPED_TRACE("deleted-file scan");
    CDiskDevice device(kit.path, c.sectorSize);
    auto scan = RunDeletedScan(&device, c.fatBits == 12   ? kFsFAT12
                                        : c.fatBits == 16 ? kFsFAT16
                                                          : kFsFAT32);
    ASSERT_EQ(scan->result, 0u);
    std::map<std::string, CFileNode*> listed;
    for (const auto& [path, item] : scan->byPath) listed[path] = item.node;
    check(listed, &device, scan->controller.get(), scan->Search());
  }
  {
    SCOPED_TRACE("complete search");
    FcScan scan(kit.path, c.sectorSize);
    ASSERT_EQ(scan.rc, 0u);
    check(CompleteListing(scan), &scan.device, scan.controller, nullptr);
  }
}

TEST_F(FatDeletedLayout, FilesDeletedAroundLiveOnesComeBackWithTheirOwnBytes) {
  for (const LayoutCase& c : kLayoutCases) {
    SCOPED_TRACE(c.name);
    const KitImage kit = MakeFat(OptionsOf(c), InterleavedPlan(c.sectorSize));
    ForBothScans(kit, c,
                 [&](const auto& listed, IStorageDevice* device, IRecoveryController* controller,
                     const CFATQuickSearch* search) {
                   ExpectInterleavedOutcome(CheckDeleted(kit, device, controller, listed));
                   if (search == nullptr) return;
                   // Three holes went to live files, three to the later files deleted again.
                   EXPECT_EQ(search->GetStats().overwritten, 3u);
                   EXPECT_EQ(search->GetStats().overlapped, 3u);
                 });
  }
}

// Small files, every other one deleted; five files grown in turns through their holes (FAT
// rewrites a file to grow it, each time over the first free clusters), all of one time, and
// every other one of those deleted. The grown files' guessed runs meet each other's, so none is
// known to hold its own clusters there: together they reached as far as all of them needed, past
// where their guessed runs end, and the small files in that reach were written over by them.
Content SmallFilesUnderGrownPlan(uint32_t clusterBytes) {
  Content c;
  for (int i = 0; i < 160; ++i)
    c.File("/old/" + Numbered("s", i), SeededBytes(4000 + i, (1 + i % 4) * clusterBytes - 50 - i));
  for (int i = 0; i < 160; i += 2) c.Delete("/old/" + Numbered("s", i));
  for (int round = 0; round < 6; ++round) {
    for (int j = 0; j < 5; ++j) {
      const std::string path = "/grown/" + Numbered("g", j);
      std::string bytes = SeededBytes(5000 + 10 * round + j, 7 * clusterBytes);
      if (round == 0)
        c.File(path, std::move(bytes));
      else
        c.Append(path, std::move(bytes));
    }
  }
  for (int j = 0; j < 5; j += 2) c.Delete("/grown/" + Numbered("g", j));
  return c;
}

TEST_F(FatDeletedLayout, FilesUnderDeletedFilesGrownInTurnsAreNotDoneWithTheirBytes) {
  for (const LayoutCase& c : kLayoutCases) {
    SCOPED_TRACE(c.name);
    const KitImage kit = MakeFat(OptionsOf(c), SmallFilesUnderGrownPlan(c.sectorSize));
    ForBothScans(kit, c,
                 [&](const auto& listed, IStorageDevice* device, IRecoveryController* controller,
                     const CFATQuickSearch*) { CheckDeleted(kit, device, controller, listed); });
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
    ForBothScans(kit, c,
                 [&](const auto& listed, IStorageDevice* device, IRecoveryController* controller,
                     const CFATQuickSearch* search) {
                   int found = 0;
                   for (const auto& [path, node] : listed) {
                     if (path.rfind("/Holiday photos/", 0) == 0) ++found;
                   }
                   EXPECT_EQ(found, fc.files);
                   const std::map<std::string, Outcome> outcome =
                       CheckDeleted(kit, device, controller, listed);
                   int done = 0;
                   for (const auto& [path, o] : outcome)
                     done += o.state == RecoveredState::kDone ? 1 : 0;
                   EXPECT_EQ(done, fc.files);
                   if (search != nullptr) {
                     EXPECT_EQ(search->GetStats().deletedFoldersReadInPart, 0u);
                     return;
                   }
                   // Sectors that merely look like entries (a file's last bytes, then zeros) may
                   // still give empty placeholders; none holds a file of the folder.
                   std::string lost;
                   for (const auto& [path, node] : listed) {
                     const bool inLostFolder = path.rfind("/Lost Folders/", 0) == 0 &&
                                               path.find('/', 14) != std::string::npos;
                     if (inLostFolder && node->GetFirstChild() == nullptr) {
                       lost += path + "\n";
                     }
                   }
                   EXPECT_EQ(lost, "")
                       << "files of the deleted folder left in folders of their own";
                 });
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

// Every file of the manifest, live or deleted, found at its shown path and recovered: the
// outcomes by manifest path.
std::map<std::string, Outcome> RecoverAll(const KitImage& kit, IStorageDevice* device,
                                          IRecoveryController* controller,
                                          const std::map<std::string, CFileNode*>& listed,
                                          bool deleted) {
  std::map<std::string, Outcome> out;
  TempDir target;
  int serial = 0;
  for (const ManifestEntry& e : kit.manifest.entries) {
    if (e.directory || e.deleted != deleted || e.size == 0) continue;
    // A deleted name kept by its long name shows as it was; an 8.3 one with '#' for its first
    // character.
    auto found = listed.find(e.path);
    if (found == listed.end() && deleted) found = listed.find(ShownPath(kit.manifest, e.path));
    if (found == listed.end()) continue;
    out[e.path] = Recover(device, controller, found->second, target, ++serial);
  }
  return out;
}

// How many of the manifest's files (live or deleted) came back done with their own bytes, and
// how many done with other bytes.
struct Tally {
  int exact = 0;
  int wrong = 0;
  int listed = 0;
};
Tally Count(const KitImage& kit, const std::map<std::string, Outcome>& outcome) {
  Tally t;
  for (const auto& [path, o] : outcome) {
    ++t.listed;
    if (o.state != RecoveredState::kDone) continue;
    if (o.sha256 == kit.manifest.Get(path).sha256) {
      ++t.exact;
    } else {
      ++t.wrong;
    }
  }
  return t;
}

// fusefat leaves entry 1 of a FAT16 FAT as 0x8000 (the clean-shutdown bit alone); fsck.fat and
// other tools accept the volume. Four files written in turns (each fragmented), two deleted: the
// driver marks the folder's last one deleted by the end mark in its entries' first bytes, where it
// marks the other with 0xE5. Both are listed, and neither is written done with the other's
// clusters.
TEST_F(FatDeletedLayout, FusefatFat16WithItsReservedEntryIsReadThroughItsFats) {
  FusefatPlan plan;
  plan.InTurns({"/one.bin", "/two.bin", "/three.bin", "/four.bin"}, 5, 20000, 100);
  plan.Remove("/two.bin").Remove("/four.bin");
  FatOptions o;
  o.fatBits = 16;
  o.sectorSize = 4096;
  o.sizeBytes = 64 * kMiB;
  const KitImage kit = MakeFusefat(o, plan);
  const std::vector<uint8_t> image = ImageBytes(kit.path);
  const FatGeometry g(image, 4096);
  ASSERT_EQ(image[g.FatByte(0) + 2] | (image[g.FatByte(0) + 3] << 8), 0x8000);
  {
    SCOPED_TRACE("deleted-file scan");
    CDiskDevice device(kit.path, 4096);
    auto scan = RunDeletedScan(&device, kFsFAT16);
    EXPECT_EQ(scan->result, 0u);
    std::map<std::string, CFileNode*> listed;
    for (const auto& [path, item] : scan->byPath) listed[path] = item.node;
    const Tally gone = Count(kit, RecoverAll(kit, &device, scan->controller.get(), listed, true));
    EXPECT_EQ(gone.listed, 2) << scan->Listing();
    EXPECT_EQ(gone.wrong, 0) << scan->Listing();
  }
  {
    SCOPED_TRACE("complete search");
    FcScan scan(kit.path, 4096);
    ASSERT_EQ(scan.rc, 0u);
    const std::map<std::string, CFileNode*> listed = CompleteListing(scan);
    const Tally live = Count(kit, RecoverAll(kit, &scan.device, scan.controller, listed, false));
    EXPECT_EQ(live.exact, 2);
    EXPECT_EQ(live.wrong, 0);
    const Tally gone = Count(kit, RecoverAll(kit, &scan.device, scan.controller, listed, true));
    EXPECT_EQ(gone.listed, 2);
    EXPECT_EQ(gone.wrong, 0);
  }
}

// A six-level tree of 400 files with long names written through fusefat (it refuses names
// outside ASCII), removed, then new files written over part of it: the deleted folders' later
// clusters are guesses, and a long name that ends one folder cluster must not be joined to the
// 8.3 entry that begins another folder's cluster.
FusefatPlan DeepTreePlan() {
  FusefatPlan plan;
  const char* const kStems[] = {"sub file %03d long name.dat", "document name %02d-%04d.doc",
                                "Report %04d final version.txt", "document name %02d-%04d.txt",
                                "photo_%04d_holiday.jpeg"};
  std::string folder = "/parent/tree";
  plan.Dir("/parent").Dir(folder);
  int serial = 0;
  for (int level = 0; level < 6; ++level) {
    folder += "/level " + std::to_string(level) + " folder with a long name";
    plan.Dir(folder);
    for (int i = 0; i < 400 / 6 + (level < 400 % 6 ? 1 : 0); ++i, ++serial) {
      char name[128];
      const char* stem = kStems[serial % 5];
      if (serial % 5 == 1 || serial % 5 == 3) {
        std::snprintf(name, sizeof name, stem, level * 2 + i % 3, serial);
      } else {
        std::snprintf(name, sizeof name, stem, serial);
      }
      plan.File(folder + "/" + name, SeededBytes(9000 + serial, 300 + (serial * 977) % 6000));
    }
  }
  // The driver ends a folder at a removed last entry (its first byte 0): a live one follows.
  plan.File("/parent/kept after the tree.txt", SeededBytes(8999, 5000));
  plan.Remove("/parent/tree");
  for (int i = 0; i < 12; ++i)
    plan.File("/new " + std::to_string(i) + ".bin", SeededBytes(9900 + i, 9000 + 1500 * i));
  return plan;
}

TEST_F(FatDeletedLayout, LongNamesAreJoinedAcrossClustersOnlyToTheEntryTheyName) {
  FatOptions o;
  o.fatBits = 32;
  o.sizeBytes = 64 * kMiB;
  o.sectorsPerCluster = 1;
  const KitImage kit = MakeFusefat(o, DeepTreePlan());
  auto check = [&](const std::map<std::string, CFileNode*>& listed, IStorageDevice* device,
                   IRecoveryController* controller) {
    std::map<std::string, std::string> bySha;
    for (const ManifestEntry& e : kit.manifest.entries) {
      if (!e.directory) bySha[e.sha256] = e.path;
    }
    std::set<std::string> known;
    for (const ManifestEntry& e : kit.manifest.entries) known.insert(e.Name());
    TempDir target;
    int serial = 0, exact = 0, misnamed = 0;
    for (const auto& [path, node] : listed) {
      IFileProperties* p = node->GetProperties();
      if (p == nullptr || (p->GetAttributes() & kAttrDirectory) != 0 || p->GetSize() == 0) continue;
      const Outcome out = Recover(device, controller, node, target, ++serial);
      if (out.state != RecoveredState::kDone) continue;
      auto owner = bySha.find(out.sha256);
      if (owner == bySha.end()) continue;
      const std::string name = path.substr(path.rfind('/') + 1);
      const std::string ownerName = owner->second.substr(owner->second.rfind('/') + 1);
      if (name == ownerName) {
        ++exact;
      } else if (known.count(name) != 0) {
        ++misnamed;
        ADD_FAILURE() << path << " holds the bytes of " << owner->second;
      }
    }
    EXPECT_EQ(misnamed, 0);
    return exact;
  };
  {
    SCOPED_TRACE("deleted-file scan");
    CDiskDevice device(kit.path, 512);
    auto scan = RunDeletedScan(&device, kFsFAT32);
    ASSERT_EQ(scan->result, 0u);
    std::map<std::string, CFileNode*> listed;
    for (const auto& [path, item] : scan->byPath) listed[path] = item.node;
    // The new files took the tree's first clusters: little of it is left to this scan.
    check(listed, &device, scan->controller.get());
  }
  {
    SCOPED_TRACE("complete search");
    FcScan scan(kit.path, 512);
    ASSERT_EQ(scan.rc, 0u);
    // Of the 400, those the new files left whole come back under their own names.
    EXPECT_GE(check(CompleteListing(scan), &scan.device, scan.controller), 390);
  }
}

// A deleted folder whose first cluster a live folder made after it now holds: the deleted
// folder's subfolders still name that cluster as their parent, but they are not the live
// folder's; they are listed under the lost folders, never inside the live folder.
TEST_F(FatDeletedLayout, LostSubfoldersOfAFolderWhoseClusterALiveFolderTookAreNotListedInIt) {
  for (const LayoutCase& c : {kLayoutCases[1], kLayoutCases[2]}) {
    SCOPED_TRACE(c.name);
    Content plan;
    plan.File("/before.bin", SeededBytes(1, 3000));
    for (int d = 0; d < 3; ++d) {
      for (int i = 0; i < 40; ++i) {
        plan.File("/gone/sub " + std::to_string(d) + "/" + Numbered("g", i),
                  SeededBytes(40000 + 100 * d + i, 600 + 37 * i));
      }
    }
    plan.Delete("/gone");
    for (int i = 0; i < 5; ++i)
      plan.File("/refill/" + Numbered("r", i), SeededBytes(41000 + i, 2000));
    const KitImage kit = MakeFat(OptionsOf(c), plan);
    FcScan scan(kit.path, c.sectorSize);
    ASSERT_EQ(scan.rc, 0u);
    const std::map<std::string, CFileNode*> listed = CompleteListing(scan);
    int inLost = 0;
    std::string inside;
    for (const auto& [path, node] : listed) {
      if (path.rfind("/refill/", 0) == 0 && path.find('/', 8) != std::string::npos)
        inside += path + "\n";
      if (path.rfind("/Lost Folders/", 0) == 0 && path.find("/#", 14) != std::string::npos)
        ++inLost;
    }
    EXPECT_EQ(inside, "") << "listed inside the live folder";
    // The refill's files took one subfolder's clusters; the other two are found.
    EXPECT_GE(inLost, 80) << "the lost subfolders' files are listed under the lost folders";
  }
}

// On a large, mostly empty volume the read of free clusters for lost folders takes longer than
// the walk from the root: the progress moves through it, and never back.
TEST_F(FatDeletedLayout, ProgressMovesWhileFreeClustersAreReadForLostFolders) {
  Content plan;
  plan.File("/keep/a.bin", SeededBytes(51, 3000));
  for (int i = 0; i < 10; ++i) plan.File("/gone/" + Numbered("g", i), SeededBytes(52 + i, 5000));
  plan.Delete("/gone");
  FatOptions o;
  o.fatBits = 16;
  o.sizeBytes = 64 * kMiB;
  o.sectorsPerCluster = 4;
  const KitImage kit = MakeFat(o, plan);
  CDiskDevice device(kit.path, 512);
  const auto scan = RunDeletedScan(&device, kFsFAT16);
  ASSERT_EQ(scan->result, 0u);
  const std::vector<uint64_t>& p = scan->progress.percents;
  ASSERT_FALSE(p.empty());
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  EXPECT_LE(p.back(), 100u);
  // The walk of two folders ends below 90; the read of 64 MiB of free clusters moves it on.
  const auto late = std::count_if(p.begin(), p.end(), [](uint64_t v) { return v > 90; });
  EXPECT_GE(late, 5) << "percentages reported above 90: " << late;
  EXPECT_TRUE(scan->byPath.count("/#one/#09.bin")) << scan->Listing();
}

// The complete search lists empty files (no cluster: the entry is all there is), live and
// deleted, as the other file systems' searches do.
TEST(FatCompleteListing, EmptyFilesAreListed) {
  for (const LayoutCase& c : kLayoutCases) {
    SCOPED_TRACE(c.name);
    Content plan;
    for (int i = 0; i < 8; ++i) plan.File("/" + Numbered("e", i), "");
    for (int i = 0; i < 8; ++i)
      plan.File("/docs/" + Numbered("empty file ", i), "")
          .File("/docs/" + Numbered("f", i), SeededBytes(50000 + i, 700));
    plan.File("/gone/empty.txt", "")
        .File("/gone/full.txt", SeededBytes(50100, 900))
        .Delete("/gone/empty.txt");
    const KitImage kit = MakeFat(OptionsOf(c), plan);
    FcScan scan(kit.path, c.sectorSize);
    ASSERT_EQ(scan.rc, 0u);
    const std::map<std::string, CFileNode*> listed = CompleteListing(scan);
    std::string missing;
    TempDir target;
    int serial = 0;
    for (const ManifestEntry& e : kit.manifest.entries) {
      if (e.directory || e.size != 0) continue;
      const std::string shown = e.deleted ? ShownPath(kit.manifest, e.path) : e.path;
      auto found = listed.find(shown);
      if (found == listed.end()) {
        missing += shown + "\n";
      } else {
        EXPECT_EQ(found->second->GetProperties()->GetSize(), 0u) << shown;
        const Outcome o = Recover(&scan.device, scan.controller, found->second, target, ++serial);
        EXPECT_EQ(o.state, RecoveredState::kDone) << shown;
        EXPECT_EQ(o.sha256, Sha256Hex("")) << shown;
      }
    }
    EXPECT_EQ(missing, "");
  }
}

// A FAT32 volume holding a live card image (a FAT16 volume kept as a file): the card's root
// entries lie in the holder's file clusters and are that file's bytes, never a lost folder of
// the holder.
TEST(FatCompleteListing, ALiveCardImagesEntriesAreNotTheHoldersLostFiles) {
  FatOptions card;
  card.fatBits = 16;
  card.sizeBytes = 16 * kMiB;
  card.sectorsPerCluster = 4;
  Content cardPlan;
  for (int i = 0; i < 12; ++i)
    cardPlan.File("/" + Numbered("CARD", i), SeededBytes(60000 + i, 3000 + 211 * i));
  cardPlan.File("/DCIM/PHOTO.JPG", SeededBytes(60100, 9000));
  const KitImage cardKit = MakeFat(card, cardPlan);
  Content plan;
  plan.File("/notes.txt", SeededBytes(60200, 2000));
  plan.File("/card.img", ReadFileBytes(cardKit.path, 0, static_cast<size_t>(cardKit.size)));
  plan.File("/after.txt", SeededBytes(60201, 2000));
  FatOptions o;
  o.fatBits = 32;
  o.sizeBytes = 64 * kMiB;
  o.sectorsPerCluster = 1;
  const KitImage kit = MakeFat(o, plan);
  const FatGeometry g(ImageBytes(kit.path));
  FcScan scan(kit.path, 512);
  ASSERT_EQ(scan.rc, 0u);
  CFileSystemNode* holder = scan.RootAt(g.dataStart);
  ASSERT_NE(holder, nullptr) << scan.KeptText();
  std::map<std::string, CFileNode*> listed;
  Collect(holder, "", &listed);
  std::string strays;
  for (const auto& [path, node] : listed) {
    if (path.find("CARD") != std::string::npos || path.find("card0") != std::string::npos ||
        path.find("PHOTO") != std::string::npos) {
      strays += path + "\n";
    }
  }
  EXPECT_EQ(strays, "");
  EXPECT_EQ(listed.count("/card.img"), 1u);
}

// Each listed file written: by its bytes, the manifest's file it is. A file done with the bytes
// of a file of its own name whose folder is another one is misplaced; one done with bytes that are
// not its own is wrong.
struct Placement {
  int exact = 0;
  int wrong = 0;
  std::string misplaced;
};
// Folder paths compared as shown: a deleted 8.3 folder name lost its first letter.
bool SameShownFolder(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && (i == 0 || a[i - 1] != '/' || a[i] == '/' || b[i] == '/')) return false;
  }
  return true;
}
// The names of the listed files shown inside folder (as shown: see SameShownFolder).
std::set<std::string> NamesShownIn(const std::map<std::string, CFileNode*>& listed,
                                   const std::string& folder) {
  std::set<std::string> names;
  for (const auto& [path, node] : listed) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && SameShownFolder(path.substr(0, slash), folder))
      names.insert(path.substr(slash + 1));
  }
  return names;
}
Placement Place(const KitImage& kit, IStorageDevice* device, IRecoveryController* controller,
                const std::map<std::string, CFileNode*>& listed) {
  std::map<std::string, const ManifestEntry*> bySha;
  for (const ManifestEntry& e : kit.manifest.entries)
    if (!e.directory && e.size > 0) bySha[e.sha256] = &e;
  Placement p;
  TempDir target;
  int serial = 0;
  for (const auto& [path, node] : listed) {
    IFileProperties* props = node->GetProperties();
    if (props == nullptr || (props->GetAttributes() & kAttrDirectory) != 0 || props->GetSize() == 0)
      continue;
    if (path.rfind("/Lost Folders/", 0) == 0 || path.rfind("/LostFiles", 0) == 0) continue;
    const Outcome out = Recover(device, controller, node, target, ++serial);
    if (out.state != RecoveredState::kDone) continue;
    auto owner = bySha.find(out.sha256);
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string shown =
        owner != bySha.end() ? ShownPath(kit.manifest, owner->second->path) : "";
    // A long name refused leaves the 8.3 name the writer made ("~" and a number).
    const bool alias = name.find('~') != std::string::npos;
    if (owner == bySha.end() ||
        (owner->second->Name() != name && shown.substr(shown.rfind('/') + 1) != name && !alias)) {
      ++p.wrong;
      ADD_FAILURE() << path << " done with bytes that are not its own";
      continue;
    }
    const std::string& own = owner->second->path;
    if (SameShownFolder(path.substr(0, path.rfind('/')), shown.substr(0, shown.rfind('/')))) {
      ++p.exact;
    } else {
      p.misplaced += path + " (of " + own + ")\n";
    }
  }
  return p;
}

// Both scans show exactly the names `own` inside `folder`, and every file written done lands, with
// its own bytes, in its own folder.
void ExpectShownInAndPlaced(const KitImage& kit, const LayoutCase& c, const std::string& folder,
                            const std::set<std::string>& own) {
  ForBothScans(kit, c,
               [&](const std::map<std::string, CFileNode*>& listed, IStorageDevice* device,
                   IRecoveryController* controller, auto) {
                 EXPECT_EQ(NamesShownIn(listed, folder), own);
                 const Placement p = Place(kit, device, controller, listed);
                 EXPECT_EQ(p.misplaced, "");
                 EXPECT_EQ(p.wrong, 0);
               });
}

// A deleted folder and its deleted subfolder, written by mtools: the subfolder filled first (its
// later clusters lie between its files' data), then the folder's 8.3-named files (its later
// clusters after theirs). A later cluster of either reads as a folder's next cluster; one
// continues a folder only where it begins as the folder's last cluster ended and lies after the
// data of that cluster's files, so no file is listed inside the other folder.
TEST_F(FatDeletedLayout, DeletedFolderIsNotContinuedThroughItsSubfoldersClusters) {
  const LayoutCase& c = kLayoutCases[2];
  Content plan;
  plan.Dir("/parent/gone/sub");
  for (int i = 0; i < 30; ++i) {
    plan.File("/parent/gone/sub/sub file " + std::to_string(100 + i) + " long name.dat",
              SeededBytes(62400 + i, 100 + (i * 997) % 2900));
  }
  for (int i = 0; i < 120; ++i)
    plan.File("/parent/gone/" + Numbered("F", i), SeededBytes(62500 + i, 100 + (i * 677) % 2900));
  for (int i = 0; i < 3; ++i)
    plan.File("/parent/keep/" + Numbered("K", i), SeededBytes(62700 + i, 1500));
  plan.Delete("/parent/gone");
  const KitImage kit = MakeFat(OptionsOf(c), plan);
  {
    SCOPED_TRACE("deleted-file scan");
    CDiskDevice device(kit.path, c.sectorSize);
    auto scan = RunDeletedScan(&device, kFsFAT32);
    ASSERT_EQ(scan->result, 0u);
    std::map<std::string, CFileNode*> listed;
    for (const auto& [path, item] : scan->byPath) listed[path] = item.node;
    const Placement p = Place(kit, &device, scan->controller.get(), listed);
    EXPECT_EQ(p.misplaced, "");
    EXPECT_GE(p.exact, 150) << scan->Listing();
  }
  {
    SCOPED_TRACE("complete search");
    FcScan scan(kit.path, c.sectorSize);
    ASSERT_EQ(scan.rc, 0u);
    const Placement p = Place(kit, &scan.device, scan.controller, CompleteListing(scan));
    EXPECT_EQ(p.misplaced, "");
    EXPECT_GE(p.exact, 120);
  }
}

// Files deleted between live ones, then a folder of new files written into their holes with the
// same times and removed (mdeltree): the folder's later clusters, taken after its files' data,
// lie in older deleted files' holes. Those clusters hold the folder's entries: no older file is
// written done with them.
TEST_F(FatDeletedLayout, ClustersADeletedFolderGrewIntoAreNoOlderFilesBytes) {
  for (const LayoutCase& c : {kLayoutCases[1], kLayoutCases[2]}) {
    SCOPED_TRACE(c.name);
    Content plan;
    for (int i = 0; i < 60; ++i)
      plan.File("/a/" + std::to_string(1000 + i) + " a rather long file name.txt",
                SeededBytes(63000 + i, 300 + (i * 2711) % (6 * c.sectorSize)));
    for (int i = 0; i < 60; i += 2)
      plan.Delete("/a/" + std::to_string(1000 + i) + " a rather long file name.txt");
    for (int i = 0; i < 24; ++i)
      plan.File("/b/" + std::to_string(2000 + i) + " a rather long file name.bin",
                SeededBytes(63100 + i, 300 + (i * 1913) % (6 * c.sectorSize)));
    plan.Delete("/b");
    const KitImage kit = MakeFat(OptionsOf(c), plan);
    {
      SCOPED_TRACE("deleted-file scan");
      CDiskDevice device(kit.path, c.sectorSize);
      auto scan = RunDeletedScan(&device, c.fatBits == 32 ? kFsFAT32 : kFsFAT16);
      ASSERT_EQ(scan->result, 0u);
      std::map<std::string, CFileNode*> listed;
      for (const auto& [path, item] : scan->byPath) listed[path] = item.node;
      EXPECT_EQ(Place(kit, &device, scan->controller.get(), listed).wrong, 0);
    }
    {
      SCOPED_TRACE("complete search");
      FcScan scan(kit.path, c.sectorSize);
      ASSERT_EQ(scan.rc, 0u);
      EXPECT_EQ(Place(kit, &scan.device, scan.controller, CompleteListing(scan)).wrong, 0);
    }
  }
}

// Times of equal seconds tell nothing: a file deleted, then a folder made in its hole (its dot
// entries now stand in the file's first cluster) and a file written in it over the rest of the
// hole, both deleted with the same times. The folder was made after the older file was freed, so
// the file inside it keeps the clusters both claim; the older file comes back partial.
TEST_F(FatDeletedLayout, AFolderMadeInADeletedFilesFirstClusterHoldsTheLaterFiles) {
  for (const LayoutCase& c : {kLayoutCases[0], kLayoutCases[1]}) {
    SCOPED_TRACE(c.name);
    const uint32_t clusterBytes = c.sectorSize;
    Content plan;
    plan.File("/old/older.bin", SeededBytes(64000, 12 * clusterBytes - 40));
    plan.File("/old/kept.bin", SeededBytes(64001, 2 * clusterBytes));
    plan.Delete("/old/older.bin");
    plan.Dir("/new");
    plan.File("/new/later.bin", SeededBytes(64002, 6 * clusterBytes - 10));
    plan.Delete("/new");
    const KitImage kit = MakeFat(OptionsOf(c), plan);
    auto expectOutcome = [&](const std::map<std::string, CFileNode*>& listed,
                             IStorageDevice* device, IRecoveryController* controller, auto) {
      const std::map<std::string, Outcome> outcome = CheckDeleted(kit, device, controller, listed);
      auto later = outcome.find("/new/later.bin");
      auto older = outcome.find("/old/older.bin");
      ASSERT_NE(later, outcome.end());
      ASSERT_NE(older, outcome.end());
      EXPECT_EQ(later->second.state, RecoveredState::kDone);
      EXPECT_EQ(older->second.state, RecoveredState::kPartial);
    };
    ForBothScans(kit, c, expectOutcome);
  }
}

// The deleted files a scan's listing writes done, by the manifest path whose bytes they hold;
// *strays counts files done with bytes no file of the manifest had.
std::set<std::string> DoneDeleted(const KitImage& kit, IStorageDevice* device,
                                  IRecoveryController* controller,
                                  const std::map<std::string, CFileNode*>& listed, int* strays) {
  std::map<std::string, const ManifestEntry*> bySha;
  for (const ManifestEntry& e : kit.manifest.entries)
    if (!e.directory && e.size > 0) bySha[e.sha256] = &e;
  std::set<std::string> done;
  TempDir target;
  int serial = 0;
  for (const auto& [path, node] : listed) {
    IFileProperties* p = node->GetProperties();
    if (p == nullptr || (p->GetAttributes() & kAttrDirectory) != 0 || p->GetSize() == 0 ||
        (p->GetState() & kStateDeleted) == 0)
      continue;
    const Outcome out = Recover(device, controller, node, target, ++serial);
    if (out.state != RecoveredState::kDone) continue;
    auto owner = bySha.find(out.sha256);
    if (owner == bySha.end()) {
      ++*strays;
      ADD_FAILURE() << path << " done with bytes no file had";
    } else if (owner->second->deleted) {
      done.insert(owner->second->path);
    }
  }
  return done;
}

struct LostFolderCase {
  const char* name;
  KitImage (*make)();
  uint32_t fsType;
  uint32_t sectorSize;
};

// A folder of 160 long-named files and its 20-file subfolder, written in turns through fusefat
// (1 KiB clusters), then removed: some later clusters of the two folders are tied to neither.
KitImage FolderAndSubfolderInTurns() {
  FatOptions o;
  o.fatBits = 32;
  o.sizeBytes = 72 * kMiB;
  o.sectorsPerCluster = 2;
  FusefatPlan plan;
  plan.Dir("/parent/gone/sub");
  int sub = 0;
  for (int i = 0; i < 160; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%04d a rather long file name.dat", i);
    plan.File(std::string("/parent/gone/") + name, SeededBytes(65000 + i, 100 + (i * 977) % 2900));
    if (i % 8 == 0 && sub < 20) {
      std::snprintf(name, sizeof name, "sub file %03d long name.dat", sub);
      plan.File(std::string("/parent/gone/sub/") + name,
                SeededBytes(65500 + sub, 100 + (sub * 1327) % 2900));
      ++sub;
    }
  }
  plan.Dir("/parent/keep").File("/parent/keep/kept.txt", SeededBytes(65900, 1500));
  plan.Remove("/parent/gone");
  return MakeFusefat(o, plan);
}

// A five-level tree of 80 long-named files removed by mtools, then three small files written in
// the root: they take the tree's root entry and its first folder clusters, so nothing the walk
// from the root reads names the tree's other folders.
KitImage TreeWhoseRootEntryWasTaken() {
  FatOptions o;
  o.fatBits = 16;
  o.sizeBytes = 32 * kMiB;
  o.sectorsPerCluster = 4;
  Content plan;
  const std::vector<std::string> dirs = {
      "/tree", "/tree/level 01 folder", "/tree/level 01 folder/level 02 folder",
      "/tree/level 03 folder", "/tree/level 03 folder/level 04 folder"};
  for (const std::string& d : dirs) plan.Dir(d);
  for (int i = 0; i < 80; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/%04d a rather long file name.txt", i);
    plan.File(dirs[static_cast<size_t>(i) % dirs.size()] + name,
              SeededBytes(66000 + i, 300 + (i * 2711) % 12000));
  }
  plan.Delete("/tree");
  for (int i = 0; i < 3; ++i) plan.File("/" + Numbered("N", i), SeededBytes(66100 + i, 1500));
  return MakeFat(o, plan);
}

const LostFolderCase kLostFolderCases[] = {
    {"fusefat folder and subfolder in turns", FolderAndSubfolderInTurns, kFsFAT32, 512},
    {"mtools tree whose root entry was taken", TreeWhoseRootEntryWasTaken, kFsFAT16, 512},
};

// Folder clusters of a deleted tree that the walk from the root does not reach (nothing ties them
// to a folder, or the entry naming their folder is gone) still hold entries whose files are
// intact: the deleted-file scan lists them under its lost files, as the complete search lists them
// under its lost folders; never inside a folder that is a guess.
TEST_F(FatDeletedLayout, DeletedScanListsUnreachedFolderClustersUnderTheLostFiles) {
  for (const LostFolderCase& c : kLostFolderCases) {
    SCOPED_TRACE(c.name);
    const KitImage kit = c.make();
    int strays = 0;
    std::set<std::string> complete;
    {
      FcScan scan(kit.path, c.sectorSize);
      ASSERT_EQ(scan.rc, 0u);
      complete = DoneDeleted(kit, &scan.device, scan.controller, CompleteListing(scan), &strays);
    }
    CDiskDevice device(kit.path, c.sectorSize);
    auto scan = RunDeletedScan(&device, c.fsType);
    ASSERT_EQ(scan->result, 0u);
    std::map<std::string, CFileNode*> listed;
    for (const auto& [path, item] : scan->byPath) listed[path] = item.node;
    const std::set<std::string> quick =
        DoneDeleted(kit, &device, scan->controller.get(), listed, &strays);
    std::string missing;
    for (const std::string& path : complete)
      if (quick.count(path) == 0) missing += path + "\n";
    EXPECT_EQ(missing, "") << "written done by the complete search, not by the deleted-file scan";
    EXPECT_GT(complete.size(), 0u);
    const Placement p = Place(kit, &device, scan->controller.get(), listed);
    EXPECT_EQ(p.misplaced, "");
    EXPECT_EQ(p.wrong, 0);
    EXPECT_EQ(strays, 0);
  }
}

// A deleted folder of long-named files whose later clusters each begin a whole entry set, written
// in turns with another folder's files (so its clusters lie far apart, each after the data of the
// first file it names), removed with its tree by mtools; live files
// then take its first clusters, and a second folder, made after them, holds exactly one cluster of
// entries and is removed too. Nothing cut at the end of that cluster ties the older folder's next
// surviving cluster to it, past the older folder's files' data: those files are listed as lost,
// never inside the second folder, which lists its own five.
TEST_F(FatDeletedLayout, AFullFolderIsNotContinuedByAnOlderFoldersCluster) {
  const LayoutCase cases[] = {kLayoutCases[0], {"FAT16", 16, 512, 16 * kMiB}};
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t clusterBytes = c.sectorSize;
    auto longName = [](const char* folder, int i, const char* ext) {
      char name[80];
      std::snprintf(name, sizeof name, "%s/%04d a rather long file name.%s", folder, i, ext);
      return std::string(name);
    };
    Content plan;
    // Dot entries and two 8.3 entries: each cluster of the folder after its first begins a set.
    plan.File("/old/a/" + Numbered("A", 0), SeededBytes(67000, 400));
    plan.File("/old/a/" + Numbered("A", 1), SeededBytes(67001, 400));
    for (int i = 0; i < 12; ++i) {
      plan.File(longName("/old/a", i, "bin"), SeededBytes(67010 + i, 20 * clusterBytes - 37));
      plan.File("/old/b/" + Numbered("B", i), SeededBytes(67030 + i, 30 * clusterBytes - 5));
    }
    plan.Delete("/old");
    plan.File("/keep/" + Numbered("K", 0), SeededBytes(67100, 40 * clusterBytes));
    plan.File("/keep/" + Numbered("K", 1), SeededBytes(67101, 50 * clusterBytes));
    // Dot entries, three long-named files and two 8.3 ones: one full cluster.
    std::set<std::string> own;
    for (int i = 0; i < 3; ++i) {
      plan.File(longName("/new", i, "doc"), SeededBytes(67200 + i, clusterBytes - 11));
      own.insert(longName("", i, "doc").substr(1));
    }
    for (int i = 0; i < 2; ++i) {
      plan.File("/new/" + Numbered("N", i), SeededBytes(67210 + i, clusterBytes - 13));
      own.insert(Numbered("#", i));  // a deleted 8.3 name lost its first letter
    }
    plan.Delete("/new");
    const KitImage kit = MakeFat(OptionsOf(c), plan);
    auto expectPlaced = [&](const std::map<std::string, CFileNode*>& listed, IStorageDevice* device,
                            IRecoveryController* controller, auto) {
      EXPECT_EQ(NamesShownIn(listed, "/new"), own);
      const Placement p = Place(kit, device, controller, listed);
      EXPECT_EQ(p.misplaced, "");
      EXPECT_EQ(p.wrong, 0);
      int strays = 0;
      const std::set<std::string> done = DoneDeleted(kit, device, controller, listed, &strays);
      EXPECT_EQ(strays, 0);
      for (int i = 7; i < 12; ++i)
        EXPECT_EQ(done.count(longName("/old/a", i, "bin")), 1u) << "not done: " << i;
    };
    ForBothScans(kit, c, expectPlaced);
  }
}

// An older tree (/old and /old/s, filled in turns) removed, then a smaller one written over its
// first clusters the same way (/new and /new/s, /new given the last file) and removed too. /new/s
// ends with its second cluster full, no end mark; /new ended just after, with its end mark. Past
// the new tree's data the older tree's later folder clusters survive, each a cluster of whole
// 8.3 entries a short way past the new tree's files: nothing cut tells one from a later cluster
// of /new/s. The older tree's files are never listed done inside /new/s, which lists its own.
TEST_F(FatDeletedLayout, AFolderWhoseTurnsEndedIsNotContinuedByAnOlderTreesCluster) {
  const LayoutCase cases[] = {{"FAT16", 16, 512, 16 * kMiB}, kLayoutCases[0]};
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t clusterBytes = c.sectorSize;
    Content plan;
    for (int i = 0; i < 70; ++i) {
      plan.File("/old/" + Numbered("A", i), SeededBytes(68000 + i, 4 * clusterBytes - 5));
      plan.File("/old/s/" + Numbered("B", i), SeededBytes(68100 + i, 3 * clusterBytes - 3));
    }
    plan.Delete("/old");
    // /new/s: dot entries and 14 files fill its first cluster, 16 more its second.
    std::set<std::string> own;
    for (int i = 0; i < 30; ++i) {
      plan.File("/new/" + Numbered("N", i), SeededBytes(68200 + i, 3 * clusterBytes - 7));
      plan.File("/new/s/" + Numbered("M", i), SeededBytes(68300 + i, 2 * clusterBytes - 1));
      own.insert(Numbered("#", i));  // a deleted 8.3 name lost its first letter
    }
    plan.File("/new/" + Numbered("N", 30), SeededBytes(68230, 3 * clusterBytes - 7));
    plan.Delete("/new");
    const KitImage kit = MakeFat(OptionsOf(c), plan);
    ExpectShownInAndPlaced(kit, c, "/new/s", own);
  }
}

// A folder filled in turns with its parent until its first cluster was full, then alone: the
// parent ended with an end mark just before the folder's second cluster, whose first file follows
// the parent's last one with no free cluster between. Its later files stay listed in it.
TEST_F(FatDeletedLayout, AFolderGoingOnAloneAfterItsTurnsKeepsItsLaterClusters) {
  const LayoutCase c = {"FAT16", 16, 512, 16 * kMiB};
  const uint32_t clusterBytes = c.sectorSize;
  Content plan;
  std::set<std::string> own;
  for (int i = 0; i < 60; ++i) {
    // Dot entries and fourteen files fill the folder's first cluster; the parent's second
    // cluster holds its last file.
    plan.File("/t/a/" + Numbered("A", i), SeededBytes(69000 + i, 3 * clusterBytes - 5));
    if (i < 14) plan.File("/t/" + Numbered("B", i), SeededBytes(69100 + i, 2 * clusterBytes - 3));
    own.insert(Numbered("#", i));
  }
  plan.Delete("/t");
  const KitImage kit = MakeFat(OptionsOf(c), plan);
  ForBothScans(kit, c,
               [&](const std::map<std::string, CFileNode*>& listed, IStorageDevice*,
                   IRecoveryController*, auto) { EXPECT_EQ(NamesShownIn(listed, "/t/a"), own); });
}

// Two trees by mtools, each a top folder and two subfolders filled in turns with long-named files
// (a top folder's clusters hold whole entry sets), the older one removed, two live files written,
// then the newer, smaller one written over the older one's first clusters and removed. The newer
// top folder's last cluster ends full; its subfolders, walked after it, ended with end marks past
// it, and past the newer tree's data the older top folder's later clusters survive, shaped alike.
// The older top folder's files are never listed inside the newer one, which lists its own.
TEST_F(FatDeletedLayout, AFullTopFolderIsNotContinuedPastItsSubfoldersEnds) {
  const LayoutCase c = {"FAT16", 16, 512, 16 * kMiB};
  static const char* const kExts[] = {"doc", "txt", "bin", "dat", "jpg"};
  static const char* const kFolders[] = {"", "/level 01 folder", "/level 02 folder"};
  auto name = [](int i) {
    char n[64];
    std::snprintf(n, sizeof n, "%04d a rather long file name.%s", i, kExts[i % 5]);
    return std::string(n);
  };
  // Sizes spread over a few to fifteen clusters, as a writer's small documents are.
  auto size = [](int i, uint32_t salt) {
    return static_cast<size_t>(100 +
                               (uint64_t{static_cast<uint32_t>(i)} * 2654435761u + salt) % 7600);
  };
  Content plan;
  for (int i = 0; i < 189; ++i)
    plan.File("/old" + std::string(kFolders[i % 3]) + "/" + name(i),
              SeededBytes(70000 + i, size(i, 17)));
  plan.Delete("/old");
  plan.File("/keep/" + Numbered("K", 0), SeededBytes(70500, 60 * 512));
  plan.File("/keep/" + Numbered("K", 1), SeededBytes(70501, 90 * 512));
  // Dot entries, the two subfolders and two files fill the top folder's first cluster; its
  // files 0, 3 .. 27 fill exactly three.
  std::set<std::string> own;
  for (int i = 0; i < 29; ++i) {
    plan.File("/new" + std::string(kFolders[i % 3]) + "/" + name(i),
              SeededBytes(70600 + i, size(i, 5)));
    if (i % 3 == 0) own.insert(name(i));
  }
  plan.Delete("/new");
  const KitImage kit = MakeFat(OptionsOf(c), plan);
  ForBothScans(kit, c,
               [&](const std::map<std::string, CFileNode*>& listed, IStorageDevice* device,
                   IRecoveryController* controller, auto) {
                 std::set<std::string> shown = NamesShownIn(listed, "/new");
                 shown.erase("level 01 folder");
                 shown.erase("level 02 folder");
                 EXPECT_EQ(shown, own);
                 const Placement p = Place(kit, device, controller, listed);
                 EXPECT_EQ(p.misplaced, "");
                 EXPECT_EQ(p.wrong, 0);
               });
}

// As above, but the newer tree's subfolders are removed first and a live file written over their
// clusters before the top folder goes: the subfolders' first clusters, and the later ones where
// they ended, are a live file's now. Nothing tells where the turns stopped, so the older top
// folder's surviving clusters past the live file are not taken for the newer one's; with six
// subfolders and a short live file, the newer top folder still keeps all its own clusters.
TEST_F(FatDeletedLayout, AFullTopFolderWhoseSubfoldersWereWrittenOverKeepsOnlyItsOwnFiles) {
  const LayoutCase c = {"FAT16", 16, 512, 16 * kMiB};
  static const char* const kExts[] = {"doc", "txt", "bin", "dat", "jpg"};
  auto name = [](int i) {
    char n[64];
    std::snprintf(n, sizeof n, "%04d a rather long file name.%s", i, kExts[i % 5]);
    return std::string(n);
  };
  auto size = [](int i, uint32_t salt) {
    return static_cast<size_t>(100 +
                               (uint64_t{static_cast<uint32_t>(i)} * 2654435761u + salt) % 7600);
  };
  struct Case {
    int subfolders;
    // Files written in turns over the top folder and its subfolders: the top folder's, with its
    // dot entries and subfolders, fill its last cluster exactly.
    int files;
    uint32_t liveClusters;
  };
  for (const Case& t : {Case{2, 29, 400}, Case{6, 7 * 19, 40}}) {
    SCOPED_TRACE(std::to_string(t.subfolders) + " subfolders");
    std::vector<std::string> folders = {""};
    for (int s = 1; s <= t.subfolders; ++s) {
      char f[32];
      std::snprintf(f, sizeof f, "/level %02d folder", s);
      folders.push_back(f);
    }
    Content plan;
    for (int i = 0; i < 189; ++i)
      plan.File("/old" + folders[i % 3] + "/" + name(i), SeededBytes(70000 + i, size(i, 17)));
    plan.Delete("/old");
    plan.File("/keep/" + Numbered("K", 0), SeededBytes(70500, 60 * 512));
    plan.File("/keep/" + Numbered("K", 1), SeededBytes(70501, 90 * 512));
    std::set<std::string> own;
    for (size_t s = 1; s < folders.size(); ++s) own.insert(folders[s].substr(1));
    for (int i = 0; i < t.files; ++i) {
      plan.File("/new" + folders[i % folders.size()] + "/" + name(i),
                SeededBytes(70600 + i, size(i, 5)));
      if (i % folders.size() == 0) own.insert(name(i));
    }
    for (size_t s = 1; s < folders.size(); ++s) plan.Delete("/new" + folders[s]);
    plan.File("/keep/" + Numbered("L", 0), SeededBytes(70502, t.liveClusters * 512));
    plan.Delete("/new");
    const KitImage kit = MakeFat(OptionsOf(c), plan);
    ExpectShownInAndPlaced(kit, c, "/new", own);
  }
}

// A removed tree of seven folders by mtools (the folders made first, then long-named files
// written in turns over them): the top folder and its first two subfolders each fill their first
// cluster after two rounds and grow after the same later round, whose files were larger than the
// first round's. The top folder's next cluster lies past the stretch its first files reached, so
// it is not taken for the top folder's; its subfolders, walked after it and full after the same
// turns, find that cluster first. Nothing tells whose it is: no file is listed done in a folder
// that never held it.
TEST_F(FatDeletedLayout, FoldersFilledInTurnsDoNotTakeTheClusterTheirParentMayHaveGrownInto) {
  const LayoutCase c = {"FAT16", 16, 512, 16 * kMiB};
  static const char* const kExts[] = {"doc", "txt", "bin", "dat", "jpg"};
  static const char* const kFolders[] = {"",
                                         "/level 01 folder",
                                         "/level 01 folder/level 02 folder",
                                         "/level 03 folder",
                                         "/level 01 folder/level 04 folder",
                                         "/level 01 folder/level 02 folder/level 05 folder",
                                         "/level 01 folder/level 02 folder/level 06 folder"};
  // Five rounds of sizes: the second round's files are larger than the first's.
  static const size_t kSizes[] = {934,  5839, 300,  3649, 570,  7546, 1264, 925,  7975,
                                  5477, 7731, 6272, 383,  7970, 5957, 5109, 1360, 5859,
                                  1539, 5600, 6540, 3111, 2018, 552,  7966, 2323, 3402,
                                  3191, 3993, 5389, 591,  131,  2321, 2413, 5898};
  Content plan;
  for (const char* f : kFolders) plan.Dir(std::string("/t") + f);
  for (int i = 0; i < static_cast<int>(std::size(kSizes)); ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%04d a rather long file name.%s", i, kExts[i % 5]);
    plan.File(std::string("/t") + kFolders[i % 7] + "/" + name, SeededBytes(71000 + i, kSizes[i]));
  }
  plan.Delete("/t");
  const KitImage kit = MakeFat(OptionsOf(c), plan);
  ForBothScans(kit, c,
               [&](const std::map<std::string, CFileNode*>& listed, IStorageDevice* device,
                   IRecoveryController* controller, auto) {
                 const Placement p = Place(kit, device, controller, listed);
                 EXPECT_EQ(p.misplaced, "");
                 EXPECT_EQ(p.wrong, 0);
                 EXPECT_GE(p.exact, 7);
               });
}

// A FAT12 of small files on 4096-byte sectors, its boot sector wiped: the complete search
// rebuilds it from its one folder and its FAT copies. The folder is the first cluster's, so it
// places the volume alike at every cluster size, and no file is longer than a sector, so no chain
// tells the sizes apart; mkfs.fat takes four-sector clusters there, where the smallest size the
// FAT can count is one sector. The files' bytes ending where their sizes say settle the size.
struct BootlessCase {
  const char* name;
  uint32_t sectorsPerCluster;  // -s (0: mkfs.fat's own)
  bool partitioned;            // in a GPT entry; else on a disk without a table
};

const BootlessCase kBootlessCases[] = {
    {"mkfs.fat's clusters in a GPT entry", 0, true},
    {"mkfs.fat's clusters on a disk without a table", 0, false},
    {"one-sector clusters in a GPT entry", 1, true},
    {"two-sector clusters in a GPT entry", 2, true},
};

class FatBootlessSmallFiles : public FatDeletedLayout,
                              public ::testing::WithParamInterface<BootlessCase> {};

TEST_P(FatBootlessSmallFiles, ClusterSizeIsTheOneTheFilesBytesEndAt) {
  const BootlessCase& w = GetParam();
  FatOptions o;
  o.fatBits = 12;
  o.sectorSize = 4096;
  o.sizeBytes = 4 * kMiB;
  o.sectorsPerCluster = w.sectorsPerCluster;
  Content c;
  for (int i = 0; i < 40; ++i) {
    const size_t size = 90 + static_cast<size_t>(i * 487) % 1900;
    c.File("/keep/" + Numbered("f", i),
           i % 3 == 0 ? SeededBytes(7100 + i, size) : TextBytes(7100 + i, size));
  }
  for (int i = 0; i < 40; i += 2) c.Delete("/keep/" + Numbered("f", i));
  const KitImage volume = MakeFat(o, c);
  const FatGeometry g(ImageBytes(volume.path), 4096);
  ASSERT_EQ(g.kind, kFatKind12);
  ASSERT_EQ(g.spc, w.sectorsPerCluster != 0 ? w.sectorsPerCluster : 4u);

  constexpr uint64_t kStart = 256;
  DiskOptions d;
  d.sizeBytes = 6 * kMiB;
  d.sectorSize = 4096;
  if (w.partitioned) d.sfdiskScript = "label: gpt\nstart=256, size=1024\n";
  d.volumes = {{kStart, volume.path}};
  const KitImage plain = MakeDisk(d);
  const KitImage disk =
      CachedImage(std::string("fat-bootless-small-files ") + w.name + ":" + plain.path,
                  [&](const std::string& out, Manifest& m) {
                    const std::string copy = WritableCopy(plain, out);
                    PatchFile(copy, kStart * 4096, std::string(4096, '\0'));
                    m = volume.manifest;
                  });

  FcScan scan(disk.path, 4096);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  const FcRow* row = scan.Kept(kStart);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->spc, g.spc);
  EXPECT_EQ(row->origin, kStart + g.dataStart);
  const std::map<std::string, CFileNode*> listed = CompleteListing(scan);
  const Tally live = Count(disk, RecoverAll(disk, &scan.device, scan.controller, listed, false));
  EXPECT_EQ(live.exact, 20);
  EXPECT_EQ(live.wrong, 0);
  const Tally gone = Count(disk, RecoverAll(disk, &scan.device, scan.controller, listed, true));
  EXPECT_EQ(gone.exact, 20);
  EXPECT_EQ(gone.wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatBootlessSmallFiles, ::testing::ValuesIn(kBootlessCases),
                         nvk::test::NameOfCase());

// The outcome of every deleted file of the manifest under both scans, with the deleted-file
// scan's count of files a later deleted file may have been written over.
struct BothOutcomes {
  std::map<std::string, Outcome> deletedScan;
  std::map<std::string, Outcome> completeSearch;
  uint64_t mayBeOverwritten = 0;
  uint64_t overlapped = 0;
  uint64_t aroundLive = 0;
  uint64_t pastUnheld = 0;
  uint64_t pastLater = 0;
};

BothOutcomes RecoverWithBothScans(const KitImage& kit, const LayoutCase& c) {
  BothOutcomes out;
  ForBothScans(kit, c,
               [&](const auto& listed, IStorageDevice* device, IRecoveryController* controller,
                   const CFATQuickSearch* search) {
                 std::map<std::string, Outcome> outcome =
                     CheckDeleted(kit, device, controller, listed);
                 if (search == nullptr) {
                   out.completeSearch = std::move(outcome);
                   return;
                 }
                 out.deletedScan = std::move(outcome);
                 out.mayBeOverwritten = search->GetStats().mayBeOverwritten;
                 out.overlapped = search->GetStats().overlapped;
                 out.aroundLive = search->GetStats().deletedAroundLiveFiles;
                 out.pastUnheld = search->GetStats().deletedPastUnheldClusters;
                 out.pastLater = search->GetStats().deletedPastLaterHolders;
               });
  return out;
}

// Small files, every other one deleted; a large file written over their freed clusters and
// deleted too; then a folder that took the large file's first cluster, and a file in it written a
// day later, deleted again. Nothing places the large file any more, but its bytes lie in the
// small files' clusters: no scan writes a small file done with them. Where the times cannot tell
// which was written later, the small files' bytes are written as read (they could be their own);
// where the large file's time is later, the clusters it shares with them are missing. The small
// file whose hole lies past the large file's reach comes back whole, and so does the later file.
// (mtools gives FAT12 and FAT16 files the first free clusters; on FAT32 it goes on from its
// free-cluster hint, and the folder would not take the large file's first cluster.)
TEST_F(FatDeletedLayout, SmallFilesUnderAnOverwrittenLargeFileAreNeverDoneWithItsBytes) {
  const struct {
    const char* name;
    int64_t largeLater;  // seconds the large file's time lies after the small files'
  } orders[] = {{"times alike", 0}, {"large file written later", 3600}};
  for (const LayoutCase& c : kLayoutCases) {
    if (c.fatBits == 32) continue;
    for (const auto& order : orders) {
      SCOPED_TRACE(std::string(c.name) + ", " + order.name);
      const uint32_t clusterBytes = c.sectorSize;
      Content plan;
      for (int i = 0; i < 16; ++i)
        plan.File("/small/" + Numbered("a", i), SeededBytes(4000 + i, 3 * clusterBytes - 100));
      for (int i = 0; i < 16; i += 2) plan.Delete("/small/" + Numbered("a", i));
      plan.File("/big/large.bin", SeededBytes(4100, 20 * clusterBytes - 50),
                kDefaultMtime + order.largeLater);
      plan.Delete("/big/large.bin");
      plan.File("/later/new.bin", SeededBytes(4200, 2 * clusterBytes - 10), kDefaultMtime + 86400);
      plan.Delete("/later/new.bin");
      const KitImage kit = MakeFat(OptionsOf(c), plan);
      const BothOutcomes both = RecoverWithBothScans(kit, c);
      for (const auto* outcome : {&both.deletedScan, &both.completeSearch}) {
        // The folder /big took a00's first cluster, the large file the rest of the holes up to
        // a12's (20 clusters); a14's is past it. The folder /later took the large file's first
        // cluster, and the later file the two after it, a00's last and a02's first: those are
        // missing whatever the order.
        for (int i = 0; i < 16; i += 2) {
          const std::string path = "/small/" + Numbered("a", i);
          auto found = outcome->find(path);
          ASSERT_NE(found, outcome->end()) << path;
          if (i > 12) {
            EXPECT_EQ(found->second.state, RecoveredState::kDone) << path;
            continue;
          }
          EXPECT_EQ(found->second.state, RecoveredState::kPartial) << path;
          if (i <= 2 || order.largeLater != 0) {
            EXPECT_GT(found->second.missing, 0u) << path;
          } else {
            EXPECT_EQ(found->second.missing, 0u) << path << ": bytes that may be its own dropped";
          }
        }
        auto later = outcome->find("/later/new.bin");
        ASSERT_NE(later, outcome->end());
        EXPECT_EQ(later->second.state, RecoveredState::kDone);
      }
      if (order.largeLater == 0) {
        EXPECT_EQ(both.mayBeOverwritten, 6u);
      }
    }
  }
}

// As above, every time alike: the folder that took the large file's first cluster was made after
// the large file was freed, and so was a file in it, deleted again, that lies in the large file's
// tail (a live file refilled the small files' holes first): it comes back whole. A file written
// then in the root and deleted lies in the large file's tail too; nothing on the disk orders it
// after the large file, so it is partial, but with every byte as read: its own.
TEST_F(FatDeletedLayout, FilesWrittenOverAnOverwrittenFilesClustersKeepTheirBytes) {
  for (const LayoutCase& c : kLayoutCases) {
    if (c.fatBits == 32) continue;
    SCOPED_TRACE(c.name);
    const uint32_t clusterBytes = c.sectorSize;
    Content plan;
    for (int i = 0; i < 16; ++i)
      plan.File("/small/" + Numbered("a", i), SeededBytes(4300 + i, clusterBytes - 100));
    for (int i = 0; i < 16; i += 2) plan.Delete("/small/" + Numbered("a", i));
    plan.File("/big/large.bin", SeededBytes(4400, 20 * clusterBytes - 50));
    plan.Delete("/big/large.bin");
    plan.File("/later/fill.bin", SeededBytes(4401, 7 * clusterBytes - 10));
    plan.File("/later/new.bin", SeededBytes(4402, 2 * clusterBytes - 10));
    plan.File("/after.bin", SeededBytes(4403, 3 * clusterBytes - 10));
    plan.Delete("/later/new.bin");
    plan.Delete("/after.bin");
    const KitImage kit = MakeFat(OptionsOf(c), plan);
    std::string afterSha;
    for (const ManifestEntry& e : kit.manifest.entries)
      if (e.path == "/after.bin") afterSha = e.sha256;
    ASSERT_FALSE(afterSha.empty());
    const BothOutcomes both = RecoverWithBothScans(kit, c);
    for (const auto* outcome : {&both.deletedScan, &both.completeSearch}) {
      auto found = outcome->find("/later/new.bin");
      ASSERT_NE(found, outcome->end());
      EXPECT_EQ(found->second.state, RecoveredState::kDone);
      found = outcome->find("/after.bin");
      ASSERT_NE(found, outcome->end());
      EXPECT_EQ(found->second.state, RecoveredState::kPartial);
      EXPECT_EQ(found->second.missing, 0u);
      EXPECT_EQ(found->second.sha256, afterSha);
    }
    EXPECT_EQ(both.mayBeOverwritten, 1u);
    EXPECT_EQ(both.overlapped, 0u);
  }
}

// Small files, then a folder /x of as many files as its first cluster holds entries for, all
// past them; every other small file deleted. Then, all of one time, a folder /y in the first
// hole, one more file of /x, which grew /x into a second cluster in a hole, /y's one file over the
// next holes, and more files of /x over the holes after it, their entries in that second cluster.
// Both folders deleted, and a live file took /y's first cluster since: /y's file is named nowhere
// any more. A small file's hole held /x's second cluster, so /x's later files were written over
// the small files' freed clusters in turns with whatever else was written there; /y's file lies
// between them, over holes none of theirs claims. The small files there keep their bytes but are
// never done with /y's file's; those past /x's last file come back whole.
TEST_F(FatDeletedLayout, FilesBetweenAFoldersFilesWhoseEntryIsGoneAreNeverDoneWithItsBytes) {
  for (const LayoutCase& c : kLayoutCases) {
    if (c.fatBits == 32) continue;  // mtools goes on from its hint there (see above)
    SCOPED_TRACE(c.name);
    const uint32_t clusterBytes = c.sectorSize;
    // Each name takes a long-name entry and its 8.3 one: /x's first cluster holds "." and ".."
    // and the entries of this many files.
    const int firstFiles = static_cast<int>(clusterBytes / 32 / 2) - 1;
    Content plan;
    const int smallFiles = 48;
    for (int i = 0; i < smallFiles; ++i)
      plan.File("/small/" + Numbered("s", i), TextBytes(4500 + i, (1 + i % 3) * clusterBytes - 40));
    for (int i = 0; i < firstFiles; ++i)
      plan.File("/x/" + Numbered("x-file-", i), SeededBytes(4600 + i, clusterBytes - 30));
    for (int i = 0; i < smallFiles; i += 2) plan.Delete("/small/" + Numbered("s", i));
    plan.Dir("/y");
    plan.File("/x/" + Numbered("x-file-", firstFiles), SeededBytes(4650, 2 * clusterBytes - 30));
    plan.File("/y/gone.bin", SeededBytes(4700, 9 * clusterBytes - 30));
    for (int i = firstFiles + 1; i < firstFiles + 4; ++i)
      plan.File("/x/" + Numbered("x-file-", i), SeededBytes(4600 + i, 2 * clusterBytes - 30));
    plan.Delete("/x");
    plan.Delete("/y");
    plan.File("/new.bin", SeededBytes(4800, clusterBytes - 10));
    const KitImage kit = MakeFat(OptionsOf(c), plan);
    const BothOutcomes both = RecoverWithBothScans(kit, c);
    for (const auto* outcome : {&both.deletedScan, &both.completeSearch}) {
      // /y took s00's hole, /x's next file and its second cluster s02's, /y's file those of s04
      // to s12 (9 clusters), /x's later files those of s14 to s18. s20 and after lie past them.
      for (int i = 0; i < smallFiles; i += 2) {
        const std::string path = "/small/" + Numbered("s", i);
        auto found = outcome->find(path);
        ASSERT_NE(found, outcome->end()) << path;
        if (i >= 20) {
          EXPECT_EQ(found->second.state, RecoveredState::kDone) << path;
          continue;
        }
        EXPECT_EQ(found->second.state, RecoveredState::kPartial) << path;
        if (i >= 4 && i <= 12) {
          EXPECT_EQ(found->second.missing, 0u) << path << ": bytes that may be its own dropped";
        }
      }
    }
    EXPECT_GE(both.mayBeOverwritten, 4u);
  }
}

// Small files, every other one deleted; a folder /gone made in the first hole, its files written
// one to each hole after it, and the folder deleted with them; then a file of a few bytes took the
// folder's cluster (and its entry's slot in the root). The folder's entries, past that file's end
// in the cluster, are all that places its files, whose bytes lie in the small files' clusters: no
// scan writes a small file done with them (the times alike, partial with their bytes as read).
// The small file past the folder's files comes back whole. So too where the file of a few bytes
// was deleted in turn: nothing names the folder's cluster as a folder any more, but the deleted
// file's entry still places its last cluster, and the entries after its end there.
TEST_F(FatDeletedLayout, EntriesInAFilesSlackKeepSmallFilesFromTheirFilesBytes) {
  for (const LayoutCase& c : kLayoutCases) {
    if (c.fatBits == 32) continue;  // mtools goes on from its hint there (see above)
    for (const bool newDeleted : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (newDeleted ? ", the new file deleted" : ""));
      const uint32_t clusterBytes = c.sectorSize;
      Content plan;
      for (int i = 0; i < 16; ++i)
        plan.File("/small/" + Numbered("a", i), TextBytes(4900 + i, clusterBytes - 100));
      for (int i = 0; i < 16; i += 2) plan.Delete("/small/" + Numbered("a", i));
      for (int i = 0; i < 6; ++i)
        plan.File("/gone/" + Numbered("g", i), TextBytes(4950 + i, clusterBytes - 200));
      plan.Delete("/gone");
      plan.File("/new.txt", TextBytes(4990, 40));
      if (newDeleted) plan.Delete("/new.txt");
      const KitImage kit = MakeFat(OptionsOf(c), plan);
      const BothOutcomes both = RecoverWithBothScans(kit, c);
      for (const auto* outcome : {&both.deletedScan, &both.completeSearch}) {
        // /gone took a00's hole (/new.txt holds it now), its files those of a02 to a12.
        for (int i = 2; i < 16; i += 2) {
          const std::string path = "/small/" + Numbered("a", i);
          auto found = outcome->find(path);
          ASSERT_NE(found, outcome->end()) << path;
          if (i > 12) {
            EXPECT_EQ(found->second.state, RecoveredState::kDone) << path;
            continue;
          }
          EXPECT_EQ(found->second.state, RecoveredState::kPartial) << path;
          EXPECT_EQ(found->second.missing, 0u) << path << ": bytes that may be its own dropped";
        }
      }
      EXPECT_EQ(both.mayBeOverwritten, 6u);
    }
  }
}

// Sets FAT entry `cluster` to `value` in every FAT copy of the volume at the image's start.
void SetFatEntry(std::vector<uint8_t>& image, int fatBits, uint32_t cluster, uint32_t value) {
  const auto u16 = [&](size_t at) { return static_cast<uint32_t>(image[at] | image[at + 1] << 8); };
  const uint32_t bytesPerSector = u16(11);
  const uint32_t fatSectors = u16(22) != 0 ? u16(22) : (u16(36) | u16(38) << 16);
  for (uint32_t copy = 0; copy < image[16]; ++copy) {
    uint8_t* fat = &image[(u16(14) + uint64_t{copy} * fatSectors) * bytesPerSector];
    if (fatBits == 12) {
      uint8_t* at = fat + cluster * 3 / 2;
      const uint32_t word = (at[0] | at[1] << 8);
      const uint32_t next = (cluster & 1) != 0 ? (word & 0x000F) | (value & 0xFFF) << 4
                                               : (word & 0xF000) | (value & 0xFFF);
      at[0] = static_cast<uint8_t>(next), at[1] = static_cast<uint8_t>(next >> 8);
    } else if (fatBits == 16) {
      fat[2 * cluster] = static_cast<uint8_t>(value);
      fat[2 * cluster + 1] = static_cast<uint8_t>(value >> 8);
    } else {
      for (int k = 0; k < 4; ++k) fat[4 * cluster + k] = static_cast<uint8_t>(value >> (8 * k));
    }
  }
}

// Moves the live file whose short entry is `shortName` (11 bytes) from its one cluster to
// `cluster`: its bytes copied there, its entry and FAT entries set, its old cluster freed.
void MoveOneClusterFile(std::vector<uint8_t>& image, int fatBits, const std::string& shortName,
                        uint32_t cluster) {
  const auto u16 = [&](size_t at) { return static_cast<uint32_t>(image[at] | image[at + 1] << 8); };
  const uint32_t bytesPerSector = u16(11), sectorsPerCluster = image[13];
  const uint32_t fatSectors = u16(22) != 0 ? u16(22) : (u16(36) | u16(38) << 16);
  const uint32_t rootSectors = (u16(17) * 32 + bytesPerSector - 1) / bytesPerSector;
  const uint64_t dataSector = u16(14) + uint64_t{image[16]} * fatSectors + rootSectors;
  const auto at = [&](uint32_t c) {
    return (dataSector + uint64_t{c - 2} * sectorsPerCluster) * bytesPerSector;
  };
  const uint64_t clusterBytes = uint64_t{sectorsPerCluster} * bytesPerSector;
  size_t entry = 0;
  for (size_t o = 0; o + 32 <= image.size() && entry == 0; o += 32) {
    if (std::equal(shortName.begin(), shortName.end(), image.begin() + o) && image[o + 11] == 0x20)
      entry = o;
  }
  ASSERT_NE(entry, 0u) << shortName;
  const uint32_t old = u16(entry + 26) | u16(entry + 20) << 16;
  std::copy_n(image.begin() + at(old), clusterBytes, image.begin() + at(cluster));
  // The low word at 26; the high word at 20 on FAT32 only.
  for (int k = 0; k < 2; ++k) {
    image[entry + 26 + k] = static_cast<uint8_t>(cluster >> (8 * k));
    if (fatBits == 32) image[entry + 20 + k] = static_cast<uint8_t>(cluster >> (16 + 8 * k));
  }
  SetFatEntry(image, fatBits, old, 0);
  SetFatEntry(image, fatBits, cluster, 0x0FFFFFFF);
}

// /gone.bin, five clusters, and /late.bin, one cluster written at lateTime; /gone.bin removed.
// (mtools would give a file written after the removal /gone.bin's entry slot and, on FAT12 and
// FAT16, its first cluster: /late.bin is written before and moved onto /gone.bin's last cluster
// by hand, where a driver that goes on from the cluster it gave out last puts it.)
Content LateAfterGonePlan(uint32_t clusterBytes, int64_t lateTime) {
  Content p;
  p.File("/before.bin", SeededBytes(7020, clusterBytes - 20));
  p.File("/gone.bin", SeededBytes(7021, 5 * clusterBytes - 40));
  p.File("/after.bin", SeededBytes(7022, 2 * clusterBytes - 3));
  p.File("/late.bin", SeededBytes(7023, clusterBytes - 11), lateTime);
  return p.Delete("/gone.bin");
}

// A deleted file whose first cluster is free is laid over the free clusters after it, those in
// use skipped, as long as something listed holds them: a live file's chain, a live folder's, or
// a file's in a subfolder. Clusters in use that no entry reaches tell nothing of that kind: a
// deletion that freed only its file's first cluster leaves the rest of the chain with no entry,
// and the file's bytes are there, not in the free clusters past it. Nor does a holder its times
// do not show older than the file: a driver that starts each mount where it last gave out
// clusters puts a new file on a removed file's last cluster, and the free cluster after it is
// another's. Such a file is partial, never done with other bytes; one laid around what older
// live entries hold still comes back whole.
TEST_F(FatDeletedLayout, DeletedFilesAreLaidOnlyAroundClustersSomethingListedHolds) {
  enum class Edit {
    kNone,
    // The clusters of /orphaned.bin after its first one chained again, no entry naming them.
    kOrphanChain,
    // /late.bin moved onto the last cluster of /gone.bin.
    kLateOnLastCluster,
  };
  struct OrphanCase {
    const char* name;
    Content (*plan)(uint32_t clusterBytes);
    Edit edit;
    const char* path;
    RecoveredState state;
    uint32_t keptClusters;  // of a partial file, the clusters laid before the cut
  };
  const OrphanCase plans[] = {
      {"the rest of its chain left with no entry",
       [](uint32_t clusterBytes) {
         Content p;
         p.File("/before.bin", SeededBytes(7000, clusterBytes - 20));
         p.File("/orphaned.bin", SeededBytes(7001, 5 * clusterBytes - 40));
         p.File("/after.bin", SeededBytes(7002, 2 * clusterBytes - 3));
         return p.Delete("/orphaned.bin");
       },
       Edit::kOrphanChain, "/orphaned.bin", RecoveredState::kPartial, 1},
      {"around a live file, a live folder and its file",
       [](uint32_t clusterBytes) {
         Content p;
         p.File("/hole.bin", SeededBytes(7010, 2 * clusterBytes - 5));
         p.File("/Folder/inner.bin", SeededBytes(7011, clusterBytes - 9));
         p.File("/live.bin", SeededBytes(7012, clusterBytes - 1));
         p.Delete("/hole.bin");
         p.File("/around.bin", SeededBytes(7013, 6 * clusterBytes - 70), kDefaultMtime + 60);
         return p.Delete("/around.bin");
       },
       Edit::kNone, "/around.bin", RecoveredState::kDone, 0},
      {"its last cluster taken by a file written later",
       [](uint32_t clusterBytes) { return LateAfterGonePlan(clusterBytes, kDefaultMtime + 60); },
       Edit::kLateOnLastCluster, "/gone.bin", RecoveredState::kPartial, 4},
      {"its last cluster taken by a file of the same times",
       [](uint32_t clusterBytes) { return LateAfterGonePlan(clusterBytes, kDefaultMtime); },
       Edit::kLateOnLastCluster, "/gone.bin", RecoveredState::kPartial, 4},
  };
  for (const OrphanCase& plan : plans) {
    for (const LayoutCase& c : kLayoutCases) {
      SCOPED_TRACE(std::string(plan.name) + ", " + c.name);
      const KitImage made = MakeFat(OptionsOf(c), plan.plan(c.sectorSize));
      KitImage kit = made;
      TempDir work;
      if (plan.edit != Edit::kNone) {
        std::vector<uint8_t> image = ReadImage(made.path);
        CMemoryStorageDevice probe(image, c.sectorSize);
        auto scan = RunDeletedScan(&probe, c.fatBits == 12   ? kFsFAT12
                                           : c.fatBits == 16 ? kFsFAT16
                                                             : kFsFAT32);
        const auto found = scan->byPath.find(ShownPath(made.manifest, plan.path));
        ASSERT_NE(found, scan->byPath.end()) << scan->Listing();
        const uint32_t first = static_cast<CFATFileProperties*>(found->second.node->GetProperties())
                                   ->GetFirstCluster();
        if (plan.edit == Edit::kOrphanChain) {
          for (uint32_t k = 1; k < 5; ++k)
            SetFatEntry(image, c.fatBits, first + k, k == 4 ? 0x0FFFFFFF : first + k + 1);
        } else {
          MoveOneClusterFile(image, c.fatBits, "LATE    BIN", first + 4);
        }
        kit.path = work.path() + "/volume.img";
        std::ofstream out(kit.path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
      }
      const BothOutcomes both = RecoverWithBothScans(kit, c);
      EXPECT_EQ(both.aroundLive, 1u) << "laid around clusters in use";
      EXPECT_EQ(both.pastUnheld, plan.edit == Edit::kOrphanChain ? 1u : 0u);
      EXPECT_EQ(both.pastLater, plan.edit == Edit::kLateOnLastCluster ? 1u : 0u);
      for (const auto* outcome : {&both.deletedScan, &both.completeSearch}) {
        auto found = outcome->find(plan.path);
        ASSERT_NE(found, outcome->end()) << plan.path;
        EXPECT_EQ(found->second.state, plan.state);
        if (plan.state == RecoveredState::kPartial) {
          EXPECT_EQ(found->second.missing, 5 * c.sectorSize - 40 - plan.keptClusters * c.sectorSize)
              << "the clusters before the cut are its own";
        }
      }
    }
  }
}

}  // namespace
}  // namespace nvk::test::fat
