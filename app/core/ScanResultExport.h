// The save worker's work without its dialog: one scan result into one ".rsf" file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/core/ScanResultRecord.h"

struct SurveyVolumeRecord;

namespace nvk::app {

struct ScanResultContent {
  std::vector<std::string> selectionKeys;    // the last deleted-file scan's keys, or none
  const SurveyVolumeRecord* partition = nullptr;  // the first selected; nothing is saved without
  std::string imagePath;                     // for a record read from an image file
  FingerprintSource fingerprint;
  // Writes the result trees (the browser's save); false or a CRSException fails the save.
  std::function<bool(IRSData& store)> writeTrees;
};

// Header (value 1), keys, partition with its disks' fingerprints, trees, in that order, into a
// new file renamed over the path only when all of it was written. True on success.
bool ExportScanResult(const std::string& path, const ScanResultContent& content);

}  // namespace nvk::app
