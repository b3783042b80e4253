// Small value types shared by the scan model, the scanners and the screens.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/WindowHandle.h"  // HWND
#include "storage/StorageDevice.h"  // BOOL

// 100-ns ticks since 1601-01-01 (platform/FileTime.h holds the conversions).
using FILETIME = uint64_t;

#ifndef NVK_GUID_DEFINED
#define NVK_GUID_DEFINED
// A GUID as the Windows structure lays it out: the first three fields are stored little-endian,
// the last eight bytes as they are.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16, "GUID must be 16 bytes");

inline bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
#endif
