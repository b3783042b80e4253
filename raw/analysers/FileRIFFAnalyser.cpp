#include "raw/analysers/FileRIFFAnalyser.h"

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

BOOL FileRIFFAnalyser::IsForm(const char* form, const char* firstChunk, const uint8_t* header) {
  return EqualsNoCase(header + 8, form, 4) && EqualsNoCase(header + 12, firstChunk, 4) ? 1 : 0;
}

BOOL FileRIFFAnalyser::IsWAV(const uint8_t* p) { return IsForm("WAVE", "fmt ", p); }
BOOL FileRIFFAnalyser::IsAVI(const uint8_t* p) { return IsForm("AVI ", "LIST", p); }
BOOL FileRIFFAnalyser::IsANI(const uint8_t* p) { return IsForm("ACON", "LIST", p) || IsForm("ACON", "anih", p); }
BOOL FileRIFFAnalyser::IsCMX(const uint8_t* p) {
  return Equals(p + 8, "CMX1", 4) && Equals(p + 20, "{Corel Binary Meta File}", 24) ? 1 : 0;
}
BOOL FileRIFFAnalyser::IsCLK(const uint8_t* p) { return IsForm("CARC", "vrsn", p); }
BOOL FileRIFFAnalyser::IsCSL(const uint8_t* p) { return IsForm("CSL2", "vrsn", p); }
BOOL FileRIFFAnalyser::IsCDR(const uint8_t* p) {
  // "cdr8" is listed beside "CDR8" although the compare folds case anyway.
  for (const char* form : {"CDR7", "CDR8", "cdr8", "CDR9", "CDRA", "CDRB", "CDRC"}) {
    if (IsForm(form, "vrsn", p)) return 1;
  }
  return 0;
}

BOOL FileRIFFAnalyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  const nvk::ByteReader sector = MatchedSector(p);
  if (!Equals(p, "RIFF", 4)) return 0;
  uint32_t type = kTypeRIFF;
  if (IsWAV(p)) {
    type = kTypeWAV;
  } else if (IsAVI(p)) {
    type = kTypeAVI;
  } else if (IsANI(p)) {
    type = kTypeANI;
  } else if (IsCMX(p)) {
    type = kTypeCMX;
  } else if (IsCLK(p)) {
    type = kTypeCLK;
  } else if (IsCSL(p)) {
    type = kTypeCSL;
  } else if (IsCDR(p)) {
    type = kTypeCDR;
  }
  pInfo->SetTypeId(type);
  // A movie's length is checked against its chunks (FindEnd): the header alone says nothing of
  // a clip whose blocks were written among other files'.
  if (type == kTypeAVI) {
    pInfo->SetSize(0);
    return 1;
  }
  // In 64 bits: a length of 0xFFFFFFFF must not wrap to a 7-byte file.
  pInfo->SetSize(CapToLimit(uint64_t{sector.U32(4)} + 8));
  return 1;
}

BOOL FileRIFFAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  uint8_t head[12];
  if (ReadCarvedBytes(reader, 0, head, sizeof head) != sizeof head || !Equals(head, "RIFF", 4)) return 0;
  const uint64_t total = uint64_t{nvk::ByteReader(head, sizeof head).U32(4)} + 8;
  // The top-level chunks (the header list, the frames' list, the index) must follow one another
  // up to the length the header gives, each named by four printable characters; a walk that
  // meets anything else left the clip's own bytes (a cut or fragmented file).
  uint64_t pos = 12;
  bool whole = false;
  for (uint32_t chunks = 0; chunks < kMostChunks; ++chunks) {
    if (pos >= total) {
      whole = pos == total;
      break;
    }
    uint8_t chunk[8];
    if (ReadCarvedBytes(reader, pos, chunk, sizeof chunk) != sizeof chunk) break;
    bool named = true;
    for (int i = 0; i < 4; ++i) named = named && chunk[i] >= 0x20 && chunk[i] <= 0x7E;
    if (!named) break;
    const uint64_t size = nvk::ByteReader(chunk, sizeof chunk).U32(4);
    pos += 8 + size + (size & 1);
  }
  pInfo->SetSize(CapToLimit(total));
  if (!whole || total > SizeLimit()) pInfo->SetEndUnconfirmed(true);
  return 1;
}

void FileRIFFAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set('R');
}

IRawFileAnalyser* NewFileRIFFAnalyser() { return new FileRIFFAnalyser(); }
