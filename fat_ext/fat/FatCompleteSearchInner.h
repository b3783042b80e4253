// Inner header of the FAT complete search, shared by its sector walk (FatCompleteSearch.cpp)
// and its tree rebuild (FatCompleteRebuild.cpp); no other file includes it.
#pragma once

#include <cstdint>

#include "fat_ext/fat/FATFileProperties.h"
#include "model/nodes/FileNode.h"

namespace fat_complete {

constexpr uint32_t kNone32 = 0xFFFFFFFF;

inline CFATFileProperties* FatProps(CFileNode* node) {
  IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
  // Only CFATFileProperties answers the FAT kind.
  return p != nullptr && p->GetKind() == kPropertiesFAT ? static_cast<CFATFileProperties*>(p) : nullptr;
}

}  // namespace fat_complete
