#include "fat_ext/fat/FATFileProperties.h"

#include <cstring>
#include <new>

#include "model/StreamIO.h"
#include "platform/FileTime.h"

namespace {

FILETIME DosToFileTime(const uint16_t* pDate, const uint16_t* pTime) {
  if (pDate == nullptr) return 0;
  uint64_t value = 0;
  if (!nvk::time::DosDateTimeToFileTime(*pDate, pTime != nullptr ? *pTime : 0, &value)) return 0;
  return value;
}

}  // namespace

void CFATFileProperties::SetName(const char* pszName) {
  if (pszName == nullptr) return;
  // The stored length is 16 bits.
  const size_t length = strnlen(pszName, 0xFFFF);
  name.reset(new char[length + 1]);
  std::memcpy(name.get(), pszName, length);
  name[length] = '\0';
  nameLength = static_cast<uint16_t>(length);
}

void CFATFileProperties::GetTypeText(std::string* pOut) { pOut->clear(); }
void CFATFileProperties::GetCreationTime(FILETIME* pOut) { *pOut = creationTime; }
void CFATFileProperties::GetWriteTime(FILETIME* pOut) { *pOut = writeTime; }
void CFATFileProperties::GetAccessTime(FILETIME* pOut) { *pOut = accessTime; }

IDataRunList* CFATFileProperties::GetDataRunList() {
  return packedRuns ? packedRuns->Unpack() : nullptr;
}

void CFATFileProperties::SetCreationTime(const uint16_t* pDate, const uint16_t* pTime) {
  creationTime = DosToFileTime(pDate, pTime);
}

void CFATFileProperties::SetWriteTime(const uint16_t* pDate, const uint16_t* pTime) {
  writeTime = DosToFileTime(pDate, pTime);
}

void CFATFileProperties::SetAccessTime(const uint16_t* pDate) {
  const uint16_t midnight = 0;
  accessTime = DosToFileTime(pDate, &midnight);
}

void CFATFileProperties::SetDataRuns(IDataRunList* pRuns) {
  if (pRuns == nullptr) return;
  packedRuns.reset(CPackedDataRuns::Pack(pRuns));
  delete pRuns;
}

BOOL CFATFileProperties::Save(IRSData* pData) {
  nvk::rs::Write<uint16_t>(pData, nameLength);
  if (nameLength > 0) pData->Write(name.get(), nameLength);
  nvk::rs::Write<uint64_t>(pData, size);
  nvk::rs::Write<uint16_t>(pData, attributes);
  nvk::rs::Write<uint64_t>(pData, creationTime);
  nvk::rs::Write<uint64_t>(pData, writeTime);
  nvk::rs::Write<uint64_t>(pData, accessTime);
  nvk::rs::Write<uint8_t>(pData, state);
  nvk::rs::Write<uint32_t>(pData, firstCluster);
  nvk::rs::Write<uint32_t>(pData, parentCluster);
  nvk::rs::Write<uint32_t>(pData, packedRuns ? 1 : 0);
  if (packedRuns) packedRuns->Save(pData);
  return 1;
}

BOOL CFATFileProperties::Load(IRSData* pData) {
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
  parentCluster = nvk::rs::Read<uint32_t>(pData);
  if (nvk::rs::Read<uint32_t>(pData) == 1) packedRuns.reset(CPackedDataRuns::Load(pData));
  return 1;
}

IFileProperties* CreateFATFileProperties() { return new (std::nothrow) CFATFileProperties(); }
