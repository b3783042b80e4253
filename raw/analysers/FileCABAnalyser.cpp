#include "raw/analysers/FileCABAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

BOOL FileCABAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  const nvk::ByteReader sector = MatchedSector(p);
  if (std::memcmp(p, "MSCF", 4) != 0) return 0;
  pInfo->SetTypeId(kTypeCAB);
  if (sector.U32(4) == 0 && sector.U32(12) == 0 && sector.U32(20) == 0 &&
      sector.U16(24) == 0x0103 && sector.U32(8) != 0) {
    pInfo->SetSize(sector.U32(8));
    return 1;
  }
  pInfo->SetSize(0);
  return 0;
}
