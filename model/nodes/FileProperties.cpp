#include "model/nodes/FileProperties.h"

#include "fat_ext/exfat/ExFatFileProperties.h"
#include "fat_ext/ext2/Ext2FileProperties.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "model/nodes/FileNode.h"
#include "raw/RAWFileProperties.h"

namespace {

// Names the new object and marks it a folder through its kind's own attribute setter.
template <typename Kind>
IFileProperties* MakeFolder(IFileProperties* created, const char* pszName) {
  if (created == nullptr) return nullptr;
  if (pszName != nullptr) created->SetName(pszName);
  if (auto* kind = dynamic_cast<Kind*>(created)) kind->SetAttributes(kAttrDirectory);
  return created;
}

}  // namespace

IFileProperties* CreateFolderProperties(uint32_t fileSystemType, const char* pszName) {
  switch (fileSystemType) {
    case kFsFAT12:
    case kFsFAT16:
    case kFsFAT32:
      return MakeFolder<CFATFileProperties>(CreateFATFileProperties(), pszName);
    case kFsNTFS:
      return CreateNTFSFolderProperties(pszName);
    case kFsEXT2:
    case kFsEXT3:
      return MakeFolder<CExt2FileProperties>(CreateExt2FileProperties(), pszName);
    case kFsRAW:
      // The RAW kind ignores SetName: such a folder stays unnamed.
      return MakeFolder<CRAWFileProperties>(CreateRAWFileProperties(), pszName);
    case kFsEXFAT:
      return MakeFolder<CExFatFileProperties>(CreateExFatFileProperties(), pszName);
    default:
      return nullptr;
  }
}
