/*
 * Accepts a header chunk with its fixed length of 6, then finds the end by hopping from track
 * chunk to track chunk. The header's track count is not used to stop the walk.
 */
#include "raw/analysers/FileMIDAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

BOOL FileMIDAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  const nvk::ByteReader sector = MatchedSector(p);
  static constexpr uint8_t kHead[8] = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
  if (std::memcmp(p, kHead, 8) != 0) return 0;
  if (sector.U16BE(8) > 2 || sector.U16BE(10) < 1) return 0;
  pInfo->SetTypeId(kTypeMID);
  pInfo->SetSize(0);
  return 1;
}

BOOL FileMIDAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  const uint64_t limit = SizeLimit();
  // The first track follows the 8-byte chunk head and its 6 data bytes.
  uint64_t pos = 14;
  for (;;) {
    if (pos > limit) break;
    uint8_t head[8];
    if (ReadCarvedBytes(reader, pos, head, sizeof(head)) != sizeof(head)) break;
    if (!EqualsNoCase(head, "MTrk", 4)) break;
    // A track stating 100 bytes at 14 moves the walk to 122; a length running past the limit is
    // capped after the loop.
    pos = SaturatingAdd(pos, 8 + uint64_t{nvk::ByteReader(head, sizeof head).U32BE(4)});
  }
  pInfo->SetSize(CapToLimit(pos));
  return 1;
}

void FileMIDAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set('M');
}

IRawFileAnalyser* NewFileMIDAnalyser() { return new FileMIDAnalyser(); }
