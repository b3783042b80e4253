/*
 * Recognises a metafile from its first sector alone and takes its size from a word count in the
 * header, so no further reads are made here.
 */
#include "raw/analysers/FileWMFAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

namespace {

constexpr uint8_t kPlainHead[4] = {0x01, 0x00, 0x09, 0x00};
constexpr uint8_t kPlaceableHead[6] = {0xD7, 0xCD, 0xC6, 0x9A, 0x00, 0x00};

}  // namespace

BOOL FileWMFAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  const nvk::ByteReader sector = MatchedSector(p);
  uint64_t size = 0;
  if (std::memcmp(p, kPlainHead, 4) == 0) {
    if (sector.U16(16) != 0) return 0;
    // Widened before doubling, since a large 32-bit word count would otherwise wrap.
    size = uint64_t{sector.U32(6)} * 2;
  } else if (std::memcmp(p, kPlaceableHead, 6) == 0) {
    uint16_t sum = 0;
    // The ten words before offset 20 must XOR to the word stored there, which weeds out chance
    // matches of the six-byte start.
    for (int i = 0; i < 10; ++i) sum ^= sector.U16(2 * i);
    if (sum != sector.U16(20) || sector.U16(4) != 0 || sector.U32(16) != 0 ||
        sector.U32(22) != 0x00090001 || sector.U16(38) != 0) {
      return 0;
    }
    // The count leaves out the 22-byte placeable header: 100 words give 200 + 22 = 222 bytes.
    size = uint64_t{sector.U32(28)} * 2 + 22;
  } else {
    return 0;
  }
  // A metafile of no words is no file at all.
  if (size == 0) return 0;
  pInfo->SetTypeId(kTypeWMF);
  pInfo->SetSize(CapToLimit(size));
  return 1;
}

void FileWMFAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set(0x01);
  accepted.set(0xD7);
}

IRawFileAnalyser* NewFileWMFAnalyser() { return new FileWMFAnalyser(); }
