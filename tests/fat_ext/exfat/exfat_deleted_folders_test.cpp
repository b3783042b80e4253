// Deleted exFAT folders as the exfat-fuse driver leaves them, read back through the program's own
// roads (the deleted-file scan's controller, the complete scan's controller with the evaluation)
// and recovered: every deleted file whose bytes are still there comes back under its own folder,
// byte-exact.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "model/recover/RecoverJob.h"
#include "storage/DiskDevice.h"
#include "tests/fat_ext/exfat/ExfatTestSupport.h"
#include "tests/fixtures/ScopedTz.h"
#include "tests/model/scan/WholeDiskScanSupport.h"

namespace nvk::test::exfat {
namespace {

// What became of a volume's deleted files, each by its own path.
struct DeletedTally {
  size_t originals = 0;  // deleted files of the manifest with bytes
  size_t exact = 0;      // done, byte-exact
  size_t wrong = 0;      // done with other bytes
  size_t partial = 0;
  size_t dropped = 0;  // not recovered under their own path
  std::vector<std::string> faults;
  std::string Text() const {
    return "originals " + std::to_string(originals) + " exact " + std::to_string(exact) +
           " wrong " + std::to_string(wrong) + " partial " + std::to_string(partial) + " dropped " +
           std::to_string(dropped);
  }
};

// What the volume itself left of its deleted files: their entries and their bytes.
struct VolumeTruth {
  const Manifest* manifest = nullptr;
  std::set<std::string> absent;       // entry sets reused by later entries: nothing to list
  std::set<std::string> overwritten;  // clusters taken by later files: bytes not all there
};

DeletedTally Recover(IStorageDevice* device, CFileNode* root, const VolumeTruth& truth) {
  const Manifest& manifest = *truth.manifest;
  const std::set<std::string>& overwritten = truth.overwritten;
  DeletedTally out;
  wholedisk::SelectAll(root);
  const auto recovered = RecoverSelected(device, root);
  const std::map<std::string, const RecoveredFileReport*> byPath = recovered->ByPath();
  // The last deletion of a path is the one whose bytes may still be there.
  std::map<std::string, const ManifestEntry*> deleted;
  for (const ManifestEntry& e : manifest.entries) {
    if (e.deleted && !e.directory && e.size != 0 && truth.absent.count(e.path) == 0)
      deleted[e.path] = &e;
  }
  for (const auto& [path, e] : deleted) {
    ++out.originals;
    auto it = byPath.find(path);
    if (it == byPath.end()) {
      ++out.dropped;
      if (overwritten.count(path) == 0)
        out.faults.push_back(path + ": not recovered under its folder");
      continue;
    }
    const RecoveredFileReport& r = *it->second;
    if (r.state == RecoveredState::kDone) {
      if (Sha256File(r.path) == e->sha256) {
        ++out.exact;
      } else {
        ++out.wrong;
        out.faults.push_back(path + ": done with other bytes");
      }
    } else {
      ++out.partial;
      if (overwritten.count(path) == 0) out.faults.push_back(path + ": partial (" + r.reason + ")");
    }
  }
  return out;
}

// Whether the deleted file's name entries are still on the volume: the driver hands a deleted
// entry set's slots to the folder's next entries.
bool NameStillThere(const std::vector<uint8_t>& image, const std::string& path) {
  const std::u16string name = nvk::utf::Utf8ToUtf16(path.substr(path.rfind('/') + 1));
  std::vector<std::string> entries;
  // The first name entry alone: a set may straddle two clusters that do not follow each other.
  for (size_t at = 0; at < std::min<size_t>(name.size(), 15); at += 15) {
    std::string e(32, '\0');
    e[0] = static_cast<char>(0x41);
    for (size_t u = 0; u < 15 && at + u < name.size(); ++u) {
      e[2 + 2 * u] = static_cast<char>(name[at + u] & 0xFF);
      e[3 + 2 * u] = static_cast<char>(name[at + u] >> 8);
    }
    entries.push_back(e);
  }
  for (size_t at = 0; at + 32 * entries.size() <= image.size(); at += 32) {
    bool all = true;
    for (size_t k = 0; k < entries.size() && all; ++k)
      all = std::memcmp(image.data() + at + 32 * k, entries[k].data(), 32) == 0;
    if (all) return true;
  }
  return false;
}

// Deleted files whose clusters a file written later took (live or deleted since), or may have
// taken: their bytes need not all be there.
std::set<std::string> OverwrittenFiles(const KitImage& kit) {
  const std::vector<ExfatSetDump> sets = DumpExfatSets(kit.path);
  std::map<std::string, size_t> order;  // creation order of the manifest's last entry per path
  for (size_t i = 0; i < kit.manifest.entries.size(); ++i) order[kit.manifest.entries[i].path] = i;
  std::set<std::string> out;
  for (const ExfatSetDump& s : sets) {
    if (s.inUse || s.directory || s.dataLength == 0) continue;
    // A chain the driver zeroed tells only the first cluster: where the rest lay, and whether a
    // later file took it, the dump cannot say.
    if (!s.noFatChain && s.clusters.size() == 1 && s.dataLength > s.clusters.size() * 512)
      out.insert(s.path);
    for (const ExfatSetDump& t : sets) {
      if (&t == &s || t.directory || order[t.path] <= order[s.path]) continue;
      bool shared = false;
      for (uint32_t c : s.clusters)
        shared = shared || std::find(t.clusters.begin(), t.clusters.end(), c) != t.clusters.end();
      if (shared) out.insert(s.path);
    }
  }
  return out;
}

DeletedTally QuickTally(const KitImage& kit, uint32_t sectorSize, const VolumeTruth& truth) {
  ScopedTz tz("UTC");
  CDiskDevice device(kit.path, sectorSize);
  EXPECT_TRUE(device.IsOpen());
  auto scan = fat::RunDeletedScan(&device, kFsEXFAT);
  EXPECT_EQ(scan->result, 0u);
  if (scan->tree.roots.size() != 1) return {};
  return Recover(&device, *scan->tree.roots.begin(), truth);
}

DeletedTally CompleteTally(const KitImage& kit, uint32_t sectorSize, const VolumeTruth& truth) {
  ScopedTz tz("UTC");
  wholedisk::WholeDiskScan scan(kit.path, sectorSize);
  EXPECT_EQ(scan.rc, 0u);
  CFileNode* root = scan.RootWithin(kFsEXFAT, 0, uint64_t{1} << 62);
  if (root == nullptr) {
    ADD_FAILURE() << scan.Report();
    return {};
  }
  return Recover(scan.device, root, truth);
}

std::string LongGoneName(int i) {
  return "/gone/file_number_" + std::to_string(i) + "_of_the_folder.dat";
}

Content GoneContent(uint32_t cluster) {
  Content c;
  c.File("/chain/x.bin", "").File("/chain/y.bin", "");
  for (int turn = 0; turn < 5; ++turn) {
    c.Append("/chain/x.bin", SeededBytes(600 + turn, 512 * 1024 + 3));
    c.Append("/chain/y.bin", SeededBytes(610 + turn, 64 * 1024 + 1));
  }
  c.File("/chain/keep", "k");
  c.Dir("/frag");
  for (int i = 0; i < 12; ++i) {
    c.File("/frag/a" + std::to_string(i),
           SeededBytes(200 + i, (i % 3 + 1) * cluster + 100 * i + 7));
  }
  for (int i = 1; i < 12; i += 2) c.Delete("/frag/a" + std::to_string(i));
  for (int j = 0; j < 4; ++j)
    c.File("/frag/b" + std::to_string(j), SeededBytes(300 + j, 5 * cluster + 33 * j));
  c.File("/frag/keep", "k");
  c.Dir("/gone");
  for (int i = 1; i <= 60; ++i) c.File(LongGoneName(i), SeededBytes(400 + i, 3000 + 97 * i));
  c.Delete("/frag/b1");
  c.File("/late/l1.bin", SeededBytes(700, 40 * cluster + 5));
  c.File("/after.txt", "after");
  c.Delete("/frag/b3");
  c.Delete("/gone");
  c.Delete("/chain/x.bin");
  return c;
}

Content TreeContent(int files) {
  Content c;
  const std::string levels[] = {"/tree",          "/tree/l1",          "/tree/l1/l2",
                                "/tree/l1/l2/l3", "/tree/l1/l2/l3/l4", "/tree/l1/l2/l3/l4/l5"};
  c.Dir("/tree/l1/l2/l3/l4/l5").Dir("/tree/side").Dir("/tree/l1/side2");
  for (int i = 0; i < files; ++i) {
    const std::string folder = i % 8 == 6   ? "/tree/side"
                               : i % 8 == 7 ? "/tree/l1/side2"
                                            : levels[i % 6];
    c.File(folder + "/file " + std::to_string(i) + " with a longer name.bin",
           SeededBytes(1000 + i, 500 + 137 * (i % 50)));
  }
  c.File("/keep.txt", "keep");
  c.Delete("/tree");
  return c;
}

// The same tree filled folder by folder, as a copy of a tree is written.
Content SequentialTreeContent(int files) {
  Content c;
  const std::string folders[] = {"/tree",          "/tree/l1",          "/tree/l1/l2",
                                 "/tree/l1/l2/l3", "/tree/l1/l2/l3/l4", "/tree/l1/l2/l3/l4/l5",
                                 "/tree/side",     "/tree/l1/side2"};
  for (int k = 0; k < 8; ++k) {
    c.Dir(folders[k]);
    for (int i = k; i < files; i += 8) {
      c.File(folders[k] + "/file " + std::to_string(i) + " with a longer name.bin",
             SeededBytes(1000 + i, 500 + 137 * (i % 50)));
    }
  }
  c.File("/keep.txt", "keep");
  c.Delete("/tree");
  return c;
}

// A folder, two folders in it and one in the first of those, filled in turns with files of one or
// two clusters and removed together: each folder grows once a set no longer fits, and each one's
// later clusters lie among the others' and their files'.
Content FoldersInTurnsContent(int files) {
  Content c;
  const std::string folders[] = {"/part", "/part/level 01 folder", "/part/level 02 folder",
                                 "/part/level 01 folder/level 03 folder"};
  c.Dir(folders[1]).Dir(folders[2]).Dir(folders[3]);
  for (int i = 0; i < files; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "/%04d a rather long file name.bin", i);
    c.File(folders[i % 4] + name, SeededBytes(2000 + i, 300 + (i * 2731) % 7600));
  }
  c.File("/keep.txt", "keep");
  c.Delete("/part");
  return c;
}

// Five folders on consecutive clusters (the first holding two of them, each of those one more)
// filled in turns and removed together, as a deep tree is copied a file per folder at a time.
// With one sector to a cluster, a folder's cluster that opens with the rest of a set cut at its
// cluster before is read with that set's head joined to it after the sets of the cluster: the set
// written first in the cluster, which is no clue to where the folder grew next.
Content FiveFoldersInTurnsContent(int files) {
  Content c;
  const std::string folders[] = {"/part", "/part/level 01 folder", "/part/level 02 folder",
                                 "/part/level 02 folder/level 03 folder",
                                 "/part/level 02 folder/level 03 folder/level 04 folder"};
  const char* ext[] = {"doc", "txt", "bin", "dat", "jpg"};
  c.Dir(folders[1]).Dir(folders[4]);
  for (int i = 0; i < files; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "/%04d a rather long file name.%s", i, ext[i % 5]);
    c.File(folders[i % 5] + name, SeededBytes(3000 + i, 100 + (i * 2731) % 7900));
  }
  c.File("/keep.txt", "keep");
  c.Delete("/part");
  return c;
}

struct Recipe {
  const char* name;
  uint32_t sectorSize;
  uint32_t cluster;
  int kind;  // 0: the folder of 60 files among untidy ones; 1: the tree filled in turns; 2: folder
             // by folder; 3: four folders filled in turns; 4: five folders filled in turns
  bool completeWhole;  // the complete scan puts every file in its folder too
};

void PrintTo(const Recipe& r, std::ostream* os) { *os << r.name; }

KitImage RecipeVolume(const Recipe& r) {
  ExfatOptions o;
  o.sizeBytes = 32 * kMiB;
  o.label = "GONE";
  o.extraArgs = {"-c", std::to_string(r.cluster)};
  o.sectorSize = r.sectorSize;
  return MakeExfat(o, r.kind == 0   ? GoneContent(r.cluster)
                      : r.kind == 1 ? TreeContent(400)
                      : r.kind == 2 ? SequentialTreeContent(400)
                      : r.kind == 3 ? FoldersInTurnsContent(240)
                                    : FiveFoldersInTurnsContent(280));
}

VolumeTruth TruthOf(const KitImage& kit) {
  VolumeTruth truth;
  truth.manifest = &kit.manifest;
  truth.overwritten = OverwrittenFiles(kit);
  const std::vector<uint8_t> image = fat::ReadImage(kit.path);
  for (const ManifestEntry& e : kit.manifest.entries) {
    if (e.deleted && !e.directory && !NameStillThere(image, e.path)) truth.absent.insert(e.path);
  }
  return truth;
}

// A deleted folder's chain is gone and it shrank to its first cluster: its later clusters lie
// after free clusters that hold other things (its own files' data, other deleted folders'
// entries). Both scans read every deleted folder on to its true end and give back each file
// under its own folder; none is ever done with another file's bytes.
class ExfatDeletedFolders : public ::testing::TestWithParam<Recipe> {};

TEST_P(ExfatDeletedFolders, EveryFileComesBackUnderItsFolder) {
  const Recipe& r = GetParam();
  const KitImage kit = RecipeVolume(r);
  const VolumeTruth truth = TruthOf(kit);
  const DeletedTally quick = QuickTally(kit, r.sectorSize, truth);
  SCOPED_TRACE("deleted-file scan: " + quick.Text());
  EXPECT_GT(quick.originals, 60u);
  EXPECT_GE(quick.exact + truth.overwritten.size(), quick.originals);
  for (const std::string& f : quick.faults) ADD_FAILURE() << "deleted-file scan: " << f;
  const DeletedTally complete = CompleteTally(kit, r.sectorSize, truth);
  SCOPED_TRACE("complete scan: " + complete.Text());
  EXPECT_EQ(complete.wrong, 0u);
  if (r.completeWhole) {
    EXPECT_GE(complete.exact + truth.overwritten.size(), complete.originals);
    for (const std::string& f : complete.faults) ADD_FAILURE() << "complete scan: " << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ExfatDeletedFolders,
                         ::testing::Values(Recipe{"Gone4096", 4096, 4096, 0, true},
                                           Recipe{"TreeInTurns4096", 4096, 4096, 1, false},
                                           Recipe{"TreeInTurns512", 512, 4096, 1, false},
                                           Recipe{"TreeByFolder4096", 4096, 4096, 2, true},
                                           Recipe{"TreeByFolder512", 512, 4096, 2, true},
                                           Recipe{"TreeByFolderCluster512", 512, 512, 2, false},
                                           Recipe{"FoldersInTurns4096", 512, 4096, 3, true},
                                           Recipe{"FiveFoldersInTurns4096", 4096, 4096, 4, true}),
                         [](const ::testing::TestParamInfo<Recipe>& i) {
                           return std::string(i.param.name);
                         });

// Files written over older deleted files' clusters and deleted in turn: both sets claim the same
// clusters, and the deleted folder's own clusters lie over an older file's. With the older files'
// times put back, the later-written files keep the clusters and come back exact; written in the
// same second, nothing tells whose the clusters are, and they go to neither. An older file is
// never done with a later file's or folder's bytes.
TEST(ExfatContestedClusters, TheLaterWrittenFilesKeepThem) {
  for (const bool olderTimes : {true, false}) {
    SCOPED_TRACE(olderTimes ? "older files dated back" : "all written at once");
    Content c;
    c.Dir("/old");
    for (int i = 1; i <= 60; ++i)
      c.File("/old/old file " + std::to_string(i) + ".bin", SeededBytes(800 + i, 3000 + 97 * i));
    // Written last, it keeps the folder from shrinking when the files go.
    c.File("/old/zz keep", "k");
    for (int i = 1; olderTimes && i <= 60; ++i)
      c.Time("/old/old file " + std::to_string(i) + ".bin", 1500000000 + i);
    for (int i = 1; i <= 60; ++i) c.Delete("/old/old file " + std::to_string(i) + ".bin");
    c.Dir("/gone");
    for (int i = 1; i <= 60; ++i)
      c.File("/gone/new file " + std::to_string(i) + ".bin", SeededBytes(900 + i, 2500 + 113 * i));
    c.Delete("/gone");
    ExfatOptions o;
    o.sizeBytes = 32 * kMiB;
    o.label = "CONTEST";
    o.extraArgs = {"-c", "4096"};
    o.sectorSize = 4096;
    const KitImage kit = MakeExfat(o, c);
    const VolumeTruth truth = TruthOf(kit);
    size_t olderOverwritten = 0;
    for (const std::string& path : truth.overwritten)
      olderOverwritten += path.rfind("/old/", 0) == 0 ? 1 : 0;
    ASSERT_GE(olderOverwritten, 30u) << "the new files were written over the old ones' clusters";
    for (const bool complete : {false, true}) {
      const DeletedTally t =
          complete ? CompleteTally(kit, 4096, truth) : QuickTally(kit, 4096, truth);
      SCOPED_TRACE(std::string(complete ? "complete scan: " : "deleted-file scan: ") + t.Text());
      EXPECT_EQ(t.originals, 120u);
      EXPECT_EQ(t.dropped, 0u);
      EXPECT_EQ(t.wrong, 0u);
      for (const std::string& f : t.faults) {
        if (f.find("other bytes") != std::string::npos) ADD_FAILURE() << f;
      }
      // With the times apart, the later files keep what they were written over.
      if (olderTimes) {
        EXPECT_GE(t.exact, 55u);
      }
    }
  }
}

}  // namespace
}  // namespace nvk::test::exfat
