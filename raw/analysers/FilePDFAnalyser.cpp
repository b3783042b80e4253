#include "raw/analysers/FilePDFAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/DocumentReads.h"

using namespace nvk::raw::doc;

namespace {

constexpr uint32_t kTypeAI = 5;
constexpr uint32_t kTypeEPS = 25;
constexpr uint32_t kTypePDF = 46;

bool IsLineOrPrintable(uint8_t c) { return (c >= 0x20 && c <= 0x7E) || c == 0x0D || c == 0x0A; }

}  // namespace

BOOL FilePDFAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  if (std::memcmp(pSector, "%PDF-", 5) != 0) return 0;
  pInfo->SetTypeId(kTypePDF);
  return 1;
}

void FilePDFAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set('%');
}

BOOL FilePDFAnalyser::FindKeyword(const char* text) {
  if (text == nullptr) return 0;
  static const char* const kKeywords[] = {" 0 obj",  "xref\r\n",      "xref\r",      "xref\n",
                                          "trailer\r\n", "trailer\r", "trailer\n", "startxref\r\n",
                                          "startxref\r", "startxref\n"};
  for (const char* k : kKeywords) {
    if (std::strstr(text, k) != nullptr) return 1;
  }
  return 0;
}

BOOL FilePDFAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr || pDevice == nullptr) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  const uint64_t blockSize = reader.GetBlockSize();
  uint64_t pos = 4;
  // Every marker the search tests begins with '%': the bytes between are skipped a span at a
  // time, and each '%' is looked at through copies that may cross the block's edge.
  for (;;) {
    if (pos > kSearchLimit) {
      pInfo->SetSize(kSearchLimit);
      return 1;
    }
    size_t valid = 0;
    const uint8_t* p = reader.GetSpan(pos, &valid);
    if (p == nullptr) return 0;
    const uint64_t blockLeft = blockSize - pos % blockSize;
    const size_t n = static_cast<size_t>(std::min<uint64_t>({valid, blockLeft, kSearchLimit - pos + 1}));
    const void* hit = std::memchr(p, '%', n);
    if (hit == nullptr) {
      pos += n;
      continue;
    }
    pos += static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);

    uint8_t head[10] = {};
    const size_t got = CopyBytes(reader, pos, head, sizeof head);
    if (got == sizeof head && std::memcmp(head, "%!PS-Adobe", 10) == 0) pInfo->SetTypeId(kTypeAI);
    if (got >= 5 && std::memcmp(head, "%%EOF", 5) == 0) {
      const uint64_t end = pos + 6;
      if (pInfo->GetTypeId() == kTypePDF) {
        char after[kUpdateWindow + 1] = {};
        const size_t tail = CopyBytes(reader, pos + 5, reinterpret_cast<uint8_t*>(after), kUpdateWindow);
        after[tail] = '\0';
        if (!FindKeyword(after)) {
          pInfo->SetSize(end);
          return 1;
        }
      }
      pos = end + 1;
      // The three bytes after the marker: text and line ends mean the file goes on.
      uint8_t next[3] = {};
      const size_t have = CopyBytes(reader, pos - 2, next, sizeof next);
      bool goesOn = have == sizeof next;
      for (size_t i = 0; i < have; ++i) goesOn = goesOn && IsLineOrPrintable(next[i]);
      if (!goesOn) {
        pInfo->SetSize(std::min(pos, kSearchLimit));
        return 1;
      }
      continue;
    }
    if (got >= 5 && std::memcmp(head, "%PDF-", 5) == 0) {
      pInfo->SetSize(pos);
      return 1;
    }
    ++pos;
  }
}

BOOL FileEPSAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  static constexpr uint8_t kMagic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
  if (std::memcmp(pSector, kMagic, 4) != 0) return 0;
  const uint8_t* c = pSector + 28;
  if (c[0] != 0xFF || c[1] != 0xFF) return 0;
  uint64_t size = 0;
  if ((c[2] == '%' && c[3] == '!') || (c[2] == 0 && c[3] == 0)) {
    size = static_cast<uint64_t>(Le32(pSector + 12)) + Le32(pSector + 16) + Le32(pSector + 20) + Le32(pSector + 24);
  } else if (FoldAscii(c[2]) == 'i' && FoldAscii(c[3]) == 'i') {
    size = static_cast<uint64_t>(Le32(pSector + 4)) + Le32(pSector + 8);
  } else {
    return 0;
  }
  pInfo->SetTypeId(kTypeEPS);
  pInfo->SetSize(ClipToLimit(size));
  return 1;
}

void FileEPSAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set(0xC5);
}
