/*
 * Recognises compiled help files by fixed header fields and takes their length from the 64-bit
 * value at 104, without an end search.
 */
#include "raw/analysers/FileCHMAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/DocumentReads.h"

using namespace nvk::raw::doc;
using enum nvk::raw::FileTypeId;

BOOL FileCHMAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  const nvk::ByteReader sector = MatchedSector(pSector);
  // The GUIDs at 24 and 40 differ only in their first byte, 0x10 or 0x11, so one tail serves both.
  static constexpr uint8_t kGuidTail[15] = {0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11, 0x9E,
                                            0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
  // The header length must be 96, because the fields checked below sit at fixed offsets from there
  // on.
  if (std::memcmp(pSector, "ITSF", 4) != 0 || sector.U32(8) != 96) return 0;
  if (pSector[24] != 0x10 || std::memcmp(pSector + 25, kGuidTail, 15) != 0) return 0;
  if (pSector[40] != 0x11 || std::memcmp(pSector + 41, kGuidTail, 15) != 0) return 0;
  if (sector.U32(96) != 0x1FE || sector.U32(100) != 0 || sector.U32(112) != 0 ||
      sector.U32(116) != 0) {
    return 0;
  }
  pInfo->SetTypeId(kTypeCHM);
  pInfo->SetSize(ClipToLimit(sector.U64(104)));
  return 1;
}

void FileCHMAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const { AcceptOnly(accepted, {'I'}); }
