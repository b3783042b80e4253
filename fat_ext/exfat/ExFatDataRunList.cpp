#include "fat_ext/exfat/ExFatDataRunList.h"

void CExFatDataRunList::AddRun(const CDataRun& run) {
  CDataRun* last = LastRun();
  if (last != nullptr && last->length >= 0 &&
      static_cast<uint64_t>(last->start) + static_cast<uint64_t>(last->length) ==
          static_cast<uint64_t>(run.start)) {
    last->length = static_cast<int64_t>(static_cast<uint64_t>(last->length) +
                                        static_cast<uint64_t>(run.length));
    return;
  }
  AppendRun(run);
}
