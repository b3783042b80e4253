/*
 * Recognises drawings by an 8-byte version tag and then picks an end search by that tag, read
 * again from the file. One group has a table of offsets and sizes, and the record lying farthest
 * into the file gives the end. Two other versions repeat a 16-byte block from offset 128 near
 * their end, so the file is searched for the second copy. One recognised version gets no end at
 * all.
 */
#include "raw/analysers/FileDWGAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

namespace {

// Compared over 8 bytes: the version and two zero bytes.
const char kR2004[8] = {'A', 'C', '1', '0', '1', '8', 0, 0};
const char kR2000[8] = {'A', 'C', '1', '0', '1', '5', 0, 0};
const char kR14[8] = {'A', 'C', '1', '0', '1', '4', 0, 0};
const char kR13[8] = {'A', 'C', '1', '0', '1', '3', 0, 0};
const char kR11[8] = {'A', 'C', '1', '0', '0', '9', 0, 0};
const char kR13Beta[8] = {'A', 'C', '1', '0', '1', '2', 0, 0};
const char kR2007[8] = {'A', 'C', '1', '0', '2', '1', 0, 0};
// A version added here passes the header match, but it also needs a branch in FindEnd, which
// otherwise returns 0 for it.
const char* const kVersions[] = {kR2004, kR2000, kR14, kR13, kR11, kR13Beta, kR2007};

constexpr uint8_t kPreviewSentinel[16] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                                          0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};
// Constant across files of this version, so it serves both as a check at offset 128 and as the
// search pattern.
constexpr uint8_t kR2004Header[16] = {0x68, 0x40, 0xF8, 0xF7, 0x92, 0x2A, 0xB5, 0xEF,
                                      0x18, 0xDD, 0x0B, 0xF1, 0xF1, 0xBB, 0xE9, 0xEB};

// The farthest offset the second-copy search reaches.
constexpr uint64_t kSearchCeiling = 0x1F400000;

// Looks for the 16-byte pattern at offsets 144 and on, as far as a tenth of the size limit;
// the file ends `tail` bytes past the copy's start, at the bound reached, or where reading failed
// (beyond the first 512 bytes).
BOOL SearchSecondCopy(CRawFileInfo* pInfo, CRawBlockReader& reader, const uint8_t* pattern, uint64_t tail) {
  const uint64_t bound = SizeLimit() / 10;
  const uint64_t block = reader.GetBlockSize();
  // The first copy fills bytes 128 to 143, so starting at 144 keeps it from matching itself.
  uint64_t offset = 144;
  while (offset < kSearchCeiling && offset <= bound) {
    size_t valid = 0;
    const uint8_t* p = reader.GetSpan(offset, &valid);
    if (p == nullptr) {
      if (offset <= 512) return 0;
      pInfo->SetSize(CapToLimit(offset));
      return 1;
    }
    // Candidates in this block; a copy that starts in its last sector is whole in the overlap.
    const uint64_t blockLast = (offset / block + 1) * block - 1;
    // The last candidate offset, inclusive. With 65536-byte blocks the first pass covers 144 to
    // 65535, so n is 65392; later passes start on a block boundary.
    const uint64_t last = std::min<uint64_t>({blockLast, bound, kSearchCeiling - 1});
    const size_t n = static_cast<size_t>(last - offset + 1);
    for (size_t i = 0; i < n && i < valid;) {
      const void* hit = std::memchr(p + i, pattern[0], std::min(n, valid) - i);
      if (hit == nullptr) break;
      const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
      // A copy may start inside n and run beyond it, so the room is measured against valid.
      if (valid - at >= 16 && std::memcmp(p + at, pattern, 16) == 0) {
        pInfo->SetSize(CapToLimit(offset + at + tail));
        return 1;
      }
      // Moves on by one byte only, because a real copy may begin inside a failed candidate.
      i = at + 1;
    }
    if (valid < n) {
      // The device ends inside this block: the next offset cannot be read.
      offset += valid;
      if (offset <= 512) return 0;
      pInfo->SetSize(CapToLimit(offset));
      return 1;
    }
    offset = last + 1;
  }
  pInfo->SetSize(CapToLimit(offset));
  return 1;
}

}  // namespace

// Sets the type only; the size comes from FindEnd.
BOOL FileDWGAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  for (const char* version : kVersions) {
    if (std::memcmp(p, version, 8) == 0) {
      pInfo->SetTypeId(kTypeDWG);
      return 1;
    }
  }
  return 0;
}

BOOL FileDWGAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  const uint8_t* p = reader.GetAt(0);
  if (p == nullptr) return 0;
  if (std::memcmp(p, kR2004, 8) == 0) return FindEndR2004(pInfo, reader);
  // Recognised by the header match, but its length is not worked out.
  if (std::memcmp(p, kR11, 8) == 0) return 0;
  if (std::memcmp(p, kR2000, 8) == 0 || std::memcmp(p, kR14, 8) == 0 || std::memcmp(p, kR13, 8) == 0 ||
      std::memcmp(p, kR13Beta, 8) == 0) {
    return FindEndR13(pInfo, reader);
  }
  if (std::memcmp(p, kR2007, 8) == 0) return FindEndR2007(pInfo, reader);
  return 0;
}

BOOL FileDWGAnalyser::FindEndR13(CRawFileInfo* pInfo, CRawBlockReader& reader) {
  uint8_t head[25];
  if (ReadCarvedBytes(reader, 0, head, sizeof(head)) != sizeof(head)) return 0;
  const nvk::ByteReader fields(head, sizeof head);
  const uint32_t seeker = fields.U32(13);
  const uint32_t count = fields.U32(21);
  // The limit of 100 also protects the records array below, which has room for exactly that many.
  if (seeker == 0 || count == 0 || count > 100) return 0;
  uint8_t sentinel[16];
  // The offset at 13 must lead to this marker, which confirms the header before its table is used.
  if (ReadCarvedBytes(reader, seeker, sentinel, 16) != 16 || std::memcmp(sentinel, kPreviewSentinel, 16) != 0) {
    return 0;
  }
  uint8_t records[100 * 9];
  const size_t bytes = size_t{count} * 9;
  if (ReadCarvedBytes(reader, 25, records, bytes) != bytes) return 0;
  uint32_t bestSeeker = 0;
  uint32_t bestSize = 0;
  const nvk::ByteReader table(records, sizeof records);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t s = table.U32(9 * i + 1);
    // The strict comparison keeps the first of several records with the same offset. Records (200,
    // 50) and (900, 30), as offset and size, give 900 + 30 = 930, whatever their order in the
    // table.
    if (i == 0 || s > bestSeeker) {
      bestSeeker = s;
      bestSize = table.U32(9 * i + 5);
    }
  }
  if (bestSeeker == 0 || bestSize == 0) return 0;
  pInfo->SetSize(CapToLimit(uint64_t{bestSeeker} + bestSize));
  return 1;
}

BOOL FileDWGAnalyser::FindEndR2004(CRawFileInfo* pInfo, CRawBlockReader& reader) {
  uint8_t head[16];
  if (ReadCarvedBytes(reader, 128, head, 16) != 16 || std::memcmp(head, kR2004Header, 16) != 0) return 0;
  // The length reaches 0x6C bytes past the second copy's start: a copy at 0x5000 gives 0x506C.
  return SearchSecondCopy(pInfo, reader, kR2004Header, 0x6C);
}

BOOL FileDWGAnalyser::FindEndR2007(CRawFileInfo* pInfo, CRawBlockReader& reader) {
  uint8_t head[16];
  // There is no constant to compare with here; whatever 16 bytes the file holds at 128 become the
  // pattern.
  if (ReadCarvedBytes(reader, 128, head, 16) != 16) return 0;
  return SearchSecondCopy(pInfo, reader, head, 1024);
}

void FileDWGAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  // Every tag in kVersions begins with 'A', so a tag with another first byte would have to be
  // added here too.
  accepted.set('A');
}

IRawFileAnalyser* NewFileDWGAnalyser() { return new FileDWGAnalyser(); }
