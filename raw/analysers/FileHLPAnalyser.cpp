/*
 * Recognises a help file by its four magic bytes and takes its length from the same header, after
 * checking that length against the directory offset.
 */
#include "raw/analysers/FileHLPAnalyser.h"

#include <cstring>

#include "model/scan/RawFileInfo.h"
#include "raw/analysers/DocumentReads.h"

using namespace nvk::raw::doc;
using enum nvk::raw::FileTypeId;

BOOL FileHLPAnalyser::MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) {
  const nvk::ByteReader sector = MatchedSector(pSector);
  static constexpr uint8_t kMagic[4] = {0x3F, 0x5F, 0x03, 0x00};
  if (std::memcmp(pSector, kMagic, 4) != 0) return 0;
  const uint32_t fileSize = sector.U32(12);
  const uint32_t directoryStart = sector.U32(4);
  // The directory has to start within the file: with a size of 4096, a start of 5000 is refused.
  if (fileSize < 512 || fileSize < directoryStart) return 0;
  pInfo->SetTypeId(kTypeHLP);
  pInfo->SetSize(ClipToLimit(fileSize));
  return 1;
}

void FileHLPAnalyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set(0x3F);
}
