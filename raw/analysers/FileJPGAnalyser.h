// JPEG images (JFIF, Exif and plain streams); Exif images are named after the camera.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

class CRawBlockReader;

class FileJPGAnalyser : public IRawFileAnalyser {
 public:
  FileJPGAnalyser() : IRawFileAnalyser(nvk::raw::kTypeJPG) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  std::string GetNamePrefix() override { return namePrefix; }
  std::string GetMetadataText() override { return metadataText; }
  void DeclareFirstBytes(std::bitset<256>& accepted) const override {
    accepted.reset();
    accepted.set(0xFF);
  }

  BOOL FindEndJfif(CRawFileInfo* pInfo, CRawBlockReader* pReader);
  BOOL FindEndExif(CRawFileInfo* pInfo, CRawBlockReader* pReader);
  BOOL FindEndPlain(CRawFileInfo* pInfo, CRawBlockReader* pReader);

 private:
  // kOther: a stream that opens with another application segment or a comment (Adobe's, an ICC
  // profile, XMP), which CMYK and many edited images do.
  enum class Walk { kJfif, kExif, kPlain, kOther };
  BOOL MarkerWalk(CRawFileInfo* pInfo, CRawBlockReader& reader, Walk walk);

  std::string namePrefix;
  std::string metadataText;
};
