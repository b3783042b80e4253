// The value types with Windows names that the program's interfaces use throughout: BOOL, GUID
// and FILETIME. One home, free of any other header, so that naming them costs a file nothing.
#pragma once

#include <cstdint>
#include <cstring>

// A truth value as the interfaces return it: 0 is false, anything else true.
using BOOL = uint32_t;

// 100-ns ticks since 1601-01-01 (platform/FileTime.h holds the conversions).
using FILETIME = uint64_t;

// A GUID as the Windows structure lays it out: the first three fields are stored little-endian,
// the last eight bytes as they are. The struct has no padding, so its 16 bytes are the stored
// form on a little-endian machine.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID must be 16 bytes");

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
