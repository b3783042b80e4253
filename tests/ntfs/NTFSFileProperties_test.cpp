/*
 * Builds small NTFS file records in memory, turns them into file properties, and compares the
 * name, parent, size, attributes, times and cluster runs with worked-out values. Most tests go
 * through Make, which wraps the record bytes in a record set and calls the factory, and then
 * through Runs, which flattens the data run list so SameRuns can compare it. Other tests cover the
 * stored form: they save to a memory stream, compare or cut the bytes, and load them back.
 * Properties are reference counted, so each created object has to be released, either by Made or
 * by hand.
 */
#include "ntfs/NTFSFileProperties.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "model/nodes/DataRun.h"
#include "model/nodes/FileProperties.h"
#include "model/nodes/Types.h"
#include "model/scan/SearchInterfaces.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/model/MemoryRSData.h"
#include "tests/model/ScanFakes.h"
#include "tests/ntfs/RecordBuilder.h"

namespace {

using namespace nvk::test::ntfs;
using nvk::test::MemoryRSData;

// Holds one reference to the properties and drops it on destruction, also when an ASSERT leaves
// the test early. A copy would release the same object twice, so Make hands it out through a
// unique_ptr. The parent starts at -1, which is also the value the tests expect when no parent was
// found.
struct Made {
  CNTFSFileProperties* props = nullptr;
  int64_t parent = -1;
  ~Made() {
    if (props) props->Release();
  }
};

// The record set is a local that dies on return, and many callers pass a temporary record as well.
// The tests read props after both are gone, so the properties have to keep their own copies of
// what they need. A volumeClusters of 0 sets no bound on the runs.
std::unique_ptr<Made> Make(const Bytes& record, uint64_t sector = 5000, uint64_t clusterSize = 4096,
                           uint64_t volumeClusters = 0) {
  auto m = std::make_unique<Made>();
  CNTFSFileRecordSet set(record.data(), static_cast<uint32_t>(record.size()), sector, nullptr, nullptr);
  m->props = CreateNTFSFilePropertiesFromRecord(sector, &set, clusterSize, &m->parent, volumeClusters);
  return m;
}

// Copies the runs out by value because the list is owned here and freed on return. With no list
// the result is empty and *pResident is left untouched, so a caller has to set it beforehand. For
// a list that is not resident it is set to 0.
std::vector<CDataRun> Runs(IFileProperties* p, uint32_t* pResident = nullptr) {
  std::vector<CDataRun> out;
  std::unique_ptr<IDataRunList> list(p->GetDataRunList());
  if (!list) return out;
  if (pResident) *pResident = list->IsResident() ? list->GetResidentSize() : 0;
  for (CDataRun* r = list->GetFirstRun(); r; r = list->GetNextRun()) out.push_back(*r);
  return out;
}

// The size check comes first so that b[i] stays in range. Comparing the start also tells a sparse
// hole (-1) from a stretch without a place (kRunUnknownPlace), which may have the same length.
bool SameRuns(const std::vector<CDataRun>& a, const std::vector<CDataRun>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].start != b[i].start || a[i].length != b[i].length) return false;
  }
  return true;
}

// Each record carries two $FILE_NAME attributes, and the test checks which one supplies the name
// and which the parent. These are separate choices: in the row "DOS then POSIX" the name comes
// from the first and the parent, 41, from the second.
TEST(NTFSFileProperties, NameChoiceAndParent) {
  struct Case {
    const char* what;
    FileNameSpec first;
    FileNameSpec second;
    const char* name;
    int64_t parent;
    int64_t summaryParent;
  };
  // A name in namespace 2 gives way to one in namespace 1 but not to one in namespace 0. Parent 3
  // is reported by the properties, while the summary answers -1 for it. In the surrogate row the
  // escape \xD800 ends at the z, which is no hex digit, so the name has three UTF-16 units and the
  // lone surrogate comes out as U+FFFD.
  const Case cases[] = {
      {"DOS then Win32", {.parent = 40, .name = u"LONGNA~1.TXT", .nameSpace = 2},
       {.parent = 40, .name = u"long name.txt", .nameSpace = 1}, "long name.txt", 40, 40},
      {"DOS then POSIX", {.parent = 40, .name = u"first", .nameSpace = 2},
       {.parent = 41, .name = u"second", .nameSpace = 0}, "first", 41, 41},
      {"system parents", {.parent = 3, .name = u"a", .nameSpace = 1}, {.parent = 3, .name = u"b", .nameSpace = 2},
       "a", 3, -1},
      {"the second's parent wins when it is a folder", {.parent = 44, .name = u"a", .nameSpace = 1},
       {.parent = 45, .name = u"b", .nameSpace = 2}, "a", 45, 45},
      {"non-ASCII", {.name = u"\u00dcn\u00efc\u00f8d\u00e9-\u65e5\u672c.txt", .nameSpace = 1},
       {.parent = 5, .name = u"X", .nameSpace = 2}, "\u00dcn\u00efc\u00f8d\u00e9-\u65e5\u672c.txt", 5, 5},
      {"unpaired surrogate", {.name = u"a\xD800z", .nameSpace = 0}, {.name = u"B", .nameSpace = 2}, "a\uFFFDz", 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes r = RecordBuilder().Add(StandardInfoAttr(0x20)).Add(FileNameAttr(c.first)).Add(FileNameAttr(c.second)).Build();
    auto m = Make(r);
    ASSERT_NE(m->props, nullptr);
    EXPECT_STREQ(m->props->GetName(), c.name);
    // The length counts bytes of the converted name without its terminator, not characters, so the
    // non-ASCII rows would fail if UTF-16 units were counted.
    EXPECT_EQ(m->props->GetNameLength(), std::strlen(c.name));
    EXPECT_EQ(m->parent, c.parent);
    CCommonFileRecordInfo info;
    // The summary reads the same bytes on its own path, so its parent has a separate expected
    // value. The position is simply the 77 passed in, while the record number 64 is what the
    // builder writes when Number is not called.
    ASSERT_EQ(info.InitFromBuffer(r.data(), 1024, 77), 1);
    EXPECT_EQ(info.GetParentReference(), c.summaryParent);
    EXPECT_EQ(info.GetRecordPosition(), 77u);
    EXPECT_EQ(info.GetRecordNumber(), 64);
  }
}

// A record without a usable name gives no properties at all. That holds when nothing points to
// names elsewhere; a record with an attribute list is kept under a made-up name, as
// NamesInAnUnusableExtensionRecordKeepTheFile shows.
TEST(NTFSFileProperties, RefusedRecords) {
  Bytes noName = RecordBuilder().Add(StandardInfoAttr(0x20)).Build();
  EXPECT_EQ(Make(noName)->props, nullptr);
  Bytes emptyName = RecordBuilder().Add(FileNameAttr({.name = u""})).Build();
  EXPECT_EQ(Make(emptyName)->props, nullptr);
  // This record would be accepted as built, so the changed first signature byte is the sole reason
  // for both refusals below.
  Bytes bad = RecordBuilder().Add(FileNameAttr({})).Build();
  bad[0] = 'X';
  EXPECT_EQ(Make(bad)->props, nullptr);
  CCommonFileRecordInfo info;
  EXPECT_EQ(info.InitFromBuffer(bad.data(), 1024, 1), 0);
}

TEST(NTFSFileProperties, SizeRunsAndBits) {
  // A state of 1 goes with records built with Flags(0), and 0 with the others. A residentSize of 0
  // stands for data that is not resident or for no run list.
  struct Case {
    const char* what;
    Bytes record;
    uint64_t size;
    uint16_t attributes;
    uint8_t state;
    std::vector<CDataRun> runs;
    uint32_t residentSize;
  };
  // 10000 differs from every $DATA size used with it, so the expected size shows which attribute
  // it was taken from.
  const FileNameSpec stale{.dataSize = 10000};
  std::vector<Case> cases;
  {
    // The record's $DATA is current; its $FILE_NAME copy often is not.
    NonResidentSpec d{.pairs = {0x11, 3, 0x20, 0}, .lastVcn = 2, .allocated = 12288, .dataSize = 9000, .initialized = 9000};
    // The pairs read as follows: header 0x11 means one length byte and one offset byte, then 3
    // clusters at 0x20, and 0 ends the list. Three clusters of 4096 give the 12288 allocated
    // bytes, which hold the 9000 of data.
    cases.push_back({"shrunk file keeps its $DATA size",
                     RecordBuilder().Add(StandardInfoAttr(0x20)).Add(FileNameAttr(stale)).Add(NonResidentAttr(d)).Build(),
                     9000, 0x20, 0, {{0x20, 3}}, 0});
  }
  cases.push_back({"no $DATA: the $FILE_NAME size", RecordBuilder().Add(FileNameAttr(stale)).Build(), 10000, 0, 0, {}, 0});
  {
    // Two clusters allocate 8192 bytes, so a data size of 100000 cannot be right and 8192 is
    // reported instead.
    NonResidentSpec d{.pairs = {0x11, 2, 0x20, 0}, .lastVcn = 1, .allocated = 8192, .dataSize = 100000, .initialized = 8192};
    cases.push_back({"size capped by the allocated size",
                     RecordBuilder().Add(FileNameAttr({})).Add(NonResidentAttr(d)).Build(), 8192, 0, 0, {{0x20, 2}}, 0});
  }
  {
    // VCNs 16..31 lie in an extension record that is gone: a stretch without a place keeps the
    // later runs in place, and is no sparse hole (a hole would be written as true zeros).
    NonResidentSpec a{.pairs = {0x11, 16, 0x40, 0}, .lastVcn = 15, .allocated = 40 * 4096, .dataSize = 40 * 4096 - 10,
                      .initialized = 40 * 4096 - 10};
    // The offsets of each piece start again from zero, so 0x70 is the cluster itself. If the base
    // were carried over from the first piece, this run would land at 0x40 + 0x70 = 0xB0. The sizes
    // are given in the piece that starts at VCN 0 and not here.
    NonResidentSpec b{.pairs = {0x11, 8, 0x70, 0}, .startVcn = 32, .lastVcn = 39};
    // Piece b is added ahead of a, yet the runs are expected in VCN order: 16 clusters, a stretch
    // of 32 - 16 = 16 without a place, then 8, which makes the 40 clusters of the file.
    cases.push_back({"gap between extents",
                     RecordBuilder().Add(FileNameAttr({})).Add(NonResidentAttr(b)).Add(NonResidentAttr(a)).Build(),
                     40 * 4096 - 10, 0, 0, {{0x40, 16}, {kRunUnknownPlace, 16}, {0x70, 8}}, 0});
    // Compressed data the same: the unit holding the stretch without a place is written as
    // missing, and the next unit keeps its place.
    a.flags = 0x0001;
    cases.push_back({"gap in compressed data",
                     RecordBuilder()
                         .Add(FileNameAttr({}))
                         .Add(NonResidentAttr(b))
                         .Add(NonResidentAttr(a))
                         .Build(),
                     40 * 4096 - 10,
                     0x800,
                     0,
                     {{0x40, 16}, {kRunUnknownPlace, 16}, {0x70, 8}},
                     0});
    // Only the piece from VCN 1 on is left: its first cluster has no place, and the size, lost
    // with the first piece, is at least what the pieces reach (the $FILE_NAME copy says 0).
    NonResidentSpec late{.pairs = {0x11, 3, 0x30, 0}, .startVcn = 1, .lastVcn = 3};
    // The single piece ends at VCN 3, so four clusters are reached and the size becomes 4 * 4096 =
    // 16384.
    cases.push_back({"first piece lost",
                     RecordBuilder().Add(FileNameAttr({})).Add(NonResidentAttr(late)).Build(), 4 * 4096, 0, 0,
                     {{kRunUnknownPlace, 1}, {0x30, 3}}, 0});
    // A true sparse run stays a hole.
    NonResidentSpec sparse{.pairs = {0x11, 2, 0x30, 0x01, 2, 0x11, 1, 0x10, 0}, .lastVcn = 4, .allocated = 5 * 4096,
                           .dataSize = 5 * 4096, .initialized = 5 * 4096};
    // Header 0x01 has a length byte and no offset byte, which makes a hole of 2 clusters. The hole
    // leaves the base alone, so the next offset 0x10 counts from 0x30 and gives 0x40. The lengths
    // 2 + 2 + 1 cover VCNs 0..4.
    cases.push_back({"sparse run", RecordBuilder().Add(FileNameAttr({})).Add(NonResidentAttr(sparse)).Build(),
                     5 * 4096, 0, 0, {{0x30, 2}, {-1, 2}, {0x40, 1}}, 0});
    // The stream says it is sparse: the file is marked so, which lets its holes carry it past the
    // device's size. A sparse alternate stream says nothing of the file's data.
    sparse.flags = 0x8000;
    cases.push_back({"stream flagged sparse",
                     RecordBuilder().Add(FileNameAttr({})).Add(NonResidentAttr(sparse)).Build(),
                     5 * 4096,
                     kAttrSparse,
                     0,
                     {{0x30, 2}, {-1, 2}, {0x40, 1}},
                     0});
    NonResidentSpec namedSparse = sparse;
    namedSparse.name = u"side";
    NonResidentSpec plain{.pairs = {0x11, 2, 0x30, 0},
                          .lastVcn = 1,
                          .allocated = 2 * 4096,
                          .dataSize = 2 * 4096,
                          .initialized = 2 * 4096};
    // The named stream is added ahead of the plain one, so taking the first $DATA by type alone
    // would yield five clusters and the sparse bit instead of two clusters and 0.
    cases.push_back({"sparse alternate stream",
                     RecordBuilder()
                         .Add(FileNameAttr({}))
                         .Add(NonResidentAttr(namedSparse))
                         .Add(NonResidentAttr(plain))
                         .Build(),
                     2 * 4096,
                     0,
                     0,
                     {{0x30, 2}},
                     0});
  }
  {
    NonResidentSpec d{.pairs = {0x11, 1, 0x20, 0}, .lastVcn = 0, .allocated = 4096, .dataSize = 10, .initialized = 10,
                      .flags = 0x4001};
    // With both flag bits set only 0x40 is expected; the 0x800 that the compressed bit gives by
    // itself in the next case must not appear.
    cases.push_back({"compressed and encrypted", RecordBuilder().Add(FileNameAttr({})).Add(NonResidentAttr(d)).Build(),
                     10, 0x40, 0, {{0x20, 1}}, 0});
    d.flags = 0x0001;
    cases.push_back({"compressed", RecordBuilder().Add(FileNameAttr({})).Add(NonResidentAttr(d)).Build(), 10, 0x800, 0,
                     {{0x20, 1}}, 0});
  }
  {
    NonResidentSpec stream{.pairs = {0x11, 1, 0x50, 0}, .lastVcn = 0, .allocated = 4096, .dataSize = 99,
                           .initialized = 99, .name = u"Zone.Identifier"};
    // The record has a $DATA attribute of 99 bytes, but it is named. The size therefore falls back
    // to the 7 from $FILE_NAME, as if there were no $DATA, and there are no runs.
    cases.push_back({"alternate streams are not the data",
                     RecordBuilder().Flags(0).Add(StandardInfoAttr(0x27)).Add(FileNameAttr({.dataSize = 7}))
                         .Add(NonResidentAttr(stream)).Build(),
                     7, 0x27, 1, {}, 0});
  }
  {
    RecordBuilder b;
    b.Add(StandardInfoAttr(0x20)).Add(FileNameAttr({.dataSize = 1})).Add(ResidentAttr(0x80, Bytes(300, 0x33)));
    const Bytes fixed = b.Fixed();
    const uint32_t dataAt = static_cast<uint32_t>(FindAttribute(fixed.data(), 1024, 0x80, 0) - fixed.data());
    // For resident data the single run is the sector of the record itself, the 5000 that Make
    // passes by default. The resident size is not the 300 bytes of the value but the offset in the
    // record where the value starts: the attribute's offset plus its 0x18-byte header.
    cases.push_back({"resident data", b.Build(), 300, 0x20, 0, {{5000, 1}}, dataAt + 0x18});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Make(c.record);
    ASSERT_NE(m->props, nullptr);
    EXPECT_EQ(m->props->GetSize(), c.size);
    EXPECT_EQ(m->props->GetAttributes(), c.attributes);
    EXPECT_EQ(m->props->GetState(), c.state);
    // Set to 0 because Runs does not write it when the properties have no run list.
    uint32_t resident = 0;
    EXPECT_TRUE(SameRuns(Runs(m->props, &resident), c.runs));
    EXPECT_EQ(resident, c.residentSize);
  }
}

// Runs against a volume of 0x100 clusters: what lies outside has no place; a size the volume
// cannot hold that the runs do not reach is cut to the volume.
TEST(NTFSFileProperties, RunsAndSizeBoundByTheVolume) {
  struct Case {
    const char* what;
    NonResidentSpec data;
    uint64_t size;
    std::vector<CDataRun> runs;
  };
  constexpr uint64_t kVolume = 0x100;
  // One cluster less than the volume counts: 255 * 4096 = 1044480 bytes.
  constexpr int64_t kCapacity = (kVolume - 1) * 4096;
  // Offset 0xFC takes two bytes because a lone 0xFC would be read as -4; it starts at cluster 252,
  // so 4 of its 8 clusters fit below 256. In the next row 0x20 + 0x1000 = 0x1020 lies outside, and
  // the three-byte offset -0xFF0 leads back to 0x30, so a run without a place must still move the
  // base. In the last row the hole has 2^24 clusters, or 2^36 bytes, and the runs do reach the
  // size, so it is kept.
  const Case cases[] = {
      {"inside", {.pairs = {0x11, 4, 0x20, 0}, .lastVcn = 3, .allocated = 4 * 4096, .dataSize = 16000,
                  .initialized = 16000}, 16000, {{0x20, 4}}},
      {"crossing the end", {.pairs = {0x21, 8, 0xFC, 0x00, 0}, .lastVcn = 7, .allocated = 8 * 4096,
                            .dataSize = 8 * 4096, .initialized = 8 * 4096}, 8 * 4096,
       {{0xFC, 4}, {kRunUnknownPlace, 4}}},
      {"past the end, then inside again",
       {.pairs = {0x11, 2, 0x20, 0x21, 2, 0x00, 0x10, 0x31, 2, 0x10, 0xF0, 0xFF, 0}, .lastVcn = 5,
        .allocated = 6 * 4096, .dataSize = 6 * 4096, .initialized = 6 * 4096}, 6 * 4096,
       {{0x20, 2}, {kRunUnknownPlace, 2}, {0x30, 2}}},
      {"size of 2^40 with four clusters", {.pairs = {0x11, 4, 0x20, 0}, .lastVcn = 3, .allocated = int64_t{1} << 40,
                                           .dataSize = int64_t{1} << 40, .initialized = 4 * 4096},
       kCapacity, {{0x20, 4}}},
      {"sparse file larger than the volume", {.pairs = {0x11, 1, 0x20, 0x04, 0x00, 0x00, 0x00, 0x01, 0},
                                              .lastVcn = 0x1000000, .allocated = 4096 + (int64_t{1} << 36),
                                              .dataSize = 4096 + (int64_t{1} << 36), .initialized = 4096},
       4096 + (uint64_t{1} << 36), {{0x20, 1}, {-1, 0x1000000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Make(RecordBuilder().Flags(0).Add(FileNameAttr({})).Add(NonResidentAttr(c.data)).Build(), 5000, 4096,
                  kVolume);
    ASSERT_NE(m->props, nullptr);
    EXPECT_EQ(m->props->GetSize(), c.size);
    EXPECT_TRUE(SameRuns(Runs(m->props), c.runs));
  }
  // Without a volume bound the runs stay as the record has them.
  auto unbound = Make(RecordBuilder().Add(FileNameAttr({})).Add(NonResidentAttr(cases[1].data)).Build());
  // Uses the row "crossing the end" by its index, so a row put in front of it would change what is
  // checked. Without the bound the run is not split at cluster 0x100.
  EXPECT_TRUE(SameRuns(Runs(unbound->props), {{0xFC, 8}}));
}

// A searcher whose volume uses the sectors [first, end) alone.
class HolderUsingSectors : public nvk::test::NullSearcher {
 public:
  HolderUsingSectors(uint64_t first, uint64_t end)
      : NullSearcher(kSearcherFAT), first_(first), end_(end) {}
  // Tests two half-open ranges for overlap, so ranges that merely touch do not count. With
  // 4000..4200 in use, sectors 3992..4000 are free, 4000..4008 are used and 4200..4208 are free
  // again. The partition argument plays no part.
  int UsesSectorsIn(CSearchedPartitionInfo*, uint64_t first, uint64_t end) override {
    return first < end_ && first_ < end ? 1 : 0;
  }

 private:
  uint64_t first_, end_;
};

// An older layout's NTFS that began inside a newer volume (pLiesIn) and reached past its end: its
// clusters inside that volume may hold that volume's bytes since, so they are read only where its
// map leaves them free, and then counted missing (past-cut runs); where it uses them they have no
// place. Clusters past that volume's end stay as the record has them.
TEST(NTFSFileProperties, ClustersInsideTheNewerVolumeAreReadOnlyWhereItLeavesThemFree) {
  // The newer volume holds sectors 0..8000, its clusters from 64, and uses 4000..4200. The old
  // NTFS begins at 1000, 8 sectors a cluster: the newer volume's end lies at its cluster 875, its
  // used sectors are its clusters 375..399.
  HolderUsingSectors map(4000, 4200);
  CSearchedPartitionInfo newer(512);
  newer.dwFileSystemType = kFsFAT16;
  newer.u64StartSector = 64;
  newer.u64TotalSectors = 8000;
  newer.bAccepted = 1;
  newer.SetSearchController(&map);
  CSearchedPartitionInfo old(512);
  // Cluster n of the old volume starts at sector 1000 + 8 * n, so cluster 375 is at sector 4000,
  // cluster 400 at 4200 and cluster 875 at 8000.
  old.dwSectorsPerCluster = 8;
  old.u64StartSector = old.u64AreaStart = 1000;
  old.u64TotalSectors = 20000;
  old.pLiesIn = &newer;
  struct Case {
    const char* what;
    std::vector<uint8_t> pairs;
    int64_t clusters;
    uint16_t flags;
    std::vector<CDataRun> runs;
  };
  // 0x170 is cluster 368, so 7 clusters are free before 375 and the other 25, up to 399, are in
  // use. 0x360 is cluster 864: 11 clusters lie before 875, and the remaining 21 are an ordinary
  // run starting at 875. 0x400 is 1024, beyond the newer volume altogether.
  const Case cases[] = {
      {"free in the newer volume",
       {0x21, 16, 0x00, 0x01, 0},
       16,
       0,
       {{PastCutRunStart(0x100), 16}}},
      {"partly used by it",
       {0x21, 0x20, 0x70, 0x01, 0},
       0x20,
       0,
       {{PastCutRunStart(0x170), 7}, {kRunUnknownPlace, 25}}},
      {"reaching past its end",
       {0x21, 0x20, 0x60, 0x03, 0},
       0x20,
       0,
       {{PastCutRunStart(0x360), 11}, {875, 21}}},
      {"past its end", {0x21, 4, 0x00, 0x04, 0}, 4, 0, {{0x400, 4}}},
      // Compressed units are decoded from past-cut runs as well.
      {"compressed, free in it",
       {0x21, 16, 0x00, 0x01, 0},
       16,
       0x0001,
       {{PastCutRunStart(0x100), 16}}},
      {"compressed, partly used by it",
       {0x21, 0x20, 0x70, 0x01, 0},
       0x20,
       0x0001,
       {{PastCutRunStart(0x170), 7}, {kRunUnknownPlace, 25}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NonResidentSpec d{.pairs = c.pairs,
                      .lastVcn = c.clusters - 1,
                      .allocated = c.clusters * 4096,
                      .dataSize = c.clusters * 4096,
                      .initialized = c.clusters * 4096,
                      .flags = c.flags};
    const Bytes record = RecordBuilder().Add(FileNameAttr({})).Add(NonResidentAttr(d)).Build();
    CNTFSFileRecordSet set(record.data(), static_cast<uint32_t>(record.size()), 5000, nullptr,
                           nullptr);
    CPastCutClusters past(&old);
    // (8000 - 1000) / 8 = 875. The expected runs rest on this number, so the case stops here if it
    // is off.
    ASSERT_EQ(past.FrontClusters(), 875u);
    int64_t parent = -1;
    // Called directly because Make has no way to pass the past-cut clusters. That also means the
    // result has to be released by hand. The 0 leaves the volume bound out, so the newer volume
    // alone decides the runs.
    CNTFSFileProperties* props =
        CreateNTFSFilePropertiesFromRecord(5000, &set, 4096, &parent, 0, nullptr, &past);
    ASSERT_NE(props, nullptr);
    EXPECT_TRUE(SameRuns(Runs(props), c.runs));
    props->Release();
  }
}

// Each slash becomes an underscore and the dots stay, so the name keeps its length but can no
// longer be split into path parts such as "..".
TEST(NTFSFileProperties, SlashInANameIsCleaned) {
  auto m = Make(RecordBuilder().Add(FileNameAttr({.name = u"a/b/../c"})).Build());
  ASSERT_NE(m->props, nullptr);
  EXPECT_STREQ(m->props->GetName(), "a_b_.._c");
}

// Three different values show that creation, write and access are not mixed up. Without
// $STANDARD_INFORMATION the write time comes from $FILE_NAME; w still holds 222 at that point, so
// a getter that wrote nothing would fail the check.
TEST(NTFSFileProperties, TimesComeFromStandardInformation) {
  Bytes r = RecordBuilder().Add(StandardInfoAttr(0x21, 111, 222, 333)).Add(FileNameAttr({})).Build();
  auto m = Make(r);
  FILETIME c = 0, w = 0, a = 0;
  m->props->GetCreationTime(&c);
  m->props->GetWriteTime(&w);
  m->props->GetAccessTime(&a);
  EXPECT_EQ(c, 111u);
  EXPECT_EQ(w, 222u);
  EXPECT_EQ(a, 333u);
  Bytes noSI = RecordBuilder().Add(FileNameAttr({.write = 0x1234})).Build();
  auto n = Make(noSI);
  n->props->GetWriteTime(&w);
  EXPECT_EQ(w, 0x1234u);
}

// The base record has no name of its own, only an attribute list saying that one is in record 41.
// As that record cannot be read, the file is kept as "Record_" plus its own number, with the
// parent left at -1.
TEST(NTFSFileProperties, NamesInAnUnusableExtensionRecordKeepTheFile) {
  Bytes list(32, 0);
  Put(list, 0, 0x30, 4);
  Put(list, 4, 32, 2);
  // A file reference keeps the record number in the low 48 bits and the sequence number, here 1,
  // in the upper 16.
  Put(list, 16, 41 | (uint64_t{1} << 48), 8);
  Bytes base = RecordBuilder().Number(40).Add(StandardInfoAttr(0x20)).Add(ResidentAttr(0x20, list)).Build();
  CMemoryStorageDevice device(Bytes(64 * 1024, 0), 512);  // record 41 reads as zeros
  // Records take two 512-byte sectors, so with record 40 at sector 80, record 41 is at 82. This
  // lies within the 128 sectors of the device: the read works, but the zeros carry no record
  // signature.
  std::vector<ExtensionRecordRef> refs = {{82, 41}};
  CNTFSFileRecordSet set(base.data(), 1024, 80, &device, &refs);
  int64_t parent = -1;
  CNTFSFileProperties* p = CreateNTFSFilePropertiesFromRecord(80, &set, 4096, &parent);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->GetName(), "Record_40");
  EXPECT_EQ(parent, -1);
  p->Release();
}

// Pins the stored form byte by byte, so a change in the order or width of a field shows up here
// even if Save and Load still agree with each other.
TEST(NTFSFileProperties, SaveGoldenBytesAndLoad) {
  Bytes r = RecordBuilder().Flags(0).Add(StandardInfoAttr(0x20, 1, 2, 3))
                .Add(FileNameAttr({.name = u"ab"}))
                .Add(NonResidentAttr({.pairs = {0x11, 3, 0x20, 0}, .lastVcn = 2, .allocated = 12288,
                                      .dataSize = 9000, .initialized = 9000}))
                .Build();
  auto m = Make(r, 0x1122);
  auto ext = std::make_unique<NTFSExtensionRecordList>();
  ext->push_back({0x33, 0x44});
  m->props->SetExtensionRecords(std::move(ext));
  // The flag is not part of the stored form: the golden bytes have no place for 7, and the loaded
  // object answers 0.
  m->props->SetFlag(7);
  MemoryRSData out;
  ASSERT_TRUE(m->props->Save(&out));
  // Numbers are stored low byte first, so 9000 = 0x2328 becomes 0x28, 0x23. The name has a
  // two-byte length and no terminator. The pairs follow a four-byte length of 4, and after them
  // come two bytes of resident size. An extension record is its sector, then its record number,
  // eight bytes each.
  const Bytes golden = {
      2, 0, 'a', 'b',                                   // name
      0x28, 0x23, 0, 0, 0, 0, 0, 0,                     // size 9000
      0x20, 0,                                          // attributes
      1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,   // creation, write
      3, 0, 0, 0, 0, 0, 0, 0,                           // access
      1,                                                // deleted
      0x22, 0x11, 0, 0, 0, 0, 0, 0,                     // record position
      1, 0, 0, 0,                                       // packed runs follow
      4, 0, 0, 0, 0x11, 3, 0x20, 0, 0, 0,               // pairs and resident size
      1, 0, 0, 0, 0, 0, 0, 0,                           // one extension record
      0x33, 0, 0, 0, 0, 0, 0, 0, 0x44, 0, 0, 0, 0, 0, 0, 0,
  };
  EXPECT_EQ(out.Bytes(), golden);
  MemoryRSData in = out.Reader();
  CNTFSFileProperties* loaded = CreateNTFSFilePropertiesFromStream(&in);
  EXPECT_STREQ(loaded->GetName(), "ab");
  EXPECT_EQ(loaded->GetSize(), 9000u);
  EXPECT_EQ(loaded->GetState(), 1);
  EXPECT_EQ(loaded->GetFlag(), 0);
  EXPECT_EQ(loaded->GetRecordPosition(), 0x1122u);
  EXPECT_TRUE(SameRuns(Runs(loaded), {{0x20, 3}}));
  ASSERT_NE(loaded->GetExtensionRecords(), nullptr);
  EXPECT_EQ(loaded->GetExtensionRecords()->at(0).recordNumber, 0x44u);
  loaded->Release();

  // Properties made without a record have no name, runs or extension records, and these must come
  // back from the stream as null, not as empty objects. The type text starts as "x" to show that
  // the call clears it.
  IFileProperties* empty = CreateNTFSFileProperties();
  MemoryRSData out2;
  empty->Save(&out2);
  MemoryRSData in2 = out2.Reader();
  CNTFSFileProperties* back = CreateNTFSFilePropertiesFromStream(&in2);
  EXPECT_EQ(back->GetName(), nullptr);
  EXPECT_EQ(back->GetDataRunList(), nullptr);
  EXPECT_EQ(back->GetExtensionRecords(), nullptr);
  EXPECT_EQ(back->GetValidFields(), 0xFFu);
  std::string type = "x";
  back->GetTypeText(&type);
  EXPECT_EQ(type, "");
  back->Release();
  empty->Release();

  // Cut and damaged streams end in the stream's error or load something, never worse.
  nvk::test::ByteFlipper flipper(11);
  for (size_t i = 0; i < nvk::test::FuzzCases(2000); ++i) {
    // Every round starts from the intact bytes, so damage does not add up. Odd rounds change one
    // to three bytes before the cut, while even rounds are only cut.
    Bytes damaged = golden;
    if (i % 2) flipper.Flip(damaged, 1 + flipper.Below(3));
    damaged.resize(flipper.TruncatedLength(damaged.size()));
    MemoryRSData s(damaged);
    try {
      // A failed load throws before p is set, so there is nothing to release in the handler.
      CNTFSFileProperties* p = CreateNTFSFilePropertiesFromStream(&s);
      p->Release();
    } catch (IRSException& e) {
      EXPECT_EQ(e.GetCode(), RSE_DATA_ENDED);
    }
  }
}

TEST(NTFSFileProperties, FolderPropertiesAndRepair) {
  IFileProperties* folder = CreateFolderProperties(3, "NTFS");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->GetKind(), 0u);
  EXPECT_STREQ(folder->GetName(), "NTFS");
  EXPECT_EQ(folder->GetAttributes(), 0x10);
  folder->Release();

  // The runs are 3 clusters and a hole of 2. The size is set to all ones, which is -1 as a signed
  // number, and the repair derives it from the runs, counting the hole: 5 * 4096 = 20480, not the
  // 100 the record gave.
  Bytes r = RecordBuilder().Add(FileNameAttr({}))
                .Add(NonResidentAttr({.pairs = {0x11, 3, 0x20, 0x01, 0x02, 0}, .lastVcn = 4, .allocated = 20480,
                                      .dataSize = 100, .initialized = 100}))
                .Build();
  auto m = Make(r);
  m->props->SetSize(~uint64_t{0});
  RepairNegativeSize(m->props, 4096);
  EXPECT_EQ(m->props->GetSize(), 5u * 4096);
  // The limit is inclusive: 24 is still a low record number, 25 is not.
  EXPECT_EQ(IsLowRecordNumber(24), 1);
  EXPECT_EQ(IsLowRecordNumber(25), 0);
}

TEST(MFTRecordEntry, SaveAndLoad) {
  // Header 0x21 gives one length byte and two offset bytes: 0x40 clusters at 0x200. The 262144
  // allocated bytes over 64 clusters are 4096 each, which is where the 8 sectors per cluster come
  // from.
  Bytes r = RecordBuilder().Number(0).Add(StandardInfoAttr(0x06)).Add(FileNameAttr({.name = u"$MFT"}))
                .Add(NonResidentAttr({.pairs = {0x21, 0x40, 0x00, 0x02, 0x00}, .lastVcn = 63, .allocated = 262144,
                                      .dataSize = 262144, .initialized = 262144}))
                .Build();
  // The record view is a temporary that ends with this statement, so the entry may not refer to it
  // later.
  std::unique_ptr<CMFTRecordEntry> entry(CMFTRecordEntry::Create(CNTFSFileRecord(r.data(), 1024, true), 4096));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetSectorsPerCluster(), 8);
  EXPECT_EQ(entry->GetFirstLCN(), 0x200);
  MemoryRSData out;
  entry->Save(&out);
  EXPECT_EQ(out.Bytes().size(), 8u + 1 + 1 + 8 + 24);
  MemoryRSData in = out.Reader();
  CMFTRecordEntry back;
  back.Load(&in);
  EXPECT_EQ(back.GetRecordSector(), 4096);
  EXPECT_EQ(back.GetSectorsPerRecord(), 2);
  EXPECT_EQ(back.GetSectorsPerCluster(), 8);
  EXPECT_TRUE(back.GetExtents()->IsEqual(entry->GetExtents()));
  // Every cut of the stored form ends in the stream's error.
  const Bytes saved = out.Bytes();
  // Runs from the empty stream to one byte short of the whole, so no trailing field may be treated
  // as optional.
  for (size_t cut = 0; cut < saved.size(); ++cut) {
    MemoryRSData part(Bytes(saved.begin(), saved.begin() + static_cast<long>(cut)));
    CMFTRecordEntry e;
    EXPECT_THROW(e.Load(&part), CRSException) << "cut at " << cut;
  }
  // Without $DATA there are no extents to describe, so no entry is created, although the record
  // itself is well formed.
  Bytes noData = RecordBuilder().Add(FileNameAttr({})).Build();
  EXPECT_EQ(CMFTRecordEntry::Create(CNTFSFileRecord(noData.data(), 1024, true), 0), nullptr);
}

}  // namespace
