/*
 * Accepts a page by its opening tag or document type, in either case of letters, and leaves the
 * length to a search for the closing tag.
 */
#include "raw/analysers/FileHTMAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

BOOL FileHTMAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  bool found = EqualsNoCase(p, "<HTML>", 6) || EqualsNoCase(p, "<!DOCTYPE HTML", 14);
  // Only a sector that opens with "<!", such as one starting with a comment, is searched for a
  // later tag. Other text that merely mentions the tag further on is not taken.
  if (!found && p[0] == '<' && p[1] == '!') {
    // The tag may start at offsets 0 to 504, so that it ends within the sector's 512 bytes.
    for (size_t at = 0; at <= 504 && !found; ++at) found = EqualsNoCase(p + at, "<HTML>", 6);
  }
  if (!found) return 0;
  pInfo->SetTypeId(kTypeHTM);
  pInfo->SetSize(0);
  return 1;
}

BOOL FileHTMAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  const CEndMarker marker("</HTML>", 7, 0x100000);
  return CEndMarkerFinder().FindEnd(pInfo, pDevice, &marker);
}

void FileHTMAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set('<');
}

IRawFileAnalyser* NewFileHTMAnalyser() { return new FileHTMAnalyser(); }
