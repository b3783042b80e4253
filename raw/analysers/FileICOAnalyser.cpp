#include "raw/analysers/FileICOAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

BOOL FileICOAnalyser::CheckDirEntry(const uint8_t* e) {
  const nvk::ByteReader entry(e, 16);
  return (entry.U8(3) == 0 && entry.U16(6) <= 256 && entry.U32(8) <= 0xA00000 &&
          entry.U32(12) <= 0xA00000)
             ? 1
             : 0;
}

BOOL FileICOAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  const nvk::ByteReader sector = MatchedSector(p);
  if (std::memcmp(p, "\0\0\1\0", 4) != 0 && std::memcmp(p, "\0\0\2\0", 4) != 0) return 0;
  const uint16_t type = sector.U16(2);
  const uint16_t count = sector.U16(4);
  if ((type != 1 && type != 2) || count < 1 || count > 16) return 0;
  uint64_t size = 6;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* e = p + 6 + 16 * i;
    if (!CheckDirEntry(e)) return 0;
    size += uint64_t{sector.U32(6 + 16 * uint64_t{i} + 8)} + 16;
  }
  pInfo->SetTypeId(type == 1 ? kTypeICO : kTypeCUR);
  if (size > 0x100000) return 0;
  pInfo->SetSize(size);
  return 1;
}
