// RIFF containers, sorted by their form into sounds, videos, cursors and Corel files.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileRIFFAnalyser : public IRawFileAnalyser {
 public:
  FileRIFFAnalyser() : IRawFileAnalyser(nvk::raw::kTypeRIFF) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  // Movies only: the header's length, unconfirmed unless the top-level chunks add up to it.
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  // Top-level chunks one walk reads at most (a movie has a handful: header, frames, index).
  static constexpr uint32_t kMostChunks = 100000;

  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
  static BOOL IsForm(const char* form, const char* firstChunk, const uint8_t* header);
  static BOOL IsWAV(const uint8_t* p);
  static BOOL IsAVI(const uint8_t* p);
  static BOOL IsANI(const uint8_t* p);
  static BOOL IsCMX(const uint8_t* p);
  static BOOL IsCLK(const uint8_t* p);
  static BOOL IsCSL(const uint8_t* p);
  static BOOL IsCDR(const uint8_t* p);
};

IRawFileAnalyser* NewFileRIFFAnalyser();
