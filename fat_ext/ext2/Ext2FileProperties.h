// Properties of files and directories found on Ext2/Ext3 (kind 2).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "model/DataRun.h"
#include "model/FileProperties.h"

class CExt2FileProperties : public IFileProperties {
 public:
  CExt2FileProperties() = default;

  uint32_t GetNameLength() override { return static_cast<uint32_t>(name.size()); }
  // A null text stores "Unknown".
  void SetName(const char* pszName) override;
  const char* GetName() override { return name.c_str(); }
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
  // 1 when the mark is set.
  uint8_t GetFlag() override { return flag != 0 ? 1 : 0; }
  // Returns the old mark; stores 1 for a non-zero argument.
  uint8_t SetFlag(uint8_t value) override;
  // u16 name length, name, u64 size, u16 attributes, three u64 times, u8 state, u32 runs
  // present, the packed runs when present. Mark, inode and child names are not stored.
  BOOL Save(IRSData* pData) override;
  uint32_t GetKind() override { return kPropertiesExt2; }
  BOOL Load(IRSData* pData) override;

  void SetSize(uint64_t value) { size = value; }
  void SetAttributes(uint16_t value) { attributes = value; }
  void SetCreationTime(FILETIME value) { creationTime = value; }
  void SetWriteTime(FILETIME value) { writeTime = value; }
  void SetAccessTime(FILETIME value) { accessTime = value; }
  void SetInode(uint32_t value) { inode = value; }
  uint32_t GetInode() const { return inode; }
  // Takes ownership of the list and keeps only its packed form; null is ignored.
  void SetDataRuns(IDataRunList* pRuns);
  const CPackedDataRuns* GetPackedRuns() const { return packedRuns.get(); }

  // Names of a directory's children waiting for their inodes.
  void AddChildName(uint32_t childInode, const std::string& childName);
  // The name and its removal; "" when there is none.
  std::string TakeChildName(uint32_t childInode);
  void ClearChildNames() { childNames.reset(); }

 private:
  ~CExt2FileProperties() override = default;

  std::string name;
  uint64_t size = 0;
  uint16_t attributes = 0;
  FILETIME creationTime = 0;
  FILETIME writeTime = 0;
  FILETIME accessTime = 0;
  uint8_t state = 0;
  uint8_t flag = 0;
  std::unique_ptr<CPackedDataRuns> packedRuns;
  std::unique_ptr<std::map<uint32_t, std::string>> childNames;
  uint32_t inode = 0;
};
