#include "fat_ext/exfat/ExFatFileProperties.h"

#include <cstring>
#include <new>

#include "model/StreamIO.h"

void CExFatFileProperties::SetName(const char* pszName) {
  if (pszName == nullptr) return;
  // The stored length is 16 bits.
  const size_t length = strnlen(pszName, 0xFFFF);
  name.reset(new char[length + 1]);
  std::memcpy(name.get(), pszName, length);
  name[length] = '\0';
  nameLength = static_cast<uint32_t>(length);
}

void CExFatFileProperties::GetTypeText(std::string* pOut) { pOut->clear(); }
void CExFatFileProperties::GetCreationTime(FILETIME* pOut) { *pOut = creationTime; }
void CExFatFileProperties::GetWriteTime(FILETIME* pOut) { *pOut = writeTime; }
void CExFatFileProperties::GetAccessTime(FILETIME* pOut) { *pOut = accessTime; }

IDataRunList* CExFatFileProperties::GetDataRunList() {
  return packedRuns ? packedRuns->Unpack() : nullptr;
}

uint8_t CExFatFileProperties::SetFlag(uint8_t value) {
  flag = value;
  return 1;
}

void CExFatFileProperties::SetDataRuns(IDataRunList* pRuns) {
  if (pRuns == nullptr) return;
  packedRuns.reset(CPackedDataRuns::Pack(pRuns));
  delete pRuns;
}

BOOL CExFatFileProperties::Save(IRSData* pData) {
  nvk::rs::Write<uint16_t>(pData, static_cast<uint16_t>(nameLength));
  if (nameLength > 0) pData->Write(name.get(), nameLength);
  nvk::rs::Write<uint64_t>(pData, size);
  nvk::rs::Write<uint16_t>(pData, attributes);
  nvk::rs::Write<uint64_t>(pData, creationTime);
  nvk::rs::Write<uint64_t>(pData, writeTime);
  nvk::rs::Write<uint64_t>(pData, accessTime);
  nvk::rs::Write<uint8_t>(pData, state);
  nvk::rs::Write<uint32_t>(pData, firstCluster);
  nvk::rs::Write<uint32_t>(pData, markerWord);
  nvk::rs::Write<uint32_t>(pData, packedRuns ? 1 : 0);
  if (packedRuns) packedRuns->Save(pData);
  return 1;
}

BOOL CExFatFileProperties::Load(IRSData* pData) {
  const uint16_t length = nvk::rs::Read<uint16_t>(pData);
  std::unique_ptr<char[]> loaded(new char[length + 1u]);
  if (length > 0) pData->Read(loaded.get(), length);
  loaded[length] = '\0';
  name = std::move(loaded);
  nameLength = length;
  size = nvk::rs::Read<uint64_t>(pData);
  attributes = nvk::rs::Read<uint16_t>(pData);
  creationTime = nvk::rs::Read<uint64_t>(pData);
  writeTime = nvk::rs::Read<uint64_t>(pData);
  accessTime = nvk::rs::Read<uint64_t>(pData);
  state = nvk::rs::Read<uint8_t>(pData);
  firstCluster = nvk::rs::Read<uint32_t>(pData);
  markerWord = nvk::rs::Read<uint32_t>(pData);
  if (nvk::rs::Read<uint32_t>(pData) != 0) packedRuns.reset(CPackedDataRuns::Load(pData));
  flag = 0;
  return 1;
}

IFileProperties* CreateExFatFileProperties() { return new (std::nothrow) CExFatFileProperties(); }
