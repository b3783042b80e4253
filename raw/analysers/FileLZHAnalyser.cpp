#include "raw/analysers/FileLZHAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

namespace {

bool IsTakenMethod(const uint8_t* method) { return Equals(method, "-lh5-", 5) || Equals(method, "-lh0-", 5); }

// The smallest level-2 header (its fixed fields and the end of the extended headers).
constexpr uint64_t kMinLevel2Header = 26;

}  // namespace

BOOL FileLZHAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  if (p[2] != '-' || !IsTakenMethod(p + 2)) return 0;
  pInfo->SetTypeId(kTypeLZH);
  pInfo->SetSize(0);
  return 1;
}

BOOL FileLZHAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  if (reader.GetAt(0) == nullptr) return 0;
  const uint64_t limit = SizeLimit();
  uint64_t pos = 0;
  for (;;) {
    uint8_t head[21];
    const size_t got = ReadCarvedBytes(reader, pos, head, sizeof(head));
    if (got < sizeof(head) || !IsTakenMethod(head + 2)) {
      if (pos == 0) return 0;
      break;
    }
    const nvk::ByteReader fields(head, sizeof head);
    const uint64_t compressed = fields.U32(7);
    uint64_t step;
    if (head[20] == 2) {
      // Level 2 counts its whole header in the u16 at 0.
      const uint64_t headerSize = fields.U16(0);
      if (headerSize < kMinLevel2Header) break;
      step = headerSize + compressed;
    } else {
      step = uint64_t{head[0]} + 2 + compressed;
    }
    pos += step;
    if (pos > limit) break;
    if (reader.GetAt(pos) == nullptr) break;
  }
  pInfo->SetSize(CapToLimit(pos));
  return 1;
}


void FileLZHAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const { accepted.set(); }

IRawFileAnalyser* NewFileLZHAnalyser() { return new FileLZHAnalyser(); }
