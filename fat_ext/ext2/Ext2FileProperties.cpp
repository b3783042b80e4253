#include "fat_ext/ext2/Ext2FileProperties.h"

#include <new>

#include "model/StreamIO.h"

void CExt2FileProperties::SetName(const char* pszName) {
  name = pszName != nullptr ? pszName : "Unknown";
  // The stored length is 16 bits.
  if (name.size() > 0xFFFF) name.resize(0xFFFF);
}

void CExt2FileProperties::GetTypeText(std::string* pOut) { pOut->clear(); }
void CExt2FileProperties::GetCreationTime(FILETIME* pOut) { *pOut = creationTime; }
void CExt2FileProperties::GetWriteTime(FILETIME* pOut) { *pOut = writeTime; }
void CExt2FileProperties::GetAccessTime(FILETIME* pOut) { *pOut = accessTime; }

IDataRunList* CExt2FileProperties::GetDataRunList() {
  return packedRuns ? packedRuns->Unpack() : nullptr;
}

uint8_t CExt2FileProperties::SetFlag(uint8_t value) {
  const uint8_t old = flag;
  flag = value != 0 ? 1 : 0;
  return old;
}

void CExt2FileProperties::SetDataRuns(IDataRunList* pRuns) {
  if (pRuns == nullptr) return;
  packedRuns.reset(CPackedDataRuns::Pack(pRuns));
  delete pRuns;
}

void CExt2FileProperties::AddChildName(uint32_t childInode, const std::string& childName) {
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
  const uint16_t length = static_cast<uint16_t>(name.size());
  nvk::rs::Write<uint16_t>(pData, length);
  if (length > 0) pData->Write(name.data(), length);
  nvk::rs::Write<uint64_t>(pData, size);
  nvk::rs::Write<uint16_t>(pData, attributes);
  nvk::rs::Write<uint64_t>(pData, creationTime);
  nvk::rs::Write<uint64_t>(pData, writeTime);
  nvk::rs::Write<uint64_t>(pData, accessTime);
  nvk::rs::Write<uint8_t>(pData, state);
  nvk::rs::Write<uint32_t>(pData, packedRuns ? 1 : 0);
  if (packedRuns) packedRuns->Save(pData);
  return 1;
}

BOOL CExt2FileProperties::Load(IRSData* pData) {
  const uint16_t length = nvk::rs::Read<uint16_t>(pData);
  std::string loaded(length, '\0');
  if (length > 0) pData->Read(loaded.data(), length);
  name = std::move(loaded);
  size = nvk::rs::Read<uint64_t>(pData);
  attributes = nvk::rs::Read<uint16_t>(pData);
  creationTime = nvk::rs::Read<uint64_t>(pData);
  writeTime = nvk::rs::Read<uint64_t>(pData);
  accessTime = nvk::rs::Read<uint64_t>(pData);
  state = nvk::rs::Read<uint8_t>(pData);
  if (nvk::rs::Read<uint32_t>(pData) != 0) packedRuns.reset(CPackedDataRuns::Load(pData));
  flag = 0;
  return 1;
}

IFileProperties* CreateExt2FileProperties() { return new (std::nothrow) CExt2FileProperties(); }
