// Inner header of the FAT directory walker, shared by its folder walk (FatDirectoryWalker.cpp)
// and its follow-on search for deleted folders' later clusters (FatDeletedFolderFollow.cpp); no
// other file includes it.
#pragma once

#include <cstdint>

#include "fat_ext/fat/FATFileProperties.h"
#include "model/nodes/FileNode.h"

namespace fat_walk {

constexpr uint32_t kNone32 = 0xFFFFFFFF;
// Bytes of a long name cut at the end of a cluster carried to the head of the next one read.
constexpr uint32_t kMaxCarry = 1023;
// How many clusters past its last one a deleted folder's next cluster is looked for.
constexpr uint64_t kFolderGapClusters = 16384;

inline CFATFileProperties* FatProps(CFileNode* node) {
  IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
  // Only CFATFileProperties answers the FAT kind.
  return p != nullptr && p->GetKind() == kPropertiesFAT ? static_cast<CFATFileProperties*>(p)
                                                        : nullptr;
}

}  // namespace fat_walk
