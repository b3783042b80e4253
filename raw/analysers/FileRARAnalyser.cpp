/*
 * Finds an archive's end by walking its blocks from the 7-byte marker. FindEnd asks RarBlockLength
 * for each step, which first has RarBlockIsValid check the block's type and fields. The walk stops
 * at the first bytes that fail, and that offset becomes the size, after a closing block if one
 * stands there.
 */
#include "raw/analysers/FileRARAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

BOOL RarBlockIsValid(const uint8_t* p, int32_t available) {
  if (available < 7) return 0;
  const nvk::ByteReader block(p, static_cast<size_t>(available));
  const uint8_t type = p[2];
  switch (type) {
    case 0x73:
    case 0x75:
    case 0x76:
    case 0x78:
    case 0x7A:
    case 0x7B:
      return 1;
    case 0x74:
      if (available < 16) return 0;
      // Besides its type, a 0x74 block must have a length at 7 no greater than the one at 11, and
      // at most 4 in byte 15.
      return (block.U32(7) <= block.U32(11) && p[15] <= 4) ? 1 : 0;
    case 0x77:
      if (available < 14) return 0;
      return p[13] == 0 ? 1 : 0;
    default:
      return 0;
  }
}

BOOL RarBlockLength(const uint8_t* p, int32_t available, uint32_t* low, uint32_t* high) {
  if (available < 7 || !RarBlockIsValid(p, available)) return 0;
  const nvk::ByteReader block(p, static_cast<size_t>(available));
  const uint16_t headSize = block.U16(5);
  // The fixed header alone takes 7 bytes; a smaller size, such as 0 in a zeroed field, could leave
  // the walk standing still.
  if (headSize < 7) return 0;
  uint64_t length = 0;
  switch (p[2]) {
    case 0x73:
    case 0x76:
      if (p[2] == 0x73 && headSize < 10) return 0;
      length = headSize;
      break;
    case 0x74:
    case 0x77:
      if (available < 11) return 0;
      length = uint64_t{headSize} + block.U32(7);
      break;
    case 0x75:
      if (available < 9) return 0;
      length = uint64_t{headSize} + block.U16(7);
      break;
    case 0x78:
    case 0x7A:
    case 0x7B:
      // Summed in 64 bits: a 32-bit sum can wrap to a length that never advances the walk.
      if (headSize < 10 || available < 11) return 0;
      // With a header of 32 and data of 0xFFFFFFF0 the sum is 0x100000010, returned as low 0x10
      // and high 1.
      length = uint64_t{headSize} + block.U32(7);
      break;
    default:
      return 0;
  }
  *low = static_cast<uint32_t>(length);
  *high = static_cast<uint32_t>(length >> 32);
  return 1;
}

BOOL FileRARAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (std::memcmp(p, "Rar!\x1A\x07\x00", 7) != 0) return 0;
  pInfo->SetTypeId(kTypeRAR);
  return 1;
}

BOOL FileRARAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  uint8_t block[512];
  const size_t held = ReadUpTo(reader, 0, block, sizeof block);
  if (held < 14) return 0;
  uint32_t low = 0;
  uint32_t high = 0;
  // The first block must be valid, or the marker alone is no archive; later failures just end the
  // walk.
  if (!RarBlockLength(block + 7, static_cast<int32_t>(held - 7), &low, &high)) return 0;
  uint64_t offset = 7 + (uint64_t{high} << 32 | low);
  const uint64_t limit = SizeLimit();
  if (offset > limit) return 0;
  // 32 bytes cover every field the block checks read, the furthest being byte 15.
  size_t got = ReadUpTo(reader, offset, block, 32);
  if (got == 0) return 0;
  for (;;) {
    if (!RarBlockLength(block, static_cast<int32_t>(got), &low, &high)) break;
    // A block that would pass the size limit is not trusted: the walk ends before it.
    const uint64_t next = offset + (uint64_t{high} << 32 | low);
    if (next > limit) break;
    offset = next;
    got = ReadUpTo(reader, offset, block, 32);
    if (got == 0) return 0;
  }
  static const uint8_t kEndBlock[7] = {0xC4, 0x3D, 0x7B, 0x00, 0x40, 0x07, 0x00};
  // This block's header size is 7, below the 10 RarBlockLength asks of type 0x7B, so the loop
  // stops in front of it and its bytes are added here.
  if (ReadExact(reader, offset, block, 7) && std::memcmp(block, kEndBlock, 7) == 0) offset += 7;
  pInfo->SetSize(offset);
  return 1;
}
