// The default contents of two NTFS system files, as a freshly formatted volume holds them: the
// attribute definitions ($AttrDef, 2560 bytes) and the upper-case table ($UpCase, 65536 UTF-16
// units, 131072 bytes). The complete search recognises sectors of these tables anywhere on a disk.
#pragma once

#include <array>
#include <cstdint>

inline constexpr uint32_t kDefaultAttrDefBytes = 2560;
inline constexpr uint32_t kDefaultUpCaseBytes = 131072;

// Sixteen 160-byte definitions: the fifteen standard attributes from $STANDARD_INFORMATION (0x10)
// to $LOGGED_UTILITY_STREAM (0x100), then an all-zero entry.
extern const std::array<uint8_t, kDefaultAttrDefBytes> g_DefaultAttrDef;
// Little-endian: entry c is the upper-case form of UTF-16 unit c.
extern const std::array<uint8_t, kDefaultUpCaseBytes> g_DefaultUpCase;
