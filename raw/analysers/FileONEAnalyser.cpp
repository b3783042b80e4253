/*
 * Recognises a section by its 16-byte GUID and sizes it from the first sector alone, with no
 * FindEnd of its own.
 */
#include "raw/analysers/FileONEAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/DocumentReads.h"

using namespace nvk::raw::doc;
using enum nvk::raw::FileTypeId;

namespace {

constexpr uint64_t kOneDefaultSize = 0x300000;
constexpr uint64_t kOneMaxField = 0x40000000;

}  // namespace

BOOL FileONEAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  const nvk::ByteReader sector = MatchedSector(pSector);
  static constexpr uint8_t kSectionGuid[16] = {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D,
                                               0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};
  if (std::memcmp(pSector, kSectionGuid, 16) != 0) return 0;
  const uint64_t n = sector.U32(196);
  pInfo->SetTypeId(kTypeONE);
  // A field of 0 or above 0x40000000 gives the default: 0x5000 yields 20,480 bytes, 0 yields
  // 3,145,728, each before clipping.
  pInfo->SetSize(ClipToLimit(n >= 1 && n <= kOneMaxField ? n : kOneDefaultSize));
  return 1;
}

void FileONEAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  // Must equal kSectionGuid's first byte; change both together.
  accepted.set(0xE4);
}
