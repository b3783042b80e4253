// What the system knows about one found file or directory, whatever file system it came from.
// One implementation (kind) per scanner; objects are shared between nodes and reference counted.
#pragma once

#include <cstdint>
#include <string>

#include "model/nodes/Types.h"

class IRSData;
class IDataRunList;

// Kind codes of IFileProperties::GetKind.
enum : uint32_t {
  kPropertiesNTFS = 0,
  kPropertiesFAT = 1,
  kPropertiesExt2 = 2,
  kPropertiesRAW = 3,
  kPropertiesExFat = 4,
};

// Attribute bits the model reads.
enum : uint16_t {
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrNtfsEncryptedStream = 0x40,
  kAttrSparse = 0x200,
  kAttrCompressed = 0x800,
  kAttrEncrypted = 0x4000,
};

// Bits of GetValidFields that have a reader.
enum : uint32_t {
  kValidSize = 0x02,
  kValidCreationTime = 0x08,
  kValidWriteTime = 0x10,
  kValidAccessTime = 0x20,
  kValidFieldsFileSystem = 0xFF,
  kValidFieldsRAW = 0x1CF,
};

// State byte bit 0: the entry or record is no longer in use.
enum : uint8_t { kStateDeleted = 0x01 };
// State byte bit of carved files (kind 3): nothing in the file's own structure confirmed where
// the carve ends, or another file's start lies inside it; what is written may be cut short or
// hold other files' bytes, so the recovered file counts as partial.
enum : uint8_t { kStateCarvedUnconfirmed = 0x02 };
// State byte bit of deleted files of the file-system kinds: another file, deleted since, may have
// been written over the file's clusters after it was freed, and nothing on the disk shows which
// of the two was written later. The bytes are written as read (they may be the file's own), but
// the recovered file counts as partial.
inline constexpr uint8_t kStateMayBeOverwritten = 0x04;

class IFileProperties {
 public:
  IFileProperties(const IFileProperties&) = delete;
  IFileProperties& operator=(const IFileProperties&) = delete;

  // The count is plain: all holders live on one thread at a time.
  void AddRef() { ++refCount; }
  // At 0 the object destroys itself.
  void Release() {
    if (--refCount == 0) delete this;
  }
  uint32_t GetRefCount() const { return refCount; }

  virtual uint32_t GetNameLength() = 0;
  virtual void SetName(const char* pszName) = 0;
  virtual const char* GetName() = 0;
  virtual uint64_t GetSize() = 0;
  virtual uint16_t GetAttributes() = 0;
  // Every kind answers the empty string.
  virtual void GetTypeText(std::string* pOut) = 0;
  virtual void GetCreationTime(FILETIME* pOut) = 0;
  virtual void GetWriteTime(FILETIME* pOut) = 0;
  virtual void GetAccessTime(FILETIME* pOut) = 0;
  virtual uint8_t GetState() = 0;
  virtual void SetState(uint8_t state) = 0;
  // A new list the caller owns and deletes; null when no runs are stored or they cannot be
  // unpacked.
  virtual IDataRunList* GetDataRunList() = 0;
  virtual uint32_t GetValidFields() = 0;
  // The transient mark of the screens; never saved.
  virtual uint8_t GetFlag() = 0;
  virtual uint8_t SetFlag(uint8_t flag) = 0;
  virtual BOOL Save(IRSData* pData) = 0;
  virtual uint32_t GetKind() = 0;
  // Reads the kind's record into a fresh object.
  virtual BOOL Load(IRSData* pData) = 0;

 protected:
  IFileProperties() = default;
  virtual ~IFileProperties() = default;

 private:
  uint32_t refCount = 1;
};

// Factories of the kinds, each defined beside its scanner; a new, empty object with reference
// count 1, null only when memory runs out. The model itself reaches them only through what the
// scanners register at start-up (their *Registration.cpp), below.
IFileProperties* CreateNTFSFileProperties();
IFileProperties* CreateFATFileProperties();
IFileProperties* CreateExt2FileProperties();
IFileProperties* CreateRAWFileProperties();
IFileProperties* CreateExFatFileProperties();
// Folder properties of the NTFS kind (name and attribute 0x10 set), defined by the NTFS
// properties; null while that kind is not available.
IFileProperties* CreateNTFSFolderProperties(const char* pszName);

// The properties of a folder for a partition tree of the given file-system type code (0-2 FAT,
// 3 NTFS, 4-5 Ext2, 6 RAW, 7 exFAT), named and with attribute 0x10; null for any other code.
IFileProperties* CreateFolderProperties(uint32_t fileSystemType, const char* pszName);

using PropertiesMaker = IFileProperties* (*)();
// Named and with attribute 0x10 set.
using FolderPropertiesMaker = IFileProperties* (*)(const char* pszName);
void RegisterPropertiesKind(uint32_t kind, PropertiesMaker make);
void RegisterFolderProperties(uint32_t fileSystemType, FolderPropertiesMaker make);
// A new, empty object of a registered kind (kPropertiesNTFS to kPropertiesExFat); null for a
// kind nobody registered, or when memory runs out.
IFileProperties* CreatePropertiesOfKind(uint32_t kind);

// Names a new object of a kind and marks it a folder through the kind's own attribute setter
// (the RAW kind ignores the name).
template <typename Kind>
IFileProperties* MakeFolderProperties(IFileProperties* created, const char* pszName) {
  if (created == nullptr) return nullptr;
  if (pszName != nullptr) created->SetName(pszName);
  if (auto* kind = dynamic_cast<Kind*>(created)) kind->SetAttributes(kAttrDirectory);
  return created;
}
