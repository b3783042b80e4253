// Outlook personal folders, measured by their headers.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

// MatchHeader sets both type and size from the sector it is given, so the class overrides no end
// search.
class FilePSTAnalyser : public IRawFileAnalyser {
 public:
  FilePSTAnalyser() : IRawFileAnalyser(nvk::raw::kTypePST) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};
