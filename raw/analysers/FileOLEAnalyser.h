// Compound files (Word, Excel, PowerPoint and the other documents stored in the compound file
// format) measured by their FAT and typed by their first directory entries.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class CRawBlockReader;

class FileOLEAnalyser : public IRawFileAnalyser {
 public:
  // The first eight bytes of every compound file.
  static constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

  FileOLEAnalyser() : IRawFileAnalyser(nvk::raw::kTypeOLE) {}
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;

  // Reads `count` 512-byte sectors of the carved file that starts at device sector `start`,
  // beginning with its 512-byte sector `index`, whatever the device's sector size. 0 when the
  // device does not hold them all.
  static BOOL ReadSectors512(uint8_t* buffer, uint64_t start, uint64_t index, uint64_t count, IStorageDevice* pDevice);

  // The type the first four directory entries (128 bytes each, root entry first) give, and
  // whether it is the Visio one that adds 1,024 bytes.
  static uint32_t TypeFromEntries(const uint8_t* entries, bool* visio);
};
