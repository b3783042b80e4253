// Text documents and mail stores: Rich Text Format (ended by its balanced braces), HTML stored
// as UTF-16 little-endian text (ended by its closing tag), and WordPerfect documents, Outlook
// personal folders, Outlook Express folders and compiled help files, measured by their
// headers.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"

class FileRTFAnalyser : public IRawFileAnalyser {
 public:
  FileRTFAnalyser() : IRawFileAnalyser(56) {}
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};

class FileUnicodeHTMAnalyser : public IRawFileAnalyser {
 public:
  // The farthest offset the closing tag is searched at.
  static constexpr uint64_t kSearchLimit = 0x100000;

  FileUnicodeHTMAnalyser() : IRawFileAnalyser(31) {}
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};

class FileWPDAnalyser : public IRawFileAnalyser {
 public:
  FileWPDAnalyser() : IRawFileAnalyser(64) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};

class FilePSTAnalyser : public IRawFileAnalyser {
 public:
  FilePSTAnalyser() : IRawFileAnalyser(52) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};

class FileDBXAnalyser : public IRawFileAnalyser {
 public:
  FileDBXAnalyser() : IRawFileAnalyser(19) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};

class FileCHMAnalyser : public IRawFileAnalyser {
 public:
  FileCHMAnalyser() : IRawFileAnalyser(12) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};
