// Microsoft cabinet files; the header gives the length, the folders' data blocks confirm it.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileCABAnalyser : public IRawFileAnalyser {
 public:
  FileCABAnalyser() : IRawFileAnalyser(nvk::raw::kTypeCAB) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override {
    accepted.reset();
    accepted.set('M');
  }
};
