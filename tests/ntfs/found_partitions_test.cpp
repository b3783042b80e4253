// Found NTFS partitions: the candidate builder's geometry rules, flag updates on equal candidates,
// folder records and the index records they place (on real volumes of every cluster size), record
// runs, named-file samples and the candidate's stored form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/store/RSData.h"
#include "ntfs/FileRecord.h"
#include "ntfs/IndexRecord.h"
#include "ntfs/NtfsFoundPartitions.h"
#include "model/filter/FileTypes.h"
#include "tests/fixtures/Kit.h"
#include "tests/model/MemoryRSData.h"
#include "tests/ntfs/KitVolume.h"
#include "tests/ntfs/RecordBuilder.h"

namespace nvk::test::ntfs {
namespace {

using Candidate = std::unique_ptr<CSearchedNTFSPartitionInfo>;

// Fixes the sector size at 512 and takes ownership of the raw pointer the builder returns; a
// refusal arrives here as null. The builder takes the flag before the device size, the reverse of
// this helper's order, so the two cannot be swapped without the compiler staying silent.
Candidate Build(uint64_t sector, int64_t lcn, uint8_t spc, uint64_t deviceSectors = 100000, uint32_t flag = 8) {
  return Candidate(BuildPartitionInfoAccordingtoFileRecord(sector, lcn, spc, flag, deviceSectors, 512));
}

// ---------------------------------------------------------------- the candidate builder

struct BuildCase {
  const char* name;
  uint64_t sector;
  int64_t lcn;
  uint8_t spc;
  uint64_t deviceSectors;
  int64_t start;  // -1: no candidate
  // Expected whole clusters from the start to the device's end; not looked at when the candidate
  // is refused.
  uint64_t clusters;
};

// The start is sector - lcn x spc and the size is (device - start) / spc. Lcn 12 with 8 sectors
// per cluster from sector 100 gives 100 - 96 = 4, then 996 / 8 = 124 clusters. The record has to
// lie at least 8 sectors after the start: 108 - 8 = 100 is accepted, 107 - 7 = 100 is refused
// because only 7 sectors lie between.
TEST(CandidateBuilder, StartSizeAndRefusals) {
  const BuildCase cases[] = {
      {"lcn 12 x 8 from 100", 100, 12, 8, 1000, 4, (1000 - 4) / 8},
      {"lcn 13 x 8 from 100 starts before 0", 100, 13, 8, 1000, -1, 0},
      {"record exactly 8 sectors after the start", 108, 8, 1, 1000, 100, 900},
      {"record 7 sectors after the start", 107, 7, 1, 1000, -1, 0},
      {"record at the start itself (lcn 0)", 100, 0, 8, 1000, -1, 0},
      {"a start at sector 0", 64, 8, 8, 1000, 0, 125},
      {"a negative lcn puts the start after the record", 100, -1, 8, 1000, -1, 0},
      {"0 sectors per cluster", 100, 1, 0, 1000, -1, 0},
      {"lcn x spc overflows", 100, INT64_MAX / 2, 128, 1000, -1, 0},
      {"most negative lcn overflows", 100, INT64_MIN, 1, 1000, -1, 0},
      {"sector beyond the signed range", UINT64_MAX, 1, 1, UINT64_MAX, -1, 0},
      {"sector below 8", 7, 0, 1, 1000, -1, 0},
      {"device smaller than the start: no clusters", 5000, 100, 8, 1000, 4200, 0},
      {"size cut to whole clusters", 1000, 100, 8, 1005, 200, 100},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    Candidate made = Build(c.sector, c.lcn, c.spc, c.deviceSectors, 64);
    // Null is the right answer for a refused case, so the loop moves on before the field checks
    // below dereference the pointer.
    if (c.start < 0) {
      EXPECT_EQ(made, nullptr);
      continue;
    }
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->u64StartSector, static_cast<uint64_t>(c.start));
    EXPECT_EQ(made->u64AreaStart, static_cast<uint64_t>(c.start));
    EXPECT_EQ(made->dwSectorsPerCluster, c.spc);
    EXPECT_EQ(made->i64ClusterCount, static_cast<int64_t>(c.clusters));
    // The total comes from the whole clusters, not from the device's end: from start 200 on a
    // device of 1005 sectors, 805 / 8 gives 100 clusters and a total of 800.
    EXPECT_EQ(made->u64TotalSectors, c.clusters * c.spc);
    EXPECT_EQ(made->dwFlags, 64u);
    EXPECT_EQ(made->dwFileSystemType, static_cast<uint32_t>(kFsNTFS));
    EXPECT_EQ(made->u64Confirmations, 0u);
    EXPECT_EQ(made->GetKind(), static_cast<uint32_t>(kPartitionNTFS));
    // One file record does not say where the MFT lies. The mark is -1 because 0 would be a real
    // sector number.
    EXPECT_EQ(made->i64MFTSector, -1);
  }
}

// The device's sector size is stored with the candidate when it is usable, as 4096 is. A size of
// 1000 does not lead to a refusal; the candidate is made with 512 instead.
TEST(CandidateBuilder, SectorSizeIsTheDevices) {
  Candidate c(BuildPartitionInfoAccordingtoFileRecord(800, 10, 8, 1, 100000, 4096));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->dwSectorSize, 4096u);
  Candidate odd(BuildPartitionInfoAccordingtoFileRecord(800, 10, 8, 1, 100000, 1000));
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->dwSectorSize, 512u);
}

// Cluster sizes are tried as rising powers of two. From sector 100 with lcn 12 the starts are 100
// - 12 = 88, then 76, 52 and 4; at 16 sectors per cluster 192 is more than 100, so the list ends
// with four candidates.
TEST(CandidateBuilder, AllClusterSizesInOrderWhileTheStartFits) {
  std::list<CSearchedNTFSPartitionInfo*> out;
  BuildPartitionInfoForAllClusterSizes(100, 12, 16, 1000, out, 512);
  std::vector<std::pair<uint64_t, uint32_t>> got;
  for (CSearchedNTFSPartitionInfo* c : out) {
    got.emplace_back(c->u64StartSector, c->dwSectorsPerCluster);
    EXPECT_EQ(c->dwFlags, 16u);
    // The list holds plain pointers and its receiver owns them, so each candidate is freed once
    // its values are copied out.
    delete c;
  }
  const std::vector<std::pair<uint64_t, uint32_t>> want{{88, 1}, {76, 2}, {52, 4}, {4, 8}};
  EXPECT_EQ(got, want);

  // The pointers left in the list are already freed; they are dropped before the list is filled
  // again. With the largest lcn, one sector per cluster gives a start far below 0 and larger
  // clusters overflow the product, so nothing is added.
  out.clear();
  BuildPartitionInfoForAllClusterSizes(100, INT64_MAX, 16, 1000, out, 512);
  EXPECT_TRUE(out.empty());
}

// ---------------------------------------------------------------- flags of equal candidates

class FlagUpdate : public ::testing::Test {
 protected:
  // Frees only what is still in the set. A candidate that UpdateFlags took out is no longer
  // reachable from here, so freeing it cannot be left to the fixture.
  void TearDown() override {
    for (CSearchedNTFSPartitionInfo* c : set) delete c;
  }
  // The returned pointer is for looking at the candidate; the set keeps it for TearDown to free.
  // Start and cluster size are filled in before the insert because they decide which candidates
  // are equal, and a container that sorts by them must see their final values.
  CSearchedNTFSPartitionInfo* Add(uint64_t start, uint32_t spc, uint32_t flags) {
    auto* c = new CSearchedNTFSPartitionInfo(512);
    c->u64StartSector = start;
    c->dwSectorsPerCluster = spc;
    c->dwFlags = flags;
    set.insert(c);
    return c;
  }
  CNTFSCandidateSet set;
  // Works on the fixture's set through its address, so a change made by the updater shows directly
  // in the set.
  CPartitionFlagUpdater updater{&set};
};

// Equality means the same start and the same sectors per cluster, and the set can hold several
// equal candidates. UpdateFlags takes the bits to add, then the bits to clear. For the second
// candidate 8 becomes 4: it stays in the set because it is judged by the flags left after both
// changes, not by the moment when 8 is cleared and 4 not yet added.
TEST_F(FlagUpdate, ChangesEveryEqualCandidateOnly) {
  CSearchedNTFSPartitionInfo* a = Add(2048, 8, 1 | 2);
  CSearchedNTFSPartitionInfo* b = Add(2048, 8, 8);
  CSearchedNTFSPartitionInfo* otherSpc = Add(2048, 16, 8);
  CSearchedNTFSPartitionInfo* otherStart = Add(4096, 8, 8);
  CSearchedNTFSPartitionInfo key(512);
  key.u64StartSector = 2048;
  key.dwSectorsPerCluster = 8;
  // Flags that match no candidate show that they play no part in the search; the check further
  // down shows that the key itself is not changed.
  key.dwFlags = 0x55;

  EXPECT_TRUE(updater.UpdateFlags(&key, 4, 8));
  EXPECT_EQ(a->dwFlags, 1u | 2 | 4);
  EXPECT_EQ(b->dwFlags, 4u);
  EXPECT_EQ(otherSpc->dwFlags, 8u);
  EXPECT_EQ(otherStart->dwFlags, 8u);
  EXPECT_EQ(key.dwFlags, 0x55u);
  EXPECT_EQ(set.size(), 4u);
}

// Both candidates are equal to the key, but clearing 64 leaves 0 in the first and 128 in the
// second. Only the first goes, which means removing an element while the walk over the equal ones
// is still under way.
TEST_F(FlagUpdate, CandidateLeftWithoutFlagsLeavesTheSet) {
  Add(100, 8, 64);
  CSearchedNTFSPartitionInfo* keep = Add(100, 8, 64 | 128);
  CSearchedNTFSPartitionInfo key(512);
  key.u64StartSector = 100;
  key.dwSectorsPerCluster = 8;
  // Returns TRUE although the only-64 candidate is gone afterwards (ASan sees a double free or a
  // use after free here if the removal is wrong).
  EXPECT_TRUE(updater.UpdateFlags(&key, 0, 64));
  ASSERT_EQ(set.size(), 1u);
  // Compares the pointer, so the survivor has to be the same object and not a copy with equal
  // fields.
  EXPECT_EQ(*set.begin(), keep);
  EXPECT_EQ(keep->dwFlags, 128u);
}

TEST_F(FlagUpdate, NoEqualCandidateChangesNothing) {
  CSearchedNTFSPartitionInfo* a = Add(100, 8, 64);
  CSearchedNTFSPartitionInfo key(512);
  key.u64StartSector = 100;
  // Only the cluster size differs from the stored candidate; the same start is not enough for a
  // match.
  key.dwSectorsPerCluster = 4;
  EXPECT_FALSE(updater.UpdateFlags(&key, 1, 64));
  EXPECT_EQ(a->dwFlags, 64u);
  EXPECT_EQ(set.size(), 1u);

  // An updater made without a set answers FALSE, the same as when no candidate is equal.
  CPartitionFlagUpdater noSet;
  EXPECT_FALSE(noSet.UpdateFlags(&key, 1, 0));
}

// ---------------------------------------------------------------- record runs

TEST(FileRecordRun, ExtendsOnlyWithTheNextRecord) {
  // A run starts with one record, and records are 2 sectors apart. The next sector it takes is
  // first + 2 x count: 102, then 104, then 106.
  CFileRecordRun run(100);
  EXPECT_TRUE(run.Extend(102));
  EXPECT_TRUE(run.Extend(104));
  ASSERT_EQ(run.GetRecordCount(), 3);
  // With three records the run expects 106. Sector 105 lies inside the last record, 108 leaves a
  // gap and 104 is already counted. A refusal leaves the run as it was, so 106 is still accepted
  // afterwards.
  EXPECT_FALSE(run.Extend(105));
  EXPECT_FALSE(run.Extend(108));
  EXPECT_FALSE(run.Extend(104));
  EXPECT_TRUE(run.Extend(106));
  EXPECT_EQ(run.GetFirstSector(), 100);
  EXPECT_EQ(run.GetRecordCount(), 4);

  // An empty run has no sector to continue from, so it cannot be started through Extend.
  // UINT64_MAX is tried because it has the same bits as the -1 that stands for no first sector.
  CFileRecordRun empty;
  EXPECT_EQ(empty.GetFirstSector(), -1);
  EXPECT_EQ(empty.GetRecordCount(), 0);
  EXPECT_FALSE(empty.Extend(0));
  EXPECT_FALSE(empty.Extend(UINT64_MAX));

  CFileRecordRun last(UINT64_MAX - 1);
  EXPECT_FALSE(last.Extend(0));  // first + 2 wraps: no run reaches past the sector range
}

TEST(FileRecordRun, StoredAsTwoEightByteNumbers) {
  CFileRecordRun run(0x1122334455);
  run.Extend(0x1122334457);
  // The first sector comes before the record count, each with its low byte first. A sector above
  // 32 bits shows that the upper half is stored too.
  std::vector<uint8_t> bytes = SavedBytes([&](IRSData* d) { run.Save(d); });
  const std::vector<uint8_t> want{0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytes, want);
  MemoryRSData in(bytes);
  CFileRecordRun back;
  back.Load(&in);
  EXPECT_EQ(back.GetFirstSector(), 0x1122334455);
  EXPECT_EQ(back.GetRecordCount(), 2);

  // 12 of the 16 bytes hold the whole first number and half of the second, so the failure comes in
  // the middle of loading.
  MemoryRSData shortStream(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12));
  CFileRecordRun cut;
  EXPECT_THROW(cut.Load(&shortStream), CRSException);
}

// ---------------------------------------------------------------- the candidate's stored form

void PutLE(std::vector<uint8_t>& b, uint64_t v, int width) {
  // Shifting out the low byte first makes the expected bytes independent of the machine's byte
  // order: 2 in a width of 4 becomes 02 00 00 00.
  for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Pins the stored layout, field by field, so that a reordered or resized field is noticed before
// stored candidates become unreadable. Only the bytes after the base record are compared here; of
// the base fields, the start sector is checked through loading.
TEST(CandidateStoredForm, GoldenBytesAfterTheBase) {
  CSearchedNTFSPartitionInfo c(512);
  c.u64StartSector = 2048;
  c.dwSectorsPerCluster = 8;
  c.u64TotalSectors = 40000;
  c.SetSerialNumber(0x0102030405060708ull);
  c.nFileRecordSectors = 2;
  c.SetFlags(1 | 2);
  // AddFlags keeps the bits already set: 1 | 2 and then 4 give the 7 expected in the bytes.
  c.AddFlags(4);
  c.bGroupByMFT = 1;
  c.bOnlyInsideMFT = 0;
  c.i64ClusterCount = 5000;
  // A negative count has to survive the trip through unsigned bytes: -1 is stored as eight bytes
  // of 0xFF.
  c.i64LogFileSectorsMatched = -1;
  c.i64AttrDefSectorsMatched = 5;
  c.i64UpCaseSectorsMatched = 256;
  c.i64MFTSector = 2048 + 32;
  c.i64LogFileRecordSector = 2048 + 36;
  c.i64AttrDefRecordSector = 2048 + 40;
  c.i64UpCaseRecordSector = 2048 + 52;
  c.i64BitmapSectors = 40000;

  const std::vector<uint8_t> bytes = SavedBytes([&](IRSData* d) { c.Save(d); });
  ASSERT_EQ(bytes.size(), kPartitionRecordSize + kNtfsCandidateFieldsSize);
  // The literal keeps the constant from drifting together with the code: 8 for the serial number,
  // five fields of 4, one of 8 and nine of 8 make 108.
  ASSERT_EQ(kNtfsCandidateFieldsSize, 108u);
  std::vector<uint8_t> want;
  PutLE(want, 0x0102030405060708ull, 8);
  PutLE(want, 2, 4);
  PutLE(want, 7, 4);
  PutLE(want, 1, 4);
  PutLE(want, 0, 4);
  PutLE(want, 0, 4);  // reserved
  PutLE(want, 0, 8);
  for (int64_t v : {int64_t{5000}, int64_t{-1}, int64_t{5}, int64_t{256}, int64_t{2080}, int64_t{2084},
                    int64_t{2088}, int64_t{2100}, int64_t{40000}}) {
    PutLE(want, static_cast<uint64_t>(v), 8);
  }
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + kPartitionRecordSize, bytes.end()), want);

  MemoryRSData in(bytes);
  CSearchedNTFSPartitionInfo back(512);
  EXPECT_TRUE(back.Load(&in));
  // Load has to consume exactly what Save wrote; a leftover or missing byte would shift whatever
  // follows in the same stream.
  EXPECT_EQ(in.Remaining(), 0u);
  EXPECT_EQ(back.u64StartSector, 2048u);
  EXPECT_EQ(back.GetSerialNumber(), 0x0102030405060708ull);
  EXPECT_EQ(back.GetFlags(), 7u);
  EXPECT_EQ(back.bGroupByMFT, 1u);
  EXPECT_EQ(back.i64UpCaseSectorsMatched, 256);
  EXPECT_EQ(back.i64BitmapSectors, 40000);
  // Loading reads exactly the stored sizes: a stream cut anywhere ends in the stream's exception.
  for (size_t cut : {size_t{10}, size_t{kPartitionRecordSize}, bytes.size() - 1}) {
    // The cuts fall inside the base record, exactly between the base and the fields after it, and
    // one byte before the end.
    MemoryRSData shortStream(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    CSearchedNTFSPartitionInfo partial(512);
    EXPECT_THROW(partial.Load(&shortStream), CRSException) << cut;
  }
}

// ---------------------------------------------------------------- folder records (hand-built)

// An $INDEX_ROOT whose key area names `parents` (one entry each) and an index block size.
Bytes IndexRoot(const std::vector<uint64_t>& parents, uint32_t blockSize = 4096) {
  Bytes entries;
  for (uint64_t parent : parents) {
    // An entry is a 16-byte header followed by a file-name key of 66 fixed bytes and the name. The
    // parent reference in the key's first 8 bytes is what tells which folder the index belongs to.
    Bytes e(0x10);
    Bytes fn(66);
    Put(fn, 0, parent, 8);
    fn[64] = 1;
    fn[65] = 1;
    Bytes name = Utf16Bytes(u"x");
    fn.insert(fn.end(), name.begin(), name.end());
    e.insert(e.end(), fn.begin(), fn.end());
    Pad8(e);
    Put(e, 0, 64 + entries.size(), 8);  // a file reference
    // The entry length is taken after padding and the key length without it: 16 + 66 + 2 = 84 is
    // padded to 88, while the key stays 68. Writing the length before Pad8 would make a reader
    // step into the padding.
    Put(e, 8, e.size(), 2);
    Put(e, 10, fn.size(), 2);
    entries.insert(entries.end(), e.begin(), e.end());
  }
  // The closing entry has a header and no key, so even an empty parent list gives a well-formed
  // index.
  Bytes last(0x10);
  Put(last, 8, 0x10, 2);
  Put(last, 12, 2, 2);  // last entry
  entries.insert(entries.end(), last.begin(), last.end());
  // 16 bytes of root header and 16 of node header. The offsets and sizes in the node header count
  // from 0x10, not from the start of the value.
  Bytes v(0x20);
  Put(v, 0, 0x30, 4);
  Put(v, 4, 1, 4);
  Put(v, 8, blockSize, 4);
  Put(v, 12, 1, 1);
  Put(v, 0x10, 0x10, 4);                  // entries offset from the node header
  Put(v, 0x14, 0x10 + entries.size(), 4);  // bytes in use
  Put(v, 0x18, 0x10 + entries.size(), 4);  // allocated
  Put(v, 0x1C, 1, 1);                     // has children
  v.insert(v.end(), entries.begin(), entries.end());
  return ResidentAttr(0x90, v, u"$I30");
}

// A non-resident $INDEX_ALLOCATION of one run: `clusters` clusters at `lcn`, `bytes` initialized.
Bytes IndexAllocation(uint8_t clusters, uint16_t lcn, int64_t bytes) {
  NonResidentSpec s;
  s.type = 0xA0;
  s.name = u"$I30";
  // 0x21 announces one length byte and two bytes of cluster offset, and the 0 ends the list: 4
  // clusters at 0x300 become 21 04 00 03 00. The offset is signed, so lcn has to stay below
  // 0x8000.
  s.pairs = {0x21, clusters, static_cast<uint8_t>(lcn), static_cast<uint8_t>(lcn >> 8), 0};
  // The last VCN is inclusive: 4 clusters end at VCN 3.
  s.lastVcn = clusters - 1;
  s.allocated = bytes;
  s.dataSize = bytes;
  s.initialized = bytes;
  return NonResidentAttr(s);
}

Bytes FolderRecord(const std::vector<uint64_t>& parents, uint32_t number, bool withAllocation = true,
                   uint64_t base = 0) {
  RecordBuilder r;
  // Flags 3 mark the record as in use and as a folder. A base other than 0 makes it an extension
  // record of another file.
  r.Flags(3).Number(number).Base(base);
  r.Add(StandardInfoAttr(0x10));
  r.Add(FileNameAttr({.parent = 5, .name = u"dir", .flags = 0x10000000}));
  r.Add(IndexRoot(parents));
  if (withAllocation) r.Add(IndexAllocation(4, 0x300, 4 * 4096));
  return r.Build();
}

// The parent named by the root entries wins over the header's number as long as they agree, and
// only the low 48 bits of a reference count. Entries 40 and 40 under header 77 give 40; 40 and 41
// fall back to 77. Record 5, the root folder, is refused whichever way the number was found.
TEST(FolderRecord, NumberFromTheRootEntriesElseTheHeader) {
  struct Case {
    const char* name;
    std::vector<uint64_t> parents;
    uint32_t headerNumber;
    bool allocation;
    uint64_t base;
    bool ok;
    int64_t number;
  };
  const Case cases[] = {
      {"entries agree", {40, 40}, 77, true, 0, true, 40},
      {"sequence bits ignored", {40 | (uint64_t{3} << 48)}, 77, true, 0, true, 40},
      {"entries disagree: header number", {40, 41}, 77, true, 0, true, 77},
      {"no entries: header number", {}, 78, true, 0, true, 78},
      {"root folder refused", {5, 5}, 77, true, 0, false, 5},
      {"header says root", {}, 5, true, 0, false, 5},
      {"no index allocation", {40}, 77, false, 0, false, -1},
      {"extension record", {40}, 77, true, 12, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes record = FolderRecord(c.parents, c.headerNumber, c.allocation, c.base);
    const Bytes before = record;
    CFolderRecordInfo info;
    EXPECT_EQ(info.Init(record.data(), static_cast<uint32_t>(record.size()), 1234) != 0, c.ok);
    EXPECT_EQ(record, before);  // read through a copy
    if (!c.ok) continue;
    EXPECT_EQ(info.GetFolderRecordNumber(), c.number);
    EXPECT_EQ(info.GetSector(), 1234);
    // The cluster size is estimated from the allocation: 16384 initialized bytes in 4 clusters are
    // 4096 per cluster, or 8 sectors.
    EXPECT_EQ(info.GetSectorsPerCluster(), 8u);
    EXPECT_EQ(info.GetIndexBlockSize(), 4096u);
    EXPECT_EQ(info.GetLCNOfVCN(0), 0x300);
    EXPECT_EQ(info.GetLCNOfVCN(3), 0x303);
    // The run covers VCN 0 to 3, so 4 is the first one without a cluster.
    EXPECT_EQ(info.GetLCNOfVCN(4), -1);
  }
}

TEST(FolderRecord, RecordWithoutItsOwnNumberAndDisagreeingEntriesIsRefused) {
  // An older header: the update-sequence array at 42, no record number.
  RecordBuilder r;
  r.Flags(3);
  r.Add(StandardInfoAttr(0x10));
  r.Add(IndexRoot({40, 41}));
  r.Add(IndexAllocation(4, 0x300, 4 * 4096));
  Bytes fixed = r.Fixed();
  // The update-sequence array now takes bytes 42 to 47, over the place at 44 where newer headers
  // keep the record number. Entries 40 and 41 disagree, so no number is left to fall back on.
  Put(fixed, 4, 42, 2);
  Put(fixed, 42, 0x0A0B, 2);
  // The real last two bytes of both sectors are saved in the array before the sequence number
  // overwrites them; in the other order they would be lost.
  Put(fixed, 44, fixed[510] | fixed[511] << 8, 2);
  Put(fixed, 46, fixed[1022] | fixed[1023] << 8, 2);
  Put(fixed, 510, 0x0A0B, 2);
  Put(fixed, 1022, 0x0A0B, 2);
  CFolderRecordInfo info;
  EXPECT_FALSE(info.Init(fixed.data(), 1024, 9));
  // A length of 1000 is less than the record, and a null buffer is refused in the same way without
  // being read.
  EXPECT_FALSE(info.Init(fixed.data(), 1000, 9));
  EXPECT_FALSE(info.Init(nullptr, 1024, 9));
}

// Index VCNs: clusters while a cluster is not larger than the index block, 512-byte units beyond.
TEST(FolderRecord, IndexVCNUnits) {
  struct Case {
    uint8_t clusters;
    int64_t bytes;  // initialized: decides the cluster-size estimate
    uint64_t vcn;
    int64_t lcn;
    uint64_t into;
  };
  const Case cases[] = {
      {4, 4 * 4096, 0, 0x300, 0},   // 4 KiB clusters: the VCN is the cluster
      {4, 4 * 4096, 3, 0x303, 0},
      {4, 4 * 4096, 4, -1, 0},
      {2, 2 * 16384, 0, 0x300, 0},  // 16 KiB clusters: VCN 8 = byte 4096 of cluster 0
      {2, 2 * 16384, 8, 0x300, 8},
      {2, 2 * 16384, 24, 0x300, 24},
      {2, 2 * 16384, 32, 0x301, 0},
      {2, 2 * 16384, 56, 0x301, 24},
      {2, 2 * 16384, 64, -1, 0},
      {2, 2 * 16384, UINT64_MAX, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.clusters} << " clusters, vcn " << c.vcn);
    RecordBuilder r;
    r.Flags(3).Number(90);
    r.Add(StandardInfoAttr(0x10));
    r.Add(IndexRoot({90}));
    r.Add(IndexAllocation(c.clusters, 0x300, c.bytes));
    Bytes record = r.Build();
    CFolderRecordInfo info;
    ASSERT_TRUE(info.Init(record.data(), 1024, 0));
    // A value no case expects, so a call that leaves the output untouched is noticed. Even where
    // the answer is -1 the offset has to come back as 0.
    uint64_t into = 99;
    // With 16 KiB clusters, VCN 56 is byte 56 x 512 = 28672: cluster 1 of the run, and 12288 bytes
    // or 24 sectors into it. VCN 64 would be cluster 2, past the run.
    EXPECT_EQ(info.GetLCNOfIndexVCN(c.vcn, 512, &into), c.lcn);
    EXPECT_EQ(into, c.into);
  }
}

// ---------------------------------------------------------------- folder records on real volumes

// Every INDX record of /many (300 long names: several index records) lies where the folder record's
// runs and the VCN put it, on every cluster size: start 0 + LCN x spc + sectors into the cluster.
TEST(FolderRecord, PlacesEveryIndexRecordOfARealFolder) {
  for (NtfsKitCase kc : {NtfsKitCase::Cluster512, NtfsKitCase::Cluster4096, NtfsKitCase::Cluster16K,
                         NtfsKitCase::Cluster64K}) {
    SCOPED_TRACE(NtfsKitCaseName(kc));
    Volume& v = GetVolume(kc);
    const uint64_t number = v.kit.manifest.Get("/many").record;
    std::vector<uint8_t> record = v.mft.Record(number);
    ASSERT_FALSE(record.empty());
    CFolderRecordInfo info;
    ASSERT_TRUE(info.Init(record.data(), static_cast<uint32_t>(record.size()), 77));
    EXPECT_EQ(info.GetFolderRecordNumber(), static_cast<int64_t>(number));
    const uint32_t spc = v.mft.clusterBytes / 512;
    // A folder this large fills enough of its clusters for the estimate to be the true size.
    EXPECT_EQ(info.GetSectorsPerCluster(), spc);
    int found = 0;
    // Tries every sector, without relying on the cluster size under test; the bound leaves room
    // for a whole 4096-byte record at the end of the volume.
    for (uint64_t s = 0; s + 8 <= v.bytes.size() / 512; ++s) {
      uint8_t* p = v.bytes.data() + s * 512;
      if (!HasINDXMagic(p, 4096)) continue;
      // The checks get a copy, so whatever they do to the page, the volume's own bytes stay as
      // they are for the comparison.
      std::vector<uint8_t> page(p, p + 4096);
      // Index records of other folders are skipped, because this folder's runs say nothing about
      // where those lie.
      if (!IsValidIndexRecord(page.data(), 4096) || GetIndexRecordParentReference(page.data(), 4096) != number) {
        continue;
      }
      const int64_t vcn = GetIndexRecordVCN(page.data(), 4096);
      uint64_t into = 0;
      const int64_t lcn = info.GetLCNOfIndexVCN(static_cast<uint64_t>(vcn), 512, &into);
      EXPECT_EQ(static_cast<uint64_t>(lcn) * spc + into, s) << "vcn " << vcn;
      // The candidate the index analysis makes from it is the true volume.
      Candidate c = Build(s - into, lcn, static_cast<uint8_t>(spc), v.bytes.size() / 512, 32);
      // s - into is the first sector of the cluster. On these volumes the start is 0, so below
      // sector 8 the builder's minimum distance may refuse the candidate, and nothing is asked of
      // it.
      if (s - into >= 8) {
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->u64StartSector, 0u);
      }
      ++found;
    }
    // Keeps the test from passing when the scan finds no index record and the checks in the loop
    // never run.
    EXPECT_GE(found, 4);
  }
}

TEST(FolderRecord, FlippedRecordsNeverReadOutside) {
  Volume& v = GetVolume(NtfsKitCase::Cluster4096);
  const std::vector<uint8_t> record = v.mft.Record(v.kit.manifest.Get("/many").record);
  ASSERT_FALSE(record.empty());
  // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
  ByteFlipper flipper(1307);
  for (size_t i = 0; i < FuzzCases(400); ++i) {
    std::vector<uint8_t> copy = record;
    // Every third case plants an edge value; the others flip a small random amount.
    if (i % 3 == 2) {
      flipper.PlantEdgeValue(copy);
    } else {
      flipper.Flip(copy, 1 + flipper.Below(8));
    }
    // A heap buffer of exactly the record's size, so that ASan sees any over-read.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[copy.size()]);
    std::memcpy(exact.get(), copy.data(), copy.size());
    CFolderRecordInfo info;
    if (info.Init(exact.get(), static_cast<uint32_t>(copy.size()), 5)) {
      // Damage may change the folder number, but an accepted record still must not name the root
      // folder or lack a number, and a cluster size of 0 would break the VCN arithmetic.
      EXPECT_NE(info.GetFolderRecordNumber(), 5);
      EXPECT_NE(info.GetFolderRecordNumber(), -1);
      EXPECT_NE(info.GetSectorsPerCluster(), 0u);
      uint64_t into = 0;
      // Large VCNs test the scaling: 2^62 times 512 does not fit in 64 bits, and UINT64_MAX reads
      // as -1 when signed. The results are ignored because damaged runs may place a VCN anywhere.
      for (uint64_t vcn : {uint64_t{0}, uint64_t{8}, uint64_t{1} << 62, UINT64_MAX}) {
        info.GetLCNOfIndexVCN(vcn, 512, &into);
      }
    }
  }
}

// ---------------------------------------------------------------- named-file samples

Bytes NamedFile(const std::u16string& name, bool resident = false, uint16_t lcn = 0x1234) {
  RecordBuilder r;
  r.Add(StandardInfoAttr(0x20));
  // An empty name leaves the file-name attribute out altogether, which is not the same as a record
  // whose name has length 0.
  if (!name.empty()) r.Add(FileNameAttr({.parent = 5, .name = name}));
  if (resident) {
    // Resident data sits inside the record, so there is no cluster that a sample could point to.
    r.Add(ResidentAttr(0x80, Bytes(20, 'x')));
  } else {
    NonResidentSpec s;
    // Same encoding as for the index allocation: 4 clusters at 0x1234 become 21 04 34 12 00.
    s.pairs = {0x21, 4, static_cast<uint8_t>(lcn), static_cast<uint8_t>(lcn >> 8), 0};
    s.lastVcn = 3;
    s.allocated = s.dataSize = s.initialized = 4 * 4096;
    r.Add(NonResidentAttr(s));
  }
  return r.Build();
}

// A sample ties a known file type to the cluster where the file's data begins, so it needs a name
// with a known extension and data outside the record. If one of these is missing, no sample is
// made.
TEST(NamedFileSample, TypeFromTheFirstNameAndClusterOfVCN0) {
  struct Case {
    const char* name;
    Bytes record;
    bool ok;
  };
  const Case cases[] = {
      {"bitmap picture", NamedFile(u"photo.BMP"), true},
      {"unknown extension", NamedFile(u"notes.qqq"), false},
      {"no extension", NamedFile(u"README"), false},
      {"resident data", NamedFile(u"photo.bmp", true), false},
      {"no name", NamedFile(u""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes record = c.record;
    CNTFSFileRecord view(record.data(), static_cast<int32_t>(record.size()), false);
    ASSERT_TRUE(view.IsValid());
    CFileTypeClusterInfo sample;
    EXPECT_EQ(MakeFileTypeClusterInfo(&view, 4321, &sample) != 0, c.ok);
    if (!c.ok) {
      // A refusal leaves the sample without a cluster, so a caller that overlooks the result does
      // not pick up a half-filled one.
      EXPECT_EQ(sample.GetCluster(), -1);
      continue;
    }
    EXPECT_EQ(std::string(GetFileTypeExtension(sample.GetTypeId())), "BMP");
    EXPECT_EQ(sample.GetCluster(), 0x1234);
    EXPECT_EQ(sample.GetSector(), 4321);
  }
  // Bytes of 0x5A carry no record signature, so the view over them is invalid. Both that and a
  // null record are refused rather than read for a name.
  Bytes junk(1024, 0x5A);
  CNTFSFileRecord invalid(junk.data(), 1024, false);
  CFileTypeClusterInfo sample;
  EXPECT_FALSE(MakeFileTypeClusterInfo(&invalid, 1, &sample));
  EXPECT_FALSE(MakeFileTypeClusterInfo(nullptr, 1, &sample));
}

}  // namespace
}  // namespace nvk::test::ntfs
