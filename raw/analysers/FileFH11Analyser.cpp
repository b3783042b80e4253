/*
 * Matches two fixed parts of the first sector, then hands the search for the end to the shared
 * marker finder. The header match stores a size of zero because neither part tells the length.
 */
#include "raw/analysers/FileFH11Analyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

BOOL FileFH11Analyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  static constexpr uint8_t kHead[16] = {0x1C, 0x01, 0x00, 0x00, 0x02, 0x00, 0x04, 0x1C,
                                        0x01, 0x14, 0x00, 0x02, 0x00, 0x14, 0x1C, 0x01};
  if (std::memcmp(p, kHead, 16) != 0 || !Equals(p + 34, "11", 2)) return 0;
  pInfo->SetTypeId(kTypeFH11);
  pInfo->SetSize(0);
  return 1;
}

BOOL FileFH11Analyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  // The zero and the four FF bytes belong to the marker, so the word alone does not match. The
  // length 11 is passed explicitly because a zero byte stands inside.
  static constexpr uint8_t kMarker[11] = {'D', 'e', 'c', 'o', 'd', 'e', 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
  const CEndMarker marker(kMarker, 11, 0);
  return CEndMarkerFinder().FindEnd(pInfo, pDevice, &marker);
}

void FileFH11Analyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set(0x1C);
}

IRawFileAnalyser* NewFileFH11Analyser() { return new FileFH11Analyser(); }
