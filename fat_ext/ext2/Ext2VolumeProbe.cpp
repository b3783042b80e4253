#include "fat_ext/ext2/Ext2VolumeProbe.h"

#include <exception>

#include "fat_ext/ext2/Ext2FileSystem.h"

CExt2Volume::CExt2Volume(IStorageDevice* device, uint64_t startSector) {
  if (device == nullptr) return;
  const uint32_t sectorSize = nvk::storage::UsableSectorSize(device);
  if (sectorSize == 0 || sectorSize % 512 != 0) return;
  // The reader counts in 512-byte sectors, through the device's own view of them.
  uint64_t start512 = 0;
  if (__builtin_mul_overflow(startSector, uint64_t{sectorSize / 512}, &start512) || start512 > UINT64_MAX - 2) return;
  try {
    // Only type, size and label are wanted: the descriptor tables are not read.
    const CExt2FileSystem fs(&device->Get512ByteSectorDevice(), start512 + 2, true);
    m_type = static_cast<int32_t>(fs.GetFileSystemType());
    m_totalSectors = fs.GetFileSystemBytes() / sectorSize;
    nvk::storage::CopyLabel(fs.GetSuperBlock().GetLabel(), m_label, sizeof m_label);
  } catch (const std::exception&) {
    m_type = kFsUnknown;
    m_totalSectors = 0;
  }
}
