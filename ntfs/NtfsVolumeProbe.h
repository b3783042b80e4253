// The NTFS volume probe: type, size by the boot sector, and the label from $Volume.
#pragma once

#include "storage/VolumeProbe.h"

class CNtfsVolumeAnalyze : public nvk::storage::CProbedVolume<kProbeLabelBytes> {
 public:
  CNtfsVolumeAnalyze(IStorageDevice* device, uint64_t startSector);
};

// The volume is a device of its own (its sector 0 is the boot sector).
BOOL ReadNtfsVolumeLabel(IStorageDevice* volume, char* label, uint32_t labelSize);
// kFsNtfs for an NTFS boot sector, else kFsUnknown.
uint32_t GetNtfsTypeOfBootSector(const uint8_t* sector, uint32_t sectorSize);
