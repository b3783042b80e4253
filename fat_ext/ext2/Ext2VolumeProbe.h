// The Ext2/3 volume probe: type, size and label by the superblock.
#pragma once

#include "storage/VolumeProbe.h"

class CExt2Volume : public nvk::storage::CProbedVolume<40> {
 public:
  CExt2Volume(IStorageDevice* device, uint64_t startSector);
};
