// GIF87a and GIF89a images; the length is found by walking the blocks to the trailer.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class CRawBlockReader;

class FileGIFAnalyser : public IRawFileAnalyser {
 public:
  FileGIFAnalyser() : IRawFileAnalyser(nvk::raw::kTypeGIF) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override {
    accepted.reset();
    accepted.set('G');
  }
};
