// What the kinds of IFileProperties have in common: the name as the file systems keep it, the
// fields every kind has (size, attributes, state, packed runs) and, for the file-system kinds,
// the three times and the way their stored records begin.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "model/nodes/DataRun.h"
#include "model/nodes/FileProperties.h"

class IRSData;

// An owned, NUL-terminated name of at most 65535 bytes (its stored length is 16 bits); no text at
// all until one is set or loaded.
class CPropertiesName {
 public:
  // Null is ignored; a longer text is cut.
  void Set(const char* text);
  // Takes a text of the given length as it is (the length may count NULs inside it).
  void Adopt(std::unique_ptr<char[]> text, uint16_t length);
  void Clear();
  const char* Get() const { return text.get(); }
  uint16_t GetLength() const { return length; }

  // u16 length, then the bytes without their terminator.
  void Save(IRSData* pData) const;
  // The buffer is sized from the 16-bit length, so a lying length costs at most 64 KiB before the
  // stream's exception; the name changes only once it has been read whole. A stored length of 0
  // gives the empty text.
  void Load(IRSData* pData);

 private:
  std::unique_ptr<char[]> text;
  uint16_t length = 0;
};

// The fields and readers every kind shares.
//
// A found file's runs and state may change while other threads read them: during a paused scan a
// recovery reads the file again for its volume and puts the runs (and the deleted and
// may-be-overwritten bits) it finds in place, while the browser's preview or an export of the same
// file reads them. The runs are therefore only read and replaced under a lock (one of a few shared
// by all objects, chosen by address: a lock of its own would cost every found file its size), and
// the state is an atomic byte.
class CCommonFileProperties : public IFileProperties {
 public:
  uint64_t GetSize() override { return size; }
  uint16_t GetAttributes() override { return attributes; }
  void GetTypeText(std::string* pOut) override;
  uint8_t GetState() override { return state.load(std::memory_order_relaxed); }
  void SetState(uint8_t value) override { state.store(value, std::memory_order_relaxed); }
  // A list of the runs as they are now, the caller's to delete; null when there are none.
  IDataRunList* GetDataRunList() override;

  void SetAttributes(uint16_t value) { attributes = value; }
  // A copy of the packed runs as they are now (null: none): it stays valid whatever replaces them.
  std::unique_ptr<CPackedDataRuns> CopyPackedRuns() const;

 protected:
  CCommonFileProperties() = default;
  ~CCommonFileProperties() override = default;

  // Puts runs (null: none) in the place of the runs held; the old ones are freed once no reader
  // can reach them.
  void ReplacePackedRuns(std::unique_ptr<CPackedDataRuns> runs);
  // CPackedDataRuns::SaveOrEmpty of the runs held.
  void SavePackedRunsOrEmpty(IRSData* pData) const;

  uint64_t size = 0;
  uint16_t attributes = 0;
  std::atomic<uint8_t> state{0};

 private:
  friend class CFileSystemProperties;
  std::unique_ptr<CPackedDataRuns> packedRuns;
};

// The kinds found on a file system (NTFS, FAT, exFAT, Ext2/3): a name and three times besides the
// common fields.
class CFileSystemProperties : public CCommonFileProperties {
 public:
  uint32_t GetNameLength() override { return name.GetLength(); }
  // Null is ignored.
  void SetName(const char* pszName) override { name.Set(pszName); }
  const char* GetName() override { return name.Get(); }
  void GetCreationTime(FILETIME* pOut) override;
  void GetWriteTime(FILETIME* pOut) override;
  void GetAccessTime(FILETIME* pOut) override;
  uint32_t GetValidFields() override { return kValidFieldsFileSystem; }

  void SetSize(uint64_t value) { size = value; }
  void SetCreationTime(FILETIME value) { creationTime = value; }
  void SetWriteTime(FILETIME value) { writeTime = value; }
  void SetAccessTime(FILETIME value) { accessTime = value; }
  // Takes ownership of the list and keeps only its packed form; null is ignored.
  void SetDataRuns(IDataRunList* pRuns);
  // Keeps the packed form of a list that stays the caller's (one on the stack, say); null is
  // ignored.
  void CopyDataRuns(IDataRunList* pRuns);

 protected:
  CFileSystemProperties() = default;
  ~CFileSystemProperties() override = default;

  // Every file-system kind's record begins with: u16 name length, name, u64 size, u16
  // attributes, u64 creation, write and access times, u8 state.
  void SaveCommonFields(IRSData* pData) const;
  void LoadCommonFields(IRSData* pData);
  // u32 runs present (1 or 0), then the packed runs when present.
  void SaveRuns(IRSData* pData) const;
  // Any non-zero present word is followed by packed runs; 0 leaves the object without runs.
  void LoadRuns(IRSData* pData);

  CPropertiesName name;
  FILETIME creationTime = 0;
  FILETIME writeTime = 0;
  FILETIME accessTime = 0;
};
