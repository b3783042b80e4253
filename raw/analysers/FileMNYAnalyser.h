// Microsoft Money files, of a fixed size.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileMNYAnalyser : public IRawFileAnalyser {
 public:
  FileMNYAnalyser() : IRawFileAnalyser(nvk::raw::kTypeMNY) {}
  // Its signature does not start at the first byte: keyed on its "M" at 4.
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareKey(uint32_t* offset, std::bitset<256>& accepted) const override {
    *offset = 4;
    accepted.set('M');
  }
};
