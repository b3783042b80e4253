// TrueType fonts: the size is the table directory and its tables, each padded to 4 bytes.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"

class FileTTFAnalyser : public IRawFileAnalyser {
 public:
  FileTTFAnalyser() : IRawFileAnalyser(61) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;

  void DeclareFirstBytes(std::bitset<256>& accepted) const override;

};

IRawFileAnalyser* NewFileTTFAnalyser();
