/*
 * Recognises a file by its 32-byte signature, then finds its end by stepping from block to block
 * until the block mark is missing.
 */
#include "raw/analysers/FilePSPAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

namespace {
const char kPspSignature[32] = {'P', 'a', 'i', 'n', 't', ' ', 'S', 'h', 'o', 'p', ' ', 'P', 'r', 'o', ' ', 'I',
                                'm', 'a', 'g', 'e', ' ', 'F', 'i', 'l', 'e', '\n', 0x1A, 0, 0, 0, 0, 0};
}  // namespace

BOOL FilePSPAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (std::memcmp(p, kPspSignature, 32) != 0) return 0;
  pInfo->SetTypeId(kTypePSP);
  return 1;
}

BOOL FilePSPAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  if (reader.GetAt(0) == nullptr) return 0;
  const uint64_t limit = SizeLimit();
  uint64_t offset = 36;
  uint8_t b[10];
  const nvk::ByteReader block(b, sizeof b);
  if (!ReadExact(reader, offset, b, sizeof b)) return 0;
  // A block is a 10-byte header plus the length held at its byte 6: from 36, a length of 100 leads
  // to 146.
  while (block.U32(0) == 0x004B427E) {
    // A block that would pass the size limit is not trusted: the walk ends before it.
    const uint64_t next = offset + uint64_t{block.U32(6)} + 10;
    if (next > limit) break;
    offset = next;
    if (!ReadExact(reader, offset, b, sizeof b)) return 0;
  }
  // A signature followed by no blocks, or by too few to reach 512 bytes, is rejected as a chance
  // match.
  if (offset < 512) return 0;
  pInfo->SetSize(offset);
  return 1;
}
