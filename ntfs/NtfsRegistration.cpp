// What this folder lends the layers below it, registered before main runs.
#include "ntfs/NtfsVolumeProbe.h"

namespace {

IVolume* ProbeNtfs(IStorageDevice* device, uint64_t startSector) {
  return new CNtfsVolumeAnalyze(device, startSector);
}

[[maybe_unused]] const bool registered = [] {
  using nvk::storage::ProbeSlot;
  nvk::storage::RegisterVolumeProbe(ProbeSlot::kNtfs, ProbeNtfs);
  nvk::storage::RegisterBootSectorType(ProbeSlot::kNtfs, GetNtfsTypeOfBootSector);
  nvk::storage::RegisterVolumeLabelReader(ProbeSlot::kNtfs, ReadNtfsVolumeLabel);
  return true;
}();

}  // namespace
