// gzip streams: the members that follow one another, each inflated to its trailer.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"

class FileGZAnalyser : public IRawFileAnalyser {
 public:
  FileGZAnalyser() : IRawFileAnalyser(29) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;

};

IRawFileAnalyser* NewFileGZAnalyser();
