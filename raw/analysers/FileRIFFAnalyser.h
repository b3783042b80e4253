// RIFF containers, sorted by their form into sounds, videos, cursors and Corel files.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"

class FileRIFFAnalyser : public IRawFileAnalyser {
 public:
  FileRIFFAnalyser() : IRawFileAnalyser(55) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;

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
