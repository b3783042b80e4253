// Enhanced metafiles; the header gives the length. The signature stands at byte 40, so every first byte is accepted.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class CRawBlockReader;

class FileEMFAnalyser : public IRawFileAnalyser {
 public:
  FileEMFAnalyser() : IRawFileAnalyser(nvk::raw::kTypeEMF) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;

  void DeclareFirstBytes(std::bitset<256>& accepted) const override {
    accepted.reset();
    accepted.set();
  }
  // The signature " EMF" at 40: its "F" at 43, rarer in text than the space.
  void DeclareKey(uint32_t* offset, std::bitset<256>& accepted) const override {
    *offset = 43;
    accepted.set('F');
  }
};
