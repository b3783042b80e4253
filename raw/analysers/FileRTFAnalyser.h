// Rich Text Format documents, ended by their balanced braces.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

// Ties RTF to the common analyser interface: the base is constructed with kTypeRTF, and the
// overrides match a header, find the end and narrow the first bytes.
class FileRTFAnalyser : public IRawFileAnalyser {
 public:
  FileRTFAnalyser() : IRawFileAnalyser(nvk::raw::kTypeRTF) {}
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};
