// HTML in a single-byte encoding, ended by its closing tag.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileHTMAnalyser : public IRawFileAnalyser {
 public:
  FileHTMAnalyser() : IRawFileAnalyser(nvk::raw::kTypeHTM) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
  // The byte after the "<": "<HTML>", "<!DOCTYPE" and the searched "<!" forms.
  void DeclareKey(uint32_t* offset, std::bitset<256>& accepted) const override {
    *offset = 1;
    accepted.set('H');
    accepted.set('h');
    accepted.set('!');
  }

};

IRawFileAnalyser* NewFileHTMAnalyser();
