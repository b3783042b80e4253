// Source of the data: the $AttrDef and $UpCase files of a volume made by mkntfs of ntfs-3g
// 2022.10.3 (read back with ntfscat), which writes the tables Windows formats NTFS 3.1 volumes
// with. They are kept here in a compact form and expanded at compile time: $AttrDef as its sixteen
// definitions, $UpCase as the runs of units whose upper case differs from the unit itself (all
// other units map to themselves). The tests compare both with the tables of volumes made by the
// installed mkntfs.
#include "ntfs/NtfsDefaultTables.h"

#include <cstddef>

namespace {

// Expands two compact tables into the exact byte images a volume stores, so a sector read from
// disk can be compared with them byte for byte. MakeAttrDef places each row's fields at fixed
// offsets of a 160-byte slot. MakeUpCase first maps every unit to itself, then overwrites the
// units named by the runs. Both write through PutLE, which fixes the byte order whatever the
// host's is. The two constexpr globals at the end hold the results, so they are ready before any
// start-up code runs.
struct AttrDefRow {
  // Must stay within 64 units, because the type field starts at byte 128 of the slot.
  const char16_t* name;
  uint32_t type;
  uint32_t displayRule;
  uint32_t collationRule;
  uint32_t flags;
  int64_t minSize;
  // A value of -1 is stored as eight 0xFF bytes and means no upper limit.
  int64_t maxSize;
};

// A row's position decides its place in the image: $DATA is row 7, so its slot starts at byte 1120
// and its type at 1248.
constexpr AttrDefRow kAttrDefRows[16] = {
    {u"$STANDARD_INFORMATION", 0x10, 0, 0, 0x40, 48, 0x48},
    {u"$ATTRIBUTE_LIST", 0x20, 0, 0, 0x80, 0, -1},
    {u"$FILE_NAME", 0x30, 0, 0, 0x42, 68, 0x242},
    {u"$OBJECT_ID", 0x40, 0, 0, 0x40, 0, 0x100},
    {u"$SECURITY_DESCRIPTOR", 0x50, 0, 0, 0x80, 0, -1},
    {u"$VOLUME_NAME", 0x60, 0, 0, 0x40, 2, 0x100},
    {u"$VOLUME_INFORMATION", 0x70, 0, 0, 0x40, 12, 0xC},
    {u"$DATA", 0x80, 0, 0, 0x0, 0, -1},
    {u"$INDEX_ROOT", 0x90, 0, 0, 0x40, 0, -1},
    {u"$INDEX_ALLOCATION", 0xA0, 0, 0, 0x80, 0, -1},
    {u"$BITMAP", 0xB0, 0, 0, 0x80, 0, -1},
    {u"$REPARSE_POINT", 0xC0, 0, 0, 0x80, 0, 0x4000},
    {u"$EA_INFORMATION", 0xD0, 0, 0, 0x40, 8, 0x8},
    {u"$EA", 0xE0, 0, 0, 0x0, 0, 0x10000},
    {u"$LOGGED_UTILITY_STREAM", 0x100, 0, 0, 0x80, 0, 0x10000},
    {u"", 0, 0, 0, 0, 0, 0},
};

// count units first, first + stride, ... map to unit + delta (mod 2^16).
struct UpCaseRun {
  uint16_t first;
  // Counts mapped units, not the span: the last one is first + (count - 1) * stride, so {0x0101,
  // 24, 0xFFFF, 2} ends at 0x012F.
  uint16_t count;
  // A downward step is kept as its 16-bit two's complement: 0xFFE0 is -32, 0xFFFF is -1.
  uint16_t delta;
  // With 2 the run skips every other unit, as where upper and lower case letters alternate.
  uint16_t stride;
};

// The gaps between runs matter: 0x00E0 with 23 units stops at 0x00F6 and the next run starts at
// 0x00F8, so the division sign 0x00F7 keeps mapping to itself.
constexpr UpCaseRun kUpCaseRuns[] = {
    {0x0061, 26, 0xFFE0, 1}, {0x00E0, 23, 0xFFE0, 1}, {0x00F8, 7, 0xFFE0, 1}, {0x00FF, 1, 0x0079, 1},
    {0x0101, 24, 0xFFFF, 2}, {0x0133, 3, 0xFFFF, 2}, {0x013A, 8, 0xFFFF, 2}, {0x014B, 23, 0xFFFF, 2},
    {0x017A, 3, 0xFFFF, 2}, {0x0180, 1, 0x00C3, 1}, {0x0183, 2, 0xFFFF, 2}, {0x0188, 1, 0xFFFF, 1},
    {0x018C, 1, 0xFFFF, 1}, {0x0192, 1, 0xFFFF, 1}, {0x0195, 1, 0x0061, 1}, {0x0199, 1, 0xFFFF, 1},
    {0x019A, 1, 0x00A3, 1}, {0x019E, 1, 0x0082, 1}, {0x01A1, 3, 0xFFFF, 2}, {0x01A8, 1, 0xFFFF, 1},
    {0x01AD, 1, 0xFFFF, 1}, {0x01B0, 1, 0xFFFF, 1}, {0x01B4, 2, 0xFFFF, 2}, {0x01B9, 1, 0xFFFF, 1},
    {0x01BD, 1, 0xFFFF, 1}, {0x01BF, 1, 0x0038, 1}, {0x01C6, 1, 0xFFFE, 1}, {0x01C9, 1, 0xFFFE, 1},
    {0x01CC, 1, 0xFFFE, 1}, {0x01CE, 8, 0xFFFF, 2}, {0x01DD, 1, 0xFFB1, 1}, {0x01DF, 9, 0xFFFF, 2},
    {0x01F3, 1, 0xFFFE, 1}, {0x01F5, 1, 0xFFFF, 1}, {0x01F9, 20, 0xFFFF, 2}, {0x0223, 9, 0xFFFF, 2},
    {0x023C, 1, 0xFFFF, 1}, {0x0242, 1, 0xFFFF, 1}, {0x0247, 5, 0xFFFF, 2}, {0x0250, 1, 0x2A1F, 1},
    {0x0251, 1, 0x2A1C, 1}, {0x0253, 1, 0xFF2E, 1}, {0x0254, 1, 0xFF32, 1}, {0x0256, 2, 0xFF33, 1},
    {0x0259, 1, 0xFF36, 1}, {0x025B, 1, 0xFF35, 1}, {0x0260, 1, 0xFF33, 1}, {0x0263, 1, 0xFF31, 1},
    {0x0268, 1, 0xFF2F, 1}, {0x0269, 1, 0xFF2D, 1}, {0x026B, 1, 0x29F7, 1}, {0x026F, 1, 0xFF2D, 1},
    {0x0271, 1, 0x29FD, 1}, {0x0272, 1, 0xFF2B, 1}, {0x0275, 1, 0xFF2A, 1}, {0x027D, 1, 0x29E7, 1},
    {0x0280, 1, 0xFF26, 1}, {0x0283, 1, 0xFF26, 1}, {0x0288, 1, 0xFF26, 1}, {0x0289, 1, 0xFFBB, 1},
    {0x028A, 2, 0xFF27, 1}, {0x028C, 1, 0xFFB9, 1}, {0x0292, 1, 0xFF25, 1}, {0x0371, 2, 0xFFFF, 2},
    {0x0377, 1, 0xFFFF, 1}, {0x037B, 3, 0x0082, 1}, {0x03AC, 1, 0xFFDA, 1}, {0x03AD, 3, 0xFFDB, 1},
    {0x03B1, 17, 0xFFE0, 1}, {0x03C3, 9, 0xFFE0, 1}, {0x03CC, 1, 0xFFC0, 1}, {0x03CD, 2, 0xFFC1, 1},
    {0x03D7, 1, 0xFFF8, 1}, {0x03D9, 12, 0xFFFF, 2}, {0x03F2, 1, 0x0007, 1}, {0x03F8, 1, 0xFFFF, 1},
    {0x03FB, 1, 0xFFFF, 1}, {0x0430, 32, 0xFFE0, 1}, {0x0450, 16, 0xFFB0, 1}, {0x0461, 17, 0xFFFF, 2},
    {0x048B, 27, 0xFFFF, 2}, {0x04C2, 7, 0xFFFF, 2}, {0x04CF, 1, 0xFFF1, 1}, {0x04D1, 42, 0xFFFF, 2},
    {0x0561, 38, 0xFFD0, 1}, {0x1D79, 1, 0x8A04, 1}, {0x1D7D, 1, 0x0EE6, 1}, {0x1E01, 75, 0xFFFF, 2},
    {0x1EA1, 48, 0xFFFF, 2}, {0x1F00, 8, 0x0008, 1}, {0x1F10, 6, 0x0008, 1}, {0x1F20, 8, 0x0008, 1},
    {0x1F30, 8, 0x0008, 1}, {0x1F40, 6, 0x0008, 1}, {0x1F51, 4, 0x0008, 2}, {0x1F60, 8, 0x0008, 1},
    {0x1F70, 2, 0x004A, 1}, {0x1F72, 4, 0x0056, 1}, {0x1F76, 2, 0x0064, 1}, {0x1F78, 2, 0x0080, 1},
    {0x1F7A, 2, 0x0070, 1}, {0x1F7C, 2, 0x007E, 1}, {0x1F80, 8, 0x0008, 1}, {0x1F90, 8, 0x0008, 1},
    {0x1FA0, 8, 0x0008, 1}, {0x1FB0, 2, 0x0008, 1}, {0x1FB3, 1, 0x0009, 1}, {0x1FC3, 1, 0x0009, 1},
    {0x1FD0, 2, 0x0008, 1}, {0x1FE0, 2, 0x0008, 1}, {0x1FE5, 1, 0x0007, 1}, {0x1FF3, 1, 0x0009, 1},
    {0x214E, 1, 0xFFE4, 1}, {0x2170, 16, 0xFFF0, 1}, {0x2184, 1, 0xFFFF, 1}, {0x24D0, 26, 0xFFE6, 1},
    {0x2C30, 47, 0xFFD0, 1}, {0x2C61, 1, 0xFFFF, 1}, {0x2C65, 1, 0xD5D5, 1}, {0x2C66, 1, 0xD5D8, 1},
    {0x2C68, 3, 0xFFFF, 2}, {0x2C73, 1, 0xFFFF, 1}, {0x2C76, 1, 0xFFFF, 1}, {0x2C81, 50, 0xFFFF, 2},
    {0x2D00, 38, 0xE3A0, 1}, {0xA641, 16, 0xFFFF, 2}, {0xA663, 6, 0xFFFF, 2}, {0xA681, 12, 0xFFFF, 2},
    {0xA723, 7, 0xFFFF, 2}, {0xA733, 31, 0xFFFF, 2}, {0xA77A, 2, 0xFFFF, 2}, {0xA77F, 5, 0xFFFF, 2},
    {0xA78C, 1, 0xFFFF, 1}, {0xFF41, 26, 0xFFE0, 1},
};

// Lowest byte first: 0x100 with width 4 becomes 00 01 00 00. The width may be at most 8, and a
// write past the array during constant evaluation stops the build.
template <size_t N>
constexpr void PutLE(std::array<uint8_t, N>& out, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr std::array<uint8_t, kDefaultAttrDefBytes> MakeAttrDef() {
  // The zero fill supplies the padding after each name, which the loop below doesn't write.
  std::array<uint8_t, kDefaultAttrDefBytes> out{};
  for (size_t i = 0; i < 16; ++i) {
    const AttrDefRow& row = kAttrDefRows[i];
    const size_t at = i * 160;
    for (size_t k = 0; row.name[k] != 0; ++k) PutLE(out, at + 2 * k, row.name[k], 2);
    PutLE(out, at + 128, row.type, 4);
    PutLE(out, at + 132, row.displayRule, 4);
    PutLE(out, at + 136, row.collationRule, 4);
    PutLE(out, at + 140, row.flags, 4);
    PutLE(out, at + 144, static_cast<uint64_t>(row.minSize), 8);
    PutLE(out, at + 152, static_cast<uint64_t>(row.maxSize), 8);
  }
  return out;
}

constexpr std::array<uint8_t, kDefaultUpCaseBytes> MakeUpCase() {
  std::array<uint8_t, kDefaultUpCaseBytes> out{};
  // The counter is 32 bits wide because a 16-bit one would wrap to 0 and never reach 65536.
  for (uint32_t c = 0; c < 65536; ++c) PutLE(out, 2 * c, c, 2);
  // Has to follow the identity fill, which would otherwise overwrite the mapped entries.
  for (const UpCaseRun& run : kUpCaseRuns) {
    for (uint32_t k = 0; k < run.count; ++k) {
      const uint32_t c = run.first + k * run.stride;
      // Computed from the unit, not from the entry already stored. For 'a', 0x0061 + 0xFFE0 =
      // 0x10041, which the mask reduces to 0x0041, 'A'.
      PutLE(out, 2 * c, (c + run.delta) & 0xFFFF, 2);
    }
  }
  return out;
}

}  // namespace

// The header's extern declaration gives this external linkage; without it, constexpr would make
// the array local to this source.
constexpr std::array<uint8_t, kDefaultAttrDefBytes> g_DefaultAttrDef = MakeAttrDef();
// The compiler evaluates all 65536 entries, so added work per entry counts against its constexpr
// step limit.
constexpr std::array<uint8_t, kDefaultUpCaseBytes> g_DefaultUpCase = MakeUpCase();
