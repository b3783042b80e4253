/*
 * Recognises the header and takes the file's size from it in the same step, at an offset chosen by
 * byte 10.
 */
#include "raw/analysers/FilePSTAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/DocumentReads.h"

using namespace nvk::raw::doc;
using enum nvk::raw::FileTypeId;

BOOL FilePSTAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  const nvk::ByteReader sector = MatchedSector(pSector);
  if (std::memcmp(pSector, "!BDN", 4) != 0) return 0;
  // Stays at 1 MiB when byte 10 is neither 14 nor 23.
  uint64_t size = 0x100000;
  if (pSector[10] == 14) {
    size = sector.U32(0xA8);
  } else if (pSector[10] == 23) {
    size = sector.U32(0xB8);
  }
  pInfo->SetTypeId(kTypePST);
  pInfo->SetSize(ClipToLimit(size));
  return 1;
}

void FilePSTAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const { AcceptOnly(accepted, {'!'}); }
