// POSIX "ustar" tar archives (GNU, ustar and pax).
#pragma once

#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

// Its magic stands at byte 257, so every first byte is accepted.
class FileTARAnalyser : public IRawFileAnalyser {
 public:
  FileTARAnalyser() : IRawFileAnalyser(nvk::raw::kTypeTAR) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  // "ustar" at 257.
  void DeclareKey(uint32_t* offset, std::bitset<256>& accepted) const override {
    *offset = 257;
    accepted.set('u');
  }
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
};

// A ustar member header: the magic at 257 and a checksum that adds up.
bool IsTarMemberHeader(const uint8_t* header);

// The 11 octal digits of a 12-character size field (any other character counts 0), in 64 bits.
uint64_t ParseTarOctal(const uint8_t* field);
