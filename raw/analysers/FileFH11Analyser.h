// FreeHand 11 documents, ended by their closing marker.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

// MatchHeader settles only the type and leaves the size at zero, so FindEnd has to run after it to
// look for the length.
class FileFH11Analyser : public IRawFileAnalyser {
 public:
  FileFH11Analyser() : IRawFileAnalyser(nvk::raw::kTypeFH11) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;

};

IRawFileAnalyser* NewFileFH11Analyser();
