// The checks of a recovery or save target on real mounts: tmpfs sizes, read-only and pseudo
// file systems, and a kit disk on loop devices whose own volumes must not receive its files.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/core/ExportTargetCheck.h"
#include "storage/DiskDevice.h"
#include "storage/SurveyVolumeRecord.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/Mounts.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"

namespace {

using nvk::app::CheckExportFolder;
using nvk::app::CheckSaveTarget;
using namespace nvk::test;

// Runs CheckExportFolder and CheckSaveTarget against real mounts and compares the returned codes
// and the message keys handed to a sink. A scanned volume is described by a hand-made record,
// which SourceRangesOfRecord turns into storage ranges; the checks refuse a target that lies on
// those ranges. The mount helpers undo their mount in the destructor, so each must be declared
// after the temporary folder and the loop device it rests on. A failed mount only leaves a flag
// false, which the tests have to assert before they use the folder.
struct TargetTmpfs {
  std::string dir;
  bool mounted = false;
  TargetTmpfs(const std::string& where, const std::string& options) : dir(where) {
    mkdir(dir.c_str(), 0755);
    mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TargetTmpfs() {
    if (mounted) umount2(dir.c_str(), MNT_DETACH);
  }
};

// Collects the message keys in the order they arrive. The sink holds a pointer to this object, so
// the object must stay in place for as long as the sink is in use.
struct TargetBoxes {
  std::vector<std::string> keys;
  nvk::app::TargetMessageSink Sink() {
    return [this](const char* key, uint32_t type) {
      // Checked inside the sink, so that each test passing one covers the message type along with
      // the key.
      EXPECT_EQ(type, 48u);
      keys.emplace_back(key);
    };
  }
};

// Counts f_bfree, which includes blocks reserved for root, unlike f_bavail. One operand is widened
// first so that the product is formed in 64 bits. A failed query gives 0, which the caller's
// assertion turns into a stop.
uint64_t TargetFreeBytes(const std::string& dir) {
  struct statvfs s {};
  if (statvfs(dir.c_str(), &s) != 0) return 0;
  return uint64_t{s.f_bfree} * s.f_frsize;
}

std::vector<std::string> TargetEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting lets the callers compare with an exact list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ExportTargetCheck, InvalidAndReadOnlyFoldersAreRefused) {
  RequireRoot("tmpfs mounts");
  TempDir tmp;
  TargetTmpfs ro(tmp / "ro", "size=1m,mode=0755");
  ASSERT_TRUE(ro.mounted);
  // The mount already at this folder only gets new flags, so the kernel ignores source and type
  // here and both may be null.
  ASSERT_EQ(mount(nullptr, ro.dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  // A single file's check asks the free space first: a folder without any says so.
  struct Case {
    std::string path;
    // This is the code of the folder check only. The single-file check is just required to return
    // something other than 0, and fileKey is the message it must give.
    int want;
    const char* fileKey;
  } cases[] = {{"", nvk::app::kTargetPathInvalid, ""},
               {"x", nvk::app::kTargetPathInvalid, ""},
               {"/proc", nvk::app::kTargetNotWritable, "NoSpaceAvailiable"},
               {ro.dir, nvk::app::kTargetNotWritable, "ExportPathInvalid"},
               {tmp / "missing", nvk::app::kTargetNotWritable, "NoSpaceAvailiable"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TargetBoxes boxes;
    // Zero bytes is still a result with a size. It differs from the empty optional further down,
    // which stands for no result at all.
    EXPECT_EQ(CheckExportFolder(c.path, uint64_t{0}, {}, boxes.Sink()), c.want);
    EXPECT_EQ(boxes.keys, std::vector<std::string>{"ExportPathInvalid"});
    TargetBoxes fileBoxes;
    // The two shortest paths are left out, because appending a file name would turn the empty one
    // into /a.txt in the root folder, which is a different case.
    if (c.path.size() >= 2) {
      EXPECT_NE(CheckSaveTarget(c.path + "/a.txt", 0, {}, fileBoxes.Sink()), 0);
      EXPECT_EQ(fileBoxes.keys, std::vector<std::string>{c.fileKey});
    }
  }
  // No result root: silent, after the folder's own tests.
  TargetBoxes none;
  EXPECT_EQ(CheckExportFolder(tmp.path(), std::nullopt, {}, none.Sink()), nvk::app::kTargetNoResult);
  EXPECT_TRUE(none.keys.empty());
}

TEST(ExportTargetCheck, FreeSpaceLimitsOnSmallTmpfs) {
  RequireRoot("tmpfs mounts");
  TempDir tmp;
  TargetTmpfs fs(tmp / "small", "size=1m");
  ASSERT_TRUE(fs.mounted);
  // Read from the mount instead of assumed to be 1 MiB, because the limits below are exact to one
  // byte. Nothing may write to this mount between here and the last check.
  const uint64_t free = TargetFreeBytes(fs.dir);
  ASSERT_GT(free, 0u);
  TargetBoxes a, b, c, d;
  // The folder check accepts equality: with F bytes free, F passes and F + 1 is refused.
  EXPECT_EQ(CheckExportFolder(fs.dir, free, {}, a.Sink()), 0);
  EXPECT_TRUE(a.keys.empty());
  EXPECT_EQ(CheckExportFolder(fs.dir, free + 1, {}, b.Sink()), nvk::app::kTargetNoSpace);
  EXPECT_EQ(b.keys, std::vector<std::string>{"NoSpaceAvailiable"});
  // One file needs more than it takes: one as large as the free space is refused.
  EXPECT_EQ(CheckSaveTarget(fs.dir + "/one.bin", free, {}, c.Sink()), nvk::app::kTargetNoSpace);
  EXPECT_EQ(c.keys, std::vector<std::string>{"NoSpaceAvailiable"});
  EXPECT_EQ(CheckSaveTarget(fs.dir + "/one.bin", free - 1, {}, d.Sink()), 0);
  EXPECT_TRUE(d.keys.empty());
  // Checks that passed must not leave a file of their own behind either.
  EXPECT_TRUE(TargetEntries(fs.dir).empty());
}

TEST(ExportTargetCheck, WriteTestLeavesNamedFilesAndLinksAlone) {
  TempDir tmp;
  const std::string folder = tmp / "target";
  const std::string victim = tmp / "victim.txt";
  std::filesystem::create_directory(folder);
  { std::ofstream(folder + "/CantShow.DAT") << "user data"; }
  { std::ofstream(victim) << "link target"; }
  const std::string linkFolder = tmp / "linked";
  std::filesystem::create_directory(linkFolder);
  // The link carries the same name as the user's file in the other folder but points outside its
  // own folder. Opening it for writing would follow it and change the victim.
  std::filesystem::create_symlink(victim, linkFolder + "/CantShow.DAT");
  // A fixed time in the past exposes a rewrite with identical bytes, which the checksums alone
  // would miss. The streams above are closed at the end of their blocks, so no late flush moves
  // the times set here.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  utimensat(AT_FDCWD, (folder + "/CantShow.DAT").c_str(), old, 0);
  utimensat(AT_FDCWD, victim.c_str(), old, 0);
  const std::string before1 = ToolOutput({"sha256sum", folder + "/CantShow.DAT", victim});
  for (const std::string& f : {folder, linkFolder}) {
    EXPECT_EQ(CheckExportFolder(f, uint64_t{1}, {}, nullptr), 0);
    EXPECT_EQ(CheckSaveTarget(f + "/x.bin", 1, {}, nullptr), 0);
  }
  EXPECT_EQ(ToolOutput({"sha256sum", folder + "/CantShow.DAT", victim}), before1);
  struct stat st {};
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  ASSERT_EQ(stat((folder + "/CantShow.DAT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  // The existing file is the only entry, so whatever the write test created is gone again.
  EXPECT_EQ(TargetEntries(folder), std::vector<std::string>{"CantShow.DAT"});
  EXPECT_EQ(TargetEntries(linkFolder), std::vector<std::string>{"CantShow.DAT"});
}

// A loop device over the whole disk with its partitions made known to the kernel (partx), so
// that the volumes are mounted from the disk's own partition devices.
class TargetPartitionedLoop {
 public:
  explicit TargetPartitionedLoop(const std::string& image) : m_loop(image, 512, false) {
    RunTool({"partx", "-a", m_loop.path()});
  }
  // The body runs before m_loop is destroyed, so the partitions are dropped while the loop device
  // still exists. A failure is tolerated here, as the destructor has nobody to report it to.
  ~TargetPartitionedLoop() { RunTool({"partx", "-d", m_loop.path()}, {.allowFailure = true}); }
  const std::string& path() const { return m_loop.path(); }
  // The kernel puts a p between a disk name that ends in a digit and the partition number, as in
  // /dev/loop0p1. Numbers start at 1.
  std::string Part(int n) const { return m_loop.path() + "p" + std::to_string(n); }

 private:
  LoopDevice m_loop;
};

struct TargetKernelMount {
  std::string dir;
  bool mounted = false;
  TargetKernelMount(const std::string& device, const std::string& where) : dir(where) {
    std::filesystem::create_directories(dir);
    // The mount tool finds the file system type by itself, which the bare system call would need
    // to be told.
    mounted = RunTool({"mount", device, dir}, {.allowFailure = true}).exitCode == 0;
  }
  ~TargetKernelMount() {
    if (mounted) RunTool({"umount", dir}, {.allowFailure = true});
  }
};

// Start and count are in sectors of 512 bytes, as the callers compute them. The same extent goes
// into both the fixed slot and the full list. The record refers to the disk without owning it, so
// the device must outlive the record.
SurveyVolumeRecord TargetRecordOf(CDiskDevice* disk, uint64_t start, uint64_t count) {
  SurveyVolumeRecord r;
  r.extents[0] = {start, count, disk};
  r.allExtents.push_back(r.extents[0]);
  return r;
}

TEST(ExportTargetCheck, VolumesOfTheScannedDiskOnLoopDevices) {
  RequireRoot("loop devices and mounts");
  RequireLoopDevices();
  RequireFuse();
  ExtOptions eo;
  eo.version = 3;
  eo.sizeBytes = 24 * kMiB;
  const KitImage ext = MakeExt(eo, Content().File("/a.txt", "ext3 file"));
  NtfsOptions no;
  no.sizeBytes = 24 * kMiB;
  const KitImage ntfs = MakeNtfs(no, Content().File("/b.txt", "ntfs file"));
  const uint64_t extStart = 2048, extCount = eo.sizeBytes / 512;
  const uint64_t ntfsStart = extStart + extCount, ntfsCount = no.sizeBytes / 512;
  DiskOptions d;
  // The volumes touch without a gap, so a range end that is one sector too far would make
  // neighbours overlap. Each has 49152 sectors: ext3 fills 2048 to 51199, NTFS starts at 51200 and
  // ends before 100352. With 2048 spare sectors the disk has 102400, which is 50 MiB.
  d.sizeBytes = (ntfsStart + ntfsCount + 2048) * 512;
  d.sfdiskScript = "label: dos\nstart=" + std::to_string(extStart) + ", size=" + std::to_string(extCount) +
                   ", type=83\nstart=" + std::to_string(ntfsStart) + ", size=" + std::to_string(ntfsCount) +
                   ", type=7\n";
  // These start sectors must match those in the partition script, or the partition devices would
  // not begin where the file systems do.
  d.volumes = {{extStart, ext.path}, {ntfsStart, ntfs.path}};
  const KitImage disk = MakeDisk(d);
  TempDir tmp;
  const std::string copy = WritableCopy(disk, tmp / "disk.img");
  TargetPartitionedLoop loop(copy);
  TargetKernelMount extMount(loop.Part(1), tmp / "ext");
  ASSERT_TRUE(extMount.mounted);
  NtfsMount ntfsMount(loop.Part(2), tmp / "ntfs");
  // The scanned disk is opened as the whole loop device, while the targets are mounted from its
  // partition devices. The check has to bring both to positions on the same disk before it can
  // compare them.
  CDiskDevice device(loop.path());
  ASSERT_TRUE(device.IsOpen());
  const SurveyVolumeRecord extRecord = TargetRecordOf(&device, extStart, extCount);
  const SurveyVolumeRecord ntfsRecord = TargetRecordOf(&device, ntfsStart, ntfsCount);
  const auto extSource = nvk::app::SourceRangesOfRecord(&extRecord);
  const auto ntfsSource = nvk::app::SourceRangesOfRecord(&ntfsRecord);
  // Without this, the cases that expect 0 for the ext3 source could pass simply because there was
  // nothing to compare.
  ASSERT_FALSE(extSource.empty());
  TargetTmpfs tmpfs(tmp / "tmpfs", "size=4m");
  ASSERT_TRUE(tmpfs.mounted);
  struct Case {
    const char* what;
    std::string folder;
    const std::vector<nvk::platform::StorageRange>* source;
    int want;
  } cases[] = {
      {"ext3 target, ext3 scanned", extMount.dir, &extSource, nvk::app::kTargetOnSource},
      {"ntfs target, ext3 scanned", ntfsMount.path(), &extSource, 0},
      {"ntfs target, ntfs scanned", ntfsMount.path(), &ntfsSource, nvk::app::kTargetOnSource},
      {"ext3 target, ntfs scanned", extMount.dir, &ntfsSource, 0},
      {"tmpfs target", tmpfs.dir, &extSource, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TargetBoxes boxes, fileBoxes;
    // Both checks must agree on each pair. The crossed pairs show that sharing a disk is not
    // enough for a refusal: the sectors themselves have to overlap.
    EXPECT_EQ(CheckExportFolder(c.folder, uint64_t{1}, *c.source, boxes.Sink()), c.want);
    EXPECT_EQ(CheckSaveTarget(c.folder + "/one.bin", 1, *c.source, fileBoxes.Sink()), c.want);
    if (c.want != 0) {
      EXPECT_EQ(boxes.keys, std::vector<std::string>{"DontSaveInSrc"});
      EXPECT_EQ(fileBoxes.keys, std::vector<std::string>{"DontSaveInSrc"});
    }
  }
}

TEST(ExportTargetCheck, ImageFileSourceAndItsLoopMount) {
  RequireRoot("loop devices and mounts");
  RequireLoopDevices();
  ExtOptions eo;
  eo.sizeBytes = 8 * kMiB;
  const uint64_t offset = 1 * kMiB;
  eo.offsetBytes = offset;
  // The size covers the whole image, offset included. The file system therefore gets 9 MiB less 1
  // MiB, and the record below describes 16384 sectors from sector 2048.
  eo.sizeBytes = 9 * kMiB;
  const KitImage img = MakeExt(eo, Content().File("/a.txt", "one"));
  ExtOptions other;
  other.sizeBytes = 8 * kMiB;
  other.uuid = "0b1c6b4e-3d36-4c8e-9a1f-2a6b3c4d5e60";
  const KitImage img2 = MakeExt(other, Content().File("/b.txt", "two"));
  TempDir tmp;
  const std::string copy = WritableCopy(img, tmp / "scanned.img");
  const std::string copy2 = WritableCopy(img2, tmp / "other.img");
  CDiskDevice device(copy, 512);
  ASSERT_TRUE(device.IsOpen());
  const SurveyVolumeRecord record = TargetRecordOf(&device, offset / 512, (eo.sizeBytes - offset) / 512);
  const auto source = nvk::app::SourceRangesOfRecord(&record);
  ASSERT_EQ(source.size(), 1u);  // the image's own file only, not the folder holding it
  // The loop device begins where the file system does, 1 MiB into the image, so that it can be
  // mounted. The check has to follow the mount through this device to the file behind it.
  LoopDevice loop(copy, 512, false, offset);
  TargetKernelMount m(loop.path(), tmp / "mnt");
  ASSERT_TRUE(m.mounted);
  LoopDevice loop2(copy2, 512, false);
  TargetKernelMount m2(loop2.path(), tmp / "mnt2");
  ASSERT_TRUE(m2.mounted);
  TargetTmpfs tmpfs(tmp / "tmpfs", "size=4m");
  ASSERT_TRUE(tmpfs.mounted);
  // With no sink to tell, the refusal must still come back as the return value.
  EXPECT_EQ(CheckExportFolder(m.dir, uint64_t{1}, source, nullptr), nvk::app::kTargetOnSource);
  // This target is a loop mount of an image too, so being one is not what gets a folder refused.
  EXPECT_EQ(CheckExportFolder(m2.dir, uint64_t{1}, source, nullptr), 0);
  EXPECT_EQ(CheckExportFolder(tmpfs.dir, uint64_t{1}, source, nullptr), 0);
  // The folder holding the image is another medium than the image's volume.
  EXPECT_EQ(CheckExportFolder(tmp.path(), uint64_t{1}, source, nullptr), 0);
}

// ntfs-3g mounts an image file directly (FUSE, no block device under it): a folder on that
// mount lies on the scanned image all the same.
TEST(ExportTargetCheck, ImageFileSourceMountedThroughFuse) {
  RequireRoot("FUSE mounts");
  RequireFuse();
  const KitImage img = MakeNtfs(NtfsOptions{.sizeBytes = 8 * kMiB, .label = "FUSESRC"}, Content().File("/a.txt", "one"));
  const KitImage img2 = MakeNtfs(NtfsOptions{.sizeBytes = 8 * kMiB, .label = "FUSEOTHER"}, Content().File("/b.txt", "two"));
  TempDir tmp;
  const std::string copy = WritableCopy(img, tmp / "scanned.img");
  const std::string copy2 = WritableCopy(img2, tmp / "other.img");
  CDiskDevice device(copy, 512);
  ASSERT_TRUE(device.IsOpen());
  const SurveyVolumeRecord record = TargetRecordOf(&device, 0, 8 * kMiB / 512);
  const auto source = nvk::app::SourceRangesOfRecord(&record);
  ASSERT_FALSE(source.empty());
  NtfsMount m(copy, tmp / "mnt");
  NtfsMount m2(copy2, tmp / "mnt2");
  EXPECT_EQ(CheckExportFolder(m.path(), uint64_t{1}, source, nullptr), nvk::app::kTargetOnSource);
  // No such file exists on the volume yet, so the answer has to come from the folder that would
  // receive it.
  EXPECT_EQ(CheckSaveTarget(m / "/a-copy.txt", 1, source, nullptr), nvk::app::kTargetOnSource);
  EXPECT_EQ(CheckExportFolder(m2.path(), uint64_t{1}, source, nullptr), 0);
}

TEST(ExportTargetCheck, RangeOverlapRules) {
  using nvk::platform::StorageRange;
  // The last two values are start and length: this range covers 100 to 149, and 150 is already
  // outside.
  const StorageRange a{StorageRange::Kind::kDisk, 7, 0, 100, 50};
  struct Case {
    StorageRange b;
    bool want;
  } cases[] = {
      {{StorageRange::Kind::kDisk, 7, 0, 149, 1}, true},
      {{StorageRange::Kind::kDisk, 7, 0, 150, 10}, false},
      {{StorageRange::Kind::kDisk, 7, 0, 90, 10}, false},
      {{StorageRange::Kind::kDisk, 7, 0, 90, 11}, true},
      {{StorageRange::Kind::kDisk, 8, 0, 100, 50}, false},
      {{StorageRange::Kind::kFile, 7, 0, 100, 50}, false},
      {{StorageRange::Kind::kDisk, 7, 0, 0, UINT64_MAX}, true},
      {{StorageRange::Kind::kDisk, 7, 0, 120, 0}, false},
  };
  // A range from 90 with length 10 ends at 99 and misses, while length 11 reaches 100 and hits. An
  // empty range overlaps nothing even at 120, inside the other one. Equal positions do not count
  // when the kind or the number after it differs.
  for (const Case& c : cases) EXPECT_EQ(nvk::platform::RangesOverlap(a, c.b), c.want);
}

}  // namespace
