// TrueType fonts: the size is the table directory and its tables, each padded to 4 bytes.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileTTFAnalyser : public IRawFileAnalyser {
 public:
  FileTTFAnalyser() : IRawFileAnalyser(nvk::raw::kTypeTTF) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;

  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
  // The version's 01 at 1, rarer than its leading 00.
  void DeclareKey(uint32_t* offset, std::bitset<256>& accepted) const override {
    *offset = 1;
    accepted.set(0x01);
  }

};

IRawFileAnalyser* NewFileTTFAnalyser();
