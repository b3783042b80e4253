#include "fat_ext/exfat/ExFatVolumeProbe.h"

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/charset/Utf.h"
#include "fat_ext/exfat/ExFatBootSector.h"
#include "fat_ext/exfat/ExFatDirEntry.h"
#include "fat_ext/exfat/ExFatPartition.h"

namespace {

// The label buffer of the root walk, in UTF-16 units.
constexpr uint32_t kLabelUnits = 260;

}  // namespace

void CExFatVolumeAnalyer::GetVolumeLabel(char* buffer, uint32_t size) {
  // The label is kept in UTF-16 and converted only here, so the bound is in UTF-8 bytes.
  nvk::storage::CopyLabel(nvk::utf::Utf16ToUtf8(m_label), buffer, size);
}

IVolume* AnalyzeExFatVolume(IStorageDevice* device, uint64_t startSector) {
  if (device == nullptr || startSector > static_cast<uint64_t>(INT64_MAX)) return nullptr;
  // exFAT sectors are 512 to 4096 bytes: a larger device sector is never a valid boot sector,
  // and one sector always fits the buffer.
  const uint32_t sectorSize = device->GetSectorSize();
  if (sectorSize < 512 || sectorSize > 4096) return nullptr;
  std::vector<uint8_t> boot(4096, 0);
  if (device->ReadSectors(boot.data(), static_cast<int64_t>(startSector), 1) == 0) return nullptr;
  if (!IsValidExFatBootSector(boot.data(), sectorSize)) return nullptr;
  const CExFatBootSector bs(boot.data());
  auto probe = std::make_unique<CExFatVolumeAnalyer>(bs.GetVolumeLength());

  CExFatFatCache fat;
  fat.Init(device, startSector + bs.GetFatOffset(), bs.GetFatLength(), bs.GetClusterCount());
  const uint64_t heap = startSector + bs.GetClusterHeapOffset();
  const uint32_t spc = bs.GetSectorsPerCluster();
  const uint32_t sectorShift = IntegerLog2(sectorSize);
  const uint32_t clusterShift = IntegerLog2(uint64_t{spc} * sectorSize);
  std::vector<uint8_t> cluster(static_cast<size_t>(spc) * sectorSize);
  std::vector<char16_t> label(kLabelUnits, 0);
  std::unordered_set<uint32_t> visited;
  uint32_t c = bs.GetRootDirectoryCluster();
  // The walk goes on while whole clusters hold recognised entries (the directory continues) and
  // stops at the cluster where the directory ends or breaks; a chain never takes more steps than
  // the volume has clusters.
  while (c >= 2 && c < kExFatClusterEnd && c - 2u < bs.GetClusterCount() && visited.insert(c).second) {
    const uint64_t sector = heap + uint64_t{c - 2} * spc;
    if (device->ReadSectors(cluster.data(), static_cast<int64_t>(sector), spc) == 0) break;
    if (ScanExFatDirectoryCluster(cluster.data(), cluster.size(), label.data(), kLabelUnits, sectorShift,
                                  clusterShift, bs.GetVolumeLength())) {
      break;
    }
    c = fat.GetEntry(c);
  }
  size_t n = 0;
  while (n < label.size() && label[n] != 0) ++n;
  probe->Label().assign(label.data(), n);
  return probe.release();
}
