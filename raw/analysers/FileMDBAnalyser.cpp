#include "raw/analysers/FileMDBAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/DocumentReads.h"

using namespace nvk::raw::doc;
using enum nvk::raw::FileTypeId;

namespace {

// Jet 3 (Access 97, version byte 0 at 0x14) databases have 2,048-byte pages; later Jet and ACE
// ones 4,096-byte pages.
constexpr uint32_t kJet3PageSize = 2048;
constexpr uint32_t kPageSize = 4096;

}  // namespace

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
    // Every page of the database begins with its type (data, table definition, index, usage
    // map, ...: 1 to 7); a zero ends the file, and any other byte is no page of it (the random
    // or foreign bytes after a header page whose own file is gone).
    if (p == nullptr || *p == 0 || *p > 7) break;
    pos += pageSize;
  }
  pInfo->SetSize(std::min(pos, limit));
  return 1;
}
