// What this folder lends the layers below it, registered before main runs.
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/NodeDataReader.h"
#include "model/scan/ScannerRecord.h"
#include "ntfs/NtfsCompleteSearch.h"
#include "ntfs/NtfsQuickSearch.h"
#include "ntfs/NtfsVolumeProbe.h"

namespace {

IVolume* ProbeNtfs(IStorageDevice* device, uint64_t startSector) {
  return new CNtfsVolumeAnalyze(device, startSector);
}

[[maybe_unused]] const bool registered = [] {
  RegisterScanner({.slot = SearcherSlot::kNtfs,
                   .makeCompleteSearch = CreateNTFSSearchController,
                   .makeQuickSearch = CreateNTFSQuickSearch,
                   .propertiesKind = kPropertiesNTFS,
                   .makeProperties = CreateNTFSFileProperties,
                   .folderTypes = {kFsNTFS},
                   .folderTypeCount = 1,
                   .makeFolderProperties = CreateNTFSFolderProperties,
                   .hasVolumeProbe = true,
                   .probeSlot = nvk::storage::ProbeSlot::kNtfs,
                   .probeVolume = ProbeNtfs,
                   .bootSectorType = GetNtfsTypeOfBootSector,
                   .readVolumeLabel = ReadNtfsVolumeLabel,
                   // A result loaded from a file is recovered and previewed without any search
                   // having run.
                   .readResidentData = CopyResidentData,
                   .readEfsStream = ReadLoggedUtilityStream});
  return true;
}();

}  // namespace
