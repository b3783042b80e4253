// What this folder lends the layers below it, registered before main runs.
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/NodeDataReader.h"
#include "model/scan/RecycleBin.h"
#include "model/scan/SearcherFactories.h"
#include "ntfs/NtfsQuickSearch.h"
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
  RegisterPropertiesKind(kPropertiesNTFS, CreateNTFSFileProperties);
  RegisterFolderProperties(kFsNTFS, CreateNTFSFolderProperties);
  RegisterCompleteSearch(SearcherSlot::kNtfs, CreateNTFSSearchController);
  RegisterQuickSearch(SearcherSlot::kNtfs, CreateNTFSQuickSearch);
  RegisterRecycledNameRestorer(RestoreRecycledFileName);
  // A result loaded from a file is recovered and previewed without any search having run.
  RegisterNtfsRecordAccess();
  return true;
}();

}  // namespace
