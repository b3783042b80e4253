#include "raw/analysers/File3GPAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

BOOL File3GPAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  // Most sectors fail here; the brands are compared only after "ftyp".
  if (!EqualsNoCase(p + 4, "ftyp", 4)) return 0;
  for (const char* brand : {"ftyp3g2a", "ftyp3gp4", "ftyp3gp5", "ftypmmp4"}) {
    if (EqualsNoCase(p + 4, brand, 8)) {
      pInfo->SetTypeId(kType3GP);
      pInfo->SetSize(0);
      return 1;
    }
  }
  return 0;
}

BOOL File3GPAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  return CMP4BoxWalker().FindEnd(pInfo, pDevice);
}

// The first byte is a box size's high byte: any value.
void File3GPAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const { accepted.set(); }

IRawFileAnalyser* NewFile3GPAnalyser() { return new File3GPAnalyser(); }
