// AutoCAD drawings AC1009 to AC1021; the length comes from the section locators (R13 to R15) or
// from the second copy of the file header (R2004, R2007). AC1009 drawings get no length.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class CRawBlockReader;

class FileDWGAnalyser : public IRawFileAnalyser {
 public:
  FileDWGAnalyser() : IRawFileAnalyser(nvk::raw::kTypeDWG) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
 private:
  BOOL FindEndR13(CRawFileInfo* pInfo, CRawBlockReader& reader);
  BOOL FindEndR2004(CRawFileInfo* pInfo, CRawBlockReader& reader);
  BOOL FindEndR2007(CRawFileInfo* pInfo, CRawBlockReader& reader);
};

IRawFileAnalyser* NewFileDWGAnalyser();
