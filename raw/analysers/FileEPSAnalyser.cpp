/*
 * Recognises the binary header by its magic and the two FF bytes at 28, then works out the length
 * from the offsets and lengths stored in it. What follows at 30 decides which of them count.
 */
#include "raw/analysers/FileEPSAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/DocumentReads.h"

using namespace nvk::raw::doc;
using enum nvk::raw::FileTypeId;

BOOL FileEPSAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  const nvk::ByteReader sector = MatchedSector(pSector);
  static constexpr uint8_t kMagic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
  if (std::memcmp(pSector, kMagic, 4) != 0) return 0;
  const uint8_t* c = pSector + 28;
  if (c[0] != 0xFF || c[1] != 0xFF) return 0;
  uint64_t size = 0;
  if ((c[2] == '%' && c[3] == '!') || (c[2] == 0 && c[3] == 0)) {
    size = static_cast<uint64_t>(sector.U32(12)) + sector.U32(16) + sector.U32(20) + sector.U32(24);
  } else if (FoldAscii(c[2]) == 'i' && FoldAscii(c[3]) == 'i') {
    // A preview opening with "II" comes before the PostScript, so that section ends the file:
    // offset 5000 and length 2000 give 7000.
    size = static_cast<uint64_t>(sector.U32(4)) + sector.U32(8);
  } else {
    return 0;
  }
  pInfo->SetTypeId(kTypeEPS);
  pInfo->SetSize(ClipToLimit(size));
  return 1;
}

void FileEPSAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set(0xC5);
}
