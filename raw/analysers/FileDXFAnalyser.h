// ASCII DXF drawings with CR LF lines, ended by the end-of-file group.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileDXFAnalyser : public IRawFileAnalyser {
 public:
  FileDXFAnalyser() : IRawFileAnalyser(nvk::raw::kTypeDXF) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
  // The "\r" at 3, rarer in text than the leading spaces.
  void DeclareKey(uint32_t* offset, std::bitset<256>& accepted) const override {
    *offset = 3;
    accepted.set('\r');
  }

};

IRawFileAnalyser* NewFileDXFAnalyser();
