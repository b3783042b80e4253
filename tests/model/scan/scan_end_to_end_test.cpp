// End-to-end scans of kit images through the scan driver with the real controllers. The cases
// that need a scanner are switched on (the DISABLED_ prefix removed) by the scanner that makes
// them pass; the checks that need no scanner run now.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/model/ScanHarness.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/CarveSamples.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test {
namespace {

// Names that need long-name entries on FAT: an 8.3 name loses its first letter when deleted.
Content DeletedFilesContent() {
  return Content()
      .Dir("/Documents")
      .File("/Documents/keep this.txt", std::string(3000, 'k'))
      .File("/Documents/gone for good.txt", std::string(5000, 'g'))
      .File("/holiday photo.jpg", std::string(70000, 'j'))
      .Delete("/Documents/gone for good.txt")
      .Delete("/holiday photo.jpg");
}

// Every deleted file of the manifest is found at its path with its size, marked deleted, and
// no live file is listed.
void ExpectDeletedFilesFound(const KitImage& image, uint32_t fsType) {
  const ScanOutcome out = RunScan(image.path, 0, static_cast<int32_t>(fsType));
  ASSERT_EQ(out.endings, 1u);
  EXPECT_EQ(out.rc, 0u);
  EXPECT_FALSE(out.cancelled);
  ASSERT_FALSE(image.manifest.Deleted().empty());
  std::string found;
  for (const FoundPartition& p : out.partitions) {
    for (const FoundFile& f : p.files) found += f.path + (f.deleted ? " (deleted) " : " ") + std::to_string(f.size) + "\n";
  }
  SCOPED_TRACE("found:\n" + found);
  for (const ManifestEntry* e : image.manifest.Deleted()) {
    if (e->directory) continue;
    SCOPED_TRACE(e->path);
    const FoundFile* f = out.FindFile(e->path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, e->size);
    EXPECT_TRUE(f->deleted);
  }
  // The deleted-file tree keeps deleted entries only.
  for (const ManifestEntry* e : image.manifest.Live()) {
    if (!e->directory) {
      EXPECT_EQ(out.FindFile(e->path), nullptr) << e->path;
    }
  }
}

// A device that cannot be read ends with an error code, not with an empty result.
TEST(ScanEndToEnd, UnreadableDeviceReportsAnError) {
  TempDir dir;
  const ScanOutcome complete = RunScan(dir / "missing.img", 1, 8);
  EXPECT_EQ(complete.endings, 1u);
  EXPECT_NE(complete.rc, 0u);
  // A volume type without a quick search.
  const ScanOutcome deleted = RunScan(dir / "missing.img", 0, 6);
  EXPECT_EQ(deleted.endings, 1u);
  EXPECT_EQ(deleted.rc, 0x5C0012u);
}

TEST(ScanEndToEnd, DeletedFilesOnFat) {
  FatOptions options;
  options.fatBits = 32;
  options.sizeBytes = 64 * kMiB;
  ExpectDeletedFilesFound(MakeFat(options, DeletedFilesContent()), kFsFAT32);
}

// Deleted with debugfs kill_file, which keeps the directory records: the files are expected at
// their paths. (debugfs rm would leave only the name in a record's slack, and the search lists
// such a file under the root by that name.)
TEST(ScanEndToEnd, DeletedFilesOnExt2) {
  ExtOptions options;
  options.version = 2;
  options.deletion = ExtOptions::Deletion::KillFile;
  ExpectDeletedFilesFound(MakeExt(options, DeletedFilesContent()), kFsEXT2);
}

TEST(ScanEndToEnd, DeletedFilesOnNtfs) {
  NtfsOptions options;
  options.sizeBytes = 32 * kMiB;
  ExpectDeletedFilesFound(MakeNtfs(options, DeletedFilesContent()), kFsNTFS);
}

// Three volumes under an MBR that is then zeroed, and files to carve written into free clusters
// of the NTFS volume (4 MiB before its end): hits outside every accepted volume go into no tree,
// so the carved files show under that volume's "Raw Files".
// Volumes of 64 MiB (FAT32 needs at least 65525 clusters).
constexpr uint64_t kVolumeSectors = 131072;
constexpr uint64_t kFatStart = 2048, kExtStart = kFatStart + kVolumeSectors, kNtfsStart = kExtStart + kVolumeSectors;
constexpr uint64_t kCarvedSector = kNtfsStart + kVolumeSectors - 8192;

// A photo and an archive made by ImageMagick and zip.
std::string CarvedSample(const std::string& name) {
  for (const nvk::test::carve::CarveSample& s : nvk::test::carve::PictureArchiveSamples()) {
    if (s.name == name) return s.bytes;
  }
  throw KitError("no sample " + name);
}

KitImage RawDiskImage(KitImage* fat, KitImage* ext, KitImage* ntfs) {
  FatOptions fo;
  fo.fatBits = 32;
  fo.sizeBytes = 64 * kMiB;
  *fat = MakeFat(fo, Content().Dir("/a").File("/a/one.txt", std::string(1234, '1')));
  ExtOptions eo;
  eo.version = 3;
  eo.sizeBytes = 64 * kMiB;
  *ext = MakeExt(eo, Content().Dir("/b").File("/b/two.txt", std::string(2345, '2')));
  NtfsOptions no;
  no.sizeBytes = 64 * kMiB;
  *ntfs = MakeNtfs(no, Content().Dir("/c").File("/c/three.txt", std::string(3456, '3')));
  DiskOptions d;
  d.sizeBytes = 256 * kMiB;
  d.sfdiskScript = "label: dos\nstart=2048, size=131072, type=c\nstart=133120, size=131072, type=83\n"
                   "start=264192, size=131072, type=7\n";
  d.volumes = {{kFatStart, fat->path}, {kExtStart, ext->path}, {kNtfsStart, ntfs->path}};
  const KitImage disk = MakeDisk(d);
  const std::string jpeg = CarvedSample("jfif_baseline.jpg");
  const std::string zip = CarvedSample("plain.zip");
  return CachedImage("scan-e2e-zeroed-mbr-with-carved:" + disk.path + ":" + Sha256Hex(jpeg) + Sha256Hex(zip),
                     [&disk, &jpeg, &zip](const std::string& out, Manifest&) {
                       const std::string copy = WritableCopy(disk, out);
                       PatchFile(copy, 0, std::string(512, '\0'));
                       PatchFile(copy, kCarvedSector * 512, jpeg);
                       PatchFile(copy, (kCarvedSector + 64) * 512, zip);
                     });
}

struct WantedVolume {
  uint32_t type;
  uint64_t start;
  const KitImage* image;
};

// The volume of the type was accepted at or after its start and lists every live file of its
// image at its path with its size (names that fit 8.3 as typed, by the entry's case bits).
void ExpectFoundVolume(const ScanOutcome& out, const WantedVolume& w) {
  SCOPED_TRACE(w.type);
  const FoundPartition* hit = nullptr;
  for (const FoundPartition& p : out.partitions) {
    if (p.type == w.type) hit = &p;
  }
  ASSERT_NE(hit, nullptr);
  EXPECT_GE(static_cast<uint64_t>(hit->startSector), w.start);
  for (const ManifestEntry* e : w.image->manifest.Live()) {
    if (e->directory) continue;
    bool found = false;
    for (const FoundFile& f : hit->files) found = found || (f.path == e->path && f.size == e->size);
    EXPECT_TRUE(found) << e->path;
  }
}

// The complete scan of a disk whose partition table is gone finds its FAT32, Ext3 and NTFS
// volumes with their live files, and carves the photo and the archive planted between them.
TEST(ScanEndToEnd, CompleteScanOfADiskWithoutPartitionTable) {
  KitImage fat, ext, ntfs;
  const KitImage disk = RawDiskImage(&fat, &ext, &ntfs);
  const ScanOutcome out = RunScan(disk.path, 1, 8, 512, 1);
  ASSERT_EQ(out.endings, 1u);
  EXPECT_EQ(out.rc, 0u);
  for (const WantedVolume& w : {WantedVolume{kFsFAT32, kFatStart, &fat}, WantedVolume{kFsEXT3, kExtStart, &ext},
                                WantedVolume{kFsNTFS, kNtfsStart, &ntfs}}) {
    ExpectFoundVolume(out, w);
  }
  bool jpg = false, zip = false;
  for (const FoundPartition& p : out.partitions) {
    for (const FoundFile& f : p.files) {
      // Carved files are named with the type's upper-case extension.
      jpg = jpg || f.path.ends_with(".JPG");
      zip = zip || f.path.ends_with(".ZIP");
    }
  }
  EXPECT_TRUE(jpg);
  EXPECT_TRUE(zip);
}

// An exFAT volume filled through the driver, on a disk whose MBR is zeroed: the complete scan
// finds it and lists its live files at their paths.
TEST(ScanEndToEnd, CompleteScanFindsExfatWithoutPartitionTable) {
  ExfatOptions eo;
  eo.sizeBytes = 32 * kMiB;
  eo.extraArgs = {"-c", "4096"};
  const KitImage volume = MakeExfat(eo, Content()
                                             .Dir("/d/e")
                                             .File("/d/one.txt", std::string(3000, 'x'))
                                             .File("/d/e/two.bin", std::string(70000, 'y'))
                                             .File("/root.txt", "r"));
  DiskOptions d;
  d.sizeBytes = 48 * kMiB;
  d.sfdiskScript = "label: dos\nstart=2048, size=65536, type=7\n";
  d.volumes = {{2048, volume.path}};
  const KitImage disk = MakeDisk(d);
  const KitImage zeroed = CachedImage("scan-e2e-exfat-zeroed-mbr:" + disk.path, [&disk](const std::string& out, Manifest&) {
    PatchFile(WritableCopy(disk, out), 0, std::string(512, '\0'));
  });
  const ScanOutcome out = RunScan(zeroed.path, 1, 8, 512, 1);
  ASSERT_EQ(out.endings, 1u);
  EXPECT_EQ(out.rc, 0u);
  const FoundPartition* hit = nullptr;
  for (const FoundPartition& p : out.partitions) {
    if (p.type == kFsEXFAT) hit = &p;
  }
  ASSERT_NE(hit, nullptr);
  EXPECT_GT(static_cast<uint64_t>(hit->startSector), 2048u);
  EXPECT_EQ(hit->sectorsPerCluster, 8u);
  for (const ManifestEntry* e : volume.manifest.Live()) {
    if (e->directory) continue;
    bool found = false;
    for (const FoundFile& f : hit->files) found = found || (f.path == e->path && f.size == e->size);
    EXPECT_TRUE(found) << e->path;
  }
}

// Byte-flipped copies of the kit volumes, damaged where their scanners read (boot sector, FATs
// and directories; boot sector and the first MFT records), scanned for deleted files and
// completely: every scan ends with exactly one reported result.
struct FlipCase {
  const char* name;
  uint32_t fsType;
  KitImage (*make)();
  // Byte ranges of the image worth damaging.
  std::vector<std::pair<uint64_t, size_t>> (*regions)(const KitImage&);
};

void PrintTo(const FlipCase& c, std::ostream* os) { *os << c.name; }

KitImage FlipFat() { return MakeFat(FatOptions{}, DeletedFilesContent()); }

KitImage FlipNtfs() {
  NtfsOptions options;
  options.sizeBytes = 32 * kMiB;
  return MakeNtfs(options, DeletedFilesContent());
}

KitImage FlipExt2() { return MakeExt(ExtOptions{}, DeletedFilesContent()); }

std::vector<std::pair<uint64_t, size_t>> FatRegions(const KitImage&) { return {{0, 512}, {0, 1 << 20}}; }

// The superblock, the first group's descriptors, bitmaps and inode table, and the first
// directory blocks (1 KiB blocks).
std::vector<std::pair<uint64_t, size_t>> Ext2Regions(const KitImage&) {
  return {{1024, 1024}, {2048, 1024}, {0, 512 * 1024}};
}

std::vector<std::pair<uint64_t, size_t>> NtfsRegions(const KitImage& image) {
  const std::string boot = ReadFileBytes(image.path, 0, 512);
  const auto u8 = [&boot](size_t at) { return static_cast<uint64_t>(static_cast<uint8_t>(boot[at])); };
  const uint64_t bytesPerSector = u8(0x0B) | u8(0x0C) << 8;
  const uint64_t sectorsPerCluster = u8(0x0D);
  uint64_t mftCluster = 0;
  for (size_t i = 0; i < 8; ++i) mftCluster |= u8(0x30 + i) << (8 * i);
  const uint64_t mft = mftCluster * sectorsPerCluster * bytesPerSector;
  return {{0, 512}, {mft, 64 * 1024}, {mft + 16 * 1024, 16 * 1024}};
}

class FlippedImages : public ::testing::TestWithParam<FlipCase> {};

TEST_P(FlippedImages, EveryScanEnds) {
  const FlipCase& c = GetParam();
  const KitImage image = c.make();
  const auto regions = c.regions(image);
  ASSERT_FALSE(regions.empty());
  TempDir dir;
  ByteFlipper flipper(11);
  const size_t rounds = FuzzCases(12);
  for (size_t round = 0; round < rounds; ++round) {
    const std::string copy = WritableCopy(image, dir / ("flip" + std::to_string(round) + ".img"));
    const auto [offset, size] = regions[flipper.Below(regions.size())];
    const std::string part = ReadFileBytes(copy, offset, size);
    std::vector<uint8_t> bytes(part.begin(), part.end());
    flipper.Flip(bytes, 1 + flipper.Below(64));
    PatchFile(copy, offset, std::string(bytes.begin(), bytes.end()));
    for (uint32_t mode : {0u, 1u}) {
      SCOPED_TRACE("round " + std::to_string(round) + " mode " + std::to_string(mode));
      const ScanOutcome out = RunScan(copy, mode, static_cast<int32_t>(c.fsType));
      EXPECT_EQ(out.endings, 1u);
    }
    std::remove(copy.c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(ScanEndToEnd, FlippedImages,
                         ::testing::Values(FlipCase{"Fat", kFsFAT16, FlipFat, FatRegions},
                                           FlipCase{"Ntfs", kFsNTFS, FlipNtfs, NtfsRegions},
                                           FlipCase{"Ext2", kFsEXT2, FlipExt2, Ext2Regions}),
                         [](const ::testing::TestParamInfo<FlipCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nvk::test
