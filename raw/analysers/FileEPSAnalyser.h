// Encapsulated PostScript files with the DOS binary header, measured by that header.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileEPSAnalyser : public IRawFileAnalyser {
 public:
  FileEPSAnalyser() : IRawFileAnalyser(nvk::raw::kTypeEPS) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};
