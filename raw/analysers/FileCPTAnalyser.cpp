/*
 * Recognises three signatures and finds the length by following offsets stored in the file. The
 * header match leaves the size at 0; the end search then goes from the table at 316 to its last
 * entry and from there to the fields that give the end. A failed read anywhere on that path means
 * no end is found.
 */
#include "raw/analysers/FileCPTAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

BOOL FileCPTAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  const nvk::ByteReader sector = MatchedSector(p);
  if (std::memcmp(p, "CPT7FILE", 8) != 0 && std::memcmp(p, "CPT8FILE", 8) != 0 && std::memcmp(p, "CPT9FILE", 8) != 0)
    return 0;
  if (sector.U32(52) != 316) return 0;
  pInfo->SetTypeId(kTypeCPT);
  pInfo->SetSize(0);
  return 1;
}

BOOL FileCPTAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  // An exception thrown during the walk counts as no end found.
  try {
    CRawBlockReader reader(pDevice, pInfo->GetStart());
    // Offsets are signed arithmetic on u32 values: one that would go below the file's start
    // fails the walk.
    auto u32At = [&reader](int64_t at, uint64_t* out) {
      uint8_t v[4];
      if (at < 0 || !ReadExact(reader, static_cast<uint64_t>(at), v, 4)) return false;
      *out = nvk::ByteReader(v, sizeof v).U32(0);
      return true;
    };
    uint64_t a = 0;
    uint64_t c = 0;
    uint64_t d = 0;
    uint64_t unused = 0;
    // The value read at a is not used; the read only proves that the offset lies inside the data.
    if (!u32At(52, &a) || !u32At(static_cast<int64_t>(a), &unused) || !u32At(40, &c)) return 0;
    // Picks the last of c 8-byte entries starting at a: a = 316 and c = 3 give offset 332.
    if (!u32At(static_cast<int64_t>(a) + 8 * static_cast<int64_t>(c) - 8, &d)) return 0;
    uint64_t e = d + 60;
    uint64_t x = 0;
    uint64_t y = 0;
    if (!u32At(static_cast<int64_t>(d) + 32, &x)) return 0;
    // The x bytes are skipped only when the word at e repeats x.
    if (x != 0) {
      if (!u32At(static_cast<int64_t>(e), &y)) return 0;
      if (y == x) e = d + 60 + x;
    }
    uint64_t g = 0;
    uint64_t h = 0;
    if (!u32At(static_cast<int64_t>(e), &g) || !u32At(static_cast<int64_t>(e) + 4, &h)) return 0;
    // The end is d unless both g and h are set; then the two words just before g are added.
    uint64_t size = d;
    if (g != 0 && h != 0) {
      uint64_t s1 = 0;
      uint64_t s2 = 0;
      if (!u32At(static_cast<int64_t>(g) - 8, &s1) || !u32At(static_cast<int64_t>(g) - 4, &s2)) return 0;
      size = s1 + s2;
    }
    // An end past the size limit is not trusted.
    if (size > SizeLimit()) return 0;
    pInfo->SetSize(size);
    return 1;
  } catch (...) {
    return 0;
  }
}
