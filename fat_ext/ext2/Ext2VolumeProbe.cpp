#include "fat_ext/ext2/Ext2VolumeProbe.h"

CExt2Volume::CExt2Volume(IStorageDevice* device, uint64_t startSector) {
  // Waiting for the Ext2/3 reader: until it is part of the program (with its probe-only set-up
  // as an argument), Ext2/3 volumes are reported as not recognised.
  (void)device;
  (void)startSector;
}
