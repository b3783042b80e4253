#include "raw/analysers/FileMOVAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

namespace {

// The last four are those of fragmented movies and of the box family's extensions: a
// fragmented M4A or QuickTime file, or a movie made for streaming, is its "moov" followed by
// "moof" + "mdat" pairs (with "sidx" indexes) and a closing "mfra", and its length is lost when
// the walk stops at the first fragment.
const char* const kAtomTypes[] = {"free", "skip", "mdat", "pnot", "moov", "wide", "ftyp", "mvhd", "trak",
                                  "udta", "meta", "mvex", "moof", "mfra", "uuid", "sidx"};

bool IsMovAtom(const uint8_t* type) {
  for (const char* known : kAtomTypes) {
    if (Equals(type, known, 4)) return true;
  }
  return false;
}

}  // namespace

BOOL FileMOVAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  if (!Equals(p + 4, "ftyp", 4)) return 0;
  for (const char* brand : {"ftypisom", "ftyp3gp4", "ftyp3g2a", "ftypmmp4", "ftypmp41", "ftypmp42"}) {
    if (EqualsNoCase(p + 4, brand, 8)) return 0;
  }
  pInfo->SetTypeId(kTypeMOV);
  pInfo->SetSize(0);
  return 1;
}

BOOL FileMOVAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  const uint64_t limit = MediaLimit();
  uint64_t pos = 0;
  bool sawMovie = false;
  for (;;) {
    if (pos > limit) break;
    uint8_t head[16];
    const size_t got = ReadCarvedBytes(reader, pos, head, sizeof(head));
    if (got < 8) break;
    const nvk::ByteReader fields(head, sizeof head);
    uint64_t atomSize = fields.U32BE(0);
    if (atomSize == 1) {
      // The 64-bit form: the size follows the type, and counts the 16-byte header.
      if (got < 16) break;
      atomSize = fields.U64BE(8);
      if (atomSize < 16) break;
    } else if (atomSize < 8) {
      break;
    }
    if (!IsMovAtom(head + 4)) break;
    sawMovie = sawMovie || Equals(head + 4, "moov", 4);
    pos = SaturatingAdd(pos, atomSize);
  }
  pInfo->SetSize(CapToMediaLimit(pos));
  // A movie plays only through its "moov" atom (before or after its data, or before its
  // fragments): a walk that never met one stood on a header and a data atom whose stated length
  // ran over whatever followed them.
  if (pos != 0 && !sawMovie) pInfo->SetEndUnconfirmed(true);
  return 1;
}

void FileMOVAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const { accepted.set(); }

IRawFileAnalyser* NewFileMOVAnalyser() { return new FileMOVAnalyser(); }
