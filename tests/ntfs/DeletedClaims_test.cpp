// The rule by which a deleted file keeps a free cluster that other deleted records name too: only
// where every other one was changed last before the file was created. Hand-built deleted records
// (the cases ntfs-3g makes are in DeletedReused and the zoo's matrix): an older file loses the
// clusters a newer deleted file or folder took, the newer one keeps them, lifetimes that overlap
// or times that are missing prove nothing, and compressed data end at the first lost cluster. A
// compressed file, in use or deleted, claims the clusters its units were first written to and
// freed.
#include "ntfs/NtfsDeletedClaims.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "model/nodes/DataRun.h"
#include "ntfs/FileRecord.h"
#include "ntfs/NTFSFileProperties.h"
#include "tests/fixtures/ParamName.h"
#include "tests/ntfs/RecordBuilder.h"

namespace nvk::test::deleted_claims {
namespace {

using namespace nvk::test::ntfs;

// 86400 seconds times 10,000,000 units per second.
constexpr uint64_t kDay = 864000000000ull;  // 100 ns units
// The rows add whole days to this base, so what counts is the order of the times, not their
// absolute value.
constexpr uint64_t kT0 = 0x01D7000000000000ull;
// A run that starts here has lost its place but keeps its length. When a file at clusters 10 to 13
// loses the last two, the result is {10, 2}, {kU, 2}: still four clusters, so later data stay at
// their offsets.
constexpr int64_t kU = kRunUnknownPlace;
// A stretch read but counted missing, from the cluster.
constexpr int64_t Unproven(int64_t cluster) { return PastCutRunStart(cluster); }

// One record, deleted unless said otherwise: its clusters (one run each of length and LCN below
// 128, a hole where the LCN is negative) and its times.
struct ClaimRec {
  // Runs are listed in file order. A hole takes no cluster on the disk but still counts towards
  // the file's length, so {16, 4}, {-1, 12} spans 16 clusters of the file.
  std::vector<std::pair<int, int>> runs;  // (first LCN, length)
  // The start of the lifetime. A rival for a cluster is ruled out only if its own last change came
  // before this time.
  uint64_t created = kT0;
  // The end of the lifetime, and the time of a rival that counts. In the row with three records
  // the file is created on day 4: the rival changed on day 1 costs it nothing, while the one
  // created on day 2 but changed on day 6 takes clusters 12 and 13.
  uint64_t changed = kT0;
  // Picks the attribute that holds the runs. A claim counts whichever of these types it comes
  // from; 0xA0 also turns the record into a folder.
  uint32_t type = 0x80;      // 0xA0: a folder's index blocks, 0x50: a security descriptor
  // The name attribute still carries a creation time when this is false, but it does not stand in
  // for the missing one: a rival without this attribute costs the file the shared cluster even
  // though its name says kT0.
  bool standardInfo = true;  // false: no $STANDARD_INFORMATION, times unknown
  // Compression also sets units of 16 clusters, which decides where freed tails lie. In the row
  // with a later unit, {10, 16} fills the first unit and {36, 3} begins the second. Of 26 data
  // clusters 10 fall in that unit, so it was first written to 36 to 45, and a file at 40 to 47
  // loses its first six clusters.
  uint16_t dataFlags = 0;    // 0x0001: compressed
  // This changes how the sequence number is read, since deleting a record raises the number once
  // more.
  bool inUse = false;
  // Bounds the tail of the last compressed unit. With the kept clusters at 16 to 19, 13 data
  // clusters were first written to 16 to 28, so 20 and 21 are both lost to an older file. With 5
  // they reached only 20, and 21 stays.
  int dataClusters = 0;  // the data's size in clusters, 0: as many as the runs hold
  // Says how many lives the record had before. A record in use with 2, or a deleted one with 3,
  // hides no lost file; with 3 and 4 there was an earlier file whose clusters are named nowhere,
  // so an older file's clusters can no longer be proven.
  uint16_t sequence = 1;  // the record's sequence number
  // Matters only where another record names this one as its folder, as with 70 in two of the rows.
  uint32_t number = 64;   // the record's number
  // The default is record 5, the root folder. 70 | 2 << 48 names the second life of record 70.
  // That tells that a folder lived there but not where its index blocks lay, so an older file
  // stays unproven.
  uint64_t parent = 5;    // its name's folder: number | sequence << 48
};

// Encodes the runs as NTFS mapping pairs. The low half of each header byte gives the bytes used
// for the length and the high half those used for the LCN, so 0x11 is one of each and 0x01 a hole.
// {16, 4}, {-1, 12} becomes 11 04 10 01 0C 00.
Bytes ClaimPairs(const std::vector<std::pair<int, int>>& runs) {
  Bytes p;
  int previous = 0;
  for (const auto& [lcn, length] : runs) {
    // A hole leaves `previous` alone, because the next real run is stored relative to the last run
    // that had an LCN.
    if (lcn < 0) {
      p.push_back(0x01);
      p.push_back(static_cast<uint8_t>(length));
      continue;
    }
    p.push_back(0x11);
    p.push_back(static_cast<uint8_t>(length));
    // The LCN is stored as a signed difference in one byte, so two runs may lie at most 127
    // clusters apart going up and 128 going down. After a run at 10, one at 36 is stored as 26.
    p.push_back(static_cast<uint8_t>(static_cast<int8_t>(lcn - previous)));
    previous = lcn;
  }
  // A zero header byte ends the list; without it a decoder would read on into whatever follows.
  p.push_back(0);
  return p;
}

Bytes ClaimRecord(const ClaimRec& r) {
  // Holes are counted too, because the last VCN and the allocated size cover the file's whole
  // range. {16, 4}, {-1, 12} gives 16 clusters and a last VCN of 15.
  int clusters = 0;
  for (const auto& run : r.runs) clusters += run.second;
  RecordBuilder b;
  // Bit 0 marks a record in use and bit 1 a folder, so a plain deleted file has both clear.
  b.Flags((r.type == 0xA0 ? 2 : 0) | (r.inUse ? 1 : 0)).Sequence(r.sequence).Number(r.number);
  if (r.standardInfo) b.Add(StandardInfoAttr(0x20, r.created, r.changed));
  // Both times of the name are the creation time, so `changed` reaches the record through
  // $STANDARD_INFORMATION alone.
  b.Add(FileNameAttr({.parent = r.parent,
                      .name = u"f.bin",
                      .flags = r.type == 0xA0 ? 0x10000000u : 0x20u,
                      .creation = r.created,
                      .write = r.created}));
  // The data size may be smaller than the allocated one: 13 data clusters give 53248 bytes in
  // 65536 allocated. A compression unit of 4 means 2^4 = 16 clusters, and index blocks carry the
  // name $I30, as NTFS names them.
  b.Add(NonResidentAttr({.type = r.type,
                         .pairs = ClaimPairs(r.runs),
                         .lastVcn = clusters - 1,
                         .allocated = clusters * 4096,
                         .dataSize = (r.dataClusters != 0 ? r.dataClusters : clusters) * 4096,
                         .initialized = (r.dataClusters != 0 ? r.dataClusters : clusters) * 4096,
                         .flags = r.dataFlags,
                         .name = r.type == 0xA0 ? u"$I30" : u"",
                         .compressionUnit = static_cast<uint16_t>(r.dataFlags & 1 ? 4 : 0)}));
  return b.Build();
}

struct ClaimCase {
  std::string name;
  // The first record is the file under test; the others only put forward claims of their own, so
  // their order among themselves carries no meaning.
  std::vector<ClaimRec> records;
  // The runs of record 0's file after the revision.
  std::vector<CDataRun> expected;
};

// GoogleTest finds this function by its argument's type and prints the row's name in place of raw
// bytes.
void PrintTo(const ClaimCase& c, std::ostream* os) { *os << c.name; }

// Copies the runs out, because the list is owned here and freed on return. A file without a list
// gives an empty result.
std::vector<CDataRun> RevisedRuns(CNTFSFileProperties* p) {
  std::vector<CDataRun> out;
  std::unique_ptr<IDataRunList> list(p->GetDataRunList());
  if (list)
    for (CDataRun* r = list->GetFirstRun(); r != nullptr; r = list->GetNextRun()) out.push_back(*r);
  return out;
}

class DeletedClaims : public ::testing::TestWithParam<ClaimCase> {};

// Follows the order a caller has to keep: every record is noted first, then the claims are sealed,
// and only then is a file revised. Revising earlier would judge the file without the records still
// to come.
TEST_P(DeletedClaims, KeepOnlyTheClustersNoLaterRecordNames) {
  const ClaimCase& c = GetParam();
  CNtfsDeletedClaims claims;
  std::vector<Bytes> records;
  // All records are built before the loop that reads them, so the vector does not grow, and move
  // its bytes, while a record set points into them.
  for (const ClaimRec& r : c.records) records.push_back(ClaimRecord(r));
  CNTFSFileProperties* first = nullptr;
  for (size_t i = 0; i < records.size(); ++i) {
    CNTFSFileRecordSet set(records[i].data(), static_cast<uint32_t>(records[i].size()), 100 + 2 * i,
                           nullptr, nullptr);
    ASSERT_TRUE(set.IsValid());
    // Guards the row itself: with a wrong in-use bit the sequence number would be counted
    // differently and the result would test another rule.
    ASSERT_EQ(set.IsInUse(), c.records[i].inUse);
    // The index serves as the record's key, not the number stored in it. Revise is given the same
    // key 0 for the first record, which lets the file's own claim be told from those of its
    // rivals.
    claims.Note(&set, i, 4096);
    if (i == 0) {
      int64_t parent = -1;
      // Only the file under test needs its properties. They are made while its record set is alive
      // and used after it is gone.
      first = CreateNTFSFilePropertiesFromRecord(100, &set, 4096, &parent, 1000);
    }
  }
  ASSERT_NE(first, nullptr);
  claims.Seal();
  claims.Revise(first, 0);
  const std::vector<CDataRun> runs = RevisedRuns(first);
  // The loop below indexes the expected runs by position, so a different count has to end the test
  // here.
  ASSERT_EQ(runs.size(), c.expected.size()) << c.name;
  for (size_t i = 0; i < runs.size(); ++i) {
    // The start tells three results apart: a plain cluster is kept, kU is lost, and Unproven is
    // still read but counted missing. A file at 10 to 13 and 20 to 21, with a newer file on 12 and
    // a forgotten life elsewhere, gives Unproven(10) for 2, kU for 2 and Unproven(20) for 2.
    EXPECT_EQ(runs[i].start, c.expected[i].start) << c.name << " run " << i;
    EXPECT_EQ(runs[i].length, c.expected[i].length) << c.name << " run " << i;
  }
  first->Release();
}

// The rows come in groups: claims on shared clusters decided by time, tails freed by compressed
// units, and earlier lives of a record told by its sequence number. Compressed data are the
// exception to keeping the length: with runs at 10 and 20 and cluster 11 lost, only {10, 1}
// remains. A forgotten life counts only if its record was changed after the file was created, and
// the file's own earlier lives do not count against it.
INSTANTIATE_TEST_SUITE_P(
    Rule, DeletedClaims,
    ::testing::Values(
        ClaimCase{"alone", {{.runs = {{10, 4}}}}, {{10, 4}}},
        ClaimCase{"older file loses what a newer deleted file took",
                  {{.runs = {{10, 4}}, .created = kT0, .changed = kT0 + kDay},
                   {.runs = {{12, 4}}, .created = kT0 + 2 * kDay, .changed = kT0 + 2 * kDay}},
                  {{10, 2}, {kU, 2}}},
        ClaimCase{"newer file keeps what it took from an older one",
                  {{.runs = {{12, 4}}, .created = kT0 + 2 * kDay, .changed = kT0 + 2 * kDay},
                   {.runs = {{10, 4}}, .created = kT0, .changed = kT0 + kDay}},
                  {{12, 4}}},
        ClaimCase{"lifetimes that overlap prove nothing",
                  {{.runs = {{12, 4}}, .created = kT0 + kDay, .changed = kT0 + 3 * kDay},
                   {.runs = {{10, 4}}, .created = kT0, .changed = kT0 + 2 * kDay}},
                  {{kU, 2}, {14, 2}}},
        ClaimCase{"another record without times proves nothing",
                  {{.runs = {{10, 4}}, .created = kT0 + 2 * kDay, .changed = kT0 + 2 * kDay},
                   {.runs = {{11, 1}}, .standardInfo = false}},
                  {{10, 1}, {kU, 1}, {12, 2}}},
        ClaimCase{"a file without times keeps nothing named twice",
                  {{.runs = {{10, 4}}, .standardInfo = false}, {.runs = {{13, 2}}}},
                  {{10, 3}, {kU, 1}}},
        ClaimCase{"a newer deleted folder's index blocks",
                  {{.runs = {{10, 4}}, .created = kT0, .changed = kT0 + kDay},
                   {.runs = {{11, 1}},
                    .created = kT0 + 2 * kDay,
                    .changed = kT0 + 3 * kDay,
                    .type = 0xA0}},
                  {{10, 1}, {kU, 1}, {12, 2}}},
        // ntfs-3g may keep a record's security descriptor out of the record, in a cluster of
        // its own.
        ClaimCase{"a newer deleted record's security descriptor",
                  {{.runs = {{10, 4}}, .created = kT0, .changed = kT0 + kDay},
                   {.runs = {{12, 1}},
                    .created = kT0 + 2 * kDay,
                    .changed = kT0 + 3 * kDay,
                    .type = 0x50}},
                  {{10, 2}, {kU, 1}, {13, 1}}},
        ClaimCase{"the latest of three records decides",
                  {{.runs = {{10, 4}}, .created = kT0 + 4 * kDay, .changed = kT0 + 5 * kDay},
                   {.runs = {{10, 2}}, .created = kT0, .changed = kT0 + kDay},
                   {.runs = {{12, 2}}, .created = kT0 + 2 * kDay, .changed = kT0 + 6 * kDay}},
                  {{10, 2}, {kU, 2}}},
        ClaimCase{"compressed data end at the first lost cluster",
                  {{.runs = {{10, 2}, {20, 2}},
                    .created = kT0,
                    .changed = kT0 + kDay,
                    .dataFlags = 0x0001},
                   {.runs = {{11, 1}}, .created = kT0 + 2 * kDay, .changed = kT0 + 2 * kDay}},
                  {{10, 1}}},
        // ntfs-3g writes a compressed unit plain into the clusters after its first ones, then
        // frees what the compressed form does not keep: no record names them, the newer file's
        // plain bytes are there.
        ClaimCase{"a newer live compressed file's freed unit tail",
                  {{.runs = {{20, 2}}, .created = kT0, .changed = kT0 + kDay},
                   {.runs = {{16, 4}, {-1, 12}},
                    .created = kT0 + 2 * kDay,
                    .changed = kT0 + 2 * kDay,
                    .dataFlags = 0x0001,
                    .inUse = true,
                    .dataClusters = 13}},
                  {{kU, 2}}},
        ClaimCase{"a unit's tail ends with the data",
                  {{.runs = {{20, 2}}, .created = kT0, .changed = kT0 + kDay},
                   {.runs = {{16, 4}, {-1, 12}},
                    .created = kT0 + 2 * kDay,
                    .changed = kT0 + 2 * kDay,
                    .dataFlags = 0x0001,
                    .inUse = true,
                    .dataClusters = 5}},
                  {{kU, 1}, {21, 1}}},
        ClaimCase{"the tail of a later unit",
                  {{.runs = {{40, 8}}, .created = kT0, .changed = kT0 + kDay},
                   {.runs = {{10, 16}, {36, 3}, {-1, 13}},
                    .created = kT0 + 2 * kDay,
                    .changed = kT0 + 2 * kDay,
                    .dataFlags = 0x0001,
                    .inUse = true,
                    .dataClusters = 26}},
                  {{kU, 6}, {46, 2}}},
        ClaimCase{"a newer deleted compressed file's freed unit tail",
                  {{.runs = {{20, 2}}, .created = kT0, .changed = kT0 + kDay},
                   {.runs = {{16, 4}, {-1, 12}},
                    .created = kT0 + 2 * kDay,
                    .changed = kT0 + 2 * kDay,
                    .dataFlags = 0x0001,
                    .dataClusters = 13}},
                  {{kU, 2}}},
        ClaimCase{"an older compressed file's tail was written before the file",
                  {{.runs = {{20, 2}}, .created = kT0 + 4 * kDay, .changed = kT0 + 5 * kDay},
                   {.runs = {{16, 4}, {-1, 12}},
                    .created = kT0,
                    .changed = kT0 + kDay,
                    .dataFlags = 0x0001,
                    .inUse = true,
                    .dataClusters = 13}},
                  {{20, 2}}},
        ClaimCase{"a unit kept whole has no tail",
                  {{.runs = {{32, 2}}, .created = kT0, .changed = kT0 + kDay},
                   {.runs = {{16, 16}},
                    .created = kT0 + 2 * kDay,
                    .changed = kT0 + 2 * kDay,
                    .dataFlags = 0x0001,
                    .inUse = true}},
                  {{32, 2}}},
        // A record's sequence number counts its lives: two or more before its own mean a file
        // that held the record and went, its clusters named nowhere since.
        ClaimCase{"a newer record's forgotten life leaves the file's clusters unproven",
                  {{.runs = {{10, 4}}, .created = kT0, .changed = kT0 + kDay},
                   {.runs = {{50, 1}},
                    .created = kT0 + 2 * kDay,
                    .changed = kT0 + 2 * kDay,
                    .inUse = true,
                    .sequence = 3}},
                  {{Unproven(10), 4}}},
        ClaimCase{"one life before a record's own is its first",
                  {{.runs = {{10, 4}}, .created = kT0, .changed = kT0 + kDay},
                   {.runs = {{50, 1}},
                    .created = kT0 + 2 * kDay,
                    .changed = kT0 + 2 * kDay,
                    .inUse = true,
                    .sequence = 2}},
                  {{10, 4}}},
        ClaimCase{"a deleted record's sequence counts the life its deletion ended",
                  {{.runs = {{10, 4}}, .created = kT0, .changed = kT0 + kDay},
                   {.runs = {{50, 1}},
                    .created = kT0 + 2 * kDay,
                    .changed = kT0 + 2 * kDay,
                    .sequence = 3}},
                  {{10, 4}}},
        ClaimCase{"a deleted record's forgotten life",
                  {{.runs = {{10, 4}}, .created = kT0, .changed = kT0 + kDay},
                   {.runs = {{50, 1}},
                    .created = kT0 + 2 * kDay,
                    .changed = kT0 + 2 * kDay,
                    .sequence = 4}},
                  {{Unproven(10), 4}}},
        ClaimCase{"a deleted record's own earlier lives tell it nothing",
                  {{.runs = {{10, 4}}, .created = kT0, .changed = kT0 + kDay, .sequence = 4},
                   {.runs = {{50, 1}},
                    .created = kT0 + 2 * kDay,
                    .changed = kT0 + 2 * kDay,
                    .inUse = true,
                    .sequence = 2}},
                  {{10, 4}}},
        ClaimCase{"the latest other record's forgotten life decides",
                  {{.runs = {{10, 4}},
                    .created = kT0 + 2 * kDay,
                    .changed = kT0 + 3 * kDay,
                    .sequence = 4},
                   {.runs = {{50, 1}},
                    .created = kT0,
                    .changed = kT0 + kDay,
                    .inUse = true,
                    .sequence = 3}},
                  {{10, 4}}},
        ClaimCase{"another record's forgotten life beside the file's own",
                  {{.runs = {{10, 4}},
                    .created = kT0 + 2 * kDay,
                    .changed = kT0 + 5 * kDay,
                    .sequence = 4},
                   {.runs = {{50, 1}},
                    .created = kT0 + 3 * kDay,
                    .changed = kT0 + 4 * kDay,
                    .inUse = true,
                    .sequence = 3}},
                  {{Unproven(10), 4}}},
        // A removed tree's folder took a record, and a newer file took it after: the folder's
        // files name that life, but none tells where its index blocks were, and they may lie over
        // the older file's clusters.
        ClaimCase{"a later life that records name as their folder leaves the file unproven",
                  {{.runs = {{10, 4}}, .created = kT0, .changed = kT0 + kDay},
                   {.runs = {{50, 1}},
                    .created = kT0 + 3 * kDay,
                    .changed = kT0 + 3 * kDay,
                    .inUse = true,
                    .sequence = 3,
                    .number = 70},
                   {.runs = {{60, 1}},
                    .created = kT0 + 2 * kDay,
                    .changed = kT0 + 2 * kDay,
                    .number = 71,
                    .parent = 70 | uint64_t{2} << 48}},
                  {{Unproven(10), 4}}},
        ClaimCase{"a folder's life another record names does not see the record's next",
                  {{.runs = {{10, 4}}, .created = kT0, .changed = kT0 + kDay},
                   {.runs = {{50, 1}},
                    .created = kT0 + 3 * kDay,
                    .changed = kT0 + 3 * kDay,
                    .inUse = true,
                    .sequence = 4,
                    .number = 70},
                   {.runs = {{60, 1}},
                    .created = kT0 + 2 * kDay,
                    .changed = kT0 + 2 * kDay,
                    .number = 71,
                    .parent = 70 | uint64_t{2} << 48}},
                  {{Unproven(10), 4}}},
        ClaimCase{"a forgotten life that ended before the file was created",
                  {{.runs = {{10, 4}}, .created = kT0 + 4 * kDay, .changed = kT0 + 5 * kDay},
                   {.runs = {{50, 1}},
                    .created = kT0,
                    .changed = kT0 + kDay,
                    .inUse = true,
                    .sequence = 5}},
                  {{10, 4}}},
        ClaimCase{"a file without times proves nothing against a forgotten life",
                  {{.runs = {{10, 4}}, .standardInfo = false},
                   {.runs = {{50, 1}}, .inUse = true, .sequence = 3}},
                  {{Unproven(10), 4}}},
        ClaimCase{"what a newer deleted file took is lost, the rest unproven",
                  {{.runs = {{10, 4}, {20, 2}}, .created = kT0, .changed = kT0 + kDay},
                   {.runs = {{12, 4}}, .created = kT0 + 2 * kDay, .changed = kT0 + 2 * kDay},
                   {.runs = {{50, 1}},
                    .created = kT0 + 3 * kDay,
                    .changed = kT0 + 3 * kDay,
                    .inUse = true,
                    .sequence = 3}},
                  {{Unproven(10), 2}, {kU, 2}, {Unproven(20), 2}}},
        ClaimCase{"holes of a file in use that is not compressed free nothing",
                  {{.runs = {{20, 2}}, .created = kT0, .changed = kT0 + kDay},
                   {.runs = {{16, 4}, {-1, 12}},
                    .created = kT0 + 2 * kDay,
                    .changed = kT0 + 2 * kDay,
                    .inUse = true,
                    .dataClusters = 13}},
                  {{20, 2}}}),
    nvk::test::NameOfCase());

}  // namespace
}  // namespace nvk::test::deleted_claims
