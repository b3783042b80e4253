// WordPerfect documents, graphics and presentations, measured by their headers.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileWPDAnalyser : public IRawFileAnalyser {
 public:
  FileWPDAnalyser() : IRawFileAnalyser(nvk::raw::kTypeWPD) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};
