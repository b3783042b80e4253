// Photoshop documents (version 1); the length is summed from the sections and the image data.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class CRawBlockReader;

class FilePSDAnalyser : public IRawFileAnalyser {
 public:
  FilePSDAnalyser() : IRawFileAnalyser(nvk::raw::kTypePSD) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override {
    accepted.reset();
    accepted.set('8');
  }
};
