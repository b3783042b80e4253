// The exFAT volume probe through the probe list: driver-filled volumes alone and inside a disk,
// both sector sizes, a label beyond ASCII; a broken root still gives the size.
#include <gtest/gtest.h>

#include "fat_ext/exfat/ExFatVolumeProbe.h"
#include "storage/DiskDevice.h"
#include "tests/fat_ext/exfat/ExfatTestSupport.h"
#include "tests/fixtures/OverlayDevice.h"

namespace nvk::test::exfat {
namespace {

struct ProbeSeen {
  int32_t type = kFsUnknown;
  int64_t sectors = 0;
  std::string label;
};

ProbeSeen ProbeListAt(IStorageDevice* device, uint64_t start) {
  CVolumeAnalyzerList list(device, start);
  IVolume* probe = list.FindFirstKnown();
  ProbeSeen seen;
  if (probe == nullptr) return seen;
  char label[kProbeLabelBytes] = {};
  probe->GetVolumeLabel(label, sizeof label);
  seen.type = probe->GetFileSystemType();
  seen.sectors = probe->GetTotalSectors();
  seen.label = label;
  return seen;
}

TEST(ExfatProbeWalk, DriverVolumesAloneAndInADisk) {
  for (const ExfatCase& k : {ExfatCase{"Cluster512", 512, 512, 0}, ExfatCase{"Sector4096Cluster4K", 4096, 4096, 0},
                             ExfatCase{"Cluster4KInDisk", 4096, 512, 2048},
                             ExfatCase{"Sector4096InDisk", 4096, 4096, 2048}}) {
    SCOPED_TRACE(k.name);
    const KitImage volume = ExfatCaseVolume(k);
    std::string path = volume.path;
    if (k.diskStart != 0) {
      DiskOptions d;
      d.sectorSize = k.sectorSize;
      d.sizeBytes = volume.size + k.diskStart * k.sectorSize + kMiB;
      d.sfdiskScript = "label: dos\nstart=" + std::to_string(k.diskStart) + ", type=7\n";
      d.volumes = {{k.diskStart, volume.path}};
      path = MakeDisk(d).path;
    }
    CDiskDevice device(path, k.sectorSize);
    ASSERT_TRUE(device.IsOpen());
    const ProbeSeen seen = ProbeListAt(&device, k.diskStart);
    EXPECT_EQ(seen.type, kFsExFat);
    EXPECT_EQ(static_cast<uint64_t>(seen.sectors), volume.size / k.sectorSize);
    EXPECT_EQ(seen.label, "EXKIT");
  }
}

TEST(ExfatProbeWalk, LabelBeyondAsciiAndABrokenRoot) {
  ExfatOptions o;
  o.sizeBytes = 16 * kMiB;
  o.label = "Grüße日本";
  const KitImage kit = MakeExfat(o);
  CDiskDevice disk(kit.path, 512);
  ASSERT_TRUE(disk.IsOpen());
  EXPECT_EQ(ProbeListAt(&disk, 0).label, "Grüße日本");
  // The root's first entry unknown: recognised and sized, without a label.
  const std::string boot = ReadFileBytes(kit.path, 0, 512);
  const ExfatGeometry g(std::vector<uint8_t>(boot.begin(), boot.end()));
  OverlayDevice device(&disk);
  device.Sector(static_cast<int64_t>(g.ClusterByte(g.rootCluster) / 512))[0] = 0x99;
  const ProbeSeen seen = ProbeListAt(&device, 0);
  EXPECT_EQ(seen.type, kFsExFat);
  EXPECT_EQ(static_cast<uint64_t>(seen.sectors), kit.size / 512);
  EXPECT_EQ(seen.label, "");
  // Not a boot sector for this sector size: no exFAT probe at all.
  OverlayDevice bad(&disk);
  bad.Sector(0)[108] = 12;
  EXPECT_EQ(AnalyzeExFatVolume(&bad, 0), nullptr);
}

}  // namespace
}  // namespace nvk::test::exfat
