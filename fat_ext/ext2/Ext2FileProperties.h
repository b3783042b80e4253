// Properties of files and directories found on Ext2/Ext3 (kind 2).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "model/nodes/FilePropertiesBase.h"

class CExt2FileProperties : public CFileSystemProperties {
 public:
  CExt2FileProperties() = default;

  // A null text stores "Unknown".
  void SetName(const char* pszName) override;
  // "" before any name is set.
  const char* GetName() override;
  // 1 when the mark is set.
  uint8_t GetFlag() override { return flag != 0 ? 1 : 0; }
  // Returns the old mark; stores 1 for a non-zero argument.
  uint8_t SetFlag(uint8_t value) override;
  // u16 name length, name, u64 size, u16 attributes, three u64 times, u8 state, u32 runs
  // present, the packed runs when present. Mark, inode and child names are not stored.
  BOOL Save(IRSData* pData) override;
  uint32_t GetKind() override { return kPropertiesExt2; }
  BOOL Load(IRSData* pData) override;

  void SetInode(uint32_t value) { inode = value; }
  uint32_t GetInode() const { return inode; }

  // Names of a directory's children waiting for their inodes.
  void AddChildName(uint32_t childInode, const std::string& childName);
  // The name and its removal; "" when there is none.
  std::string TakeChildName(uint32_t childInode);
  void ClearChildNames() { childNames.reset(); }

 private:
  ~CExt2FileProperties() override = default;

  uint8_t flag = 0;
  std::unique_ptr<std::map<uint32_t, std::string>> childNames;
  uint32_t inode = 0;
};
