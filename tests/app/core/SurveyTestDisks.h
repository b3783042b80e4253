// The two kit disks the location screen's survey tests name: MBR with FAT16 and ext3; GPT on
// 4096-byte sectors with FAT32 and ext2, then a gap above the smallest one offered.
#pragma once

#include "tests/fixtures/Images.h"

namespace nvk::test {

inline KitImage SurveyTestDiskMbr() {
  const KitImage fat = MakeFat({.fatBits = 16, .sizeBytes = 16 * kMiB, .label = "LOCFAT16"});
  const KitImage ext3 = MakeExt({.version = 3, .sizeBytes = 8 * kMiB, .label = "LOCEXT3"});
  return MakeDisk({.sizeBytes = 64 * kMiB,
                   .sfdiskScript = "label: dos\nstart=2048, size=32768, type=6\n"
                                   "start=36864, size=16384, type=83\n",
                   .volumes = {{2048, fat.path}, {36864, ext3.path}}});
}

inline KitImage SurveyTestDiskGpt() {
  const KitImage fat = MakeFat({.fatBits = 32, .sizeBytes = 64 * kMiB, .sectorSize = 4096, .label = "LOCFAT32"});
  const KitImage ext2 = MakeExt({.version = 2, .sizeBytes = 8 * kMiB, .blockSize = 4096, .label = "LOCEXT2"});
  return MakeDisk({.sizeBytes = 262144ULL * 4096,
                   .sectorSize = 4096,
                   .sfdiskScript = "label: gpt\n"
                                   "start=256, size=16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n"
                                   "start=16640, size=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n",
                   .volumes = {{256, fat.path}, {16640, ext2.path}}});
}

}  // namespace nvk::test
