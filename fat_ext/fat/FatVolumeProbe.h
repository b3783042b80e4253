// The FAT12/16/32 volume probe: type and size by the boot sector, the label from the root
// directory's label entry.
#pragma once

#include "storage/VolumeProbe.h"

class CFatVolumeAnalyze : public nvk::storage::CProbedVolume<kProbeLabelBytes> {
 public:
  CFatVolumeAnalyze(IStorageDevice* device, uint64_t startSector);
};

// The volume is a device of its own (its sector 0 is the boot sector).
BOOL ReadFatVolumeLabel(IStorageDevice* volume, char* label, uint32_t labelSize);
// The FAT kind (0, 1 or 2) of a boot sector, else kFsUnknown. The sector holds at least
// max(sectorSize, 512) bytes.
uint32_t GetFatTypeOfBootSector(const uint8_t* sector, uint32_t sectorSize);
