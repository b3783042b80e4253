// What this folder lends the layers below it, registered before main runs.
#include "fat_ext/ext2/Ext2FileProperties.h"
#include "fat_ext/ext2/Ext2VolumeProbe.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/SearcherFactories.h"

namespace {

IVolume* ProbeExt2(IStorageDevice* device, uint64_t startSector) {
  return new CExt2Volume(device, startSector);
}

IFileProperties* MakeExt2Folder(const char* pszName) {
  return MakeFolderProperties<CExt2FileProperties>(CreateExt2FileProperties(), pszName);
}

[[maybe_unused]] const bool registered = [] {
  nvk::storage::RegisterVolumeProbe(nvk::storage::ProbeSlot::kExt, ProbeExt2);
  RegisterPropertiesKind(kPropertiesExt2, CreateExt2FileProperties);
  for (uint32_t type : {kFsEXT2, kFsEXT3}) RegisterFolderProperties(type, MakeExt2Folder);
  RegisterCompleteSearch(SearcherSlot::kExt2, CreateExt2SearchController);
  RegisterQuickSearch(SearcherSlot::kExt2, CreateExt2QuickSearch);
  return true;
}();

}  // namespace
