// Standard MIDI files, sized by their track chunks.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

// MatchHeader sets the type and a size of 0; FindEnd, which needs the start already in pInfo,
// replaces that size with the walked length.
class FileMIDAnalyser : public IRawFileAnalyser {
 public:
  FileMIDAnalyser() : IRawFileAnalyser(nvk::raw::kTypeMID) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;

};

IRawFileAnalyser* NewFileMIDAnalyser();
