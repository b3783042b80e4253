// What this folder lends the layers below it, registered before main runs.
#include "fat_ext/ext2/Ext2CompleteSearch.h"
#include "fat_ext/ext2/Ext2FileProperties.h"
#include "fat_ext/ext2/Ext2QuickSearch.h"
#include "fat_ext/ext2/Ext2VolumeProbe.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/ScannerRecord.h"

namespace {

// Every call makes a new object and keeps no pointer to it.
IVolume* ProbeExt2(IStorageDevice* device, uint64_t startSector) {
  return new CExt2Volume(device, startSector);
}

// Folders start from the same CreateExt2FileProperties object as files do, so both carry Ext2
// properties.
IFileProperties* MakeExt2Folder(const char* pszName) {
  return MakeFolderProperties<CExt2FileProperties>(CreateExt2FileProperties(), pszName);
}

// The constant exists for its initialiser: running the lambda makes the registration, and nothing
// reads the value, hence maybe_unused. One entry serves both folder types, and folderTypeCount
// must be kept equal to the number of values listed in folderTypes.
[[maybe_unused]] const bool registered = [] {
  RegisterScanner({.slot = SearcherSlot::kExt2,
                   .makeCompleteSearch = CreateExt2SearchController,
                   .makeQuickSearch = CreateExt2QuickSearch,
                   .propertiesKind = kPropertiesExt2,
                   .makeProperties = CreateExt2FileProperties,
                   .folderTypes = {kFsEXT2, kFsEXT3},
                   .folderTypeCount = 2,
                   .makeFolderProperties = MakeExt2Folder,
                   .hasVolumeProbe = true,
                   .probeSlot = nvk::storage::ProbeSlot::kExt,
                   .probeVolume = ProbeExt2});
  return true;
}();

}  // namespace
