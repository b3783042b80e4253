// Database-like and help documents: OneNote sections and Money files (sizes from or fixed by
// the header), Access databases (ended by their first empty page) and Windows help files
// (size from the header).
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"

class FileONEAnalyser : public IRawFileAnalyser {
 public:
  FileONEAnalyser() : IRawFileAnalyser(45) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};

class FileMNYAnalyser : public IRawFileAnalyser {
 public:
  FileMNYAnalyser() : IRawFileAnalyser(38) {}
  // Its signature does not start at the first byte: every sector is offered.
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
};

class FileMDBAnalyser : public IRawFileAnalyser {
 public:
  // The farthest the page walk goes.
  static constexpr uint64_t kWalkLimit = 0x6400000;

  FileMDBAnalyser() : IRawFileAnalyser(37) {}
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};

class FileHLPAnalyser : public IRawFileAnalyser {
 public:
  FileHLPAnalyser() : IRawFileAnalyser(30) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};
