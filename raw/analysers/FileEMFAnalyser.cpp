/*
 * Takes both the type and the length from one sector, so no search for the end is needed.
 */
#include "raw/analysers/FileEMFAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

BOOL FileEMFAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  const nvk::ByteReader sector = MatchedSector(p);
  // A length of zero is refused.
  if (sector.U32(40) != 0x464D4520 || sector.U16(58) != 0 || sector.U32(48) == 0) return 0;
  pInfo->SetTypeId(kTypeEMF);
  pInfo->SetSize(sector.U32(48));
  return 1;
}
