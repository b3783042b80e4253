// Properties of carved files and of the folders of the "Raw Files" tree (kind 3).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/nodes/FilePropertiesBase.h"

class CRawFileInfo;

class CRAWFileProperties : public CCommonFileProperties {
 public:
  CRAWFileProperties() = default;

  // Length of the name including its terminator; 0 without a name.
  uint32_t GetNameLength() override { return nameLength; }
  // Does nothing: carved files are named with SetRawFileName.
  void SetName(const char*) override {}
  const char* GetName() override { return name.get(); }
  void GetCreationTime(FILETIME* pOut) override;
  void GetWriteTime(FILETIME* pOut) override;
  void GetAccessTime(FILETIME* pOut) override;
  uint32_t GetValidFields() override { return kValidFieldsRAW; }
  uint8_t GetFlag() override { return flag; }
  // Stores the mark, returns 1.
  uint8_t SetFlag(uint8_t value) override;
  // u8 name length (terminator included), the name with its terminator, u64 size, u16
  // attributes, u8 state, the packed runs.
  BOOL Save(IRSData* pData) override;
  uint32_t GetKind() override { return kPropertiesRAW; }
  BOOL Load(IRSData* pData) override;

  // Names longer than 254 bytes are cut (the stored length is one byte with the terminator).
  void SetRawFileName(const char* text);
  // Size from the hit and one run of (start sector, size in sectors of sectorBytes), both in the
  // sectors of the device the hit was found on, which the writer reads the run from.
  BOOL SetFromHit(const CRawFileInfo* pHit, uint32_t sectorBytes = 512);
  // Takes the analyser's second text and keeps nothing.
  void SetMetadataText(const std::string&) {}

 private:
  ~CRAWFileProperties() override = default;

  uint8_t nameLength = 0;
  std::unique_ptr<char[]> name;
  uint8_t flag = 0;
};
