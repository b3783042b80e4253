// What this folder lends the layers below it, registered before main runs.
#include "fat_ext/exfat/ExFatCompleteSearch.h"
#include "fat_ext/exfat/ExFatFileProperties.h"
#include "fat_ext/exfat/ExFatQuickSearch.h"
#include "fat_ext/exfat/ExFatVolumeProbe.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/ScannerRecord.h"

namespace {

// Binds the exFAT properties type and a new properties object, leaving a function of the name
// alone that fits makeFolderProperties.
IFileProperties* MakeExFatFolder(const char* pszName) {
  return MakeFolderProperties<CExFatFileProperties>(CreateExFatFileProperties(), pszName);
}

// The lambda runs while this constant is initialized; nothing reads the value. Order among source
// files is unspecified, so other static initializers can't count on the slot being filled. Nothing
// here has external linkage, so a static library's linker could drop the object file.
[[maybe_unused]] const bool registered = [] {
  // Designated initializers must keep the struct's declaration order; folderTypeCount goes up with
  // each type added to folderTypes.
  RegisterScanner({.slot = SearcherSlot::kExFat,
                   .makeCompleteSearch = CreateExFatCompleteSearch,
                   .makeQuickSearch = CreateExFatQuickSearch,
                   .propertiesKind = kPropertiesExFat,
                   .makeProperties = CreateExFatFileProperties,
                   .folderTypes = {kFsEXFAT},
                   .folderTypeCount = 1,
                   .makeFolderProperties = MakeExFatFolder,
                   .hasVolumeProbe = true,
                   .probeSlot = nvk::storage::ProbeSlot::kExFat,
                   .probeVolume = AnalyzeExFatVolume});
  return true;
}();

}  // namespace
