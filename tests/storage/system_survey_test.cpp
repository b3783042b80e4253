/*
 * Checks the disk survey from its single rules up to whole runs over real partition tables. The
 * first tests feed hand-made extents, records and a fake free-space source to the helpers for
 * gaps, space texts, sorting and matching. Later ones build image disks with known layouts, start
 * a CSystemSurvey on them, wait for it and compare the snapshot with the layout, with external
 * tools or with a loop device's mounts. Some tests replace the free-space source, the locale or
 * the log path, which are process-wide, so the reset at their end matters to the tests that
 * follow.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/DiskAccess.h"
#include "platform/Log.h"
#include "platform/MountTable.h"
#include "storage/DiskDevice.h"
#include "storage/DynamicDisk.h"
#include "storage/DynamicVolume.h"
#include "storage/SurveyText.h"
#include "storage/SystemSurvey.h"
#include "storage/VolumeProbe.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/LdmKit.h"
#include "tests/fixtures/Mounts.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"

using namespace nvk::test;

namespace system_survey_test {

// Every read fails: the disk is there but nothing of it can be read.
class DeadReader : public nvk::platform::IDiskReader {
 public:
  // Reads fail while IsOpen and Reopen still succeed, so a CDiskDevice over this reader keeps the
  // size it was given and the gap search can work from that size alone.
  int64_t ReadAt(void*, size_t, uint64_t) override { return -EIO; }
  int64_t ReadAtDirect(void*, size_t, uint64_t) override { return -EIO; }
  bool Reopen() override { return true; }
  void Close() override {}
  bool IsOpen() const override { return true; }
};

struct GapCase {
  const char* name;
  std::vector<GapExtent> used;
  uint64_t total;
  std::vector<GapExtent> gaps;
};

TEST(SurveyGaps, TableOfExtents) {
  const uint64_t G = kMinLostGapSectors;
  // The bound is strict: a free run of G sectors is dropped and one of G + 1 is kept. In the
  // nested row the first extent ends at 3G and the second at 30; the end reached so far must stay
  // at 3G, so the gap runs from there to 4G + 5 and is G + 5 sectors long. An extent that ends at
  // UINT64_MAX on a disk of 4G sectors must not make the tail length wrap round to a huge gap.
  const GapCase cases[] = {
      {"exactly the bound is no gap", {{G, 10}}, G + 10, {}},
      {"one past the bound is", {{G + 1, 10}}, G + 11, {{0, G + 1}}},
      {"tail counts", {{0, 100}}, 100 + G + 1, {{100, G + 1}}},
      {"tail at the bound is none", {{0, 100}}, 100 + G, {}},
      {"nested extent does not move back",
       {{0, 3 * G}, {10, 20}},
       3 * G + G + 5,
       {{3 * G, G + 5}}},
      {"overlapping extents",
       {{0, 2 * G}, {G, 2 * G}},
       3 * G + G + 1,
       {{3 * G, G + 1}}},
      {"equal starts, different lengths",
       {{1000, 2 * G}, {1000, 10}},
       1000 + 2 * G + 2 * G,
       {{1000 + 2 * G, 2 * G}}},
      {"unsorted", {{5 * G, 10}, {0, G}}, 5 * G + 10, {{G, 4 * G}}},
      {"empty disk is one gap", {}, 3 * G, {{0, 3 * G}}},
      {"no disk", {}, 0, {}},
      {"extent past the end", {{0, UINT64_MAX}}, 4 * G, {}},
  };
  for (const GapCase& c : cases) {
    const auto got = FindGaps(c.used, c.total);
    ASSERT_EQ(got.size(), c.gaps.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.gaps[i].start) << c.name;
      EXPECT_EQ(got[i].count, c.gaps[i].count) << c.name;
    }
  }
}

TEST(SurveyGaps, NumberedAcrossDisksAndAnUnreadableDiskIsOneGap) {
  SurveySnapshot snap;
  const uint64_t G = kMinLostGapSectors;
  // Disk 0: two gaps. Disk 1 reads nothing: its partition analysis finds nothing, so the whole
  // disk is one gap.
  std::vector<uint64_t> sizes = {4 * G, 2 * G};
  for (uint64_t s : sizes) {
    auto disk = std::make_unique<CDiskDevice>(std::make_unique<DeadReader>(), s * 512, 512);
    // disks holds a plain pointer, diskOwners the object itself, and diskSysDirs one entry per
    // disk; the three lists grow together so that an index means the same disk in each.
    snap.disks.push_back(disk.get());
    snap.diskSysDirs.push_back("");
    snap.diskOwners.push_back(std::move(disk));
  }
  CollectBasicVolumes(snap, {});
  EXPECT_TRUE(snap.volumes.empty());
  // Added by hand once collecting has been seen to find nothing. With G sectors used from G + 100
  // on a disk of 4G, the free runs are 0 to G + 100 and 2G + 100 to 4G; the second is 2G - 100
  // sectors long, still above the bound.
  SurveyVolumeRecord used;
  AppendExtent(used, {G + 100, G, snap.disks.front()});
  snap.volumes.push_back(used);
  AddLostGaps(snap);
  ASSERT_EQ(snap.lostPartitions.size(), 3u);
  int n = 1;
  for (const SurveyVolumeRecord& g : snap.lostPartitions) {
    // Numbers go on from disk 0 to disk 1 instead of starting again, so the gap of disk 1 is
    // number 3.
    EXPECT_EQ(std::string(g.label), "Lost Partition-" + std::to_string(n++));
    ASSERT_NE(g.device, nullptr);
    EXPECT_EQ(g.device->GetTotalSectors(), g.allExtents[0].sectorCount);
  }
  auto it = snap.lostPartitions.begin();
  EXPECT_EQ(it->allExtents[0].startSector, 0u);
  EXPECT_EQ(it->allExtents[0].sectorCount, G + 100);
  ++it;
  EXPECT_EQ(it->allExtents[0].startSector, 2 * G + 100);
  ++it;
  EXPECT_EQ(it->allExtents[0].disk, snap.disks.back());
  EXPECT_EQ(it->allExtents[0].sectorCount, 2 * G);
}

// ---- space texts ----------------------------------------------------------------------------------

nvk::platform::FreeSpace g_fakeSpace;
bool g_fakeFails = false;
// Ignores the path, and fills *out even when it reports failure, so a caller that overlooks the
// result would be seen to print figures.
bool FakeSpace(const std::string&, nvk::platform::FreeSpace* out) {
  *out = g_fakeSpace;
  return !g_fakeFails;
}

// rc is the result expected from both the text function and the byte query; bfree is used for the
// free and the available count alike.
struct SpaceCase {
  uint64_t blocks, bfree, frsize;
  int rc;
  const char* text;
};

TEST(SurveySpace, UnitsTableFromAFakeSource) {
  nvk::platform::SetFreeSpaceSource(&FakeSpace);
  // The total picks the unit for both figures: 1024 blocks of 1 MiB are exactly 1 GiB and stay in
  // MB, while 1536 give 1536 / 1024 = 1.50 GB and turn the 512 free into 0.50 GB. A total of 100
  // bytes, like one of 0, is refused with -1 and an empty text; 101 bytes pass and round to 0.00
  // MB.
  const SpaceCase cases[] = {
      {750, 250, 1048576, 0, "250.00 MB free of 750.00 MB"},
      {1024, 512, 1048576, 0, "512.00 MB free of 1024.00 MB"},
      {1536, 512, 1048576, 0, "0.50 GB free of 1.50 GB"},
      {100, 1, 1, -1, ""},
      {101, 0, 1, 0, "0.00 MB free of 0.00 MB"},
      {0, 0, 4096, -1, ""},
  };
  for (const SpaceCase& c : cases) {
    g_fakeSpace = {c.blocks, c.bfree, c.bfree, c.frsize};
    std::string text;
    float used = -1;
    EXPECT_EQ(FormatDriveSpaceText("/anywhere", &text, &used), c.rc) << c.blocks;
    EXPECT_EQ(text, c.text);
    uint64_t free = 0;
    EXPECT_EQ(GetDriveFreeBytes("/anywhere", &free), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(free, c.bfree * c.frsize);
    }
  }
  // Blocks the file system keeps back (ext4's reserve, counted in bfree only) are not free for
  // the files a recovery writes: the text and the check both take what df calls available.
  g_fakeSpace = {2048, 1024, 256, 1048576};
  std::string reserved;
  ASSERT_EQ(FormatDriveSpaceText("/x", &reserved, nullptr), 0);
  EXPECT_EQ(reserved, "0.25 GB free of 2.00 GB");
  uint64_t available = 0;
  ASSERT_EQ(GetDriveFreeBytes("/x", &available), 0);
  EXPECT_EQ(available, 256ull << 20);
  g_fakeSpace = {1000, 250, 250, 1048576};
  float used = 0;
  std::string text;
  ASSERT_EQ(FormatDriveSpaceText("/x", &text, &used), 0);
  EXPECT_FLOAT_EQ(used, 75.0f);
  g_fakeFails = true;
  EXPECT_EQ(FormatDriveSpaceText("/x", &text, &used), -1);
  g_fakeFails = false;
  // The source and the failure flag outlive this test; a fake left in place would also answer for
  // the real mounts queried further down.
  nvk::platform::SetFreeSpaceSource(nullptr);
}

TEST(SurveySpace, DecimalCommaLocaleStillWritesPoints) {
  TempDir dir;
  // The locale is compiled into the temporary directory and found through LOCPATH, so the system
  // needs no German locale installed, just localedef and its sources.
  const int rc = std::system(("localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8") +
                              " >/dev/null 2>&1").c_str());
  if (rc != 0) GTEST_SKIP() << "localedef could not make de_DE";
  setenv("LOCPATH", dir.path().c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  // Without this probe a locale that failed to switch would let the test pass for nothing, since
  // points would be printed anyway.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.2f", 1.5);
  EXPECT_STREQ(probe, "1,50");  // the locale is in force
  nvk::platform::SetFreeSpaceSource(&FakeSpace);
  g_fakeSpace = {1536, 512, 512, 1048576};
  std::string text;
  EXPECT_EQ(FormatDriveSpaceText("/x", &text, nullptr), 0);
  EXPECT_EQ(text, "0.50 GB free of 1.50 GB");
  nvk::platform::SetFreeSpaceSource(nullptr);
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
}

TEST(SurveySpace, PartitionTextWithoutAndWithAMountedVolume) {
  SurveySnapshot snap;
  TempDir dir;
  const std::string image = dir / "d.img";
  {
    std::FILE* f = std::fopen(image.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), 64 * 1024 * 1024), 0);
    std::fclose(f);
  }
  nvk::platform::DiskListEntry entry{image, image, 512, true};
  // Index 0 here and start sector 2048 in the record are the pair that the mounted volume below
  // repeats as diskNumber and startSector; that match lets the second call find the mount.
  auto disk = std::make_unique<CDiskDevice>(entry, 0);
  ASSERT_TRUE(disk->IsOpen());
  SurveyVolumeRecord r;
  r.device = disk.get();
  AppendExtent(r, {2048, 25600, disk.get()});  // 12.5 MiB
  std::string text, mount;
  float used = -1;
  EXPECT_EQ(FormatPartitionSpaceText(snap, r, &text, &used, &mount), 0);
  EXPECT_EQ(text, "12.50 MB");
  EXPECT_EQ(used, -1);
  EXPECT_EQ(mount, "");
  VolumeRecord v;
  v.diskNumber = 0;
  v.startSector = 2048;
  v.totalBytes = 2ull << 30;
  v.freeBytes = 1ull << 30;
  v.volumeName = "/mnt/x";
  // The record is the same as before; one entry in mountedVolumes moves the text from the extent's
  // size to the file system's free and total bytes, 1 GiB of 2 GiB, or 50 percent used.
  snap.mountedVolumes.push_back(v);
  EXPECT_EQ(FormatPartitionSpaceText(snap, r, &text, &used, &mount), 0);
  EXPECT_EQ(text, "1.00 GB free of 2.00 GB");
  EXPECT_FLOAT_EQ(used, 50.0f);
  EXPECT_EQ(mount, "/mnt/x");
  // The geometry query tells a disk that has gone away.
  EXPECT_FALSE(GetDiskGeometryOfRecord(nullptr));
  EXPECT_TRUE(GetDiskGeometryOfRecord(&r));
  // The disk object still has the image open when its name goes, so an answer of false shows that
  // the query looks at the path again rather than at the open handle.
  std::remove(image.c_str());
  EXPECT_FALSE(GetDiskGeometryOfRecord(&r));
}

// ---- inventory rules --------------------------------------------------------------------------

TEST(SurveyInventory, DiskTextRule) {
  struct Case {
    const char* vendor;
    const char* product;
    const char* bus;
    const char* text;
  };
  // The parts are joined by two blanks and cut at 49 characters. A vendor that is empty or the
  // parenthesised placeholder is left out with its blanks. In the last row V and two blanks take 3
  // places, 46 digits of the product fill the rest, and the bus no longer fits.
  const Case cases[] = {
      {"(Standard disk drives)", "WDC WD10", "ATA", "WDC WD10  ATA"},
      {"Kingston", "DataTraveler", "USB", "Kingston  DataTraveler  USB"},
      {"", "QEMU HARDDISK", "SCSI", "QEMU HARDDISK  SCSI"},
      {"V", "0123456789012345678901234567890123456789012345678901234567890", "USB",
       "V  0123456789012345678901234567890123456789012345"},
  };
  for (const Case& c : cases) {
    DiskInfo info{};
    std::snprintf(info.vendor, sizeof info.vendor, "%s", c.vendor);
    std::snprintf(info.product, sizeof info.product, "%s", c.product);
    std::snprintf(info.busName, sizeof info.busName, "%s", c.bus);
    const std::string got = FormatDiskText(info);
    EXPECT_EQ(got, c.text);
    EXPECT_LE(got.size(), 49u);
  }
}

TEST(SurveyInventory, SortPutsMountedFirstAndKeepsFoundOrder) {
  std::list<SurveyVolumeRecord> v(5);
  const char* mounts[] = {"", "/mnt/b", "", "/mnt/a", ""};
  int i = 0;
  for (auto& r : v) {
    r.mountPoint = mounts[i];
    r.reserved = 0;
    // fileSystemType serves as a tag for the original position, which the order check reads back
    // after sorting.
    r.fileSystemType = i++;
  }
  SortVolumes(v);
  std::vector<int> order;
  for (auto& r : v) order.push_back(r.fileSystemType);
  // Positions 3 (/mnt/a) and 1 (/mnt/b) come first by mount point; 0, 2 and 4 have none and must
  // keep their order, so the sort has to be stable for them.
  EXPECT_EQ(order, (std::vector<int>{3, 1, 0, 2, 4}));
}

TEST(SurveyInventory, ManyExtentsAndLongTextsAreKeptWhole) {
  SurveyVolumeRecord r;
  // The address 8 is a non-null marker, not an object: AppendExtent must store the pointer without
  // reading through it. The vector keeps all 40 extents, while the fixed array is checked at index
  // 31, where 31 * 10 gives 310.
  for (uint64_t i = 0; i < 40; ++i) AppendExtent(r, {i * 10, 5, reinterpret_cast<CDiskDevice*>(8)});
  EXPECT_EQ(r.allExtents.size(), 40u);
  EXPECT_EQ(r.extents[31].startSector, 310u);
  std::string text;
  // Twenty lines of 49 letters and a line break make 1000 characters. The string keeps them all;
  // the fixed field takes as many as fit before its terminator.
  for (int i = 0; i < 20; ++i) text.append(49, static_cast<char>('a' + i)).append("\n");
  SetDiskText(r, text);
  EXPECT_EQ(r.fullDiskText, text);
  EXPECT_EQ(std::strlen(r.diskText), sizeof r.diskText - 1);
}


TEST(SurveyInventory, MatchesDriveLetterIsKeyedOnTheMountPoint) {
  // A disk over a reader has no list number (-1): the overlap is tested on one disk.
  auto disk = std::make_unique<CDiskDevice>(std::make_unique<DeadReader>(), 1 << 20, 512);
  CDiskDevice* d0 = disk.get();
  std::list<SurveyVolumeRecord> list(1);
  list.front().mountPoint = "/mnt/a";
  AppendExtent(list.front(), {100, 50, d0});
  struct Case {
    const char* mount;
    uint64_t start, count;
    CDiskDevice* disk;
    uint32_t reserved;
    int want;
  };
  // The mounted volume covers sectors 100 to 149. A record with its own mount point is judged by
  // that alone: row 1 matches though sector 0 lies outside the range, and row 2 fails with the
  // very same sectors. Without one, overlap decides: 140 to 159 shares 140 to 149, while 150 to
  // 169 starts one past the end. A set reserved field rules out a match by overlap.
  const Case cases[] = {
      {"/mnt/a", 0, 1, d0, 0, 1},   // mounted there
      {"/mnt/b", 100, 50, d0, 0, 0},  // mounted elsewhere
      {"", 140, 20, d0, 0, 1},       // overlaps the mounted one
      {"", 150, 20, d0, 0, 0},       // touches its end only
      {"", 100, 50, d0, 1, 0},       // reserved set
  };
  for (const Case& c : cases) {
    SurveyVolumeRecord r;
    r.mountPoint = c.mount;
    r.reserved = c.reserved;
    AppendExtent(r, {c.start, c.count, c.disk});
    EXPECT_EQ(MatchesDriveLetter(r, "/mnt/a", list), c.want) << c.mount << " " << c.start;
  }
}

// ---- kit disks --------------------------------------------------------------------------------

// Disk A: 512-byte sectors; FAT16 and NTFS primaries 204801 sectors apart, an extended partition
// with ext3 and exFAT logicals, and 204800 free sectors at the end (no gap).
constexpr uint64_t kANtfsStart = 2048 + 32768 + 204801;
// NTFS starts at 239617, the extended partition at 256001, ext3 at 258049 and exFAT at 276481; the
// container ends at 292865 and the disk at 497665. The 2048 sectors ahead of each logical volume
// leave room for the extended partition's own tables.
constexpr uint64_t kAExtStart = kANtfsStart + 16384;
constexpr uint64_t kAExt3 = kAExtStart + 2048;
constexpr uint64_t kAExfat = kAExt3 + 16384 + 2048;
constexpr uint64_t kAEnd = kAExfat + 16384;
constexpr uint64_t kATotal = kAEnd + 204800;

KitImage SurveyDiskA() {
  const KitImage fat = MakeFat({.fatBits = 16, .sizeBytes = 16 * kMiB, .label = "SVFAT16"});
  const KitImage ntfs = MakeNtfs({.sizeBytes = 8 * kMiB, .label = "SVNTFS"});
  const KitImage ext3 = MakeExt({.version = 3, .sizeBytes = 8 * kMiB, .label = "SVEXT3"});
  const KitImage exfat = MakeExfat({.sizeBytes = 8 * kMiB, .label = "SVEXFAT"});
  const std::string script =
      "label: dos\n"
      "start=2048, size=32768, type=6\n"
      "start=" + std::to_string(kANtfsStart) + ", size=16384, type=7\n" +
      "start=" + std::to_string(kAExtStart) + ", size=" + std::to_string(kAEnd - kAExtStart) +
      ", type=5\n" + "start=" + std::to_string(kAExt3) + ", size=16384, type=83\n" +
      "start=" + std::to_string(kAExfat) + ", size=16384, type=7\n";
  return MakeDisk({.sizeBytes = kATotal * 512,
                   .sfdiskScript = script,
                   .volumes = {{2048, fat.path}, {kANtfsStart, ntfs.path}, {kAExt3, ext3.path},
                               {kAExfat, exfat.path}}});
}

// Disk B: GPT on 4096-byte sectors, FAT32 and ext2, then a long free tail.
constexpr uint64_t kBTotal = 262144;  // 1 GiB
// Starts and sizes are in 4096-byte sectors: 16384 of them hold the 64 MiB FAT32 and 2048 the 8
// MiB ext2. ext2 begins at 256 + 16384 = 16640, right behind FAT32, so nothing is free between
// them.
KitImage SurveyDiskB() {
  const KitImage fat = MakeFat({.fatBits = 32, .sizeBytes = 64 * kMiB, .sectorSize = 4096,
                                .label = "SVFAT32"});
  const KitImage ext2 = MakeExt({.version = 2, .sizeBytes = 8 * kMiB, .blockSize = 4096,
                                 .label = "SVEXT2"});
  return MakeDisk({.sizeBytes = kBTotal * 4096,
                   .sectorSize = 4096,
                   .sfdiskScript = "label: gpt\n"
                                   "start=256, size=16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
                                   "start=16640, size=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n",
                   .volumes = {{256, fat.path}, {16640, ext2.path}}});
}

struct Row {
  uint64_t start;
  uint64_t count;
  int32_t type;
  const char* label;
};

TEST(SurveyKit, ImageDisksListVolumesAndGaps) {
  const KitImage a = SurveyDiskA();
  const KitImage b = SurveyDiskB();
  SurveyOptions options;
  options.startAtOnce = false;
  options.diskList = [&] {
    return nvk::platform::ParseDiskImageList(a.path + ":512," + b.path + ":4096");
  };
  CSystemSurvey survey(std::move(options));
  survey.StartDiskSurvey();
  survey.WaitDone();
  const auto snap = survey.GetSnapshot();
  ASSERT_EQ(snap->disks.size(), 2u);
  // NTFS is sized by its boot sector, which leaves out the backup boot sector at the end.
  std::vector<Row> want = {
      {2048, 32768, kFsFat16, "SVFAT16"}, {kANtfsStart, 16383, kFsNtfs, "SVNTFS"},
      {kAExt3, 16384, kFsExt3, "SVEXT3"},  {kAExfat, 16384, kFsExFat, "SVEXFAT"},
      {256, 16384, kFsFat32, "SVFAT32"},   {16640, 2048, kFsExt2, "SVEXT2"},
  };
  ASSERT_EQ(snap->volumes.size(), want.size());
  size_t i = 0;
  for (const SurveyVolumeRecord& v : snap->volumes) {
    const Row& w = want[i++];
    ASSERT_EQ(v.allExtents.size(), 1u);
    EXPECT_EQ(v.allExtents[0].startSector, w.start) << w.label;
    EXPECT_EQ(v.allExtents[0].sectorCount, w.count) << w.label;
    EXPECT_EQ(v.kind, 0u);
    EXPECT_TRUE(v.mountPoint.empty());
    EXPECT_EQ(v.isUsb, 0u);
    // exFAT and Ext2/3 report 8 until their readers are linked as probes.
    if (w.type == kFsExt2 || w.type == kFsExt3 || w.type == kFsExFat)
      EXPECT_TRUE(v.fileSystemType == w.type || v.fileSystemType == kFsUnknown) << w.label;
    else
      EXPECT_EQ(v.fileSystemType, w.type) << w.label;
    // The window reads what the disk holds at its start.
    CDiskDevice* disk = v.allExtents[0].disk;
    const uint32_t ss = disk->GetSectorSize();
    std::vector<uint8_t> x(ss), y(ss);
    ASSERT_TRUE(v.device->ReadSectors(x.data(), 0, 1));
    ASSERT_TRUE(disk->ReadSectors(y.data(), static_cast<int64_t>(w.start), 1));
    EXPECT_EQ(x, y) << w.label;
  }
  // Starts agree with what partx finds (512-byte units; the extended container is no volume).
  std::vector<uint64_t> partxStarts, surveyStarts;
  for (const PartxRow& r : PartxShow(a.path))
    if (r.start != kAExtStart) partxStarts.push_back(r.start);
  // The unit is 512 bytes even on disk B, so 2048 from partx becomes sector 256 after dividing by
  // 8.
  for (const PartxRow& r : PartxShow(b.path, 4096)) partxStarts.push_back(r.start / 8);
  for (const SurveyVolumeRecord& v : snap->volumes) surveyStarts.push_back(v.allExtents[0].startSector);
  EXPECT_EQ(surveyStarts, partxStarts);
  // The 204801 sectors between FAT16 and NTFS and the 243456 behind ext2 are listed, while disk
  // A's tail of 204800 is not, which tests the bound from both sides.
  ASSERT_EQ(snap->lostPartitions.size(), 2u);
  const SurveyVolumeRecord& g1 = snap->lostPartitions.front();
  const SurveyVolumeRecord& g2 = snap->lostPartitions.back();
  EXPECT_EQ(std::string(g1.label), "Lost Partition-1");
  EXPECT_EQ(g1.allExtents[0].startSector, 2048u + 32768u);
  EXPECT_EQ(g1.allExtents[0].sectorCount, 204801u);
  EXPECT_EQ(std::string(g2.label), "Lost Partition-2");
  EXPECT_EQ(g2.allExtents[0].startSector, 16640u + 2048u);
  EXPECT_EQ(g2.allExtents[0].sectorCount, kBTotal - 16640 - 2048);
  EXPECT_EQ(g2.allExtents[0].disk, snap->disks.back());
  for (const SurveyVolumeRecord& g : snap->lostPartitions) {
    EXPECT_EQ(g.fileSystemType, 0);
    CDiskDevice* disk = g.allExtents[0].disk;
    std::vector<uint8_t> x(disk->GetSectorSize()), y(disk->GetSectorSize());
    ASSERT_TRUE(g.device->ReadSectors(x.data(), 0, 1));
    ASSERT_TRUE(disk->ReadSectors(y.data(), static_cast<int64_t>(g.allExtents[0].startSector), 1));
    EXPECT_EQ(x, y);
  }
  // Image files have no mounts.
  EXPECT_TRUE(snap->mountedVolumes.empty());
  std::string text;
  EXPECT_EQ(FormatPartitionSpaceText(*snap, snap->volumes.front(), &text, nullptr, nullptr), 0);
  EXPECT_EQ(text, "16.00 MB");
  std::printf("survey run over the kit disks: %u ms\n", snap->elapsedMs);
}

// A GPT disk whose sector 0 was wiped: its headers pass their checks, so the disk's list holds
// the volumes the GPT lists, as behind its protective MBR.
TEST(SurveyKit, GptDiskWithSector0WipedListsItsVolumes) {
  const KitImage fat = MakeFat({.fatBits = 16, .sizeBytes = 16 * kMiB, .label = "WIPEDFAT"});
  const KitImage ntfs = MakeNtfs({.sizeBytes = 8 * kMiB, .label = "WIPEDNTFS"});
  const KitImage kit = MakeDisk(
      {.sizeBytes = 40 * kMiB,
       .sgdiskArgs = {"-n", "1:2048:+16M", "-t", "1:0700", "-n", "2:36864:+8M", "-t", "2:0700"},
       .volumes = {{2048, fat.path}, {36864, ntfs.path}}});
  TempDir dir;
  const std::string image = dir.path() + "/wiped.img";
  std::filesystem::copy_file(kit.path, image);
  // Sector 0 loses its partition entries and signature, which leaves the GPT structures as the
  // disk's sole layout.
  PatchFile(image, 0, std::string(512, '\0'));
  SurveyOptions options;
  options.startAtOnce = false;
  options.diskList = [&] { return nvk::platform::ParseDiskImageList(image + ":512"); };
  CSystemSurvey survey(std::move(options));
  survey.StartDiskSurvey();
  survey.WaitDone();
  const auto snap = survey.GetSnapshot();
  ASSERT_EQ(snap->disks.size(), 1u);
  std::vector<std::pair<uint64_t, std::string>> listed;
  for (const SurveyVolumeRecord& v : snap->volumes)
    listed.emplace_back(v.allExtents.empty() ? 0 : v.allExtents[0].startSector, v.label);
  EXPECT_EQ(listed, (std::vector<std::pair<uint64_t, std::string>>{{2048, "WIPEDFAT"},
                                                                   {36864, "WIPEDNTFS"}}));
}

TEST(SurveyKit, DynamicVolumesAppearOnceWithTheirExtents) {
  const LdmSet& set = LdmKitSet(512);
  SurveyOptions options;
  options.startAtOnce = false;
  options.diskList = [&] {
    std::string list;
    for (const std::string& m : set.members) list += m + ":512,";
    return nvk::platform::ParseDiskImageList(list);
  };
  CSystemSurvey survey(std::move(options));
  survey.StartDiskSurvey();
  survey.WaitDone();
  const auto snap = survey.GetSnapshot();
  ASSERT_EQ(snap->disks.size(), set.members.size());
  size_t dynamic = 0;
  for (const SurveyVolumeRecord& v : snap->volumes) {
    // kind is 1 for volumes of the dynamic-disk database and 0 for those found in partition
    // tables; the latter are not under test here.
    if (v.kind != 1) continue;
    ++dynamic;
    ASSERT_NE(v.device, nullptr);
    ASSERT_FALSE(v.allExtents.empty());
    // One line of disk text per present member, no final line break.
    size_t lines = 1;
    for (char c : v.fullDiskText) lines += c == '\n';
    EXPECT_EQ(lines, v.allExtents.size()) << v.label;
    EXPECT_TRUE(v.fullDiskText.empty() || v.fullDiskText.back() != '\n');
    for (const PartitionExtent& e : v.allExtents) {
      EXPECT_NE(e.disk, nullptr);
      EXPECT_LE(e.startSector + e.sectorCount, e.disk->GetTotalSectors());
    }
  }
  // One record per volume row of the set: a volume spread over several disks must not be listed
  // once per member.
  EXPECT_EQ(dynamic, set.Rows("volume").size());
  // Used extents of every member leave no false gap inside a member's data.
  for (const SurveyVolumeRecord& g : snap->lostPartitions)
    for (const SurveyVolumeRecord& v : snap->volumes)
      for (const PartitionExtent& e : v.allExtents)
        if (e.disk == g.allExtents[0].disk) {
          EXPECT_TRUE(e.startSector + e.sectorCount <= g.allExtents[0].startSector ||
                      g.allExtents[0].startSector + g.allExtents[0].sectorCount <= e.startSector);
        }
}



TEST(SurveyKit, LogTablesListDisksAndVolumes) {
  const KitImage a = SurveyDiskA();
  TempDir dir;
  const std::string logPath = dir / "survey.log";
  nvk::log::SetLogFilePath(logPath.c_str());
  {
    SurveyOptions options;
    options.startAtOnce = false;
    options.diskList = [&] {
      return nvk::platform::ParseDiskImageList("/nonexistent/disk.img," + a.path);
    };
    CSystemSurvey survey(std::move(options));
    survey.StartDiskSurvey();
    survey.WaitDone();
  }
  nvk::log::SetLogFilePath("");
  std::string log;
  {
    std::ifstream in(logPath);
    std::stringstream ss;
    ss << in.rdbuf();
    log = ss.str();
  }
  const char* headers[] = {
      "Disk    TotalSectors       Cylinders    Heads    Sectors/Track     DIskInfo",
      "-----------------------------begin collect basic volume-----------------------------------",
      "DriverLetter   FileSystem  StartSector     TotalSectors     ParentDisk: Disk      VolumeLabel",
      "-----------------------------end collect basic volume-----------------------------------",
      "-----------------------------begin collect dynamic volume-----------------------------------",
      "-----------------------------end collect dynamic volume-------------------------------------",
  };
  for (const char* h : headers) EXPECT_NE(log.find(h), std::string::npos) << h;
  // The entry that does not open leaves no row: the image is disk 1, its row says so.
  char diskRow[128];
  std::snprintf(diskRow, sizeof diskRow, "1  %16llu", static_cast<unsigned long long>(kATotal));
  EXPECT_NE(log.find(diskRow), std::string::npos) << log;
  // A row for disk 0 with a total of 0 would have 15 blanks of padding before its digit; finding
  // none means no such row was written.
  EXPECT_EQ(log.find("0  " + std::string(15, ' ')), std::string::npos);
  for (const char* label : {"SVFAT16", "SVNTFS", "SVEXT3", "SVEXFAT"})
    EXPECT_NE(log.find(label), std::string::npos) << label;
}

// Unmounts on every path.
class ScopedMount {
 public:
  ScopedMount(const std::vector<std::string>& argv, std::string mountPoint)
      : m_mountPoint(std::move(mountPoint)) {
    // If RunTool throws, the constructor ends early and C++ runs no destructor for the object, so
    // umount is not called for a mount that never happened.
    RunTool(argv);
    m_mounted = true;
  }
  ~ScopedMount() {
    // Failure is allowed because this may run while another exception is unwinding, and a throw
    // from a destructor would end the program.
    if (m_mounted) RunTool({"umount", m_mountPoint}, {.allowFailure = true});
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

 private:
  std::string m_mountPoint;
  bool m_mounted = false;
};

// Hashes in a separate Python process, so the expected bytes are read without the disk classes
// being tested. If the file ends early, the hash covers the bytes that were there.
std::string HashOf(const std::string& path, uint64_t offset, uint64_t bytes) {
  return ToolOutput({"python3", "-c",
                     "import hashlib,sys\nf=open(sys.argv[1],'rb')\nf.seek(int(sys.argv[2]))\n"
                     "print(hashlib.sha256(f.read(int(sys.argv[3]))).hexdigest())",
                     path, std::to_string(offset), std::to_string(bytes)});
}

// Writes the window's bytes to a temporary file so that HashOf treats both sides alike. The word
// returned on a failed read can never equal a hex digest, so it shows up as a mismatch in the
// caller's comparison.
std::string HashOfWindow(IStorageDevice* device, uint64_t firstSector, uint64_t sectors) {
  const uint32_t ss = device->GetSectorSize();
  std::vector<uint8_t> bytes(sectors * ss);
  if (!device->ReadSectors(bytes.data(), static_cast<int64_t>(firstSector), static_cast<int64_t>(sectors)))
    return "unreadable";
  TempDir dir;
  const std::string path = dir / "w.bin";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return HashOf(path, 0, bytes.size());
}

TEST(SurveyLoop, MountPointsWindowsAndFreeSpaceOnALoopDisk) {
  try {
    RequireLoopDevices();
    RequireFuse();
  } catch (const KitError& e) {
    GTEST_SKIP() << e.what();
  }
  const KitImage a = SurveyDiskA();
  LoopDevice loop(a.path);
  // Declared after the loop device and before the mounts, so destruction runs backwards: unmount,
  // drop the partition nodes, then let go of the loop device. In another order the device would
  // still be in use.
  struct PartxGuard {
    std::string dev;
    ~PartxGuard() { RunTool({"partx", "-d", dev}, {.allowFailure = true}); }
  } partxGuard{loop.path()};
  RunTool({"partx", "-a", loop.path()}, {.allowFailure = true});
  // Cuts off /dev/, turning /dev/loop7 into loop7, the form in which the disk list names devices.
  const std::string name = loop.path().substr(5);
  const std::string p2 = loop.path() + "p2", p5 = loop.path() + "p5";
  // The nodes may appear some time after partx returns. p5, the first logical partition, is
  // awaited for up to 50 rounds of at least 100 ms.
  for (int i = 0; i < 50 && access(p5.c_str(), F_OK) != 0; ++i) {
    RunTool({"udevadm", "settle"}, {.allowFailure = true});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(access(p5.c_str(), F_OK), 0) << "no partition nodes for " << loop.path();
  TempDir dir;
  // The blanks in both paths matter: the kernel's mount table writes a blank as \040, and the
  // survey has to report the real path.
  const std::string extMount = dir / "ext 3 volume";
  const std::string bindMount = dir / "a longer bind mount path";
  const std::string ntfsMount = dir / "ntfs";
  mkdir(extMount.c_str(), 0755);
  mkdir(bindMount.c_str(), 0755);
  // noload skips the ext3 journal, so the mount does no replay that would write to the image.
  ScopedMount ext({"mount", "-t", "ext3", "-o", "ro,noload", p5, extMount}, extMount);
  // The same file system is now mounted twice; the checks below expect the survey to name the
  // first, shorter path.
  ScopedMount bind({"mount", "--bind", extMount, bindMount}, bindMount);
  NtfsMount ntfs(p2, ntfsMount, {"ro"});

  SurveyOptions options;
  options.startAtOnce = false;
  // Only this test's own loop device, found in the /sys/block list by its path.
  options.diskList = [&] {
    std::vector<nvk::platform::DiskListEntry> mine;
    for (auto& e : nvk::platform::ListSysBlockDisks("/sys/block", "/dev"))
      if (e.name == name) mine.push_back(e);
    return mine;
  };
  CSystemSurvey survey(std::move(options));
  survey.StartDiskSurvey();
  survey.WaitDone();
  const auto snap = survey.GetSnapshot();
  ASSERT_EQ(snap->disks.size(), 1u);
  std::map<uint64_t, const SurveyVolumeRecord*> byStart;
  for (const SurveyVolumeRecord& v : snap->volumes) byStart[v.allExtents[0].startSector] = &v;
  ASSERT_EQ(byStart.size(), 4u);
  EXPECT_EQ(byStart[kAExt3]->mountPoint, extMount);
  EXPECT_EQ(byStart[kANtfsStart]->mountPoint, ntfsMount);
  EXPECT_EQ(byStart[2048]->mountPoint, "");
  EXPECT_EQ(byStart[kAExfat]->mountPoint, "");
  // Mounted volumes come first, by mount point.
  EXPECT_FALSE(snap->volumes.front().mountPoint.empty());
  // The unmounted FAT16's size text comes from its extent alone.
  std::string text, mount;
  float used = -1;
  FormatPartitionSpaceText(*snap, *byStart[2048], &text, &used, &mount);
  EXPECT_EQ(text, "16.00 MB");
  EXPECT_EQ(mount, "");
  // The mounted ones show their free space; the text is the free-space query's.
  FormatPartitionSpaceText(*snap, *byStart[kAExt3], &text, &used, &mount);
  EXPECT_EQ(mount, extMount);
  // Works out the expected text from statvfs in Python, with f_bavail for free and MB up to and
  // including 1 GiB, the same rules that the fake-source tests pin down.
  const std::string py = ToolOutput(
      {"python3", "-c",
       "import os,sys\ns=os.statvfs(sys.argv[1])\nt=s.f_blocks*s.f_frsize\nf=s.f_bavail*s.f_frsize\n"
       "d,u=(1048576,'MB') if t<=1073741824 else (1073741824,'GB')\n"
       "print('%.2f %s free of %.2f %s'%(f/d,u,t/d,u))",
       extMount});
  std::string drive;
  ASSERT_EQ(FormatDriveSpaceText(extMount, &drive, nullptr), 0);
  EXPECT_EQ(drive + "\n", py);
  EXPECT_EQ(FormatDriveSpaceText(bindMount, &drive, nullptr), 0);
  // File-system codes of the mounted volumes.
  bool sawNtfs = false;
  for (const VolumeRecord& v : snap->mountedVolumes) {
    if (v.startSector == kANtfsStart) {
      EXPECT_EQ(v.fileSystemType, 3u);
      sawNtfs = true;
    }
    if (v.startSector == kAExt3) {
      EXPECT_EQ(v.volumeName, extMount);
    }
  }
  EXPECT_TRUE(sawNtfs);
  // Each window's first and last MiB read like the kernel's partition node.
  const std::map<uint64_t, std::string> nodes = {{2048, "p1"}, {kANtfsStart, "p2"},
                                                 {kAExt3, "p5"}, {kAExfat, "p6"}};
  for (const auto& [start, suffix] : nodes) {
    const SurveyVolumeRecord* v = byStart[start];
    // n is the window's own length. For NTFS that is 16383, one less than the partition, so its
    // last MiB starts at 16383 - 2048 = 14335 in both reads.
    const uint64_t n = v->device->GetTotalSectors();
    EXPECT_EQ(HashOfWindow(v->device, 0, 2048), HashOf(loop.path() + suffix, 0, kMiB)) << suffix;
    EXPECT_EQ(HashOfWindow(v->device, n - 2048, 2048),
              HashOf(loop.path() + suffix, (n - 2048) * 512, kMiB)) << suffix;
  }
}


// The image's reads with some bytes changed in memory (the image file is never written).
class PatchedReader : public nvk::platform::IDiskReader {
 public:
  PatchedReader(std::unique_ptr<nvk::platform::IDiskReader> inner, std::map<uint64_t, uint8_t> patches)
      : m_inner(std::move(inner)), m_patches(std::move(patches)) {}
  // The buffer is changed after the inner read, so the code under test sees the same damaged bytes
  // whatever size and offset it reads with.
  int64_t ReadAt(void* buffer, size_t bytes, uint64_t offset) override {
    return Patch(m_inner->ReadAt(buffer, bytes, offset), buffer, offset);
  }
  int64_t ReadAtDirect(void* buffer, size_t bytes, uint64_t offset) override {
    return Patch(m_inner->ReadAt(buffer, bytes, offset), buffer, offset);
  }
  bool Reopen() override { return m_inner->Reopen(); }
  void Close() override { m_inner->Close(); }
  bool IsOpen() const override { return m_inner->IsOpen(); }

 private:
  int64_t Patch(int64_t got, void* buffer, uint64_t offset) {
    // An error or end of file passes through untouched, as the buffer then holds nothing to patch.
    if (got <= 0) return got;
    auto* out = static_cast<uint8_t*>(buffer);
    // Visits the patches inside the bytes actually read. For a read at 1000 that got 24 bytes,
    // those are offsets 1000 to 1023, and a patch at 1010 goes to buffer index 10.
    for (auto it = m_patches.lower_bound(offset); it != m_patches.end() && it->first < offset + static_cast<uint64_t>(got); ++it)
      out[it->first - offset] = it->second;
    return got;
  }
  std::unique_ptr<nvk::platform::IDiskReader> m_inner;
  std::map<uint64_t, uint8_t> m_patches;
};

TEST(SurveyFlipped, ByteFlippedKitDisksGoThroughTheWholeSurvey) {
  const KitImage a = SurveyDiskA();
  const KitImage b = SurveyDiskB();
  struct Source {
    const KitImage* image;
    uint32_t ss;
    std::vector<uint64_t> hot;  // byte offsets of the structures worth damaging
  };
  const Source sources[] = {
      {&a, 512, {0, 2048 * 512, kANtfsStart * 512, kAExtStart * 512, kAExt3 * 512, kAExfat * 512,
                 (kAExfat - 2048) * 512}},
      {&b, 4096, {0, 256 * 4096, 16640 * 4096}},
  };
  const size_t kRegion = 16384;
  for (uint64_t seed = 1; seed <= 100; ++seed) {
    ByteFlipper flipper(seed);
    SurveySnapshot snap;
    for (const Source& src : sources) {
      std::map<uint64_t, uint8_t> patches;
      for (uint64_t at : src.hot) {
        std::vector<uint8_t> region(kRegion);
        const std::string bytes = ReadFileBytes(src.image->path, at, kRegion);
        std::memcpy(region.data(), bytes.data(), std::min(bytes.size(), region.size()));
        // At least one flip is asked for per region. Flip gives back the changed indexes; adding
        // the region's start turns them into image offsets, the keys PatchedReader expects.
        for (size_t i : flipper.Flip(region, 1 + flipper.Below(8))) patches[at + i] = region[i];
      }
      std::string error;
      auto inner = nvk::platform::CFileDiskReader::OpenPath(src.image->path, &error);
      ASSERT_NE(inner, nullptr) << error;
      auto disk = std::make_unique<CDiskDevice>(
          std::make_unique<PatchedReader>(std::move(inner), std::move(patches)), src.image->size, src.ss);
      snap.disks.push_back(disk.get());
      snap.diskSysDirs.push_back("");
      snap.diskOwners.push_back(std::move(disk));
    }
    // The order of the stages matters: sorting needs both kinds of volume in the list, and the gap
    // search needs all their extents, or used space would be listed as lost.
    CollectBasicVolumes(snap, {});
    CollectDynamicVolumeEntries(snap);
    SortVolumes(snap.volumes);
    AddLostGaps(snap);
    for (const auto* list : {&snap.volumes, &snap.lostPartitions}) {
      for (const SurveyVolumeRecord& v : *list) {
        EXPECT_LE(std::strlen(v.label), sizeof v.label - 1);
        // Cleaning a label a second time must change nothing, which shows the stored one holds no
        // bytes that CleanPathText would replace.
        EXPECT_EQ(nvk::platform::CleanPathText(v.label), std::string(v.label)) << seed;
        for (const PartitionExtent& e : v.allExtents) {
          ASSERT_NE(e.disk, nullptr);
          EXPECT_LE(e.startSector, e.disk->GetTotalSectors()) << seed;
          // Compared by subtraction because start + count could wrap for damaged values; the line
          // above covers the start.
          EXPECT_LE(e.sectorCount, e.disk->GetTotalSectors() - e.startSector) << seed;
        }
      }
    }
    for (const SurveyVolumeRecord& g : snap.lostPartitions) {
      const PartitionExtent& ge = g.allExtents[0];
      for (const SurveyVolumeRecord& v : snap.volumes)
        for (const PartitionExtent& e : v.allExtents)
          if (e.disk == ge.disk) {
            EXPECT_TRUE(e.startSector + e.sectorCount <= ge.startSector ||
                        ge.startSector + ge.sectorCount <= e.startSector) << seed;
          }
    }
  }
}


TEST(SurveySpace, TmpfsMountsGiveMegabytesAndGigabytes) {
  try {
    RequireRoot("tmpfs mounts");
  } catch (const KitError& e) {
    GTEST_SKIP() << e.what();
  }
  TempDir dir;
  struct Case {
    const char* size;
    const char* text;
  };
  // The total decides the unit: 750M stays below 1 GiB, 1536M lies above it and gives 1.50 GB. A
  // fresh tmpfs holds no data, so free equals total and the used share is 0.
  for (const Case& c : {Case{"750M", "750.00 MB free of 750.00 MB"}, Case{"1536M", "1.50 GB free of 1.50 GB"}}) {
    const std::string mp = dir / c.size;
    mkdir(mp.c_str(), 0755);
    ScopedMount m({"mount", "-t", "tmpfs", "-o", std::string("size=") + c.size, "tmpfs", mp}, mp);
    std::string text;
    float used = -1;
    ASSERT_EQ(FormatDriveSpaceText(mp, &text, &used), 0);
    EXPECT_EQ(text, c.text);
    EXPECT_FLOAT_EQ(used, 0.0f);
  }
}

}  // namespace system_survey_test
