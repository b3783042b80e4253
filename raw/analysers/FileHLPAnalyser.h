// Windows help files, sized by their header.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

// MatchHeader sets the final length itself, clipped to the limit, so the class declares no end
// search of its own.
class FileHLPAnalyser : public IRawFileAnalyser {
 public:
  FileHLPAnalyser() : IRawFileAnalyser(nvk::raw::kTypeHLP) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};
