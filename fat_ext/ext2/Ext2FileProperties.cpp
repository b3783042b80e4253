/*
 * Saves and loads the common fields and then the runs, in the same order both ways, and holds
 * children's names by inode in a map made by the first add and dropped with the last take.
 */
#include "fat_ext/ext2/Ext2FileProperties.h"

#include <new>

void CExt2FileProperties::SetName(const char* pszName) { name.Set(pszName != nullptr ? pszName : "Unknown"); }

const char* CExt2FileProperties::GetName() { return name.Get() != nullptr ? name.Get() : ""; }

uint8_t CExt2FileProperties::SetFlag(uint8_t value) {
  const uint8_t old = flag;
  flag = value != 0 ? 1 : 0;
  return old;
}

void CExt2FileProperties::AddChildName(uint32_t childInode, const std::string& childName) {
  // A second name for the same inode replaces the first, so the last one added is handed out.
  if (!childNames) childNames = std::make_unique<std::map<uint32_t, std::string>>();
  (*childNames)[childInode] = childName;
}

std::string CExt2FileProperties::TakeChildName(uint32_t childInode) {
  if (!childNames) return std::string();
  auto it = childNames->find(childInode);
  if (it == childNames->end()) return std::string();
  std::string taken = std::move(it->second);
  childNames->erase(it);
  if (childNames->empty()) childNames.reset();
  return taken;
}

BOOL CExt2FileProperties::Save(IRSData* pData) {
  SaveCommonFields(pData);
  SaveRuns(pData);
  return 1;
}

BOOL CExt2FileProperties::Load(IRSData* pData) {
  LoadCommonFields(pData);
  LoadRuns(pData);
  // Not in the stored data: cleared so that an object loaded over keeps no old mark.
  flag = 0;
  return 1;
}

IFileProperties* CreateExt2FileProperties() { return new (std::nothrow) CExt2FileProperties(); }
