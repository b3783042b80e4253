// The carving switch (the scan options' bScanRaw) set for a scope and put back as it was when the
// scope ends, so that no test's carving depends on the test before it.
#pragma once

#include <cstdint>

#include "model/scan/ScanOptions.h"

struct ScanRawScope {
  explicit ScanRawScope(uint32_t v) : old(GetScanOptions()->bScanRaw.load()) {
    GetScanOptions()->bScanRaw = v;
  }
  ~ScanRawScope() { GetScanOptions()->bScanRaw = old; }
  ScanRawScope(const ScanRawScope&) = delete;
  ScanRawScope& operator=(const ScanRawScope&) = delete;
  uint32_t old;
};
