// MP4 files of the brands isom, mp41 and mp42, sized by the top-level box walk.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileMP4Analyser : public IRawFileAnalyser {
 public:
  FileMP4Analyser() : IRawFileAnalyser(nvk::raw::kTypeMP4) {}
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

IRawFileAnalyser* NewFileMP4Analyser();
