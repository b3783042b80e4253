/*
 * Matches an "ftyp" box of three accepted brands in the first sector, then leaves the length to
 * the box walk that FindEnd starts.
 */
#include "raw/analysers/FileMP4Analyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

BOOL FileMP4Analyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  if (!EqualsNoCase(p + 4, "ftyp", 4)) return 0;
  for (const char* brand : {"ftypisom", "ftypmp41", "ftypmp42"}) {
    if (EqualsNoCase(p + 4, brand, 8)) {
      pInfo->SetTypeId(kTypeMP4);
      pInfo->SetSize(0);
      return 1;
    }
  }
  return 0;
}

BOOL FileMP4Analyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  return CMP4BoxWalker().FindEnd(pInfo, pDevice);
}

// Bytes 0 to 3 go untested in MatchHeader, so no first byte may be ruled out; DeclareKey narrows
// at offset 4.
void FileMP4Analyser::DeclareFirstBytes(std::bitset<256>& accepted) const { accepted.set(); }

IRawFileAnalyser* NewFileMP4Analyser() { return new FileMP4Analyser(); }
