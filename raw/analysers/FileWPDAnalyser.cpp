/*
 * Tells three related formats apart by two four-byte groups that follow a shared signature in the
 * first sector, and takes the size from a header field without reading further.
 */
#include "raw/analysers/FileWPDAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/DocumentReads.h"

using namespace nvk::raw::doc;
using enum nvk::raw::FileTypeId;

BOOL FileWPDAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  const nvk::ByteReader sector = MatchedSector(pSector);
  struct Variant {
    uint8_t at8[4];
    uint8_t at14[4];
    uint32_t type;
  };
  static constexpr Variant kVariants[] = {
      {{0x01, 0x0A, 0x02, 0x01}, {0x00, 0x02, 0x05, 0x00}, kTypeWPD},
      {{0x01, 0x16, 0x02, 0x00}, {0x00, 0x00, 0x03, 0x00}, kTypeWPG},
      {{0x0F, 0x0F, 0x01, 0x00}, {0x00, 0x00, 0x03, 0x00}, kTypeSHW},
  };
  if (std::memcmp(pSector, "\xFFWPC", 4) != 0) return 0;
  for (const Variant& v : kVariants) {
    // Bytes 12 and 13 lie between the groups and are not compared. Both groups must match the same
    // row, or the sector is refused.
    if (std::memcmp(pSector + 8, v.at8, 4) == 0 && std::memcmp(pSector + 14, v.at14, 4) == 0) {
      pInfo->SetTypeId(v.type);
      pInfo->SetSize(ClipToLimit(sector.U32(20)));
      return 1;
    }
  }
  return 0;
}

void FileWPDAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const { AcceptOnly(accepted, {0xFF}); }
