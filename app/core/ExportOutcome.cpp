/*
 * Sums the per-file rows of a recovery run into counts and one title key, and turns byte totals
 * into a whole percent.
 */
#include "app/core/ExportOutcome.h"

namespace nvk::app {

ExportOutcome SummarizeExport(const std::vector<RecoveredFileReport>& report, size_t notAttempted) {
  ExportOutcome o;
  o.notAttempted = notAttempted;
  o.failed = notAttempted;
  for (const RecoveredFileReport& r : report) {
    switch (r.state) {
      case RecoveredState::kDone: ++o.done; break;
      case RecoveredState::kPartial: ++o.partial; break;
      case RecoveredState::kEncrypted: ++o.encrypted; break;
      case RecoveredState::kFailed:
      case RecoveredState::kCancelled: ++o.failed; break;
    }
    if (!r.path.empty()) o.anyWritten = true;
    // The pointers refer to elements of the caller's vector, so the report must stay alive and
    // unmoved while the outcome is used.
    if (r.state != RecoveredState::kDone) o.notDone.push_back(&r);
  }
  if (!report.empty() && o.done == report.size() && notAttempted == 0) {
    o.titleKey = "RecoveryCompleted";
    o.openFolder = true;
  } else if (o.anyWritten) {
    o.titleKey = "RecoveryIncomplete";
  } else {
    o.titleKey = "RecoveryFailed";
  }
  return o;
}

int ExportPercent(uint64_t done, uint64_t total) {
  if (total == 0) return 0;
  if (done >= total) return 100;
  // The 128-bit product keeps done * 100 from overflowing; 2 of 3 gives 66, rounded down.
  return static_cast<int>(static_cast<unsigned __int128>(done) * 100 / total);
}

}  // namespace nvk::app
