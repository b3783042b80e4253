// What this folder lends the layers below it, registered before main runs.
#include "fat_ext/fat/FATFileProperties.h"
#include "fat_ext/fat/FatCompleteSearch.h"
#include "fat_ext/fat/FatVolumeProbe.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/SearcherFactories.h"

namespace {

IVolume* ProbeFat(IStorageDevice* device, uint64_t startSector) {
  return new CFatVolumeAnalyze(device, startSector);
}

IFileProperties* MakeFatFolder(const char* pszName) {
  return MakeFolderProperties<CFATFileProperties>(CreateFATFileProperties(), pszName);
}

[[maybe_unused]] const bool registered = [] {
  using nvk::storage::ProbeSlot;
  nvk::storage::RegisterVolumeProbe(ProbeSlot::kFat, ProbeFat);
  nvk::storage::RegisterBootSectorType(ProbeSlot::kFat, GetFatTypeOfBootSector);
  nvk::storage::RegisterVolumeLabelReader(ProbeSlot::kFat, ReadFatVolumeLabel);
  RegisterPropertiesKind(kPropertiesFAT, CreateFATFileProperties);
  for (uint32_t type : {kFsFAT12, kFsFAT16, kFsFAT32}) RegisterFolderProperties(type, MakeFatFolder);
  RegisterCompleteSearch(SearcherSlot::kFat, CreateFatCompleteSearch);
  RegisterQuickSearch(SearcherSlot::kFat, CreateFATQuickSearch);
  return true;
}();

}  // namespace
