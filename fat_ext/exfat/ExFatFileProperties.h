// Properties of files and directories found on exFAT (kind 4).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/DataRun.h"
#include "model/FileProperties.h"

class CExFatFileProperties : public IFileProperties {
 public:
  CExFatFileProperties() = default;

  uint32_t GetNameLength() override { return nameLength; }
  // Null is ignored.
  void SetName(const char* pszName) override;
  const char* GetName() override { return name.get(); }
  uint64_t GetSize() override { return size; }
  uint16_t GetAttributes() override { return attributes; }
  void GetTypeText(std::string* pOut) override;
  void GetCreationTime(FILETIME* pOut) override;
  void GetWriteTime(FILETIME* pOut) override;
  void GetAccessTime(FILETIME* pOut) override;
  uint8_t GetState() override { return state; }
  void SetState(uint8_t value) override { state = value; }
  IDataRunList* GetDataRunList() override;
  uint32_t GetValidFields() override { return kValidFieldsFileSystem; }
  uint8_t GetFlag() override { return flag; }
  // Stores the mark, returns 1.
  uint8_t SetFlag(uint8_t value) override;
  // u16 name length, name, u64 size, u16 attributes, three u64 times, u8 state, u32 first
  // cluster, u32 marker word, u32 runs present, the packed runs when present.
  BOOL Save(IRSData* pData) override;
  uint32_t GetKind() override { return kPropertiesExFat; }
  BOOL Load(IRSData* pData) override;

  void SetFirstCluster(uint32_t value) { firstCluster = value; }
  uint32_t GetFirstCluster() const { return firstCluster; }
  void SetSize(uint64_t value) { size = value; }
  void SetAttributes(uint16_t value) { attributes = value; }
  void SetCreationTime(FILETIME value) { creationTime = value; }
  void SetWriteTime(FILETIME value) { writeTime = value; }
  void SetAccessTime(FILETIME value) { accessTime = value; }
  // 0xFFFFFFFF on the root of lost exFAT files.
  void SetMarkerWord(uint32_t value) { markerWord = value; }
  uint32_t GetMarkerWord() const { return markerWord; }
  // Takes ownership of the list and keeps only its packed form; null is ignored.
  void SetDataRuns(IDataRunList* pRuns);
  bool IsDeleted() const { return (state & kStateDeleted) != 0; }
  // Always 1: the quick search's keep-when-no-FAT argument.
  uint8_t GetChainFlag() const { return chainFlag; }
  const CPackedDataRuns* GetPackedRuns() const { return packedRuns.get(); }

 private:
  ~CExFatFileProperties() override = default;

  std::unique_ptr<char[]> name;
  uint32_t nameLength = 0;
  uint64_t size = 0;
  uint16_t attributes = 0;
  FILETIME creationTime = 0;
  FILETIME writeTime = 0;
  FILETIME accessTime = 0;
  uint8_t state = 0;
  uint8_t flag = 0;
  uint32_t firstCluster = 0;
  uint32_t markerWord = 0;
  uint8_t chainFlag = 1;
  std::unique_ptr<CPackedDataRuns> packedRuns;
};
