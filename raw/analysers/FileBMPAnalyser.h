// Windows bitmaps with a 40- or 124-byte information header; the header gives the length.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class CRawBlockReader;

class FileBMPAnalyser : public IRawFileAnalyser {
 public:
  FileBMPAnalyser() : IRawFileAnalyser(nvk::raw::kTypeBMP) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;

  void DeclareFirstBytes(std::bitset<256>& accepted) const override {
    accepted.reset();
    accepted.set('B');
  }
};
