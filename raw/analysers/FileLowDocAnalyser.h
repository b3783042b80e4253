// Legacy Word documents (Word 2 and Word 6 to 95), measured by their header.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileLowDocAnalyser : public IRawFileAnalyser {
 public:
  FileLowDocAnalyser() : IRawFileAnalyser(nvk::raw::kTypeDOC) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};
