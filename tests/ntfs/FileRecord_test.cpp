/*
 * Builds NTFS file records byte by byte in memory, damages chosen fields and checks what the
 * parser accepts, refuses or leaves unchanged. The tests go from the header through fixups and
 * single attributes to the walk over a whole record, then to data extents and to files whose
 * attributes are spread over several records. Build gives a record as it lies on disk, with the
 * sequence number at its stride ends, while Fixed gives the bytes after fixup, so each check has
 * to start from the right form. The tests of record sets place their records in a small memory
 * device, so that sectors and clusters can be worked out by hand.
 */
#include "ntfs/FileRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "storage/MemoryDevice.h"
#include "tests/ntfs/RecordBuilder.h"

namespace {

using namespace nvk::test::ntfs;

// All three attributes are resident and short, so even the 1024-byte record has free space around
// byte 1022. Tests that damage the end of the second stride depend on this: a larger value here
// would put attribute data there.
Bytes SimpleRecord(uint32_t size = 1024) {
  return RecordBuilder(size)
      .Add(StandardInfoAttr(0x20))
      .Add(FileNameAttr({}))
      .Add(ResidentAttr(0x80, Bytes(100, 0x41)))
      .Build();
}

// The count covers the sequence number and one saved word for each 512-byte stride. A 4096-byte
// record has eight strides, so 9 is accepted and 10 is not. The sizes 3072 and 1536 show that the
// allocated size need not be a power of two, yet a multiple of 512 alone is not enough.
TEST(FileRecordHeader, LimitsTable) {
  struct Case {
    const char* what;
    uint16_t count;
    uint16_t arrayOffset;
    uint32_t allocated;
    bool accepted;
  };
  const Case cases[] = {
      {"standard 1024", 3, 48, 1024, true},
      {"count 1 has nothing to fix", 1, 48, 1024, true},
      {"count 0", 0, 48, 1024, false},
      {"4096 with count 9", 9, 48, 4096, true},
      {"4096 with count 10", 10, 48, 4096, false},
      {"count above 16", 17, 48, 2048, false},
      {"allocated 3072", 3, 48, 3072, true},
      {"allocated 1536", 3, 48, 1536, false},
      {"allocated 8192", 3, 48, 8192, false},
      {"array offset 41", 3, 41, 1024, false},
      {"array offset 42", 3, 42, 1024, true},
      {"array offset 256", 3, 256, 1024, true},
      {"array offset 257", 3, 257, 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a fresh 4096-byte buffer, so one changed field cannot leak into the
    // next case. The size also leaves room for the accepted allocated sizes, while 8192 claims
    // more than the buffer holds.
    Bytes r = SimpleRecord(4096);
    Put(r, 6, c.count, 2);
    Put(r, 4, c.arrayOffset, 2);
    Put(r, 0x1C, c.allocated, 4);
    EXPECT_EQ(IsValidFileRecordHeader(r.data(), static_cast<uint32_t>(r.size())), c.accepted);
  }
  Bytes r = SimpleRecord();
  // The record signature is "FILE"; one wrong letter is enough to refuse the header whatever the
  // other fields hold.
  r[0] = 'B';
  EXPECT_FALSE(IsValidFileRecordHeader(r.data(), 1024));
  EXPECT_FALSE(IsValidFileRecordHeader(r.data(), 20));  // shorter than a header
}

TEST(FileRecord, ValidationLeavesTheBufferAsItWas) {
  for (uint32_t size : {1024u, 4096u}) {
    Bytes r = SimpleRecord(size);
    const Bytes before = r;
    EXPECT_TRUE(IsValidFileRecord(r.data(), size));
    EXPECT_EQ(r, before);
    // Bytes 1022 and 1023 must repeat the sequence number. The first stride is still good here, so
    // ApplyFixups has to find the mismatch before it writes anything; otherwise the comparison
    // with the torn copy would show a half-fixed buffer.
    Put(r, 1022, 0x1234, 2);  // a torn second stride
    const Bytes torn = r;
    EXPECT_FALSE(CheckFixups(r.data(), size));
    EXPECT_FALSE(ApplyFixups(r.data(), size));
    EXPECT_EQ(r, torn);
    // The walk runs on the bytes as they are; the stride end lies in free space here.
    EXPECT_TRUE(IsValidFileRecord(r.data(), size));
    EXPECT_EQ(r, torn);
  }
  Bytes r = SimpleRecord();
  // The record itself is sound; a buffer one byte short of 1024 is what gets it refused.
  EXPECT_FALSE(IsValidFileRecord(r.data(), 1023));
}

TEST(FileRecord, LargeRecordsAreFixedUpOnEveryStrideAndWalkedToTheirEnd) {
  // A 3000-byte resident value spans six strides of a 4096-byte record.
  Bytes value(3000);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7 + 1);
  Bytes padding(2500, 0);
  RecordBuilder b(4096);
  b.Add(StandardInfoAttr(0x20)).Add(FileNameAttr({})).Add(ResidentAttr(0x80, value));
  b.Add(ResidentAttr(0x40, Bytes(16, 9)));  // an attribute past byte 3100
  Bytes disk = b.Build();
  const Bytes fixed = b.Fixed();
  {
    // The inner block ends this view before the disk bytes are compared again below. While the
    // view lives, GetData shows the fixed bytes, and pointers from FindAttribute should be used
    // only within the block.
    CNTFSFileRecord view(disk.data(), 4096, false);
    ASSERT_TRUE(view.IsValid());
    EXPECT_EQ(view.GetSize(), 4096u);
    EXPECT_EQ(Bytes(view.GetData(), view.GetData() + 4096), fixed);
    const uint8_t* data = view.FindAttribute(0x80, 0);
    ASSERT_NE(data, nullptr);
    uint32_t length = 0;
    const uint8_t* v = GetResidentValue(data, &length);
    ASSERT_EQ(length, 3000u);
    EXPECT_EQ(Bytes(v, v + length), value);
    EXPECT_NE(view.FindAttribute(0x40, 0), nullptr);
  }
  EXPECT_EQ(disk, b.Build());  // undone when the view ends

  // With only its first 1024 bytes at hand the record is parsed as far as they go: the value
  // does not fit and the record is refused; a record whose attributes fit is read.
  Bytes head(disk.begin(), disk.begin() + 1024);
  EXPECT_FALSE(IsValidFileRecord(head.data(), 1024));
  Bytes small = RecordBuilder(4096).Add(StandardInfoAttr(0x20)).Add(FileNameAttr({})).Build();
  small.resize(1024);
  CNTFSFileRecord part(small.data(), 1024, true);
  ASSERT_TRUE(part.IsValid());
  // The size follows the bytes handed in, not the 4096 the record was built for, so a caller may
  // not take GetSize as the record size of the volume.
  EXPECT_EQ(part.GetSize(), 1024u);
  EXPECT_NE(part.FindAttribute(0x30, 0), nullptr);
}

TEST(FileRecord, AttributeHeadersMustLieInsideTheAttribute) {
  struct Case {
    const char* what;
    Bytes attr;
    bool valid;
  };
  // Each case breaks one length or offset. 0x10 is shorter than the 24-byte resident header, and
  // 0x100 claims 256 value bytes where there are 8.
  Bytes shortResident = ResidentAttr(0x40, {});
  Put(shortResident, 4, 0x10, 4);
  Bytes valuePastEnd = ResidentAttr(0x40, Bytes(8, 1));
  Put(valuePastEnd, 0x10, 0x100, 4);
  Bytes wrappingValue = ResidentAttr(0x40, Bytes(8, 1));
  // Offset 0xFFFF plus length 0xFFFFFFFF gives 0x10000FFFE, which cut to 32 bits is 0xFFFE, less
  // than either part. The end of the value therefore has to be judged without relying on a 32-bit
  // sum.
  Put(wrappingValue, 0x14, 0xFFFF, 2);
  Put(wrappingValue, 0x10, 0xFFFFFFFF, 4);
  Bytes namePastEnd = ResidentAttr(0x80, Bytes(8, 1), u"ab");
  // The name length counts UTF-16 units, so 100 stands for 200 bytes where "ab" takes 4.
  namePastEnd[9] = 100;
  Bytes shortNonResident = NonResidentAttr({.pairs = {0x11, 1, 1, 0}, .lastVcn = 0});
  // A non-resident header takes 0x40 bytes, so a length of 0x38 cuts off its last field.
  Put(shortNonResident, 4, 0x38, 4);
  Bytes pairsPastEnd = NonResidentAttr({.pairs = {0x11, 1, 1, 0}, .lastVcn = 0});
  Put(pairsPastEnd, 0x20, 0x400, 2);
  // The low half of a run's first byte gives the number of length bytes, the high half the number
  // of offset bytes. 0x51 thus reads one cluster at 2^32, which is a legal position, while the
  // nine offset bytes of 0x91 do not fit in 64 bits. The same nine-byte run under type 0xA0 is
  // accepted, so bad pairs there do not cost the whole record.
  const Bytes fiveByteOffset = NonResidentAttr({.pairs = {0x51, 1, 0, 0, 0, 0, 1, 0}, .lastVcn = 0});
  const Bytes nineByteData = NonResidentAttr({.pairs = {0x91, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, .lastVcn = 0});
  NonResidentSpec other{.type = 0xA0, .pairs = {0x91, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}};
  const Case cases[] = {
      {"plain resident", ResidentAttr(0x40, Bytes(8, 1)), true},
      {"resident header cut short", shortResident, false},
      {"value past the attribute", valuePastEnd, false},
      {"value offset and length wrap in 32 bits", wrappingValue, false},
      {"name past the attribute", namePastEnd, false},
      {"non-resident header cut short", shortNonResident, false},
      {"mapping pairs past the attribute", pairsPastEnd, false},
      {"$DATA with a five-byte offset", fiveByteOffset, true},
      {"$DATA with a nine-byte offset", nineByteData, false},
      {"other type with bad pairs", NonResidentAttr(other), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsValidAttribute(c.attr.data(), static_cast<uint32_t>(c.attr.size())), c.valid);
    // The same attribute is then placed in a record, because one refused attribute must refuse the
    // record around it.
    Bytes r = RecordBuilder().Add(StandardInfoAttr(0x20)).Add(c.attr).Build();
    EXPECT_EQ(IsValidFileRecord(r.data(), 1024), c.valid);
  }
  const Bytes a = ResidentAttr(0x40, Bytes(8, 1));
  // 15 bytes cannot hold the 16-byte header common to all attributes; in the second call the
  // header is complete, but its length is one more than the bytes given.
  EXPECT_FALSE(IsValidAttribute(a.data(), 15));
  EXPECT_FALSE(IsValidAttribute(a.data(), static_cast<uint32_t>(a.size() - 1)));
}

TEST(FileRecord, NamesFromOtherSystemsKeepTheRecord) {
  struct Case {
    std::u16string name;
    bool valid;
  };
  const Case cases[] = {{u"a:b", true},       {u"what?", true}, {u"quote\"d", true}, {u"back\\slash", true},
                        {u"a*b<c>d|e", true}, {u"a/b", true},   {u"\u00e9t\u00e9", true}};
  for (const Case& c : cases) {
    Bytes r = RecordBuilder().Add(StandardInfoAttr(0x20)).Add(FileNameAttr({.name = c.name})).Build();
    EXPECT_EQ(IsValidFileRecord(r.data(), 1024), c.valid);
  }
  // No namespace allows '/', yet a damaged or foreign name keeps its record; the name is cleaned
  // where it becomes a file name.
  EXPECT_FALSE(IsValidFileNameText(u"a/b", 3));
  Bytes nameCut = FileNameAttr({.name = u"abc"});
  // The value starts 24 bytes into the attribute and its name length is at offset 64. 200 units
  // need 400 bytes where the name has 3 units, so unlike an odd character this refuses the record.
  nameCut[24 + 64] = 200;  // length byte reaches past the attribute
  Bytes r = RecordBuilder().Add(nameCut).Build();
  EXPECT_FALSE(IsValidFileRecord(r.data(), 1024));
}

TEST(FileRecord, FindAndCountStopAtTheEndMarker) {
  RecordBuilder b;
  b.Add(StandardInfoAttr(0x20)).Add(FileNameAttr({})).Add(ResidentAttr(0x80, Bytes(10, 1)));
  Bytes r = b.Fixed();
  // A further $DATA header after the end marker must not count.
  const Bytes stray = ResidentAttr(0x80, Bytes(10, 2));
  // The bytes in use include the 8 bytes of the end marker, so subtracting 8 gives the marker's
  // offset and the stray header lands directly behind it.
  const uint32_t end = GetBytesInUse(r.data(), 1024) - 8;
  std::memcpy(r.data() + end + 8, stray.data(), stray.size());
  EXPECT_EQ(CountAttributes(r.data(), 1024, 0x80), 1u);
  EXPECT_NE(FindAttribute(r.data(), 1024, 0x80, 0), nullptr);
  EXPECT_EQ(FindAttribute(r.data(), 1024, 0x80, 1), nullptr);
  EXPECT_FALSE(HasAttributeList(r.data(), 1024));
}

TEST(FileRecord, EndMarkerAtTheLastEightBytesIsNotRead) {
  // Attributes filling the record up to byte 1016 leave no room for a marker; the walk ends there.
  RecordBuilder b;
  b.Add(StandardInfoAttr(0x20));
  Bytes fixed = b.Fixed();
  const uint32_t first = GetFirstAttributeOffset(fixed.data(), 1024);
  const uint32_t used = GetAttributeLength(fixed.data() + first);
  // The filler must end exactly at 1016. If the first attribute began at 56 and took 96 bytes,
  // fill would be 864: a 24-byte header and 840 value bytes.
  const uint32_t fill = 1016 - first - used;
  b.Add(ResidentAttr(0x40, Bytes(fill - 0x18, 3)));
  Bytes r = b.Build();
  // This is written after Build and changes bytes 1016 to 1019 only, so the stride end at 1022
  // still matches.
  Put(r, 1016, 0x12345678, 4);  // not a marker and not an attribute
  EXPECT_TRUE(IsValidFileRecord(r.data(), 1024));
}

// The bytes per cluster are turned into sectors and rounded up to a power of two: 3 sectors give
// 4, and 5 give 8. The largest answer is 128, so 129 sectors give 0, which stands for no estimate,
// as it does for zero or negative input.
TEST(FileRecord, EstimateSectorsPerCluster) {
  struct Case {
    int64_t bytes;
    int64_t clusters;
    uint8_t spc;
  };
  const Case cases[] = {{8192, 2, 8},     {3 * 512, 1, 4},  {200 * 512, 1, 0}, {128 * 512, 1, 128},
                        {129 * 512, 1, 0}, {1, 1, 1},       {0, 1, 0},         {4096, 0, 0},
                        {-4096, 1, 0},     {INT64_MAX, 1, 0}, {65536, 1, 128},  {5 * 512, 1, 8}};
  for (const Case& c : cases) {
    EXPECT_EQ(EstimateSectorsPerCluster(c.bytes, c.clusters), c.spc) << c.bytes << " / " << c.clusters;
  }
}

TEST(FileRecord, SystemFilesAndHeaderGetters) {
  // Attribute value 0x06 is hidden (0x02) plus system (0x04); the plain record further down has
  // the system bit alone.
  Bytes r = RecordBuilder()
                .Number(3)
                .Sequence(3)
                .Add(StandardInfoAttr(0x06))
                .Add(FileNameAttr({.name = u"$Volume", .nameSpace = 3}))
                .Build();
  EXPECT_TRUE(IsVolumeRecord(r.data(), 1024));
  EXPECT_FALSE(IsMFTRecord(r.data(), 1024));
  {
    CNTFSFileRecord view(r.data(), 1024, false);
    EXPECT_EQ(GetSystemFileNumber(view), 3u);
    EXPECT_TRUE(IsHiddenSystemFile(view));
    EXPECT_TRUE(view.HasRecordNumber());
    EXPECT_EQ(view.GetRecordNumber(), 3u);
    EXPECT_EQ(view.GetSequenceNumber(), 3);
    EXPECT_TRUE(view.IsInUse());
  }
  Bytes plain = RecordBuilder().Add(StandardInfoAttr(0x04)).Add(FileNameAttr({.name = u"$Volume"})).Build();
  EXPECT_FALSE(IsVolumeRecord(plain.data(), 1024));  // not hidden
  // The low 48 bits of a reference are the record number, here 0x40, and the top 16 bits the
  // sequence number, here 2. A record with a base is an extension, so the name $MFT does not make
  // it a system file.
  Bytes ext = RecordBuilder().Base(0x0002000000000040).Add(FileNameAttr({.name = u"$MFT"})).Build();
  CNTFSFileRecord view(ext.data(), 1024, false);
  EXPECT_EQ(GetSystemFileNumber(view), 0xFFFFFFFFu);
  EXPECT_EQ(GetBaseRecordReference(ext.data(), 1024), 0x40u);
  EXPECT_EQ(GetBaseRecordSequence(ext.data(), 1024), 2);
}

TEST(FileRecord, DataExtentsAndLengthCheck) {
  NonResidentSpec first{.pairs = {0x11, 0x10, 0x20, 0x00}, .startVcn = 0, .lastVcn = 15,
                        .allocated = 65536, .dataSize = 60000, .initialized = 60000};
  NonResidentSpec second{.pairs = {0x11, 0x08, 0x40, 0x00}, .startVcn = 16, .lastVcn = 23};
  // The named stream must stay out of the list: its cluster at 0x70 would otherwise be a third
  // extent of the unnamed data.
  NonResidentSpec stream{.pairs = {0x11, 0x01, 0x70, 0x00}, .lastVcn = 0, .name = u"ads"};
  Bytes r = RecordBuilder()
                .Add(StandardInfoAttr(0x20))
                .Add(NonResidentAttr(first))
                .Add(NonResidentAttr(second))
                .Add(NonResidentAttr(stream))
                .Build();
  CNTFSExtentList list;
  uint64_t dataSize = 0;
  ASSERT_TRUE(GetDataExtents(r.data(), 1024, &list, true, &dataSize));
  EXPECT_EQ(dataSize, 60000u);
  ASSERT_EQ(list.GetCount(), 2u);
  EXPECT_EQ(list.GetAt(1)->physicalStart, 0x40);  // each attribute's pairs start from 0
  EXPECT_EQ(list.GetAt(1)->virtualStart, 16);
  uint8_t spc = 0;
  EXPECT_TRUE(GetSectorsPerClusterOfRecord(r.data(), 1024, &spc));
  EXPECT_EQ(spc, 8);  // 60000 bytes over 24 clusters: 4.9 sectors, rounded up to 8

  second.lastVcn = 30;  // claims more clusters than its pairs hold
  Bytes bad = RecordBuilder().Add(NonResidentAttr(first)).Add(NonResidentAttr(second)).Build();
  CNTFSExtentList l2;
  // The fourth argument turns on the check of run lengths against the VCN range. Clusters 16 to 30
  // are 15, but the pairs hold 8, so the strict call fails and the lenient one below still
  // succeeds.
  EXPECT_FALSE(GetDataExtents(bad.data(), 1024, &l2, true, nullptr));
  CNTFSExtentList l3;
  EXPECT_TRUE(GetDataExtents(bad.data(), 1024, &l3, false, nullptr));

  Bytes resident = RecordBuilder().Add(ResidentAttr(0x80, Bytes(4, 1))).Build();
  CNTFSExtentList l4;
  EXPECT_FALSE(GetDataExtents(resident.data(), 1024, &l4, false, nullptr));
}

// ---- extension records ------------------------------------------------------------------------

Bytes AttributeListEntry(uint32_t type, uint64_t record, uint16_t sequence, int64_t startVcn = 0) {
  // An entry holds the type at 0, its own length at 4, the first VCN at 8 and the record reference
  // at 16. Record 40 with sequence 2 gives the reference 0x0002000000000028.
  Bytes e(32);
  Put(e, 0, type, 4);
  Put(e, 4, 32, 2);
  Put(e, 8, static_cast<uint64_t>(startVcn), 8);
  Put(e, 16, record | (uint64_t{sequence} << 48), 8);
  return e;
}

// The image holds 64 records, which is the 128 sectors of the one extent. Put does not check its
// input: the number must be below 64 and the record at least 1024 bytes long.
struct ExtensionVolume {
  // Records at 1024 bytes each from sector 0 of a 512-byte device; the $MFT starts at cluster 0
  // with one sector per cluster.
  std::vector<uint8_t> image = std::vector<uint8_t>(64 * 1024, 0);
  CNTFSExtentList mft;
  ExtensionVolume() { mft.Append(NTFSExtent{0, 0, 128}); }
  void Put(uint32_t number, const Bytes& record) { std::memcpy(image.data() + number * 1024, record.data(), 1024); }
};

TEST(FileRecordSet, ExtensionRecordsMustBelongToTheBase) {
  for (bool baseDeleted : {false, true}) {
    SCOPED_TRACE(baseDeleted ? "deleted base" : "live base");
    ExtensionVolume v;
    Bytes list;
    for (const Bytes& e : {AttributeListEntry(0x10, 40, 2), AttributeListEntry(0x30, 41, 1),
                           AttributeListEntry(0x80, 42, 1), AttributeListEntry(0x80, 43, 1, 16),
                           AttributeListEntry(0x30, 41, 1)}) {
      list.insert(list.end(), e.begin(), e.end());
    }
    // A freed base record carries the next sequence number; its extensions keep the old one.
    const uint16_t baseSequence = baseDeleted ? 3 : 2;
    Bytes base = RecordBuilder()
                     .Number(40)
                     .Sequence(baseSequence)
                     .Flags(baseDeleted ? 0 : 1)
                     .Add(StandardInfoAttr(0x20))
                     .Add(ResidentAttr(0x20, list))
                     .Build();
    v.Put(40, base);
    v.Put(41, RecordBuilder().Number(41).Base(40 | (uint64_t{2} << 48)).Add(FileNameAttr({.name = u"mine"})).Build());
    // Record 42 now belongs to another file (base 77): its data must not be merged.
    v.Put(42, RecordBuilder().Number(42).Base(77 | (uint64_t{1} << 48))
                  .Add(NonResidentAttr({.pairs = {0x11, 1, 0x50, 0}, .lastVcn = 0})).Build());
    // Record 43 names this base with a sequence number it never had.
    v.Put(43, RecordBuilder().Number(43).Base(40 | (uint64_t{9} << 48))
                  .Add(NonResidentAttr({.pairs = {0x11, 1, 0x60, 0}, .startVcn = 16, .lastVcn = 16})).Build());
    CMemoryStorageDevice device(v.image, 512);

    // Record 40 begins at sector 80, as each record takes two sectors. The list is only followed
    // here, so the foreign records 42 and 43 are still returned.
    std::vector<ExtensionRecordRef> refs =
        GetExtensionRecordLocations(base.data(), 1024, 80, 1, 0, &device, &v.mft, 2);
    ASSERT_EQ(refs.size(), 3u);  // 41 once, 42, 43; the base itself left out
    EXPECT_EQ(refs[0].recordNumber, 41u);
    EXPECT_EQ(refs[0].sector, 82);
    EXPECT_EQ(refs[2].recordNumber, 43u);

    // Ownership is settled when the set is built. Record 41 names base 40 with sequence 2, which
    // fits the live base and also the freed one that moved on to 3. Records 42 and 43 are dropped,
    // so no $DATA is found below.
    CNTFSFileRecordSet set(base.data(), 1024, 80, &device, &refs);
    ASSERT_TRUE(set.IsValid());
    EXPECT_EQ(set.IsInUse(), !baseDeleted);
    uint32_t offset = 0;
    uint64_t sector = 0;
    const uint8_t* name = set.FindAttribute(0x30, 0, &offset, &sector);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(GetFileNameText(name), u"mine");
    EXPECT_EQ(sector, 82u);
    EXPECT_EQ(set.FindAttribute(0x80, 0, &offset, &sector), nullptr);
  }
}

TEST(FileRecordSet, NonResidentAttributeListIsBoundedAndSparseRunsReadAsZeros) {
  ExtensionVolume v;
  Bytes list = AttributeListEntry(0x30, 41, 1);
  // Cluster 100 (sector 100) holds the list; the first cluster of the value is sparse.
  std::memcpy(v.image.data() + 100 * 512, list.data(), list.size());
  // A run byte of 0x01 has no offset bytes and so marks a hole; 0x11 0x01 0x64 is one cluster at
  // 100. The allocated size claims almost 4 GiB for two 512-byte clusters, and the result must not
  // depend on it.
  NonResidentSpec spec{.type = 0x20, .pairs = {0x01, 0x01, 0x11, 0x01, 0x64, 0x00}, .lastVcn = 1,
                       .allocated = 0xFFFFFFFF, .dataSize = 1024, .initialized = 1024};
  Bytes base = RecordBuilder().Number(40).Add(NonResidentAttr(spec)).Build();
  CMemoryStorageDevice device(v.image, 512);
  // The sparse first cluster reads as zeros: a type of 0 ends the list at once.
  EXPECT_TRUE(LoadAttributeListRecords(base.data(), 1024, 0, 1, &device).empty());

  spec.pairs = {0x11, 0x01, 0x64, 0x01, 0x01, 0x00};  // list first, then the hole
  Bytes base2 = RecordBuilder().Number(40).Add(NonResidentAttr(spec)).Build();
  const Bytes before = base2;
  std::vector<ExtensionRecordRef> refs = LoadAttributeListRecords(base2.data(), 1024, 0, 1, &device);
  // The entry fills 32 bytes of cluster 100; the zeros after it end the list before the hole is
  // reached.
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].recordNumber, 41u);
  EXPECT_EQ(base2, before);
}

TEST(FileRecordSet, ComputeRecordSector) {
  CNTFSExtentList mft;
  mft.Append(NTFSExtent{100, 0, 4});
  mft.Append(NTFSExtent{500, 4, 4});
  // 8 sectors per cluster, 2 per record: record 17 is sector 34 of the $MFT, cluster 4 + 2.
  EXPECT_EQ(ComputeRecordSector(17, 8, 1000, &mft, 2), 1000 + 500 * 8 + 2);
  // Record 64 starts at sector 128, which is cluster 16, past the eight mapped clusters. The next
  // calls give zero sectors per cluster and a record number whose product with 2 overflows; each
  // must answer -1 rather than a sector.
  EXPECT_EQ(ComputeRecordSector(64, 8, 1000, &mft, 2), -1);
  EXPECT_EQ(ComputeRecordSector(1, 0, 0, &mft, 2), -1);
  EXPECT_EQ(ComputeRecordSector(UINT64_MAX, 8, 0, &mft, 2), -1);
}

}  // namespace

namespace {

// An attribute header whose length is 0, followed by bytes that are no attribute.
Bytes ZeroLengthAttr() {
  // The 0xEE filler is neither zeros nor an end marker, so a walk that went on past the zero
  // length would meet junk instead of stopping by luck.
  Bytes a(64, 0xEE);
  Put(a, 0, 0x80, 4);
  Put(a, 4, 0, 4);
  return a;
}

}  // namespace

// A length of 0 is treated differently from other short lengths: 0x10 refuses the record, whereas
// 0 ends the walk and keeps the attributes before it.
TEST(FileRecord, ZeroLengthAttributeEndsTheWalkAndKeepsTheRecord) {
  Bytes r = RecordBuilder().Add(StandardInfoAttr(0x20)).Add(FileNameAttr({.name = u"kept.txt"}))
                .Add(ZeroLengthAttr()).Build();
  EXPECT_TRUE(IsValidFileRecord(r.data(), 1024));
  CNTFSFileRecord view(r.data(), 1024, true);
  ASSERT_TRUE(view.IsValid());
  EXPECT_NE(view.FindAttribute(0x30, 0), nullptr);
  // Nothing behind the zero length is reached, the zero-length header included.
  EXPECT_EQ(view.FindAttribute(0x80, 0), nullptr);
  EXPECT_EQ(CountAttributes(view.GetData(), 1024, 0x80), 0u);
  // As the first attribute it leaves an empty but valid record.
  Bytes first = RecordBuilder().Add(ZeroLengthAttr()).Add(FileNameAttr({})).Build();
  // A valid record may therefore have no attribute that can be found, so callers have to check
  // FindAttribute for null even after validation.
  EXPECT_TRUE(IsValidFileRecord(first.data(), 1024));
  CNTFSFileRecord empty(first.data(), 1024, true);
  EXPECT_EQ(empty.FindAttribute(0x30, 0), nullptr);
}
