// Boot sectors, directory entries, long names, FAT copies, the first-cluster estimate and the
// stored partition record, on hand-built bytes (cases no tool writes on purpose).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/charset/Utf.h"
#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATDirEntry.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "fat_ext/fat/FATQuickSearch.h"
#include "fat_ext/fat/FATSearchedPartitionInfo.h"
#include "fat_ext/fat/FATTable.h"
#include "model/store/RSData.h"
#include "storage/MemoryDevice.h"
#include "tests/model/MemoryRSData.h"

namespace {

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

std::vector<uint8_t> BootSector(int kind) {
  std::vector<uint8_t> s(512, 0);
  s[0] = 0xEB;
  Put16(&s[11], 512);
  s[13] = 4;
  Put16(&s[14], kind == 2 ? 32 : 1);
  s[16] = 2;
  Put16(&s[17], kind == 2 ? 0 : 512);
  Put16(&s[19], kind == 2 ? 0 : 16384);
  Put16(&s[22], kind == 2 ? 0 : 12);
  Put32(&s[32], kind == 2 ? 200000 : 0);
  Put32(&s[36], kind == 2 ? 400 : 0);
  Put32(&s[44], 2);
  std::memcpy(&s[kind == 2 ? 82 : 54], kind == 0 ? "FAT12   " : kind == 1 ? "FAT16   " : "FAT32   ", 8);
  s[510] = 0x55;
  s[511] = 0xAA;
  return s;
}

TEST(FatBootSector, KindRecognition) {
  struct Case {
    const char* what;
    int base;
    void (*patch)(std::vector<uint8_t>&);
    uint32_t deviceSectorSize;
    int kind;
  } cases[] = {
      {"FAT12", 0, [](std::vector<uint8_t>&) {}, 512, kFatKind12},
      {"FAT16", 1, [](std::vector<uint8_t>&) {}, 512, kFatKind16},
      {"FAT32", 2, [](std::vector<uint8_t>&) {}, 512, kFatKind32},
      {"type text in lower case", 1, [](std::vector<uint8_t>& s) { std::memcpy(&s[54], "fat16   ", 8); }, 512, kFatKind16},
      {"one FAT", 1, [](std::vector<uint8_t>& s) { s[16] = 1; }, 512, kFatKindUnknown},
      {"3 sectors per cluster", 1, [](std::vector<uint8_t>& s) { s[13] = 3; }, 512, kFatKindUnknown},
      {"0 sectors per cluster", 2, [](std::vector<uint8_t>& s) { s[13] = 0; }, 512, kFatKindUnknown},
      {"255 sectors per cluster", 0, [](std::vector<uint8_t>& s) { s[13] = 255; }, 512, kFatKindUnknown},
      {"root entries 200", 1, [](std::vector<uint8_t>& s) { Put16(&s[17], 200); }, 512, kFatKindUnknown},
      {"root entries 0xFFFF", 1, [](std::vector<uint8_t>& s) { Put16(&s[17], 0xFFFF); }, 512, kFatKindUnknown},
      {"FAT12 root above 2048", 0, [](std::vector<uint8_t>& s) { Put16(&s[17], 4096); }, 512, kFatKindUnknown},
      {"FAT12 with 201 FAT sectors", 0, [](std::vector<uint8_t>& s) { Put16(&s[22], 201); }, 512, kFatKindUnknown},
      {"bytes per sector unlike the device", 2, [](std::vector<uint8_t>&) {}, 4096, kFatKindUnknown},
      {"no signature", 1, [](std::vector<uint8_t>& s) { s[511] = 0; }, 512, kFatKindUnknown},
      {"FAT32 with 0 sectors per FAT", 2, [](std::vector<uint8_t>& s) { Put32(&s[36], 0); }, 512, kFatKindUnknown},
      {"passes FAT16 and FAT32", 1, [](std::vector<uint8_t>& s) {
         std::memcpy(&s[82], "FAT32   ", 8);
         Put32(&s[36], 5);
       }, 512, kFatKind16},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> s = BootSector(c.base);
    c.patch(s);
    EXPECT_EQ(CFATBootSector(s.data(), c.deviceSectorSize).GetFATType(), c.kind) << c.what;
  }
}

TEST(FatBootSector, FieldsPerKind) {
  std::vector<uint8_t> s = BootSector(1);
  Put16(&s[19], 0);
  Put32(&s[32], 70000);
  const CFATBootSector fat16(s.data(), 512);
  EXPECT_EQ(fat16.GetTotalSectors(), 70000u);
  EXPECT_EQ(fat16.GetSectorsPerFAT(), 12u);
  EXPECT_EQ(fat16.GetRootCluster(), 0u);
  std::vector<uint8_t> u = BootSector(2);
  u[16] = 3;
  const CFATBootSector unknown(u.data(), 512);
  EXPECT_EQ(unknown.GetFATOffset(), 0u);
  EXPECT_EQ(unknown.GetReservedSectors(), 32u);
  EXPECT_EQ(unknown.GetTotalSectors(), 0u);
  for (uint64_t c : {0ull, 1ull, 0x0FFFFFF0ull, 1ull << 32}) EXPECT_FALSE(IsValidFATCluster(c)) << c;
  for (uint64_t c : {2ull, 0x0FFFFFEFull}) EXPECT_TRUE(IsValidFATCluster(c)) << c;
}

std::vector<uint8_t> Entry(const char* name11, uint8_t attr, uint32_t cluster, uint32_t size) {
  std::vector<uint8_t> e(32, 0);
  std::memcpy(e.data(), name11, 11);
  e[11] = attr;
  Put16(&e[20], cluster >> 16);
  Put16(&e[26], cluster & 0xFFFF);
  Put32(&e[28], size);
  Put16(&e[24], (41 << 9) | (3 << 5) | 4);  // 2021-03-04
  return e;
}

// Byte 12 says which part of an 8.3-only name was typed in lower case (0x08 the base, 0x10 the
// extension); its other bits mean nothing for the name, and a volume label has no case.
TEST(FatDirEntry, CaseBitsLowerTheirPartOfTheShortName) {
  struct Case {
    const char* name11;
    uint8_t attr;
    uint8_t caseBits;
    bool noDot;
    const char* shown;
  } const cases[] = {
      {"README  TXT", 0x20, 0x00, false, "README.TXT"},
      {"README  TXT", 0x20, 0x08, false, "readme.TXT"},
      {"README  TXT", 0x20, 0x10, false, "README.txt"},
      {"README  TXT", 0x20, 0x18, false, "readme.txt"},
      {"README  TXT", 0x20, 0x18, true, "readmetxt"},
      {"README     ", 0x20, 0x18, false, "readme"},
      {"PICS       ", 0x10, 0x08, false, "pics"},
      // Bits that are not the two case bits change nothing.
      {"README  TXT", 0x20, 0xE7, false, "README.TXT"},
      // Digits and signs have no case.
      {"$R1~2_@ A1 ", 0x20, 0x18, false, "$r1~2_@.a1"},
      // A deleted first byte stays '#'; the rest follows the base bit.
      {"\xE5"
       "LD     TXT",
       0x20, 0x08, false, "#ld.TXT"},
      {"\xE5"
       "ATA    BIN",
       0x20, 0x10, false, "#ATA.bin"},
      // 0x05 stands for a first byte 0xE5 (O with tilde in code page 850), lowered with the rest.
      {"\x05"
       "AB     TXT",
       0x20, 0x08, false, "\xC3\xB5"
                          "ab.TXT"},
      // Upper-case letters of code page 850 beyond ASCII: U and A with diaeresis, N with tilde; the
      // multiplication sign (0x9E) has no case.
      {"\x9A\x8E\xA5\x9E    \x90X ", 0x20, 0x18, false, "\xC3\xBC\xC3\xA4\xC3\xB1\xC3\x97.\xC3\xA9x"},
      // A label keeps its case whatever byte 12 holds.
      {"MY DISK    ", 0x08, 0x18, true, "MY DISK"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> e = Entry(c.name11, c.attr, 5, 10);
    e[12] = c.caseBits;
    EXPECT_EQ(CFATDirEntry(e.data()).GetShortName(c.noDot), c.shown) << c.shown;
  }
  // The name a file is listed and recovered under comes from the same place.
  std::vector<uint8_t> file = Entry("NOTES   TXT", 0x20, 5, 10);
  file[12] = 0x18;
  CFATFileProperties* p = ParseFATEntrySet(file.data(), static_cast<uint32_t>(file.size()));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->GetName(), "notes.txt");
  p->Release();
}

TEST(FatDirEntry, ShortNamesAndValidity) {
  std::vector<uint8_t> deleted = Entry("\xE5"
                                       "BC     TXT",
                                       0x20, 5, 10);
  EXPECT_EQ(CFATDirEntry(deleted.data()).GetShortName(false), "#BC.TXT");
  EXPECT_EQ(CFATDirEntry(deleted.data()).GetShortName(true), "#BCTXT");
  std::vector<uint8_t> plain = Entry("README     ", 0x20, 5, 10);
  EXPECT_EQ(CFATDirEntry(plain.data()).GetShortName(false), "README");
  // OEM bytes read as code page 850: 0x81 is u with diaeresis, 0xA5 is N with tilde.
  std::vector<uint8_t> oem = Entry("M\x81"
                                   "LL\xA5   TXT",
                                   0x20, 5, 10);
  EXPECT_EQ(CFATDirEntry(oem.data()).GetShortName(false), "M\xC3\xBCLL\xC3\x91.TXT");

  struct Case {
    const char* what;
    std::vector<uint8_t> entry;
    bool strict;
    bool valid;
  } cases[] = {
      {"plain file", Entry("FILE    TXT", 0x20, 5, 10), true, true},
      {"0-byte file with a cluster", Entry("FILE    TXT", 0x20, 5, 0), true, false},
      {"10-byte file without a cluster", Entry("FILE    TXT", 0x20, 0, 10), true, false},
      {"10-byte file without a cluster, lenient", Entry("FILE    TXT", 0x20, 0, 10), false, true},
      {"bit 0x40", Entry("FILE    TXT", 0x60, 5, 10), false, false},
      {"blank first byte", Entry(" ILE    TXT", 0x20, 5, 10), false, false},
      {"forbidden character", Entry("FI?E    TXT", 0x20, 5, 10), false, false},
      {"long-name entry", Entry("\x41""a\0b\0c\0d\0e\0", 0x0F, 0, 0), true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(CFATDirEntry(c.entry.data()).IsValid(c.strict), c.valid) << c.what;
  std::vector<uint8_t> badTime = Entry("FILE    TXT", 0x20, 5, 10);
  Put16(&badTime[22], 0xC000);  // hour 24
  EXPECT_FALSE(CFATDirEntry(badTime.data()).IsValid(false));
  std::vector<uint8_t> badDate = Entry("FILE    TXT", 0x20, 5, 10);
  Put16(&badDate[16], 13 << 5 | 1);  // month 13
  EXPECT_FALSE(CFATDirEntry(badDate.data()).IsValid(false));
}

// Long-name entries for the units, last part first, then the short entry.
std::vector<uint8_t> EntrySet(const std::u16string& units, const char* short11, bool deleted = false) {
  const size_t parts = (units.size() + 12) / 13;
  std::vector<uint8_t> out;
  static const uint8_t kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (size_t p = parts; p-- > 0;) {
    std::vector<uint8_t> e(32, 0xFF);
    e[0] = deleted ? 0xE5 : static_cast<uint8_t>((p + 1) | (p + 1 == parts ? 0x40 : 0));
    e[11] = 0x0F;
    e[12] = 0;
    e[13] = 0;
    Put16(&e[26], 0);
    for (size_t i = 0; i < 13; ++i) {
      const size_t at = p * 13 + i;
      if (at < units.size()) {
        Put16(&e[kOffsets[i]], units[at]);
      } else if (at == units.size()) {
        Put16(&e[kOffsets[i]], 0);
      }
    }
    out.insert(out.end(), e.begin(), e.end());
  }
  std::vector<uint8_t> s = Entry(short11, 0x20, 5, 10);
  if (deleted) s[0] = 0xE5;
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

std::string NameOf(const std::vector<uint8_t>& set, uint32_t len = 0) {
  CFATFileProperties* p = ParseFATEntrySet(set.data(), len == 0 ? static_cast<uint32_t>(set.size()) : len);
  if (p == nullptr) return "<null>";
  std::string name = p->GetName();
  p->Release();
  return name;
}

TEST(FatEntrySet, LongNames) {
  EXPECT_EQ(NameOf(EntrySet(u"A rather long file name here.text", "ARATHE~1TXT")), "A rather long file name here.text");
  EXPECT_EQ(NameOf(EntrySet(u"deleted long.bin", "DELETE~1BIN", true)), "deleted long.bin");
  // A surrogate pair split between the first and the second entry converts as one character.
  std::u16string split = u"123456789012";
  split += char16_t(0xD83D);
  split += char16_t(0xDE00);
  split += u".txt";
  EXPECT_EQ(NameOf(EntrySet(split, "123456~1TXT")), "123456789012\xF0\x9F\x98\x80.txt");
  std::u16string unpaired = u"ab";
  unpaired += char16_t(0xD800);
  unpaired += u"c";
  EXPECT_EQ(NameOf(EntrySet(unpaired, "AB~1       ")), "ab\xEF\xBF\xBD" "c");
  EXPECT_EQ(NameOf(EntrySet(u"a:b.txt", "AB~1    TXT")), "AB~1.TXT");
  // A long name is taken as it is, whatever case bits its short entry carries.
  std::vector<uint8_t> mixed = EntrySet(u"MixEd.txt", "MIXED   TXT");
  mixed[mixed.size() - 32 + 12] = 0x18;
  EXPECT_EQ(NameOf(mixed), "MixEd.txt");
  // More long-name entries than a 255-character name needs: the 8.3 name, in linear time.
  std::vector<uint8_t> huge;
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> e = EntrySet(u"x", "X       TXT");
    huge.insert(huge.end(), e.begin(), e.begin() + 32);
  }
  std::vector<uint8_t> tail = Entry("HUGE    TXT", 0x20, 5, 10);
  huge.insert(huge.end(), tail.begin(), tail.end());
  EXPECT_EQ(NameOf(huge), "HUGE.TXT");
  // The walk leaves the buffer before a short entry.
  std::vector<uint8_t> cut = EntrySet(u"a long one.txt", "ALONGO~1TXT");
  EXPECT_EQ(NameOf(cut, static_cast<uint32_t>(cut.size() - 32)), "<null>");
}

// An entry set whose first bytes are all the end mark (a driver deleted the folder's last files
// so) is told by its other bytes: long-name entries of one checksum, no cluster, type 0, then an
// 8.3 entry of a file or folder whose name holds only what names may. Anything else behind the
// mark is no entry set.
TEST(FatEntrySet, EndMarkedSets) {
  auto endMarked = [](std::vector<uint8_t> set) {
    for (size_t at = 0; at < set.size(); at += 32) set[at] = 0;
    return set;
  };
  const std::vector<uint8_t> named = endMarked(EntrySet(u"gone at the end.bin", "GONEAT~1BIN"));
  std::vector<uint8_t> twoChecksums = named;
  twoChecksums[13] = 0x55;
  std::vector<uint8_t> withCluster = named;
  withCluster[26] = 7;
  std::vector<uint8_t> label = endMarked(Entry("LABEL      ", 0x08, 0, 0));
  std::vector<uint8_t> forbidden = endMarked(Entry("A*B     TXT", 0x20, 5, 10));
  std::vector<uint8_t> noName = endMarked(Entry("\0\0\0\0\0\0\0\0\0\0\0", 0x20, 5, 10));
  std::vector<uint8_t> reservedBits = endMarked(Entry("FILE    TXT", 0x60, 5, 10));
  std::vector<uint8_t> live = EntrySet(u"still here.bin", "STILLH~1BIN");
  std::vector<uint8_t> cut(named.begin(), named.end() - 32);
  const std::vector<uint8_t> shortAlone = endMarked(Entry("SHORT   TXT", 0x20, 5, 10));
  const std::vector<uint8_t> folder = endMarked(Entry("FOLDER     ", 0x10, 9, 0));
  const struct {
    const char* what;
    const std::vector<uint8_t>& bytes;
    uint32_t want;
  } cases[] = {
      {"long name and 8.3 entry", named, 96},
      {"8.3 entry alone", shortAlone, 32},
      {"a folder", folder, 32},
      {"long-name entries of two checksums", twoChecksums, 0},
      {"a long-name entry naming a cluster", withCluster, 0},
      {"a volume label", label, 0},
      {"a forbidden character", forbidden, 0},
      {"no name, only a cluster and a size", noName, 0},
      {"reserved attribute bits", reservedBits, 0},
      {"a live set", live, 0},
      {"long-name entries to the buffer's end", cut, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndMarkedEntrySetBytes(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), 0),
              c.want)
        << c.what;
  }
}

// The nine characters FAT forbids turn a long name into the 8.3 one and a short name invalid;
// their neighbours and characters beyond ASCII with the same low byte do not.
TEST(FatEntrySet, ForbiddenCharactersAndTheLongestNames) {
  for (const char c : std::string("\"*/:<>?\\|")) {
    SCOPED_TRACE(std::string(1, c));
    std::u16string units = u"name";
    units += static_cast<char16_t>(c);
    units += u"x.txt";
    EXPECT_EQ(NameOf(EntrySet(units, "NAMEX~1 TXT")), "NAMEX~1.TXT");
    char short11[12] = "FILE    TXT";
    short11[2] = c;
    EXPECT_FALSE(CFATDirEntry(Entry(short11, 0x20, 5, 10).data()).IsValid(false));
  }
  for (const char16_t c : {char16_t{'!'}, char16_t{'+'}, char16_t{'='}, char16_t{'['}, char16_t{']'},
                           char16_t{'{'}, char16_t{'}'}, char16_t{0x013C}, char16_t{0x015C}, char16_t{0x3A3F}}) {
    std::u16string units = u"a";
    units += c;
    EXPECT_EQ(NameOf(EntrySet(units, "A~1        ")), nvk::utf::Utf16ToUtf8(units)) << static_cast<int>(c);
  }
  // 255 units of three UTF-8 bytes each, and 20 full entries of them: the longest names there are.
  const std::u16string wide(255, char16_t{0x4E2D});
  EXPECT_EQ(NameOf(EntrySet(wide, "WIDE~1     ")), nvk::utf::Utf16ToUtf8(wide));
  const std::u16string full(260, char16_t{0xD800});
  EXPECT_EQ(NameOf(EntrySet(full, "FULL~1     ")), nvk::utf::Utf16ToUtf8(full));
}

TEST(FatEntrySet, PEImageTest) {
  std::vector<uint8_t> b(512, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(&b[60], 0x80);
  b[0x80] = 'P';
  b[0x81] = 'E';
  EXPECT_TRUE(IsPEImage(b.data(), b.size()));
  Put32(&b[60], 0xFFFFFFFE);
  EXPECT_FALSE(IsPEImage(b.data(), b.size()));
  Put32(&b[60], 510);
  EXPECT_FALSE(IsPEImage(b.data(), b.size()));
  EXPECT_FALSE(IsPEImage(nullptr, 512));
}

// A device whose sector 0.. hold the given FAT bytes (zero padded to whole sectors).
std::unique_ptr<CMemoryStorageDevice> FatDevice(const std::vector<uint8_t>& fat, size_t sectors) {
  std::vector<uint8_t> bytes(sectors * 512, 0);
  std::memcpy(bytes.data(), fat.data(), std::min(fat.size(), bytes.size()));
  return std::make_unique<CMemoryStorageDevice>(bytes, 512);
}

std::vector<uint8_t> Fat32(std::vector<uint32_t> entries) {
  std::vector<uint8_t> b(entries.size() * 4);
  for (size_t i = 0; i < entries.size(); ++i) Put32(&b[4 * i], entries[i]);
  return b;
}

TEST(FatTable, Fat32ChecksAndLookups) {
  struct Case {
    const char* what;
    std::vector<uint32_t> entries;
    bool accepted;
  } cases[] = {
      {"clean", {0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFFF, 4, 0x0FFFFFFF, 0x0FFFFFF7}, true},
      {"dirty (clean bit cleared)", {0x0FFFFFF8, 0x07FFFFFF, 0x0FFFFFFF, 0, 0, 0}, true},
      {"error bit cleared", {0x0FFFFFF8, 0x0BFFFFFF, 0x0FFFFFFF, 0, 0, 0}, true},
      {"media F0", {0x0FFFFFF0, 0x0FFFFFFF, 0x0FFFFFFF, 0, 0, 0}, true},
      {"media F7 is no media byte", {0x0FFFFFF7, 0x0FFFFFFF, 0x0FFFFFFF, 0, 0, 0}, false},
      {"a FAT16 start", {0xFFFFFFF8, 0, 0, 0, 0, 0}, false},
      {"entry 1 the clean bit alone", {0x0FFFFFF8, 0x08000000, 0x0FFFFFFF, 0, 0, 0}, true},
      {"entry 1 a cluster number", {0x0FFFFFF8, 0x00000005, 0x0FFFFFFF, 0, 0, 0}, false},
      {"cluster points at itself", {0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFFF, 3, 0, 0}, false},
      {"two chains meet", {0x0FFFFFF8, 0x0FFFFFFF, 4, 0, 5, 0x0FFFFFFF, 5, 0}, false},
      {"loop", {0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFFF, 4, 5, 3, 0}, false},
      {"chain stepping back, no loop", {0x0FFFFFF8, 0x0FFFFFFF, 5, 0x0FFFFFFF, 0, 3}, true},
      {"loop behind a forward chain", {0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFFF, 0, 0, 6, 7, 5}, false},
      {"next cluster past the table", {0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFFF, 99, 0x0FFFFFFF}, false},
      {"next cluster 1", {0x0FFFFFF8, 0x0FFFFFFF, 1, 0}, false},
  };
  for (const Case& c : cases) {
    auto device = FatDevice(Fat32(c.entries), 1);
    std::unique_ptr<IRealFATTable> table(CreateRealFATTable(device.get(), kFatKind32, 0, 1, c.entries.size() - 2));
    EXPECT_EQ(table != nullptr, c.accepted) << c.what;
  }
  auto device = FatDevice(Fat32({0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFFF, 0x10000005, 0x0FFFFFF7, 0}), 1);
  std::unique_ptr<IRealFATTable> table(CreateRealFATTable(device.get(), kFatKind32, 0, 1, 4));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->GetEntry(3), 5u);
  EXPECT_EQ(table->GetEntry(4), kFatBadCluster);
  EXPECT_EQ(table->GetEntry(6), 0u);  // past the volume's clusters
  EXPECT_EQ(table->GetEntry(0xFFFFFFFF), 0u);
}

TEST(FatTable, Fat16AndFat12) {
  std::vector<uint8_t> f16 = {0xF8, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xF7, 0xFF, 0x05, 0x00, 0xFF, 0xFF};
  auto d16 = FatDevice(f16, 1);
  std::unique_ptr<IRealFATTable> t16(CreateRealFATTable(d16.get(), kFatKind16, 0, 1, 4));
  ASSERT_NE(t16, nullptr) << "the dirty bit of entry 1 is not examined";
  EXPECT_EQ(t16->GetEntry(2), kFatEndOfChain);
  EXPECT_EQ(t16->GetEntry(3), kFatBadCluster);
  EXPECT_EQ(t16->GetEntry(4), 5u);
  // fusefat leaves entry 1 as the clean-shutdown bit alone.
  f16[2] = 0x00;
  f16[3] = 0x80;
  auto fuse16 = FatDevice(f16, 1);
  EXPECT_NE(std::unique_ptr<IRealFATTable>(CreateRealFATTable(fuse16.get(), kFatKind16, 0, 1, 4)),
            nullptr);
  f16[1] = 0x00;
  auto bad16 = FatDevice(f16, 1);
  EXPECT_EQ(CreateRealFATTable(bad16.get(), kFatKind16, 0, 1, 4), nullptr);

  // FAT12: entries 2 = 0x003, 3 = 0xFF7 (bad), then a one-sector table read up to its end.
  std::vector<uint8_t> f12(512, 0);
  f12[0] = 0xF0;
  f12[1] = 0xFF;
  f12[2] = 0xFF;
  f12[3] = 0x03;
  f12[4] = 0x70;
  f12[5] = 0xFF;
  f12[510] = 0x34;
  f12[511] = 0x12;
  auto d12 = FatDevice(f12, 1);
  std::unique_ptr<IRealFATTable> t12(CreateRealFATTable(d12.get(), kFatKind12, 0, 1, 4000));
  ASSERT_NE(t12, nullptr);
  EXPECT_EQ(t12->GetEntry(2), 3u);
  EXPECT_EQ(t12->GetEntry(3), kFatBadCluster);
  EXPECT_EQ(t12->GetEntry(340), 0x234u);
  EXPECT_EQ(t12->GetEntry(341), 0u);
}

TEST(FatTable, SecondCopyAndSizesClippedToTheDevice) {
  // Copy 1 loops, copy 2 is sound: copy 2 answers.
  std::vector<uint8_t> both(1024, 0);
  const std::vector<uint8_t> looped = Fat32({0x0FFFFFF8, 0x0FFFFFFF, 3, 2});
  const std::vector<uint8_t> sound = Fat32({0x0FFFFFF8, 0x0FFFFFFF, 3, 0x0FFFFFFF});
  std::memcpy(both.data(), looped.data(), looped.size());
  std::memcpy(both.data() + 512, sound.data(), sound.size());
  CMemoryStorageDevice device(both, 512);
  std::unique_ptr<CDoubleFATTable> table(CreateFATTable(&device, 0, kFatKind32, 1, 2, true, true));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->GetCopyInUse(), 2);
  EXPECT_EQ(table->GetEntry(3), 0x0FFFFFFFu);
  std::unique_ptr<CDoubleFATTable> firstOnly(CreateFATTable(&device, 0, kFatKind32, 1, 2, true, false));
  EXPECT_EQ(firstOnly->GetCopyInUse(), 0);
  EXPECT_EQ(firstOnly->GetEntry(2), 0u);

  // A FAT that claims 2^32-1 sectors over a 1-sector device loads that one sector.
  auto small = FatDevice(sound, 1);
  std::unique_ptr<IRealFATTable> clipped(CreateRealFATTable(small.get(), kFatKind32, 0, 0xFFFFFFFF, 0x0FFFFFF5));
  ASSERT_NE(clipped, nullptr);
  EXPECT_EQ(clipped->GetLoadedSectors(), 1u);
  // A copy over 128000 sectors loads too: its size comes from the cluster count.
  EXPECT_EQ(CreateRealFATTable(small.get(), kFatKind32, 5, 1, 2), nullptr) << "past the device";
}

TEST(FatEstimate, FirstClusterRules) {
  const uint64_t B = 4096;
  auto live = [](uint64_t c, uint64_t size, int64_t t, bool dir = false) {
    FatNeighbour n;
    n.firstCluster = c;
    n.size = size;
    n.timeValid = true;
    n.seconds = t;
    n.directory = dir;
    return n;
  };
  auto gone = [&](uint64_t c, uint64_t size, int64_t t) {
    FatNeighbour n = live(c, size, t);
    n.deleted = true;
    return n;
  };
  const int64_t T = 1000000;
  struct Case {
    const char* what;
    std::vector<FatNeighbour> neighbours;
    uint64_t size;
    uint64_t cluster;
    bool timeValid;
    uint64_t expected;
  } cases[] = {
      {"high word set: kept", {live(0x25000, 100, T - 5)}, 100, 0x31234, true, 0x31234},
      {"deleted neighbour ending in block 2", {gone(0x25000, 3 * B, T - 5)}, 100, 0x1234, true, 0x21234},
      {"deleted neighbour but empty file", {gone(0x25000, 3 * B, T - 5)}, 0, 0x1234, true, 0x1234},
      {"before and after, before nearer", {live(0x30000, B, T - 5), live(0x50000, B, T + 50)}, 100, 0x1234, true, 0x31234},
      {"before and after, after nearer", {live(0x30000, B, T - 50), live(0x50000, B, T + 5)}, 100, 0x1234, true, 0x51234},
      {"only low neighbours", {live(0x100, B, T - 5), live(0x200, B, T + 5)}, 100, 0x1234, true, 0x1234},
      {"before ends past block 1, nothing after", {live(0xFFFF, 4 * B, T - 5)}, 100, 0x1234, true, 0x11234},
      {"before high, after low and nearer", {live(0x30000, B, T - 50), live(0x200, B, T + 5)}, 100, 0x1234, true, 0x1234},
      {"before high, equal distances", {live(0x30000, B, T - 5), live(0x200, B, T + 5)}, 100, 0x1234, true, 0x31234},
      {"before high and nearer, within the largest end", {live(0x30000, 0x2000 * B, T - 5), live(0x200, B, T + 50)}, 100, 0x1234, true, 0x31234},
      {"before high and nearer, past the largest end", {live(0x30000, B, T - 5), live(0x200, B, T + 50)}, 100, 0x1234, true, 0x1234},
      {"before low and small, after high", {live(0x300, B, T - 5), live(0x40000, B, T + 50)}, 100, 0x1234, true, 0x1234},
      {"no valid own time: only the largest end", {live(0x30000, B, T - 5)}, 100, 0x1234, false, 0x1234},
      {"huge neighbour ignored", {live(0x30000, 5000000000ull, T - 5)}, 100, 0x1234, true, 0x1234},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EstimateFatFirstCluster(c.neighbours, c.size, c.cluster, c.timeValid, T, B), c.expected) << c.what;
  }
}

TEST(FatPartitionRecord, GoldenLayoutRoundTripAndTruncation) {
  CFATSearchedPartitionInfo record(4096);
  record.dwFileSystemType = 2;
  record.dwSectorsPerCluster = 8;
  record.u64StartSector = 0x1122334455;
  record.SetStartSector(0x800);
  record.SetTotalSectors(0x10000);
  record.SetReservedSectors(0x20);
  record.SetSectorsPerFAT(0x3F1);
  record.SetClusterCount(0x7E00);
  record.SetRootField(2);
  record.AddFlags(0x200);
  record.AddFlags(0x0C);
  EXPECT_EQ(record.GetKind(), 1u);
  nvk::test::MemoryRSData out;
  ASSERT_TRUE(record.Save(&out));
  const std::vector<uint8_t>& bytes = out.Bytes();
  ASSERT_EQ(bytes.size(), kFatPartitionRecordSize);
  const std::vector<uint8_t> tail(bytes.end() - 18, bytes.end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{0x20, 0x00, 0xF1, 0x03, 0, 0, 0x00, 0x7E, 0, 0, 2, 0, 0, 0, 0x0C, 0x02, 0, 0}));
  // The common part: type code first, the cluster origin third, the area start fourth.
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[4], 8);
  EXPECT_EQ(bytes[8], 0x55);
  EXPECT_EQ(bytes[16], 0x00);
  EXPECT_EQ(bytes[17], 0x08);

  nvk::test::MemoryRSData in(bytes);
  CFATSearchedPartitionInfo loaded(512);
  loaded.Load(&in);
  EXPECT_EQ(loaded.u64StartSector, 0x1122334455u);
  EXPECT_EQ(loaded.GetStartSector(), 0x800u);
  EXPECT_EQ(loaded.GetSectorsPerFAT(), 0x3F1u);
  EXPECT_EQ(loaded.GetClusterCount(), 0x7E00u);
  EXPECT_EQ(loaded.GetRootField(), 2u);
  EXPECT_EQ(loaded.GetFlags(), 0x20Cu);
  EXPECT_EQ(loaded.GetReservedSectors(), 0x20u);
  EXPECT_EQ(loaded.OwnsNode(nullptr), 0);
  EXPECT_EQ(loaded.LoadFileProperties(nullptr), 0);

  for (size_t cut : {size_t{0}, size_t{10}, bytes.size() - 1}) {
    nvk::test::MemoryRSData shortStream(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    CFATSearchedPartitionInfo partial(512);
    EXPECT_ANY_THROW(partial.Load(&shortStream)) << cut;
  }
}

// The stored record of a FAT file, byte by byte: u16 name length, the name without terminator,
// u64 size, u16 attributes, three u64 times (local, no zone), u8 state, u32 first cluster, u32
// parent cluster, u32 1 and the packed runs. Scan-result files written earlier must still load.
TEST(FatFileProperties, GoldenStoredRecord) {
  std::vector<uint8_t> set = EntrySet(u"Ab", "AB      TXT", true);
  uint8_t* s = &set[set.size() - 32];
  Put16(&s[14], 0x28C4);  // 05:06:08
  Put16(&s[16], 0x5264);  // 2021-03-04
  Put16(&s[22], 0x28C4);
  Put16(&s[24], 0x5264);
  Put16(&s[18], 0x5264);
  Put32(&s[28], 0x1234);
  CFATFileProperties* p = ParseFATEntrySet(set.data(), static_cast<uint32_t>(set.size()));
  ASSERT_NE(p, nullptr);
  p->SetFirstCluster(0x00120034);
  p->SetParentCluster(0xFFFFFFFF);
  auto* runs = new CFATDataRunList();
  runs->AddRun(CDataRun{10, 1});
  runs->AddRun(CDataRun{11, 1});  // merged into (10, 2)
  runs->AddRun(CDataRun{20, 1});
  p->SetDataRuns(runs);
  const std::vector<uint8_t> golden = {
      0x02, 0x00, 'A', 'b',                                  // name
      0x34, 0x12, 0, 0, 0, 0, 0, 0,                          // size
      0x20, 0x00,                                            // attributes
      0x00, 0x60, 0x00, 0x16, 0xB4, 0x10, 0xD7, 0x01,        // created 2021-03-04 05:06:08
      0x00, 0x60, 0x00, 0x16, 0xB4, 0x10, 0xD7, 0x01,        // written
      0x00, 0x00, 0xD2, 0x51, 0x89, 0x10, 0xD7, 0x01,        // accessed 2021-03-04 00:00:00
      0x01,                                                  // deleted
      0x34, 0x00, 0x12, 0x00,                                // first cluster
      0xFF, 0xFF, 0xFF, 0xFF,                                // parent cluster
      0x01, 0x00, 0x00, 0x00,                                // runs follow
      0x07, 0x00, 0x00, 0x00, 0x11, 0x02, 0x0A, 0x11, 0x01, 0x0A, 0x00, 0x00, 0x00,  // (10,2) (20,1)
  };
  const std::vector<uint8_t> saved = nvk::test::SavedBytes([&](IRSData* d) { EXPECT_EQ(p->Save(d), 1u); });
  EXPECT_EQ(saved, golden);
  p->Release();

  auto* loaded = static_cast<CFATFileProperties*>(CreateFATFileProperties());
  nvk::test::MemoryRSData in(golden);
  EXPECT_EQ(loaded->Load(&in), 1u);
  EXPECT_EQ(in.Remaining(), 0u);
  EXPECT_STREQ(loaded->GetName(), "Ab");
  EXPECT_EQ(loaded->GetFirstCluster(), 0x00120034u);
  std::unique_ptr<IDataRunList> back(loaded->GetDataRunList());
  ASSERT_NE(back, nullptr);
  ASSERT_NE(back->GetFirstRun(), nullptr);
  EXPECT_EQ(back->GetFirstRun()->start, 10);
  EXPECT_EQ(back->GetFirstRun()->length, 2);
  EXPECT_EQ(nvk::test::SavedBytes([&](IRSData* d) { loaded->Save(d); }), golden);
  loaded->Release();

  // A cut in the fields ends in the stream's exception; a cut in the packed runs (from byte 51)
  // leaves the file without runs. Nothing leaks either way.
  for (size_t cut = 0; cut < golden.size(); ++cut) {
    nvk::test::MemoryRSData shortStream(std::vector<uint8_t>(golden.begin(), golden.begin() + static_cast<int64_t>(cut)));
    auto* partial = static_cast<CFATFileProperties*>(CreateFATFileProperties());
    if (cut < 51) {
      EXPECT_ANY_THROW(partial->Load(&shortStream)) << cut;
    } else {
      EXPECT_EQ(partial->Load(&shortStream), 1u) << cut;
      EXPECT_EQ(std::unique_ptr<IDataRunList>(partial->GetDataRunList()), nullptr) << cut;
    }
    partial->Release();
  }
  // A name length of 0xFFFF over a short stream: no read past it.
  std::vector<uint8_t> longName = golden;
  longName[0] = longName[1] = 0xFF;
  nvk::test::MemoryRSData lying(longName);
  auto* partial = static_cast<CFATFileProperties*>(CreateFATFileProperties());
  EXPECT_ANY_THROW(partial->Load(&lying));
  partial->Release();
}

// Deleted files laid out from their first cluster, skipping bad marks, over each table width
// and over no table at all; runs count from cluster 2.
TEST(FatRuns, DeletedLayoutSkipsBadClusters) {
  // Clusters 2..21; bad marks at 5, 6 and 21.
  const std::vector<uint32_t> bad = {5, 6, 21};
  std::vector<uint32_t> e32(22, 0);
  e32[0] = 0x0FFFFFF8, e32[1] = 0x0FFFFFFF;
  for (uint32_t c : bad) e32[c] = 0x0FFFFFF7;
  std::vector<uint8_t> f16(44, 0), f12(33, 0);
  f16[0] = 0xF8, f16[1] = f16[2] = f16[3] = 0xFF;
  for (uint32_t c : bad) f16[2 * c] = 0xF7, f16[2 * c + 1] = 0xFF;
  f12[0] = 0xF8, f12[1] = f12[2] = 0xFF;
  for (uint32_t c : bad) {
    const uint32_t at = c * 3 / 2;
    if (c & 1) {
      f12[at] = static_cast<uint8_t>(f12[at] | 0x70), f12[at + 1] = 0xFF;
    } else {
      f12[at] = 0xF7, f12[at + 1] = static_cast<uint8_t>(f12[at + 1] | 0x0F);
    }
  }
  using Runs = std::vector<std::pair<int64_t, int64_t>>;
  struct Case {
    const char* what;
    uint32_t first;
    uint64_t size;
    Runs expected;  // with the bad marks; without a table every cluster is taken
    Runs plain;
  } cases[] = {
      {"inside one stretch", 2, 1024, {{0, 2}}, {{0, 2}}},
      {"across two bad marks", 3, 5 * 512, {{1, 2}, {5, 3}}, {{1, 5}}},
      {"a part-cluster tail", 3, 4 * 512 + 1, {{1, 2}, {5, 3}}, {{1, 5}}},
      {"starting on a bad mark", 5, 600, {{5, 2}}, {{3, 2}}},
      {"cut at the last cluster", 18, 100 * 512, {{16, 3}}, {{16, 4}}},
      {"only the bad last cluster", 21, 512, {}, {{19, 1}}},
      {"size 0", 3, 0, {}, {}},
      {"first cluster 1", 1, 512, {}, {}},
      {"first cluster past the end", 22, 512, {}, {}},
  };
  std::vector<uint8_t> bytes32(88);
  for (size_t i = 0; i < e32.size(); ++i) Put32(&bytes32[4 * i], e32[i]);
  const struct Table {
    int kind;
    std::vector<uint8_t> bytes;
  } tables[] = {{kFatKind32, bytes32}, {kFatKind16, f16}, {kFatKind12, f12}};
  auto list = [](CFATDataRunList* runs) {
    Runs out;
    if (runs == nullptr) return out;
    for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) out.emplace_back(r->start, r->length);
    delete runs;
    return out;
  };
  for (const Table& t : tables) {
    auto device = FatDevice(t.bytes, 1);
    std::unique_ptr<CDoubleFATTable> fat(CreateFATTable(device.get(), 0, t.kind, 1, 20, true, false));
    ASSERT_EQ(fat->GetCopyInUse(), 1) << t.kind;
    CDoubleFATTable none(nullptr, nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", kind " + std::to_string(t.kind));
      EXPECT_EQ(list(BuildDeletedRuns(fat.get(), c.first, c.size, 512, 21)), c.expected);
      EXPECT_EQ(list(BuildDeletedRuns(&none, c.first, c.size, 512, 21)), c.plain);
    }
  }
  // Linear in the clusters: a deleted 4 GiB file over 512-byte clusters is one stretch.
  CDoubleFATTable none(nullptr, nullptr);
  EXPECT_EQ(list(BuildDeletedRuns(&none, 2, uint64_t{4} << 30, 512, 0x0FFFFFF5)), (Runs{{0, int64_t{8} << 20}}));
}

}  // namespace
