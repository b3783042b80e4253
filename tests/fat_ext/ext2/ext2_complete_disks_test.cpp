// The Ext2/3 complete search end to end over kit disks: volumes made by mke2fs and filled by
// debugfs (and the kernel), copied into sparse disks whose tables and superblocks are then
// wiped. Expected places come from dumpe2fs and the kit's layout. The complete-scan controller
// runs with the Ext2/3 searcher alone and the multi-partition reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <utility>

#include "storage/MemoryDevice.h"
#include "tests/fat_ext/ext2/Ext2CompleteTestSupport.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::ext2c {
namespace {

// dumpe2fs -h: block size, blocks per group, and the group-1 superblock's block.
struct Geometry {
  uint32_t blockSize = 0;
  uint32_t blocksPerGroup = 0;
  uint64_t group1SuperBlock = 0;  // block
};

Geometry DumpGeometry(const KitImage& volume) {
  const std::string text = ToolOutput({"dumpe2fs", volume.path});
  Geometry g;
  std::smatch m;
  if (std::regex_search(text, m, std::regex("Block size:\\s+(\\d+)"))) g.blockSize = std::stoul(m[1]);
  if (std::regex_search(text, m, std::regex("Blocks per group:\\s+(\\d+)"))) g.blocksPerGroup = std::stoul(m[1]);
  if (std::regex_search(text, m,
                        std::regex("Group 1: \\(Blocks \\d+-\\d+\\)[^\\n]*\\n\\s+Backup superblock at (\\d+)"))) {
    g.group1SuperBlock = std::stoull(m[1]);
  }
  return g;
}

KitImage Ext2Volume(ExtOptions::Deletion deletion = ExtOptions::Deletion::DebugfsRm) {
  ExtOptions o;
  o.deletion = deletion;
  o.version = 2;
  o.sizeBytes = 24 * kMiB;
  o.blockSize = 1024;
  o.inodeSize = 128;
  o.label = "LOSTEXT2";
  return MakeExt(o, StandardExtContent());
}

KitImage Ext3Volume() {
  ExtOptions o;
  o.version = 3;
  o.sizeBytes = 200 * kMiB;
  o.blockSize = 4096;
  o.inodeSize = 256;
  o.label = "LOSTEXT3";
  return MakeExt(o, StandardExtContent());
}

constexpr uint64_t kExt2Start = 2048;
constexpr uint64_t kExt3Start = 2048 + 65536;

// A disk with an MBR describing the volumes, then the same disk with the table zeroed and,
// optionally, the first 8 sectors of a volume zeroed.
KitImage DiskWith(const std::string& name, const std::vector<std::pair<uint64_t, const KitImage*>>& volumes,
                  uint64_t diskBytes, std::vector<uint64_t> zeroEights) {
  DiskOptions d;
  d.sizeBytes = diskBytes;
  d.sfdiskScript = "label: dos\n";
  for (const auto& [start, image] : volumes) {
    d.sfdiskScript += "start=" + std::to_string(start) + ", size=" + std::to_string(image->size / 512) + ", type=83\n";
    d.volumes.push_back({start, image->path});
  }
  const KitImage plain = MakeDisk(d);
  std::string recipe = "ext2c-" + name + ":" + plain.path;
  for (uint64_t z : zeroEights) recipe += "," + std::to_string(z);
  return CachedImage(recipe, [&](const std::string& out, Manifest&) {
    const std::string copy = WritableCopy(plain, out);
    PatchFile(copy, 0, std::string(512, '\0'));
    for (uint64_t z : zeroEights) PatchFile(copy, z * 512, std::string(8 * 512, '\0'));
  });
}

// The partition's tree lists what the quick search lists on the volume, and every file of the
// manifest the quick search placed recovers to its bytes.
void ExpectTreeLikeQuickSearch(Ext2Scan& scan, IStorageDevice* disk, uint64_t start, const KitImage& volume) {
  CFileSystemNode* root = scan.RootAt(start);
  ASSERT_NE(root, nullptr);
  CDiskDevice vol(volume.path, 512);
  ASSERT_TRUE(vol.IsOpen());
  auto quick = ext2t::RunExt2Search(&vol);
  const auto want = QuickListing(*quick->builder);
  const auto got = TreeListing(root);
  EXPECT_EQ(ListingText(got), ListingText(want));
  std::map<std::string, CFileNode*> paths;
  CollectPaths(root, "", &paths, true);
  TempDir out;
  std::string folder;
  ASSERT_EQ(RecoverSelected(disk, root, out.path(), &folder), 0);
  size_t checked = 0;
  for (const ManifestEntry& e : volume.manifest.entries) {
    if (e.directory || e.Is("overwritten")) continue;
    const ext2t::Recorded* r = quick->builder->ById(static_cast<int64_t>(e.record));
    if (r == nullptr || r->size != e.size) continue;
    const std::string path = quick->builder->PathOf(*r);
    EXPECT_EQ(Sha256File(folder + path), e.sha256) << path;
    ++checked;
  }
  EXPECT_GE(checked, 6u);
}

// A volume at kExt2Start whose first sectors are wiped, on a disk of its own: the search finds it
// once, through its group-1 superblock copy, at its true start, and its tree matches the quick
// search's. The row is handed back for checks of the caller's own.
void ExpectWipedVolumeFoundThroughGroupOne(const std::string& name, const KitImage& volume, Ext2Row* out) {
  const Geometry g = DumpGeometry(volume);
  const KitImage disk = DiskWith(name, {{kExt2Start, &volume}}, 40 * kMiB, {kExt2Start});
  CDiskDevice device(disk.path, 512);
  Ext2Scan scan(&device);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(RowsText(scan.rows));
  ASSERT_EQ(scan.rows.size(), 1u);
  const Ext2Row& r = scan.rows[0];
  EXPECT_EQ(r.found, kExt2Start + g.group1SuperBlock * (g.blockSize / 512));
  EXPECT_EQ(r.start, kExt2Start);
  EXPECT_EQ(r.weight, 45u);
  EXPECT_TRUE(r.accepted);
  ExpectTreeLikeQuickSearch(scan, &device, kExt2Start, volume);
  *out = r;
}

// Its copy in group 1 confirms it: two sightings, weight 100.
TEST(Ext2CompleteDisks, Ext2AtItsPrimaryIsListedOnceConfirmedByItsBackupAndRecoversByteExact) {
  for (ExtOptions::Deletion deletion :
       {ExtOptions::Deletion::DebugfsRm, ExtOptions::Deletion::KillFile, ExtOptions::Deletion::Kernel}) {
    SCOPED_TRACE(static_cast<int>(deletion));
    const KitImage volume = Ext2Volume(deletion);
    const Geometry g = DumpGeometry(volume);
    ASSERT_EQ(g.blockSize, 1024u);
    const KitImage disk =
        DiskWith("ext2-" + std::to_string(static_cast<int>(deletion)), {{kExt2Start, &volume}}, 40 * kMiB, {});
    CDiskDevice device(disk.path, 512);
    ASSERT_TRUE(device.IsOpen());
    Ext2Scan scan(&device);
    ASSERT_EQ(scan.rc, 0u);
    SCOPED_TRACE(RowsText(scan.rows));
    ASSERT_EQ(scan.rows.size(), 1u);  // the backups are no partitions of their own
    const Ext2Row& r = scan.rows[0];
    EXPECT_EQ(r.found, kExt2Start + 2);
    EXPECT_EQ(r.start, kExt2Start);
    EXPECT_EQ(r.type, 4u);
    EXPECT_EQ(r.spb, 2u);
    EXPECT_EQ(r.sightings, 2u);
    EXPECT_EQ(r.weight, 100u);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.totalSectors, volume.size / 512);
    ExpectTreeLikeQuickSearch(scan, &device, kExt2Start, volume);
  }
}

// The copy in group 1 written over (the next partition's volume formatted over the tail of an
// ext2 made larger than its own partition): a primary whose root folder stands where its tables
// place it is the partition still, on its own superblock alone. A superblock and descriptor table
// left with nothing of the volume after them (no root folder where they place it) are none.
TEST(Ext2CompleteDisks, WithoutItsGroupOneCopyAPrimaryIsListedOnlyWithItsRootFolderInPlace) {
  const KitImage volume = Ext2Volume();
  const Geometry g = DumpGeometry(volume);
  ASSERT_EQ(g.blockSize, 1024u);
  ASSERT_GT(g.group1SuperBlock, 0u);
  const std::vector<uint8_t> vol = ext2t::ReadWholeFile(volume.path);
  struct Case {
    const char* name;
    size_t keptBytes;  // of the volume, from its start
    bool listed;
  };
  for (const Case& c :
       {Case{"whole volume", vol.size(), true}, Case{"its first 8 KiB alone", 8192, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(32 * kMiB, 0);
    std::copy(vol.begin(), vol.begin() + static_cast<std::ptrdiff_t>(c.keptBytes),
              bytes.begin() + static_cast<std::ptrdiff_t>(kExt2Start * 512));
    const uint64_t group1 = kExt2Start * 512 + g.group1SuperBlock * g.blockSize;
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(group1), 2 * g.blockSize, 0x5A);
    CMemoryStorageDevice device(std::move(bytes), 512);
    Ext2Scan scan(&device);
    ASSERT_EQ(scan.rc, 0u);
    SCOPED_TRACE(RowsText(scan.rows));
    if (!c.listed) {
      EXPECT_TRUE(scan.rows.empty());
      continue;
    }
    ASSERT_EQ(scan.rows.size(), 1u);
    const Ext2Row& r = scan.rows[0];
    EXPECT_EQ(r.found, kExt2Start + 2);
    EXPECT_EQ(r.start, kExt2Start);
    EXPECT_EQ(r.sightings, 1u);
    EXPECT_EQ(r.weight, 60u);
    EXPECT_TRUE(r.accepted);
    ExpectTreeLikeQuickSearch(scan, &device, kExt2Start, volume);
  }
}

// A device whose reads fail whenever they touch one of its bad sectors, leaving the buffer as it
// was.
class BadSectorDevice : public IStorageDevice {
 public:
  BadSectorDevice(IStorageDevice* inner, std::set<int64_t> bad) : m_inner(inner), m_bad(std::move(bad)) {}
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    auto it = m_bad.lower_bound(first);
    if (it != m_bad.end() && *it < first + count) return 0;
    return m_inner->ReadSectors(buffer, first, count);
  }
  uint64_t GetTotalSectors() override { return m_inner->GetTotalSectors(); }
  uint32_t GetSectorSize() override { return m_inner->GetSectorSize(); }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

 private:
  IStorageDevice* m_inner;
  std::set<int64_t> m_bad;
};

// The primary's descriptor sector cannot be read: it is zeros to the search (never the bytes of
// the superblock read before it), so the partition comes from its group-1 copy.
TEST(Ext2CompleteDisks, AnUnreadableDescriptorSectorIsZerosNotTheSectorBefore) {
  const KitImage volume = Ext2Volume();
  const KitImage disk = DiskWith("ext2", {{kExt2Start, &volume}}, 40 * kMiB, {});
  CDiskDevice plain(disk.path, 512);
  BadSectorDevice device(&plain, {static_cast<int64_t>(kExt2Start + 4)});
  CExt2SearchController c;
  ext2t::RecordingBuilder b;
  c.SetTreeBuilder(&b);
  c.SetStorageDevice(&device);
  c.SetSectorsPerRead(8192);
  c.BeginSearch();
  for (uint64_t at = 0; at < device.GetTotalSectors(); at += 8192) c.AnalyzeSectors(at, 8192);
  c.EndSearch();
  ASSERT_EQ(c.GetCandidates().size(), 1u);
  EXPECT_EQ(c.GetCandidates()[0]->GetFoundSector(), 18434u);
  EXPECT_EQ(c.GetCandidates()[0]->GetStart(), kExt2Start);
}

TEST(Ext2CompleteDisks, Ext2WithoutItsFirstEightSectorsIsFoundThroughGroupOne) {
  const KitImage volume = Ext2Volume();
  const Geometry g = DumpGeometry(volume);
  ASSERT_EQ(g.group1SuperBlock, 8193u);
  Ext2Row r;
  ASSERT_NO_FATAL_FAILURE(ExpectWipedVolumeFoundThroughGroupOne("ext2-wiped", volume, &r));
  EXPECT_EQ(r.found, 18434u);
}

// The kernel's driver logs the superblock block and the descriptor block in its journal, one
// after the other (debugfs's journal commands write such a transaction here): a small ext3
// volume, whose table fits one block, then holds a whole group-0 copy of itself at the wrong
// place. With the volume's first sectors wiped, that copy must not become the partition (at a
// start inside the volume, swallowing the group-1 backup found later): the volume is found at
// its true start through group 1.
TEST(Ext2CompleteDisks, Ext3WhoseJournalHoldsSuperBlockCopiesIsFoundAtItsTrueStartWhenWiped) {
  ExtOptions o;
  o.version = 3;
  o.sizeBytes = 24 * kMiB;
  o.blockSize = 1024;
  o.label = "JOURNALED";
  const KitImage base = MakeExt(o, StandardExtContent());
  const KitImage volume = CachedImage("ext3 journal of its own first blocks, " + base.path,
                                      [&](const std::string& out, Manifest& m) {
    WritableCopy(base, out);
    m = base.manifest;
    TempDir dir;
    const std::string blocks = dir.path() + "/blocks";
    const std::string first = ReadFileBytes(out, 1024, 2048);
    std::ofstream(blocks, std::ios::binary).write(first.data(), static_cast<std::streamsize>(first.size()));
    RunTool({"debugfs", "-w", "-f", "-", out}, {.input = "jo\njw -b 1,2 " + blocks + "\njc\n"});
  });
  const std::string bytes = ReadFileBytes(volume.path, 0, volume.size);
  const std::string primary = bytes.substr(1024, 1024);
  const std::string table = bytes.substr(2048, 1024);
  int journalCopies = 0;
  for (size_t at = 2048; at + 2048 <= bytes.size(); at += 1024) {
    if (bytes.compare(at + 104, 16, primary, 104, 16) == 0 && bytes[at + 56] == '\x53' && bytes[at + 57] == '\xEF' &&
        bytes[at + 90] == 0 && bytes[at + 91] == 0 && bytes.compare(at + 1024, 12, table, 0, 12) == 0) {
      ++journalCopies;
    }
  }
  ASSERT_GE(journalCopies, 1) << "the journal holds no superblock copy followed by the table";
  Ext2Row r;
  ASSERT_NO_FATAL_FAILURE(ExpectWipedVolumeFoundThroughGroupOne("ext3-journal-wiped", volume, &r));
  EXPECT_EQ(r.type, 5u);
}

// A volume of one block group keeps no backup that a group-0 copy could be checked against. With
// its first sectors wiped, the copy of its superblock and descriptors that the journal logged
// (as the kernel's driver does) must not become a partition at the journal's place: there the
// inode table and every block number are off by the journal's offset, and the partition would
// also cover whatever follows the volume. Nothing is listed at a wrong start.
TEST(Ext2CompleteDisks, OneGroupExt3IsNotPlacedAtTheCopyItsJournalLogged) {
  struct Case {
    const char* name;
    uint32_t blockSize;
    uint64_t sizeBytes;
    const char* loggedBlocks;  // the superblock's block and the descriptors' block
  };
  const Case cases[] = {{"1k", 1024, 8 * kMiB, "1,2"}, {"4k", 4096, 32 * kMiB, "0,1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtOptions o;
    o.version = 3;
    o.sizeBytes = c.sizeBytes;
    o.blockSize = c.blockSize;
    o.label = "ONEGROUP";
    const KitImage base = MakeExt(o, StandardExtContent());
    ASSERT_EQ(DumpGeometry(base).group1SuperBlock, 0u) << "more than one block group";
    const KitImage volume = CachedImage(std::string("one-group ext3 journal of its first blocks, ") + base.path,
                                        [&](const std::string& out, Manifest& m) {
      WritableCopy(base, out);
      m = base.manifest;
      TempDir dir;
      const std::string blocks = dir.path() + "/blocks";
      const uint64_t from = c.blockSize == 1024 ? 1024 : 0;
      const std::string first = ReadFileBytes(out, from, 2 * c.blockSize);
      std::ofstream(blocks, std::ios::binary).write(first.data(), static_cast<std::streamsize>(first.size()));
      RunTool({"debugfs", "-w", "-f", "-", out},
              {.input = std::string("jo\njw -b ") + c.loggedBlocks + " " + blocks + "\njc\n"});
    });
    const KitImage disk =
        DiskWith(std::string("one-group-") + c.name, {{kExt2Start, &volume}}, 48 * kMiB, {kExt2Start});
    CDiskDevice device(disk.path, 512);
    ASSERT_TRUE(device.IsOpen());
    Ext2Scan scan(&device);
    ASSERT_EQ(scan.rc, 0u);
    SCOPED_TRACE(RowsText(scan.rows));
    for (const Ext2Row& r : scan.rows) EXPECT_EQ(r.start, kExt2Start);
  }
}

TEST(Ext2CompleteDisks, Ext3WithLargeInodesAtALaterStartThenWithoutItsFirstSectors) {
  const KitImage volume = Ext3Volume();
  const Geometry g = DumpGeometry(volume);
  ASSERT_EQ(g.blockSize, 4096u);
  ASSERT_EQ(g.group1SuperBlock, 32768u);
  const uint64_t diskBytes = (kExt3Start * 512) + volume.size + 8 * kMiB;
  for (bool wiped : {false, true}) {
    SCOPED_TRACE(wiped ? "wiped" : "intact");
    const KitImage disk = DiskWith("ext3", {{kExt3Start, &volume}}, diskBytes,
                                   wiped ? std::vector<uint64_t>{kExt3Start} : std::vector<uint64_t>{});
    CDiskDevice device(disk.path, 512);
    Ext2Scan scan(&device);
    ASSERT_EQ(scan.rc, 0u);
    SCOPED_TRACE(RowsText(scan.rows));
    ASSERT_EQ(scan.rows.size(), 1u);
    const Ext2Row& r = scan.rows[0];
    EXPECT_EQ(r.type, 5u);
    EXPECT_EQ(r.spb, 8u);
    EXPECT_EQ(r.start, kExt3Start);
    EXPECT_EQ(r.found, wiped ? kExt3Start + g.group1SuperBlock * 8 : kExt3Start + 2);
    // Intact, its copy in group 1 confirms it; wiped, that copy is where it was found.
    EXPECT_EQ(r.weight, wiped ? 45u : 100u);
    EXPECT_TRUE(r.accepted);
    if (!wiped) ExpectTreeLikeQuickSearch(scan, &device, kExt3Start, volume);
  }
}

TEST(Ext2CompleteDisks, OneFileSystemCopiedToTwoStartsGivesTwoPartitionsBothBuilt) {
  const KitImage volume = Ext2Volume();
  const uint64_t second = kExt2Start + volume.size / 512 + 2048;
  const KitImage disk = DiskWith("ext2-twice", {{kExt2Start, &volume}, {second, &volume}}, 64 * kMiB, {});
  CDiskDevice device(disk.path, 512);
  Ext2Scan scan(&device);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(RowsText(scan.rows));
  ASSERT_EQ(scan.rows.size(), 2u);
  for (uint64_t start : {kExt2Start, second}) {
    SCOPED_TRACE(start);
    const Ext2Row* r = scan.RowAt(start);
    ASSERT_NE(r, nullptr);
    // Each is confirmed by its own copy in group 1 only.
    EXPECT_EQ(r->sightings, 2u);
    EXPECT_EQ(r->weight, 100u);
    EXPECT_TRUE(r->accepted);
    ExpectTreeLikeQuickSearch(scan, &device, start, volume);
  }
}

// The same file system copied again halfway into its first copy, past that copy's group-1 backup
// (a clone, or a volume the same script formatted over an older one's tail): the later copy's
// superblock is alike in every field to the earlier one's, but lies where no group of it keeps
// a copy. It is a partition of its own, confirmed by its own group-1 copy, not a sighting of the
// earlier one.
TEST(Ext2CompleteDisks, ACopyFormattedInsideAnEarlierOneOffItsGroupPlacesIsAPartitionOfItsOwn) {
  const KitImage volume = Ext2Volume();
  const uint64_t second = kExt2Start + 12 * kMiB / 512;
  ASSERT_LT(second, kExt2Start + volume.size / 512);
  ASSERT_GT(second, kExt2Start + DumpGeometry(volume).group1SuperBlock * 2 + 2);
  DiskOptions d;
  d.sizeBytes = 48 * kMiB;
  d.volumes = {{kExt2Start, volume.path}, {second, volume.path}};
  const KitImage disk = MakeDisk(d);
  CDiskDevice device(disk.path, 512);
  Ext2Scan scan(&device);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(RowsText(scan.rows));
  ASSERT_EQ(scan.rows.size(), 2u);
  for (uint64_t start : {kExt2Start, second}) {
    SCOPED_TRACE(start);
    const Ext2Row* r = scan.RowAt(start);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->found, start + 2);
    EXPECT_EQ(r->sightings, 2u);
  }
  ExpectTreeLikeQuickSearch(scan, &device, second, volume);
}

// An ext2 formatted larger than its partition, then the next partition's ext2 formatted over its
// tail by mke2fs and filled (no partition table, as on a disk whose first sector was wiped). The
// first volume's last group begins inside the second, its block bitmap now in a block of the
// second's first file: a block that leaves the first volume's own tables free is not its bitmap,
// and no proof that the first volume uses blocks past the second's start. The second volume is
// the next partition, offered with its files whole, and the first is offered with its own.
TEST(Ext2CompleteDisks, TheNextExt2FormattedOverTheTailOfOneLargerThanItsPartitionIsOffered) {
  constexpr uint64_t kFirst = 2048;
  constexpr uint64_t kSecond = 16 * kMiB / 512;  // 15 MiB into the first's 18 MiB
  ExtOptions a;
  a.version = 2;
  a.sizeBytes = kFirst * 512 + 18 * kMiB;
  a.offsetBytes = kFirst * 512;
  a.blockSize = 1024;
  a.inodeSize = 128;
  a.label = "FIRST";
  const KitImage first = MakeExt(a, StandardExtContent());
  Content later;
  later.File("/fill.bin", std::string(2 * kMiB, '\x7E'));
  later.File("/notes.txt", TextBytes(31, 5000));
  later.File("/docs/data.bin", SeededBytes(32, 40000));
  ExtOptions b = a;
  b.sizeBytes = kSecond * 512 + 24 * kMiB;
  b.offsetBytes = kSecond * 512;
  b.label = "SECOND";
  b.uuid = "0f3e2d1c-5b4a-4978-8695-a4b3c2d1e0f9";
  b.over = first.path;
  const KitImage disk = MakeExt(b, later);
  {
    // The first volume's group-2 block bitmap (its third descriptor, in block 2) lies in the
    // second's file of 0x7E bytes, which leaves every eighth block free.
    const std::vector<uint8_t> bytes = ext2t::ReadWholeFile(disk.path);
    const uint64_t bitmap2 = kFirst * 512 + Ext2Le32(&bytes[kFirst * 512 + 2048 + 64]) * 1024ull;
    ASSERT_GT(bitmap2, kSecond * 512);
    ASSERT_LT(bitmap2 + 1024, bytes.size());
    ASSERT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(bitmap2),
                            bytes.begin() + static_cast<std::ptrdiff_t>(bitmap2 + 1024),
                            [](uint8_t v) { return v == 0x7E; }));
  }
  CDiskDevice device(disk.path, 512);
  ASSERT_TRUE(device.IsOpen());
  Ext2Scan scan(&device);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(RowsText(scan.rows));
  for (const auto& [start, manifest] :
       {std::pair{kFirst, &first.manifest}, std::pair{kSecond, &disk.manifest}}) {
    SCOPED_TRACE(start);
    const Ext2Row* r = scan.RowAt(start);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->accepted);
    CFileSystemNode* root = scan.RootAt(start);
    ASSERT_NE(root, nullptr);
    std::map<std::string, CFileNode*> paths;
    CollectPaths(root, "", &paths, true);
    TempDir out;
    std::string folder;
    ASSERT_EQ(RecoverSelected(&device, root, out.path(), &folder), 0);
    size_t checked = 0;
    for (const ManifestEntry& e : manifest->entries) {
      if (e.directory || e.deleted || manifest->Find(e.path) != &e) continue;
      ASSERT_EQ(paths.count(e.path), 1u) << e.path;
      EXPECT_EQ(Sha256File(folder + e.path), e.sha256) << e.path;
      ++checked;
    }
    EXPECT_GE(checked, 3u);
  }
}

TEST(Ext2CompleteDisks, Ext4VolumesGiveNoCandidate) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"-I", "128", "-O", "^flex_bg,^64bit,^metadata_csum"}}) {
    const KitImage ext4 = ext2t::MakeExt4Image(extra);
    std::vector<uint8_t> bytes(24 * kMiB, 0);
    const std::vector<uint8_t> vol = ext2t::ReadWholeFile(ext4.path);
    std::copy(vol.begin(), vol.end(), bytes.begin() + kExt2Start * 512);
    CMemoryStorageDevice device(std::move(bytes), 512);
    Ext2Scan scan(&device);
    EXPECT_EQ(scan.rc, 0u);
    EXPECT_TRUE(scan.rows.empty()) << RowsText(scan.rows);
  }
}

TEST(Ext2CompleteDisks, ACopyPlantedAtSectorZeroOrOneIsNoCandidate) {
  const KitImage volume = Ext2Volume();
  const std::vector<uint8_t> vol = ext2t::ReadWholeFile(volume.path);
  for (uint64_t at : {0u, 1u}) {
    SCOPED_TRACE(at);
    // The superblock and its descriptor table, shifted so that the superblock starts at `at`.
    std::vector<uint8_t> bytes(4 * kMiB, 0);
    std::copy(vol.begin() + 1024, vol.begin() + 8192, bytes.begin() + static_cast<std::ptrdiff_t>(at * 512));
    CMemoryStorageDevice device(std::move(bytes), 512);
    Ext2Scan scan(&device);
    EXPECT_EQ(scan.rc, 0u);
    EXPECT_TRUE(scan.rows.empty()) << RowsText(scan.rows);
  }
}

// The same disk read as one of 512-byte and as one of 4096-byte sectors: the same partition
// (its area start in each device's sectors), the same tree, the same recovered bytes.
TEST(Ext2CompleteDisks, SectorSizeOfTheDeviceChangesOnlyTheAreaStart) {
  const KitImage volume = Ext2Volume();
  const KitImage disk = DiskWith("ext2", {{kExt2Start, &volume}}, 40 * kMiB, {});
  for (uint32_t sectorSize : {512u, 4096u}) {
    SCOPED_TRACE(sectorSize);
    CDiskDevice device(disk.path, sectorSize);
    ASSERT_TRUE(device.IsOpen());
    ASSERT_EQ(device.GetSectorSize(), sectorSize);
    Ext2Scan scan(&device);
    ASSERT_EQ(scan.rc, 0u);
    SCOPED_TRACE(RowsText(scan.rows));
    ASSERT_EQ(scan.rows.size(), 1u);
    const Ext2Row& r = scan.rows[0];
    EXPECT_EQ(r.found, kExt2Start + 2);
    EXPECT_EQ(r.start, kExt2Start);
    EXPECT_EQ(r.areaStart, kExt2Start * 512 / sectorSize);
    EXPECT_EQ(r.totalSectors, volume.size / sectorSize);
    EXPECT_EQ(r.weight, 100u);
    EXPECT_TRUE(r.accepted);
    ExpectTreeLikeQuickSearch(scan, &device, kExt2Start, volume);
  }
}

}  // namespace
}  // namespace nvk::test::ext2c
