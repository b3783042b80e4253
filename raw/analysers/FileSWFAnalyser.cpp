#include "raw/analysers/FileSWFAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

BOOL FileSWFAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  const nvk::ByteReader sector = MatchedSector(p);
  if (!Equals(p, "FWS", 3) && !Equals(p, "CWS", 3)) return 0;
  // For a compressed movie this is the length after decompression, which is what is carved.
  const uint32_t length = sector.U32(4);
  pInfo->SetTypeId(length >= 0x6400000 ? kTypeMPG : kTypeSWF);
  pInfo->SetSize(CapToLimit(length));
  return 1;
}

void FileSWFAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set('F');
  accepted.set('C');
}

IRawFileAnalyser* NewFileSWFAnalyser() { return new FileSWFAnalyser(); }
