#include "raw/analysers/FileCABAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

BOOL FileCABAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (std::memcmp(p, "MSCF", 4) != 0) return 0;
  pInfo->SetTypeId(kTypeCAB);
  if (Le32(p + 4) == 0 && Le32(p + 12) == 0 && Le32(p + 20) == 0 && Le16(p + 24) == 0x0103 && Le32(p + 8) != 0) {
    pInfo->SetSize(Le32(p + 8));
    return 1;
  }
  pInfo->SetSize(0);
  return 0;
}
