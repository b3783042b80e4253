#include "raw/analysers/FileUnicodeHTMAnalyser.h"

#include <algorithm>
#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/DocumentReads.h"

using namespace nvk::raw::doc;
using enum nvk::raw::FileTypeId;

namespace {

bool EqualsFoldedUtf16(const nvk::ByteReader& text, uint64_t at, const char* ascii) {
  for (size_t i = 0; ascii[i] != '\0'; ++i) {
    const uint16_t unit = text.U16(at + 2 * i);
    if (unit > 0x7F || FoldAscii(static_cast<uint8_t>(unit)) != FoldAscii(static_cast<uint8_t>(ascii[i]))) return false;
  }
  return true;
}

}  // namespace

BOOL FileUnicodeHTMAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  static constexpr uint8_t kStart[4] = {0xFF, 0xFE, 0x3C, 0x00};
  if (std::memcmp(pSector, kStart, 4) != 0) return 0;
  pInfo->SetTypeId(kTypeHTM);
  return 1;
}

void FileUnicodeHTMAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const { AcceptOnly(accepted, {0xFF}); }

BOOL FileUnicodeHTMAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr || pDevice == nullptr) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  uint8_t first[512];
  if (CopyBytes(reader, 0, first, sizeof first) != sizeof first) return 0;
  const nvk::ByteReader head(first, sizeof first);
  if (!EqualsFoldedUtf16(head, 2, "<HTML>") && head.U16(4) != '!') return 0;
  bool opened = false;
  for (size_t at = 2; at <= 498 && !opened; at += 2) opened = EqualsFoldedUtf16(head, at, "<HTML>");
  if (!opened) return 0;

  const uint64_t blockSize = reader.GetBlockSize();
  uint64_t offset = 14;
  bool ended = false;
  bool afterHigh = false;  // the last unit read opened a surrogate pair
  while (!ended && offset <= kSearchLimit) {
    size_t valid = 0;
    const uint8_t* p = reader.GetSpan(offset, &valid);
    if (p == nullptr || valid < 2) return 0;
    const nvk::ByteReader span(p, valid);
    // Offsets stay even and blocks are whole sectors, so no code unit crosses a block's edge.
    const size_t n = static_cast<size_t>(std::min<uint64_t>({valid, blockSize - offset % blockSize,
                                                               kSearchLimit - offset + 2})) & ~size_t{1};
    size_t i = 0;
    for (; i < n; i += 2) {
      const uint16_t unit = span.U16(i);
      // The text is UTF-16 as far as its surrogates pair up: a high one then a low one. Other
      // bytes (a sector of random data after the first) break a pair within a few dozen units.
      const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
      if (low != afterHigh) {
        ended = true;
        break;
      }
      afterHigh = unit >= 0xD800 && unit <= 0xDBFF;
      if (unit == '<') break;
      if (unit == 0 || unit == 0xFEFF || unit >= 0xFFFF) {
        ended = true;
        break;
      }
    }
    offset += i;
    if (ended || i == n) continue;
    uint8_t tag[14];
    if (CopyBytes(reader, offset, tag, sizeof tag) == sizeof tag &&
        EqualsFoldedUtf16(nvk::ByteReader(tag, sizeof tag), 0, "</HTML>")) {
      offset += 16;
      break;
    }
    offset += 2;
  }
  pInfo->SetSize(ClipToLimit(offset));
  return 1;
}
