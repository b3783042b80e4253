// Compiled help files, measured by their headers.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

// Settles both type and length in the header match, so it overrides no end search; only sectors
// starting with 'I' qualify.
class FileCHMAnalyser : public IRawFileAnalyser {
 public:
  FileCHMAnalyser() : IRawFileAnalyser(nvk::raw::kTypeCHM) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};
