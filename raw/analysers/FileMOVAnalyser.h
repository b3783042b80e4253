// QuickTime movies: any file-type box that no MP4 or 3GP analyser takes, sized by its atoms.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileMOVAnalyser : public IRawFileAnalyser {
 public:
  FileMOVAnalyser() : IRawFileAnalyser(nvk::raw::kTypeMOV) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  // "ftyp" at 4.
  void DeclareKey(uint32_t* offset, std::bitset<256>& accepted) const override {
    *offset = 4;
    accepted.set('f');
  }
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;

};

IRawFileAnalyser* NewFileMOVAnalyser();
