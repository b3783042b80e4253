// The probes each file-system folder registers, in the order the probe list asks them.
#include <gtest/gtest.h>

#include <iterator>

#include "fat_ext/ext2/Ext2VolumeProbe.h"
#include "fat_ext/fat/FatVolumeProbe.h"
#include "ntfs/NtfsVolumeProbe.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Kit.h"

namespace nvk::test {
namespace {

TEST(VolumeProbeList, RegisteredProbesInTheirOrder) {
  CMemoryStorageDevice device(std::vector<uint8_t>(4 * kMiB, 0));
  // The order of the list: NTFS, FAT, (exFAT only when recognised,) Ext2/3.
  CVolumeAnalyzerList list(&device, 2048);
  ASSERT_EQ(list.Probes().size(), 3u);
  EXPECT_NE(dynamic_cast<CNtfsVolumeAnalyze*>(list.Probes().front()), nullptr);
  EXPECT_NE(dynamic_cast<CFatVolumeAnalyze*>(*std::next(list.Probes().begin())), nullptr);
  EXPECT_NE(dynamic_cast<CExt2Volume*>(list.Probes().back()), nullptr);
}

}  // namespace
}  // namespace nvk::test
