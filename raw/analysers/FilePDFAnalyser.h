// PDF files (and Illustrator files stored as PDF) ended by their last end-of-file marker.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FilePDFAnalyser : public IRawFileAnalyser {
 public:
  // The farthest a PDF's end is searched for; the scan options' limit does not apply.
  static constexpr uint64_t kSearchLimit = 0xC800000;
  // Bytes after an end-of-file marker searched for signs of an incremental update.
  static constexpr size_t kUpdateWindow = 1024;

  FilePDFAnalyser() : IRawFileAnalyser(nvk::raw::kTypePDF) {}
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
  // True when the zero-terminated text holds an object header, a cross-reference table, a
  // trailer or a startxref line.
  virtual BOOL FindKeyword(const char* text);
};
