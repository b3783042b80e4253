// The zoo's truth check on a disk made by the real tools (an MBR disk of a FAT32 and an NTFS
// volume, each with live and deleted files): with the true manifest it finds nothing, and each
// kind of wrong result it must catch is caught when the truth is bent to make the program's
// right answer look wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/charset/Utf.h"
#include "bench/ZooCheck.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Zoo.h"

namespace nvk::test {
namespace {

constexpr uint64_t kFatStart = 2048;
constexpr uint64_t kFatSectors = 81920;  // 40 MiB: FAT32 by its cluster count too
constexpr uint64_t kNtfsStart = kFatStart + kFatSectors;
constexpr uint64_t kNtfsSectors = 49152;  // 24 MiB

Content Files(uint32_t seed, bool empty) {
  Content c;
  for (int i = 0; i < 40; ++i) {
    c.File("/docs/report " + std::to_string(i) + ".txt", TextBytes(seed + i, 1500 + 97 * i));
    c.File("/bin/blob" + std::to_string(i) + ".bin", SeededBytes(seed + 100 + i, 9000 + 331 * i));
  }
  if (empty) c.File("/empty.txt", "");
  for (int i = 0; i < 40; i += 4) c.Delete("/docs/report " + std::to_string(i) + ".txt");
  return c;
}

const ZooDisk& TidyDisk() {
  static const ZooDisk disk = [] {
    const KitImage fat = MakeFat({.fatBits = 32,
                                  .sizeBytes = kFatSectors * 512,
                                  .sectorsPerCluster = 1,
                                  .label = "ZOOFAT",
                                  .offsetSectors = 0},
                                 Files(10, false));
    const KitImage ntfs =
        MakeNtfs({.sizeBytes = kNtfsSectors * 512,
                  .label = "ZOONTFS",
                  .clusterSize = 4096,
                  .extraArgs = {"-p", std::to_string(kNtfsStart), "-H", "255", "-S", "63"}},
                 Files(500, true));
    DiskOptions d;
    d.sizeBytes = (kNtfsStart + kNtfsSectors + 2048) * 512;
    d.sfdiskScript = "label: dos\nstart=" + std::to_string(kFatStart) +
                     ", size=" + std::to_string(kFatSectors) +
                     ", type=c\nstart=" + std::to_string(kNtfsStart) +
                     ", size=" + std::to_string(kNtfsSectors) + ", type=7\n";
    d.volumes = {{kFatStart, fat.path}, {kNtfsStart, ntfs.path}};
    const KitImage image = MakeDisk(d);
    ZooDisk z;
    z.path = image.path;
    z.name = "tidy";
    z.sizeBytes = image.size;
    z.volumes.push_back({.type = "fat32",
                         .startBytes = kFatStart * 512,
                         .lengthBytes = kFatSectors * 512,
                         .minLengthBytes = kFatSectors * 512,
                         .manifest = fat.manifest});
    z.volumes.push_back({.type = "ntfs",
                         .startBytes = kNtfsStart * 512,
                         .lengthBytes = kNtfsSectors * 512 - 512,
                         .minLengthBytes = kNtfsSectors * 512 - 512,
                         .manifest = ntfs.manifest});
    return z;
  }();
  return disk;
}

nvk::zoo::ZooFigures Check(const ZooDisk& disk) {
  TempDir work;
  return nvk::zoo::CheckZooDisk(disk, {.workDir = work.path()});
}

std::string Findings(const nvk::zoo::ZooFigures& f) {
  std::string out;
  for (const std::string& line : f.findings) out += line + "\n";
  return out;
}

TEST(ZooCheck, ATidyDiskWithItsTruthHasNoViolation) {
  const nvk::zoo::ZooFigures f = Check(TidyDisk());
  EXPECT_EQ(f.violations, 0u) << Findings(f);
  EXPECT_EQ(f.volumesTrue, 2u);
  EXPECT_EQ(f.volumesOffered, 2u);
  // Both scans write the deleted files; the complete scan every live one too.
  EXPECT_GE(f.exact, 2u * 71u);
  EXPECT_EQ(f.lies, 0u);
}

struct BentTruth {
  const char* name;
  std::function<void(ZooDisk&)> bend;
  const char* finding;                      // a piece of the line the check must print
  uint64_t nvk::zoo::ZooFigures::*counter;  // the count that must rise, or null
};

void PrintTo(const BentTruth& b, std::ostream* os) { *os << b.name; }

class ZooCheckCatches : public ::testing::TestWithParam<BentTruth> {};

TEST_P(ZooCheckCatches, WhatTheTruthDenies) {
  ZooDisk disk = TidyDisk();
  GetParam().bend(disk);
  const nvk::zoo::ZooFigures f = Check(disk);
  EXPECT_GE(f.violations, 1u);
  const std::string text = Findings(f);
  EXPECT_NE(text.find(GetParam().finding), std::string::npos) << text;
  if (GetParam().counter != nullptr) {
    EXPECT_GE(f.*(GetParam().counter), 1u) << text;
  }
}

ManifestEntry& Entry(ZooDisk& disk, size_t volume, const std::string& path) {
  auto& entries = disk.volumes[volume].manifest.entries;
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const ManifestEntry& e) { return e.path == path; });
  if (it == entries.end()) throw KitError("no " + path + " in the manifest");
  return *it;
}

const BentTruth kBent[] = {
    {"LiveFileOfOtherBytes",
     [](ZooDisk& d) { Entry(d, 1, "/bin/blob7.bin").sha256 = Sha256Hex("other bytes"); },
     "/bin/blob7.bin on ntfs at byte", &nvk::zoo::ZooFigures::lies},
    {"DeletedFileOfOtherBytes",
     [](ZooDisk& d) { Entry(d, 0, "/docs/report 8.txt").sha256 = Sha256Hex("other bytes"); },
     "/docs/report 8.txt on fat32 at byte", &nvk::zoo::ZooFigures::lies},
    {"LiveFileNeverListed",
     [](ZooDisk& d) {
       ManifestEntry e = Entry(d, 0, "/docs/report 1.txt");
       e.path = "/nowhere/missing.txt";
       d.volumes[0].manifest.entries.push_back(e);
     },
     "live /nowhere/missing.txt on fat32 at byte 1048576 not listed",
     &nvk::zoo::ZooFigures::dropped},
    {"RecoverableDeletedFileNeverListed",
     [](ZooDisk& d) {
       ManifestEntry e = Entry(d, 1, "/docs/report 4.txt");
       e.path = "/gone/never seen.txt";
       e.sha256 = Sha256Hex("never seen");
       e.kinds.push_back("recoverable");
       d.volumes[1].manifest.entries.push_back(e);
     },
     "recoverable deleted /gone/never seen.txt", &nvk::zoo::ZooFigures::dropped},
    {"VolumeCutShort", [](ZooDisk& d) { d.volumes[1].minLengthBytes += 1024 * 1024; },
     "cut short of ntfs at byte", nullptr},
    {"VolumeOfAnotherType", [](ZooDisk& d) { d.volumes[0].type = "fat16"; }, "as fat16 is",
     nullptr},
    {"CurrentVolumeNotOffered",
     [](ZooDisk& d) {
       // An exFAT is owed a tree even where nothing of it is left (an ext volume only while a
       // superblock copy is).
       d.volumes.push_back({.type = "exfat",
                            .startBytes = 512 * 1024,
                            .lengthBytes = 256 * 1024,
                            .minLengthBytes = 256 * 1024});
     },
     "exfat at byte 524288 not offered", nullptr},
    {"VolumeTheTruthLacks", [](ZooDisk& d) { d.volumes.erase(d.volumes.begin()); },
     "a volume the truth does not hold", nullptr},
    {"Fat12WithFilesNotOffered",
     [](ZooDisk& d) {
       d.volumes.push_back({.type = "fat12",
                            .startBytes = 512 * 1024,
                            .lengthBytes = 256 * 1024,
                            .minLengthBytes = 256 * 1024});
       d.volumes.back().manifest.entries.push_back(Entry(d, 0, "/docs/report 1.txt"));
     },
     "fat12 at byte 524288 not offered", nullptr},
    // The FAT32 offered, taken for an older layout under a current FAT12 formatted over it at its
    // start: it is judged as the older volume it is, and the FAT12 is still owed its tree.
    {"OlderVolumeOfferedInPlaceOfTheOneOverItAtItsStart",
     [](ZooDisk& d) {
       ZooVolume over{.type = "fat12",
                      .startBytes = d.volumes[0].startBytes,
                      .lengthBytes = 256 * 1024,
                      .minLengthBytes = 256 * 1024};
       over.manifest.entries.push_back(Entry(d, 0, "/docs/report 1.txt"));
       d.volumes[0].current = false;
       d.volumes.insert(d.volumes.begin(), over);
     },
     "fat12 at byte 1048576 not offered", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Bent, ZooCheckCatches, ::testing::ValuesIn(kBent),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty FAT12 whose boot sector is gone leaves nothing that tells it from an older layout's
// remnant, and holds no file to lose: the scan need not offer it. One with a boot sector left, or
// with files, or of a kind that keeps a copy of its boot structures, is owed a tree.
TEST(ZooCheck, AnEmptyFat12WithoutItsBootSectorIsOwedNoTree) {
  ZooDisk disk = TidyDisk();
  // The bytes there are zeros: between the table and the first partition.
  disk.volumes.push_back({.type = "fat12",
                          .startBytes = 512 * 1024,
                          .lengthBytes = 256 * 1024,
                          .minLengthBytes = 256 * 1024});
  const nvk::zoo::ZooFigures f = Check(disk);
  EXPECT_EQ(f.violations, 0u) << Findings(f);
  EXPECT_EQ(f.volumesTrue, 3u);
  EXPECT_EQ(f.volumesOffered, 2u);
}

TEST(ZooCheck, OwedATreeUnlessAnEmptyFat12Or16LostItsBootSectorOrAnExtEveryCopy) {
  const std::string zeros(512, '\0');
  std::string signature = zeros;
  signature[510] = '\x55';
  signature[511] = '\xAA';
  std::string parameters = zeros;
  parameters[12] = '\x02';  // 512 bytes per sector, the signature gone
  ZooVolume holding{.type = "fat12"};
  holding.manifest.entries.push_back({.path = "/a.txt"});
  ZooVolume ext3{.type = "ext3"};
  ext3.manifest.entries.push_back({.path = "/a.txt"});
  // An ext volume of 1 KiB blocks, 8192 to a group (the first data block 1), with a superblock
  // copy at `at` that names `group` as its own.
  const auto ext = [](size_t bytes, size_t at, uint16_t group) {
    std::string v(bytes, '\0');
    const auto put = [&](size_t offset, uint32_t value, int width) {
      for (int i = 0; i < width; ++i) v[at + offset + i] = static_cast<char>(value >> (8 * i));
    };
    put(20, 1, 4);       // first data block
    put(24, 0, 4);       // 1 KiB blocks
    put(32, 8192, 4);    // blocks per group
    put(56, 0xEF53, 2);  // magic
    put(90, group, 2);   // the group the copy is of
    return v;
  };
  const size_t groupOne = (8192 + 1) * 1024;
  const struct {
    const char* name;
    ZooVolume volume;
    std::string first;
    bool owed;
  } cases[] = {
      {"empty fat12, boot sector zeros", {.type = "fat12"}, zeros, false},
      {"empty fat16, boot sector zeros", {.type = "fat16"}, zeros, false},
      {"empty fat12, its signature left", {.type = "fat12"}, signature, true},
      {"empty fat16, its sector size left", {.type = "fat16"}, parameters, true},
      {"fat12 of a file", holding, zeros, true},
      {"empty fat32 (a backup boot sector)", {.type = "fat32"}, zeros, true},
      {"empty exfat", {.type = "exfat"}, zeros, true},
      {"empty ext2", {.type = "ext2"}, zeros, true},
      {"empty fat12 past the disk's end", {.type = "fat12"}, std::string(), true},
      {"ext3 of a file, its only superblock wiped", ext3, std::string(64 * 1024, '\0'), false},
      {"ext3 of a file, its main superblock left", ext3, ext(64 * 1024, 1024, 0), true},
      {"ext3 of a file, the group-1 backup alone left", ext3, ext(groupOne + 4096, groupOne, 1),
       true},
      {"ext3 of a file, a copy where its group does not put it", ext3, ext(64 * 1024, 4096, 1),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(nvk::zoo::OwedATree(c.volume, c.first), c.owed) << c.name;
}

// An NTFS whose boot sector states 17.5 MiB in a 14 MiB partition, and an ext2 formatted in the
// next partition, whose free blocks keep the NTFS's boot sector copy at the end of its stated
// claim; sector 0 wiped. Neither volume keeps anything in the other's used clusters, so the disk
// does not tell which was formatted last: the ext2's live file may come back partial, as long as
// its bytes are its own. Where the disk does tell (the copy gone, the table kept), the ext2 is the
// next partition and its file must come back whole.
TEST(ZooCheck, AVolumeAfterAnNtfsLargerThanItsPartitionIsOwedItsFilesWholeWhereTheDiskTells) {
  const ZooDisk drawn =
      MakeZooDisk("seed-415-disk-15-ext2-after-ntfs-larger-than-partition-boot-copy-in-free-block");
  ASSERT_EQ(drawn.volumes.size(), 2u);
  const ZooVolume& ntfs = drawn.volumes[0];
  const ZooVolume& ext2 = drawn.volumes[1];
  ASSERT_EQ(ntfs.type, "ntfs");
  ASSERT_EQ(ext2.type, "ext2");
  // The truth's premise: the ext2 begins at the NTFS's partition end, inside its stated claim,
  // and the copy of the NTFS's boot sector stands at that claim's end.
  ASSERT_EQ(ext2.startBytes, ntfs.startBytes + ntfs.minLengthBytes);
  ASSERT_LT(ext2.startBytes, ntfs.startBytes + ntfs.lengthBytes);
  ASSERT_EQ(ReadFileBytes(drawn.path, ntfs.startBytes + ntfs.lengthBytes, 512),
            ReadFileBytes(drawn.path, ntfs.startBytes, 512));
  const std::string table = "label: dos\nstart=" + std::to_string(ntfs.startBytes / 512) +
                            ", size=" + std::to_string(ntfs.minLengthBytes / 512) +
                            ", type=7\nstart=" + std::to_string(ext2.startBytes / 512) +
                            ", size=" + std::to_string(ext2.lengthBytes / 512) + ", type=83\n";
  const struct {
    const char* name;
    std::function<void(ZooDisk&)> change;
    bool whole;        // every file comes back whole
    const char* kept;  // a finding the check must print; null: none
  } cases[] = {
      {"as drawn", [](ZooDisk&) {}, false, nullptr},
      {"the boot sector's copy zeroed",
       [&](ZooDisk& d) {
         PatchFile(d.path, ntfs.startBytes + ntfs.lengthBytes, std::string(512, '\0'));
       },
       true, nullptr},
      {"the partition table kept",
       [&](ZooDisk& d) {
         RunTool({"sfdisk", "--no-reread", "--no-tell-kernel", d.path}, {.input = table});
       },
       true, nullptr},
      {"the ext2's file of other bytes",
       [](ZooDisk& d) {
         for (ManifestEntry& e : d.volumes[1].manifest.entries)
           if (e.path == "/part0/sparse.bin") e.sha256 = Sha256Hex("other bytes");
       },
       false, "/part0/sparse.bin on ext2 at byte 15728640"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ZooDisk disk = drawn;
    disk.path = dir.path() + "/disk.img";
    RunTool({"cp", "--sparse=always", drawn.path, disk.path});
    c.change(disk);
    const nvk::zoo::ZooFigures f = Check(disk);
    const std::string text = Findings(f);
    EXPECT_EQ(f.lies, 0u) << text;
    if (c.whole) {
      EXPECT_EQ(f.partial, 0u) << text;
    }
    if (c.kept == nullptr) {
      EXPECT_EQ(f.violations, 0u) << text;
    } else {
      EXPECT_GE(f.violations, 1u);
      EXPECT_NE(text.find(c.kept), std::string::npos) << text;
    }
  }
}

// An exFAT entry set as the driver writes it: file, stream and name entries (ASCII names), its
// stream giving the first cluster and whether the clusters are contiguous (NoFatChain).
std::string EntrySet(const std::string& name, uint64_t length, bool inUse, uint32_t first = 0,
                     bool noFatChain = false, uint16_t nameHash = 0) {
  const size_t names = (name.size() + 14) / 15;
  std::string set(32 * (2 + names), '\0');
  const char bit = inUse ? '\x80' : '\0';
  set[0] = static_cast<char>(0x05 | bit);
  set[1] = static_cast<char>(1 + names);
  set[32] = static_cast<char>(0x40 | bit);
  set[32 + 3] = static_cast<char>(name.size());
  set[32 + 1] = static_cast<char>(noFatChain ? 0x03 : 0x01);
  set[32 + 4] = static_cast<char>(nameHash & 0xFF);
  set[32 + 5] = static_cast<char>(nameHash >> 8);
  for (size_t b = 0; b < 4; ++b) set[32 + 20 + b] = static_cast<char>(first >> (8 * b));
  for (size_t b = 0; b < 8; ++b) set[32 + 24 + b] = static_cast<char>(length >> (8 * b));
  for (size_t k = 0; k < names; ++k) {
    set[64 + 32 * k] = static_cast<char>(0x41 | bit);
    for (size_t u = 0; u < 15 && 15 * k + u < name.size(); ++u)
      set[64 + 32 * k + 2 + 2 * u] = name[15 * k + u];
  }
  return set;
}

// A deleted file written over by later files deleted in turn: where no entry set of those later
// files is left anywhere on the disk, nothing tells a scan the file's clusters were taken, and the
// check counts it apart. A trace of a later file's entry set, a piece no later file wrote, or a
// plan that is not the disk's keeps it a lie.
TEST(ZooUnprovable, OnlyWhereNoTraceOfTheLaterFilesIsLeft) {
  const std::string own = SeededBytes(1, 3000);
  const std::string later = SeededBytes(2, 9000);
  const std::string small = SeededBytes(3, 700);
  const std::string laterName = "later file with a long name.bin";
  Content plan;
  plan.File("/old/d.bin", own)
      .Delete("/old/d.bin")
      .File("/tree/" + laterName, later)
      .File("/tree/small.bin", small)
      .Delete("/tree");
  const std::vector<nvk::zoo::ZooFileLife> lives = nvk::zoo::FileLives(plan);
  const std::set<std::string> ownShas{Sha256Hex(own)};
  const std::set<std::string> deleted{"/old/d.bin\n" + Sha256Hex(own),
                                      "/tree/" + laterName + "\n" + Sha256Hex(later),
                                      "/tree/small.bin\n" + Sha256Hex(small)};
  // The old file's cluster became the later file's second one, or the small file's first: its
  // 700 bytes, the old file's own after them.
  const std::string overwritten = later.substr(4096, 3000);
  const std::string partly = small + own.substr(700);
  std::string foreign = overwritten;
  foreign[1500] = static_cast<char>(foreign[1500] ^ 1);

  const std::string clean(1 << 20, '\0');
  const nvk::zoo::ExfatEntrySets none(clean);
  auto unprovable = [&](const nvk::zoo::ExfatEntrySets& sets, const std::string& written,
                        const std::set<std::string>& truthDeleted) {
    return nvk::zoo::UnprovableOverwrite(lives, sets, "/old/d.bin", ownShas, truthDeleted, written);
  };
  EXPECT_TRUE(unprovable(none, overwritten, deleted));
  EXPECT_TRUE(unprovable(none, partly, deleted));
  EXPECT_FALSE(unprovable(none, foreign, deleted)) << "a piece no later file wrote";
  EXPECT_FALSE(unprovable(none, own, deleted)) << "its own bytes";
  EXPECT_FALSE(unprovable(none, overwritten, {"/old/d.bin\n" + Sha256Hex(own)}))
      << "the truth does not hold the later file: the plan is not the disk's";

  // The later file's deleted entry set left in a free cluster: a lie.
  std::string traced = clean;
  traced.replace(64 * 1024, 160, EntrySet(laterName, later.size(), false));
  EXPECT_FALSE(unprovable(nvk::zoo::ExfatEntrySets(traced), overwritten, deleted));
  // The same set cut at a cluster's end, its names first in another cluster: a trace where its
  // stream entry is left too (the name hash exfat-fuse wrote for this name ties the two), none
  // where only the names are.
  const uint16_t laterHash = 0xB5C8;
  const std::string whole = EntrySet(laterName, later.size(), true, 0, false, laterHash);
  std::string cut = clean;
  cut.replace(128 * 1024 - 64, 64, whole.substr(0, 64));
  cut.replace(192 * 1024, 96, whole.substr(64));
  EXPECT_FALSE(unprovable(nvk::zoo::ExfatEntrySets(cut), overwritten, deleted));
  std::string namesOnly = clean;
  namesOnly.replace(192 * 1024, 96, whole.substr(64));
  EXPECT_TRUE(unprovable(nvk::zoo::ExfatEntrySets(namesOnly), overwritten, deleted));
  std::string otherStream = namesOnly;
  otherStream.replace(
      128 * 1024 - 64, 64,
      EntrySet(laterName, later.size(), true, 0, false, laterHash ^ 1).substr(0, 64));
  EXPECT_TRUE(unprovable(nvk::zoo::ExfatEntrySets(otherStream), overwritten, deleted))
      << "a stream entry of another name's hash";
  // A file of that name and another length is another file: no trace of this one.
  std::string other = clean;
  other.replace(64 * 1024, 160, EntrySet(laterName, later.size() + 1, true));
  EXPECT_TRUE(unprovable(nvk::zoo::ExfatEntrySets(other), overwritten, deleted));
  // The small file's trace keeps the file it wrote over a lie; the other later file's does not.
  std::string smallTraced = clean;
  smallTraced.replace(64 * 1024, 96, EntrySet("small.bin", small.size(), false));
  EXPECT_FALSE(unprovable(nvk::zoo::ExfatEntrySets(smallTraced), partly, deleted));
  EXPECT_TRUE(unprovable(nvk::zoo::ExfatEntrySets(smallTraced), overwritten, deleted));
}

// A cluster written over twice after the old file's deletion: a removed tree's file, then a
// second tree's small file over its start. The piece holds the small file's bytes and, after its
// end, the first file's from the same place: both left no trace, so nothing tells a scan either.
// Where the first file still stood when the small one was made, lay elsewhere in its own bytes,
// or left its entry set, the bytes stay a lie. A small file that ends a few bytes short of a
// 512-byte piece's end (485 of 512) leaves too few of the first file's bytes in that piece to
// count alone: they count where the first file's bytes read on from there into the next piece.
TEST(ZooUnprovable, LaterFilesWrittenOverEachOther) {
  const std::string own = SeededBytes(11, 1400);
  const std::string first = SeededBytes(12, 4500);
  const std::string tiny = SeededBytes(13, 300);
  const std::string shortOfAPiece = SeededBytes(14, 485);
  const std::string firstName = "first later file with a long name.bin";
  auto lives = [&](bool sameTree) {
    Content plan;
    plan.File("/old/d.bin", own).Delete("/old/d.bin").File("/one/" + firstName, first);
    if (!sameTree) plan.Delete("/one");
    plan.File("/two/tiny.bin", tiny).File("/two/short.bin", shortOfAPiece).Delete("/two");
    if (sameTree) plan.Delete("/one");
    return nvk::zoo::FileLives(plan);
  };
  const std::set<std::string> ownShas{Sha256Hex(own)};
  const std::set<std::string> deleted{
      "/old/d.bin\n" + Sha256Hex(own), "/one/" + firstName + "\n" + Sha256Hex(first),
      "/two/tiny.bin\n" + Sha256Hex(tiny), "/two/short.bin\n" + Sha256Hex(shortOfAPiece)};
  const std::string clean(1 << 20, '\0');
  const nvk::zoo::ExfatEntrySets none(clean);
  std::string traced = clean;
  const std::string firstSet = EntrySet(firstName, first.size(), false);
  traced.replace(64 * 1024, firstSet.size(), firstSet);
  const nvk::zoo::ExfatEntrySets firstTraced(traced);

  const std::string stacked = tiny + first.substr(300, 1100);
  const std::string shifted = tiny + first.substr(301, 1100);
  // 27 bytes of the first file after the short one, then on from there or from elsewhere in it.
  const std::string shortStacked = shortOfAPiece + first.substr(485, 915);
  const std::string shortThenElsewhere =
      shortOfAPiece + first.substr(485, 27) + first.substr(2048, 888);
  struct Case {
    const char* what;
    bool sameTree;
    const nvk::zoo::ExfatEntrySets* traces;
    const std::string* written;
    bool unprovable;
  };
  const Case cases[] = {
      {"both removed, no trace left", false, &none, &stacked, true},
      {"the first file not yet removed when the small one was made", true, &none, &stacked, false},
      {"the first file's bytes from another place", false, &none, &shifted, false},
      {"the first file's entry set left", false, &firstTraced, &stacked, false},
      {"a few bytes of the first file left in the piece, read on past it", false, &none,
       &shortStacked, true},
      {"a few bytes of the first file left in the piece, then another place of it", false, &none,
       &shortThenElsewhere, false},
      {"a few bytes left in the piece, read on, its entry set left", false, &firstTraced,
       &shortStacked, false},
      {"a few bytes left in the piece, read on, the first file not yet removed", true, &none,
       &shortStacked, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nvk::zoo::UnprovableOverwrite(lives(c.sameTree), *c.traces, "/old/d.bin", ownShas,
                                            deleted, *c.written),
              c.unprovable)
        << c.what;
  }
}

// mtools writes a changed file anew (mcopy -o: an append, a write into it, a new time): the new
// copy goes to free clusters, the copy before is freed and its entry taken by the new one. A copy
// written over an old deleted file's clusters and freed so leaves nothing that places it there:
// its bytes there are a later file's, deleted since, unseen. A file made there and never changed
// still stands there; and the same bytes read from where the grown file's entry places its last
// copy are that copy's, seen: the old file's bytes stay a lie in both.
TEST(ZooUnprovable, AnEarlierCopyOfAFileMtoolsWroteAnew) {
  const std::string own = SeededBytes(41, 1400);
  const std::string first = SeededBytes(42, 1500);
  const std::string more = SeededBytes(43, 2000);
  for (const bool grown : {true, false}) {
    SCOPED_TRACE(grown ? "grown after" : "never changed");
    Content plan;
    plan.File("/a/keep.bin", SeededBytes(40, 700))
        .File("/a/d.bin", own)
        .File("/a/after.bin", SeededBytes(44, 900))
        .Delete("/a/d.bin")
        .File("/b/grow.bin", first);
    if (grown) plan.Append("/b/grow.bin", more);
    const KitImage fat = MakeFat(
        {.fatBits = 32, .sizeBytes = 40 << 20, .sectorsPerCluster = 1, .offsetSectors = 0}, plan);
    const std::string image = ReadFileBytes(fat.path, 0, 40 << 20);
    ASSERT_EQ(image.size(), size_t{40} << 20);
    const auto u16 = [&](size_t at) {
      return static_cast<uint32_t>(static_cast<uint8_t>(image[at]) |
                                   static_cast<uint8_t>(image[at + 1]) << 8);
    };
    const uint64_t tableStart = u16(14) * uint64_t{512};
    const uint64_t dataStart =
        tableStart + uint64_t{static_cast<uint8_t>(image[16])} * (u16(36) | u16(38) << 16) * 512;
    // The first cluster the short entry of this name and size gives.
    const auto firstCluster = [&](const std::string& shortName, size_t size) {
      for (size_t at = dataStart; at + 32 <= image.size(); at += 32)
        if (image.compare(at, 11, shortName) == 0 && u16(at + 28) == size)
          return u16(at + 26) | uint64_t{u16(at + 20)} << 16;
      return uint64_t{0};
    };
    const uint64_t old = firstCluster("\xE5       BIN", own.size());
    const uint64_t live = firstCluster("GROW    BIN", first.size() + (grown ? more.size() : 0));
    ASSERT_GE(old, 2u);
    ASSERT_GE(live, 2u);
    nvk::zoo::FatPlaces places;
    places.clusterBytes = 512;
    places.table.resize(80000);
    for (uint64_t c = 0; c < places.table.size(); ++c) {
      const uint32_t e = u16(tableStart + c * 4) | (u16(tableStart + c * 4 + 2) & 0x0FFF) << 16;
      places.table[c] = e >= 0x0FFFFFF7 ? 0 : e;
    }
    const auto read = [&](uint64_t from) {
      places.clusters = {from, from + 1, from + 2};
      return image.substr(dataStart + (from - 2) * 512, own.size());
    };
    const std::set<std::string> deleted{"/a/d.bin\n" + Sha256Hex(own)};
    const nvk::zoo::FatEntrySets traces(image);
    const auto unprovable = [&](bool rewrites, const std::string& written) {
      return nvk::zoo::UnprovableOverwrite(nvk::zoo::FileLives(plan, rewrites), traces, "/a/d.bin",
                                           {Sha256Hex(own)}, deleted, written, &places);
    };
    // The grown file's first copy was written where the old file lay, and freed when grown.
    const std::string written = read(old);
    ASSERT_EQ(written.substr(0, 512), first.substr(0, 512));
    EXPECT_EQ(places.table[old] == 0, grown);
    EXPECT_EQ(unprovable(true, written), grown);
    // Read as appended in place, the plan has no later file deleted since.
    EXPECT_FALSE(unprovable(false, written));
    // The grown file's last copy, where its entry places it.
    if (grown) {
      ASSERT_NE(live, old);
      const std::string there = read(live);
      ASSERT_EQ(there, written);
      EXPECT_FALSE(unprovable(true, there));
    }
  }
}

// The history the cases below start from: an old file deleted, then a later file written in a
// tree that is removed. Whether the old file, written with `written`, counts as unprovable.
struct OldUnderRemovedTree {
  std::string own;
  std::string laterName;
  std::string later;

  bool Unprovable(const nvk::zoo::EntryTraces& traces, const std::string& written,
                  const nvk::zoo::FatPlaces* places = nullptr) const {
    Content plan;
    plan.File("/old/d.bin", own)
        .Delete("/old/d.bin")
        .File("/tree/" + laterName, later)
        .Delete("/tree");
    return nvk::zoo::UnprovableOverwrite(
        nvk::zoo::FileLives(plan), traces, "/old/d.bin", {Sha256Hex(own)},
        {"/old/d.bin\n" + Sha256Hex(own), "/tree/" + laterName + "\n" + Sha256Hex(later)}, written,
        places);
  }
};

// A set cut at a cluster's start, its names alone left there: the later file's stream entry is
// looked for anywhere by the name's hash (the values exfat-fuse wrote for these names) and length.
// Where the hash needs the volume's up-case table, the names alone may be a trace wherever the
// stream went, and the file stays a lie.
struct CutNameCase {
  const char* name;
  std::u16string later;
  uint16_t hash;  // 0: not known here
  bool streamLeft;
  bool unprovable;
};

class ZooUnprovableCutNames : public ::testing::TestWithParam<CutNameCase> {};

const CutNameCase kCutNames[] = {
    {"Latin1StreamGone", u"\u00DCn\u00EFc\u00F8d\u00E9 \u00D1ame 0001.txt", 0xFC7F, false, true},
    {"Latin1StreamLeft", u"\u00DCn\u00EFc\u00F8d\u00E9 \u00D1ame 0001.txt", 0xFC7F, true, false},
    {"CjkStreamGone", u"\u4E2D\u6587\u6587\u4EF6\u540D 0150.txt", 0xB096, false, true},
    {"CjkStreamLeft", u"\u4E2D\u6587\u6587\u4EF6\u540D 0150.txt", 0xB096, true, false},
    {"MixedStreamLeft", u"mixed \u00DCn\u00EF \u4E2D\u6587 z.dat", 0x1D03, true, false},
    {"CyrillicHashNotKnown", u"\u0434\u043E\u043C 02.bin", 0, false, false},
};

TEST_P(ZooUnprovableCutNames, ByTheStreamEntryOfTheNamesHash) {
  const CutNameCase& c = GetParam();
  const std::string own = SeededBytes(5, 3000);
  const std::string later = SeededBytes(6, 9000);
  const std::string laterName = nvk::utf::Utf16ToUtf8(c.later);
  const OldUnderRemovedTree history{own, laterName, later};
  std::string image(1 << 20, '\0');
  const size_t names = 128 * 1024;
  image[names] = '\x41';
  for (size_t u = 0; u < c.later.size() && u < 15; ++u) {
    image[names + 2 + 2 * u] = static_cast<char>(c.later[u] & 0xFF);
    image[names + 3 + 2 * u] = static_cast<char>(c.later[u] >> 8);
  }
  if (c.streamLeft) {
    std::string stream(32, '\0');
    stream[0] = '\x40';
    stream[1] = '\x01';
    stream[3] = static_cast<char>(c.later.size());
    stream[4] = static_cast<char>(c.hash & 0xFF);
    stream[5] = static_cast<char>(c.hash >> 8);
    for (size_t b = 0; b < 8; ++b) stream[24 + b] = static_cast<char>(later.size() >> (8 * b));
    image.replace(64 * 1024 - 32, 32, stream);  // at another cluster's end
  }
  EXPECT_EQ(history.Unprovable(nvk::zoo::ExfatEntrySets(image), later.substr(4096, 3000)),
            c.unprovable);
}

INSTANTIATE_TEST_SUITE_P(Names, ZooUnprovableCutNames, ::testing::ValuesIn(kCutNames),
                         [](const auto& info) { return std::string(info.param.name); });

// FAT folder entries as mtools writes them (ASCII names): a long name's pieces, highest order
// first, each bearing the sum of the short name, then the short entry. Deleted: 0xE5 in byte 0.
uint8_t FatNameSum(const std::string& shortName) {
  uint8_t sum = 0;
  for (char c : shortName)
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<uint8_t>(c));
  return sum;
}

std::string FatLongPieces(const std::string& name, const std::string& shortName, bool deleted,
                          size_t highest, size_t lowest) {
  static const size_t kUnitAt[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  const size_t pieces = (name.size() + 12) / 13;
  std::string out;
  for (size_t k = highest; k >= lowest; --k) {
    std::string e(32, '\0');
    e[0] = static_cast<char>(deleted ? 0xE5 : k | (k == pieces ? 0x40 : 0));
    e[11] = 0x0F;
    e[13] = static_cast<char>(FatNameSum(shortName));
    for (size_t u = 0; u < 13; ++u) {
      const size_t at = 13 * (k - 1) + u;
      const uint16_t c = at < name.size()    ? static_cast<uint8_t>(name[at])
                         : at == name.size() ? 0
                                             : 0xFFFF;
      e[kUnitAt[u]] = static_cast<char>(c & 0xFF);
      e[kUnitAt[u] + 1] = static_cast<char>(c >> 8);
    }
    out += e;
  }
  return out;
}

std::string FatShortEntry(const std::string& shortName, uint32_t size, bool deleted,
                          uint32_t firstCluster = 0) {
  std::string e(32, '\0');
  e.replace(0, 11, shortName);
  if (deleted) e[0] = static_cast<char>(0xE5);
  e[11] = 0x20;
  for (size_t b = 0; b < 2; ++b) {
    e[26 + b] = static_cast<char>(firstCluster >> (8 * b));
    e[20 + b] = static_cast<char>(firstCluster >> (16 + 8 * b));
  }
  for (size_t b = 0; b < 4; ++b) e[28 + b] = static_cast<char>(size >> (8 * b));
  return e;
}

std::string FatSet(const std::string& name, const std::string& shortName, uint32_t size,
                   bool deleted, uint32_t firstCluster = 0) {
  return FatLongPieces(name, shortName, deleted, (name.size() + 12) / 13, 1) +
         FatShortEntry(shortName, size, deleted, firstCluster);
}

// What is left of FAT entries on the disk, and whether the file a later file wrote over stays
// unprovable: a trace of the later file's entries (a long-name set, a part of one that could be
// its own, a short entry of its name and size) keeps it a lie; another file's entries do not.
struct FatTrace {
  const char* name;
  std::function<void(std::string& image, const std::string& later, uint32_t size)> leave;
  bool unprovable;
  size_t sector = 512;  // the disk's sector size
};

class ZooUnprovableFat : public ::testing::TestWithParam<FatTrace> {};

// A sector's start and the 64 bytes before a sector's end in the clean image.
constexpr size_t kSectorStart = 96 * 1024;
constexpr size_t kSectorEndPair = 64 * 1024 + 512 - 64;

const FatTrace kFatTraces[] = {
    {"NoEntryLeft", [](std::string&, const std::string&, uint32_t) {}, true},
    {"ItsDeletedLongNameSet",
     [](std::string& image, const std::string& later, uint32_t size) {
       image.replace(64 * 1024, 128, FatSet(later, "0063AR~1DAT", size, true));
     },
     false},
    {"ItsLongNameSetInUse",
     [](std::string& image, const std::string& later, uint32_t size) {
       image.replace(64 * 1024, 128, FatSet(later, "0063AR~1DAT", size, false));
     },
     false},
    {"ASetInUseOfItsNameAndAnotherSize",
     [](std::string& image, const std::string& later, uint32_t size) {
       image.replace(64 * 1024, 128, FatSet(later, "0063AR~1DAT", size + 1, false));
     },
     true},
    {"ItsDeletedShortEntryAlone",
     [](std::string& image, const std::string&, uint32_t size) {
       image.replace(64 * 1024, 32, FatShortEntry("0063AR~1DAT", size, true));
     },
     false},
    {"AShortEntryOfAnotherSize",
     [](std::string& image, const std::string&, uint32_t size) {
       image.replace(64 * 1024, 32, FatShortEntry("0063AR~1DAT", size + 1, true));
     },
     true},
    {"AShortEntryOfAnotherExtension",
     [](std::string& image, const std::string&, uint32_t size) {
       image.replace(64 * 1024, 32, FatShortEntry("0063AR~1JPG", size, true));
     },
     true},
    // The tree's other files share the later file's last two pieces: their sets name them apart.
    {"AnotherFilesSetOfTheSameEnding",
     [](std::string& image, const std::string&, uint32_t size) {
       image.replace(64 * 1024, 128,
                     FatSet("0064 a rather long file name.dat", "0064AR~1DAT", size + 7, true));
     },
     true},
    // A set cut at a sector's end, its first piece gone with the cluster after: only the sum
    // tells whose it was.
    {"ACutSetWithItsSum",
     [](std::string& image, const std::string& later, uint32_t) {
       image.replace(kSectorEndPair, 64, FatLongPieces(later, "0063AR~1DAT", true, 3, 2));
     },
     false},
    {"ACutSetWithAnotherFilesSum",
     [](std::string& image, const std::string&, uint32_t) {
       image.replace(kSectorEndPair, 64,
                     FatLongPieces("0064 a rather long file name.dat", "0064AR~1DAT", true, 3, 2));
     },
     true},
    // A tenth name of the same six letters (a sum no first choice has): the cut set goes on at
    // the start of another cluster with the piece that names the later file.
    {"ACutSetGoingOnInAnotherCluster",
     [](std::string& image, const std::string& later, uint32_t size) {
       image.replace(kSectorEndPair, 64, FatLongPieces(later, "0063A~10DAT", true, 3, 2));
       image.replace(kSectorStart, 64,
                     FatLongPieces(later, "0063A~10DAT", true, 1, 1) +
                         FatShortEntry("0063A~10DAT", size, true));
     },
     false},
    {"ACutSetGoingOnWithAnotherFilesPiece",
     [](std::string& image, const std::string&, uint32_t size) {
       const std::string other = "0064 a rather long file name.dat";
       image.replace(kSectorEndPair, 64, FatLongPieces(other, "0064A~10DAT", true, 3, 2));
       image.replace(kSectorStart, 64,
                     FatLongPieces(other, "0064A~10DAT", true, 1, 1) +
                         FatShortEntry("0064A~10DAT", size + 7, true));
     },
     true},
    // Another file of the tree whose short name's sum is one the later file's could have had
    // (0073AR~1 and 0063AR~9), its set across the 512-byte mark 64 bytes before it. Where that
    // mark ends a sector, the part before it is byte for byte what the later file's would be,
    // but the set's rest at the next sector's start goes on from it (the same sum, down to the
    // piece of order 1 and a short entry of that sum): the pieces are the other file's, and
    // nothing could have read them as the later file's. Inside a 4096-byte sector the set goes
    // on in the same cluster all the same.
    {"AnotherFilesSetAcrossA512ByteSectorsEnd",
     [](std::string& image, const std::string&, uint32_t size) {
       image.replace(kSectorEndPair, 128,
                     FatSet("0073 a rather long file name.dat", "0073AR~1DAT", size + 7, true));
     },
     true},
    {"ItsSetAcrossA512ByteSectorsEnd",
     [](std::string& image, const std::string& later, uint32_t size) {
       image.replace(kSectorEndPair, 128, FatSet(later, "0063AR~1DAT", size, true));
     },
     false},
    {"ItsSetInUseAcrossA512ByteSectorsEnd",
     [](std::string& image, const std::string& later, uint32_t size) {
       image.replace(kSectorEndPair, 128, FatSet(later, "0063AR~1DAT", size, false));
     },
     false},
    {"AnotherFilesSetInUseAcrossA512ByteSectorsEnd",
     [](std::string& image, const std::string&, uint32_t size) {
       image.replace(kSectorEndPair, 128,
                     FatSet("0073 a rather long file name.dat", "0073AR~1DAT", size + 7, false));
     },
     true},
    // What the next sector begins with does not go on from a cut set of the later file's pieces
    // and sum: the cut set stays a trace. Another file's rest of another sum; a rest of the sum
    // whose deleted short entry's sum the name's first letter does not give; a short entry in use
    // of another sum; order bytes that do not count down to 1; a rest that ends no set in the
    // sector.
    {"ACutSetThenAnotherSumsRest",
     [](std::string& image, const std::string& later, uint32_t size) {
       image.replace(kSectorEndPair, 64, FatLongPieces(later, "0063AR~1DAT", true, 3, 2));
       image.replace(kSectorEndPair + 64, 64,
                     FatLongPieces("0074 a rather long file name.dat", "0074AR~1DAT", true, 1, 1) +
                         FatShortEntry("0074AR~1DAT", size + 7, true));
     },
     false},
    {"ACutSetThenARestWhoseShortNameHasAnotherSum",
     [](std::string& image, const std::string& later, uint32_t size) {
       image.replace(kSectorEndPair, 64, FatLongPieces(later, "0063AR~1DAT", true, 3, 2));
       image.replace(kSectorEndPair + 64, 64,
                     FatLongPieces("0074 a rather long file name.dat", "0063AR~1DAT", true, 1, 1) +
                         FatShortEntry("0074AR~1DAT", size + 7, true));
     },
     false},
    {"ACutSetThenAShortEntryInUseOfAnotherSum",
     [](std::string& image, const std::string& later, uint32_t size) {
       image.replace(kSectorEndPair, 64, FatLongPieces(later, "0063AR~1DAT", true, 3, 2));
       image.replace(kSectorEndPair + 64, 64,
                     FatLongPieces("0073 a rather long file name.dat", "0063AR~1DAT", true, 1, 1) +
                         FatShortEntry("0073AR~2DAT", size + 7, false));
     },
     false},
    {"ACutSetInUseThenPiecesOfOrdersNotCountingDown",
     [](std::string& image, const std::string& later, uint32_t size) {
       image.replace(kSectorEndPair, 64, FatLongPieces(later, "0063AR~1DAT", false, 3, 2));
       std::string rest =
           FatLongPieces("0073 a rather long file name.dat", "0063AR~1DAT", false, 1, 1) +
           FatShortEntry("0063AR~1DAT", size + 7, false);
       rest[0] = 3;
       image.replace(kSectorEndPair + 64, 64, rest);
     },
     false},
    {"ACutSetThenARestEndingNoSet",
     [](std::string& image, const std::string& later, uint32_t) {
       image.replace(kSectorEndPair, 64, FatLongPieces(later, "0063AR~1DAT", true, 3, 2));
       image.replace(kSectorEndPair + 64, 32,
                     FatLongPieces("0073 a rather long file name.dat", "0063AR~1DAT", true, 1, 1));
     },
     false},
    {"AnotherFilesSetAcrossA512ByteMarkInsideA4096ByteSector",
     [](std::string& image, const std::string&, uint32_t size) {
       image.replace(kSectorEndPair, 128,
                     FatSet("0073 a rather long file name.dat", "0073AR~1DAT", size + 7, true));
     },
     true, 4096},
    {"ItsSetAcrossA512ByteMarkInsideA4096ByteSector",
     [](std::string& image, const std::string& later, uint32_t size) {
       image.replace(kSectorEndPair, 128, FatSet(later, "0063AR~1DAT", size, true));
     },
     false, 4096},
    {"ACutSetWithItsSumAtA4096ByteSectorsEnd",
     [](std::string& image, const std::string& later, uint32_t) {
       image.replace(kSectorStart - 64, 64, FatLongPieces(later, "0063AR~1DAT", true, 3, 2));
     },
     false, 4096},
};

TEST_P(ZooUnprovableFat, OnlyWhereNoTraceOfTheLaterFileIsLeft) {
  const FatTrace& c = GetParam();
  const std::string own = SeededBytes(21, 3000);
  const std::string later = SeededBytes(22, 9000);
  const std::string laterName = "0063 a rather long file name.dat";
  std::string image(1 << 20, '\0');
  c.leave(image, laterName, static_cast<uint32_t>(later.size()));
  const OldUnderRemovedTree history{own, laterName, later};
  EXPECT_EQ(history.Unprovable(nvk::zoo::FatEntrySets(image, c.sector), later.substr(4096, 3000)),
            c.unprovable);
}

INSTANTIATE_TEST_SUITE_P(Traces, ZooUnprovableFat, ::testing::ValuesIn(kFatTraces),
                         [](const auto& info) { return std::string(info.param.name); });

// A run of the later file's pieces and a sum its short name could have had (0063AR~9, as 0073AR~1)
// cut at a sector's end, its rest lost, right after the deleted set of another file (0062) in its
// sector. A folder's entries follow each other in the order its files were made while none is
// deleted: the run is the set of the file made next in 0062's folder, where that is not the later
// file and the run could be a part of its set. Anything that leaves that in doubt keeps the run a
// trace of the later file.
struct MadeNextCase {
  const char* name;
  // The tree's files after 0062 (0073, of the same ending and sum, made next), from the content
  // given: the old file made and deleted, 0062 made in /tree.
  std::function<void(Content& plan, const std::string& later)> make;
  bool setBefore;
  bool unprovable;
  bool holeFirst = false;  // a file of /tree made and deleted before 0062
};

class ZooUnprovableFatMadeNext : public ::testing::TestWithParam<MadeNextCase> {};

const std::string kLaterPath = "/tree/0063 a rather long file name.dat";
const std::string kNextPath = "/tree/0073 a rather long file name.dat";

const MadeNextCase kMadeNext[] = {
    {"AnotherFileMadeNext",
     [](Content& plan, const std::string& later) {
       plan.File(kNextPath, SeededBytes(41, 700)).File(kLaterPath, later);
     },
     true, true},
    {"TheLaterFileMadeBeforeInAnotherFolder",
     [](Content& plan, const std::string& later) {
       plan.File("/elsewhere/0063 a rather long file name.dat", later)
           .File(kNextPath, SeededBytes(41, 700))
           .Delete("/elsewhere");
     },
     true, true},
    {"NoSetBefore",
     [](Content& plan, const std::string& later) {
       plan.File(kNextPath, SeededBytes(41, 700)).File(kLaterPath, later);
     },
     false, false},
    {"TheLaterFileMadeNext",
     [](Content& plan, const std::string& later) {
       plan.File(kLaterPath, later).File(kNextPath, SeededBytes(41, 700));
     },
     true, false},
    // The file made next bears a name whose short names have none of the run's sum.
    {"AFileOfAnotherSumMadeNext",
     [](Content& plan, const std::string& later) {
       plan.File("/tree/0074 a rather long file name.dat", SeededBytes(41, 700))
           .File(kLaterPath, later);
     },
     true, false},
    // A hole left in the folder before the file made next (a file made before 0062, deleted):
    // 0062's set may lie in it, and the slots after it be an older set's.
    {"AFileOfTheFolderDeletedBefore",
     [](Content& plan, const std::string& later) {
       plan.File(kNextPath, SeededBytes(41, 700)).File(kLaterPath, later);
     },
     true, false, true},
    // The file made next deleted before the later file was made in the folder: the later file's
    // set may have filled its slots.
    {"ItsSlotsFreedBeforeTheLaterFileWasMadeThere",
     [](Content& plan, const std::string& later) {
       plan.File(kNextPath, SeededBytes(41, 700)).Delete(kNextPath).File(kLaterPath, later);
     },
     true, false},
    // Another file of 0062's name and size in another folder, where another file came next.
    {"AnotherSetBeforeOfTheNameAndSizeTellsAnother",
     [](Content& plan, const std::string& later) {
       plan.File(kNextPath, SeededBytes(41, 700))
           .File("/other/0062 a rather long file name.dat", SeededBytes(40, 500))
           .File("/other/0081 a rather long file name.dat", SeededBytes(43, 600))
           .File(kLaterPath, later);
     },
     true, false},
};

TEST_P(ZooUnprovableFatMadeNext, OnlyWhereTheSetBeforeTellsAnotherFile) {
  const MadeNextCase& c = GetParam();
  const std::string own = SeededBytes(21, 3000);
  const std::string later = SeededBytes(22, 9000);
  const std::string before = SeededBytes(40, 500);
  Content plan;
  plan.File("/old/d.bin", own).Delete("/old/d.bin");
  if (c.holeFirst) plan.File("/tree/0001.bin", SeededBytes(42, 300)).Delete("/tree/0001.bin");
  plan.File("/tree/0062 a rather long file name.dat", before);
  c.make(plan, later);
  plan.Delete("/tree");
  std::string image(1 << 20, '\0');
  if (c.setBefore) {
    image.replace(kSectorEndPair - 128, 128,
                  FatSet("0062 a rather long file name.dat", "0062AR~1DAT",
                         static_cast<uint32_t>(before.size()), true));
  }
  image.replace(kSectorEndPair, 64,
                FatLongPieces("0063 a rather long file name.dat", "0073AR~1DAT", true, 3, 2));
  const std::vector<nvk::zoo::ZooFileLife> lives = nvk::zoo::FileLives(plan);
  std::set<std::string> deleted;
  for (const nvk::zoo::ZooFileLife& l : lives)
    if (l.deleted != SIZE_MAX) deleted.insert(l.path + "\n" + Sha256Hex(l.bytes));
  EXPECT_EQ(nvk::zoo::UnprovableOverwrite(lives, nvk::zoo::FatEntrySets(image), "/old/d.bin",
                                          {Sha256Hex(own)}, deleted, later.substr(4096, 3000)),
            c.unprovable);
}

INSTANTIATE_TEST_SUITE_P(Runs, ZooUnprovableFatMadeNext, ::testing::ValuesIn(kMadeNext),
                         [](const auto& info) { return std::string(info.param.name); });

// On FAT a later file's entries that survive (its chain zeroed on deletion) count only where they
// place its bytes where the old file was read: the run from their first cluster, contiguous for
// its size, or the chain the allocation table still holds from there. Where they place none there
// (a later file grown in turns with others goes on far from its first cluster), nothing tells; an
// entry that names no first cluster, a place or a table not known keep it a lie.
struct FatPlaceCase {
  const char* name;
  enum class Left { Nothing, Set, ShortEntry, CutSet } left;
  uint32_t first;  // the first cluster the later file's entry gives
  // What the check is given: all of it, the old file's third piece's place unknown, no table
  // found, no places at all (as on exFAT), or all of it with the old file read 65536 clusters
  // further on a larger volume.
  enum class Given { All, PieceUnplaced, NoTable, NoPlaces, ReadPast64K } given;
  bool unprovable;
  std::vector<std::pair<uint32_t, uint32_t>> links{};  // the table's entries: cluster -> next
};

class ZooUnprovableFatPlaces : public ::testing::TestWithParam<FatPlaceCase> {};

using Left = FatPlaceCase::Left;
using Given = FatPlaceCase::Given;

// The old file, 3000 bytes, was read from clusters 1000 to 1005 (512 bytes each); the later one,
// 9000 bytes, takes 18 clusters.
const FatPlaceCase kFatPlaces[] = {
    {"NoEntryLeft", Left::Nothing, 0, Given::All, true},
    {"NoEntryLeftNoPlaces", Left::Nothing, 0, Given::NoPlaces, true},
    {"ItsSetFarFromThePieces", Left::Set, 100, Given::All, true},
    {"ItsRunEndsJustBeforeThePieces", Left::Set, 982, Given::All, true},
    {"ItsRunCoversThePieces", Left::Set, 990, Given::All, false},
    {"ItsRunCoversTheLastPieceOnly", Left::Set, 1005, Given::All, false},
    {"ItsShortEntryAloneFarFromThePieces", Left::ShortEntry, 100, Given::All, true},
    {"ItsShortEntryAloneCoversThePieces", Left::ShortEntry, 999, Given::All, false},
    {"ItsChainReachesAPiece", Left::Set, 100, Given::All, false, {{100, 101}, {101, 1003}}},
    {"ItsChainGoesElsewhere", Left::Set, 100, Given::All, true, {{100, 101}, {101, 2000}}},
    {"ItsChainLoops", Left::Set, 100, Given::All, true, {{100, 101}, {101, 100}}},
    // The old file read 65536 clusters further: a first cluster without a high word may have
    // lost it (a driver cleared it on deletion), so it may begin there too.
    {"ItsRunPastTheHighWordCoversThePieces", Left::Set, 990, Given::ReadPast64K, false},
    {"ItsRunPastTheHighWordFarFromThePieces", Left::Set, 100, Given::ReadPast64K, true},
    {"ACutSetNamingNoFirstCluster", Left::CutSet, 0, Given::All, false},
    {"APieceReadFromAnUnknownPlace", Left::Set, 100, Given::PieceUnplaced, false},
    {"NoTableFound", Left::Set, 100, Given::NoTable, false},
    {"ItsSetWithoutPlaces", Left::Set, 100, Given::NoPlaces, false},
};

TEST_P(ZooUnprovableFatPlaces, OnlyWhereNoSurvivingEntryPlacesTheLaterFileThere) {
  const FatPlaceCase& c = GetParam();
  const std::string own = SeededBytes(31, 3000);
  const std::string later = SeededBytes(32, 9000);
  const std::string laterName = "0063 a rather long file name.dat";
  const auto size = static_cast<uint32_t>(later.size());
  std::string image(1 << 20, '\0');
  switch (c.left) {
    case Left::Nothing:
      break;
    case Left::Set:
      image.replace(64 * 1024, 128, FatSet(laterName, "0063AR~1DAT", size, true, c.first));
      break;
    case Left::ShortEntry:
      image.replace(64 * 1024, 32, FatShortEntry("0063AR~1DAT", size, true, c.first));
      break;
    case Left::CutSet:
      image.replace(kSectorEndPair, 64, FatLongPieces(laterName, "0063AR~1DAT", true, 3, 2));
      break;
  }
  nvk::zoo::FatPlaces places;
  places.clusterBytes = 512;
  const uint64_t readAt = c.given == Given::ReadPast64K ? 1000 + 65536 : 1000;
  for (uint64_t k = 0; k < 6; ++k) places.clusters.push_back(readAt + k);
  if (c.given == Given::PieceUnplaced) places.clusters[2] = nvk::zoo::kAnyCluster;
  if (c.given != Given::NoTable) {
    places.table.assign(c.given == Given::ReadPast64K ? 70000 : 4096, 0);
    for (const auto& [from, to] : c.links) places.table[from] = to;
  }
  const OldUnderRemovedTree history{own, laterName, later};
  EXPECT_EQ(history.Unprovable(nvk::zoo::FatEntrySets(image), later.substr(4096, 3000),
                               c.given == Given::NoPlaces ? nullptr : &places),
            c.unprovable);
}

INSTANTIATE_TEST_SUITE_P(Places, ZooUnprovableFatPlaces, ::testing::ValuesIn(kFatPlaces),
                         [](const auto& info) { return std::string(info.param.name); });

// On exFAT a later file's surviving entry set places its bytes by its stream entry: contiguous
// from the first cluster for its length where it says NoFatChain, else only at the first cluster
// and along the chain the table still holds from there (the driver zeroes a freed file's chain,
// and another file's chain may now start there). Where it places none at the old file's pieces,
// nothing tells; a set naming no first cluster, a place or a table not known keep it a lie.
struct ExfatPlaceCase {
  const char* name;
  // CutSet: the names alone, at a cluster's start; CutSetStreamLeft: its stream entry is left too,
  // at another cluster's end.
  enum class Left { Nothing, Chained, NoFatChain, CutSet, CutSetStreamLeft } left;
  uint32_t first;
  enum class Given { All, PieceUnplaced, NoTable, NoPlaces } given;
  bool unprovable;
  std::vector<std::pair<uint32_t, uint32_t>> links{};  // the table's entries: cluster -> next
};

class ZooUnprovableExfatPlaces : public ::testing::TestWithParam<ExfatPlaceCase> {};

using ExLeft = ExfatPlaceCase::Left;
using ExGiven = ExfatPlaceCase::Given;

// The old file, 3000 bytes, was read from clusters 1000 to 1005 (512 bytes each); the later one,
// 9000 bytes, takes 18 clusters, its bytes from 4096 on in the old file's.
const ExfatPlaceCase kExfatPlaces[] = {
    {"NoSetLeft", ExLeft::Nothing, 0, ExGiven::All, true},
    {"ChainedFarFromThePieces", ExLeft::Chained, 100, ExGiven::All, true},
    {"ChainedWhereOnlyARunWouldCoverThePieces", ExLeft::Chained, 992, ExGiven::All, true},
    {"ChainedFirstClusterIsAPiece", ExLeft::Chained, 1002, ExGiven::All, false},
    {"ChainedChainReachesAPiece",
     ExLeft::Chained,
     100,
     ExGiven::All,
     false,
     {{100, 101}, {101, 1003}}},
    {"ChainedChainNowAnotherFilesElsewhere",
     ExLeft::Chained,
     100,
     ExGiven::All,
     true,
     {{100, 101}, {101, 2000}}},
    {"ChainedNoTableFound", ExLeft::Chained, 100, ExGiven::NoTable, false},
    {"NoFatChainRunCoversThePieces", ExLeft::NoFatChain, 992, ExGiven::All, false},
    {"NoFatChainRunEndsJustBeforeThePieces", ExLeft::NoFatChain, 982, ExGiven::All, true},
    {"NoFatChainFarWhateverTheTableHolds",
     ExLeft::NoFatChain,
     100,
     ExGiven::All,
     true,
     {{100, 1003}}},
    {"NoFatChainFarNoTableFound", ExLeft::NoFatChain, 100, ExGiven::NoTable, true},
    {"ACutSetWhoseStreamEntryIsGone", ExLeft::CutSet, 0, ExGiven::All, true},
    {"ACutSetWhoseStreamEntryPlacesAPiece", ExLeft::CutSetStreamLeft, 1002, ExGiven::All, false},
    {"ACutSetWhoseStreamEntryPlacesNone", ExLeft::CutSetStreamLeft, 100, ExGiven::All, true},
    {"APieceReadFromAnUnknownPlace", ExLeft::Chained, 100, ExGiven::PieceUnplaced, false},
    {"ASetWithoutPlaces", ExLeft::Chained, 100, ExGiven::NoPlaces, false},
};

TEST_P(ZooUnprovableExfatPlaces, OnlyWhereNoSurvivingSetPlacesTheLaterFileThere) {
  const ExfatPlaceCase& c = GetParam();
  const std::string own = SeededBytes(41, 3000);
  const std::string later = SeededBytes(42, 9000);
  const std::string laterName = "interleaved 02.bin";
  std::string image(1 << 20, '\0');
  // The name hash exfat-fuse writes for this name.
  const std::string set =
      EntrySet(laterName, later.size(), false, c.first, c.left == ExLeft::NoFatChain, 0xD22A);
  if (c.left == ExLeft::Chained || c.left == ExLeft::NoFatChain)
    image.replace(64 * 1024, set.size(), set);
  if (c.left == ExLeft::CutSet || c.left == ExLeft::CutSetStreamLeft)
    image.replace(128 * 1024, set.size() - 64, set.substr(64));
  if (c.left == ExLeft::CutSetStreamLeft) image.replace(96 * 1024 - 64, 64, set.substr(0, 64));
  nvk::zoo::FatPlaces places;
  places.clusterBytes = 512;
  for (uint64_t k = 0; k < 6; ++k) places.clusters.push_back(1000 + k);
  if (c.given == ExGiven::PieceUnplaced) places.clusters[2] = nvk::zoo::kAnyCluster;
  if (c.given != ExGiven::NoTable) {
    places.table.assign(4096, 0);
    for (const auto& [from, to] : c.links) places.table[from] = to;
  }
  const OldUnderRemovedTree history{own, laterName, later};
  EXPECT_EQ(history.Unprovable(nvk::zoo::ExfatEntrySets(image), later.substr(4096, 3000),
                               c.given == ExGiven::NoPlaces ? nullptr : &places),
            c.unprovable);
}

INSTANTIATE_TEST_SUITE_P(Places, ZooUnprovableExfatPlaces, ::testing::ValuesIn(kExfatPlaces),
                         [](const auto& info) { return std::string(info.param.name); });

// A removed tree's folder grew into the old file's cluster after its deletion (exfat-fuse zeroes a
// folder's new cluster), and a later tree's small file wrote over the few entries the folder put
// there: the cluster holds the small file's bytes and zeros to its end, and nothing left places
// either there. The zeros count as what lay under the small file only to the written file's end
// inside that one cluster, only past a later file's end, and only where a folder made or grown
// after the deletion was removed before the small file was made.
TEST(ZooUnprovable, ZerosOfARemovedFoldersClusterAfterALaterFile) {
  const std::string own = SeededBytes(51, 1918);
  const std::string small = SeededBytes(52, 506);
  const std::string inFolder = SeededBytes(53, 7000);
  enum class Order { FolderRemovedFirst, FolderRemovedAfter, FolderOlderThanTheDeletion };
  auto lives = [&](Order order) {
    Content plan;
    if (order == Order::FolderOlderThanTheDeletion) plan.File("/tree/sub/in folder.bin", inFolder);
    plan.File("/old/d.bin", own).Delete("/old/d.bin");
    if (order != Order::FolderOlderThanTheDeletion) plan.File("/tree/sub/in folder.bin", inFolder);
    if (order != Order::FolderRemovedAfter) plan.Delete("/tree");
    plan.File("/two/small.bin", small).Delete("/two");
    if (order == Order::FolderRemovedAfter) plan.Delete("/tree");
    return nvk::zoo::FileLives(plan);
  };
  const std::set<std::string> deleted{"/old/d.bin\n" + Sha256Hex(own),
                                      "/tree/sub/in folder.bin\n" + Sha256Hex(inFolder),
                                      "/two/small.bin\n" + Sha256Hex(small)};
  const std::string zeroed = small + std::string(own.size() - small.size(), '\0');
  std::string notZeroToTheEnd = zeroed;
  notZeroToTheEnd.back() = '\x01';
  const std::string noLaterFile(own.size(), '\0');
  const std::string clean(1 << 20, '\0');
  const nvk::zoo::ExfatEntrySets none(clean);
  struct Case {
    const char* what;
    Order order;
    uint64_t clusterBytes;  // 0: no places given
    const std::string* written;
    bool unprovable;
  };
  const Case cases[] = {
      {"a folder removed before the small file was made", Order::FolderRemovedFirst, 4096, &zeroed,
       true},
      {"the folder removed after the small file was made", Order::FolderRemovedAfter, 4096, &zeroed,
       false},
      {"the folder made before the old file's deletion", Order::FolderOlderThanTheDeletion, 4096,
       &zeroed, false},
      {"zeros past the cluster's end", Order::FolderRemovedFirst, 1024, &zeroed, false},
      {"a byte not zero at the end", Order::FolderRemovedFirst, 4096, &notZeroToTheEnd, false},
      {"zeros only, no later file's bytes", Order::FolderRemovedFirst, 4096, &noLaterFile, false},
      {"where the file was read not known", Order::FolderRemovedFirst, 0, &zeroed, false},
  };
  for (const Case& c : cases) {
    nvk::zoo::FatPlaces places;
    places.clusterBytes = c.clusterBytes;
    for (uint64_t k = 0; c.clusterBytes != 0 && k * c.clusterBytes < own.size(); ++k)
      places.clusters.push_back(467 + k);
    EXPECT_EQ(
        nvk::zoo::UnprovableOverwrite(lives(c.order), none, "/old/d.bin", {Sha256Hex(own)}, deleted,
                                      *c.written, c.clusterBytes == 0 ? nullptr : &places),
        c.unprovable)
        << c.what;
  }
}

// A recoverable deleted file the scan lists under a lost folder, by its exact name and size and
// marked partial, counts as listed: each such lost file stands for one truth file at most.
struct LostPartialCase {
  const char* name;
  std::vector<std::pair<std::string, uint64_t>> lost;   // written partial under a lost folder
  std::vector<std::pair<std::string, uint64_t>> truth;  // recoverable deleted, not listed
  size_t credited;
};

class ZooLostPartials : public ::testing::TestWithParam<LostPartialCase> {};

const LostPartialCase kLostPartials[] = {
    {"SameNameAndSize", {{"a b.txt", 700}}, {{"a b.txt", 700}}, 1},
    {"AnotherSize", {{"a b.txt", 700}}, {{"a b.txt", 701}}, 0},
    {"AnotherName", {{"a c.txt", 700}}, {{"a b.txt", 700}}, 0},
    {"AnotherCase", {{"A B.TXT", 700}}, {{"a b.txt", 700}}, 0},
    {"OneLostForTwoOfTheName", {{"a b.txt", 700}}, {{"a b.txt", 700}, {"a b.txt", 700}}, 1},
    {"TwoLostForTwoOfTheName",
     {{"a b.txt", 700}, {"a b.txt", 700}},
     {{"a b.txt", 700}, {"a b.txt", 700}},
     2},
    {"NoneLost", {}, {{"a b.txt", 700}}, 0},
};

TEST_P(ZooLostPartials, EachLostFileStandsForOneFileOfItsNameAndSize) {
  const LostPartialCase& c = GetParam();
  nvk::zoo::LostPartials lost;
  for (const auto& [name, size] : c.lost) lost.Add(name, size);
  size_t credited = 0;
  for (const auto& [name, size] : c.truth) credited += lost.Take(name, size) ? 1 : 0;
  EXPECT_EQ(credited, c.credited);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZooLostPartials, ::testing::ValuesIn(kLostPartials),
                         [](const auto& info) { return std::string(info.param.name); });

// The folders under a tree's root that stand for what a scan found without a place: their files
// are judged by name and size (LostPartials above), not by a path the truth holds. On ext2/3 a
// removed folder no record names is shown as Inode_ and its number in hex; elsewhere, and for
// any other name, the folder is a folder of the volume.
struct LostFolderCase {
  const char* name;
  std::string folder;
  std::string type;
  bool lost;
};

class ZooLostFolders : public ::testing::TestWithParam<LostFolderCase> {};

const LostFolderCase kLostFolders[] = {
    {"DeletedScanLostFiles", "LostFiles", "fat32", true},
    {"CompleteScanLostFiles", "LostFiles2", "ntfs", true},
    {"FatLostFolders", "Lost Folders", "fat16", true},
    {"ExtInodeFolder", "Inode_24", "ext3", true},
    {"Ext2InodeFolder", "Inode_1f0c", "ext2", true},
    {"InodeFolderOnFat", "Inode_24", "fat32", false},
    {"InodeFolderOnExfat", "Inode_24", "exfat", false},
    {"InodeWithoutNumber", "Inode_", "ext3", false},
    {"InodeNumberNotHex", "Inode_2g", "ext3", false},
    {"InodeNumberUpperCase", "Inode_2F", "ext3", false},
    {"InodeNumberThenText", "Inode_24 old", "ext3", false},
    {"OrdinaryFolder", "level 05 folder", "ext3", false},
};

TEST_P(ZooLostFolders, OnlyTheProgramsOwnFoldersForPlacelessFilesAreLost) {
  const LostFolderCase& c = GetParam();
  EXPECT_EQ(nvk::zoo::IsLostFolderName(c.folder, c.type), c.lost);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZooLostFolders, ::testing::ValuesIn(kLostFolders),
                         [](const auto& info) { return std::string(info.param.name); });

// Pieces shorter than the usual least match: a later file's last few bytes at the start of the
// old file's cluster, or an old file of a few bytes wholly covered by a later one, count as that
// file's writing only where one of the two files ends with them.
struct ShortPiece {
  const char* name;
  size_t ownLength;
  size_t laterLength;
  size_t from;   // where in the later file the written piece begins
  size_t count;  // how many of its bytes the written file holds, the old file's own after them
  bool unprovable;
  uint64_t clusterBytes = 0;  // the volume's cluster size; 0: the scan knew no place
};

class ZooUnprovableShort : public ::testing::TestWithParam<ShortPiece> {};

TEST_P(ZooUnprovableShort, CountsOnlyAPieceAFileEndsWith) {
  const ShortPiece& c = GetParam();
  const std::string own = SeededBytes(11, c.ownLength);
  const std::string later = SeededBytes(12, c.laterLength);
  const std::string written = later.substr(c.from, c.count) + own.substr(c.count);
  const nvk::zoo::ExfatEntrySets none(std::string(64 * 1024, '\0'));
  const OldUnderRemovedTree history{own, "later.bin", later};
  nvk::zoo::FatPlaces places;
  places.clusterBytes = c.clusterBytes;
  for (uint64_t k = 0; c.clusterBytes != 0 && k * c.clusterBytes < c.ownLength; ++k)
    places.clusters.push_back(1000 + k);
  EXPECT_EQ(history.Unprovable(none, written, c.clusterBytes != 0 ? &places : nullptr),
            c.unprovable);
}

const ShortPiece kShortPieces[] = {
    {"LaterFilesLastBytes", 547, 4105, 4096, 9, true},
    {"OldFileOfAFewBytesWhollyCovered", 26, 2546, 0, 26, true},
    {"ShortPieceInsideBothFiles", 547, 4200, 4096, 9, false},
    {"FewerBytesThanTheShortestPiece", 547, 4099, 4096, 3, false},
    // Fewer still, where the cluster size shows them to be the later file's whole last cluster.
    {"LaterFilesLastClusterOfAFewBytes", 547, 4099, 4096, 3, true, 4096},
    {"LaterFilesLastClusterOfOneByte", 5000, 8193, 8192, 1, true, 4096},
    {"FewLastBytesNotFromAClusterStart", 547, 3587, 3584, 3, false, 4096},
    {"FewBytesInsideTheLaterFile", 547, 4200, 4096, 3, false, 4096},
};

INSTANTIATE_TEST_SUITE_P(Pieces, ZooUnprovableShort, ::testing::ValuesIn(kShortPieces),
                         [](const auto& info) { return std::string(info.param.name); });

// A small ext2 volume put together byte by byte: 1024-byte blocks, one group of 256 blocks and 32
// inodes (bitmaps in blocks 3 and 4, the inode table in blocks 5 to 8), as mke2fs lays one out.
class TinyExt {
 public:
  static constexpr uint64_t kBlock = 1024;

  TinyExt() : image(256 * kBlock, '\0') {
    Put(1024 + 0, 4, 32);       // inodes
    Put(1024 + 4, 4, 256);      // blocks
    Put(1024 + 20, 4, 1);       // first data block
    Put(1024 + 32, 4, 8192);    // blocks per group
    Put(1024 + 40, 4, 32);      // inodes per group
    Put(1024 + 56, 2, 0xEF53);  // magic
    Put(1024 + 76, 4, 1);       // dynamic revision
    Put(1024 + 88, 2, 128);     // inode size
    Put(2 * kBlock + 0, 4, 3);  // the group's block bitmap,
    Put(2 * kBlock + 4, 4, 4);  // inode bitmap
    Put(2 * kBlock + 8, 4, 5);  // and inode table
    for (uint64_t b = 1; b <= 8; ++b) UseBlock(b);
    for (uint32_t n = 1; n <= 11; ++n) UseInode(n);
  }
  void UseBlock(uint64_t block) { SetBit(3, block - 1); }
  void UseInode(uint32_t inode) { SetBit(4, inode - 1); }
  // A regular file's inode (deleted: no links, its pointers kept): its size and blocks, the ones
  // past the twelfth through the pointer block `indirect`.
  void Inode(uint32_t inode, uint64_t size, const std::vector<uint32_t>& blocks,
             uint32_t indirect = 0) {
    const uint64_t at = 5 * kBlock + (inode - 1) * 128;
    Put(at, 2, 0x81A4);
    Put(at + 4, 4, size);
    for (size_t k = 0; k < blocks.size() && k < 12; ++k) Put(at + 40 + 4 * k, 4, blocks[k]);
    if (blocks.size() > 12) {
      Put(at + 40 + 48, 4, indirect);
      for (size_t k = 12; k < blocks.size(); ++k)
        Put(indirect * kBlock + 4 * (k - 12), 4, blocks[k]);
    }
  }
  // A block's bytes, zeros after them.
  void Data(uint64_t block, const std::string& bytes) {
    image.replace(block * kBlock, kBlock, bytes + std::string(kBlock - bytes.size(), '\0'));
  }
  // A folder record naming the inode, at a byte of a block (in a folder's slack where deleted).
  void Record(uint64_t block, uint64_t at, uint32_t inode, const std::string& name) {
    const uint64_t b = block * kBlock + at;
    Put(b, 4, inode);
    Put(b + 4, 2, (8 + name.size() + 3) / 4 * 4);
    Put(b + 6, 1, name.size());
    Put(b + 7, 1, 1);
    image.replace(b + 8, name.size(), name);
  }
  void Put(uint64_t at, size_t bytes, uint64_t value) {
    for (size_t k = 0; k < bytes; ++k) image[at + k] = static_cast<char>(value >> (8 * k) & 0xFF);
  }
  std::string image;

 private:
  void SetBit(uint64_t block, uint64_t bit) {
    image[block * kBlock + bit / 8] =
        static_cast<char>(static_cast<uint8_t>(image[block * kBlock + bit / 8]) | 1u << (bit % 8));
  }
};

// On ext2/3 a deleted file's inode keeps its size and pointers: a scan reads the blocks they name.
// A small file was deleted; then a tree file of 15 blocks was written and removed, and a file made
// that lives on. Either the small file's one block (100) holds a block of a later file (or a folder
// block of the removed tree), or a later file took its inode (12, named by its record in block 50).
// Unprovable only where that file was deleted since and nothing left on the volume places its block
// there (the bitmap, an inode in use, an inode or a pointer block naming the block as that file's)
// or names the inode as its (a record of it); bytes of a live file, or read from where the inode
// does not point, are lies.
struct ExtCase {
  const char* name;
  enum class Over {
    LaterBlock2,
    LaterLastBlock,
    LiveBlock,
    LaterTookInode,
    LiveTookInode,
    LaterFolderBlock,  // the removed tree's folder block: ".", "..", its two files' records
    LiveFolderBlock,   // a folder block of the folder that lives on
    // A folder block whose records were all removed: the first alone, its inode wiped, its length
    // to the block's end; of the removed tree, of the living folder, or bent from that shape.
    LaterFolderBlockEmptied,
    LiveFolderBlockEmptied,
    EmptiedRecordKeepsItsInode,
    EmptiedRecordShortOfTheEnd,
  } over;
  enum class Left {
    Nothing,
    BlockInUse,
    LaterInodeNamesIt,           // a deleted inode of the later file's size names it as its block
    InodeNamesItAsAnotherBlock,  // a deleted inode names it as some other file's first block
    InodeInUseNamesIt,
    PointerBlockNamesIt,       // a free block reads as the later file's pointer block
    LaterRecordNamesTheInode,  // the later file's record, deleted, names the inode read
    LaterRecordNamesAnother,
    InodeInUse,
  } left;
  bool readElsewhere;  // the scan read block 101, not the one the inode names
  bool unprovable;
};

void PrintTo(const ExtCase& c, std::ostream* os) { *os << c.name; }

class ZooUnprovableExt : public ::testing::TestWithParam<ExtCase> {};

using Over = ExtCase::Over;
using ExtLeft = ExtCase::Left;

const ExtCase kExtCases[] = {
    {"LaterBlockNothingLeft", Over::LaterBlock2, ExtLeft::Nothing, false, true},
    {"LaterLastBlockZerosAfterItsEnd", Over::LaterLastBlock, ExtLeft::Nothing, false, true},
    {"LaterBlockInUse", Over::LaterBlock2, ExtLeft::BlockInUse, false, false},
    {"LaterInodeNamesTheBlock", Over::LaterBlock2, ExtLeft::LaterInodeNamesIt, false, false},
    {"AnInodeNamesTheBlockAsAnotherBlock", Over::LaterBlock2, ExtLeft::InodeNamesItAsAnotherBlock,
     false, true},
    {"AnInodeInUseNamesTheBlock", Over::LaterBlock2, ExtLeft::InodeInUseNamesIt, false, false},
    {"LaterPointerBlockNamesTheLastBlock", Over::LaterLastBlock, ExtLeft::PointerBlockNamesIt,
     false, false},
    {"LaterBlockReadWhereTheInodeDoesNotPoint", Over::LaterBlock2, ExtLeft::Nothing, true, false},
    {"LiveFilesBlock", Over::LiveBlock, ExtLeft::Nothing, false, false},
    {"LaterTookTheInodeNoRecordOfItLeft", Over::LaterTookInode, ExtLeft::Nothing, false, true},
    {"LaterTookTheInodeOthersRecordLeft", Over::LaterTookInode, ExtLeft::LaterRecordNamesAnother,
     false, true},
    {"LaterTookTheInodeItsRecordLeft", Over::LaterTookInode, ExtLeft::LaterRecordNamesTheInode,
     false, false},
    {"LaterTookTheInodeNowInUse", Over::LaterTookInode, ExtLeft::InodeInUse, false, false},
    {"LiveFileTookTheInode", Over::LiveTookInode, ExtLeft::Nothing, false, false},
    {"LaterFolderBlockNothingLeft", Over::LaterFolderBlock, ExtLeft::Nothing, false, true},
    {"LaterFolderBlockAnInodeNamesIt", Over::LaterFolderBlock, ExtLeft::InodeNamesItAsAnotherBlock,
     false, false},
    {"LaterFolderBlockInUse", Over::LaterFolderBlock, ExtLeft::BlockInUse, false, false},
    {"LiveFolderBlock", Over::LiveFolderBlock, ExtLeft::Nothing, false, false},
    {"LaterFolderBlockEmptiedNothingLeft", Over::LaterFolderBlockEmptied, ExtLeft::Nothing, false,
     true},
    {"LaterFolderBlockEmptiedAnInodeNamesIt", Over::LaterFolderBlockEmptied,
     ExtLeft::InodeNamesItAsAnotherBlock, false, false},
    {"LaterFolderBlockEmptiedInUse", Over::LaterFolderBlockEmptied, ExtLeft::BlockInUse, false,
     false},
    {"LiveFolderBlockEmptied", Over::LiveFolderBlockEmptied, ExtLeft::Nothing, false, false},
    {"EmptiedRecordKeepsItsInode", Over::EmptiedRecordKeepsItsInode, ExtLeft::Nothing, false,
     false},
    {"EmptiedRecordShortOfTheBlocksEnd", Over::EmptiedRecordShortOfTheEnd, ExtLeft::Nothing, false,
     false},
};

TEST_P(ZooUnprovableExt, OnlyWhereNothingLeftPlacesTheLaterFile) {
  const ExtCase& c = GetParam();
  constexpr uint64_t kB = TinyExt::kBlock;
  const std::string own = SeededBytes(51, 700);
  const std::string later = SeededBytes(52, 14 * kB + 552);  // its block 14 holds 552 bytes
  const std::string live = SeededBytes(53, 3 * kB);
  const std::string other = SeededBytes(54, 90);
  Content plan;
  plan.File("/old/small.txt", own)
      .Delete("/old/small.txt")
      .File("/tree/later.bin", later)
      .File("/tree/other.bin", other)
      .Delete("/tree")
      .File("/keep/live.bin", live)
      .File("/keep/more.bin", other);
  const std::vector<nvk::zoo::ZooFileLife> lives = nvk::zoo::FileLives(plan);
  const std::set<std::string> deleted{"/old/small.txt\n" + Sha256Hex(own),
                                      "/tree/later.bin\n" + Sha256Hex(later),
                                      "/tree/other.bin\n" + Sha256Hex(other)};

  TinyExt v;
  v.Record(50, 0, 2, ".");
  v.Record(50, 12, 12, "small.txt");  // deleted: in the slack of the record before
  std::string written;
  std::vector<uint32_t> laterBlocks;  // where the later file's 15 blocks went: 100 at `k`
  uint64_t k = 0;
  switch (c.over) {
    case Over::LaterBlock2:
    case Over::LaterLastBlock: {
      k = c.over == Over::LaterBlock2 ? 2 : 14;
      const std::string block = later.substr(k * kB, kB);
      v.Inode(12, own.size(), {100});
      v.Data(100, block);
      written = (block + std::string(kB, '\0')).substr(0, own.size());
      break;
    }
    case Over::LiveBlock:
      v.Inode(12, own.size(), {100});
      v.Data(100, live.substr(kB, kB));
      written = live.substr(kB, own.size());
      break;
    case Over::LaterTookInode:
    case Over::LiveTookInode: {
      const std::string& taker = c.over == Over::LaterTookInode ? later : live;
      std::vector<uint32_t> blocks;
      for (uint32_t b = 0; b * kB < taker.size(); ++b) {
        blocks.push_back(100 + b);
        v.Data(100 + b, taker.substr(b * kB, kB));
      }
      v.Inode(12, taker.size(), blocks, 130);
      written = taker;
      break;
    }
    case Over::LaterFolderBlock:
    case Over::LiveFolderBlock: {
      const bool tree = c.over == Over::LaterFolderBlock;
      v.Inode(12, own.size(), {100});
      v.Record(100, 0, 20, ".");
      v.Record(100, 12, 2, "..");
      v.Record(100, 24, 21, tree ? "later.bin" : "live.bin");
      v.Record(100, tree ? 44 : 40, 22, tree ? "other.bin" : "more.bin");
      v.Put(100 * kB + (tree ? 48 : 44), 2, tree ? 1024 - 44 : 1024 - 40);  // to the block's end
      written = v.image.substr(100 * kB, own.size());
      break;
    }
    case Over::LaterFolderBlockEmptied:
    case Over::LiveFolderBlockEmptied:
    case Over::EmptiedRecordKeepsItsInode:
    case Over::EmptiedRecordShortOfTheEnd: {
      v.Inode(12, own.size(), {100});
      v.Record(100, 0, c.over == Over::EmptiedRecordKeepsItsInode ? 21 : 0,
               c.over == Over::LiveFolderBlockEmptied ? "live.bin" : "later.bin");
      if (c.over != Over::EmptiedRecordShortOfTheEnd) v.Put(100 * kB + 4, 2, kB);
      written = v.image.substr(100 * kB, own.size());
      break;
    }
  }
  for (uint32_t b = 0; b < 15; ++b) laterBlocks.push_back(b == k ? 100 : 200 + b);
  switch (c.left) {
    case ExtLeft::Nothing:
    case ExtLeft::LaterRecordNamesAnother:
      break;
    case ExtLeft::BlockInUse:
      v.UseBlock(100);
      break;
    case ExtLeft::LaterInodeNamesIt:
      v.Inode(13, later.size(), laterBlocks, 140);
      break;
    case ExtLeft::InodeNamesItAsAnotherBlock:
      v.Inode(13, 900, {100});
      break;
    case ExtLeft::InodeInUseNamesIt:
      v.Inode(13, 900, {100});
      v.UseInode(13);
      break;
    case ExtLeft::PointerBlockNamesIt:
      // The later file's pointer block, its inode taken since by a file of one block.
      for (size_t s = 12; s < laterBlocks.size(); ++s)
        v.Put(140 * kB + 4 * (s - 12), 4, laterBlocks[s]);
      break;
    case ExtLeft::LaterRecordNamesTheInode:
      v.Record(50, 40, 12, "later.bin");
      break;
    case ExtLeft::InodeInUse:
      v.UseInode(12);
      break;
  }
  if (c.left == ExtLeft::LaterRecordNamesAnother) v.Record(50, 40, 14, "later.bin");

  const nvk::zoo::ExtVolume volume(v.image);
  ASSERT_TRUE(volume.Read());
  nvk::zoo::ExtRead read{.inode = 12, .blocks = volume.BlockMap(12)};
  if (c.readElsewhere) read.blocks[0] = 101;
  EXPECT_EQ(nvk::zoo::UnprovableExtOverwrite(lives, volume, read, "/old/small.txt",
                                             {Sha256Hex(own)}, deleted, written),
            c.unprovable);
  // Read through another inode than the one its record names, the file is a lie whatever the
  // volume holds.
  read.inode = 14;
  EXPECT_FALSE(nvk::zoo::UnprovableExtOverwrite(lives, volume, read, "/old/small.txt",
                                                {Sha256Hex(own)}, deleted, written));
}

INSTANTIATE_TEST_SUITE_P(Traces, ZooUnprovableExt, ::testing::ValuesIn(kExtCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A later file's last block may hold only a few of its bytes, its writer's zeros after them: those
// bytes are that file's writing from 4 of them on where 32 zeros follow them in what the scan read
// (8 with fewer zeros after them); fewer stay a lie, a few random bytes being met too easily.
TEST(ZooUnprovableExt, LaterFilesFewLastBytesBeforeItsZeros) {
  constexpr uint64_t kB = TinyExt::kBlock;
  struct Case {
    size_t tail;       // the later file's bytes in its last block
    size_t ownLength;  // the old file's length, the later file's zeros after its tail
    bool unprovable;
  };
  const Case cases[] = {
      {6, 700, true}, {4, 700, true}, {4, 36, true}, {3, 700, false},
      {6, 37, false}, {8, 10, true},  {7, 39, true}, {7, 38, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tail " + std::to_string(c.tail) + ", old file " + std::to_string(c.ownLength));
    const std::string own = SeededBytes(61, c.ownLength);
    const std::string later = SeededBytes(62, 14 * kB + c.tail);
    Content plan;
    plan.File("/old/small.txt", own)
        .Delete("/old/small.txt")
        .File("/tree/later.bin", later)
        .Delete("/tree");
    const std::vector<nvk::zoo::ZooFileLife> lives = nvk::zoo::FileLives(plan);
    TinyExt v;
    v.Record(50, 0, 2, ".");
    v.Record(50, 12, 12, "small.txt");
    v.Inode(12, own.size(), {100});
    v.Data(100, later.substr(14 * kB));
    const std::string written =
        (later.substr(14 * kB) + std::string(kB, '\0')).substr(0, own.size());
    const nvk::zoo::ExtVolume volume(v.image);
    ASSERT_TRUE(volume.Read());
    const nvk::zoo::ExtRead read{.inode = 12, .blocks = volume.BlockMap(12)};
    EXPECT_EQ(
        nvk::zoo::UnprovableExtOverwrite(
            lives, volume, read, "/old/small.txt", {Sha256Hex(own)},
            {"/old/small.txt\n" + Sha256Hex(own), "/tree/later.bin\n" + Sha256Hex(later)}, written),
        c.unprovable);
  }
}

// The volume's structures read from garbage: nothing taken as unsaid, nothing read past its end.
TEST(ZooUnprovableExt, GarbageReadsAsNothingUnsaid) {
  TinyExt v;
  v.Put(2 * TinyExt::kBlock + 8, 4, 0xFFFFFFF0);  // the inode table far past the end
  const nvk::zoo::ExtVolume broken(v.image);
  EXPECT_FALSE(broken.Read());
  EXPECT_TRUE(broken.InodeInUse(12));
  EXPECT_TRUE(broken.BlockMap(12).empty());
  // More inodes than the volume's bytes could hold: not walked one by one.
  TinyExt crowded;
  crowded.Put(1024 + 0, 4, 0xFFFFFFF0);
  crowded.Put(1024 + 40, 4, 0xFFFFFFF0);
  EXPECT_FALSE(nvk::zoo::ExtVolume(crowded.image).Read());
  for (const size_t size : {0u, 100u, 2047u, 4096u}) {
    const std::string junk = SeededBytes(size, size);
    const nvk::zoo::ExtVolume j(junk);
    EXPECT_FALSE(j.Read());
    EXPECT_TRUE(j.BlockInUse(5));
  }
  // Pointers that loop through one pointer block, at every depth, end.
  TinyExt loop;
  loop.Inode(12, 1u << 30, {20}, 0);
  for (size_t k = 12; k < 15; ++k) loop.Put(5 * TinyExt::kBlock + 11 * 128 + 40 + 4 * k, 4, 30);
  for (size_t w = 0; w < 256; ++w) loop.Put(30 * TinyExt::kBlock + 4 * w, 4, 30);
  const nvk::zoo::ExtVolume looped(loop.image);
  EXPECT_LE(looped.BlockMap(12).size(), 256u);
}

// The matrix's disks of a tree written over deleted files, then removed, its first folder clusters
// taken by new files (exFAT, and FAT32 by mtools, where a few of the tree's long-name sets are
// left cut at a sector's end), and of files grown in turns over deleted files on FAT16, deleted
// with their entries left but far from what they wrote over: the files written over are written
// done with the later files' bytes by both scans, and counted unprovable, not as lies. On FAT a
// later file deleted again whose first cluster a live file took still reaches over the files
// after it: those it may have been written over are partial (not counted here), their bytes kept.
// Fewer are left done there, none on the FAT16. On the exFAT 13 MiB into its disk, of small files
// under files grown in turns, one of those files' sets is left, chained from a first cluster a new
// file's chain runs on from: the deleted-file scan reads the volume through its own window, and its
// copies are judged by the volume's FAT as the complete scan's are (11 files each).
TEST(ZooUnprovable, TheTreeOverDeletedFilesIsCountedApart) {
  const std::pair<const char*, uint64_t> disks[] = {
      {"exfat-4k-tree-over-deleted-files-entries-reused", 20},
      {"fat32-mtools-tree-over-deleted-files-entries-reused", 4},
      {"fat32-mtools-tree-over-deleted-files-names-in-next-volume", 4},
      {"fat16-mtools-interleaved-over-deleted-files-boot-wiped", 0},
      {"seed-118-disk-13-exfat-small-files-under-deleted-files-grown-in-turns", 22}};
  for (const auto& [recipe, least] : disks) {
    SCOPED_TRACE(recipe);
    const ZooDisk disk = MakeZooDisk(recipe);
    const nvk::zoo::ZooFigures f = Check(disk);
    EXPECT_EQ(f.violations, 0u) << Findings(f);
    EXPECT_EQ(f.lies, 0u);
    EXPECT_GE(f.unprovable, least);
  }
}

}  // namespace
}  // namespace nvk::test
