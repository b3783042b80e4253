/*
 * Sizes an icon or cursor from its directory in two passes. MatchHeader tests the entries in the
 * first sector and sets the type, but leaves the size at zero. FindEnd reads the directory again
 * from the device, sets the length and looks at the start of each image; an image that fails
 * leaves the length unconfirmed.
 */
#include "raw/analysers/FileICOAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"
#include "raw/analysers/PictureArchiveFields.h"

using namespace nvk::raw::fields;
using enum nvk::raw::FileTypeId;

BOOL FileICOAnalyser::CheckDirEntry(const uint8_t* e) {
  const nvk::ByteReader entry(e, 16);
  return (entry.U8(3) == 0 && entry.U16(6) <= 256 && entry.U32(8) <= 0xA00000 &&
          entry.U32(12) <= 0xA00000)
             ? 1
             : 0;
}

BOOL FileICOAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  const nvk::ByteReader sector = MatchedSector(p);
  if (std::memcmp(p, "\0\0\1\0", 4) != 0 && std::memcmp(p, "\0\0\2\0", 4) != 0) return 0;
  const uint16_t type = sector.U16(2);
  const uint16_t count = sector.U16(4);
  if ((type != 1 && type != 2) || count < 1 || count > 16) return 0;
  // The 6-byte header, then 16 bytes of entry and the image itself for each picture: one image of
  // 1128 bytes gives 6 + 16 + 1128 = 1150.
  uint64_t size = 6;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* e = p + 6 + 16 * i;
    if (!CheckDirEntry(e)) return 0;
    size += uint64_t{sector.U32(6 + 16 * uint64_t{i} + 8)} + 16;
  }
  pInfo->SetTypeId(type == 1 ? kTypeICO : kTypeCUR);
  // The whole file may take 1 MiB at most, a tighter bound than the 10 MiB CheckDirEntry allows
  // one image.
  if (size > 0x100000) return 0;
  // The end search checks the images against the directory's length.
  pInfo->SetSize(0);
  return 1;
}

BOOL FileICOAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr || pDevice == nullptr) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  // Room for 16 entries, the most that the count test admits, so the loops below stay inside these
  // 262 bytes.
  uint8_t dir[6 + 16 * 16];
  if (nvk::raw::media::ReadCarvedBytes(reader, 0, dir, sizeof dir) != sizeof dir) return 0;
  const nvk::ByteReader head(dir, sizeof dir);
  const uint16_t count = head.U16(4);
  if (count < 1 || count > 16) return 0;
  uint64_t size = 6;
  for (uint16_t i = 0; i < count; ++i) size += uint64_t{head.U32(6 + 16 * uint64_t{i} + 8)} + 16;
  // Set before the images are checked: a failed check keeps this length and the result of 1.
  pInfo->SetSize(size);
  // Each image lies after the directory and inside the length, and is a bitmap (its 40-byte
  // information header) or a PNG (its signature): a directory sector among other bytes does not
  // place them.
  bool holds = true;
  for (uint16_t i = 0; i < count && holds; ++i) {
    const uint64_t bytes = head.U32(6 + 16 * uint64_t{i} + 8);
    const uint64_t offset = head.U32(6 + 16 * uint64_t{i} + 12);
    // With two entries the directory ends at 6 + 32 = 38, so an image offset of 30 fails. The sums
    // are 64-bit and cannot wrap.
    if (offset < 6 + 16 * uint64_t{count} || bytes < 8 || offset + bytes > size) {
      holds = false;
      break;
    }
    uint8_t image[8];
    if (nvk::raw::media::ReadCarvedBytes(reader, offset, image, sizeof image) != sizeof image) {
      holds = false;
      break;
    }
    static constexpr uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    holds = std::memcmp(image, kPng, 8) == 0 || nvk::ByteReader(image, sizeof image).U32(0) == 40;
  }
  if (!holds) pInfo->SetEndUnconfirmed(true);
  return 1;
}
