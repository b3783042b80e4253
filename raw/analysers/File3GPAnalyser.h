// 3GPP files of four brands, sized by the top-level box walk.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class File3GPAnalyser : public IRawFileAnalyser {
 public:
  File3GPAnalyser() : IRawFileAnalyser(nvk::raw::kType3GP) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  // "ftyp" at 4, in either case.
  void DeclareKey(uint32_t* offset, std::bitset<256>& accepted) const override {
    *offset = 4;
    accepted.set('f');
    accepted.set('F');
  }
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;

};

IRawFileAnalyser* NewFile3GPAnalyser();
