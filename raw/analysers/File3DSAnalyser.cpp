#include "raw/analysers/File3DSAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

BOOL File3DSAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  const nvk::ByteReader sector = MatchedSector(p);
  if (sector.U16(0) != 0x4D4D || sector.U16(16) != 0x3D3D) return 0;
  pInfo->SetTypeId(kType3DS);
  const uint32_t mainLength = sector.U32(2);
  if (sector.U32(18) > mainLength || mainLength == 0) return 0;
  pInfo->SetSize(CapToLimit(mainLength));
  return 1;
}

void File3DSAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set(0x4D);
}

IRawFileAnalyser* NewFile3DSAnalyser() { return new File3DSAnalyser(); }
