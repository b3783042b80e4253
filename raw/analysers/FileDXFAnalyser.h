// ASCII DXF drawings with CR LF lines, ended by the end-of-file group.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"

class FileDXFAnalyser : public IRawFileAnalyser {
 public:
  FileDXFAnalyser() : IRawFileAnalyser(23) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;

};

IRawFileAnalyser* NewFileDXFAnalyser();
