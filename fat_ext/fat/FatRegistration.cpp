// What this folder lends the layers below it, registered before main runs.
#include "fat_ext/fat/FatVolumeProbe.h"

namespace {

IVolume* ProbeFat(IStorageDevice* device, uint64_t startSector) {
  return new CFatVolumeAnalyze(device, startSector);
}

[[maybe_unused]] const bool registered = [] {
  using nvk::storage::ProbeSlot;
  nvk::storage::RegisterVolumeProbe(ProbeSlot::kFat, ProbeFat);
  nvk::storage::RegisterBootSectorType(ProbeSlot::kFat, GetFatTypeOfBootSector);
  nvk::storage::RegisterVolumeLabelReader(ProbeSlot::kFat, ReadFatVolumeLabel);
  return true;
}();

}  // namespace
