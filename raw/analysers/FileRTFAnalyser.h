// Text documents and mail stores: Rich Text Format (ended by its balanced braces), HTML stored
// as UTF-16 little-endian text (ended by its closing tag), and WordPerfect documents, Outlook
// personal folders, Outlook Express folders and compiled help files, measured by their
// headers.
#pragma once

#include <bitset>
#include <cstdint>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class FileRTFAnalyser : public IRawFileAnalyser {
 public:
  FileRTFAnalyser() : IRawFileAnalyser(nvk::raw::kTypeRTF) {}
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};

class FileUnicodeHTMAnalyser : public IRawFileAnalyser {
 public:
  // The farthest offset the closing tag is searched at.
  static constexpr uint64_t kSearchLimit = 0x100000;

  FileUnicodeHTMAnalyser() : IRawFileAnalyser(nvk::raw::kTypeHTM) {}
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};

class FileWPDAnalyser : public IRawFileAnalyser {
 public:
  FileWPDAnalyser() : IRawFileAnalyser(nvk::raw::kTypeWPD) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};

class FilePSTAnalyser : public IRawFileAnalyser {
 public:
  FilePSTAnalyser() : IRawFileAnalyser(nvk::raw::kTypePST) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};

class FileDBXAnalyser : public IRawFileAnalyser {
 public:
  FileDBXAnalyser() : IRawFileAnalyser(nvk::raw::kTypeDBX) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};

class FileCHMAnalyser : public IRawFileAnalyser {
 public:
  FileCHMAnalyser() : IRawFileAnalyser(nvk::raw::kTypeCHM) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;
};
