/*
 * Recognises a TrueType font from its first sector and sums its length from the table directory
 * there, so MatchHeader sets both type and size without reading the tables themselves.
 */
#include "raw/analysers/FileTTFAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

namespace {

// Compared over exactly four bytes, so a shorter tag needs its trailing blank, as "cvt " has.
const char* const kKnownTags[] = {"DSIG", "cmap", "glyf", "head", "hhea", "hmtx", "loca", "maxp", "name",
                                  "post", "OS/2", "cvt ", "EBDT", "EBLC", "EBSC", "fpgm", "gasp", "hdmx",
                                  "kern", "LTSH", "prep", "PCLT", "VDMX", "vhea", "vmtx"};

bool IsKnownTag(const uint8_t* tag) {
  for (const char* known : kKnownTags) {
    if (Equals(tag, known, 4)) return true;
  }
  return false;
}

}  // namespace

BOOL FileTTFAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  const nvk::ByteReader sector = MatchedSector(p);
  static constexpr uint8_t kVersion[4] = {0x00, 0x01, 0x00, 0x00};
  if (std::memcmp(p, kVersion, 4) != 0) return 0;
  const uint32_t tables = sector.U16BE(4);
  // The directory must lie within the sector: 12 + 16 x 31 = 508 bytes.
  if (tables < 1 || tables > 31) return 0;
  // 31 tables of at most 2^32 bytes each: no 64-bit sum can wrap.
  uint64_t size = 12 + 16 * uint64_t{tables};
  uint32_t known = 0;
  for (uint32_t i = 0; i < tables; ++i) {
    const uint8_t* record = p + 12 + 16 * i;
    // Adds the record's length field rounded up to 4 bytes, so 5 counts as 8; the record's offset
    // is not used.
    size += (uint64_t{sector.U32BE(12 + 16 * uint64_t{i} + 12)} + 3) & ~uint64_t{3};
    if (IsKnownTag(record)) ++known;
  }
  // At least half the tags must be known, since the four version bytes alone are weak evidence: 3
  // of 6 pass, 2 of 5 fail.
  if (known * 2 < tables) return 0;
  pInfo->SetTypeId(kTypeTTF);
  pInfo->SetSize(CapToLimit(size));
  return 1;
}

void FileTTFAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  // Must agree with the first byte of kVersion.
  accepted.set(0x00);
}

IRawFileAnalyser* NewFileTTFAnalyser() { return new FileTTFAnalyser(); }
