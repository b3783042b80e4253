// Windows icons and cursors; the length is computed from the icon directory.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class CRawBlockReader;

class FileICOAnalyser : public IRawFileAnalyser {
 public:
  FileICOAnalyser() : IRawFileAnalyser(nvk::raw::kTypeICO) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  // Checks that every image lies inside the length and begins as a bitmap or a PNG does.
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  // The directory entry test: reserved byte 0, at most 256 for the u16 at 6, image size and
  // offset at most 10 MiB.
  static BOOL CheckDirEntry(const uint8_t* entry);
  void DeclareFirstBytes(std::bitset<256>& accepted) const override {
    accepted.reset();
    accepted.set(0x00);
  }
  // The type, 1 or 2, at 2.
  void DeclareKey(uint32_t* offset, std::bitset<256>& accepted) const override {
    *offset = 2;
    accepted.set(0x01);
    accepted.set(0x02);
  }
};
