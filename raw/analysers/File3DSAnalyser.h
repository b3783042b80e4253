// 3D Studio meshes: the main chunk's length, when the editor chunk fits in it.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class File3DSAnalyser : public IRawFileAnalyser {
 public:
  File3DSAnalyser() : IRawFileAnalyser(nvk::raw::kType3DS) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;

  void DeclareFirstBytes(std::bitset<256>& accepted) const override;

};

IRawFileAnalyser* NewFile3DSAnalyser();
