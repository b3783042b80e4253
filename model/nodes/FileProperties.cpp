/*
 * Keeps two tables of maker functions, one indexed by properties kind and one by file-system type;
 * the create calls look up an entry and run it, so a maker must be registered before its objects
 * can be made.
 */
#include "model/nodes/FileProperties.h"

#include <atomic>

namespace {

constexpr uint32_t kKinds = 5;          // kPropertiesNTFS to kPropertiesExFat
constexpr uint32_t kFileSystemTypes = 8;  // 0-2 FAT, 3 NTFS, 4-5 Ext2, 6 RAW, 7 exFAT

// Filled by static initialisers of other translation units: constructed on first use.
std::atomic<PropertiesMaker>* Kinds() {
  // Static storage starts every entry as null, which the create functions take as not registered.
  static std::atomic<PropertiesMaker> makers[kKinds];
  return makers;
}

std::atomic<FolderPropertiesMaker>* Folders() {
  static std::atomic<FolderPropertiesMaker> makers[kFileSystemTypes];
  return makers;
}

}  // namespace

void RegisterPropertiesKind(uint32_t kind, PropertiesMaker make) {
  // A kind of 5 or above is ignored without a report; registering a kind again replaces its maker.
  if (kind < kKinds) Kinds()[kind] = make;
}

void RegisterFolderProperties(uint32_t fileSystemType, FolderPropertiesMaker make) {
  if (fileSystemType < kFileSystemTypes) Folders()[fileSystemType] = make;
}

IFileProperties* CreatePropertiesOfKind(uint32_t kind) {
  if (kind >= kKinds) return nullptr;
  // Loaded once into a local, so the pointer tested is the one called even if a registration runs
  // meanwhile.
  const PropertiesMaker make = Kinds()[kind];
  return make != nullptr ? make() : nullptr;
}

IFileProperties* CreateFolderProperties(uint32_t fileSystemType, const char* pszName) {
  // kFsNone (8) ends here with null, as 8 >= 8.
  if (fileSystemType >= kFileSystemTypes) return nullptr;
  const FolderPropertiesMaker make = Folders()[fileSystemType];
  return make != nullptr ? make(pszName) : nullptr;
}
