// The process-wide switches and limits that the scanners consult while they run.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "model/nodes/PartitionLabel.h"

// The fields are read and written directly by their users. The two that cross threads (the
// carving switch reloaded at scan start and the stop request set by the screens while the
// carver polls it) are atomics; relaxed loads and stores are enough for a flag polled per
// sector.
class CScanOptions {
 public:
  CScanOptions();
  CScanOptions(const CScanOptions&) = delete;
  CScanOptions& operator=(const CScanOptions&) = delete;

  uint32_t bAnalyzeBootSectors = 1;
  uint32_t bSkipUnreadableSectors = 1;
  // Text lookup whose strings the NTFS tree builder shows; 0 = the program's own texts.
  uint32_t hResourceModule = 0;
  uint32_t bCheckFatEntryDate = 1;
  uint32_t bCheckFatEntryTime = 1;
  uint32_t bFatFirstTableEvidence = 1;
  uint32_t bFatSecondTableEvidence = 1;
  uint32_t bNTFSBitmapRecords = 1;
  uint32_t dwNTFSCandidateSwitch1 = 1;
  uint32_t dwNTFSCandidateSwitch2 = 0;
  std::atomic<uint32_t> bScanRaw{1};
  std::atomic<uint32_t> bStopCarving{0};
  uint64_t u64MaxCarvedFileSize = 200000000;
  // 1 to 73 in ascending order.
  std::vector<uint32_t> vecCarvedTypeIds;
  CPartitionLabel label;

  // Reads "ScanRaw" of section "register" of "Config.dat" in the program folder (1 when the
  // file or key is missing) into bScanRaw.
  void ReloadScanRaw();
  // The settings file's path.
  static std::string GetConfigPath();
};

// The single instance, made on the first call.
CScanOptions* GetScanOptions();

namespace nvk::model {

// Points the device layer's skip switch at bSkipUnreadableSectors (done before main).
void InstallScanOptionSources();

}  // namespace nvk::model
