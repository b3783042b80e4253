// gzip streams: the members that follow one another, each inflated to its trailer.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileGZAnalyser : public IRawFileAnalyser {
 public:
  FileGZAnalyser() : IRawFileAnalyser(nvk::raw::kTypeGZ) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;

  // A first member that stops inflating is carved (as far as it inflated, unconfirmed) only
  // when at least this much of it inflated; random bytes after a chance header fail long before.
  static constexpr uint64_t kLeastPartialBytes = 4096;
};

IRawFileAnalyser* NewFileGZAnalyser();
