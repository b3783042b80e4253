// What the carved-tree build makes of hits whose carves overlap: a carve is reported done only
// when nothing inside it contradicts it, a verified later file ends an earlier carve whose end
// was not confirmed, and Stop leaves the ends still unknown unsought.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/ClusterUse.h"
#include "model/scan/RawFileInfo.h"
#include "model/scan/ScanOptions.h"
#include "raw/RawAnalyser.h"
#include "raw/RawFileTreeBuilder.h"
#include "tests/model/ScanFakes.h"
#include "tests/model/ScanRawScope.h"

namespace carve_overlap_test {

// Keeps the file nodes it is given, by start sector.
class FileCollector : public nvk::test::NullBuilder {
 public:
  FileCollector() : NullBuilder(1) {}
  // The collector owns the nodes it was handed and frees them here, so what Files() returns must
  // be plain copies that hold no pointer into a node.
  ~FileCollector() override {
    for (CFileNode* n : nodes) DeleteFileNode(n);
  }
  // Keeps the nodes in the order they arrive, with no sorting. The cases are compared index by
  // index, so they also check that the build hands files over in start order.
  BOOL AddRawNode(CFileNode* node, CSearchedPartitionInfo*) override {
    nodes.push_back(node);
    return 1;
  }
  struct File {
    uint64_t start = 0;
    uint64_t size = 0;
    bool partial = false;
  };
  // Reduces the kept nodes to what the tests compare: start sector, size in bytes and the
  // unconfirmed mark. Nodes without properties and folders are passed over, so the folders of the
  // tree don't count as files.
  std::vector<File> Files() const {
    std::vector<File> out;
    for (CFileNode* n : nodes) {
      IFileProperties* p = n->GetProperties();
      if (p == nullptr || (p->GetAttributes() & kAttrDirectory) != 0) continue;
      // The run list belongs to the caller and is freed on each pass. A listed file must have at
      // least one run, since its start is read from the first.
      std::unique_ptr<IDataRunList> runs(p->GetDataRunList());
      out.push_back({static_cast<uint64_t>(runs->GetFirstRun()->start), p->GetSize(),
                     (p->GetState() & kStateCarvedUnconfirmed) != 0});
    }
    return out;
  }
  std::vector<CFileNode*> nodes;
};

// A hit as the scan would leave it: start in sectors, size in bytes. The type serves as both type
// id and analyser id.
struct HitSpec {
  uint64_t start;
  uint64_t size;
  uint32_t type;
  bool unconfirmed;
};

// A file expected from the build. The size is in bytes after any cut, so it can be smaller than
// that of the hit with the same start.
struct FileSpec {
  uint64_t start;
  uint64_t size;
  bool partial;
};

struct OverlapCase {
  const char* what;
  std::vector<HitSpec> hits;
  std::vector<FileSpec> files;  // in start order; a hit missing here is not listed
  // With 0 the build gets no usage check at all, so sector 0 itself can't be tested as used.
  uint64_t usedSector = 0;      // a sector in use (its hit left out of the tree); 0 none
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by its sentence
// instead of dumping its bytes.
void PrintTo(const OverlapCase& c, std::ostream* os) { *os << c.what; }

class UsedSector : public IIsClusterUsed {
 public:
  explicit UsedSector(uint64_t sector) : sector(sector) {}
  // Only the exact sector matches; the other sectors of the same hit read as free.
  BOOL IsClusterUsed(uint64_t s) override { return s == sector; }
  uint64_t sector;
};

class CarveOverlap : public ::testing::TestWithParam<OverlapCase> {
 protected:
  // The options are shared by all tests in the process and the Stop test below sets this flag, so
  // each case clears it first.
  void SetUp() override { GetScanOptions()->bStopCarving = 0; }
  ScanRawScope carving{1};
};

TEST_P(CarveOverlap, FilesAreCutOrMarkedAsTheirNeighboursSay) {
  const OverlapCase& c = GetParam();
  std::list<CRawFileInfo*> list;
  // Owns the hits while the list holds bare pointers to them, so their sizes can be read again
  // after the build.
  std::vector<std::unique_ptr<CRawFileInfo>> owned;
  for (const HitSpec& h : c.hits) {
    owned.push_back(std::make_unique<CRawFileInfo>());
    CRawFileInfo* hit = owned.back().get();
    hit->SetStart(h.start);
    hit->SetSize(h.size);
    hit->SetTypeId(h.type);
    hit->SetAnalyserId(h.type);
    hit->SetEndUnconfirmed(h.unconfirmed);
    list.push_back(hit);
  }
  ListIterator<CRawFileInfo*> it(&list);
  FileCollector builder;
  UsedSector used(c.usedSector);
  CRawFileTreeBuilder raw;
  ASSERT_EQ(raw.Build(nullptr, &it, &builder, nullptr, c.usedSector != 0 ? &used : nullptr), 1u);
  const std::vector<FileCollector::File> got = builder.Files();
  // Must stop the test on a mismatch: the loop below indexes the expected files by the position of
  // the found ones.
  ASSERT_EQ(got.size(), c.files.size()) << c.what;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(std::string(c.what) + ", file at " + std::to_string(got[i].start));
    EXPECT_EQ(got[i].start, c.files[i].start);
    EXPECT_EQ(got[i].size, c.files[i].size);
    EXPECT_EQ(got[i].partial, c.files[i].partial);
  }
  // The store's hits are left as they were.
  for (size_t i = 0; i < c.hits.size(); ++i) EXPECT_EQ(owned[i]->GetSize(), c.hits[i].size);
}

// Sectors of 512 bytes; type ids: 9 BMP, 33 JPEG, 47 PNG, 59 TAR, 63 WAV, 42 MP4, 23 DXF, 46 PDF.
const OverlapCase kOverlapCases[] = {
    {"an unconfirmed carve ends where a verified file begins",
     {{100, 200000, 46, true}, {150, 4000, 47, false}},
     {{100, 50 * 512, true}, {150, 4000, false}}},
    {"a hit of unknown end ends an unconfirmed carve too",
     {{100, 200000, 23, true}, {228, 100000, 23, true}},
     {{100, 128 * 512, true}, {228, 100000, true}}},
    {"a verified file of a kind that holds none, with another's header inside: whole, partial",
     {{100, 100000, 63, false}, {132, 30000, 42, false}},
     {{100, 100000, true}, {132, 30000, false}}},
    {"a verified file that runs on past a verified carve's end: the carve partial, both whole",
     {{100, 20000, 63, false}, {132, 90000, 42, false}},
     {{100, 20000, true}, {132, 90000, false}}},
    {"a file of unknown end that begins inside a song: the song partial, nothing cut",
     {{100, 100000, 63, false}, {132, 30000, 42, true}},
     {{100, 100000, true}, {132, 30000, true}}},
    {"a hit of unknown end inside an archive is nothing against it",
     {{100, 100000, 68, false}, {132, 300000, 23, true}},
     {{100, 100000, false}, {132, 300000, true}}},
    {"a tar's member headers start no archive; files in its members' data are not whole",
     {{100, 100000, 59, false},
      {101, 3000, 33, false},
      {110, 9000, 47, false},
      {140, 5000, 59, false},
      {150, 90000, 9, false},
      {300, 2000, 47, false}},
     {{100, 100000, false},
      {101, 3000, true},
      {110, 9000, true},
      {150, 100000 - 50 * 512, true},
      {300, 2000, false}}},
    {"a cut tar's walk ends where its members stop: partial, and nothing inside it cuts it",
     {{100, 20000, 59, true}, {105, 3000, 47, false}, {120, 512, 59, false}},
     {{100, 20000, true}, {105, 3000, true}}},
    {"a fragmented JPEG whose end marker is the next JPEG's ends where that one begins",
     {{100, 64 * 512 + 30000, 33, false}, {164, 30000, 33, false}},
     {{100, 64 * 512, true}, {164, 30000, false}}},
    {"a thumbnail inside a JPEG is still no file of its own",
     {{100, 100000, 33, false}, {101, 5000, 33, false}},
     {{100, 100000, false}}},
    {"a verified file in a used cluster still ends a deleted unconfirmed carve",
     {{300, 100000, 23, true}, {320, 4000, 47, false}},
     {{300, 20 * 512, true}},
     320},
    {"files side by side are done",
     {{100, 512 * 10, 47, false}, {110, 512 * 3, 33, false}, {113, 700, 63, false}},
     {{100, 5120, false}, {110, 1536, false}, {113, 700, false}}},
};

// A cut size is the distance in sectors times 512: the carve at 100 cut by the file at 150 keeps
// 50 * 512 = 25600 of its 200000 bytes. In the tar case the picture at 150 begins 25600 bytes into
// a 100000-byte archive, so 74400 of its 90000 bytes remain. In the last case ends and starts just
// touch (100 + 10 = 110, 110 + 3 = 113), which is no overlap.
INSTANTIATE_TEST_SUITE_P(Cases, CarveOverlap, ::testing::ValuesIn(kOverlapCases));

// An end the analyser finds at build time: counts its calls, and says unconfirmed on request.
class CountingEndAnalyser : public IRawFileAnalyser {
 public:
  CountingEndAnalyser(uint64_t size, bool unconfirmed) : IRawFileAnalyser(23), size(size), unconfirmed(unconfirmed) {}
  // The tests build their hits by hand, so no header ever needs to match.
  BOOL MatchHeader(const uint8_t*, CRawFileInfo*) override { return 0; }
  // Writes its answer into the hit it is given, which is why the build has to put size and mark
  // back afterwards.
  BOOL FindEnd(CRawFileInfo* info, IStorageDevice*) override {
    ++calls;
    info->SetSize(size);
    info->SetEndUnconfirmed(unconfirmed);
    return 1;
  }
  uint64_t size;
  bool unconfirmed;
  int calls = 0;
};

TEST(CarveOverlapBuild, UnconfirmedEndsFoundAtBuildTimeArePartialAndTheHitIsLeftAsFound) {
  ScanRawScope carving(1);
  GetScanOptions()->bStopCarving = 0;
  CountingEndAnalyser sure(3000, false);
  CountingEndAnalyser unsure(9000, true);
  std::list<CRawFileInfo*> list;
  // No size is set on either hit: 0 stands for an end still unknown, which makes the build ask the
  // analyser.
  CRawFileInfo a;
  a.SetStart(10);
  a.SetTypeId(23);
  a.SetAnalyserId(23);
  a.SetAnalyser(&sure);
  CRawFileInfo b;
  b.SetStart(40);
  b.SetTypeId(23);
  b.SetAnalyserId(23);
  b.SetAnalyser(&unsure);
  list = {&a, &b};
  // One iterator serves both rounds, so the second finds its two files only if Build starts the
  // list over.
  ListIterator<CRawFileInfo*> it(&list);
  for (int round = 0; round < 2; ++round) {
    FileCollector builder;
    CRawFileTreeBuilder raw;
    ASSERT_EQ(raw.Build(nullptr, &it, &builder, nullptr, nullptr), 1u);
    const auto files = builder.Files();
    ASSERT_EQ(files.size(), 2u);
    // 3000 bytes from sector 10 end before sector 16, well short of the hit at 40. Nothing
    // overlaps, so the analyser's mark alone makes the second file partial.
    EXPECT_FALSE(files[0].partial);
    EXPECT_TRUE(files[1].partial);
    EXPECT_EQ(raw.GetCounts().partial, 1u);
    // Asked again by the next build: size and mark go back to what the scan left.
    EXPECT_EQ(a.GetSize(), 0u);
    EXPECT_FALSE(b.IsEndUnconfirmed());
  }
  // One call per build: the end is sought afresh each time, not remembered, and not asked for
  // twice within a build.
  EXPECT_EQ(sure.calls, 2);
  EXPECT_EQ(unsure.calls, 2);
}

// After Stop the build seeks no end: the hits the scan finished are listed, the others are not.
TEST(CarveOverlapBuild, StopLeavesTheUnknownEndsUnsought) {
  ScanRawScope carving(1);
  CountingEndAnalyser finder(3000, false);
  std::vector<std::unique_ptr<CRawFileInfo>> owned;
  std::list<CRawFileInfo*> list;
  for (uint64_t i = 0; i < 1000; ++i) {
    owned.push_back(std::make_unique<CRawFileInfo>());
    CRawFileInfo* h = owned.back().get();
    // Ten sectors apart, while a finished hit of 1024 bytes covers two, so no hit reaches the next
    // and overlap plays no part in the counts.
    h->SetStart(100 + 10 * i);
    h->SetSize(i % 2 == 0 ? 0 : 1024);  // every other one finished during the scan
    h->SetTypeId(23);
    h->SetAnalyserId(23);
    // Finished hits get the finder too, so zero calls also shows that a known size is not sought
    // again.
    h->SetAnalyser(&finder);
    list.push_back(h);
  }
  ListIterator<CRawFileInfo*> it(&list);
  GetScanOptions()->bStopCarving = 1;
  FileCollector builder;
  CRawFileTreeBuilder raw;
  // EXPECT, not ASSERT: a failure must still reach the next line, which clears the shared flag for
  // later tests. A stopped build still returns 1.
  EXPECT_EQ(raw.Build(nullptr, &it, &builder, nullptr, nullptr), 1u);
  GetScanOptions()->bStopCarving = 0;
  EXPECT_EQ(finder.calls, 0);
  EXPECT_EQ(builder.Files().size(), 500u);
  // The 500 even hits are counted as stopped and the 500 odd ones are listed, so all 1000 are
  // accounted for.
  EXPECT_EQ(raw.GetCounts().stopped, 500u);
}

}  // namespace carve_overlap_test
