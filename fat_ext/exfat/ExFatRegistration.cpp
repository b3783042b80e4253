// What this folder lends the layers below it, registered before main runs.
#include "fat_ext/exfat/ExFatVolumeProbe.h"

namespace {

[[maybe_unused]] const bool registered = [] {
  nvk::storage::RegisterVolumeProbe(nvk::storage::ProbeSlot::kExFat, AnalyzeExFatVolume);
  return true;
}();

}  // namespace
