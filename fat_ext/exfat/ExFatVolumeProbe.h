// The exFAT volume probe: size by the boot sector and the UTF-16 label of the root directory.
#pragma once

#include <string>

#include "storage/VolumeProbe.h"

class CExFatVolumeAnalyer : public IVolume {
 public:
  explicit CExFatVolumeAnalyer(uint64_t totalSectors) : m_totalSectors(totalSectors) {}
  int32_t GetFileSystemType() override { return kFsExFat; }
  int64_t GetTotalSectors() override { return static_cast<int64_t>(m_totalSectors); }
  void GetVolumeLabel(char* buffer, uint32_t size) override;
  // The label as found on disk, up to its count.
  std::u16string& Label() { return m_label; }

 private:
  uint64_t m_totalSectors;
  std::u16string m_label;
};

// A new exFAT probe when the start sector holds an exFAT boot sector, else null.
IVolume* AnalyzeExFatVolume(IStorageDevice* device, uint64_t startSector);
