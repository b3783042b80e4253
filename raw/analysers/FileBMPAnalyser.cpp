/*
 * Recognises bitmaps by "BM" (0x4D42 read little-endian) and two zero words, then takes the length
 * straight from the header.
 */
#include "raw/analysers/FileBMPAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

BOOL FileBMPAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  const nvk::ByteReader sector = MatchedSector(p);
  if (sector.U16(0) != 0x4D42 || sector.U16(6) != 0 || sector.U16(8) != 0) return 0;
  pInfo->SetTypeId(kTypeBMP);
  const uint32_t info = sector.U32(14);
  // Any other information header size is refused, with the type already set.
  if (info == 40 || info == 124) {
    pInfo->SetSize(sector.U32(2));
    return pInfo->GetSize() != 0 ? 1 : 0;
  }
  pInfo->SetSize(0);
  return 0;
}
