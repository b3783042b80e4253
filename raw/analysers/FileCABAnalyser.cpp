#include "raw/analysers/FileCABAnalyser.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

namespace {

constexpr uint16_t kReservePresent = 0x0004;
constexpr uint16_t kPrevCabinet = 0x0001;
constexpr uint16_t kNextCabinet = 0x0002;
// A data block's compressed bytes: 32 KiB of input and the coders' worst growth.
constexpr uint32_t kMostBlockBytes = 32768 + 6144;
// Folders and blocks walked: more than any cabinet of the size limit holds is a hostile one.
constexpr uint32_t kMostFolders = 0xFFFF;

// The cabinet checksum of n more bytes: their little-endian words, then the odd bytes left,
// exclusive-or'ed into seed.
uint32_t CabChecksum(const uint8_t* p, size_t n, uint32_t seed) {
  uint32_t sum = seed;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    sum ^= uint32_t{p[i]} | uint32_t{p[i + 1]} << 8 | uint32_t{p[i + 2]} << 16 |
           uint32_t{p[i + 3]} << 24;
  }
  uint32_t last = 0;
  switch (n - i) {
    case 3:
      last |= uint32_t{p[i++]} << 16;
      [[fallthrough]];
    case 2:
      last |= uint32_t{p[i++]} << 8;
      [[fallthrough]];
    case 1:
      last |= p[i];
      break;
    default:
      break;
  }
  return sum ^ last;
}

// Skips a zero-ended name at *at (at most 256 bytes); false when none ends inside the cabinet.
bool SkipName(CRawBlockReader& reader, uint64_t* at, uint64_t size) {
  uint8_t name[257];
  const size_t got = nvk::raw::media::ReadCarvedBytes(reader, *at, name, sizeof name);
  const void* zero = std::memchr(name, 0, got);
  if (zero == nullptr) return false;
  *at += static_cast<const uint8_t*>(zero) - name + 1;
  return *at <= size;
}

// The cabinet of `size` bytes holds together: every folder's data blocks lie inside it, each no
// larger than a block may be, and each whose checksum was written has it. A cabinet cut short
// and followed by zeros or other bytes, or a header alone among random bytes, fails.
bool FoldersHold(CRawBlockReader& reader, uint64_t size) {
  uint8_t head[40] = {};
  if (nvk::raw::media::ReadCarvedBytes(reader, 0, head, sizeof head) != sizeof head) return false;
  const nvk::ByteReader h(head, sizeof head);
  const uint16_t folders = h.U16(26);
  const uint16_t flags = h.U16(30);
  uint64_t at = 36;
  uint32_t folderReserve = 0;
  uint32_t dataReserve = 0;
  if ((flags & kReservePresent) != 0) {
    at = 40 + uint64_t{h.U16(36)};
    folderReserve = head[38];
    dataReserve = head[39];
  }
  if ((flags & kPrevCabinet) != 0 && (!SkipName(reader, &at, size) || !SkipName(reader, &at, size)))
    return false;
  if ((flags & kNextCabinet) != 0 && (!SkipName(reader, &at, size) || !SkipName(reader, &at, size)))
    return false;
  if (folders == 0 || folders > kMostFolders) return false;
  std::vector<uint8_t> data(kMostBlockBytes);
  for (uint32_t f = 0; f < folders; ++f, at += 8 + folderReserve) {
    uint8_t folder[8];
    if (at + sizeof folder > size ||
        nvk::raw::media::ReadCarvedBytes(reader, at, folder, sizeof folder) != sizeof folder) {
      return false;
    }
    const nvk::ByteReader fields(folder, sizeof folder);
    uint64_t block = fields.U32(0);
    const uint32_t blocks = fields.U16(4);
    for (uint32_t b = 0; b < blocks; ++b) {
      uint8_t blockHead[8];
      if (block + sizeof blockHead + dataReserve > size ||
          nvk::raw::media::ReadCarvedBytes(reader, block, blockHead, sizeof blockHead) !=
              sizeof blockHead) {
        return false;
      }
      const nvk::ByteReader bh(blockHead, sizeof blockHead);
      const uint32_t stored = bh.U32(0);
      const uint32_t compressed = bh.U16(4);
      const uint64_t dataAt = block + sizeof blockHead + dataReserve;
      if (compressed > kMostBlockBytes || bh.U16(6) > 32768 || dataAt + compressed > size)
        return false;
      if (stored != 0) {
        if (nvk::raw::media::ReadCarvedBytes(reader, dataAt, data.data(), compressed) != compressed)
          return false;
        if (CabChecksum(blockHead + 4, 4, CabChecksum(data.data(), compressed, 0)) != stored)
          return false;
      }
      block = dataAt + compressed;
    }
  }
  return true;
}

}  // namespace

BOOL FileCABAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  const nvk::ByteReader sector = MatchedSector(p);
  if (std::memcmp(p, "MSCF", 4) != 0) return 0;
  pInfo->SetTypeId(kTypeCAB);
  // The header gives the length; the end search checks the folders inside it.
  pInfo->SetSize(0);
  return sector.U32(4) == 0 && sector.U32(12) == 0 && sector.U32(20) == 0 &&
                 sector.U16(24) == 0x0103 && sector.U32(8) != 0
             ? 1
             : 0;
}

BOOL FileCABAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr || pDevice == nullptr) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  uint8_t head[12];
  if (nvk::raw::media::ReadCarvedBytes(reader, 0, head, sizeof head) != sizeof head) return 0;
  const uint64_t size = nvk::ByteReader(head, sizeof head).U32(8);
  if (size == 0) return 0;
  // A cabinet longer than a carve may be is cut at the limit, partial.
  const uint64_t limit = nvk::raw::media::SizeLimit();
  pInfo->SetSize(std::min(size, limit));
  if (size > limit || !FoldersHold(reader, size)) pInfo->SetEndUnconfirmed(true);
  return 1;
}
