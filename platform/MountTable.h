// What the kernel tells about mounts, partitions and free space: the stand-ins for the drive
// layout, the mount manager and the free-space query.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nvk::platform {

// One line of a mountinfo file. Paths are kept as the kernel's bytes (escapes decoded), which
// may be any bytes but NUL: statvfs takes them as they are; screens clean them for display.
struct MountEntry {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;
  std::string mountPoint;
  std::string fsType;
  std::string source;
  std::string options{};       // this mount's ("rw,nosuid,relatime")
  std::string superOptions{};  // the file system's ("rw,errors=remount-ro")
};

// Whether the mount takes no writes: "ro" among its own options or its file system's.
bool IsReadOnlyMount(const MountEntry& mount);

// Decodes the kernel's octal escapes (\040 space, \011 tab, \012 newline, \134 backslash).
std::string DecodeMountField(std::string_view field);
// Lines that do not parse (too few fields, no " - " separator, bad numbers) are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);
// Empty when the file cannot be read.
std::vector<MountEntry> ReadMountInfo(const std::string& path = "/proc/self/mountinfo");
// The mount of a device to show: of several (bind mounts), one with root "/" and the shortest
// path; a device mounted only below its root gives the shortest path of those. Null when none.
const MountEntry* ChooseMount(const std::vector<MountEntry>& mounts, uint32_t major,
                              uint32_t minor);

// A partition the kernel made of a disk (a subfolder of /sys/block/<disk> holding "partition").
struct KernelPartition {
  std::string name;
  uint32_t major = 0;
  uint32_t minor = 0;
  uint64_t start512 = 0;  // sysfs counts in 512-byte units on every device
  uint64_t size512 = 0;
};
// The sysfs folder of a disk: /sys/block/<name>. Missing or garbage files give no entry.
std::vector<KernelPartition> ListKernelPartitions(const std::string& diskSysDir);
// "major:minor" of a sysfs "dev" file.
bool ReadDevNumbers(const std::string& devFile, uint32_t* major, uint32_t* minor);
// The sysfs folder of the block device at a path (through /sys/dev/block), or "" when the path
// is no block device.
std::string SysDirOfBlockDevice(const std::string& devicePath,
                                const std::string& sysDevBlock = "/sys/dev/block");

// Free space of the file system holding a path.
struct FreeSpace {
  uint64_t blocks = 0;  // f_blocks
  uint64_t bfree = 0;   // f_bfree
  uint64_t bavail = 0;  // f_bavail
  uint64_t frsize = 0;  // f_frsize
};
using FreeSpaceSource = bool (*)(const std::string& path, FreeSpace* out);
// statvfs by default; tests put a fake in its place (null restores statvfs).
void SetFreeSpaceSource(FreeSpaceSource source);
bool QueryFreeSpace(const std::string& path, FreeSpace* out);

// Text shown for a kernel path: malformed UTF-8 and control characters become '?'.
std::string CleanPathText(std::string_view bytes);

}  // namespace nvk::platform
