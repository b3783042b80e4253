// Database-like and help documents: OneNote sections and Money files (sizes from or fixed by
// the header), Access databases (ended by their first empty page) and Windows help files
// (size from the header).
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileONEAnalyser : public IRawFileAnalyser {
 public:
  FileONEAnalyser() : IRawFileAnalyser(nvk::raw::kTypeONE) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};

class FileMNYAnalyser : public IRawFileAnalyser {
 public:
  FileMNYAnalyser() : IRawFileAnalyser(nvk::raw::kTypeMNY) {}
  // Its signature does not start at the first byte: keyed on its "M" at 4.
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareKey(uint32_t* offset, std::bitset<256>& accepted) const override {
    *offset = 4;
    accepted.set('M');
  }
};

class FileMDBAnalyser : public IRawFileAnalyser {
 public:
  // The farthest the page walk goes.
  static constexpr uint64_t kWalkLimit = 0x6400000;

  FileMDBAnalyser() : IRawFileAnalyser(nvk::raw::kTypeMDB) {}
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
  // The lead 00 01 00 00: its 01 at 1.
  void DeclareKey(uint32_t* offset, std::bitset<256>& accepted) const override {
    *offset = 1;
    accepted.set(0x01);
  }
};

class FileHLPAnalyser : public IRawFileAnalyser {
 public:
  FileHLPAnalyser() : IRawFileAnalyser(nvk::raw::kTypeHLP) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};
