/*
 * Checks how an NTFS boot sector is recognised and parsed, and how a volume's label is read,
 * against bytes built in memory. GoodSector gives a sector that is accepted; the tests change
 * copies of it to show which fields decide acceptance, what the getters return and which record
 * sizes count. VolumeRecord builds record 3 of the $MFT, whose label is first decoded straight
 * from the bytes. The last test goes through a device instead: the boot sector gives the $MFT's
 * cluster and the record size, and these give the position of record 3.
 */
#include "ntfs/BootSector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "storage/MemoryDevice.h"
#include "tests/ntfs/RecordBuilder.h"

namespace {

using namespace nvk::test::ntfs;

// The sizes here are the base of the later numbers: 512 bytes per sector times 8 sectors per
// cluster gives 4096-byte clusters, so the $MFT at cluster 4 begins at byte 16384.
Bytes GoodSector() {
  Bytes s(512, 0);
  s[0] = 0xEB;
  s[1] = 0x52;
  s[2] = 0x90;
  std::memcpy(s.data() + 3, "NTFS    ", 8);
  Put(s, 0x0B, 512, 2);
  s[0x0D] = 8;
  s[0x15] = 0xF8;
  Put(s, 0x28, 32767, 8);
  Put(s, 0x30, 4, 8);
  Put(s, 0x38, 2047, 8);
  // Read as a signed byte, 0xF6 is -10, which means records of 2^10 = 1024 bytes rather than a
  // count of clusters.
  s[0x40] = 0xF6;
  Put(s, 0x48, 0x1122334455667788ull, 8);
  s[0x1FE] = 0x55;
  s[0x1FF] = 0xAA;
  return s;
}

TEST(BootSector, RecognitionTable) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    bool accepted;
  };
  // Several rows set only the high byte of a field that must be zero, such as 0x12, 0x14 and 0x23,
  // so a test of the low byte alone would not pass them.
  const Case cases[] = {
      {"as made", [](Bytes&) {}, true},
      {"lower-case OEM name", [](Bytes& s) { std::memcpy(s.data() + 3, "ntfs    ", 8); }, true},
      {"other OEM name", [](Bytes& s) { std::memcpy(s.data() + 3, "MSDOS5.0", 8); }, false},
      {"bytes per sector 0", [](Bytes& s) { Put(s, 0x0B, 0, 2); }, false},
      {"bytes per sector 256", [](Bytes& s) { Put(s, 0x0B, 256, 2); }, false},
      {"bytes per sector 520", [](Bytes& s) { Put(s, 0x0B, 520, 2); }, false},
      {"bytes per sector 1024", [](Bytes& s) { Put(s, 0x0B, 1024, 2); }, true},
      {"bytes per sector 2048", [](Bytes& s) { Put(s, 0x0B, 2048, 2); }, true},
      {"bytes per sector 4096", [](Bytes& s) { Put(s, 0x0B, 4096, 2); }, true},
      {"sectors per cluster 0", [](Bytes& s) { s[0x0D] = 0; }, false},
      {"sectors per cluster 3", [](Bytes& s) { s[0x0D] = 3; }, false},
      {"sectors per cluster 255", [](Bytes& s) { s[0x0D] = 255; }, false},
      {"sectors per cluster 1", [](Bytes& s) { s[0x0D] = 1; }, true},
      {"sectors per cluster 128", [](Bytes& s) { s[0x0D] = 128; }, true},
      {"reserved sectors", [](Bytes& s) { Put(s, 0x0E, 1, 2); }, false},
      {"number of FATs", [](Bytes& s) { s[0x10] = 2; }, false},
      {"root entries high byte", [](Bytes& s) { s[0x12] = 1; }, false},
      {"16-bit sector count", [](Bytes& s) { s[0x14] = 1; }, false},
      {"sectors per FAT", [](Bytes& s) { s[0x16] = 1; }, false},
      {"32-bit sector count", [](Bytes& s) { s[0x23] = 1; }, false},
      {"media byte is not tested", [](Bytes& s) { s[0x15] = 0x00; }, true},
      {"end marker swapped", [](Bytes& s) { s[0x1FE] = 0xAA; s[0x1FF] = 0x55; }, false},
      {"impossible sizes are the callers' concern", [](Bytes& s) { Put(s, 0x28, ~0ull, 8); s[0x40] = 0x80; }, true},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh sector, so one row's edit cannot decide the next row's result.
    Bytes s = GoodSector();
    c.edit(s);
    EXPECT_EQ(IsValidNTFSDBR(s.data()), c.accepted) << c.what;
    // The free function and the loader must give the same verdict, since a caller may use either
    // one.
    CNTFSDBR dbr;
    EXPECT_EQ(dbr.LoadFromSector(s.data()), c.accepted) << c.what;
  }
  EXPECT_FALSE(IsValidNTFSDBR(nullptr));
  EXPECT_FALSE(HasNTFSOEMID(nullptr));
  const Bytes s = GoodSector();
  // One byte short of a full sector is refused even though the bytes themselves are good: the end
  // marker's last byte lies at offset 511.
  EXPECT_FALSE(IsValidNTFSDBR(s.data(), 511));
}

TEST(BootSector, GettersAndARefusedSectorLeavesTheRecord) {
  Bytes s = GoodSector();
  CNTFSDBR dbr;
  ASSERT_TRUE(dbr.LoadFromSector(s.data()));
  EXPECT_EQ(dbr.GetTotalSectors(), 32767);
  EXPECT_EQ(dbr.GetMFTCluster(), 4);
  EXPECT_EQ(dbr.GetMFTMirrCluster(), 2047);
  EXPECT_EQ(dbr.GetSectorsPerCluster(), 8);
  EXPECT_EQ(dbr.GetSerialNumber(), 0x1122334455667788LL);
  EXPECT_EQ(dbr.GetClusterBytes(), 4096u);
  char oem[8];
  dbr.GetOEMName(oem);
  EXPECT_EQ(std::string(oem, 8), "NTFS    ");
  // Breaking the end marker makes the second load fail. The record must then still hold the values
  // of the first load, not a mix of both.
  s[0x1FF] = 0;
  EXPECT_FALSE(dbr.LoadFromSector(s.data()));
  EXPECT_EQ(dbr.GetMFTCluster(), 4);
  CNTFSDBR empty;
  EXPECT_EQ(empty.GetTotalSectors(), 0);
}

// The byte at 0x40 is signed. A positive value counts clusters: 2 with 512-byte clusters gives
// 1024. A negative value -n means 2^n bytes: 0xF4 is -12, so 4096. Zero gives 1024 here. Results
// such as 512 (0xF7) or 8192 (0xF3) are reported as size 0.
TEST(BootSector, RecordSizeRule) {
  struct Case {
    uint8_t byte40;
    uint16_t bytesPerSector;
    uint8_t sectorsPerCluster;
    int32_t size;
  };
  const Case cases[] = {
      {0xF6, 512, 8, 1024},  {0xF5, 512, 8, 2048},  {0xF4, 512, 8, 4096}, {0x00, 512, 8, 1024},
      {0x02, 512, 1, 1024},  {0x01, 4096, 1, 4096}, {0x01, 512, 2, 1024}, {0x01, 2048, 1, 2048},
      // Any other size is no record size: such a volume's records cannot be read.
      {0x02, 512, 8, 0},     {0xF7, 512, 8, 0},     {0xF3, 512, 8, 0},    {0xE1, 512, 8, 0},
      {0x80, 512, 8, 0},     {0x7F, 4096, 128, 0},  {0x01, 512, 1, 0},
  };
  for (const Case& c : cases) {
    Bytes s = GoodSector();
    s[0x40] = c.byte40;
    Put(s, 0x0B, c.bytesPerSector, 2);
    s[0x0D] = c.sectorsPerCluster;
    CNTFSDBR dbr;
    // Loading succeeds for the rows with size 0 too: the record size plays no part in recognition,
    // so callers have to test for 0 themselves.
    ASSERT_TRUE(dbr.LoadFromSector(s.data()));
    EXPECT_EQ(dbr.GetFileRecordSize(), c.size) << std::hex << int{c.byte40} << " " << std::dec << c.bytesPerSector
                                                << " x " << int{c.sectorsPerCluster};
  }
}

Bytes VolumeRecord(const Bytes& labelValue, uint32_t size = 1024, bool withName = true, size_t padding = 0) {
  RecordBuilder b(size);
  b.Number(3).Sequence(3).Add(StandardInfoAttr(0x06)).Add(FileNameAttr({.name = u"$Volume", .nameSpace = 3}));
  // The padding is an attribute of type 0x50, between the name (0x30) and the label (0x60), so the
  // types stay in ascending order while the label moves further into the record.
  if (padding) b.Add(ResidentAttr(0x50, Bytes(padding, 0x11)));
  if (withName) b.Add(ResidentAttr(0x60, labelValue));
  return b.Build();
}

std::string LabelOf(const Bytes& record, int size) {
  // The longest label expected is 80 bytes, so 100 zeroed bytes leave room for the terminator, and
  // a refused record reads back as an empty string.
  char label[100] = {};
  GetVolumeLabelFromRecord(record.data(), label, size);
  return label;
}

TEST(BootSector, LabelFromVolumeRecord) {
  const std::u16string forty(40, u'\u00e9');  // 80 bytes of UTF-8
  struct Case {
    const char* what;
    Bytes record;
    int size;
    std::string label;
  };
  const Case cases[] = {
      {"ASCII", VolumeRecord(Utf16Bytes(u"DATA")), 1024, "DATA"},
      {"forty two-byte letters fill 80 bytes", VolumeRecord(Utf16Bytes(forty)), 1024, std::string(40, 'x')},
      {"a longer label is cut before the letter that does not fit", VolumeRecord(Utf16Bytes(forty + u"\u00e9")),
       1024, std::string(40, 'x')},
      {"three-byte letters cut at 78 bytes", VolumeRecord(Utf16Bytes(std::u16string(30, u'\u30c7'))), 1024,
       std::string(26, 'y')},
      {"no $VOLUME_NAME", VolumeRecord({}, 1024, false), 1024, ""},
      {"not the $Volume record", RecordBuilder().Add(StandardInfoAttr(0x06)).Add(FileNameAttr({.name = u"$Boot"}))
                                     .Add(ResidentAttr(0x60, Utf16Bytes(u"X"))).Build(), 1024, ""},
      {"label past byte 1024 of a 4096-byte record", VolumeRecord(Utf16Bytes(u"FAR"), 4096, true, 2000), 4096, "FAR"},
      {"record smaller than asked", VolumeRecord(Utf16Bytes(u"DATA")), 512, ""},
  };
  for (const Case& c : cases) {
    std::string expected = c.label;
    // A run of x or y only marks which letter to expect. Forty letters of two bytes fill 80 bytes;
    // of three-byte letters 26 fit in 78, as a 27th would need 81.
    if (c.label == std::string(40, 'x')) {
      expected.clear();
      for (int i = 0; i < 40; ++i) expected += "\u00e9";
    } else if (c.label == std::string(26, 'y')) {
      expected.clear();
      for (int i = 0; i < 26; ++i) expected += "\u30c7";
    }
    // Decoding must not write into the caller's record, so its bytes are compared with a copy
    // taken before.
    const Bytes before = c.record;
    EXPECT_EQ(LabelOf(c.record, c.size), expected) << c.what;
    EXPECT_EQ(c.record, before) << c.what;
  }
}

TEST(BootSector, ReadVolumeLabelRefusesWhatItCannotPlace) {
  Bytes disk(64 * 1024, 0);
  const Bytes rec = VolumeRecord(Utf16Bytes(u"HELLO"));
  // $MFT at cluster 4 of 4096 bytes: record 3 at byte 16384 + 3072.
  std::memcpy(disk.data() + 4 * 4096 + 3 * 1024, rec.data(), rec.size());
  Bytes s = GoodSector();
  CNTFSDBR dbr;
  ASSERT_TRUE(dbr.LoadFromSector(s.data()));
  // Record 3 lies at byte 19456, a multiple of 512 and 1024 but not of 4096, so with the largest
  // sectors the reader must cope with a record that begins inside a sector.
  for (uint32_t sectorSize : {512u, 1024u, 4096u}) {
    CMemoryStorageDevice device(disk, sectorSize);
    CNTFSVolumeReader reader(&device);
    char label[100] = {};
    EXPECT_TRUE(reader.ReadVolumeLabel(0, &dbr, label)) << sectorSize;
    EXPECT_STREQ(label, "HELLO") << sectorSize;
  }
  CMemoryStorageDevice device(disk, 512);
  CNTFSVolumeReader reader(&device);
  char label[100] = {};
  EXPECT_FALSE(reader.ReadVolumeLabel(1 << 20, &dbr, label));  // past the device
  EXPECT_STREQ(label, "");
  s[0x40] = 0x02;  // 8192-byte records
  CNTFSDBR big;
  ASSERT_TRUE(big.LoadFromSector(s.data()));
  EXPECT_FALSE(reader.ReadVolumeLabel(0, &big, label));
  s[0x40] = 0xF6;
  Put(s, 0x30, 0x7FFFFFFFFFFFFFFFull, 8);  // position overflows
  CNTFSDBR far;
  ASSERT_TRUE(far.LoadFromSector(s.data()));
  EXPECT_FALSE(reader.ReadVolumeLabel(0, &far, label));
  CNTFSVolumeReader none(nullptr);
  EXPECT_FALSE(none.ReadVolumeLabel(0, &dbr, label));
}

}  // namespace
