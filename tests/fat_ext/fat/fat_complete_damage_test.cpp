// The FAT complete search's rebuild over damaged kit volumes: folders whose first cluster is
// gone, whose ".." points nowhere, whose chain is broken or freed by deletion, and a FAT16 volume
// without its boot sector at the end of its disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATDirEntry.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoverJob.h"
#include "platform/Log.h"
#include "tests/fat_ext/fat/FatCompleteSupport.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/ParamName.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/VolumeKit.h"

namespace nvk::test {
namespace {

void FdCollect(CFileNode* node, const std::string& path, std::map<std::string, CFileNode*>* out) {
  node->SetSelectState(kSelected);
  for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    const char* name = c->GetProperties() != nullptr ? c->GetProperties()->GetName() : "";
    const std::string p = path + "/" + (name != nullptr ? name : "");
    (*out)[p] = c;
    FdCollect(c, p, out);
  }
}

std::string FdListing(const std::map<std::string, CFileNode*>& paths) {
  std::string out;
  for (const auto& [p, n] : paths) out += p + "\n";
  return out;
}

// The tree under a scan's root, every node selected, listed by path and recovered into a folder
// of its own.
struct FdRecovered {
  std::map<std::string, CFileNode*> paths;
  TempDir out;
  std::string folder;  // where the recovered tree's paths begin
};

void FdRecover(CFileNode* root, IStorageDevice* device, FdRecovered* r) {
  FdCollect(root, "", &r->paths);
  CRecoverJob job;
  char folder[4096] = {};
  ASSERT_EQ(job.RecoverFolder(nullptr, device, root, r->out.path().c_str(), folder, sizeof folder),
            0);
  r->folder = folder;
}

// Every live file and folder of the volume listed at its shown path and not marked deleted, each
// file recovered with its own bytes; how many files were checked.
size_t FdExpectLiveWhole(const KitImage& volume, FdRecovered& r) {
  size_t checked = 0;
  for (const ManifestEntry* e : volume.manifest.Live()) {
    const std::string shown = fat::ShownPath(volume.manifest, e->path);
    EXPECT_TRUE(r.paths.count(shown)) << shown;
    if (r.paths.count(shown) == 0) continue;
    EXPECT_EQ(r.paths[shown]->GetProperties()->GetState() & kStateDeleted, 0) << shown;
    if (e->directory) continue;
    EXPECT_EQ(Sha256File(r.folder + shown), e->sha256) << shown;
    ++checked;
  }
  return checked;
}

// ---- a FAT32 volume with a folder of many long names ----

std::string FdManyName(int i) { return "A fairly long file name number " + std::to_string(i) + ".txt"; }
std::string FdGoneName(int i) { return "Another long file name " + std::to_string(i) + ".dat"; }

const KitImage& FdVolume() {
  static const KitImage kit = [] {
    FatOptions o;
    o.fatBits = 32;
    o.sizeBytes = 40 * 1000 * 1000;
    o.sectorsPerCluster = 1;
    o.label = "DAMAGE";
    Content c;
    for (int i = 0; i < 30; ++i) c.File("/many/" + FdManyName(i), TextBytes(300 + i, 700));
    c.File("/keep/sub/inner one.txt", TextBytes(400, 1500)).File("/keep/sub/inner two.txt", TextBytes(401, 600));
    c.File("/keep/top.txt", TextBytes(402, 100));
    for (int i = 0; i < 30; ++i) c.File("/gone30/" + FdGoneName(i), TextBytes(500 + i, 300));
    c.Delete("/gone30");
    return MakeFat(o, c);
  }();
  return kit;
}

struct FdGeometry {
  uint64_t origin = 0;
  uint64_t fatStart = 0;
  uint32_t perFat = 0;
};

FdGeometry FdGeometryOf(const std::string& image) {
  const std::string dbr = ReadFileBytes(image, 0, 512);
  const CFATBootSector boot(reinterpret_cast<const uint8_t*>(dbr.data()), 512);
  FdGeometry g;
  g.fatStart = boot.GetReservedSectors();
  g.perFat = boot.GetSectorsPerFAT();
  g.origin = g.fatStart + uint64_t{boot.GetNumberOfFATs()} * g.perFat;
  return g;
}

// The first cluster of the entry with the 11-byte short name in the cluster's sector (-s 1).
uint32_t FdFindEntry(const std::string& image, uint64_t sector, const char* name11, bool deleted = false) {
  const std::string bytes = ReadFileBytes(image, sector * 512, 512);
  for (size_t o = 0; o + 32 <= bytes.size(); o += 32) {
    const auto* e = reinterpret_cast<const uint8_t*>(bytes.data() + o);
    if (e[11] == 0x0F) continue;
    if (deleted ? (e[0] == 0xE5 && std::memcmp(e + 1, name11 + 1, 10) == 0) : std::memcmp(e, name11, 11) == 0) {
      return CFATDirEntry(e).GetFirstCluster();
    }
  }
  return 0;
}

std::string FdLe32(uint32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}

struct FdCase {
  const char* name;
  // Patches the copy; returns nothing.
  void (*patch)(const std::string& copy, const FdGeometry& g, uint32_t many, uint32_t keep, uint32_t sub);
  // Checks the rebuilt tree.
  void (*check)(const std::map<std::string, CFileNode*>& paths);
};

// Files in the placeholders under "Lost Folders" named with the prefix, or with the 8.3 name
// (shortTail from its second character on, so that a deleted entry's '#' matches too) when their
// long name began in the cluster before.
int FdFilesUnderLost(const std::map<std::string, CFileNode*>& paths, const std::string& prefix,
                     const std::string& shortTail) {
  int n = 0;
  for (const auto& [p, node] : paths) {
    const size_t at = p.rfind('/') + 1;
    const bool named = p.compare(at, prefix.size(), prefix) == 0 ||
                       (p.compare(at + 1, shortTail.size(), shortTail) == 0 && p.find('~', at) != std::string::npos);
    if (p.rfind("/Lost Folders/DIR", 0) == 0 && node->GetFirstChild() == nullptr && named &&
        (node->GetProperties()->GetAttributes() & kAttrDirectory) == 0) {
      ++n;
    }
  }
  return n;
}

std::set<std::string> FdNamesUnderLost(const std::map<std::string, CFileNode*>& paths) {
  std::set<std::string> out;
  for (const auto& [p, n] : paths) {
    if (p.rfind("/Lost Folders/DIR", 0) != 0) continue;
    out.insert(p.substr(p.rfind('/') + 1));
  }
  return out;
}

const FdCase kFdCases[] = {
    {"first cluster of a folder zeroed",
     [](const std::string& copy, const FdGeometry& g, uint32_t, uint32_t keep, uint32_t) {
       PatchFile(copy, (g.origin + keep - 2) * 512, std::string(512, '\0'));
     },
     [](const std::map<std::string, CFileNode*>& paths) {
       // The subfolder is found by its own first cluster and hangs under its parent by "..".
       bool found = false;
       for (const auto& [p, n] : paths) {
         if (p.rfind("/keep/DIR", 0) == 0 && p.size() > 20 && p.substr(p.rfind('/') + 1) == "inner one.txt") found = true;
       }
       EXPECT_TRUE(found);
       EXPECT_EQ(paths.count("/keep/top.txt"), 0u);
     }},
    {"a subfolder's .. names no folder",
     [](const std::string& copy, const FdGeometry& g, uint32_t, uint32_t keep, uint32_t sub) {
       PatchFile(copy, (g.origin + keep - 2) * 512, std::string(512, '\0'));
       const uint64_t at = (g.origin + sub - 2) * 512 + 32;
       PatchFile(copy, at + 20, std::string("\x0F\x00", 2));
       PatchFile(copy, at + 26, std::string("\x00\xFF", 2));
     },
     [](const std::map<std::string, CFileNode*>& paths) {
       const std::set<std::string> lost = FdNamesUnderLost(paths);
       EXPECT_TRUE(lost.count("inner one.txt"));
       EXPECT_TRUE(lost.count("inner two.txt"));
     }},
    {"a folder chain broken after its first cluster",
     [](const std::string& copy, const FdGeometry& g, uint32_t many, uint32_t, uint32_t) {
       for (uint32_t k = 0; k < 2; ++k) PatchFile(copy, (g.fatStart + k * g.perFat) * 512 + many * 4, FdLe32(0x0FFFFFFF));
     },
     [](const std::map<std::string, CFileNode*>& paths) {
       const std::set<std::string> lost = FdNamesUnderLost(paths);
       int inFolder = 0;
       int inLost = 0;
       for (int i = 0; i < 30; ++i) {
         if (paths.count("/many/" + FdManyName(i))) ++inFolder;
         else if (lost.count(FdManyName(i))) ++inLost;
       }
       EXPECT_GT(inFolder, 0);
       EXPECT_GT(inLost, 10);
       // Every file is somewhere: the folder's first cluster, or a lost cluster.
       EXPECT_EQ(inFolder + FdFilesUnderLost(paths, "A fairly", "FAIR"), 30);
     }},
    {"a deleted folder of 30 long names",
     [](const std::string&, const FdGeometry&, uint32_t, uint32_t, uint32_t) {},
     [](const std::map<std::string, CFileNode*>& paths) {
       // Deletion freed the folder's chain; its later clusters are the free ones after its first
       // that hold its entries, read on as its own.
       const std::set<std::string> lost = FdNamesUnderLost(paths);
       int inFolder = 0;
       int inLost = 0;
       for (int i = 0; i < 30; ++i) {
         if (paths.count("/#one30/" + FdGoneName(i))) ++inFolder;
         else if (lost.count(FdGoneName(i))) ++inLost;
       }
       EXPECT_EQ(inFolder, 30);
       EXPECT_EQ(inLost, 0);
       EXPECT_EQ(FdFilesUnderLost(paths, "Another", "NOTH"), 0);
     }},
};

class FatCompleteDamage : public ::testing::TestWithParam<FdCase> {};

TEST_P(FatCompleteDamage, RebuildPlacesWhatItFinds) {
  const FdCase& c = GetParam();
  const KitImage& base = FdVolume();
  const FdGeometry g = FdGeometryOf(base.path);
  const uint32_t many = FdFindEntry(base.path, g.origin, "MANY       ");
  const uint32_t keep = FdFindEntry(base.path, g.origin, "KEEP       ");
  ASSERT_GE(many, 3u);
  ASSERT_GE(keep, 3u);
  const uint32_t sub = FdFindEntry(base.path, g.origin + keep - 2, "SUB        ");
  ASSERT_GE(sub, 3u);
  const KitImage damaged =
      CachedImage(std::string("fat-complete-damage-") + c.name + ":" + base.path, [&](const std::string& out, Manifest& m) {
        const std::string copy = WritableCopy(base, out);
        c.patch(copy, g, many, keep, sub);
        m = base.manifest;
      });
  FcScan scan(damaged.path);
  ASSERT_EQ(scan.rc, 0u);
  CFileSystemNode* root = scan.RootAt(g.origin);
  ASSERT_NE(root, nullptr) << scan.KeptText();
  std::map<std::string, CFileNode*> paths;
  FdCollect(root, "", &paths);
  SCOPED_TRACE(FdListing(paths));
  EXPECT_TRUE(paths.count("/Lost Folders"));
  c.check(paths);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatCompleteDamage, ::testing::ValuesIn(kFdCases),
                         nvk::test::NameOfCase());

// ---- FAT16 without its boot sector, the last volume of its disk ----

TEST(FatCompleteDamageDisk, Fat16WithoutBootSectorIsRebuiltFromItsFolders) {
  FatOptions o;
  o.fatBits = 16;
  o.sizeBytes = 40960 * 1024ull;
  o.label = "SIXTEEN";
  const KitImage volume = MakeFat(o, StandardFatContent(o));
  DiskOptions d;
  d.sizeBytes = 2048 * 512 + o.sizeBytes;
  d.sfdiskScript = "label: dos\nstart=2048, type=6\n";
  d.volumes = {{2048, volume.path}};
  const KitImage plain = MakeDisk(d);
  const KitImage disk = CachedImage("fat16-bootless:" + plain.path, [&plain](const std::string& out, Manifest&) {
    const std::string copy = WritableCopy(plain, out);
    PatchFile(copy, 0, std::string(512, '\0'));
    PatchFile(copy, 2048 * 512, std::string(512, '\0'));
  });
  const std::string dbr = ReadFileBytes(volume.path, 0, 512);
  const CFATBootSector boot(reinterpret_cast<const uint8_t*>(dbr.data()), 512);
  const uint64_t origin = 2048 + boot.GetReservedSectors() + 2ull * boot.GetSectorsPerFAT() +
                          boot.GetRootEntryCount() * 32ull / 512;
  const uint32_t spc = boot.GetSectorsPerCluster();

  FcScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  ASSERT_EQ(scan.recording.kept.size(), 1u);
  const FcRow& row = scan.recording.kept.front();
  EXPECT_EQ(row.type, 1u);
  EXPECT_EQ(row.origin, origin);
  EXPECT_EQ(row.spc, spc);
  // Both FAT copies are found below the data area the folders put at origin, and agree: the
  // volume's geometry comes from them, its start (sector 0 is gone with its table) from the 1 MiB
  // boundary below the first FAT, its size from the FAT's entry count.
  EXPECT_EQ(row.flags,
            uint32_t{kFatFlagFolder | kFatFlagFatsLocated | kFatFlagFirstFat |
                     kFatFlagFirstFatTrusted | kFatFlagSecondFat | kFatFlagSecondFatTrusted});
  EXPECT_EQ(row.start, 2048u);
  EXPECT_GE(row.totalSectors, boot.GetTotalSectors());
  EXPECT_GE(row.confirmations, 1u);

  CFileSystemNode* root = scan.RootAt(origin);
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->GetProperties()->GetName(), "FAT16");
  FdRecovered rec;
  ASSERT_NO_FATAL_FAILURE(FdRecover(root, &scan.device, &rec));
  SCOPED_TRACE(FdListing(rec.paths));
  EXPECT_TRUE(rec.paths.count("/Lost Folders"));
  for (const ManifestEntry& e : volume.manifest.entries) {
    const std::string shown = fat::ShownPath(volume.manifest, e.path);
    if (rec.paths.count(shown) == 0 && e.Is("overwritten")) continue;
    ASSERT_TRUE(rec.paths.count(shown)) << shown;
    EXPECT_EQ((rec.paths[shown]->GetProperties()->GetState() & kStateDeleted) != 0, e.deleted)
        << shown;
  }
  // The FAT is known: fragmented files follow their chains.
  for (const ManifestEntry& e : volume.manifest.entries) {
    if (e.directory || e.Is("overwritten")) continue;
    const std::string shown = fat::ShownPath(volume.manifest, e.path);
    EXPECT_EQ(Sha256File(rec.folder + shown), e.sha256) << shown;
  }
}

// ---- one folder at cluster 2, one-sector clusters, no partition table, boot sector wiped ----

// The folder's "." names cluster 2, so it puts the data area at its own sector for every cluster
// size, and without a partition entry no size is ruled out by the volume's room: the FAT chain of
// the one file (cluster 3 on, six sectors long) is all that tells the sizes apart. The table must
// be read as the kind it is at every size tried: a FAT16's 64-sector table read as a FAT12's
// (the room at eight sectors per cluster counts under 4085 clusters) makes FAT16 entry 2's end
// mark read as that of entry 3, and the file fits one large cluster as well.
struct OneFolderCase {
  const char* name;
  int fatBits;
  uint64_t sizeBytes;
  uint32_t sectorsPerFat;  // as mkfs.fat sizes it
};

const OneFolderCase kOneFolderCases[] = {
    {"FAT16 of 8 MiB", 16, 8 * kMiB, 64},
    // The largest FAT a FAT12 of 512-byte sectors has.
    {"FAT12 of 2 MiB", 12, 2 * kMiB, 12},
};

class FatOneFolderNoTable : public ::testing::TestWithParam<OneFolderCase> {};

TEST_P(FatOneFolderNoTable, FoundAtItsClusterSizeWithItsFileWhole) {
  const OneFolderCase& w = GetParam();
  FatOptions o;
  o.fatBits = w.fatBits;
  o.sizeBytes = w.sizeBytes;
  o.sectorsPerCluster = 1;
  o.label = "ONEFOLDER";
  Content content;
  content.File("/part0/notes.txt", TextBytes(7950, 2866));
  const KitImage volume = MakeFat(o, content);
  const std::string dbr = ReadFileBytes(volume.path, 0, 512);
  const CFATBootSector boot(reinterpret_cast<const uint8_t*>(dbr.data()), 512);
  ASSERT_EQ(boot.GetSectorsPerCluster(), 1u);
  ASSERT_EQ(boot.GetSectorsPerFAT(), w.sectorsPerFat);
  const uint64_t origin = 2048 + boot.GetReservedSectors() + 2ull * boot.GetSectorsPerFAT() +
                          boot.GetRootEntryCount() * 32ull / 512;

  DiskOptions d;
  d.sizeBytes = 2048 * 512 + o.sizeBytes;
  d.volumes = {{2048, volume.path}};
  const KitImage plain = MakeDisk(d);
  const KitImage disk =
      CachedImage(std::string("fat-one-folder-no-table ") + w.name + ":" + plain.path,
                  [&](const std::string& out, Manifest&) {
                    const std::string copy = WritableCopy(plain, out);
                    PatchFile(copy, 2048 * 512, std::string(512, '\0'));
                  });

  FcScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  ASSERT_EQ(scan.recording.kept.size(), 1u);
  const FcRow& row = scan.recording.kept.front();
  EXPECT_EQ(row.type, static_cast<uint32_t>(w.fatBits == 12 ? 0 : 1));
  EXPECT_EQ(row.start, 2048u);
  EXPECT_EQ(row.origin, origin);
  EXPECT_EQ(row.spc, 1u);
  EXPECT_NE(row.flags & kFatFlagFatsLocated, 0u);

  CFileSystemNode* root = scan.RootAt(origin);
  ASSERT_NE(root, nullptr);
  FdRecovered rec;
  ASSERT_NO_FATAL_FAILURE(FdRecover(root, &scan.device, &rec));
  SCOPED_TRACE(FdListing(rec.paths));
  EXPECT_EQ(FdExpectLiveWhole(volume, rec), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatOneFolderNoTable, ::testing::ValuesIn(kOneFolderCases),
                         nvk::test::NameOfCase());

// ---- a volume over the whole disk from its sector 0, no table, boot sector wiped ----

// mkfs.fat grows the reserved sectors so that the data area lies a whole number of clusters from
// the volume's start: a FAT12 of 5 MiB and four-sector clusters has its FATs at sector 4, not 1.
// Rebuilt from its folders and FAT copies, the volume begins at the disk's sector 0, where the
// data area is cluster-aligned; the usual single reserved sector put it at sector 3, three sectors
// late. A sector 0 that still ends in the boot signature belongs to something else (an MBR with
// no entries left), and the volume keeps the usual count there.
struct WholeDiskCase {
  const char* name;
  int fatBits;
  uint64_t sizeBytes;
  uint32_t sectorsPerCluster;
  bool signedSectorZero;
};

const WholeDiskCase kWholeDiskCases[] = {
    {"FAT12 of 5 MiB, 4-sector clusters", 12, 5 * kMiB, 4, false},
    {"FAT12 of 5 MiB, 8-sector clusters", 12, 5 * kMiB, 8, false},
    {"FAT16 of 24 MiB, 4-sector clusters", 16, 24 * kMiB, 4, false},
    {"FAT12 under a signed sector 0", 12, 5 * kMiB, 4, true},
};

class FatWholeDiskNoTable : public ::testing::TestWithParam<WholeDiskCase> {};

TEST_P(FatWholeDiskNoTable, BeginsAtTheDisksStartWhereItsDataAreaAligns) {
  const WholeDiskCase& w = GetParam();
  FatOptions o;
  o.fatBits = w.fatBits;
  o.sizeBytes = w.sizeBytes;
  o.sectorsPerCluster = w.sectorsPerCluster;
  o.label = "WHOLEDISK";
  Content content;
  content.File("/part0/notes.txt", TextBytes(220, 215933));
  content.File("/part1/one.bin", TextBytes(16, 100000));
  const KitImage volume = MakeFat(o, content);
  const std::string dbr = ReadFileBytes(volume.path, 0, 512);
  const CFATBootSector boot(reinterpret_cast<const uint8_t*>(dbr.data()), 512);
  const uint64_t reserved = boot.GetReservedSectors();
  ASSERT_GT(reserved, 1u);
  const uint64_t origin =
      reserved + 2ull * boot.GetSectorsPerFAT() + boot.GetRootEntryCount() * 32ull / 512;
  ASSERT_EQ(origin % w.sectorsPerCluster, 0u);

  DiskOptions d;
  d.sizeBytes = o.sizeBytes + 2 * kMiB;
  d.volumes = {{0, volume.path}};
  const KitImage plain = MakeDisk(d);
  const KitImage disk =
      CachedImage(std::string("fat-whole-disk-no-table ") + w.name + ":" + plain.path,
                  [&](const std::string& out, Manifest&) {
                    const std::string copy = WritableCopy(plain, out);
                    std::string zero(512, '\0');
                    if (w.signedSectorZero) zero.replace(510, 2, "\x55\xAA");
                    PatchFile(copy, 0, zero);
                  });

  FcScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  ASSERT_EQ(scan.recording.kept.size(), 1u);
  const FcRow& row = scan.recording.kept.front();
  EXPECT_EQ(row.type, static_cast<uint32_t>(w.fatBits == 12 ? 0 : 1));
  EXPECT_EQ(row.origin, origin);
  EXPECT_EQ(row.spc, w.sectorsPerCluster);
  EXPECT_NE(row.flags & kFatFlagFatsLocated, 0u);
  EXPECT_EQ(row.start, w.signedSectorZero ? reserved - 1 : 0u);
  // The size comes from the FAT's entry count: never short of the volume's own.
  EXPECT_GE(row.start + row.totalSectors, boot.GetTotalSectors());

  CFileSystemNode* root = scan.RootAt(origin);
  ASSERT_NE(root, nullptr);
  FdRecovered rec;
  ASSERT_NO_FATAL_FAILURE(FdRecover(root, &scan.device, &rec));
  SCOPED_TRACE(FdListing(rec.paths));
  EXPECT_EQ(FdExpectLiveWhole(volume, rec), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatWholeDiskNoTable, ::testing::ValuesIn(kWholeDiskCases),
                         nvk::test::NameOfCase());

// A FAT12 with its boot sector wiped, in a partition the table lists, on a disk that goes on far
// past it; an older layout's folder left in its free clusters names a cluster past the
// partition's room. The partition's end leaves that entry out of what the FAT copies must
// reach: read as the volume's own, it asked for a FAT larger than the FAT12's at every cluster
// size the partition's room allows, and the volume was not found at all.
TEST(FatCompleteDamageDisk, AnOlderFoldersEntryPastThePartitionAsksNothingOfTheFats) {
  FatOptions o;
  o.fatBits = 12;
  o.sizeBytes = 3 * kMiB;
  o.label = "SMALL";
  Content content;
  content.File("/part0/first.txt", TextBytes(7960, 3000))
      .File("/part0/second.bin", SeededBytes(7961, 9000))
      .File("/part0/third.txt", TextBytes(7962, 700));
  const KitImage volume = MakeFat(o, content);
  const std::string dbr = ReadFileBytes(volume.path, 0, 512);
  const CFATBootSector boot(reinterpret_cast<const uint8_t*>(dbr.data()), 512);
  const uint64_t origin = 2048 + boot.GetReservedSectors() + 2ull * boot.GetSectorsPerFAT() +
                          boot.GetRootEntryCount() * 32ull / 512;
  const uint64_t partitionSectors = o.sizeBytes / 512;
  // The FAT12's copies count fewer clusters than the entry names.
  const uint32_t named = 2000;
  ASSERT_LT(boot.GetSectorsPerFAT() * 512ull * 2 / 3, named);

  DiskOptions d;
  d.sizeBytes = 2048 * 512 + o.sizeBytes + 16 * kMiB;
  d.sfdiskScript =
      "label: dos\nstart=2048, size=" + std::to_string(partitionSectors) + ", type=1\n";
  d.volumes = {{2048, volume.path}};
  const KitImage plain = MakeDisk(d);
  // An older folder's first sector: ".", "..", and a file whose first cluster is `named`.
  std::string older(512, '\0');
  auto entry = [&](size_t at, const char* name, uint8_t attr, uint32_t cluster, uint32_t size) {
    std::memcpy(older.data() + at, name, 11);
    older[at + 11] = static_cast<char>(attr);
    older[at + 26] = static_cast<char>(cluster & 0xFF);
    older[at + 27] = static_cast<char>(cluster >> 8);
    for (int i = 0; i < 4; ++i) older[at + 28 + i] = static_cast<char>(size >> (8 * i));
  };
  entry(0, ".          ", 0x10, 1990, 0);
  entry(32, "..         ", 0x10, 0, 0);
  entry(64, "OLDER   TXT", 0x20, named, 5000);
  const uint64_t lastSector = 2048 + partitionSectors - 1;
  const KitImage disk = CachedImage("fat12-older-entry-past-partition:" + plain.path,
                                    [&](const std::string& out, Manifest&) {
                                      const std::string copy = WritableCopy(plain, out);
                                      PatchFile(copy, 2048 * 512, std::string(512, '\0'));
                                      PatchFile(copy, lastSector * 512, older);
                                    });

  FcScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  CFileSystemNode* root = scan.RootAt(origin);
  ASSERT_NE(root, nullptr);
  FdRecovered rec;
  ASSERT_NO_FATAL_FAILURE(FdRecover(root, &scan.device, &rec));
  SCOPED_TRACE(FdListing(rec.paths));
  for (const char* path : {"/part0/first.txt", "/part0/second.bin", "/part0/third.txt"}) {
    ASSERT_TRUE(rec.paths.count(path)) << path;
    EXPECT_EQ(Sha256File(rec.folder + path), volume.manifest.Get(path).sha256) << path;
  }
}

// A deleted folder above cluster 0x10000 whose entry lost its high word: the scan finds its
// first cluster by its own ".", and the folder's name comes back from the entry.
TEST(FatCompleteDamageDisk, DeletedFolderThatLostItsHighWordKeepsItsNameAndContents) {
  FatOptions o;
  o.fatBits = 32;
  o.sizeBytes = 40 * 1000 * 1000;
  o.sectorsPerCluster = 1;
  Content c;
  // The folder lands a hundred clusters above 0x10000: its low word names a cluster of the filler.
  c.File("/filler.bin", std::string((0xFFFE + 100) * 512, '\0'));
  c.File("/High folder/first file.txt", TextBytes(600, 3000)).File("/High folder/second file.bin", TextBytes(601, 9000));
  c.Delete("/High folder");
  const KitImage base = MakeFat(o, c);
  const FdGeometry g = FdGeometryOf(base.path);
  // The folder's short entry in the root (cluster 2, one sector per cluster).
  const std::string root = ReadFileBytes(base.path, g.origin * 512, 512);
  size_t at = 0;
  for (size_t off = 0; off + 32 <= root.size(); off += 32) {
    const auto* e = reinterpret_cast<const uint8_t*>(root.data() + off);
    if (e[0] == 0xE5 && e[11] == 0x10) at = off;
  }
  ASSERT_NE(at, 0u);
  ASSERT_NE(CFATDirEntry(reinterpret_cast<const uint8_t*>(root.data() + at)).GetHighCluster(), 0u);
  const KitImage damaged = CachedImage("fat-complete-high-word:" + base.path, [&](const std::string& out, Manifest& m) {
    PatchFile(WritableCopy(base, out), g.origin * 512 + at + 20, std::string(2, '\0'));
    m = base.manifest;
  });
  FcScan scan(damaged.path);
  ASSERT_EQ(scan.rc, 0u);
  CFileSystemNode* rootNode = scan.RootAt(g.origin);
  ASSERT_NE(rootNode, nullptr) << scan.KeptText();
  FdRecovered rec;
  ASSERT_NO_FATAL_FAILURE(FdRecover(rootNode, &scan.device, &rec));
  SCOPED_TRACE(FdListing(rec.paths));
  for (const char* path : {"/High folder", "/High folder/first file.txt", "/High folder/second file.bin"}) {
    ASSERT_TRUE(rec.paths.count(path)) << path;
    EXPECT_NE(rec.paths[path]->GetProperties()->GetState() & kStateDeleted, 0) << path;
  }
  for (const char* path : {"/High folder/first file.txt", "/High folder/second file.bin"}) {
    EXPECT_EQ(Sha256File(rec.folder + path), base.manifest.Get(path).sha256) << path;
  }
}

// ---- the walker's chain cases on a FAT16 volume of 2 KiB clusters ----

std::string FdBigName(int i) { return "Entry with a rather long name " + std::to_string(i) + ".txt"; }

// /big gets files before and after the root's filler, so that its clusters lie apart and long
// names run across two reads; /loop and /twin are small folders for the patched cases, the two
// deleted folders at the end for the duplicate rule among deleted folders.
const KitImage& FdChainVolume() {
  static const KitImage kit = [] {
    FatOptions o;
    o.fatBits = 16;
    o.sizeBytes = 32 * kMiB;
    o.sectorsPerCluster = 4;
    o.label = "CHAINS";
    Content c;
    for (int i = 0; i < 15; ++i) c.File("/big/" + FdBigName(i), TextBytes(700 + i, 100));
    c.File("/between.bin", SeededBytes(710, 6000));
    for (int i = 15; i < 40; ++i) c.File("/big/" + FdBigName(i), TextBytes(700 + i, 100));
    c.File("/loop/in loop.txt", TextBytes(760, 100));
    c.File("/twin/in twin.txt", TextBytes(761, 100));
    c.File("/chain.bin", SeededBytes(762, 10000));
    c.File("/Older folder/in older.txt", TextBytes(763, 300));
    c.File("/Newer folder/in newer.txt", TextBytes(764, 300));
    c.Delete("/Older folder").Delete("/Newer folder");
    return MakeFat(o, c);
  }();
  return kit;
}

struct FdChainGeometry {
  uint64_t fatStart, perFat, rootStart, origin;
};

FdChainGeometry FdChainGeometryOf(const std::string& image) {
  const std::string dbr = ReadFileBytes(image, 0, 512);
  const CFATBootSector boot(reinterpret_cast<const uint8_t*>(dbr.data()), 512);
  FdChainGeometry g;
  g.fatStart = boot.GetReservedSectors();
  g.perFat = boot.GetSectorsPerFAT();
  g.rootStart = g.fatStart + 2 * g.perFat;
  g.origin = g.rootStart + boot.GetRootEntryCount() * 32ull / 512;
  return g;
}

uint32_t FdRootEntryCluster(const std::string& image, const FdChainGeometry& g, const char* name11, size_t* where) {
  const std::string root = ReadFileBytes(image, g.rootStart * 512, static_cast<size_t>(g.origin - g.rootStart) * 512);
  for (size_t o = 0; o + 32 <= root.size(); o += 32) {
    const auto* e = reinterpret_cast<const uint8_t*>(root.data() + o);
    if (e[11] != 0x0F && std::memcmp(e, name11, 11) == 0) {
      if (where != nullptr) *where = g.rootStart * 512 + o;
      return CFATDirEntry(e).GetFirstCluster();
    }
  }
  return 0;
}

// Where the root region's deleted folder entries lie (short entries, in the region's order).
std::vector<size_t> FdDeletedRootFolders(const std::string& image, const FdChainGeometry& g) {
  const std::string root = ReadFileBytes(image, g.rootStart * 512, static_cast<size_t>(g.origin - g.rootStart) * 512);
  std::vector<size_t> found;
  for (size_t o = 0; o + 32 <= root.size(); o += 32) {
    const auto* e = reinterpret_cast<const uint8_t*>(root.data() + o);
    if (e[0] == 0xE5 && e[11] != 0x0F && (e[11] & 0x10) != 0) found.push_back(g.rootStart * 512 + o);
  }
  return found;
}

// The two deleted folders claim the first one's cluster; the one whose entry is given (0 the
// first, 1 the second) is written a day later, none when -1. Both are given the first one's
// write time and date first: the tool made them a moment apart, sometimes in different 2-second
// ticks.
void FdDeletedTwins(const std::string& copy, const FdChainGeometry& g, const std::string& base, int later) {
  const std::vector<size_t> at = FdDeletedRootFolders(base, g);
  ASSERT_EQ(at.size(), 2u);
  PatchFile(copy, at[1] + 26, ReadFileBytes(base, at[0] + 26, 2));
  PatchFile(copy, at[1] + 22, ReadFileBytes(base, at[0] + 22, 4));
  if (later < 0) return;
  const std::string date = ReadFileBytes(base, at[later] + 24, 2);
  const uint16_t next = static_cast<uint16_t>((static_cast<uint8_t>(date[0]) | static_cast<uint8_t>(date[1]) << 8) + 1);
  std::string v(2, '\0');
  std::memcpy(v.data(), &next, 2);
  PatchFile(copy, at[later] + 24, v);
}

// The deleted folder that holds the first folder's file, and the other name's absence.
void FdExpectHolder(const std::map<std::string, CFileNode*>& paths, const std::string& kept, const std::string& gone) {
  ASSERT_TRUE(paths.count(kept + "/in older.txt"));
  EXPECT_NE(paths.at(kept)->GetProperties()->GetState() & kStateDeleted, 0);
  EXPECT_NE(paths.at(kept + "/in older.txt")->GetProperties()->GetState() & kStateDeleted, 0);
  EXPECT_EQ(paths.count(gone), 0u);
}

void FdSetFat16(const std::string& copy, const FdChainGeometry& g, uint32_t cluster, uint16_t value) {
  std::string v(2, '\0');
  std::memcpy(v.data(), &value, 2);
  for (uint64_t k = 0; k < 2; ++k) PatchFile(copy, (g.fatStart + k * g.perFat) * 512 + cluster * 2ull, v);
}

// How a file's runs lay it out: `placed` clusters read as its own (ending at `placedEnd`), then
// `guessed` clusters read as a stretch that counts missing, from `guessFrom` on.
struct FdLayout {
  int64_t first = -1, placed = 0, placedEnd = -1, guessed = 0, guessFrom = -1;
};

FdLayout FdLayoutOf(const std::map<std::string, CFileNode*>& paths, const std::string& path) {
  FdLayout l;
  if (paths.count(path) == 0) {
    ADD_FAILURE() << path << " not listed";
    return l;
  }
  std::unique_ptr<IDataRunList> runs(paths.at(path)->GetProperties()->GetDataRunList());
  if (runs == nullptr) {
    ADD_FAILURE() << path << " without runs";
    return l;
  }
  for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
    if (r->start >= 0) {
      EXPECT_EQ(l.guessed, 0) << "a placed cluster of " << path << " after the guessed ones";
      if (l.first < 0) l.first = r->start;
      l.placed += r->length;
      l.placedEnd = r->start + r->length;
      continue;
    }
    EXPECT_TRUE(IsPastCutRun(r->start)) << path << ": a run of no place at all";
    if (l.guessed == 0) l.guessFrom = PastCutCluster(r->start);
    l.guessed += r->length;
  }
  return l;
}

// /chain.bin laid out as `chained` clusters of its chain from its first cluster on, then
// `guessed` clusters right after the chain's last one, read as a stretch that counts missing.
void FdExpectChainedThenGuessed(const std::map<std::string, CFileNode*>& paths, int64_t chained,
                                int64_t guessed) {
  const FdLayout l = FdLayoutOf(paths, "/chain.bin");
  EXPECT_EQ(l.placed, chained);
  EXPECT_EQ(l.guessed, guessed);
  EXPECT_EQ(l.guessFrom, l.placedEnd);
}

struct FdChainCase {
  const char* name;
  void (*patch)(const std::string& copy, const FdChainGeometry& g, const std::string& base);
  void (*check)(const std::map<std::string, CFileNode*>& paths);
  const char* trace = nullptr;  // a line the rebuild must log
};

const FdChainCase kFdChainCases[] = {
    {"a folder in two pieces with long names across the reads",
     [](const std::string&, const FdChainGeometry&, const std::string&) {},
     [](const std::map<std::string, CFileNode*>& paths) {
       for (int i = 0; i < 40; ++i) EXPECT_TRUE(paths.count("/big/" + FdBigName(i))) << i;
     }},
    {"a folder chain that returns to its own first cluster",
     [](const std::string& copy, const FdChainGeometry& g, const std::string& base) {
       const uint32_t big = FdRootEntryCluster(base, g, "BIG        ", nullptr);
       // Its last cluster points back at its first.
       uint32_t c = big;
       for (int i = 0; i < 10; ++i) {
         const std::string e = ReadFileBytes(base, g.fatStart * 512 + c * 2ull, 2);
         const uint16_t next = static_cast<uint8_t>(e[0]) | static_cast<uint8_t>(e[1]) << 8;
         if (next >= 0xFFF8) break;
         c = next;
       }
       FdSetFat16(copy, g, c, static_cast<uint16_t>(big));
     },
     [](const std::map<std::string, CFileNode*>& paths) {
       EXPECT_TRUE(paths.count("/big"));
       EXPECT_TRUE(paths.count("/big/" + FdBigName(0)));
     }},
    // The checked tables refuse a FAT with an entry past the last cluster: without a FAT the files
    // are read from their first cluster on, and the walk still lists them all.
    {"a live file whose chain runs past the partition",
     [](const std::string& copy, const FdChainGeometry& g, const std::string& base) {
       const uint32_t chain = FdRootEntryCluster(base, g, "CHAIN   BIN", nullptr);
       FdSetFat16(copy, g, chain, 0xFFF0);
     },
     [](const std::map<std::string, CFileNode*>& paths) {
       ASSERT_TRUE(paths.count("/chain.bin"));
       std::unique_ptr<IDataRunList> runs(paths.at("/chain.bin")->GetProperties()->GetDataRunList());
       ASSERT_NE(runs, nullptr);
       EXPECT_EQ(runs->GetFirstRun()->length, 5);  // 10000 bytes from the first cluster on
       EXPECT_EQ(runs->GetNextRun(), nullptr);
       EXPECT_TRUE(paths.count("/between.bin"));
     }},
    // The FAT ends /chain.bin (five clusters) after its second cluster, or breaks it there with a
    // free entry after a jump: the chained clusters are the file's; those after the chain's last
    // one are read as the likeliest place of the rest but count missing, so the file is never
    // written done with them.
    {"a live file whose chain ends before its size",
     [](const std::string& copy, const FdChainGeometry& g, const std::string& base) {
       FdSetFat16(copy, g, FdRootEntryCluster(base, g, "CHAIN   BIN", nullptr) + 1, 0xFFFF);
     },
     [](const std::map<std::string, CFileNode*>& paths) {
       FdExpectChainedThenGuessed(paths, 2, 3);
     }},
    {"a live file whose chain meets a free entry before its size",
     [](const std::string& copy, const FdChainGeometry& g, const std::string& base) {
       const uint32_t chain = FdRootEntryCluster(base, g, "CHAIN   BIN", nullptr);
       FdSetFat16(copy, g, chain + 1, static_cast<uint16_t>(chain + 3));
       FdSetFat16(copy, g, chain + 2, 0);
       FdSetFat16(copy, g, chain + 3, 0);
     },
     [](const std::map<std::string, CFileNode*>& paths) {
       FdExpectChainedThenGuessed(paths, 3, 2);
     }},
    {"two live folders on one cluster",
     [](const std::string& copy, const FdChainGeometry& g, const std::string& base) {
       const uint32_t loop = FdRootEntryCluster(base, g, "LOOP       ", nullptr);
       size_t twinAt = 0;
       ASSERT_NE(FdRootEntryCluster(base, g, "TWIN       ", &twinAt), 0u);
       std::string v(2, '\0');
       std::memcpy(v.data(), &loop, 2);
       PatchFile(copy, twinAt + 26, v);
     },
     [](const std::map<std::string, CFileNode*>& paths) {
       // The first entry stays with the folder's contents; the second is discarded.
       EXPECT_TRUE(paths.count("/loop/in loop.txt"));
       EXPECT_EQ(paths.count("/twin"), 0u);
     },
     "We found two undeleted directory got the same first cluster number!"},
    // The chain is sound; the size its entry claims reaches far past the volume's last cluster.
    {"a live file whose size runs past the partition",
     [](const std::string& copy, const FdChainGeometry& g, const std::string& base) {
       size_t at = 0;
       ASSERT_NE(FdRootEntryCluster(base, g, "CHAIN   BIN", &at), 0u);
       PatchFile(copy, at + 28, std::string("\x00\xFF\xFF\x7F", 4));
     },
     [](const std::map<std::string, CFileNode*>& paths) {
       EXPECT_EQ(paths.count("/chain.bin"), 0u);
       EXPECT_TRUE(paths.count("/between.bin"));
       EXPECT_TRUE(paths.count("/big/" + FdBigName(39)));
     },
     "File overflows partition!"},
    // Two deleted folders on one cluster: the later write time wins, whichever is met first; on
    // equal times the first stays. The loser's own cluster still holds its "." and "..": it
    // comes back as a placeholder.
    {"a deleted folder found twice with equal times",
     [](const std::string& copy, const FdChainGeometry& g, const std::string& base) {
       FdDeletedTwins(copy, g, base, -1);
     },
     [](const std::map<std::string, CFileNode*>& paths) {
       FdExpectHolder(paths, "/Older folder", "/Newer folder");
     }},
    {"a deleted folder found twice, the second written later",
     [](const std::string& copy, const FdChainGeometry& g, const std::string& base) {
       FdDeletedTwins(copy, g, base, 1);
     },
     [](const std::map<std::string, CFileNode*>& paths) {
       FdExpectHolder(paths, "/Newer folder", "/Older folder");
     }},
    {"a deleted folder found twice, the first written later",
     [](const std::string& copy, const FdChainGeometry& g, const std::string& base) {
       FdDeletedTwins(copy, g, base, 0);
     },
     [](const std::map<std::string, CFileNode*>& paths) {
       FdExpectHolder(paths, "/Older folder", "/Newer folder");
     }},
};

class FatCompleteChains : public ::testing::TestWithParam<FdChainCase> {};

TEST_P(FatCompleteChains, WalkEndsAndKeepsWhatIsSound) {
  const FdChainCase& c = GetParam();
  const KitImage& base = FdChainVolume();
  const FdChainGeometry g = FdChainGeometryOf(base.path);
  const KitImage damaged =
      CachedImage(std::string("fat-complete-chains-") + c.name + ":" + base.path, [&](const std::string& out, Manifest& m) {
        const std::string copy = WritableCopy(base, out);
        c.patch(copy, g, base.path);
        m = base.manifest;
      });
  TempDir logDir;
  nvk::log::SetLogFilePath((logDir / "scan.log").c_str());
  FcScan scan(damaged.path);
  nvk::log::SetLogFilePath("");
  ASSERT_EQ(scan.rc, 0u);
  CFileSystemNode* root = scan.RootAt(g.origin);
  ASSERT_NE(root, nullptr) << scan.KeptText();
  std::map<std::string, CFileNode*> paths;
  FdCollect(root, "", &paths);
  SCOPED_TRACE(FdListing(paths));
  c.check(paths);
  if (c.trace != nullptr) {
    EXPECT_NE(ReadAll(logDir / "scan.log").find(c.trace), std::string::npos) << c.trace;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FatCompleteChains, ::testing::ValuesIn(kFdChainCases),
                         nvk::test::NameOfCase());

// ---- FAT32 without either boot sector, with more disk behind it ----

// The folders alone give the geometry. When the disk goes on past the volume, the clusters the
// space could hold need FATs larger than the room before the data area; the volume is then sized
// by that room, and is still found.
struct FbCase {
  const char* name;
  uint64_t startSector;
  uint64_t diskBytes;
};

const FbCase kFbCases[] = {
    {"near the disk start", 63, 60 * kMiB},
    {"at 1 MiB", 2048, 60 * kMiB},
    {"at 1 MiB on a larger disk", 2048, 200 * kMiB},
};

class FatCompleteBootless32 : public ::testing::TestWithParam<FbCase> {};

TEST_P(FatCompleteBootless32, FoundFromItsFoldersAndItsFilesComeBack) {
  const FbCase& c = GetParam();
  FatOptions o;
  o.fatBits = 32;
  o.sizeBytes = 40 * 1000 * 1000;
  o.sectorsPerCluster = 1;
  o.label = "BOOTLESS";
  Content content;
  for (int i = 0; i < 120; ++i) content.File("/reports/" + FdManyName(i), TextBytes(900 + i, 1000 + 37 * i));
  for (int i = 0; i < 20; ++i) content.File("/trash/" + FdGoneName(i), TextBytes(1100 + i, 700));
  content.File("/top.txt", TextBytes(1200, 3000)).Delete("/trash");
  const KitImage volume = MakeFat(o, content);
  DiskOptions d;
  d.sizeBytes = c.diskBytes;
  d.sfdiskScript = "label: dos\nstart=" + std::to_string(c.startSector) + ", size=" +
                   std::to_string(o.sizeBytes / 512) + ", type=c\n";
  d.volumes = {{c.startSector, volume.path}};
  const KitImage plain = MakeDisk(d);
  const KitImage disk = CachedImage("fat32-bootless:" + plain.path, [&](const std::string& out, Manifest&) {
    const std::string copy = WritableCopy(plain, out);
    PatchFile(copy, c.startSector * 512, std::string(512, '\0'));
    PatchFile(copy, (c.startSector + 6) * 512, std::string(512, '\0'));
  });
  const std::string dbr = ReadFileBytes(volume.path, 0, 512);
  const CFATBootSector boot(reinterpret_cast<const uint8_t*>(dbr.data()), 512);
  const uint64_t origin = c.startSector + boot.GetReservedSectors() + 2ull * boot.GetSectorsPerFAT();

  FcScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  ASSERT_EQ(scan.recording.kept.size(), 1u);
  const FcRow& row = scan.recording.kept.front();
  EXPECT_EQ(row.type, 2u);
  EXPECT_EQ(row.origin, origin);
  EXPECT_EQ(row.spc, 1u);
  EXPECT_LE(row.start, c.startSector);
  EXPECT_GE(row.start + row.totalSectors, c.startSector + o.sizeBytes / 512);

  CFileSystemNode* root = scan.RootAt(origin);
  ASSERT_NE(root, nullptr);
  FdRecovered rec;
  ASSERT_NO_FATAL_FAILURE(FdRecover(root, &scan.device, &rec));
  // Without a FAT the later clusters of a folder land under "Lost Folders", so the files are
  // looked for by their bytes, wherever they were placed.
  std::set<std::string> found;
  for (const auto& f : std::filesystem::recursive_directory_iterator(rec.folder)) {
    if (f.is_regular_file()) found.insert(Sha256File(f.path().string()));
  }
  for (const ManifestEntry& e : volume.manifest.entries) {
    if (e.directory) continue;
    EXPECT_TRUE(found.count(e.sha256)) << e.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FatCompleteBootless32, ::testing::ValuesIn(kFbCases),
                         nvk::test::NameOfCase());

// ---- long names cut by the start of a lost folder cluster ----

// A folder whose chain is lost (no FAT known) leaves its later clusters as lost ones. Each name
// takes four entries, so the second cluster begins inside a long name: what is left of that name
// there is no name, and the entry keeps its 8.3 name instead. A folder whose chain deletion freed
// is read on over its free clusters, its names whole.
std::string FcutName(int i) {
  char b[64];
  std::snprintf(b, sizeof b, "item with a long name %03d.bin", i);
  return b;
}

struct FcutCase {
  const char* name;
  bool deleteFolder;  // else the boot sector, the reserved sectors and both FATs are wiped
};

const FcutCase kFcutCases[] = {{"deleted folder", true},
                               {"live folder without a boot sector or FATs", false}};

class FatCompleteCutNames : public ::testing::TestWithParam<FcutCase> {};

TEST_P(FatCompleteCutNames, LostClusterKeepsNoNameTail) {
  const FcutCase& c = GetParam();
  FatOptions o;
  o.fatBits = 16;
  o.sizeBytes = 24 * kMiB;
  o.sectorsPerCluster = 4;
  o.label = "CUTNAMES";
  Content content;
  // Files between the folder's growth keep its clusters apart.
  for (int i = 0; i < 40; ++i) content.File("/cut/" + FcutName(i), TextBytes(1300 + i, 2500 + 61 * i));
  // Further folders confirm the geometry a folder proposes when the boot sector is gone.
  content.File("/other/one.txt", TextBytes(1350, 900)).File("/more/two.txt", TextBytes(1351, 900));
  if (c.deleteFolder) content.Delete("/cut");
  const KitImage volume = MakeFat(o, content);
  const KitImage image =
      c.deleteFolder
          ? volume
          : CachedImage("fat16-cut-bootless-fatless:" + volume.path, [&](const std::string& out,
                                                                         Manifest& m) {
              const std::string dbr = ReadFileBytes(volume.path, 0, 512);
              const CFATBootSector boot(reinterpret_cast<const uint8_t*>(dbr.data()), 512);
              const uint64_t wiped = boot.GetReservedSectors() + 2ull * boot.GetSectorsPerFAT();
              PatchFile(WritableCopy(volume, out), 0, std::string(wiped * 512, '\0'));
              m = volume.manifest;
            });
  FcScan scan(image.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  ASSERT_FALSE(scan.recording.built.empty());
  CFileSystemNode* root = scan.RootAt(scan.recording.built.front().origin);
  ASSERT_NE(root, nullptr);
  FdRecovered rec;
  ASSERT_NO_FATAL_FAILURE(FdRecover(root, &scan.device, &rec));
  SCOPED_TRACE(FdListing(rec.paths));

  std::map<std::string, std::string> shaOfName;
  std::set<std::string> shas;
  for (const ManifestEntry& e : volume.manifest.entries) {
    if (e.directory) continue;
    shaOfName[e.path.substr(e.path.rfind('/') + 1)] = e.sha256;
    shas.insert(e.sha256);
  }
  size_t lostFiles = 0;
  size_t shortNamed = 0;
  for (const auto& [p, node] : rec.paths) {
    if (p.rfind("/Lost Folders/", 0) != 0 || node->GetProperties() == nullptr ||
        (node->GetProperties()->GetAttributes() & 0x10) != 0) {
      continue;
    }
    ++lostFiles;
    const std::string name = p.substr(p.rfind('/') + 1);
    const std::string sha = Sha256File(rec.folder + p);
    if (shaOfName.count(name) != 0) {
      EXPECT_EQ(sha, shaOfName[name]) << p;
      continue;
    }
    // Not a long name of this volume: then its 8.3 name, never a piece of a long one.
    ++shortNamed;
    EXPECT_NE(name.find('~'), std::string::npos) << p;
    EXPECT_EQ(name.substr(name.size() - 4), ".BIN") << p;
    EXPECT_TRUE(shas.count(sha)) << p;
  }
  if (c.deleteFolder) {
    // The freed chain is read on over the free clusters that hold the folder's entries: a name
    // across two clusters is carried whole, and nothing is left for "Lost Folders".
    size_t whole = 0;
    for (const auto& [p, node] : rec.paths) {
      const std::string name = p.substr(p.rfind('/') + 1);
      const bool lost = p.rfind("/Lost Folders/", 0) == 0;
      if (lost || shaOfName.count(name) == 0 || name.rfind("item with", 0) != 0) continue;
      EXPECT_EQ(Sha256File(rec.folder + p), shaOfName[name]) << p;
      ++whole;
    }
    EXPECT_EQ(whole, 40u);
    EXPECT_EQ(lostFiles, 0u);
    return;
  }
  EXPECT_GT(lostFiles, 0u);
  EXPECT_GT(shortNamed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatCompleteCutNames, ::testing::ValuesIn(kFcutCases),
                         nvk::test::NameOfCase());

// ---- FAT32 of small files with its reserved sectors wiped ----

namespace wiped32 {

// 600 one-cluster notes in one folder (their FAT entries whole sectors of end marks, which read
// as tiny FAT12 copies); with fragmented, every tenth removed and a file written over the holes;
// with a second folder, a few documents.
Content NotesContent(bool secondFolder, bool fragmented) {
  Content c;
  c.Dir("/notes");
  for (int i = 0; i < 600; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/notes/N%03d.TXT", i);
    c.File(name, TextBytes(7000 + i, 200 + (i * 7) % 300));
  }
  for (int i = 0; i < 600 && fragmented; i += 10) {
    char name[32];
    std::snprintf(name, sizeof name, "/notes/N%03d.TXT", i);
    c.Delete(name);
  }
  if (fragmented) c.File("/notes/BIG.BIN", SeededBytes(7700, 200 * 1024));
  if (secondFolder)
    c.Dir("/docs")
        .File("/docs/A.TXT", TextBytes(7701, 3000))
        .File("/docs/B.TXT", TextBytes(7702, 900));
  return c;
}

struct WipedCase {
  const char* name;
  bool secondFolder;
  bool fragmented;
  int patchedCopy;  // 0: none; 1 or 2: one FAT entry of that copy cleared
  bool firstSector = false;  // the entry cleared is a note's, in the FAT's first sector
  // Sector 0 wiped and, on 4 MiB of disk past the volume, a sector that reads as a folder's later
  // sector (one empty file's entry, as a small text file there would hold it): no table ends the
  // volume, and the candidate's reach must not make its FATs too small for it.
  bool entryPastTheEnd = false;
};

const WipedCase kWipedCases[] = {
    {"end marks that read as FAT12", true, false, 0},
    {"one byte apart in FAT 2", true, true, 2},
    {"one byte apart in FAT 1", true, true, 1},
    {"one byte apart in FAT 2's first sector", true, false, 2, true},
    {"one byte apart in FAT 1's first sector", true, false, 1, true},
    {"a single folder", false, false, 0},
    {"a folder entry past the volume, no table", true, false, 0, false, true},
};

class FatWiped32 : public ::testing::TestWithParam<WipedCase> {};

TEST_P(FatWiped32, FatCopiesFoundAndEveryLiveFileWhole) {
  const WipedCase& w = GetParam();
  FatOptions o;
  o.fatBits = 32;
  o.sizeBytes = 40 * kMiB;
  o.sectorsPerCluster = 1;
  const KitImage volume = MakeFat(o, NotesContent(w.secondFolder, w.fragmented));
  const std::string dbr = ReadFileBytes(volume.path, 0, 512);
  const CFATBootSector boot(reinterpret_cast<const uint8_t*>(dbr.data()), 512);
  const uint64_t reserved = boot.GetReservedSectors();
  const uint64_t perFat = boot.GetSectorsPerFAT();
  const uint64_t origin = 2048 + reserved + 2 * perFat;
  // The last cluster of the volume whose entry names the next cluster: inside BIG.BIN's chain.
  const std::string fat = ReadFileBytes(volume.path, reserved * 512, perFat * 512);
  uint64_t linked = 0;
  for (uint64_t c = 2; (c + 1) * 4 <= fat.size(); ++c) {
    uint32_t v = 0;
    std::memcpy(&v, fat.data() + c * 4, 4);
    if ((v & 0x0FFFFFFF) == c + 1) linked = c;
  }
  if (w.fragmented) {
    ASSERT_GT(linked, 600u);
  }

  DiskOptions d;
  d.sizeBytes = 2048 * 512 + o.sizeBytes + (w.entryPastTheEnd ? 4 * kMiB : 0);
  d.sfdiskScript = "label: dos\nstart=2048, type=c\n";
  d.volumes = {{2048, volume.path}};
  const KitImage plain = MakeDisk(d);
  const KitImage disk =
      CachedImage(std::string("fat32-reserved-wiped ") + w.name + ":" + plain.path,
                  [&](const std::string& out, Manifest&) {
                    const std::string copy = WritableCopy(plain, out);
                    PatchFile(copy, 2048 * 512, std::string(reserved * 512, '\0'));
                    if (w.patchedCopy != 0) {
                      const uint64_t at = (2048 + reserved + (w.patchedCopy - 1) * perFat) * 512;
                      const uint64_t entry = w.firstSector ? 40 : linked;
                      PatchFile(copy, at + entry * 4, std::string(1, '\0'));
                    }
                    if (w.entryPastTheEnd) {
                      PatchFile(copy, 0, std::string(512, '\0'));
                      std::string entry(512, '\0');
                      entry.replace(0, 11, "NOTES   TXT");
                      PatchFile(copy, 2048 * 512 + o.sizeBytes + kMiB, entry);
                    }
                  });

  FcScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  const FcRow* row = scan.Kept(2048);
  ASSERT_NE(row, nullptr);
  // One volume: no other cluster size the folder proposes is kept on the same FATs.
  EXPECT_EQ(std::count_if(scan.recording.kept.begin(), scan.recording.kept.end(),
                          [](const FcRow& r) { return r.start == 2048; }),
            1);
  EXPECT_EQ(row->type, 2u);
  EXPECT_EQ(row->origin, origin);
  EXPECT_NE(row->flags & kFatFlagFatsLocated, 0u);
  EXPECT_EQ((row->flags & kFatFlagFatsDiffer) != 0, w.patchedCopy != 0);

  CFileSystemNode* root = scan.RootAt(origin);
  ASSERT_NE(root, nullptr);
  FdRecovered rec;
  ASSERT_NO_FATAL_FAILURE(FdRecover(root, &scan.device, &rec));
  EXPECT_GE(FdExpectLiveWhole(volume, rec), w.fragmented ? 541u : 600u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatWiped32, ::testing::ValuesIn(kWipedCases),
                         nvk::test::NameOfCase());

// A 40 MiB FAT32 of one-sector clusters, its reserved sectors wiped (its backup boot sector with
// them), and in its free clusters an older FAT16 whose boot sector and FATs are intact. With no
// table, the FAT32 rebuilt from its FATs ends where a volume its own boot sector states begins,
// unless its FAT says otherwise: FAT32 entries mean 65,525 clusters at least, so an older volume
// 8 MiB in lies inside it, and only one past that room ends it.
struct OlderCase {
  const char* name;
  uint64_t olderAt;  // bytes into the FAT32
  bool inside;       // the FAT32 keeps its whole length over it
};

const OlderCase kOlderCases[] = {
    {"older FAT16 8 MiB in, where a FAT32 still goes on", 8 * kMiB, true},
    {"older FAT16 36 MiB in, past the clusters a FAT32 needs", 36 * kMiB, false},
};

class FatWiped32OverOlder : public ::testing::TestWithParam<OlderCase> {};

TEST_P(FatWiped32OverOlder, KeepsItsLengthOnlyWhereItsKindNeedsIt) {
  const OlderCase& w = GetParam();
  FatOptions o;
  o.fatBits = 32;
  o.sizeBytes = 40 * kMiB;
  o.sectorsPerCluster = 1;
  const KitImage volume = MakeFat(o, NotesContent(true, true));
  const std::string dbr = ReadFileBytes(volume.path, 0, 512);
  const CFATBootSector boot(reinterpret_cast<const uint8_t*>(dbr.data()), 512);
  const uint64_t reserved = boot.GetReservedSectors();
  const uint64_t origin = 2048 + reserved + 2 * uint64_t{boot.GetSectorsPerFAT()};
  const uint64_t end = 2048 + uint64_t{boot.GetTotalSectors()};

  FatOptions old;
  old.fatBits = 16;
  old.sizeBytes = 4 * kMiB;
  old.sectorsPerCluster = 1;
  old.label = "OLDER";
  Content oldContent;
  oldContent.Dir("/old").File("/old/A.TXT", TextBytes(7801, 5000));
  const KitImage older = MakeFat(old, oldContent);
  const uint64_t olderAt = 2048 + w.olderAt / 512;

  // The older volume is copied in after the FAT32: its bytes lie in the FAT32's free clusters,
  // as an older layout's stay there.
  DiskOptions d;
  d.sizeBytes = 2048 * 512 + o.sizeBytes + 2 * kMiB;
  d.volumes = {{2048, volume.path}, {olderAt, older.path}};
  const KitImage plain = MakeDisk(d);
  const KitImage disk =
      CachedImage("fat32-reserved-wiped-over-older-fat16:" + plain.path,
                  [&](const std::string& out, Manifest&) {
                    const std::string copy = WritableCopy(plain, out);
                    PatchFile(copy, 2048 * 512, std::string(reserved * 512, '\0'));
                  });

  FcScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  const FcRow* row = scan.Kept(2048);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->type, 2u);
  EXPECT_EQ(row->origin, origin);
  EXPECT_NE(row->flags & kFatFlagFatsLocated, 0u);
  if (w.inside)
    EXPECT_GE(row->start + row->totalSectors, end);
  else
    EXPECT_EQ(row->start + row->totalSectors, olderAt);
  // The older volume is found on its own boot sector either way.
  EXPECT_NE(scan.Kept(olderAt), nullptr);

  CFileSystemNode* root = scan.RootAt(origin);
  ASSERT_NE(root, nullptr);
  FdRecovered rec;
  ASSERT_NO_FATAL_FAILURE(FdRecover(root, &scan.device, &rec));
  EXPECT_GE(FdExpectLiveWhole(volume, rec), 541u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatWiped32OverOlder, ::testing::ValuesIn(kOlderCases),
                         nvk::test::NameOfCase());

}  // namespace wiped32

// ---- small FAT12/16 with the boot sector wiped and a byte of one FAT copy changed ----

namespace smallfats {

// FATs of a few sectors: the one sector the copies differ in is more than the share of sectors
// the copies of a large FAT may differ in. They are the volume's FATs because the root folder
// begins right after them and their other sectors hold a table's entries; without the root, or
// where they are the end marks of a larger FAT (FatWiped32), they are not.
struct SmallCase {
  const char* name;
  int fatBits;
  uint64_t sizeBytes;
  bool fusefat;
  int patchedCopy;         // 1 or 2: the copy whose byte is changed
  uint64_t patchedSector;  // the sector of that copy
  bool rootWiped;          // the root folder's first sector zeroed as well
  bool located;            // the copies are taken as the volume's FATs
};

const SmallCase kSmallCases[] = {
    {"FAT12 one byte apart in FAT 2's first sector", 12, 3 * kMiB, false, 2, 0, false, true},
    {"FAT12 one byte apart in FAT 1's first sector", 12, 3 * kMiB, false, 1, 0, false, true},
    {"FAT12 by fusefat one byte apart in FAT 2's first sector", 12, 3 * kMiB, true, 2, 0, false,
     true},
    {"FAT12 one byte apart in FAT 2's second sector", 12, 3 * kMiB, false, 2, 1, false, true},
    {"FAT16 one byte apart in FAT 2's first sector", 16, 9 * kMiB, false, 2, 0, false, true},
    {"FAT12 one byte apart without its root", 12, 3 * kMiB, false, 2, 0, true, false},
};

Content SmallContent() {
  Content c;
  for (int i = 0; i < 12; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "/gone/sub/OLD%02d.TXT", i);
    c.File(name, TextBytes(7800 + i, 3000 + 211 * i));
  }
  c.Delete("/gone");
  for (int i = 0; i < 30; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "/keep/FILE%02d.BIN", i);
    c.File(name, SeededBytes(7850 + i, 4000 + 997 * i));
  }
  c.File("/TOP.TXT", TextBytes(7890, 5000));
  return c;
}

class FatSmallCopies : public ::testing::TestWithParam<SmallCase> {};

TEST_P(FatSmallCopies, OneSectorApartTakenOnlyWithTheRootAfterThem) {
  const SmallCase& w = GetParam();
  FatOptions o;
  o.fatBits = w.fatBits;
  o.sizeBytes = w.sizeBytes;
  o.label = "SMALLFAT";
  if (w.fusefat) o.driver = FatOptions::Driver::Fusefat;
  const KitImage volume = MakeFat(o, SmallContent());
  const std::string dbr = ReadFileBytes(volume.path, 0, 512);
  const CFATBootSector boot(reinterpret_cast<const uint8_t*>(dbr.data()), 512);
  const uint64_t reserved = boot.GetReservedSectors();
  const uint64_t perFat = boot.GetSectorsPerFAT();
  const uint64_t rootSectors = boot.GetRootEntryCount() * 32 / 512;
  ASSERT_LT(perFat, 64u);
  ASSERT_GT(perFat, w.patchedSector + 1);
  const uint64_t rootAt = 2048 + reserved + 2 * perFat;
  const uint64_t origin = rootAt + rootSectors;
  if (w.patchedSector == 0) {
    // The changed byte lies in a live chain's entry (FAT12: entry 107, FAT16: entry 80): the
    // chain is read through the entry the copies disagree on.
    const std::string fat = ReadFileBytes(volume.path, reserved * 512, 512);
    const uint32_t word = static_cast<uint8_t>(fat[160]) | static_cast<uint8_t>(fat[161]) << 8;
    ASSERT_NE(w.fatBits == 12 ? word >> 4 : word, 0u);
  }

  DiskOptions d;
  d.sizeBytes = 2048 * 512 + o.sizeBytes;
  d.sfdiskScript =
      std::string("label: dos\nstart=2048, type=") + (w.fatBits == 12 ? "1" : "6") + "\n";
  d.volumes = {{2048, volume.path}};
  const KitImage plain = MakeDisk(d);
  const KitImage disk = CachedImage(
      std::string("fat-small-copies ") + w.name + ":" + plain.path,
      [&](const std::string& out, Manifest&) {
        const std::string copy = WritableCopy(plain, out);
        PatchFile(copy, 2048 * 512, std::string(512, '\0'));
        const uint64_t at =
            (2048 + reserved + (w.patchedCopy - 1) * perFat + w.patchedSector) * 512 + 161;
        const std::string old = ReadFileBytes(copy, at, 1);
        PatchFile(copy, at, std::string(1, static_cast<char>(old[0] ^ 0x5A)));
        if (w.rootWiped) PatchFile(copy, rootAt * 512, std::string(512, '\0'));
      });

  FcScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  const FcRow* row = scan.Kept(2048);
  if (!w.located) {
    EXPECT_TRUE(row == nullptr || (row->flags & kFatFlagFatsLocated) == 0);
    return;
  }
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->type, static_cast<uint32_t>(w.fatBits == 12 ? 0 : 1));
  EXPECT_EQ(row->origin, origin);
  EXPECT_NE(row->flags & kFatFlagFatsLocated, 0u);
  EXPECT_NE(row->flags & kFatFlagFatsDiffer, 0u);

  CFileSystemNode* root = scan.RootAt(origin);
  ASSERT_NE(root, nullptr);
  FdRecovered rec;
  ASSERT_NO_FATAL_FAILURE(FdRecover(root, &scan.device, &rec));
  SCOPED_TRACE(FdListing(rec.paths));
  EXPECT_EQ(FdExpectLiveWhole(volume, rec), 31u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatSmallCopies, ::testing::ValuesIn(kSmallCases),
                         nvk::test::NameOfCase());

}  // namespace smallfats

// ---- a FAT16 whose FATs' second sectors open with end marks, its boot sector wiped ----

namespace latecopies {

// One-cluster files end their chains at once: entries 256 and 257 are end marks, and the FATs'
// second sectors read as FAT starts too. Taken from there, the copies agree in all but their last
// sectors (the second copy's first against the root's first), a torn write's share of a FAT this
// large; every chain would then be read 256 entries off. Whether one of the copies also differs in
// a byte of its own, the copies a sector earlier are the FATs.
struct LateCase {
  const char* name;
  int patchedCopy;  // 0: the copies agree; 1 or 2: a byte of that copy's third sector changed
};

const LateCase kLateCases[] = {
    {"copies alike", 0},
    {"a byte apart in FAT 2", 2},
};

Content OneClusterNotes() {
  Content c;
  for (int i = 0; i < 320; ++i) {
    char name[48];
    std::snprintf(name, sizeof name, "/notes/N%04d.TXT", i);
    c.File(name, TextBytes(8100 + i, 100 + (i * 37) % 400));
  }
  return c;
}

class FatLateCopies : public ::testing::TestWithParam<LateCase> {};

TEST_P(FatLateCopies, TheCopiesASectorEarlierAreTheFats) {
  const LateCase& w = GetParam();
  FatOptions o;
  o.fatBits = 16;
  o.sizeBytes = 18 * kMiB;
  o.sectorsPerCluster = 1;
  const KitImage volume = MakeFat(o, OneClusterNotes());
  const std::string dbr = ReadFileBytes(volume.path, 0, 512);
  const CFATBootSector boot(reinterpret_cast<const uint8_t*>(dbr.data()), 512);
  const uint64_t reserved = boot.GetReservedSectors();
  const uint64_t perFat = boot.GetSectorsPerFAT();
  const uint64_t rootSectors = boot.GetRootEntryCount() * 32 / 512;
  ASSERT_GT(perFat, 128u);
  const uint64_t origin = 2048 + reserved + 2 * perFat + rootSectors;
  const std::string second = ReadFileBytes(volume.path, (reserved + 1) * 512, 4);
  ASSERT_EQ(second, std::string(4, '\xFF')) << "the FAT's second sector opens with two end marks";

  DiskOptions d;
  d.sizeBytes = 2048 * 512 + o.sizeBytes;
  d.sfdiskScript = "label: dos\nstart=2048, type=6\n";
  d.volumes = {{2048, volume.path}};
  const KitImage plain = MakeDisk(d);
  const KitImage disk = CachedImage(
      std::string("fat16-late-copies ") + w.name + ":" + plain.path,
      [&](const std::string& out, Manifest&) {
        const std::string copy = WritableCopy(plain, out);
        PatchFile(copy, 2048 * 512, std::string(512, '\0'));
        if (w.patchedCopy != 0) {
          const uint64_t at = (2048 + reserved + (w.patchedCopy - 1) * perFat + 2) * 512 + 161;
          const std::string old = ReadFileBytes(copy, at, 1);
          PatchFile(copy, at, std::string(1, static_cast<char>(old[0] ^ 0x5A)));
        }
      });

  FcScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  const FcRow* row = scan.Kept(2048);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->type, 1u);
  EXPECT_EQ(row->origin, origin);
  EXPECT_NE(row->flags & kFatFlagFatsLocated, 0u);
  EXPECT_EQ((row->flags & kFatFlagFatsDiffer) != 0, w.patchedCopy != 0);

  CFileSystemNode* root = scan.RootAt(origin);
  ASSERT_NE(root, nullptr);
  FdRecovered rec;
  ASSERT_NO_FATAL_FAILURE(FdRecover(root, &scan.device, &rec));
  SCOPED_TRACE(FdListing(rec.paths));
  EXPECT_EQ(FdExpectLiveWhole(volume, rec), 320u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatLateCopies, ::testing::ValuesIn(kLateCases),
                         nvk::test::NameOfCase());

}  // namespace latecopies

// ---- a small FAT12 without its boot sector right before other FAT volumes, no table ----

namespace headless12 {

// The live files of `volume` recovered from the tree rebuilt at `origin`, each whole.
void ExpectLiveFilesWhole(FcScan& scan, uint64_t origin, const KitImage& volume,
                          const std::vector<std::string>& paths) {
  CFileSystemNode* root = scan.RootAt(origin);
  ASSERT_NE(root, nullptr) << "no tree at " << origin;
  FdRecovered rec;
  ASSERT_NO_FATAL_FAILURE(FdRecover(root, &scan.device, &rec));
  SCOPED_TRACE(FdListing(rec.paths));
  for (const std::string& path : paths) {
    ASSERT_TRUE(rec.paths.count(path)) << path;
    EXPECT_EQ(Sha256File(rec.folder + path), volume.manifest.Get(path).sha256) << path;
  }
}

// The small FAT12 of four-sector clusters the cases below wipe the boot sector of.
FatOptions HeadlessFat12(uint64_t sizeBytes) {
  FatOptions o;
  o.fatBits = 12;
  o.sizeBytes = sizeBytes;
  o.sectorsPerCluster = 4;
  o.label = "HEADLESS";
  return o;
}

// A disk of sizeBytes without a partition table, the volumes copied in at their sectors and the
// boot sectors at `wiped` zeroed; kept in the image cache under `name`.
KitImage TablelessDisk(const std::string& name, uint64_t sizeBytes,
                       const std::vector<DiskVolume>& volumes, const std::vector<uint64_t>& wiped) {
  DiskOptions d;
  d.sizeBytes = sizeBytes;
  d.volumes = volumes;
  const KitImage plain = MakeDisk(d);
  return CachedImage(name + ":" + plain.path, [&](const std::string& out, Manifest&) {
    const std::string copy = WritableCopy(plain, out);
    for (const uint64_t at : wiped) PatchFile(copy, at * 512, std::string(512, '\0'));
  });
}

uint64_t OriginOf(const KitImage& volume, uint64_t at) {
  const std::string dbr = ReadFileBytes(volume.path, 0, 512);
  const CFATBootSector boot(reinterpret_cast<const uint8_t*>(dbr.data()), 512);
  return at + boot.GetReservedSectors() + 2ull * boot.GetSectorsPerFAT() +
         boot.GetRootEntryCount() * 32ull / 512;
}

// A 3 MiB FAT12 of four-sector clusters and four large files, its boot sector wiped, right before
// a FAT12 whose boot sector is intact, with many small files. Without a partition table the
// headless volume's room runs to the device's end, over the next volume's folders: their files,
// read through the first volume's FAT, start at clusters where its large files' chains end, and
// misfit the true cluster size as they misfit every other. The volume then ends where the next
// one, stated by its boot sector and its FATs, begins.
TEST(FatHeadless12, EndsWhereTheNextVolumeBegins) {
  const FatOptions o = HeadlessFat12(3 * kMiB);
  Content content;
  const std::vector<std::string> large = {"/part0/first.bin", "/part0/second.txt",
                                          "/part0/third.bin", "/part0/fourth.txt"};
  content.File(large[0], SeededBytes(8101, 62886))
      .File(large[1], TextBytes(8102, 20097))
      .File(large[2], SeededBytes(8103, 32617))
      .File(large[3], TextBytes(8104, 89871));
  const KitImage volume = MakeFat(o, content);

  FatOptions n;
  n.fatBits = 12;
  n.sizeBytes = 4 * kMiB;
  n.sectorsPerCluster = 4;
  n.label = "NEXT";
  Content small;
  for (int i = 0; i < 40; ++i)
    small.File("/part0/f" + std::to_string(i) + ".txt", TextBytes(8200 + i, 1300 + 17 * i));
  const KitImage next = MakeFat(n, small);

  const uint64_t nextAt = 2048 + o.sizeBytes / 512;
  const KitImage disk = TablelessDisk("fat12-headless-before-fat12",
                                      2048 * 512 + o.sizeBytes + n.sizeBytes + 4 * kMiB,
                                      {{2048, volume.path}, {nextAt, next.path}}, {2048});

  FcScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  const FcRow* row = scan.Kept(2048);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->spc, 4u);
  EXPECT_NE(row->flags & kFatFlagFatsLocated, 0u);
  EXPECT_LE(row->start + row->totalSectors, nextAt);
  ExpectLiveFilesWhole(scan, OriginOf(volume, 2048), volume, large);
  const FcRow* after = scan.Kept(nextAt);
  ASSERT_NE(after, nullptr);
  ExpectLiveFilesWhole(scan, OriginOf(next, nextAt), next,
                       {"/part0/f0.txt", "/part0/f20.txt", "/part0/f39.txt"});
}

// A FAT16 formatted larger than its 9 MiB partition (its boot sector states 12 MiB), its files
// all in the partition, and in the rest of its claim the next partition: a 2 MiB FAT12 whose boot
// sector is wiped, found from its folders and FAT copies, then a FAT12 whose boot sector ends the
// FAT16's claim. The headless FAT12 cannot end a claim a boot sector states, but that claim is
// proven overgrown and the FAT16 uses nothing from its start on: it is offered beside the FAT16,
// its files its own.
TEST(FatHeadless12, InTheFreeRestOfAnOvergrownFat16Claim) {
  FatOptions big;
  big.fatBits = 16;
  big.sizeBytes = 12 * kMiB;
  big.sectorsPerCluster = 1;
  big.label = "OVERGROWN";
  Content bigContent;
  bigContent.File("/docs/a.txt", TextBytes(8301, 30000))
      .File("/docs/b.bin", SeededBytes(8302, 70000));
  const KitImage fat16 = MakeFat(big, bigContent);

  const FatOptions o = HeadlessFat12(2 * kMiB);
  Content content;
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    paths.push_back("/part0/s" + std::to_string(i) + ".txt");
    content.File(paths.back(), TextBytes(8400 + i, 700 + 101 * i));
  }
  const KitImage fat12 = MakeFat(o, content);

  FatOptions n;
  n.fatBits = 12;
  n.sizeBytes = 2 * kMiB;
  n.label = "NEXT";
  Content nextContent;
  nextContent.File("/next.txt", TextBytes(8500, 3000));
  const KitImage next = MakeFat(n, nextContent);

  const uint64_t at12 = 2048 + 9 * kMiB / 512;
  const uint64_t atNext = at12 + o.sizeBytes / 512;
  const KitImage disk =
      TablelessDisk("fat12-headless-in-overgrown-fat16", 2048 * 512 + big.sizeBytes + 2 * kMiB,
                    {{2048, fat16.path}, {at12, fat12.path}, {atNext, next.path}}, {at12});

  FcScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  ASSERT_TRUE(scan.Built(2048));
  ASSERT_TRUE(scan.Built(at12));
  ASSERT_TRUE(scan.Built(atNext));
  ExpectLiveFilesWhole(scan, OriginOf(fat12, at12), fat12, paths);
  ExpectLiveFilesWhole(scan, OriginOf(fat16, 2048), fat16, {"/docs/a.txt", "/docs/b.bin"});
}

// A 5 MiB FAT12 by fusefat whose boot sector is wiped, its tree of folders kept and its files
// deleted (its FATs hold no chain), then a 22 MiB FAT16 of one-sector clusters whose boot sector
// is wiped too, and a free rest. Read up to the device's end, the FAT16's folders name clusters
// far past what the FAT12's copies count, which seemed too small for the folders; once the
// FAT16's copies are found, they end the FAT12 and its copies are taken at the size its folders
// confirm.
TEST(FatHeadless12, BeforeAHeadlessFat16) {
  FatOptions o = HeadlessFat12(5 * kMiB);
  o.driver = FatOptions::Driver::Fusefat;
  Content content;
  std::vector<std::string> deleted;
  for (int i = 0; i < 6; ++i) {
    const std::string dir = "/part0/level " + std::to_string(i) + " folder";
    content.Dir(dir);
    for (int j = 0; j < 3; ++j) {
      deleted.push_back(dir + "/file " + std::to_string(j) + ".txt");
      content.File(deleted.back(), TextBytes(8300 + 10 * i + j, 900 + 700 * j));
    }
  }
  for (const std::string& f : deleted) content.Delete(f);
  const KitImage volume = MakeFat(o, content);

  FatOptions n;
  n.fatBits = 16;
  n.sizeBytes = 22 * kMiB;
  n.sectorsPerCluster = 1;
  n.label = "NEXT";
  Content big;
  big.File("/part0/large.bin", SeededBytes(8400, 4 * kMiB));
  for (int i = 0; i < 20; ++i)
    big.File("/part0/f" + std::to_string(i) + ".txt", TextBytes(8500 + i, 1500 + 37 * i));
  const KitImage next = MakeFat(n, big);

  const uint64_t nextAt = 2048 + o.sizeBytes / 512;
  const KitImage disk = TablelessDisk("fat12-headless-before-headless-fat16",
                                      2048 * 512 + o.sizeBytes + n.sizeBytes + 4 * kMiB,
                                      {{2048, volume.path}, {nextAt, next.path}}, {2048, nextAt});

  FcScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  const FcRow* row = scan.Kept(2048);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->spc, 4u);
  EXPECT_NE(row->flags & kFatFlagFatsLocated, 0u);
  EXPECT_LE(row->start + row->totalSectors, nextAt);
  const FcRow* after = scan.Kept(nextAt);
  ASSERT_NE(after, nullptr);
  ExpectLiveFilesWhole(scan, OriginOf(next, nextAt), next, {"/part0/large.bin", "/part0/f19.txt"});
}

// A 2 MiB FAT12 of four-sector clusters, formatted over an older 15 MiB FAT16 of one-sector
// clusters that began at the same sector, in the partition a GPT lists, its boot sector wiped. The
// FAT16's first folder survives in the FAT12's free clusters and places a data area of its own
// behind the FAT12's copies; the older files, read through the FAT12's FAT, misfit every cluster
// size at both places, and the formatters' rule leaves one size at each. The place whose root
// region holds the FAT12's own folder is not the FAT12's: it is rebuilt at its own place and size.
TEST(FatHeadless12, OverAnOlderFat16AtTheSameStart) {
  FatOptions old;
  old.fatBits = 16;
  old.sizeBytes = 15 * kMiB;
  old.sectorsPerCluster = 1;
  old.label = "OLDER";
  Content oldContent;
  for (int i = 0; i < 6; ++i)
    oldContent.File("/old/f" + std::to_string(i) + ".txt", TextBytes(8600 + i, 52878 + 9000 * i));
  const KitImage fat16 = MakeFat(old, oldContent);

  FatOptions o = HeadlessFat12(2 * kMiB);
  o.over = fat16.path;
  Content content;
  content.File("/part1/one.bin", SeededBytes(8700, 100000));
  const KitImage fat12 = MakeFat(o, content);

  DiskOptions d;
  d.sizeBytes = 2048 * 512 + old.sizeBytes + kMiB;
  d.sfdiskScript = "label: gpt\nstart=2048, size=" + std::to_string(o.sizeBytes / 512) +
                   ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n";
  d.volumes = {{2048, fat16.path}, {2048, fat12.path}};
  const KitImage plain = MakeDisk(d);
  const KitImage disk = CachedImage("fat12-headless-over-older-fat16:" + plain.path,
                                    [&](const std::string& out, Manifest&) {
                                      const std::string copy = WritableCopy(plain, out);
                                      PatchFile(copy, 2048 * 512, std::string(512, '\0'));
                                    });
  // The older volume's first folder is still there, past the FAT12's data area start.
  const uint64_t olderOrigin = OriginOf(fat16, 2048);
  const uint64_t origin = OriginOf(fat12, 2048);
  ASSERT_GT(olderOrigin, origin);
  ASSERT_EQ(ReadFileBytes(disk.path, olderOrigin * 512, 11), ".          ");

  FcScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.KeptText());
  const FcRow* row = scan.Kept(2048);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->spc, 4u);
  EXPECT_NE(row->flags & kFatFlagFatsLocated, 0u);
  ExpectLiveFilesWhole(scan, origin, fat12, {"/part1/one.bin"});
}

// A 10 MiB FAT16 of one-sector clusters, its boot sector wiped, its files at its start; in its
// free tail, 7 MiB in, an older 4 MiB FAT16 whose boot sector and FATs are intact, reaching past
// the first one's end; and right after the first one a 3 MiB FAT12 whose boot sector is wiped
// too. Without a table the headless FAT16 ends at the older boot sector, the next volume its own
// boot sector states, unless its FAT, sized by its formatter for the clusters it counts, ends
// right where the FAT12 begins: it then reaches the FAT12, the older boot sector in its free
// clusters. Without the FAT12 nothing is there to show that, and it ends at the older volume.
TEST(FatHeadless16, ReachesTheVolumeItsFatIsSizedFor) {
  FatOptions o;
  o.fatBits = 16;
  o.sizeBytes = 10 * kMiB;
  o.sectorsPerCluster = 1;
  o.label = "HEADLESS";
  Content content;
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) {
    paths.push_back("/part0/f" + std::to_string(i) + ".txt");
    content.File(paths.back(), TextBytes(8700 + i, 3000 + 977 * i));
  }
  const KitImage volume = MakeFat(o, content);

  FatOptions old;
  old.fatBits = 16;
  old.sizeBytes = 4 * kMiB;
  old.sectorsPerCluster = 1;
  old.label = "OLDER";
  Content oldContent;
  oldContent.Dir("/old").File("/old/A.TXT", TextBytes(8750, 5000));
  const KitImage older = MakeFat(old, oldContent);

  const FatOptions t = HeadlessFat12(3 * kMiB);
  Content small;
  for (int i = 0; i < 6; ++i)
    small.File("/part0/s" + std::to_string(i) + ".txt", TextBytes(8760 + i, 1200 + 301 * i));
  const KitImage fat12 = MakeFat(t, small);

  const uint64_t olderAt = 2048 + 7 * kMiB / 512;
  const uint64_t at12 = 2048 + o.sizeBytes / 512;
  for (const bool withFat12 : {true, false}) {
    SCOPED_TRACE(withFat12 ? "a headless FAT12 where the FAT16's FAT ends" : "nothing there");
    // The FAT12 is copied in last, over the older volume's tail.
    std::vector<DiskVolume> volumes = {{2048, volume.path}, {olderAt, older.path}};
    std::vector<uint64_t> wiped = {2048};
    if (withFat12) {
      volumes.push_back({at12, fat12.path});
      wiped.push_back(at12);
    }
    const KitImage disk =
        TablelessDisk(withFat12 ? "fat16-headless-sized-to-fat12-over-older-fat16"
                                : "fat16-headless-over-older-fat16",
                      2048 * 512 + o.sizeBytes + t.sizeBytes + 4 * kMiB, volumes, wiped);

    FcScan scan(disk.path);
    ASSERT_EQ(scan.rc, 0u);
    SCOPED_TRACE(scan.KeptText());
    const FcRow* row = scan.Kept(2048);
    ASSERT_NE(row, nullptr);
    EXPECT_NE(row->flags & kFatFlagFatsLocated, 0u);
    EXPECT_EQ(row->start + row->totalSectors, withFat12 ? at12 : olderAt);
    EXPECT_EQ((row->flags & kFatFlagEndFromFatSize) != 0, withFat12);
    EXPECT_NE(scan.Kept(olderAt), nullptr);
    ExpectLiveFilesWhole(scan, OriginOf(volume, 2048), volume, paths);
  }
}

}  // namespace headless12

}  // namespace
}  // namespace nvk::test
