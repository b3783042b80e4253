// exFAT run list (kind 5): runs in clusters counted from cluster 2.
#pragma once

#include "model/nodes/DataRun.h"

class CExFatDataRunList : public IDataRunList {
 public:
  // Lengthens the last run when its length is not negative and it ends where the new one
  // starts (a stretch of unknown place joins only the one before it of unknown place);
  // otherwise appends a copy.
  void AddRun(const CDataRun& run);
  uint32_t GetKind() override { return kRunListExFat; }
};
