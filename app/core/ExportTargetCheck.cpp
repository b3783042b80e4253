/*
 * Decides whether recovered data may be written to a folder or file path. SourceRangesOfRecord
 * turns the scanned volume's extents into disk ranges, and both checks compare these with the
 * storage under the target folder. Each check stops at its first failed test, so the sink gets at
 * most one message while the caller gets a code.
 */
#include "app/core/ExportTargetCheck.h"

#include "storage/DiskDevice.h"
#include "storage/SurveyVolumeRecord.h"
#include "storage/SystemSurvey.h"

namespace nvk::app {
namespace {

void Tell(const TargetMessageSink& sink, const char* key) {
  if (sink) sink(key, kTargetMessageType);
}

bool OnSource(const std::string& folder, const std::vector<nvk::platform::StorageRange>& source) {
  if (source.empty()) return false;
  return nvk::platform::AnyRangeOverlaps(nvk::platform::ResolveTargetStorage(folder), source);
}

// Free bytes of the file system holding a path; 0 when it reports none.
uint64_t FreeBytesOf(const std::string& path) {
  uint64_t free = 0;
  if (GetDriveFreeBytes(path, &free) != 0) return 0;
  return free;
}

}  // namespace

std::vector<nvk::platform::StorageRange> SourceRangesOfRecord(
    const SurveyVolumeRecord* record, const nvk::platform::StorageTables& tables) {
  std::vector<nvk::platform::StorageRange> out;
  if (!record) return out;
  std::vector<PartitionExtent> extents = record->allExtents;
  // The extents list is only the fallback, and there an entry without a disk ends the list; in
  // allExtents such an entry is merely skipped below.
  if (extents.empty()) {
    for (const PartitionExtent& e : record->extents) {
      if (!e.disk) break;
      extents.push_back(e);
    }
  }
  for (const PartitionExtent& e : extents) {
    if (!e.disk) continue;
    // Rescales device sectors to 512-byte units: with 4096-byte sectors unit is 8, so start sector
    // 100 becomes 800. A sector size under 512 divides to 0, which would empty every range, hence
    // the floor of 1.
    uint64_t unit = e.disk->GetSectorSize() / 512;
    if (unit == 0) unit = 1;
    auto part = nvk::platform::ResolveSourceStorage(e.disk->GetPath(), e.startSector * unit,
                                                    e.sectorCount * unit, tables);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

int CheckExportFolder(const std::string& folder, std::optional<uint64_t> checkedBytes,
                      const std::vector<nvk::platform::StorageRange>& source,
                      const TargetMessageSink& sink) {
  if (folder.size() < 2) {
    Tell(sink, "ExportPathInvalid");
    return kTargetPathInvalid;
  }
  if (nvk::platform::TestFolderWritable(folder) != 0) {
    Tell(sink, "ExportPathInvalid");
    return kTargetNotWritable;
  }
  // No value means no result root; a sum of 0 is a value and goes on to the remaining tests.
  if (!checkedBytes) return kTargetNoResult;
  if (OnSource(folder, source)) {
    Tell(sink, "DontSaveInSrc");
    return kTargetOnSource;
  }
  if (*checkedBytes > FreeBytesOf(folder)) {
    Tell(sink, "NoSpaceAvailiable");
    return kTargetNoSpace;
  }
  return kTargetOk;
}

std::string FolderOfPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // Cutting before the slash would leave an empty string for a file at the root.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int CheckSaveTarget(const std::string& path, uint64_t fileSize,
                    const std::vector<nvk::platform::StorageRange>& source,
                    const TargetMessageSink& sink) {
  if (path.empty()) return kTargetOk;
  std::string folder = FolderOfPath(path);
  if (OnSource(folder, source)) {
    Tell(sink, "DontSaveInSrc");
    return kTargetOnSource;
  }
  // Unreported free space reads as 0, so here even an empty file is refused, while
  // CheckExportFolder lets 0 checked bytes pass.
  if (FreeBytesOf(folder) <= fileSize) {
    Tell(sink, "NoSpaceAvailiable");
    return kTargetNoSpace;
  }
  if (nvk::platform::TestFolderWritable(folder) != 0) {
    Tell(sink, "ExportPathInvalid");
    return kTargetNoSpace;
  }
  return kTargetOk;
}

}  // namespace nvk::app
