/*
 * Implements what the kinds of file properties share: an owned name buffer, guarded access to the
 * packed runs, and the reading and writing of the stored fields. The file-system kinds build their
 * records from the common fields and the runs, and each save routine has a load counterpart that
 * must read in the same order. The runs pointer is only touched under a lock picked from the
 * object's address, and packing or loading new runs is finished before that lock is taken.
 */
#include "model/nodes/FilePropertiesBase.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#include "model/store/StreamIO.h"

namespace {

// The locks over the objects' runs: an object's runs are read and replaced only under the lock its
// address picks. Nothing is done under one but packing bytes in or out, so a few serve them all.
constexpr uintptr_t kRunsLocks = 64;

// The shifts drop low address bits that barely differ between heap objects. For an object at
// 0x12340, 0x1234 ^ 0x12 is 0x1226, and modulo 64 that picks lock 38. Two objects may share a lock
// and the mutex is not recursive, so code holding one must not ask for another.
std::mutex& RunsLockOf(const void* object) {
  static std::mutex locks[kRunsLocks];
  const auto a = reinterpret_cast<uintptr_t>(object);
  return locks[((a >> 4) ^ (a >> 12)) % kRunsLocks];
}

}  // namespace

// ---------------------------------------------------------------- the name

void CPropertiesName::Set(const char* pszText) {
  if (pszText == nullptr) return;
  const size_t n = strnlen(pszText, UINT16_MAX);
  text.reset(new char[n + 1]);
  std::memcpy(text.get(), pszText, n);
  text[n] = '\0';
  length = static_cast<uint16_t>(n);
}

// Nothing is copied, measured or terminated here: the buffer must already hold a NUL at index n.
void CPropertiesName::Adopt(std::unique_ptr<char[]> pText, uint16_t n) {
  text = std::move(pText);
  length = n;
}

void CPropertiesName::Clear() {
  text.reset();
  length = 0;
}

void CPropertiesName::Save(IRSData* pData) const {
  // A name never set and an empty one are both stored as length 0, so a null name comes back from
  // Load as an empty text.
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

IDataRunList* CCommonFileProperties::GetDataRunList() {
  std::lock_guard<std::mutex> guard(RunsLockOf(this));
  return packedRuns ? packedRuns->Unpack() : nullptr;
}

std::unique_ptr<CPackedDataRuns> CCommonFileProperties::CopyPackedRuns() const {
  // The pointers handed to FromBytes lead into the runs held, so the copy has to be complete
  // before the lock is released.
  std::lock_guard<std::mutex> guard(RunsLockOf(this));
  if (!packedRuns) return nullptr;
  return std::unique_ptr<CPackedDataRuns>(
      CPackedDataRuns::FromBytes(packedRuns->GetMappingPairs(), packedRuns->GetMappingPairsSize(),
                                 packedRuns->GetResidentSize()));
}

void CCommonFileProperties::ReplacePackedRuns(std::unique_ptr<CPackedDataRuns> runs) {
  {
    std::lock_guard<std::mutex> guard(RunsLockOf(this));
    packedRuns.swap(runs);
  }
  // runs now holds the old ones: freed outside the lock.
}

void CCommonFileProperties::SavePackedRunsOrEmpty(IRSData* pData) const {
  std::lock_guard<std::mutex> guard(RunsLockOf(this));
  CPackedDataRuns::SaveOrEmpty(packedRuns.get(), pData);
}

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

// The list is deleted once packed, so the caller must not use it afterwards.
void CFileSystemProperties::SetDataRuns(IDataRunList* pRuns) {
  if (pRuns == nullptr) return;
  CopyDataRuns(pRuns);
  delete pRuns;
}

// A null list leaves the runs already held in place; it does not clear them.
void CFileSystemProperties::CopyDataRuns(IDataRunList* pRuns) {
  // Packed before the lock is taken: readers wait only for the pointer to change.
  if (pRuns != nullptr)
    ReplacePackedRuns(std::unique_ptr<CPackedDataRuns>(CPackedDataRuns::Pack(pRuns)));
}

// The order is the record format, and LoadCommonFields must mirror it. The fixed fields take 37
// bytes (2 + 8 + 2 + 24 + 1), so a five-byte name makes 42.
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
  // One lock spans the present word and the runs, so a replacement in between cannot make them
  // disagree.
  std::lock_guard<std::mutex> guard(RunsLockOf(this));
  nvk::rs::Write<uint32_t>(pData, packedRuns ? 1 : 0);
  if (packedRuns) packedRuns->Save(pData);
}

void CFileSystemProperties::LoadRuns(IRSData* pData) {
  const uint32_t present = nvk::rs::Read<uint32_t>(pData);
  ReplacePackedRuns(
      std::unique_ptr<CPackedDataRuns>(present != 0 ? CPackedDataRuns::Load(pData) : nullptr));
}
