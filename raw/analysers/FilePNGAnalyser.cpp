#include "raw/analysers/FilePNGAnalyser.h"

#include <algorithm>
#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

namespace {
// No chunk is longer than this: a longer length is garbage (or a fragment's end) once the image
// data has begun, and a broken file before it.
constexpr uint64_t kPngChunkLimit = 0x1400000;

// Every chunk type is four ASCII letters. Zeros or random bytes past a file's end fail this at
// once, instead of being walked as empty chunks up to the limit.
bool ChunkTypeIsLetters(const uint8_t* type) {
  for (int i = 0; i < 4; ++i) {
    const uint8_t c = static_cast<uint8_t>(type[i] | 0x20);
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}
}  // namespace

BOOL FilePNGAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (std::memcmp(p, "\x89PNG\r\n\x1A\n", 8) != 0) return 0;
  pInfo->SetTypeId(kTypePNG);
  return 1;
}

BOOL FilePNGAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  uint8_t head[24];
  if (!ReadExact(reader, 0, head, sizeof head)) return 0;
  const nvk::ByteReader fields(head, sizeof head);
  if (std::memcmp(head + 12, "IHDR", 4) != 0 || fields.U32BE(16) == 0 || fields.U32BE(20) == 0)
    return 0;
  bool seenIhdr = true;
  bool seenIdat = false;
  bool seenIend = false;
  uint64_t offset = 20 + uint64_t{fields.U32BE(8)};
  // Large photos and scans pass 20 MiB; the walk is bounded by the user's size limit, and never
  // below the 20 MiB every PNG up to that size was found in.
  const uint64_t walkLimit = std::max(kPngChunkLimit, SizeLimit());
  while (!seenIend) {
    if (offset > walkLimit) return 0;
    uint8_t chunk[8];
    if (!ReadExact(reader, offset, chunk, sizeof chunk)) return 0;
    const uint32_t length = nvk::ByteReader(chunk, sizeof chunk).U32BE(0);
    if (length > kPngChunkLimit || !ChunkTypeIsLetters(chunk + 4)) {
      if (seenIhdr && seenIdat) break;
      return 0;
    }
    if (std::memcmp(chunk + 4, "IHDR", 4) == 0) seenIhdr = true;
    if (std::memcmp(chunk + 4, "IDAT", 4) == 0) seenIdat = true;
    if (std::memcmp(chunk + 4, "IEND", 4) == 0) seenIend = true;
    offset += 12 + uint64_t{length};
  }
  // Without its IEND chunk the picture ends where its chunks stop making sense: unconfirmed.
  if (!seenIend) pInfo->SetEndUnconfirmed(true);
  pInfo->SetSize(offset);
  return 1;
}
