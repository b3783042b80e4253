// Sun/NeXT audio: data offset plus data size, unless the size is unknown.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileAUAnalyser : public IRawFileAnalyser {
 public:
  FileAUAnalyser() : IRawFileAnalyser(nvk::raw::kTypeAU) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;

  void DeclareFirstBytes(std::bitset<256>& accepted) const override;

};

IRawFileAnalyser* NewFileAUAnalyser();
