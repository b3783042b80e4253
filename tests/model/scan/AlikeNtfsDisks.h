// Disks of two to four NTFS volumes made alike by the real tools (mkntfs with one cluster size,
// the same folders and names written through ntfs-3g, some deleted), in MBR with logical volumes
// or in GPT, with the table intact or zeroed: the disks on which index records of one volume
// pair with folder records of another.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tests/fixtures/Kit.h"

namespace nvk::test::alike {

constexpr uint64_t kVolumeSectors = 49152;  // 24 MiB
// Volume k begins at kFirst + k x kStride: room for an extended boot record before each logical
// volume of the MBR layout, and the same starts in the GPT layout.
constexpr uint64_t kFirst = 2048;
constexpr uint64_t kStride = 51200;

inline uint64_t VolumeStart(size_t k) { return kFirst + k * kStride; }

// Volumes made alike: the same folders and names, a few more bytes at the front of each later one
// so that their clusters fall a little apart, and bytes of their own in every file.
inline Content AlikeContent(size_t k) {
  Content c;
  c.File("/shift.bin", SeededBytes(900 + k, (k + 1) * 40 * 1024));
  char name[128];
  for (int i = 0; i < 120; ++i) {
    std::snprintf(name, sizeof name, "/many/a-file-name-long-enough-to-fill-index-records-quickly-%03d.txt", i);
    c.File(name, "volume " + std::to_string(k) + " file " + std::to_string(i));
  }
  for (int i = 0; i < 40; ++i) {
    std::snprintf(name, sizeof name, "/docs/report-%02d.bin", i);
    c.File(name, SeededBytes(static_cast<uint32_t>(1000 * (k + 1) + i), 12000 + 700 * i));
  }
  for (int i = 0; i < 60; ++i) {
    std::snprintf(name, sizeof name, "/photos/holiday photo %02d.jpg", i);
    c.File(name, SeededBytes(static_cast<uint32_t>(5000 * (k + 1) + i), 20000 + 300 * i));
  }
  for (int i = 0; i < 15; ++i) {
    std::snprintf(name, sizeof name, "/old/kept a while %02d.txt", i);
    c.File(name, TextBytes(static_cast<uint32_t>(9000 * (k + 1) + i), 3000 + 100 * i));
  }
  for (int i = 0; i < 60; i += 3) {
    std::snprintf(name, sizeof name, "/photos/holiday photo %02d.jpg", i);
    c.Delete(name);
  }
  c.Delete("/old");
  return c;
}

inline KitImage AlikeVolume(size_t k) {
  NtfsOptions o;
  o.sizeBytes = kVolumeSectors * 512;
  o.clusterSize = 4096;
  o.label = "ALIKE" + std::to_string(k);
  o.extraArgs = {"-p", std::to_string(VolumeStart(k)), "-H", "255", "-S", "63"};
  return MakeNtfs(o, AlikeContent(k));
}

struct AlikeCase {
  size_t volumes;
  bool gpt;
  bool zeroed;  // sector 0 and the extended boot records, or both GPT headers, zeroed
};

inline std::string CaseName(const AlikeCase& c) {
  return std::to_string(c.volumes) + (c.gpt ? "_gpt" : "_mbr") + (c.zeroed ? "_zeroed" : "_intact");
}

inline KitImage AlikeDisk(const AlikeCase& c, const std::vector<KitImage>& volumes) {
  DiskOptions d;
  const uint64_t diskSectors = VolumeStart(c.volumes) + 2048;
  d.sizeBytes = diskSectors * 512;
  for (size_t k = 0; k < c.volumes; ++k) d.volumes.push_back({VolumeStart(k), volumes[k].path});
  if (c.gpt) {
    for (size_t k = 0; k < c.volumes; ++k) {
      const std::string n = std::to_string(k + 1);
      d.sgdiskArgs.insert(d.sgdiskArgs.end(), {"-n", n + ":" + std::to_string(VolumeStart(k)) + ":+" +
                                                         std::to_string(kVolumeSectors),
                                               "-t", n + ":0700"});
    }
  } else {
    // The first volume primary, the others logical volumes of one extended partition.
    std::string table = "label: dos\nstart=2048, size=" + std::to_string(kVolumeSectors) + ", type=7\n";
    table += "start=" + std::to_string(VolumeStart(1) - 2048) + ", size=" +
             std::to_string(diskSectors - (VolumeStart(1) - 2048)) + ", type=5\n";
    for (size_t k = 1; k < c.volumes; ++k)
      table += "start=" + std::to_string(VolumeStart(k)) + ", size=" + std::to_string(kVolumeSectors) + ", type=7\n";
    d.sfdiskScript = table;
  }
  const KitImage plain = MakeDisk(d);
  if (!c.zeroed) return plain;
  return CachedImage("alike disk, table zeroed: " + CaseName(c) + " " + plain.path,
                     [&](const std::string& out, Manifest&) {
                       WritableCopy(plain, out);
                       if (c.gpt) {
                         PatchFile(out, 0, std::string(34 * 512, '\0'));
                         PatchFile(out, (diskSectors - 33) * 512, std::string(33 * 512, '\0'));
                       } else {
                         PatchFile(out, 0, std::string(512, '\0'));
                         // Each extended boot record lies in the gap before its logical volume.
                         for (size_t k = 1; k < c.volumes; ++k)
                           PatchFile(out, (VolumeStart(k) - 2048) * 512, std::string(2048 * 512, '\0'));
                       }
                     });
}

}  // namespace nvk::test::alike
