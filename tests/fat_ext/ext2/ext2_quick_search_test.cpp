// The Ext2/3 quick search on volumes made by mke2fs and debugfs (and the kernel's own driver):
// every listed node is checked against the kit's manifest and every listed file is recovered by
// the real writer and compared byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <set>

#include "fat_ext/ext2/Ext2Errors.h"
#include "fat_ext/ext2/Ext2FileSystem.h"
#include "platform/Log.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fat_ext/ext2/Ext2TestSupport.h"
#include "tests/fixtures/ScopedTz.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::ext2t {
namespace {

std::string InodeName(uint64_t n) {
  char text[32];
  std::snprintf(text, sizeof(text), "Inode_%llx", static_cast<unsigned long long>(n));
  return text;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Checks a search over the image against its manifest: live entries at their paths with state
// 0, deleted files either at their path (their record survived, or their name was harvested
// from the slack of their folder's records) or as Inode_%x under the root; every file listed
// with data recovers to the manifest's bytes.
// Returns where the deleted files that lost their records went.
struct QuickExpectations {
  bool deletedAtTheirPath = false;  // kill_file keeps the records
  std::string rootName = "Ext2 1";
  uint32_t blockSize = 0;  // non-zero: live files' runs are compared with debugfs stat
};

struct PlacedDeleted {
  int harvested = 0;   // at its path by the name from a record's slack
  int inodeNamed = 0;  // under the root as Inode_%x
};

PlacedDeleted CheckSearchAgainstManifest(IStorageDevice* device, const KitImage& image, const QuickExpectations& want,
                                         SearchRun* run) {
  EXPECT_EQ(run->rc, 0u);
  RecordingBuilder& b = *run->builder;
  SCOPED_TRACE("listing:\n" + b.Listing());
  EXPECT_EQ(b.roots.size(), 1u);
  if (b.roots.empty()) return {};
  EXPECT_STREQ(b.roots[0]->GetProperties()->GetName(), want.rootName.c_str());
  const auto byPath = b.ByPath();
  std::set<int64_t> ids;
  for (const Recorded& r : b.records) {
    EXPECT_TRUE(ids.insert(r.id).second) << "inode reported twice: " << r.id;
  }
  PlacedDeleted placed;
  std::map<std::string, std::string> wantSha;  // recovered path -> sha256
  for (const ManifestEntry& e : image.manifest.entries) {
    SCOPED_TRACE(e.path);
    const Recorded* r = b.ById(static_cast<int64_t>(e.record));
    if (!e.deleted) {
      auto it = byPath.find(e.path);
      EXPECT_NE(it, byPath.end());
      if (it == byPath.end()) continue;
      EXPECT_EQ(it->second->id, static_cast<int64_t>(e.record));
      EXPECT_EQ(it->second->directory(), e.directory);
      EXPECT_FALSE(it->second->deleted());
      if (!e.directory) {
        EXPECT_EQ(it->second->size, e.size);
        wantSha[e.path] = e.sha256;
        if (want.blockSize != 0) {
          const std::vector<CDataRun> runs = DebugfsRuns(image, e.path, e.size, want.blockSize);
          EXPECT_EQ(RunsText(it->second->runs), RunsText(runs));
          bool hole = false;
          for (const CDataRun& run : runs) hole |= run.start == 0;
          EXPECT_EQ((it->second->attributes & kAttrSparse) != 0, hole);
        }
      }
      continue;
    }
    if (e.Is("overwritten")) continue;
    if (want.deletedAtTheirPath) {
      auto it = byPath.find(e.path);
      EXPECT_NE(it, byPath.end());
      if (it == byPath.end()) continue;
      EXPECT_TRUE(it->second->deleted());
      if (!e.directory) {
        EXPECT_EQ(it->second->size, e.size);
        wantSha[e.path] = e.sha256;
      }
      continue;
    }
    EXPECT_NE(r, nullptr);
    if (r == nullptr) continue;
    EXPECT_TRUE(r->deleted());
    if (e.directory) continue;
    EXPECT_EQ(r->size, e.size);
    const std::string path = b.PathOf(*r);
    // A name harvested from a folder's slack puts the file back into that folder; without a
    // name it is Inode_%x under the root.
    if (r->name == BaseName(e.path)) {
      EXPECT_EQ(path, e.path);
      ++placed.harvested;
    } else {
      EXPECT_EQ(r->parentId, 2);
      EXPECT_EQ(r->name, InodeName(e.record));
      ++placed.inodeNamed;
    }
    wantSha[path] = e.sha256;
  }
  TempDir out;
  const auto got = b.RecoverAll(device, out.path());
  for (const auto& [path, sha] : wantSha) {
    SCOPED_TRACE(path);
    auto it = got.find(path);
    EXPECT_NE(it, got.end());
    if (it != got.end()) {
      EXPECT_EQ(it->second, sha);
    }
  }
  return placed;
}

std::set<std::string> ListedPaths(const RecordingBuilder& b) {
  std::set<std::string> out;
  for (const auto& [path, r] : b.ByPath()) out.insert(path + " " + std::to_string(r->size) + (r->deleted() ? " d" : ""));
  return out;
}

}  // namespace

TEST(Ext2QuickSearch, KitVolumesListEveryLiveAndDeletedFileAndRecoverThemByteExact) {
  for (ExtKitCase c : AllExtKitCases()) {
    SCOPED_TRACE(ExtKitCaseName(c));
    const KitImage image = ExtKitImage(c);
    CDiskDevice device(image.path, 512);
    ASSERT_TRUE(device.IsOpen());
    auto run = RunExt2Search(&device);
    QuickExpectations want;
    want.rootName = c == ExtKitCase::Ext2 ? "Ext2 1" : "Ext3 1";
    want.blockSize = ExtKitOptions(c).blockSize;
    EXPECT_EQ(run->builder->roots[0]->GetFileSystemType(), c == ExtKitCase::Ext2 ? kFsEXT2 : kFsEXT3);
    EXPECT_GE(CheckSearchAgainstManifest(&device, image, want, run.get()).harvested, 1);
  }
}

// 256-byte inodes (mke2fs's default), 128-byte inodes and a 4096-byte-sector device (read
// through its 512-byte view) give one listing.
TEST(Ext2QuickSearch, InodeSizesAndSectorSizesGiveTheSameListing) {
  ExtOptions o = ExtKitOptions(ExtKitCase::Ext3);
  const KitImage small = MakeExt(o, StandardExtContent());
  o.inodeSize = 256;
  const KitImage large = MakeExt(o, StandardExtContent());
  CDiskDevice smallDevice(small.path, 512);
  CDiskDevice largeDevice(large.path, 512);
  CMemoryStorageDevice sector4k(ReadWholeFile(small.path), 4096);
  auto a = RunExt2Search(&smallDevice);
  auto b = RunExt2Search(&largeDevice);
  auto d = RunExt2Search(&sector4k);
  QuickExpectations want;
  want.rootName = "Ext3 1";
  CheckSearchAgainstManifest(&largeDevice, large, want, b.get());
  CheckSearchAgainstManifest(&sector4k, small, want, d.get());
  EXPECT_EQ(ListedPaths(*a->builder), ListedPaths(*b->builder));
  EXPECT_EQ(ListedPaths(*a->builder), ListedPaths(*d->builder));
  EXPECT_FALSE(ListedPaths(*a->builder).empty());
}

Content KillFileContent() {
  return Content()
      .Dir("/Documents")
      .File("/Documents/keep this.txt", TextBytes(40, 3000))
      .File("/Documents/gone for good.txt", SeededBytes(41, 5000))
      .File("/holiday photo.jpg", SeededBytes(42, 70000))
      .File("/old/inner.bin", SeededBytes(43, 300000))
      .Delete("/Documents/gone for good.txt")
      .Delete("/holiday photo.jpg")
      .Delete("/old");
}

// kill_file frees inode and blocks but keeps the record: the file is listed at its path.
TEST(Ext2QuickSearch, KillFileLeavesDeletedFilesAtTheirPaths) {
  ExtOptions o;
  o.deletion = ExtOptions::Deletion::KillFile;
  const KitImage image = MakeExt(o, KillFileContent());
  CDiskDevice device(image.path, 512);
  auto run = RunExt2Search(&device);
  QuickExpectations want;
  want.deletedAtTheirPath = true;
  CheckSearchAgainstManifest(&device, image, want, run.get());
}

// The kernel (its ext4 driver serving ext2/ext3) zeroes size, block count and pointers of what
// it deletes, and clears the record's inode: folders come back as empty Inode_%x under the
// root, files not at all (nothing in their inodes points at their data).
TEST(Ext2QuickSearch, KernelDeletionsLeaveEmptyFoldersAndNoFiles) {
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    ExtOptions o;
    o.version = version;
    o.deletion = ExtOptions::Deletion::Kernel;
    const KitImage image = MakeExt(o, KillFileContent());
    CDiskDevice device(image.path, 512);
    auto run = RunExt2Search(&device);
    RecordingBuilder& b = *run->builder;
    SCOPED_TRACE(b.Listing());
    for (const ManifestEntry* e : image.manifest.Deleted()) {
      SCOPED_TRACE(e->path);
      // What debugfs shows of the freed inode decides what may be expected of it.
      const std::string stat = Debugfs(image, "stat <" + std::to_string(e->record) + ">");
      const bool zeroed = stat.find("Size: 0") != std::string::npos;
      const Recorded* r = b.ById(static_cast<int64_t>(e->record));
      if (e->directory) {
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->deleted());
        EXPECT_EQ(r->parentId, 2);
        EXPECT_EQ(r->name, InodeName(e->record));
      } else if (zeroed) {
        EXPECT_EQ(r, nullptr);
      }
    }
    for (const ManifestEntry* e : image.manifest.Live()) {
      EXPECT_NE(b.ByPath().count(e->path), 0u) << e->path;
    }
  }
}

// A directory of 60 long names on 1 KiB blocks spans several blocks; debugfs rm merges each
// removed record into the one before it (its name stays in that record's slack), except for a
// block's first record, whose inode is cleared instead.
TEST(Ext2QuickSearch, NamesInTheSlackOfEveryDirectoryBlockAreHarvested) {
  Content c;
  c.Dir("/many");
  for (int i = 0; i < 60; ++i) {
    char name[96];
    std::snprintf(name, sizeof(name), "/many/a rather long file name to fill directory blocks %02d.dat", i);
    c.File(name, SeededBytes(500 + static_cast<uint64_t>(i), 1500 + 37 * static_cast<size_t>(i)));
  }
  for (int i = 1; i < 60; i += 3) {
    char name[96];
    std::snprintf(name, sizeof(name), "/many/a rather long file name to fill directory blocks %02d.dat", i);
    c.Delete(name);
  }
  ExtOptions o;
  o.hashSeed = "2f1c0b7e-5a66-4d1b-9f3e-1c2d3e4f5a6b";
  const KitImage image = MakeExt(o, c);
  CDiskDevice device(image.path, 512);
  auto run = RunExt2Search(&device);
  const PlacedDeleted placed = CheckSearchAgainstManifest(&device, image, QuickExpectations{}, run.get());
  // Only a quarter of the names sit in the first block.
  EXPECT_GE(placed.harvested, 12);
  // The records that began a block lost their inode numbers, and their files their names.
  EXPECT_GE(placed.inodeNamed, 1);
  EXPECT_EQ(placed.harvested + placed.inodeNamed, 20);
}

// A removed folder whose inode no newer file took still maps its blocks, but a newer file may have
// taken its first block and written text over its records. The folder's second block still holds
// the records of the files made after the first block filled: every block of a folder begins
// with a record, so the walk reads on past the written-over block, and those files come back
// at their paths.
TEST(Ext2QuickSearch, RecordsPastARemovedFoldersWrittenOverBlockNameTheirFiles) {
  auto name = [](int i) {
    char text[64];
    std::snprintf(text, sizeof(text), "/old/%02d a rather long file name.dat", i);
    return std::string(text);
  };
  Content c;
  c.Dir("/old");
  for (int i = 0; i < 40; ++i)
    c.File(name(i), SeededBytes(700 + static_cast<uint64_t>(i), 900 + 53 * static_cast<size_t>(i)));
  c.Delete("/old");
  const KitImage base = MakeExt(ExtOptions{}, c);
  const ManifestEntry* folder = base.manifest.Find("/old");
  ASSERT_NE(folder, nullptr);
  const std::string blocks = Debugfs(base, "blocks <" + std::to_string(folder->record) + ">");
  uint64_t first = 0, second = 0;
  ASSERT_EQ(std::sscanf(blocks.c_str(), "%" SCNu64 " %" SCNu64, &first, &second), 2) << blocks;
  const KitImage image =
      CachedImage("ext2 removed folder's first block written over of " + base.path,
                  [&](const std::string& out, Manifest& m) {
                    WritableCopy(base, out);
                    m = base.manifest;
                    PatchFile(out, first * 1024, TextBytes(701, 1024));
                    RunTool({"debugfs", "-w", "-R", "setb " + std::to_string(first), out});
                  });
  // The names the folder's second block holds, in its records' slack.
  const std::string held = ReadFileBytes(image.path, second * 1024, 1024);
  CDiskDevice device(image.path, 512);
  auto run = RunExt2Search(&device);
  ASSERT_EQ(run->rc, 0u);
  RecordingBuilder& b = *run->builder;
  SCOPED_TRACE("listing:\n" + b.Listing());
  std::map<std::string, std::string> wantSha;
  int named = 0;
  for (int i = 0; i < 40; ++i) {
    const ManifestEntry* e = base.manifest.Find(name(i));
    ASSERT_NE(e, nullptr);
    SCOPED_TRACE(e->path);
    const Recorded* r = b.ById(static_cast<int64_t>(e->record));
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->deleted());
    const std::string own = BaseName(e->path);
    if (held.find(own) == std::string::npos) {
      // Its record lay in the block written over: nothing names it.
      EXPECT_EQ(r->name, InodeName(e->record));
      continue;
    }
    // Byte 0 of the block begins a record; a record cleared there keeps its name only, its file
    // goes unnamed. Every other record of the block names its file.
    if (held.compare(8, own.size(), own) == 0) continue;
    ++named;
    EXPECT_EQ(b.PathOf(*r), e->path);
    wantSha[e->path] = e->sha256;
  }
  EXPECT_GE(named, 10);
  TempDir out;
  const auto got = b.RecoverAll(&device, out.path());
  for (const auto& [path, sha] : wantSha) {
    SCOPED_TRACE(path);
    const auto it = got.find(path);
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second, sha);
  }
}

// A folder of 700 long names written through the kernel's driver on 1 KiB blocks gets a hash
// index of two levels: the index block that the second level needs is taken when the folder
// already holds about 125 blocks, so the folder's records go on after that nameless record of
// inode 0 covering a whole block. Files deleted afterwards leave their names in the slack of
// blocks on both sides of it.
TEST(Ext2QuickSearch, RecordsAfterAnIndexBlockOfAHashedFolderAreWalked) {
  auto name = [](int i) {
    char text[300];
    std::snprintf(text, sizeof(text), "/big/%04d %s.dat", i, std::string(200, 'n').c_str());
    return std::string(text);
  };
  const KitImage base = MakeExt(ExtOptions{.sizeBytes = 24 * kMiB}, Content().Dir("/big"));
  const KitImage image = CachedImage("ext2 kernel-indexed folder of " + base.path, [&](const std::string& out, Manifest& m) {
    WritableCopy(base, out);
    m = base.manifest;
    TempDir mnt;
    RunTool({"mount", "-t", "ext2", "-o", "loop", out, mnt.path()});
    for (int i = 0; i < 700; ++i) {
      const std::string bytes = SeededBytes(900 + static_cast<uint64_t>(i), static_cast<size_t>(i % 9) * 700 + 1);
      const std::string at = mnt.path() + name(i);
      std::ofstream(at, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      struct stat st {};
      ::stat(at.c_str(), &st);
      m.entries.push_back(ManifestEntry{.path = name(i), .size = bytes.size(), .sha256 = Sha256Hex(bytes),
                                        .record = static_cast<uint64_t>(st.st_ino)});
    }
    RunTool({"umount", mnt.path()});
    std::string script;
    for (int i = 3; i < 700; i += 10) {
      script += "rm \"" + name(i) + "\"\n";
      for (ManifestEntry& e : m.entries) e.deleted |= e.path == name(i);
    }
    RunTool({"debugfs", "-w", "-f", "-", out}, {.input = script});
  });
  const std::string index = Debugfs(image, "htree_dump /big");
  ASSERT_NE(index.find("Indirect levels: 1"), std::string::npos) << index.substr(0, 2000);
  CDiskDevice device(image.path, 512);
  auto run = RunExt2Search(&device);
  const PlacedDeleted placed = CheckSearchAgainstManifest(&device, image, QuickExpectations{}, run.get());
  EXPECT_EQ(placed.harvested + placed.inodeNamed, 70);
  EXPECT_GE(placed.harvested, 35);
}

// root -> b -> a -> b, with a unlinked from the root: the walk ends, each inode comes once.
TEST(Ext2QuickSearch, DirectoryCyclesEndAndReportEachInodeOnce) {
  const KitImage base = MakeExt(ExtOptions{}, Content().Dir("/b").Dir("/a").File("/a/f.txt", TextBytes(60, 500)).File("/x/one.txt", TextBytes(61, 900)).Dir("/y"));
  const KitImage image = CachedImage("ext2 cycle and double listing of " + base.path, [&](const std::string& out, Manifest& m) {
    WritableCopy(base, out);
    RunTool({"debugfs", "-w", "-R", "ln /b /a/b", out});
    RunTool({"debugfs", "-w", "-R", "ln /a /b/a", out});
    RunTool({"debugfs", "-w", "-R", "unlink /a", out});
    RunTool({"debugfs", "-w", "-R", "ln /x/one.txt /y/two.txt", out});
    m = base.manifest;
  });
  CDiskDevice device(image.path, 512);
  auto run = RunExt2Search(&device);
  RecordingBuilder& b = *run->builder;
  SCOPED_TRACE(b.Listing());
  std::set<int64_t> ids;
  for (const Recorded& r : b.records) EXPECT_TRUE(ids.insert(r.id).second) << r.id;
  const auto paths = b.ByPath();
  EXPECT_EQ(paths.count("/b"), 1u);
  EXPECT_EQ(paths.count("/b/a"), 1u);
  EXPECT_EQ(paths.count("/b/a/f.txt"), 1u);
  const ManifestEntry* one = image.manifest.Find("/x/one.txt");
  ASSERT_NE(one, nullptr);
  int listings = 0;
  for (const Recorded& r : b.records) listings += r.id == static_cast<int64_t>(one->record);
  EXPECT_EQ(listings, 1);
}

TEST(Ext2QuickSearch, ProgressCountsInodesAndAStopReportsNoLostInodes) {
  const KitImage image = ExtKitImage(ExtKitCase::Ext2);
  CDiskDevice device(image.path, 512);
  auto full = RunExt2Search(&device);
  ASSERT_EQ(full->rc, 0u);
  CExt2FileSystem fs(&device, 2);
  const uint64_t inodes = fs.GetSuperBlock().InodesCount() - fs.GetSuperBlock().GetFirstInode() + 1;
  // The total holds the inodes walked and the share of the read of free blocks after them.
  EXPECT_GT(full->progress.lastTotal, inodes);
  EXPECT_EQ(full->progress.lastDone, full->progress.lastTotal);
  EXPECT_EQ(full->search->GetStats().inodesScanned, inodes);
  EXPECT_GE(full->search->GetStats().lost, 1u);

  auto stopped = RunExt2Search(&device, 40);
  EXPECT_EQ(stopped->rc, 0u);
  EXPECT_TRUE(stopped->search->GetStats().cancelled);
  EXPECT_EQ(stopped->search->GetStats().lost, 0u);
  for (const Recorded& r : stopped->builder->records) EXPECT_FALSE(r.parentId == 2 && r.deleted()) << r.name;
  EXPECT_LT(stopped->search->GetStats().inodesScanned, inodes);
}

// The read of free blocks for removed folders' records comes after the inode walk and can take
// longer: the bar moves through it, against a total that never changes, never back, and ends
// full. Two files deleted last in their folder, a removed folder's block naming the second's
// inode: the search reads the free blocks of its group.
TEST(Ext2QuickSearch, ProgressMovesThroughTheReadOfFreeBlocks) {
  const KitImage image =
      MakeExt(ExtOptions{.version = 3, .sizeBytes = 4 * kMiB}, TwoDeletedFilesThenARemovedFolder());
  CDiskDevice device(image.path, 512);
  auto run = RunExt2Search(&device);
  ASSERT_EQ(run->rc, 0u);
  ASSERT_GE(run->search->GetStats().strayBlocks, 1u) << "the free blocks were not read";
  CExt2FileSystem fs(&device, 2);
  const uint64_t inodes = fs.GetSuperBlock().InodesCount() - fs.GetSuperBlock().GetFirstInode() + 1;
  const auto& seen = run->progress.seen;
  ASSERT_FALSE(seen.empty());
  const uint64_t total = seen.front().second;
  uint64_t previous = 0;
  size_t duringRead = 0;
  for (const auto& [done, t] : seen) {
    EXPECT_EQ(t, total);
    EXPECT_GE(done, previous);
    EXPECT_LE(done, total);
    previous = done;
    duringRead += done > inodes && done < total;
  }
  EXPECT_EQ(seen.back().first, total);
  // Some 3,000 free blocks are read, 64 at a time.
  EXPECT_GE(duringRead, 10u) << "reports between the walk's end and the total";
}

// A refusing builder: the refused nodes are destroyed (ASan sees every node freed once).
TEST(Ext2QuickSearch, RefusedNodesAreDestroyed) {
  const KitImage image = ExtKitImage(ExtKitCase::Ext2);
  CDiskDevice device(image.path, 512);
  auto run = std::make_unique<SearchRun>();
  run->builder->refuseAfter = 3;
  run->search->SetTreeBuilder(run->builder.get());
  Ext2BuilderRefused = false;
  EXPECT_EQ(run->search->Search(&device, &run->progress), 0u);
  EXPECT_TRUE(Ext2BuilderRefused);
  EXPECT_EQ(run->builder->records.size(), 3u);
}

// Volumes the reader refuses end with the code of an unrecognised volume, logged, and nothing
// reported.
TEST(Ext2QuickSearch, UnreadableVolumesGiveTheirCodeAndALogLine) {
  TempDir logs;
  nvk::log::SetLogFilePath((logs / "program.log").c_str());
  const KitImage ext4 = MakeExt4Image({});
  const std::vector<uint8_t> ext2 = ReadWholeFile(ExtKitImage(ExtKitCase::Ext2).path);
  std::vector<std::vector<uint8_t>> cases;
  cases.push_back(ReadWholeFile(ext4.path));
  cases.push_back(ext2);
  std::fill(cases.back().begin() + 1024, cases.back().begin() + 2048, 0);  // the superblock
  cases.push_back(ext2);
  {
    // Every descriptor table: group 0's at block 2, and the backups after their superblocks.
    CMemoryStorageDevice probe(ext2, 512);
    CExt2FileSystem fs(&probe, 2);
    for (uint32_t g : Ext2BackupGroups) {
      if (g >= fs.GetSuperBlock().GetGroupCount()) break;
      const uint64_t block = uint64_t{g} * fs.GetSuperBlock().BlocksPerGroup() + fs.GetSuperBlock().FirstDataBlock() + 1;
      std::fill_n(cases.back().begin() + static_cast<ptrdiff_t>(block * 1024), 1024, 0);
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    CMemoryStorageDevice device(cases[i], 512);
    auto run = RunExt2Search(&device);
    EXPECT_EQ(run->rc, kExt2QuickNoVolume);
    EXPECT_TRUE(run->builder->roots.empty());
    EXPECT_TRUE(run->builder->records.empty());
  }
  std::ifstream log(GetExt2ErrorLogPath());
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("CExt2BadSuperBlock"), std::string::npos) << text;
  EXPECT_NE(text.find("CExt2BadGroupDescriptor"), std::string::npos) << text;
  nvk::log::SetLogFilePath("");
  SearchRun nothing;
  EXPECT_EQ(nothing.search->Search(nullptr, &nothing.progress), kExt2QuickMissingArgument);
}

// Times are instants: a recovered file's write time is the inode's, whatever the zone.
TEST(Ext2QuickSearch, RecoveredWriteTimesAreTheInodesInstantsInAnyZone) {
  ScopedTz zone("America/New_York");
  const KitImage image = ExtKitImage(ExtKitCase::Ext2);
  CDiskDevice device(image.path, 512);
  auto run = RunExt2Search(&device);
  TempDir out;
  run->builder->RecoverAll(&device, out.path());
  const ManifestEntry* e = image.manifest.Find("/SHORT.TXT");
  ASSERT_NE(e, nullptr);
  const std::string stat = Debugfs(image, "stat /SHORT.TXT");
  EXPECT_NE(stat.find("mtime: 0x" ), std::string::npos);
  struct stat st {};
  bool found = false;
  for (const auto& top : std::filesystem::directory_iterator(out.path())) {
    if (::stat((top.path() / "SHORT.TXT").c_str(), &st) == 0) found = true;
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(st.st_mtim.tv_sec, e->mtime);
}

}  // namespace nvk::test::ext2t
