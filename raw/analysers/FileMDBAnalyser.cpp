#include "raw/analysers/FileMDBAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/DocumentReads.h"

using namespace nvk::raw::doc;
using enum nvk::raw::FileTypeId;

namespace {

constexpr uint64_t kOneDefaultSize = 0x300000;
constexpr uint64_t kOneMaxField = 0x40000000;
constexpr uint64_t kMoneySize = 0x100000;

// Jet 3 (Access 97, version byte 0 at 0x14) databases have 2,048-byte pages; later Jet and ACE
// ones 4,096-byte pages.
constexpr uint32_t kJet3PageSize = 2048;
constexpr uint32_t kPageSize = 4096;

}  // namespace

BOOL FileONEAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  static constexpr uint8_t kSectionGuid[16] = {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D,
                                               0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};
  if (std::memcmp(pSector, kSectionGuid, 16) != 0) return 0;
  const uint64_t n = Le32(pSector + 196);
  pInfo->SetTypeId(kTypeONE);
  pInfo->SetSize(ClipToLimit(n >= 1 && n <= kOneMaxField ? n : kOneDefaultSize));
  return 1;
}

void FileONEAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set(0xE4);
}

BOOL FileMNYAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  // Offered every sector: one byte settles almost all of them.
  if (pSector[4] != 'M' || std::memcmp(pSector + 4, "MSISAM Database", 15) != 0) return 0;
  pInfo->SetTypeId(kTypeMNY);
  pInfo->SetSize(ClipToLimit(kMoneySize));
  return 1;
}

BOOL FileMDBAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  static constexpr uint8_t kLead[4] = {0x00, 0x01, 0x00, 0x00};
  if (std::memcmp(pSector, kLead, 4) != 0 || pSector[19] != 0) return 0;
  if (std::memcmp(pSector + 4, "Standard Jet DB", 15) == 0) {
    pInfo->SetTypeId(kTypeMDB);
  } else if (std::memcmp(pSector + 4, "Standard ACE DB", 15) == 0) {
    pInfo->SetTypeId(kTypeACCDB);
  } else {
    return 0;
  }
  return 1;
}

void FileMDBAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set(0x00);
}

BOOL FileMDBAnalyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  if (pInfo == nullptr || pDevice == nullptr) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  const uint8_t* version = reader.GetAt(0x14);
  const uint32_t pageSize = version != nullptr && *version == 0 ? kJet3PageSize : kPageSize;
  const uint64_t limit = SizeLimit();
  uint64_t pos = pageSize;
  while (pos < kWalkLimit && pos < limit) {
    const uint8_t* p = reader.GetAt(pos);
    if (p == nullptr || *p == 0) break;
    pos += pageSize;
  }
  pInfo->SetSize(std::min(pos, limit));
  return 1;
}

BOOL FileHLPAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  static constexpr uint8_t kMagic[4] = {0x3F, 0x5F, 0x03, 0x00};
  if (std::memcmp(pSector, kMagic, 4) != 0) return 0;
  const uint32_t fileSize = Le32(pSector + 12);
  const uint32_t directoryStart = Le32(pSector + 4);
  if (fileSize < 512 || fileSize < directoryStart) return 0;
  pInfo->SetTypeId(kTypeHLP);
  pInfo->SetSize(ClipToLimit(fileSize));
  return 1;
}

void FileHLPAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set(0x3F);
}
