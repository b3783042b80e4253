// What this folder lends the layers below it, registered before main runs.
#include "fat_ext/ext2/Ext2VolumeProbe.h"

namespace {

IVolume* ProbeExt2(IStorageDevice* device, uint64_t startSector) {
  return new CExt2Volume(device, startSector);
}

[[maybe_unused]] const bool registered = [] {
  nvk::storage::RegisterVolumeProbe(nvk::storage::ProbeSlot::kExt, ProbeExt2);
  return true;
}();

}  // namespace
