// Canon raw images (CRW); the length runs to the sector after the camera's description record.
#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileCRWAnalyser : public IRawFileAnalyser {
 public:
  FileCRWAnalyser() : IRawFileAnalyser(nvk::raw::kTypeCRW) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override {
    accepted.reset();
    accepted.set('I');
  }
  // The 144-byte window at absolute device byte a, through the two-sector buffer; null when the
  // device cannot give it.
  const uint8_t* ReadWindow(int64_t a, IStorageDevice* pDevice);

 private:
  std::vector<uint8_t> buffer;
  uint32_t bufferSectorSize = 0;
  // Device sector held at the buffer's start and how many sectors it holds (0: none).
  uint64_t bufferFirst = 0;
  uint32_t bufferSectors = 0;
};
