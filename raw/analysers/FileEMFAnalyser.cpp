#include "raw/analysers/FileEMFAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

BOOL FileEMFAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (Le32(p + 40) != 0x464D4520 || Le16(p + 58) != 0 || Le32(p + 48) == 0) return 0;
  pInfo->SetTypeId(kTypeEMF);
  pInfo->SetSize(Le32(p + 48));
  return 1;
}
