// The test by which carved hits inside clusters that a partition's files use are left out.
#pragma once

#include <cstdint>

#include "model/Types.h"

class IIsClusterUsed {
 public:
  virtual ~IIsClusterUsed() = default;
  // Non-zero when the sector lies in a used cluster (or outside the cluster area).
  virtual BOOL IsClusterUsed(uint64_t u64Sector) = 0;
};
