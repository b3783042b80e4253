// RAR archives of the block format of RAR 1.5 to 4.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileRARAnalyser : public IRawFileAnalyser {
 public:
  FileRARAnalyser() : IRawFileAnalyser(nvk::raw::kTypeRAR) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override {
    accepted.reset();
    accepted.set('R');
  }
};

// `available` is how many bytes of the block the caller holds at p.
BOOL RarBlockIsValid(const uint8_t* p, int32_t available);
// The block's length split into low and high 32 bits (sums in 64 bits).
BOOL RarBlockLength(const uint8_t* p, int32_t available, uint32_t* low, uint32_t* high);
