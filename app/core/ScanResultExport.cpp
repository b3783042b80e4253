/*
 * Writes one scan result as a fixed sequence of blocks inside the callback given to
 * SaveScanResultSafely. Content without a partition is refused before that call, and content
 * without a tree writer makes the callback fail.
 */
#include "app/core/ScanResultExport.h"

#include "app/core/ScanResultSave.h"
#include "storage/SurveyVolumeRecord.h"

namespace nvk::app {

bool ExportScanResult(const std::string& path, const ScanResultContent& content) {
  if (!content.partition) return false;
  return SaveScanResultSafely(path, [&](IRSData& store) {
    RSFileHeader header;
    header.headerValue = 1;
    if (!store.WriteHeader(&header)) return false;
    WriteSelectionKeysBlock(store, content.selectionKeys);
    WritePartitionBlock(store, *content.partition, content.imagePath, content.fingerprint);
    return content.writeTrees ? content.writeTrees(store) : false;
  });
}

}  // namespace nvk::app
