/*
 * Recognises three four-byte signatures at the start of a sector and takes the size from header
 * fields, without reading the device.
 */
#include "raw/analysers/FileLowDocAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/DocumentReads.h"
#include "raw/analysers/FileOLEAnalyser.h"

using namespace nvk::raw::doc;
using enum nvk::raw::FileTypeId;

BOOL FileLowDocAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  const nvk::ByteReader sector = MatchedSector(pSector);
  static constexpr uint8_t kWord6[4] = {0xDB, 0xA5, 0x2D, 0x00};
  static constexpr uint8_t kWord2[4] = {0x94, 0xA6, 0x2E, 0x00};
  uint64_t size = 0;
  if (std::memcmp(pSector, kWord6, 4) == 0 || std::memcmp(pSector, kWord2, 4) == 0) {
    // Widened to 64 bits so the sum cannot wrap, then rounded up to whole 512-byte sectors: 1000
    // gives 1024.
    size = (static_cast<uint64_t>(sector.U32(0x124)) + sector.U16(0x128) + 511) & ~uint64_t{511};
  } else if (std::memcmp(pSector, FileOLEAnalyser::kSignature, 4) == 0) {
    // The estimate ends four sectors past the start of the directory's first sector: 10 gives 7680
    // bytes.
    size = (static_cast<uint64_t>(sector.U32(0x30)) + 5) * 512;
  } else {
    return 0;
  }
  pInfo->SetTypeId(kTypeDOC);
  pInfo->SetSize(ClipToLimit(size));
  return 1;
}

void FileLowDocAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set(0xDB);
  accepted.set(0x94);
  accepted.set(0xD0);
}
