#include "raw/analysers/FileMNYAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/DocumentReads.h"

using namespace nvk::raw::doc;
using enum nvk::raw::FileTypeId;

namespace {

constexpr uint64_t kMoneySize = 0x100000;

}  // namespace

BOOL FileMNYAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  // Offered every sector: one byte settles almost all of them.
  if (pSector[4] != 'M' || std::memcmp(pSector + 4, "MSISAM Database", 15) != 0) return 0;
  pInfo->SetTypeId(kTypeMNY);
  pInfo->SetSize(ClipToLimit(kMoneySize));
  return 1;
}
