// Outlook Express folders, measured by their headers.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

// Plugs one more file type into the analyser interface with a header match and a first-byte
// filter; it overrides no end search.
class FileDBXAnalyser : public IRawFileAnalyser {
 public:
  FileDBXAnalyser() : IRawFileAnalyser(nvk::raw::kTypeDBX) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};
