/*
 * Works out which disk sectors and image files lie under a path, so that a write target can be
 * compared with a source, and tests whether a folder accepts new files. In Resolver, Block turns a
 * partition into a range of its disk and follows loop files and slave devices, while File turns a
 * path into a block device or an inode; the two call each other down the stack of layers. Ranges
 * count 512-byte sectors, on the whole disk where a partition's parent can be read, which lets
 * RangesOverlap compare them directly.
 */
#include "platform/TargetDevice.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "platform/MountTable.h"

namespace nvk::platform {
namespace {

// Ends the mutual recursion of Block and File when devices are stacked very deep or in a circle;
// layers below the limit are left out of the result.
constexpr int kMaxDepth = 12;

bool ReadSmallFile(const std::string& path, std::string* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  while (!out->empty() && (out->back() == '\n' || out->back() == ' ')) out->pop_back();
  return true;
}

// Accepts decimal digits only. On failure *value is left alone, so a caller can set a default
// beforehand.
bool ReadU64File(const std::string& path, uint64_t* value) {
  std::string text;
  if (!ReadSmallFile(path, &text) || text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // The test allows for a next digit of 9, so the multiplication cannot overflow; the few
    // largest 64-bit values are refused along with the ones that do not fit.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

std::string DevKey(uint32_t major, uint32_t minor) {
  return std::to_string(major) + ":" + std::to_string(minor);
}

uint64_t ClampEnd(uint64_t first, uint64_t count) {
  // The sum stops at the maximum, since a wrapped end would lie before its start and hide an
  // overlap: UINT64_MAX - 2 plus 5 gives UINT64_MAX.
  return first > UINT64_MAX - count ? UINT64_MAX : first + count;
}

// The state of one walk. It is initialised by position, so the order of the fields matters, and
// the tables and the output vector must outlive it.
struct Resolver {
  const StorageTables& tables;
  bool followHost;
  std::vector<StorageRange>* out;
  std::vector<MountEntry> mounts;
  bool mountsRead = false;

  const std::vector<MountEntry>& Mounts() {
    // The mount table is read at first need and then kept, so the lookups of one walk agree with
    // each other.
    if (!mountsRead) {
      mounts = ReadMountInfo(tables.mountInfo);
      mountsRead = true;
    }
    return mounts;
  }

  // Gives the device's real sysfs folder, or an empty string when there is none. Block needs the
  // links resolved because it finds a partition's disk by cutting the last component, as from
  // .../sda/sda1 to .../sda.
  std::string SysDir(uint32_t major, uint32_t minor) {
    std::string real;
    std::string link = tables.sysDevBlock + "/" + DevKey(major, minor);
    char buffer[4096];
    // One byte is held back because readlink adds no terminator.
    ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    buffer[n] = 0;
    // The links are relative to their folder ("../../devices/...").
    std::string target(buffer);
    if (target.front() != '/') target = tables.sysDevBlock + "/" + target;
    char resolved[PATH_MAX];
    if (!realpath(target.c_str(), resolved)) return {};
    return resolved;
  }

  // The block device a file system with this st_dev lives on: the device itself when sysfs
  // knows it, else (FUSE, btrfs subvolumes) the source of its mount when that is a block device.
  bool BlockDevOf(dev_t dev, uint32_t* major, uint32_t* minor) {
    uint32_t ma = ::major(dev), mi = ::minor(dev);
    if (!SysDir(ma, mi).empty()) {
      *major = ma;
      *minor = mi;
      return true;
    }
    for (const MountEntry& m : Mounts()) {
      if (m.major != ma || m.minor != mi || m.source.empty() || m.source.front() != '/') continue;
      struct stat st;
      if (stat(m.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
        *major = ::major(st.st_rdev);
        *minor = ::minor(st.st_rdev);
        return true;
      }
    }
    return false;
  }

  void Block(uint32_t major, uint32_t minor, uint64_t first, uint64_t count, int depth) {
    if (depth > kMaxDepth || count == 0) return;
    std::string dir = SysDir(major, minor);
    if (dir.empty()) return;
    uint64_t start = 0;
    struct stat st;
    // A partition is not recorded itself but shifted onto its disk, where it can meet ranges of
    // the whole disk: with start 2048, sector 100 becomes 2148. If the disk's numbers cannot be
    // read, the partition is recorded as a device of its own.
    if (stat((dir + "/partition").c_str(), &st) == 0 && ReadU64File(dir + "/start", &start)) {
      uint32_t pma = 0, pmi = 0;
      std::string parent = dir.substr(0, dir.rfind('/'));
      if (ReadDevNumbers(parent + "/dev", &pma, &pmi)) {
        Block(pma, pmi, ClampEnd(start, first), count, depth + 1);
        return;
      }
    }
    out->push_back({StorageRange::Kind::kDisk, makedev(major, minor), 0, first, count});
    std::string backing;
    if (ReadSmallFile(dir + "/loop/backing_file", &backing) && !backing.empty()) {
      // The offset is in bytes, so 1048576 becomes sector 2048. It stays 0 when it cannot be read.
      uint64_t offset = 0;
      ReadU64File(dir + "/loop/offset", &offset);
      File(backing, ClampEnd(offset / 512, first), count, depth + 1);
    }
    // Device-mapper and md volumes: whatever maps them, the devices under them are taken whole.
    std::vector<std::string> slaves;
    std::string list = dir + "/slaves";
    if (DIR* d = opendir(list.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        slaves.push_back(list + "/" + e->d_name);
      }
      closedir(d);
    }
    // The names are collected and the directory closed before going deeper, so nested layers do
    // not each hold a descriptor.
    for (const std::string& s : slaves) {
      uint32_t sma = 0, smi = 0;
      uint64_t size = 0;
      if (ReadDevNumbers(s + "/dev", &sma, &smi) && ReadU64File(s + "/size", &size))
        Block(sma, smi, 0, size, depth + 1);
    }
  }

  void File(const std::string& path, uint64_t first, uint64_t count, int depth) {
    if (depth > kMaxDepth) return;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (S_ISBLK(st.st_mode)) {
      Block(::major(st.st_rdev), ::minor(st.st_rdev), first, count, depth + 1);
      return;
    }
    if (!S_ISREG(st.st_mode)) return;
    // Device and inode identify the file, so hard links and different paths to it compare as
    // equal.
    out->push_back({StorageRange::Kind::kFile, static_cast<uint64_t>(st.st_dev),
                    static_cast<uint64_t>(st.st_ino), first, count});
    if (!followHost) return;
    // The file system holding the file, taken whole: where the file's blocks lie is its own
    // business, and a target must not land anywhere on it.
    uint32_t ma = 0, mi = 0;
    uint64_t size = 0;
    if (BlockDevOf(st.st_dev, &ma, &mi)) {
      std::string dir = SysDir(ma, mi);
      if (!dir.empty() && ReadU64File(dir + "/size", &size)) Block(ma, mi, 0, size, depth + 1);
    }
  }
};

}  // namespace

bool RangesOverlap(const StorageRange& a, const StorageRange& b) {
  if (a.kind != b.kind || a.dev != b.dev || a.ino != b.ino) return false;
  // An empty range overlaps nothing, even when it lies inside the other. Ends are exclusive:
  // sectors 0 to 99 and a range starting at 100 only touch.
  if (a.count512 == 0 || b.count512 == 0) return false;
  return a.first512 < ClampEnd(b.first512, b.count512) &&
         b.first512 < ClampEnd(a.first512, a.count512);
}

bool AnyRangeOverlaps(const std::vector<StorageRange>& a, const std::vector<StorageRange>& b) {
  for (const StorageRange& x : a)
    for (const StorageRange& y : b)
      if (RangesOverlap(x, y)) return true;
  return false;
}

std::vector<StorageRange> ResolveTargetStorage(const std::string& path,
                                               const StorageTables& tables) {
  std::vector<StorageRange> out;
  struct stat st;
  // A path that cannot be examined gives an empty list, as does storage that cannot be resolved,
  // so empty means unknown rather than free of overlap.
  if (path.empty() || stat(path.c_str(), &st) != 0) return out;
  Resolver r{tables, true, &out, {}, false};
  uint32_t ma = 0, mi = 0;
  if (!r.BlockDevOf(st.st_dev, &ma, &mi)) {
    // A FUSE driver (ntfs-3g, fuse2fs) may serve an image file with no block device under it:
    // the whole image is what a write there may change.
    for (const MountEntry& m : r.Mounts()) {
      if (m.major != ::major(st.st_dev) || m.minor != ::minor(st.st_dev) || m.source.empty() ||
          m.source.front() != '/')
        continue;
      struct stat image;
      if (stat(m.source.c_str(), &image) != 0 || !S_ISREG(image.st_mode)) continue;
      const uint64_t bytes = static_cast<uint64_t>(image.st_size);
      // A partial last sector counts as a whole one: 1000 bytes give 1 + 1 = 2 sectors, 1024 give
      // exactly 2.
      r.File(m.source, 0, bytes / 512 + (bytes % 512 != 0 ? 1 : 0), 0);
      break;
    }
    return out;
  }
  uint64_t size = 0;
  std::string dir = r.SysDir(ma, mi);
  if (dir.empty() || !ReadU64File(dir + "/size", &size)) return out;
  r.Block(ma, mi, 0, size, 0);
  return out;
}

std::vector<StorageRange> ResolveSourceStorage(const std::string& devicePath, uint64_t first512,
                                               uint64_t count512, const StorageTables& tables) {
  std::vector<StorageRange> out;
  // followHost is false here, so a source image stands for its own file only. Counting the disk
  // beneath it would make every target on the same file system overlap.
  Resolver r{tables, false, &out, {}, false};
  r.File(devicePath, first512, count512, 0);
  return out;
}

int TestFolderWritable(const std::string& folder) {
  if (folder.empty()) return ENOENT;
  // An unnamed file tries a real write permission check and vanishes on close, leaving nothing in
  // the folder.
  int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  int err = errno;
  // Only a file system without unnamed files is tried the other way; a refusal (read-only,
  // no such folder, no permission) stands.
  if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) return err;
  // Creating and removing through this descriptor keeps both in the same folder, even if its path
  // is renamed in between.
  int dirfd = open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (dirfd < 0) return errno;
  std::random_device rd;
  int result = EEXIST;
  for (int attempt = 0; attempt < 16 && result == EEXIST; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, ".nvk-write-test-%08x%08x", rd(), rd());
    // O_EXCL makes a name already in use fail with EEXIST, so no existing file is opened or then
    // removed. Only that error leads to another random name, at most 16 in all; any other ends the
    // loop and is returned.
    int f = openat(dirfd, name, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
    if (f < 0) {
      result = errno;
      continue;
    }
    unlinkat(dirfd, name, 0);
    close(f);
    result = 0;
  }
  close(dirfd);
  return result;
}

}  // namespace nvk::platform
