// Inner header of the NTFS complete search, shared by its sector walk (NtfsCompleteSearch.cpp)
// and its reading of directory index records (NtfsCompleteIndexRecords.cpp); no other file
// includes it.
#pragma once

#include <cstdint>
#include <cstring>

namespace ntfs_complete {

constexpr uint32_t kMagicINDX = 0x58444E49;  // "INDX"
constexpr uint32_t kIndexBytes = 4096;

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace ntfs_complete
