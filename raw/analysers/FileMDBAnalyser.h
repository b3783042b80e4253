// Access databases, ended by their first empty page.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"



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
