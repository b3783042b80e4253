// Advanced Systems Format: the header, data and simple index objects added up.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileASFAnalyser : public IRawFileAnalyser {
 public:
  FileASFAnalyser() : IRawFileAnalyser(nvk::raw::kTypeASF) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;

};

IRawFileAnalyser* NewFileASFAnalyser();
