// PNG images; the length is the end of the IEND chunk.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class CRawBlockReader;

class FilePNGAnalyser : public IRawFileAnalyser {
 public:
  FilePNGAnalyser() : IRawFileAnalyser(nvk::raw::kTypePNG) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override {
    accepted.reset();
    accepted.set(0x89);
  }
};
