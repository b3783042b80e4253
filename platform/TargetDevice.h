// Where the bytes written under a folder end up, and whether a folder takes a new file: the
// checks that keep recovered files off the medium being recovered. A target is followed from
// its mount down to disk sector ranges (partitions to their disk, device-mapper and md volumes
// to the devices under them, loop devices to their backing file and the file system holding
// it); a source extent is followed the same way, without the file system holding an image, so
// that two images on one host volume never count as the same medium.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvk::platform {

// A run of 512-byte units on one medium: a whole disk (by its device number) or a regular file
// (an image or a loop device's backing file, by device and inode).
struct StorageRange {
  enum class Kind : uint8_t { kDisk, kFile };
  Kind kind = Kind::kDisk;
  uint64_t dev = 0;  // kDisk: the whole disk's dev_t; kFile: st_dev of the file
  uint64_t ino = 0;  // kFile only
  uint64_t first512 = 0;
  uint64_t count512 = 0;
};

bool RangesOverlap(const StorageRange& a, const StorageRange& b);
bool AnyRangeOverlaps(const std::vector<StorageRange>& a, const std::vector<StorageRange>& b);

// Where the sysfs and mount tables are read (tests may point elsewhere).
struct StorageTables {
  std::string sysDevBlock = "/sys/dev/block";
  std::string mountInfo = "/proc/self/mountinfo";
};

// The ranges a file system holding `path` may write to: empty when the path does not exist or
// its file system sits on no block device and no image file (tmpfs, proc, network). Links in the path are
// followed (the user chose it).
std::vector<StorageRange> ResolveTargetStorage(const std::string& path,
                                               const StorageTables& tables = {});
// The ranges that sectors [first512, first512 + count512) of a source (a block device or an
// image file) occupy. Empty when the path is neither.
std::vector<StorageRange> ResolveSourceStorage(const std::string& devicePath, uint64_t first512,
                                               uint64_t count512,
                                               const StorageTables& tables = {});

// Whether a new file can be made in a folder, without a name anyone else could give: an unnamed
// O_TMPFILE, or, where the file system has none, a random name made O_CREAT | O_EXCL |
// O_NOFOLLOW and unlinked at once. Nothing of the folder's is ever opened, replaced or removed.
// 0 or the errno that refused it.
int TestFolderWritable(const std::string& folder);

}  // namespace nvk::platform
