/*
 * Recognises ".snd" audio and adds two big-endian header fields to get its length, so a match
 * needs only the first sector.
 */
#include "raw/analysers/FileAUAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

BOOL FileAUAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  const nvk::ByteReader sector = MatchedSector(p);
  if (!Equals(p, ".snd", 4)) return 0;
  pInfo->SetTypeId(kTypeAU);
  const uint32_t dataOffset = sector.U32BE(4);
  const uint32_t dataSize = sector.U32BE(8);
  // A header refused here keeps its type ID, with size 0.
  if (dataOffset < 24 || dataSize == 0xFFFFFFFF) {
    pInfo->SetSize(0);
    return 0;
  }
  // Widening first keeps the sum from wrapping: 24 + 0xFFFFFFF0 would give 8 in 32 bits.
  pInfo->SetSize(CapToLimit(uint64_t{dataOffset} + dataSize));
  return 1;
}

void FileAUAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set('.');
}

IRawFileAnalyser* NewFileAUAnalyser() { return new FileAUAnalyser(); }
