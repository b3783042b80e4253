#include "model/nodes/FilePropertiesBase.h"

#include <cstring>

#include "model/store/StreamIO.h"

// ---------------------------------------------------------------- the name

void CPropertiesName::Set(const char* pszText) {
  if (pszText == nullptr) return;
  const size_t n = strnlen(pszText, UINT16_MAX);
  text.reset(new char[n + 1]);
  std::memcpy(text.get(), pszText, n);
  text[n] = '\0';
  length = static_cast<uint16_t>(n);
}

void CPropertiesName::Adopt(std::unique_ptr<char[]> pText, uint16_t n) {
  text = std::move(pText);
  length = n;
}

void CPropertiesName::Clear() {
  text.reset();
  length = 0;
}

void CPropertiesName::Save(IRSData* pData) const {
  nvk::rs::Write<uint16_t>(pData, length);
  if (length > 0) pData->Write(text.get(), length);
}

void CPropertiesName::Load(IRSData* pData) {
  const uint16_t n = nvk::rs::Read<uint16_t>(pData);
  std::unique_ptr<char[]> loaded(new char[n + 1u]);
  if (n > 0) pData->Read(loaded.get(), n);
  loaded[n] = '\0';
  text = std::move(loaded);
  length = n;
}

// ---------------------------------------------------------------- the common fields

void CCommonFileProperties::GetTypeText(std::string* pOut) {
  if (pOut != nullptr) pOut->clear();
}

IDataRunList* CCommonFileProperties::GetDataRunList() { return packedRuns ? packedRuns->Unpack() : nullptr; }

// ---------------------------------------------------------------- the file-system kinds

void CFileSystemProperties::GetCreationTime(FILETIME* pOut) {
  if (pOut != nullptr) *pOut = creationTime;
}
void CFileSystemProperties::GetWriteTime(FILETIME* pOut) {
  if (pOut != nullptr) *pOut = writeTime;
}
void CFileSystemProperties::GetAccessTime(FILETIME* pOut) {
  if (pOut != nullptr) *pOut = accessTime;
}

void CFileSystemProperties::SetDataRuns(IDataRunList* pRuns) {
  if (pRuns == nullptr) return;
  CopyDataRuns(pRuns);
  delete pRuns;
}

void CFileSystemProperties::CopyDataRuns(IDataRunList* pRuns) {
  if (pRuns != nullptr) packedRuns.reset(CPackedDataRuns::Pack(pRuns));
}

void CFileSystemProperties::SaveCommonFields(IRSData* pData) const {
  name.Save(pData);
  nvk::rs::Write<uint64_t>(pData, size);
  nvk::rs::Write<uint16_t>(pData, attributes);
  nvk::rs::Write<uint64_t>(pData, creationTime);
  nvk::rs::Write<uint64_t>(pData, writeTime);
  nvk::rs::Write<uint64_t>(pData, accessTime);
  nvk::rs::Write<uint8_t>(pData, state);
}

void CFileSystemProperties::LoadCommonFields(IRSData* pData) {
  name.Load(pData);
  size = nvk::rs::Read<uint64_t>(pData);
  attributes = nvk::rs::Read<uint16_t>(pData);
  creationTime = nvk::rs::Read<uint64_t>(pData);
  writeTime = nvk::rs::Read<uint64_t>(pData);
  accessTime = nvk::rs::Read<uint64_t>(pData);
  state = nvk::rs::Read<uint8_t>(pData);
}

void CFileSystemProperties::SaveRuns(IRSData* pData) const {
  nvk::rs::Write<uint32_t>(pData, packedRuns ? 1 : 0);
  if (packedRuns) packedRuns->Save(pData);
}

void CFileSystemProperties::LoadRuns(IRSData* pData) {
  const uint32_t present = nvk::rs::Read<uint32_t>(pData);
  packedRuns.reset(present != 0 ? CPackedDataRuns::Load(pData) : nullptr);
}
