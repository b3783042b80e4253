#include "fat_ext/exfat/ExFatDataRunList.h"

void CExFatDataRunList::AddRun(const CDataRun& run) {
  CDataRun* last = LastRun();
  if (last != nullptr && last->length >= 0) {
    // A stretch of unknown place only ever joins another one: its start is no cluster, so
    // lengthening it into the clusters after -2 would place it.
    const bool unknown = last->start == kRunUnknownPlace || run.start == kRunUnknownPlace;
    // Past-cut starts count down as clusters count up: a run past the cut joins only the one
    // before it past the cut that ends at its cluster.
    const bool pastCut = IsPastCutRun(last->start) || IsPastCutRun(run.start);
    const bool joins =
        unknown   ? last->start == run.start
        : pastCut ? IsPastCutRun(last->start) && IsPastCutRun(run.start) &&
                        static_cast<uint64_t>(PastCutCluster(last->start)) +
                                static_cast<uint64_t>(last->length) ==
                            static_cast<uint64_t>(PastCutCluster(run.start))
                  : static_cast<uint64_t>(last->start) + static_cast<uint64_t>(last->length) ==
                        static_cast<uint64_t>(run.start);
    if (joins) {
      last->length = static_cast<int64_t>(static_cast<uint64_t>(last->length) + static_cast<uint64_t>(run.length));
      return;
    }
  }
  AppendRun(run);
}
