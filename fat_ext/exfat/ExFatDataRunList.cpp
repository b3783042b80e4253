#include "fat_ext/exfat/ExFatDataRunList.h"

void CExFatDataRunList::AddRun(const CDataRun& run) {
  CDataRun* last = LastRun();
  if (last != nullptr && last->length >= 0) {
    // A stretch of unknown place only ever joins another one: its start is no cluster, so
    // lengthening it into the clusters after -2 would place it.
    const bool unknown = last->start == kRunUnknownPlace || run.start == kRunUnknownPlace;
    const bool joins = unknown ? last->start == run.start
                               : static_cast<uint64_t>(last->start) + static_cast<uint64_t>(last->length) ==
                                     static_cast<uint64_t>(run.start);
    if (joins) {
      last->length = static_cast<int64_t>(static_cast<uint64_t>(last->length) + static_cast<uint64_t>(run.length));
      return;
    }
  }
  AppendRun(run);
}
