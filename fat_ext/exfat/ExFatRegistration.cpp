// What this folder lends the layers below it, registered before main runs.
#include "fat_ext/exfat/ExFatFileProperties.h"
#include "fat_ext/exfat/ExFatVolumeProbe.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/SearcherFactories.h"

namespace {

IFileProperties* MakeExFatFolder(const char* pszName) {
  return MakeFolderProperties<CExFatFileProperties>(CreateExFatFileProperties(), pszName);
}

[[maybe_unused]] const bool registered = [] {
  nvk::storage::RegisterVolumeProbe(nvk::storage::ProbeSlot::kExFat, AnalyzeExFatVolume);
  RegisterPropertiesKind(kPropertiesExFat, CreateExFatFileProperties);
  RegisterFolderProperties(kFsEXFAT, MakeExFatFolder);
  RegisterCompleteSearch(SearcherSlot::kExFat, CreateExFatCompleteSearch);
  RegisterQuickSearch(SearcherSlot::kExFat, CreateExFatQuickSearch);
  return true;
}();

}  // namespace
