// The recovery writer on real volumes made by the fixture kit: every recovered file is compared
// with the kit's manifest (sha256 and write time). Until the scanners give real nodes, the nodes
// carry the runs that the file systems' own tools print.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "model/recover/RecoverJob.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/ScopedTz.h"
#include "tests/model/WriterTestSupport.h"
#include "tests/ntfs/NtfsOracle.h"

namespace fs = std::filesystem;
using namespace nvk::test;
using namespace nvk::test::writer;

namespace {

// The manifest path as one name part ("/packed/a.txt" -> "_packed_a.txt").
std::string FlatName(const std::string& path) {
  // Nodes carry the whole manifest path as their name, so this must give the same flat name the
  // job writes for it. Paths that differ just in '/' against '_' collide: "/a/b" and "/a_b" both
  // become "_a_b".
  std::string s = path;
  for (char& c : s)
    if (c == '/') c = '_';
  return s;
}

// What one recovered file must match. mtime is in Unix seconds; mtimeNs is compared when checkNs
// is set, which the NTFS test does and the FAT and ext tests do not.
struct Expected {
  std::string name;
  std::string sha256;
  int64_t mtime;
  uint32_t mtimeNs;
  bool checkNs;
};

// Runs the folder job over the tree and checks every file against its expectation.
void RecoverAndCompare(IStorageDevice* device, Tree& tree, const std::vector<Expected>& expected) {
  // A failed ASSERT leaves this helper but not the calling test, so the caller goes on with its
  // next volume.
  TempDir out;
  CRecoverJob job;
  ASSERT_EQ(job.RecoverFolder(nullptr, device, tree.root(), out.path().c_str(), nullptr, 0), 0);
  // The report holds one entry per file and none for folders. Comparing the counts first catches a
  // file that was dropped or added, which the loop over the expectations alone could miss.
  ASSERT_EQ(job.report.size(), expected.size());
  for (const RecoveredFileReport& e : job.report)
    EXPECT_EQ(e.state, RecoveredState::kDone) << e.name << ": " << e.reason;
  for (const Expected& x : expected) {
    SCOPED_TRACE(x.name);
    // The tree's root node becomes the folder ROOT under the output directory.
    const std::string path = out / ("ROOT/" + FlatName(x.name));
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(Sha256File(path), x.sha256);
    const struct stat st = StatOf(path);
    EXPECT_EQ(st.st_mtim.tv_sec, x.mtime);
    if (x.checkNs) {
      EXPECT_EQ(static_cast<uint32_t>(st.st_mtim.tv_nsec), x.mtimeNs);
    }
  }
}

// The compressed files the kit's standard volumes lack: more cluster sizes and a unit-multiple
// size.
Content CompressedContent() {
  // NTFS compresses in units of 16 clusters, so 16 KiB with 1024-byte clusters and 32 KiB with
  // 2048-byte ones. 192 KiB ends exactly on a unit (12 or 6 of them), while 70000 bytes leave 4464
  // in the last one.
  Content c;
  c.Dir("/packed").Compress("/packed");
  c.File("/packed/text192k.txt", TextBytes(31, 192 * 1024));
  c.File("/packed/partial.txt", TextBytes(32, 70000));
  // The zeros start on a unit boundary and fill whole units (12 of 16 KiB or 6 of 32 KiB), so the
  // gap lies between units that hold data.
  c.File("/packed/zeromid.bin", SeededBytes(33, 65536) + Zeros(3 * 65536) + SeededBytes(34, 10000));
  c.File("/packed/random.bin", SeededBytes(35, 150000));
  // The change from text to random bytes at 50000 falls inside a unit, as 50000 is no multiple of
  // 16384 or 32768. One file thus mixes data that compresses well with data that does not.
  c.File("/packed/mixed.bin", TextBytes(36, 50000) + SeededBytes(37, 70000) + TextBytes(38, 9000));
  c.File("/packed/tiny-in-unit.txt", TextBytes(39, 5000));
  return c;
}

// One image with the geometry needed to read it: the device takes the sector size, and the tree
// takes the cluster size divided by it.
struct NtfsVolume {
  std::string name;
  KitImage image;
  uint32_t sectorSize;
  uint32_t clusterSize;
};

std::vector<NtfsVolume> NtfsVolumes() {
  std::vector<NtfsVolume> v;
  for (NtfsKitCase c : {NtfsKitCase::Cluster512, NtfsKitCase::Cluster4096, NtfsKitCase::Sector4096,
                        NtfsKitCase::Cluster16K, NtfsKitCase::Cluster64K, NtfsKitCase::AttributeList}) {
    const NtfsOptions o = NtfsKitOptions(c);
    // A cluster size of 0 in the options is taken as 4096 here, so the division into sectors per
    // cluster stays meaningful.
    v.push_back({NtfsKitCaseName(c), NtfsKitImage(c), o.sectorSize, o.clusterSize ? o.clusterSize : 4096});
  }
  for (uint32_t cluster : {1024u, 2048u}) {
    NtfsOptions o{.sizeBytes = 16 * kMiB, .label = "PACK", .sectorSize = 512, .clusterSize = cluster};
    v.push_back({"packed" + std::to_string(cluster), MakeNtfs(o, CompressedContent()), 512, cluster});
  }
  return v;
}

}  // namespace

TEST(RecoveryWriterVolumes, NtfsPlainFragmentedSparseAndCompressedFilesMatchTheManifest) {
  for (const NtfsVolume& vol : NtfsVolumes()) {
    SCOPED_TRACE(vol.name);
    CDiskDevice device(vol.image.path, vol.sectorSize);
    ASSERT_TRUE(device.IsOpen());
    // The image is a bare volume, so cluster 0 lies at sector 0. With 4096-byte clusters and
    // 512-byte sectors a cluster is 8 sectors.
    Tree tree(kFsNTFS, 0, vol.clusterSize / vol.sectorSize);
    std::vector<Expected> expected;
    int compressed = 0, sparse = 0, fragmented = 0;
    for (const ManifestEntry* e : vol.image.manifest.Live()) {
      // Resident files have their data in the MFT record and no clusters to give as runs. rfind
      // with position 0 is a prefix test.
      if (e->directory || e->Is("resident") || e->path.rfind("/many/", 0) == 0) continue;
      // The conditional picks the skip rule by volume: on "attrlist" everything but /big900.bin is
      // skipped, on the others just what lies under /al/.
      if (vol.name == "attrlist" ? e->path != "/big900.bin" : e->path.rfind("/al/", 0) == 0) continue;
      const ntfs::OracleRecord rec = ntfs::OracleRecordOf(vol.image.path, e->record);
      // An empty file has no runs either but stays in the test, with RunKind::kNone below.
      if (rec.runs.empty() && e->size != 0) continue;  // resident without the kind (tiny files)
      tree.Add(nullptr, [&](WriterProps& p) {
        p.name = e->path;
        p.size = e->size;
        p.attributes = static_cast<uint16_t>(rec.siAttributes);
        p.writeTime = UnixToFt(e->mtime, e->mtimeNs);
        p.runKind = rec.runs.empty() ? RunKind::kNone : RunKind::kNtfs;
        for (const ntfs::OracleRun& r : rec.runs) p.runs.push_back(CDataRun{r.lcn, r.length});
      });
      // 0x800 is the NTFS compressed attribute. It is counted from the record on disk, so the
      // check below shows that the files were really stored with the flag.
      compressed += (rec.siAttributes & 0x800) != 0;
      sparse += e->Is("sparse");
      fragmented += e->Is("fragmented");
      expected.push_back({e->path, e->sha256, e->mtime, e->mtimeNs, true});
    }
    // These minimums keep the test from passing on volumes that lack the interesting files. NTFS
    // does not compress with clusters above 4096 bytes, so larger ones are exempt.
    if (vol.clusterSize <= 4096 && vol.name != "attrlist") {
      EXPECT_GE(compressed, 4);
    }
    if (vol.name.rfind("packed", 0) != 0 && vol.name != "attrlist") {
      EXPECT_GE(sparse, 1);
      EXPECT_GE(fragmented, 1);
    }
    RecoverAndCompare(&device, tree, expected);
  }
}

namespace {

// Layout of a FAT volume from its boot sector. firstDataSector counts from the start of the
// volume, so a partitioned disk must add the partition's start.
struct FatGeometry {
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint64_t firstDataSector = 0;
};

FatGeometry ReadFatGeometry(const std::string& image) {
  const std::string b = ReadFileBytes(image, 0, 512);
  // The casts to uint8_t matter where char is signed: a byte of 0xF8 would otherwise extend to a
  // negative number and spoil the upper bits. Fields are little-endian, so 00 02 reads as 512.
  auto u16 = [&](size_t o) { return static_cast<uint32_t>(static_cast<uint8_t>(b[o]) | static_cast<uint8_t>(b[o + 1]) << 8); };
  auto u32 = [&](size_t o) { return u16(o) | u16(o + 2) << 16; };
  FatGeometry g;
  g.bytesPerSector = u16(11);
  g.sectorsPerCluster = static_cast<uint8_t>(b[13]);
  const uint32_t reserved = u16(14);
  const uint32_t fats = static_cast<uint8_t>(b[16]);
  const uint32_t rootEntries = u16(17);
  // FAT32 leaves the 16-bit FAT size at 0 and keeps the real one in the 32-bit field at offset 36.
  const uint32_t fatSize = u16(22) != 0 ? u16(22) : u32(36);
  // Rounds the root directory up to whole sectors at 32 bytes an entry: 512 entries with 512-byte
  // sectors take 32. FAT32 has 0 entries here, which gives (0 + 511) / 512 = 0.
  const uint32_t rootSectors = (rootEntries * 32 + g.bytesPerSector - 1) / g.bytesPerSector;
  g.firstDataSector = reserved + static_cast<uint64_t>(fats) * fatSize + rootSectors;
  return g;
}

// The instant a wall-clock time (given as if UTC) has in the current zone.
int64_t LocalWallToInstant(int64_t wall) {
  // Splits the value into calendar fields as UTC, then reads those fields back in the zone set by
  // TZ. In Berlin a July 12:00 becomes 10:00 UTC, 7200 seconds less.
  std::tm tm{};
  const time_t t = static_cast<time_t>(wall);
  ::gmtime_r(&t, &tm);
  // gmtime_r leaves this at 0, meaning no daylight saving, which would shift summer times by an
  // hour. With -1 mktime works it out from the date.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&tm));
}

}  // namespace

TEST(RecoveryWriterVolumes, FatFilesMatchTheManifestWithLocalTimes) {
  for (const char* tz : {"UTC", "Europe/Berlin"}) {
    // The zone must stay set through both the job and LocalWallToInstant, since the expected
    // instant depends on it. Under UTC the two readings agree; Berlin is where a missing
    // conversion shows.
    ScopedTz zone(tz);
    for (FatKitCase c : AllFatKitCases()) {
      SCOPED_TRACE(std::string(FatKitCaseName(c)) + " " + tz);
      const KitImage image = FatKitImage(c);
      // Read before the device is opened, because the device needs the volume's own sector size.
      const FatGeometry g = ReadFatGeometry(image.path);
      CDiskDevice device(image.path, g.bytesPerSector);
      ASSERT_TRUE(device.IsOpen());
      Tree tree(kFsFAT32, static_cast<int64_t>(g.firstDataSector), g.sectorsPerCluster);
      std::vector<Expected> expected;
      for (const ManifestEntry* e : image.manifest.Live()) {
        if (e->directory) continue;
        const std::string shown = ToolOutput({"mshowfat", "-i", image.path, "::" + e->path});
        tree.Add(nullptr, [&](WriterProps& p) {
          p.name = e->path;
          p.size = e->size;
          p.kind = kPropertiesFAT;
          // FAT holds the wall clock of the machine that wrote it (the kit writes with TZ=UTC).
          p.writeTime = UnixToFt(e->mtime);
          p.runKind = RunKind::kFat;
          p.runs = ParseMshowfat(shown);
          if (e->size == 0) p.runKind = RunKind::kNone;
        });
        expected.push_back({e->path, e->sha256, LocalWallToInstant(e->mtime), 0, false});
      }
      RecoverAndCompare(&device, tree, expected);
    }
  }
}

TEST(RecoveryWriterVolumes, Ext2FilesAndSparseFilesMatchTheManifest) {
  for (ExtKitCase c : AllExtKitCases()) {
    SCOPED_TRACE(ExtKitCaseName(c));
    const KitImage image = ExtKitImage(c);
    const ExtOptions o = ExtKitOptions(c);
    CDiskDevice device(image.path, 512);
    ASSERT_TRUE(device.IsOpen());
    // The volume may begin inside the image, so block 0 is placed at the kit's byte offset in
    // 512-byte sectors. A 1024-byte block is 2 sectors.
    Tree tree(c == ExtKitCase::Ext2 ? kFsEXT2 : kFsEXT3, static_cast<int64_t>(o.offsetBytes / 512), o.blockSize / 512);
    std::vector<Expected> expected;
    int sparse = 0;
    for (const ManifestEntry* e : image.manifest.Live()) {
      if (e->directory) continue;
      const std::string stat = ToolOutput({"debugfs", "-R", "stat \"" + e->path + "\"", image.path});
      tree.Add(nullptr, [&](WriterProps& p) {
        p.name = e->path;
        p.size = e->size;
        p.kind = kPropertiesExt2;
        p.writeTime = UnixToFt(e->mtime);
        p.runKind = RunKind::kExt2;
        p.runs = ParseDebugfsBlocks(stat);
        if (e->Is("sparse")) p.attributes |= kAttrSparse;
        // A file for which debugfs lists no blocks has nothing to map, so it gets no run kind.
        if (p.runs.empty()) p.runKind = RunKind::kNone;
      });
      sparse += e->Is("sparse");
      expected.push_back({e->path, e->sha256, e->mtime, 0, false});
    }
    EXPECT_GE(sparse, 1);
    RecoverAndCompare(&device, tree, expected);
  }
}

// A FAT16 volume followed by a FAT12 one on an MBR disk; a file of the first whose last run
// claims a billion more clusters: its output stops where the first volume ends, none of the
// second volume's bytes enter it, and the rest is reported missing.
TEST(RecoveryWriterVolumes, ADamagedRunStopsWhereItsVolumeEndsOnAPartitionedDisk) {
  const KitImage first = FatKitImage(FatKitCase::Fat16);
  const KitImage second = FatKitImage(FatKitCase::Fat12);
  const uint64_t firstStart = 2048, firstSectors = first.size / 512;
  // The second volume starts on the very sector where the first ends, so reading even one sector
  // too far would bring foreign bytes into the output.
  const uint64_t secondStart = firstStart + firstSectors, secondSectors = second.size / 512;
  DiskOptions d;
  d.sizeBytes = (secondStart + secondSectors + 2048) * 512;
  d.sfdiskScript = "label: dos\nstart=" + std::to_string(firstStart) + ", size=" + std::to_string(firstSectors) +
                   ", type=6\nstart=" + std::to_string(secondStart) + ", size=" + std::to_string(secondSectors) +
                   ", type=1\n";
  d.volumes = {{firstStart, first.path}, {secondStart, second.path}};
  const KitImage disk = MakeDisk(d);
  const FatGeometry g = ReadFatGeometry(first.path);
  ASSERT_EQ(g.bytesPerSector, 512u);
  CDiskDevice device(disk.path, 512);
  ASSERT_TRUE(device.IsOpen());
  // Counted from the start of the disk, not of the partition, as the device covers the whole disk.
  const int64_t dataStart = static_cast<int64_t>(firstStart + g.firstDataSector);
  const uint64_t volumeEnd = firstStart + firstSectors;
  const uint64_t clusterBytes = uint64_t{g.sectorsPerCluster} * 512;
  int checked = 0;
  for (const ManifestEntry* e : first.manifest.Live()) {
    if (e->directory || e->size == 0 || checked == 3) continue;
    SCOPED_TRACE(e->path);
    std::vector<CDataRun> runs = ParseMshowfat(ToolOutput({"mshowfat", "-i", first.path, "::" + e->path}));
    ASSERT_FALSE(runs.empty());
    runs.back().length += int64_t{1} << 30;
    // The claimed size of 1 TiB is far beyond the disk, so it is the volume's end and not the file
    // size that stops the output.
    const uint64_t size = uint64_t{1} << 40;
    // What stays inside the first volume: every run but the last, then the last to the end.
    std::string want;
    for (size_t i = 0; i < runs.size(); ++i) {
      // Run starts count from 0 at the first data sector, so no FAT cluster offset of 2 is taken
      // off here.
      const uint64_t at = (static_cast<uint64_t>(dataStart) + static_cast<uint64_t>(runs[i].start) * g.sectorsPerCluster) * 512;
      // The last run is expected up to the volume's final byte, including sectors after the last
      // whole cluster if there are any.
      const uint64_t bytes = i + 1 < runs.size() ? static_cast<uint64_t>(runs[i].length) * clusterBytes : volumeEnd * 512 - at;
      want += ReadFileBytes(disk.path, at, static_cast<size_t>(bytes));
    }
    Tree tree(kFsFAT16, dataStart, g.sectorsPerCluster);
    // The end is exclusive: it is the first byte of the second volume.
    tree.root()->SetVolumeEndByte(volumeEnd * 512);
    tree.Add(nullptr, [&](WriterProps& p) {
      p.name = "damaged.bin";
      p.size = size;
      p.kind = kPropertiesFAT;
      p.runKind = RunKind::kFat;
      p.runs = runs;
    });
    TempDir out;
    CRecoverJob job;
    ASSERT_EQ(job.RecoverFolder(nullptr, &device, tree.root(), out.path().c_str(), nullptr, 0), 0);
    ASSERT_EQ(job.report.size(), 1u);
    const RecoveredFileReport& r = job.report[0];
    EXPECT_EQ(r.state, RecoveredState::kPartial);
    EXPECT_EQ(r.unreadableBytes, 0u);
    EXPECT_EQ(r.missingBytes, size - want.size());
    // One byte more than wanted is asked for, so output that is too long shows up as a size
    // mismatch.
    const std::string got = ReadFileBytes(out / "ROOT/damaged.bin", 0, want.size() + 1);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    // The damage only lengthened the last run, so the first e->size bytes must still be the
    // original file.
    EXPECT_EQ(Sha256Hex(std::string_view(got).substr(0, e->size)), e->sha256);
    ++checked;
  }
  EXPECT_EQ(checked, 3);
}

// Targets with Windows' naming rules refuse names that Linux takes: ntfs-3g with windows_names
// answers EINVAL for the nine characters, device names and trailing dots or spaces; the exFAT
// FUSE driver answers ENOENT for the nine characters. Such a file or folder is written under a
// cleaner name, never dropped.
TEST(RecoveryWriterVolumes, NamesATargetRefusesAreWrittenUnderACleanerName) {
  RequireFuse();
  RequireLoopDevices();
  struct NameCase {
    std::string name;
    bool folder;
    std::string onNtfs, onExfat;  // the name on each target
  };
  // On NTFS the forbidden characters become '#', a device name gets '_' before its first dot
  // whatever its case, and a final dot or space becomes '_'. "com10" is no device name and stays.
  // On exFAT just the characters change, so "x|y." keeps its dot there.
  const std::vector<NameCase> cases = {
      {"a:b?.txt", false, "a#b#.txt", "a#b#.txt"},
      {"CON", false, "CON_", "CON"},
      {"nul.txt", false, "nul_.txt", "nul.txt"},
      {"Lpt9.tar.gz", false, "Lpt9_.tar.gz", "Lpt9.tar.gz"},
      {"com10.txt", false, "com10.txt", "com10.txt"},
      {"trailing dot.", false, "trailing dot_", "trailing dot."},
      {"trailing space ", false, "trailing space_", "trailing space "},
      {"AUX", true, "AUX_", "AUX"},
      {"x|y.", true, "x#y_", "x#y."},
  };
  const std::vector<uint8_t> dev(64 * 1024, 0x5A);
  CMemoryStorageDevice device(dev, 512);
  // Cluster 1 lies at sector 8 + 1 * 2 = 10 and holds 1024 bytes, enough for the 700 each file
  // has.
  Tree tree(kFsNTFS, 8, 2);
  for (const NameCase& c : cases) {
    const std::string n = c.name;
    CFileNode* parent = nullptr;
    // A folder case gets one file inside, so the report still has one entry per case and the
    // folder's name is checked through the path to in.txt.
    if (c.folder) parent = tree.Dir(nullptr, n);
    tree.Add(parent, [&](WriterProps& p) {
      p.name = c.folder ? "in.txt" : n;
      p.size = 700;
      p.runs = {{1, 1}};
    });
  }
  const std::string want(700, '\x5A');
  TempDir tmp;
  // Both targets run the same tree. A failed ASSERT returns from the lambda alone, so the exFAT
  // part still runs after a failure on NTFS.
  auto check = [&](const std::string& mount, bool ntfs) {
    CRecoverJob job;
    ASSERT_EQ(job.RecoverFolder(nullptr, &device, tree.root(), mount.c_str(), nullptr, 0), 0);
    ASSERT_EQ(job.report.size(), cases.size());
    for (const RecoveredFileReport& e : job.report) EXPECT_EQ(e.state, RecoveredState::kDone) << e.name << ": " << e.reason;
    for (const NameCase& c : cases) {
      const std::string name = ntfs ? c.onNtfs : c.onExfat;
      SCOPED_TRACE(name);
      const std::string path = mount + "/ROOT/" + name + (c.folder ? "/in.txt" : "");
      ASSERT_TRUE(fs::is_regular_file(path));
      EXPECT_EQ(ReadFileBytes(path, 0, 701), want);
    }
  };
  {
    const std::string image = tmp / "ntfs.img";
    // resize_file needs an existing file, so an empty one is created first and then grown to 16
    // MiB.
    std::ofstream(image).close();
    fs::resize_file(image, 16 * kMiB);
    RunTool({"mkntfs", "-q", "-F", "-f", image});
    // Without windows_names ntfs-3g would accept these names as they are, and the expected cleaner
    // ones would not appear.
    NtfsMount m(image, tmp / "ntfs", {"windows_names"});
    check(m.path(), true);
  }
  {
    const std::string image = tmp / "exfat.img";
    std::ofstream(image).close();
    fs::resize_file(image, 16 * kMiB);
    RunTool({"mkfs.exfat", image});
    // Declared before the mount so that it is destroyed after it: the file system is unmounted
    // before its loop device goes away.
    LoopDevice loop(image, 512, false);
    ExfatMount m(loop.path(), tmp / "exfat");
    check(m.path(), false);
  }
}
