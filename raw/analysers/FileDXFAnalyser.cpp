/*
 * Recognises a drawing by its exact first 27 bytes, then leaves the length to a search for the
 * closing group, since nothing in that head tells it.
 */
#include "raw/analysers/FileDXFAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

BOOL FileDXFAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  static constexpr char kHead[] = "  0\r\nSECTION\r\n  2\r\nHEADER\r\n";
  static_assert(sizeof(kHead) - 1 == 27);
  // The CR bytes are part of the comparison, so a drawing with bare LF line ends is refused.
  if (!Equals(p, kHead, 27)) return 0;
  pInfo->SetTypeId(kTypeDXF);
  pInfo->SetSize(0);
  return 1;
}

BOOL FileDXFAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  const CEndMarker marker("EOF\r\n", 5, 0);
  return CEndMarkerFinder().FindEnd(pInfo, pDevice, &marker);
}

void FileDXFAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set(' ');
}

IRawFileAnalyser* NewFileDXFAnalyser() { return new FileDXFAnalyser(); }
