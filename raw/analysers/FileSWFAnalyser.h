// Shockwave Flash, plain or compressed: the header's file length.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

// Splits the work in two: MatchHeader accepts FWS or CWS with a nonzero length but leaves the size
// 0, and FindEnd rereads the header to set and check it.
class FileSWFAnalyser : public IRawFileAnalyser {
 public:
  FileSWFAnalyser() : IRawFileAnalyser(nvk::raw::kTypeSWF) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;

  void DeclareFirstBytes(std::bitset<256>& accepted) const override;

};

IRawFileAnalyser* NewFileSWFAnalyser();
