// A FAT volume whose boot sector is wiped, right before an ext or NTFS volume on a disk without a
// partition table. The FAT searcher rebuilds it from its folders and FAT copies; it sees no volume
// after it (ext and NTFS volumes are other searchers' to find), so its claim runs as far as its
// FAT counts clusters: past the next volume's start, and over all of a small next volume. The
// evaluation, which holds every searcher's volumes, ends that claim where the next volume begins:
// both are offered, every file with its own bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fat_ext/fat/FATBootSector.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/ParamName.h"
#include "tests/model/scan/WholeDiskScanSupport.h"

namespace nvk::test {
namespace {
namespace headlessbefore {

using wholedisk::PartitionRow;
using wholedisk::RecoverAndCompare;
using wholedisk::TreeCheck;
using wholedisk::WholeDiskScan;

constexpr uint64_t kFatAt = 2048;

struct HeadlessCase {
  const char* name;
  int fatBits;
  uint64_t fatBytes;
  uint32_t sectorsPerCluster;
  uint32_t otherType;  // kFsEXT2, kFsEXT3 or kFsNTFS
  uint64_t otherBytes;
  bool otherInsideCount;  // the whole next volume lies in the clusters the FAT counts
};

// A 512 KiB FAT12 of 8 KiB clusters has 61 clusters, and its one FAT sector counts 339: a next
// volume of 1 or 2 MiB lies wholly in them. The FAT copies of a FAT16, rounded up to whole
// sectors, count a few clusters past its end.
constexpr HeadlessCase kCases[] = {
    {"Fat12BeforeSmallExt2", 12, 512 * 1024, 16, kFsEXT2, kMiB, true},
    {"Fat12BeforeSmallNtfs", 12, 512 * 1024, 16, kFsNTFS, 2 * kMiB, true},
    {"Fat16BeforeExt3", 16, 12 * kMiB, 4, kFsEXT3, 12 * kMiB, false},
};

// The sector past the last cluster the FAT12/16 volume's FAT counts, from its boot sector.
uint64_t FatCountEnd(const KitImage& volume, uint64_t at, int bits) {
  const std::string dbr = ReadFileBytes(volume.path, 0, 512);
  const CFATBootSector boot(reinterpret_cast<const uint8_t*>(dbr.data()), 512);
  const uint64_t origin = at + boot.GetReservedSectors() + 2ull * boot.GetSectorsPerFAT() +
                          boot.GetRootEntryCount() * 32ull / 512;
  const uint64_t entries =
      uint64_t{boot.GetSectorsPerFAT()} * 512 * 8 / static_cast<uint64_t>(bits);
  return origin + (entries - 2) * boot.GetSectorsPerCluster();
}

class FatHeadlessBeforeOther : public ::testing::TestWithParam<HeadlessCase> {};

TEST_P(FatHeadlessBeforeOther, ClaimEndsWhereTheOtherVolumeBegins) {
  const HeadlessCase& c = GetParam();
  FatOptions o;
  o.fatBits = c.fatBits;
  o.sizeBytes = c.fatBytes;
  o.sectorsPerCluster = c.sectorsPerCluster;
  o.label = "HEADLESS";
  Content mine;
  for (int i = 0; i < 5; ++i)
    mine.File("/part0/m" + std::to_string(i) + ".txt", TextBytes(8600 + i, 3000 + 4111 * i));
  const KitImage fat = MakeFat(o, mine);

  Content theirs;
  for (int i = 0; i < 8; ++i)
    theirs.File("/d/o" + std::to_string(i) + ".bin", SeededBytes(8700 + i, 2000 + 9000 * i));
  const KitImage other = [&] {
    if (c.otherType == kFsNTFS) {
      NtfsOptions n;
      n.sizeBytes = c.otherBytes;
      n.label = "NEXT";
      return MakeNtfs(n, theirs);
    }
    ExtOptions e;
    e.version = c.otherType == kFsEXT3 ? 3 : 2;
    e.sizeBytes = c.otherBytes;
    e.label = "NEXT";
    return MakeExt(e, theirs);
  }();

  const uint64_t otherAt = kFatAt + c.fatBytes / 512;
  const uint64_t otherEnd = otherAt + c.otherBytes / 512;
  // The disk is the one this case is about: the FAT counts clusters over the next volume.
  const uint64_t countEnd = FatCountEnd(fat, kFatAt, c.fatBits);
  ASSERT_GT(countEnd, otherAt);
  if (c.otherInsideCount) {
    ASSERT_GE(countEnd, otherEnd);
  }

  DiskOptions d;
  d.sizeBytes = otherEnd * 512 + 2 * kMiB;
  d.volumes = {{kFatAt, fat.path}, {otherAt, other.path}};
  const KitImage plain = MakeDisk(d);
  const KitImage disk =
      CachedImage(std::string("fat-headless-before-other-") + c.name + ":" + plain.path,
                  [&](const std::string& out, Manifest&) {
                    const std::string copy = WritableCopy(plain, out);
                    PatchFile(copy, kFatAt * 512, std::string(512, '\0'));
                  });

  WholeDiskScan scan(disk.path);
  ASSERT_EQ(scan.rc, 0u);
  SCOPED_TRACE(scan.Report());
  const PartitionRow* fatRow = scan.BuiltAt(kFatAt);
  ASSERT_NE(fatRow, nullptr) << "the FAT is not offered";
  EXPECT_EQ(fatRow->type, static_cast<uint32_t>(c.fatBits == 12 ? kFsFAT12 : kFsFAT16));
  EXPECT_LE(fatRow->start + fatRow->sectors, otherAt);
  const PartitionRow* otherRow = scan.BuiltAt(otherAt);
  ASSERT_NE(otherRow, nullptr) << "the volume after the FAT is not offered";
  EXPECT_EQ(otherRow->type, c.otherType);
  EXPECT_GE(otherRow->start + otherRow->sectors, otherEnd - 8);

  CFileNode* fatRoot = scan.RootWithin(fatRow->type, kFatAt, otherAt);
  ASSERT_NE(fatRoot, nullptr);
  const TreeCheck fatFiles = RecoverAndCompare(scan.device, fatRoot, fat.manifest);
  EXPECT_EQ(fatFiles.liveExact, 5u);
  EXPECT_TRUE(fatFiles.faults.empty()) << testing::PrintToString(fatFiles.faults);

  CFileNode* otherRoot = scan.RootWithin(c.otherType, otherAt, otherEnd);
  ASSERT_NE(otherRoot, nullptr);
  const TreeCheck otherFiles = RecoverAndCompare(scan.device, otherRoot, other.manifest);
  EXPECT_EQ(otherFiles.liveExact, 8u);
  EXPECT_TRUE(otherFiles.faults.empty()) << testing::PrintToString(otherFiles.faults);
}

INSTANTIATE_TEST_SUITE_P(Cases, FatHeadlessBeforeOther, ::testing::ValuesIn(kCases),
                         nvk::test::NameOfCase());

}  // namespace headlessbefore
}  // namespace
}  // namespace nvk::test
