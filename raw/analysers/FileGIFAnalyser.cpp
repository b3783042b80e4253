#include "raw/analysers/FileGIFAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

BOOL FileGIFAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (std::memcmp(p, "GIF87a", 6) != 0 && std::memcmp(p, "GIF89a", 6) != 0) return 0;
  pInfo->SetTypeId(kTypeGIF);
  return 1;
}

BOOL FileGIFAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  // Erased flash (0xFF) reads as an endless run of full sub-blocks: the walk gives up at the
  // size limit.
  const uint64_t limit = SizeLimit();
  uint8_t h[13];
  if (!ReadExact(reader, 0, h, sizeof h)) return 0;
  const bool v89 = h[4] == '9';
  uint64_t pos = 13;
  if ((h[10] & 0x80) != 0) pos += 3ull << ((h[10] & 7) + 1);
  auto byteAt = [&reader](uint64_t at, uint8_t* out) {
    const uint8_t* p = reader.GetAt(at);
    if (p == nullptr) return false;
    *out = *p;
    return true;
  };
  uint8_t b = 0;
  if (!byteAt(pos, &b)) return 0;
  for (;;) {
    if (pos > limit) return 0;
    if (b == 0x3B) break;
    // Extensions: introducer, label, sub-blocks, terminator.
    while (b == 0x21) {
      pos += 2;
      if (!byteAt(pos, &b)) return 0;
      while (b != 0) {
        pos += uint64_t{b} + 1;
        if (pos > limit) return 0;
        if (!byteAt(pos, &b)) return 0;
      }
      pos += 1;
      if (!byteAt(pos, &b)) return 0;
    }
    // Resynchronise on the next image descriptor.
    uint64_t j = 0;
    while (b != 0x2C) {
      if (v89 && b == 0x21) {
        uint8_t skip = 0;
        if (!byteAt(pos + j + 2, &skip)) return 0;
        pos += skip;
      }
      if (j >= 1024) return 0;
      ++j;
      uint8_t two[2] = {0, 0xFF};
      if (ReadUpTo(reader, pos + j, two, 2) < 1) return 0;
      b = two[0];
      if (two[0] == 0x3B && two[1] == 0x00) break;
    }
    pos += j;
    if (pos > limit) return 0;
    if (b != 0x2C) continue;
    // Image descriptor: separator, left, top, width, height, packed byte.
    uint8_t d[10];
    if (!ReadExact(reader, pos, d, sizeof d)) return 0;
    pos += 10;
    if ((d[9] & 0x80) != 0) pos += 3ull << ((d[9] & 7) + 1);
    pos += 1;  // LZW minimum code size
    bool ended = byteAt(pos, &b);
    while (ended && b != 0) {
      pos += uint64_t{b} + 1;
      if (pos > limit) return 0;
      ended = byteAt(pos, &b);
    }
    pos += 1;
    if (!byteAt(pos, &b)) break;
  }
  pInfo->SetSize(pos + 1);
  return 1;
}
