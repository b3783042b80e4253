#include "raw/analysers/FileBMPAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

BOOL FileBMPAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (Le16(p) != 0x4D42 || Le16(p + 6) != 0 || Le16(p + 8) != 0) return 0;
  pInfo->SetTypeId(kTypeBMP);
  const uint32_t info = Le32(p + 14);
  if (info == 40 || info == 124) {
    pInfo->SetSize(Le32(p + 2));
    return pInfo->GetSize() != 0 ? 1 : 0;
  }
  pInfo->SetSize(0);
  return 0;
}
