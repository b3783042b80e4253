// HTML pages stored as UTF-16 little-endian text, ended by their closing tag.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileUnicodeHTMAnalyser : public IRawFileAnalyser {
 public:
  // The farthest offset the closing tag is searched at.
  static constexpr uint64_t kSearchLimit = 0x100000;

  FileUnicodeHTMAnalyser() : IRawFileAnalyser(nvk::raw::kTypeHTM) {}
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};
