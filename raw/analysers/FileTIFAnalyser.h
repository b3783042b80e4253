// TIFF images and Nikon raw images (NEF), which are named after the camera model.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "base/ByteReader.h"
#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class CRawBlockReader;

class FileTIFAnalyser : public IRawFileAnalyser {
 public:
  FileTIFAnalyser() : IRawFileAnalyser(nvk::raw::kTypeTIF) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  std::string GetNamePrefix() override { return namePrefix; }
  std::string GetMetadataText() override { return metadataText; }
  void DeclareFirstBytes(std::bitset<256>& accepted) const override {
    accepted.reset();
    accepted.set('I');
    accepted.set('M');
  }

  // The file's length (0 when the walk fails).
  uint64_t WalkIFD(CRawFileInfo* pInfo, IStorageDevice* pDevice);

 private:
  struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;
    uint8_t raw[4];
  };
  // Numbers in the file's byte order, read at `at` of the bytes (0 outside them).
  uint16_t Get16(const nvk::ByteReader& bytes, uint64_t at) const;
  uint32_t Get32(const nvk::ByteReader& bytes, uint64_t at) const;
  // The directory entry `index` of a table of 12-byte entries.
  Entry EntryAt(const nvk::ByteReader& table, uint32_t index) const;
  // Reads the entry's values of type SHORT or LONG (inline or at the value offset) and calls
  // `use` with each; false when they cannot be read.
  template <typename F>
  bool ForEachValue(CRawBlockReader& reader, const Entry& e, F use);
  // The strip end of a sub-IFD (0 when it cannot be read).
  uint64_t WalkSubIFD(CRawBlockReader reader, uint32_t offset);
  // The end of the directory at `offset` as its own fields place it: the entry table with its
  // next-directory pointer, the values stored outside the table, and the strips or tiles, each
  // counted only up to the size limit (0 when the directory cannot be read, and when `needImage`
  // is set and it places no image data: no strips, tiles or JPEG stream). Sets `next` to the
  // following directory's offset (0 when none) and spends `budget` on the strip and tile values read.
  uint64_t DirectoryEnd(CRawBlockReader& reader, uint32_t offset, uint32_t* next, uint64_t* budget, bool needImage);

  bool bigEndian = false;
  uint64_t largestStripEnd = 0;
  std::string namePrefix;
  std::string metadataText;
};

uint32_t TiffTypeSize(uint16_t type);
