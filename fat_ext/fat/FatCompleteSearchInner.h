// Inner header of the FAT complete search, shared by its sector walk (FatCompleteSearch.cpp), the
// FAT location of its folder-made candidates (FatCompleteLocateFats.cpp) and its tree rebuild
// (FatCompleteRebuild.cpp); no other file includes it.
#pragma once

#include <cstdint>

#include "fat_ext/fat/FATFileProperties.h"
#include "model/nodes/FileNode.h"

namespace fat_complete {

constexpr uint32_t kNone32 = 0xFFFFFFFF;

inline uint64_t CeilDiv(uint64_t a, uint64_t b) {
  return b == 0 ? 0 : a / b + (a % b != 0 ? 1 : 0);
}

// A boot-sector candidate keeps its media byte in the record's tag (bit 8 says it is known):
// a FAT of the volume begins with that byte. A sector of chain entries that happens to begin
// with two end marks reads as a FAT start of media 0xFF and must not confirm another reading.
constexpr uint32_t kMediaKnown = 0x100;

inline CFATFileProperties* FatProps(CFileNode* node) {
  IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
  // Only CFATFileProperties answers the FAT kind.
  return p != nullptr && p->GetKind() == kPropertiesFAT ? static_cast<CFATFileProperties*>(p) : nullptr;
}

}  // namespace fat_complete
