// Corel Photo-Paint images (versions 7 to 9).
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

// Splits the work in two: the header match settles the type from the first sector and leaves the
// size at 0, then the end search follows offsets through the file.
class CRawBlockReader;

class FileCPTAnalyser : public IRawFileAnalyser {
 public:
  FileCPTAnalyser() : IRawFileAnalyser(nvk::raw::kTypeCPT) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override {
    accepted.reset();
    accepted.set('C');
  }
};
