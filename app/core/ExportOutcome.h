// What the result of a recovery run says: the true outcome of every file, summed up for the
// result dialog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/recover/RecoveryWriter.h"

namespace nvk::app {

struct ExportOutcome {
  size_t done = 0;
  size_t partial = 0;
  size_t encrypted = 0;
  size_t failed = 0;  // failed and cancelled files, and those never attempted
  size_t notAttempted = 0;  // checked files the run never reached (no row of their own)
  bool anyWritten = false;  // some file stayed in the target
  // "RecoveryCompleted" only when every file was done; "RecoveryFailed" when nothing was
  // written; else "RecoveryIncomplete".
  const char* titleKey = "RecoveryFailed";
  bool openFolder = false;  // the target is opened only after a complete recovery
  std::vector<const RecoveredFileReport*> notDone;  // in report order
};

// notAttempted: checked files the run never reached; they count as failed, and the recovery is
// then never complete.
ExportOutcome SummarizeExport(const std::vector<RecoveredFileReport>& report, size_t notAttempted = 0);

// The progress bar's percent: done over total, never above 100 (data are rounded up to whole
// sectors, so done may pass the total); 0 for an empty total.
int ExportPercent(uint64_t done, uint64_t total);

}  // namespace nvk::app
