// What this folder lends the layers below it, registered before main runs.
#include "fat_ext/fat/FATFileProperties.h"
#include "fat_ext/fat/FATQuickSearch.h"
#include "fat_ext/fat/FatCompleteSearch.h"
#include "fat_ext/fat/FatVolumeProbe.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/ScannerRecord.h"

namespace {

// Matches the probeVolume slot below. The caller gets a new object, and the constructor has
// already done all the reading by the time it returns.
IVolume* ProbeFat(IStorageDevice* device, uint64_t startSector) {
  return new CFatVolumeAnalyze(device, startSector);
}

IFileProperties* MakeFatFolder(const char* pszName) {
  return MakeFolderProperties<CFATFileProperties>(CreateFATFileProperties(), pszName);
}

// The lambda runs as this constant's initializer, so loading the program is enough to register the
// scanner. Nothing reads the value, hence the attribute against an unused warning.
[[maybe_unused]] const bool registered = [] {
  // Designated initializers have to stay in the order the record declares its members. A kind
  // added to folderTypes needs folderTypeCount raised with it.
  RegisterScanner({.slot = SearcherSlot::kFat,
                   .makeCompleteSearch = CreateFatCompleteSearch,
                   .makeQuickSearch = CreateFATQuickSearch,
                   .propertiesKind = kPropertiesFAT,
                   .makeProperties = CreateFATFileProperties,
                   .folderTypes = {kFsFAT12, kFsFAT16, kFsFAT32},
                   .folderTypeCount = 3,
                   .makeFolderProperties = MakeFatFolder,
                   .hasVolumeProbe = true,
                   .probeSlot = nvk::storage::ProbeSlot::kFat,
                   .probeVolume = ProbeFat,
                   .bootSectorType = GetFatTypeOfBootSector,
                   .readVolumeLabel = ReadFatVolumeLabel});
  return true;
}();

}  // namespace
