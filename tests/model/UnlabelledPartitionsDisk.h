// An MBR disk of four partitions made by the real tools, none with a label: ext2, ext3, exFAT
// and NTFS, each holding files of its own and none deleted. Every partition of it looks the same
// on the location screen ("Local Disk (<image>)"), and the two volumes a user would pick, exFAT
// and NTFS, are neither at sector 0 of the disk nor its first partition.
#pragma once

#include <cstdint>
#include <string>

#include "tests/fixtures/Images.h"

namespace nvk::test {

struct UnlabelledPartitions {
  KitImage disk;
  KitImage ext2, ext3, exfat, ntfs;
  // Where each partition begins, in the disk's 512-byte sectors, and its length.
  static constexpr uint64_t kExt2Start = 2048, kExt3Start = 18432, kExfatStart = 34816,
                            kNtfsStart = 67584;
  static constexpr uint64_t kExtSectors = 16384, kExfatSectors = 32768, kNtfsSectors = 32768;
};

inline Content PartitionFiles(uint32_t seed, const std::string& folder, int count) {
  Content c;
  c.Dir(folder);
  for (int i = 0; i < count; ++i) {
    c.File(folder + "/f" + std::to_string(i) + ".bin", SeededBytes(seed + i, 1000 + 3000 * i));
  }
  c.File("/top-" + std::to_string(seed) + ".txt", TextBytes(seed, 2500));
  return c;
}

inline UnlabelledPartitions UnlabelledPartitionsDisk() {
  using U = UnlabelledPartitions;
  U d;
  d.ext2 =
      MakeExt({.version = 2, .sizeBytes = U::kExtSectors * 512}, PartitionFiles(100, "/e2", 6));
  d.ext3 =
      MakeExt({.version = 3, .sizeBytes = U::kExtSectors * 512}, PartitionFiles(200, "/e3", 6));
  d.exfat = MakeExfat({.sizeBytes = U::kExfatSectors * 512}, PartitionFiles(300, "/docs", 12));
  d.ntfs = MakeNtfs({.sizeBytes = U::kNtfsSectors * 512}, PartitionFiles(400, "/ndocs", 12));
  auto line = [](uint64_t start, uint64_t size, const char* type) {
    return "start=" + std::to_string(start) + ", size=" + std::to_string(size) + ", type=" + type +
           "\n";
  };
  d.disk = MakeDisk({.sizeBytes = 64 * kMiB,
                     .sfdiskScript = "label: dos\n" + line(U::kExt2Start, U::kExtSectors, "83") +
                                     line(U::kExt3Start, U::kExtSectors, "83") +
                                     line(U::kExfatStart, U::kExfatSectors, "7") +
                                     line(U::kNtfsStart, U::kNtfsSectors, "7"),
                     .volumes = {{U::kExt2Start, d.ext2.path},
                                 {U::kExt3Start, d.ext3.path},
                                 {U::kExfatStart, d.exfat.path},
                                 {U::kNtfsStart, d.ntfs.path}}});
  return d;
}

}  // namespace nvk::test
