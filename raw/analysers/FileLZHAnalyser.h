// LHA archives of the methods lh5 and lh0, sized by walking the member headers.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileLZHAnalyser : public IRawFileAnalyser {
 public:
  FileLZHAnalyser() : IRawFileAnalyser(nvk::raw::kTypeLZH) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  // The method's "-" at 2.
  void DeclareKey(uint32_t* offset, std::bitset<256>& accepted) const override {
    *offset = 2;
    accepted.set('-');
  }
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;

};

IRawFileAnalyser* NewFileLZHAnalyser();
