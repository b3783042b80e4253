#include "raw/analysers/FileICOAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

BOOL FileICOAnalyser::CheckDirEntry(const uint8_t* e) {
  return (e[3] == 0 && Le16(e + 6) <= 256 && Le32(e + 8) <= 0xA00000 && Le32(e + 12) <= 0xA00000) ? 1 : 0;
}

BOOL FileICOAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (std::memcmp(p, "\0\0\1\0", 4) != 0 && std::memcmp(p, "\0\0\2\0", 4) != 0) return 0;
  const uint16_t type = Le16(p + 2);
  const uint16_t count = Le16(p + 4);
  if ((type != 1 && type != 2) || count < 1 || count > 16) return 0;
  uint64_t size = 6;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* e = p + 6 + 16 * i;
    if (!CheckDirEntry(e)) return 0;
    size += uint64_t{Le32(e + 8)} + 16;
  }
  pInfo->SetTypeId(type == 1 ? kTypeICO : kTypeCUR);
  if (size > 0x100000) return 0;
  pInfo->SetSize(size);
  return 1;
}
