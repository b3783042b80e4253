/*
 * Runs the NTFS index record, index root and $LogFile page checks over byte images built here.
 * EntryBytes and EndEntry make single entries, and IndexRecord sets them behind a header and
 * writes the update sequence last. The table tests then edit those bytes case by case and compare
 * the verdicts. Records stay in on-disk form until ApplyIndexFixups runs: IsValidIndexRecord takes
 * that form, CheckIndexEntries the fixed-up one.
 */
#include "ntfs/IndexRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "ntfs/FileRecord.h"
#include "ntfs/LogPage.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"
#include "tests/ntfs/RecordBuilder.h"

namespace {

using namespace nvk::test::ntfs;

struct Entry {
  uint64_t parent = 70;  // reference: number | sequence << 48
  std::u16string name = u"x";
  int64_t allocated = 4096;
  int64_t dataSize = 100;
  uint16_t flags = 0;
};

// A 0x10-byte header, then the $FILE_NAME key, whose name starts at 0x52. The name x gives 0x52 +
// 2 = 0x54 bytes, padded to 0x58, so the entry length is 0x58 and the key length 0x48. Both are
// taken from b.size(), so the padding has to come first.
Bytes EntryBytes(const Entry& e) {
  Bytes b(0x52);
  Bytes name = Utf16Bytes(e.name);
  b.insert(b.end(), name.begin(), name.end());
  Pad8(b);
  Put(b, 0, 0x40 | (uint64_t{1} << 48), 8);
  Put(b, 8, b.size(), 2);
  Put(b, 10, b.size() - 0x10, 2);
  Put(b, 12, e.flags, 2);
  Put(b, 0x10, e.parent, 8);
  Put(b, 0x38, static_cast<uint64_t>(e.allocated), 8);
  Put(b, 0x40, static_cast<uint64_t>(e.dataSize), 8);
  b[0x50] = static_cast<uint8_t>(e.name.size());
  b[0x51] = 1;
  return b;
}

Bytes EndEntry() {
  Bytes b(0x10);
  Put(b, 8, 0x10, 2);
  Put(b, 12, 0x02, 2);
  return b;
}

// A 4096-byte index record as it lies on disk: header at 0, entries from 0x40.
Bytes IndexRecord(const std::vector<Bytes>& entries, uint16_t usn = 0x0707) {
  Bytes r(4096, 0);
  std::memcpy(r.data(), "INDX", 4);
  Put(r, 4, 40, 2);
  Put(r, 6, 9, 2);
  Put(r, 0x10, 3, 8);
  // Counted from the node header at 0x18, so the entries start at 0x18 + 0x28 = 0x40.
  Put(r, 0x18, 0x28, 4);
  size_t at = 0x40;
  for (const Bytes& e : entries) {
    std::memcpy(r.data() + at, e.data(), e.size());
    at += e.size();
  }
  // Also counted from 0x18: a default entry and the end entry bring at to 0x40 + 0x58 + 0x10 =
  // 0xA8, so 0x90 is stored.
  Put(r, 0x1C, at - 0x18, 4);
  Put(r, 0x20, 0xFE8, 4);
  Put(r, 40, usn, 2);
  // Has to follow the entries: the last two bytes of each 512-byte stride are saved in the array,
  // then overwritten with usn. For i = 0, bytes 510 and 511 go to 42 and 43.
  for (int i = 0; i < 8; ++i) {
    const size_t end = (i + 1) * 512 - 2;
    r[42 + 2 * i] = r[end];
    r[43 + 2 * i] = r[end + 1];
    Put(r, end, usn, 2);
  }
  return r;
}

TEST(IndexRecord, HeaderLimits) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    uint32_t size;
    bool accepted;
  };
  // An allocated size of 0x1000 is accepted although 0x18 + 0x1000 passes the record's end;
  // raising the count from 9 to 10 gets the same header refused. The usual 0xFE8 ends exactly at
  // 4096, so it cannot fit 2048 bytes.
  const Case cases[] = {
      {"standard record", [](Bytes&) {}, 4096, true},
      {"standard record in 2048 bytes", [](Bytes&) {}, 2048, false},
      {"0x1000 allocated, entries at 0x40, count 9", [](Bytes& r) { Put(r, 0x20, 0x1000, 4); Put(r, 0x18, 0x40, 4); }, 4096, true},
      {"0x1000 allocated, entries at 0x40, count 10",
       [](Bytes& r) { Put(r, 0x20, 0x1000, 4); Put(r, 0x18, 0x40, 4); Put(r, 6, 10, 2); }, 4096, false},
      {"in use above allocated", [](Bytes& r) { Put(r, 0x1C, 0xFF0, 4); }, 4096, false},
      {"allocated above the bytes", [](Bytes& r) { Put(r, 0x20, 0x2000, 4); }, 4096, false},
      {"array offset 39", [](Bytes& r) { Put(r, 4, 39, 2); }, 4096, false},
      {"array offset 257", [](Bytes& r) { Put(r, 4, 257, 2); }, 4096, false},
      {"count above 16", [](Bytes& r) { Put(r, 6, 17, 2); }, 4096, false},
      {"count 0", [](Bytes& r) { Put(r, 6, 0, 2); }, 4096, false},
      {"other magic", [](Bytes& r) { r[0] = 'J'; }, 4096, false},
      {"shorter than a header", [](Bytes&) {}, 32, false},
  };
  for (const Case& c : cases) {
    Bytes r = IndexRecord({EntryBytes({}), EndEntry()});
    c.edit(r);
    EXPECT_EQ(IsValidIndexRecordHeader(r.data(), c.size), c.accepted) << c.what;
  }
}

TEST(IndexRecord, EntriesMustShareOneParentAndStayInside) {
  struct Case {
    const char* what;
    std::vector<Bytes> entries;
    std::function<void(Bytes&)> edit;
    bool accepted;
  };
  auto none = [](Bytes&) {};
  // Parents are compared as whole 64-bit references here, so another sequence number is another
  // parent. A first entry of 4088 - 0x40 bytes puts the next at 4088, where a 0x10-byte header
  // would end at 4104. A data size above the allocated size is refused only without flag 1.
  const Case cases[] = {
      {"one parent", {EntryBytes({}), EntryBytes({.name = u"y"}), EndEntry()}, none, true},
      {"only the end entry", {EndEntry()}, none, true},
      {"two parents", {EntryBytes({}), EntryBytes({.parent = 71}), EndEntry()}, none, false},
      {"one folder, two sequence numbers",
       {EntryBytes({.parent = 70 | (uint64_t{1} << 48)}), EntryBytes({.parent = 70 | (uint64_t{2} << 48)}), EndEntry()},
       none, false},
      {"data above allocated", {EntryBytes({}), EntryBytes({.dataSize = 5000}), EndEntry()}, none, false},
      {"data above allocated in a sub-node entry", {EntryBytes({}), EntryBytes({.dataSize = 5000, .flags = 1}), EndEntry()},
       none, true},
      {"entry too short for its key", {EntryBytes({}), EndEntry()}, [](Bytes& r) { Put(r, 0x40 + 8, 0x20, 2); }, false},
      {"an entry's header would reach past the record",
       {EntryBytes({}), EndEntry()},
       [](Bytes& r) { Put(r, 0x1C, 0xFE8, 4); Put(r, 0x40 + 8, 4088 - 0x40, 2); }, false},
      {"first entry offset past the record", {EntryBytes({}), EndEntry()}, [](Bytes& r) { Put(r, 0x18, 0xFFFFFF00, 4); },
       false},
      {"a length of 0 ends the walk", {EntryBytes({}), EndEntry()}, [](Bytes& r) { Put(r, 0x40 + 8, 0, 2); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes r = IndexRecord(c.entries);
    c.edit(r);
    const Bytes before = r;
    // A heap block of exactly the record's size lets a memory checker catch a read past its end.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[r.size()]);
    std::memcpy(exact.get(), r.data(), r.size());
    const bool header = IsValidIndexRecordHeader(exact.get(), 4096);
    EXPECT_EQ(IsValidIndexRecord(exact.get(), 4096), c.accepted && header);
    // Validation must leave the caller's bytes in on-disk form, with no fixup left applied.
    EXPECT_EQ(std::memcmp(exact.get(), before.data(), r.size()), 0);
    if (header) {
      ASSERT_TRUE(ApplyIndexFixups(r.data(), 4096));
      EXPECT_EQ(CheckIndexEntries(r.data(), 4096), c.accepted);
    }
  }
}

TEST(IndexRecord, FixupsCoverEveryStride) {
  const Bytes r = IndexRecord({EntryBytes({}), EndEntry()});
  Bytes torn = r;
  Put(torn, 7 * 512 + 510, 0x1111, 2);  // the last stride
  EXPECT_FALSE(CheckIndexFixups(torn.data(), 4096));
  EXPECT_FALSE(ApplyIndexFixups(torn.data(), 4096));
  EXPECT_FALSE(IsValidIndexRecord(torn.data(), 4096));
  Bytes copy = r;
  ASSERT_TRUE(ApplyIndexFixups(copy.data(), 4096));
  // The entries end at 0xA8, so the saved words are zeros, and these replace 0x0707.
  for (int i = 0; i < 8; ++i) EXPECT_NE(copy[(i + 1) * 512 - 2] | (copy[(i + 1) * 512 - 1] << 8), 0x0707);
  UndoIndexFixups(copy.data(), 4096);
  EXPECT_EQ(copy, r);
  EXPECT_EQ(GetIndexRecordVCN(r.data(), 4096), 3);
  EXPECT_EQ(GetIndexRecordParentReference(r.data(), 4096), 70u);
  // Only 8 bytes of the first entry lie within 0x48, short of its parent field at 0x50, so the
  // result is all ones.
  EXPECT_EQ(GetIndexRecordParentReference(r.data(), 0x48), ~uint64_t{0});
}

TEST(IndexRecord, IndexRootParent) {
  // Root header, node header at 16, entries from 32. The lengths at 20 and 24 count from 16 and
  // need the entries in place; extraInUse claims bytes the value does not hold.
  auto rootAttr = [](const std::vector<Bytes>& entries, uint32_t extraInUse = 0) {
    Bytes v(32, 0);
    Put(v, 0, 0x30, 4);
    Put(v, 4, 1, 4);
    Put(v, 8, 4096, 4);
    Put(v, 16, 16, 4);
    for (const Bytes& e : entries) v.insert(v.end(), e.begin(), e.end());
    Put(v, 20, v.size() - 16 + extraInUse, 4);
    Put(v, 24, v.size() - 16, 4);
    return ResidentAttr(0x90, v, u"$I30");
  };
  struct Case {
    const char* what;
    Bytes attr;
    uint64_t parent;
  };
  // All ones means that no parent could be settled. Unlike in index records, 70 with sequence
  // number 5 agrees with plain 70, and the unnamed entry's 90 is not compared.
  const Case cases[] = {
      {"agreeing entries", rootAttr({EntryBytes({}), EntryBytes({.name = u"y"}), EndEntry()}), 70},
      {"disagreeing entries", rootAttr({EntryBytes({}), EntryBytes({.parent = 90}), EndEntry()}), ~uint64_t{0}},
      {"sequence numbers are not compared", rootAttr({EntryBytes({}), EntryBytes({.parent = 70 | (uint64_t{5} << 48)}), EndEntry()}), 70},
      {"only the end entry", rootAttr({EndEntry()}), ~uint64_t{0}},
      {"unnamed entry ends the walk", rootAttr({EntryBytes({}), EntryBytes({.parent = 90, .name = u""}), EndEntry()}), 70},
      {"bytes in use past the value", rootAttr({EntryBytes({}), EndEntry()}, 64), ~uint64_t{0}},
  };
  for (const Case& c : cases) {
    Bytes r = RecordBuilder().Flags(3).Add(StandardInfoAttr(0x20)).Add(FileNameAttr({})).Add(c.attr).Build();
    CNTFSFileRecord view(r.data(), 1024, false);
    ASSERT_TRUE(view.IsValid()) << c.what;
    const uint8_t* root = view.FindAttribute(0x90, 0);
    ASSERT_NE(root, nullptr) << c.what;
    EXPECT_EQ(GetIndexRootParentReference(root), c.parent) << c.what;
  }
}

// With 8 sectors per cluster and the volume at sector 1000, cluster 37 starts at 1296, and 1297 is
// refused. Sector 999 lies before the volume.
TEST(IndexRecord, SectorOfCluster) {
  EXPECT_TRUE(IsSectorOfCluster(1000 + 8 * 37, 37, 1000, 8));
  EXPECT_FALSE(IsSectorOfCluster(1000 + 8 * 37 + 1, 37, 1000, 8));
  EXPECT_FALSE(IsSectorOfCluster(999, 0, 1000, 8));
  EXPECT_FALSE(IsSectorOfCluster(1000, 0, 1000, 0));
}

// $LogFile record pages: ntfs-3g writes none (its $LogFile is all 0xFF), so python3 writes them.
TEST(LogPage, RecordPagesBuiltByPython) {
  nvk::test::TempDir dir;
  const std::string script = R"(
import struct, sys
def page(array_offset, bad_stride=None):
    p = bytearray(4096)
    p[0:4] = b'RCRD'
    struct.pack_into('<HH', p, 4, array_offset, 9)
    struct.pack_into('<H', p, array_offset, 0x2A2A)
    for i in range(8):
        struct.pack_into('<H', p, (i + 1) * 512 - 2, 0x2A2A)
    if bad_stride is not None:
        struct.pack_into('<H', p, (bad_stride + 1) * 512 - 2, 0x1111)
    return bytes(p)
open(sys.argv[1], 'wb').write(page(40) + page(40, 3) + page(48))
)";
  const std::string path = dir / "pages.bin";
  nvk::test::RunTool({"python3", "-c", script, path});
  const std::string bytes = nvk::test::ToolOutput({"cat", path});
  ASSERT_EQ(bytes.size(), 3u * 4096);
  // Page 1 has a different number at bytes 2046 and 2047, the end of stride 3; page 2 differs from
  // page 0 only in its array offset, 48. All three still pass IsRCRDPage.
  const bool expected[] = {true, false, false};
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<uint8_t[]> page(new uint8_t[4096]);
    std::memcpy(page.get(), bytes.data() + i * 4096, 4096);
    EXPECT_TRUE(IsRCRDPage(page.get(), 4096));
    EXPECT_EQ(IsValidRCRDPage(page.get(), 4096), expected[i]) << "page " << i;
    EXPECT_FALSE(IsValidRCRDPage(page.get(), 4095));
  }
}

}  // namespace
