// The "Raw Files" subtree of carved hits, built through a recording tree builder.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/ClusterUse.h"
#include "model/scan/RawFileInfo.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/TreeBuilder.h"
#include "raw/RAWFileProperties.h"
#include "raw/RawAnalyser.h"
#include "raw/RawFileTreeBuilder.h"
#include "storage/MemoryDevice.h"
#include "tests/model/ScanFakes.h"
#include "tests/model/ScanRawScope.h"

namespace {

class RecordingBuilder : public nvk::test::NullBuilder {
 public:
  RecordingBuilder() : NullBuilder(1) {}
  ~RecordingBuilder() override {
    for (CFileNode* n : nodes) DeleteFileNode(n);
  }
  BOOL AddRawNode(CFileNode* node, CSearchedPartitionInfo* partition) override {
    nodes.push_back(node);
    partitions.push_back(partition);
    return nodes.size() <= failAfter ? 1 : 0;
  }

  // "id parent name size" of every node in the order added.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (CFileNode* n : nodes) {
      IFileProperties* p = n->GetProperties();
      out.push_back(std::to_string(n->GetId()) + " " + std::to_string(n->GetParentId()) + " " +
                    (p && p->GetName() ? p->GetName() : "-") + " " + std::to_string(p ? p->GetSize() : 0));
    }
    return out;
  }

  std::vector<CFileNode*> nodes;
  std::vector<CSearchedPartitionInfo*> partitions;
  size_t failAfter = SIZE_MAX;
};

class UsedBelow : public IIsClusterUsed {
 public:
  explicit UsedBelow(uint64_t limit) : limit(limit) {}
  BOOL IsClusterUsed(uint64_t sector) override { return sector < limit; }
  uint64_t limit;
};

struct Hits {
  ~Hits() {
    for (CRawFileInfo* h : list) delete h;
  }
  void Add(uint64_t start, uint64_t size, uint32_t type, uint32_t analyser, std::string prefix = "") {
    auto* h = new CRawFileInfo();
    h->SetStart(start);
    h->SetSize(size);
    h->SetTypeId(type);
    h->SetAnalyserId(analyser);
    h->SetNamePrefix(std::move(prefix));
    list.push_back(h);
  }
  std::list<CRawFileInfo*> list;
};

class RawTreeBuilder : public ::testing::Test {
 protected:
  ScanRawScope carving{1};
};

TEST_F(RawTreeBuilder, FoldersPerTypeAndOneNodePerHit) {
  Hits hits;
  hits.Add(100, 5000, 33, 33);
  hits.Add(300, 700, 47, 47);
  hits.Add(900, 6000, 33, 33, "P");
  hits.Add(2000, 10, 74, 58);
  ListIterator<CRawFileInfo*> it(&hits.list);
  RecordingBuilder builder;
  CRawFileTreeBuilder raw;
  EXPECT_EQ(raw.Build(nullptr, &it, &builder, nullptr, nullptr), 1u);
  const std::vector<std::string> expected = {
      "0 -1 Raw Files 0",
      "33 0 JPEG Graphics file 0",
      "2001 33 FILE000.JPG 5000",
      "47 0 Portable Network Graphic file 0",
      "2002 47 FILE000.PNG 700",
      "2003 33 P001.JPG 6000",
      "74 0 MPG 0",
      "2004 74 FILE000.MPG 10",
  };
  EXPECT_EQ(builder.Lines(), expected);
  // The root is a RAW file-system node counting 512-byte sectors from 0; files carry their run.
  ASSERT_EQ(builder.nodes[0]->IsFileSystemNode(), 1);
  EXPECT_EQ(builder.nodes[0]->GetFileSystemType(), kFsRAW);
  int64_t start = -1;
  uint32_t perCluster = 0;
  builder.nodes[0]->GetFileSystemInfo(&start, &perCluster);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(perCluster, 1u);
  EXPECT_EQ(builder.nodes[0]->GetProperties()->GetAttributes(), 0x10);
  EXPECT_EQ(builder.nodes[0]->GetProperties()->GetState(), 16);
  IFileProperties* file = builder.nodes[2]->GetProperties();
  EXPECT_EQ(file->GetKind(), kPropertiesRAW);
  EXPECT_EQ(file->GetAttributes(), 0x20);
  std::unique_ptr<IDataRunList> runs(file->GetDataRunList());
  ASSERT_NE(runs, nullptr);
  EXPECT_EQ(runs->GetFirstRun()->start, 100);
  EXPECT_EQ(runs->GetFirstRun()->length, 10);  // 5000 bytes in 512-byte sectors
}

TEST_F(RawTreeBuilder, PartitionClusterTestAndSwitch) {
  Hits hits;
  hits.Add(10, 512, 33, 33);
  hits.Add(50, 512, 47, 47);
  hits.Add(60, 0, 33, 0xFFFFFFFF);  // user-defined signatures: never shown
  hits.Add(70, 0, 33, 33);          // end unknown and no analyser to ask
  ListIterator<CRawFileInfo*> it(&hits.list);
  CSearchedPartitionInfo* partition = reinterpret_cast<CSearchedPartitionInfo*>(0x1000);
  {
    RecordingBuilder builder;
    UsedBelow used(40);
    EXPECT_EQ(CRawFileTreeBuilder().Build(nullptr, &it, &builder, partition, &used), 1u);
    EXPECT_EQ(builder.Lines(), (std::vector<std::string>{"0 -1 Raw Files 0",
                                                          "47 0 Portable Network Graphic file 0",
                                                          "2001 47 FILE000.PNG 512"}));
    for (CSearchedPartitionInfo* p : builder.partitions) EXPECT_EQ(p, partition);
  }
  {
    ScanRawScope off(0);
    RecordingBuilder builder;
    EXPECT_EQ(CRawFileTreeBuilder().Build(nullptr, &it, &builder, nullptr, nullptr), 0u);
    EXPECT_TRUE(builder.nodes.empty());
  }
  {
    RecordingBuilder builder;
    builder.failAfter = 2;  // the first file fails
    EXPECT_EQ(CRawFileTreeBuilder().Build(nullptr, &it, &builder, nullptr, nullptr), 0u);
    EXPECT_EQ(builder.nodes.size(), 3u);
  }
}

// Thumbnails inside a kept JPEG are left out unless their size is between a tenth and nine
// tenths of it.
TEST_F(RawTreeBuilder, JpegInsideJpeg) {
  Hits hits;
  hits.Add(1000, 100000, 33, 33);   // kept, the reference (ends at sector 1196)
  hits.Add(1001, 5000, 33, 33);     // inside, under a tenth: left out
  hits.Add(1010, 95000, 33, 33);    // inside, above nine tenths: left out
  hits.Add(1020, 50000, 33, 33);    // inside, kept: the new reference (ends at 1118)
  hits.Add(1030, 100000, 33, 33);   // ends past the reference: kept
  ListIterator<CRawFileInfo*> it(&hits.list);
  RecordingBuilder builder;
  EXPECT_EQ(CRawFileTreeBuilder().Build(nullptr, &it, &builder, nullptr, nullptr), 1u);
  EXPECT_EQ(builder.Lines(), (std::vector<std::string>{"0 -1 Raw Files 0", "33 0 JPEG Graphics file 0",
                                                        "2001 33 FILE000.JPG 100000",
                                                        "2002 33 FILE001.JPG 50000",
                                                        "2003 33 FILE002.JPG 100000"}));
}

class SizingAnalyser : public IRawFileAnalyser {
 public:
  SizingAnalyser(int32_t id, uint64_t size, bool fail) : IRawFileAnalyser(id), size(size), fail(fail) {}
  BOOL MatchHeader(const uint8_t*, CRawFileInfo*) override { return 0; }
  BOOL FindEnd(CRawFileInfo* info, IStorageDevice*) override {
    ++calls;
    if (fail) throw std::runtime_error("damaged");
    info->SetSize(size);
    return 1;
  }
  std::string GetNamePrefix() override { return "S"; }
  uint64_t size;
  bool fail;
  int calls = 0;
};

// Hits whose end was not found during the scan ask the analyser that found them (the first one of
// their id when none is recorded); the size is cut to the limit and set back to 0 for the next
// build, so that every tree gets the same sizes and each numbers from 000.
TEST_F(RawTreeBuilder, EndsFoundAtBuildTime) {
  // Ours go in front of whatever the process list holds, and come out again at the end.
  std::list<IRawFileAnalyser*>& list = GetRawAnalyserList()->GetList();
  auto* first = new SizingAnalyser(31, 3000, false);
  auto* second = new SizingAnalyser(31, 7, false);  // shares the id, as the UTF-16 HTML analyser does
  auto* broken = new SizingAnalyser(40, 1, true);
  list.push_front(broken);
  list.push_front(second);
  list.push_front(first);
  const uint64_t limit = GetScanOptions()->u64MaxCarvedFileSize;
  GetScanOptions()->u64MaxCarvedFileSize = 2048;
  Hits hits;
  hits.Add(10, 0, 31, 31);
  hits.Add(15, 0, 31, 31);
  hits.list.back()->SetAnalyser(second);
  hits.Add(20, 0, 40, 40);
  ListIterator<CRawFileInfo*> it(&hits.list);
  for (int round = 0; round < 2; ++round) {
    RecordingBuilder builder;
    CRawFileTreeBuilder raw;
    EXPECT_EQ(raw.Build(nullptr, &it, &builder, nullptr, nullptr), 1u);
    EXPECT_EQ(builder.Lines(), (std::vector<std::string>{"0 -1 Raw Files 0", "31 0 HTML Documents file 0",
                                                          "2001 31 S000.HTM 2048", "2002 31 S001.HTM 7"}));
    for (CRawFileInfo* h : hits.list) EXPECT_EQ(h->GetSize(), 0u);
    EXPECT_EQ(raw.GetCounts().kept, 2u);
    EXPECT_EQ(raw.GetCounts().cutAtLimit, 1u);
    EXPECT_EQ(raw.GetCounts().noEnd, 1u);
    EXPECT_EQ(raw.GetCounts().noEndByType.at(40), 1u);
  }
  EXPECT_EQ(first->calls, 2);
  EXPECT_EQ(second->calls, 2);
  EXPECT_EQ(broken->calls, 2);
  GetScanOptions()->u64MaxCarvedFileSize = limit;
  for (int i = 0; i < 3; ++i) {
    delete list.front();
    list.pop_front();
  }
}

// Runs count sectors of the scanned device, and no carved file reaches past its last sector.
TEST_F(RawTreeBuilder, RunsInDeviceSectorsAndSizesCutAtTheDeviceEnd) {
  CMemoryStorageDevice device(std::vector<uint8_t>(100 * 4096), 4096);
  Hits hits;
  hits.Add(10, 5000, 33, 33);       // two sectors of 4096
  hits.Add(98, 3 * 4096, 47, 47);   // one sector too long, and cut at the next file's start
  hits.Add(99, 4096, 47, 47);       // ends at the last sector
  hits.Add(100, 512, 47, 47);       // past the end: nothing left
  ListIterator<CRawFileInfo*> it(&hits.list);
  RecordingBuilder builder;
  CRawFileTreeBuilder raw;
  EXPECT_EQ(raw.Build(&device, &it, &builder, nullptr, nullptr), 1u);
  EXPECT_EQ(builder.Lines(), (std::vector<std::string>{
                                 "0 -1 Raw Files 0", "33 0 JPEG Graphics file 0",
                                 "2001 33 FILE000.JPG 5000", "47 0 Portable Network Graphic file 0",
                                 "2002 47 FILE000.PNG 4096", "2003 47 FILE001.PNG 4096"}));
  std::unique_ptr<IDataRunList> runs(builder.nodes[2]->GetProperties()->GetDataRunList());
  EXPECT_EQ(runs->GetFirstRun()->start, 10);
  EXPECT_EQ(runs->GetFirstRun()->length, 2);
  runs.reset(builder.nodes[4]->GetProperties()->GetDataRunList());
  EXPECT_EQ(runs->GetFirstRun()->start, 98);
  EXPECT_EQ(runs->GetFirstRun()->length, 1);
  EXPECT_EQ(raw.GetCounts().cutAtDeviceEnd, 2u);
  EXPECT_EQ(raw.GetCounts().kept, 3u);
}

// Analyser prefixes become safe names of at most 254 bytes, counter and extension kept whole.
TEST_F(RawTreeBuilder, HostilePrefixesGiveSafeNames) {
  struct Case {
    std::string prefix;
    std::string name;  // of the first JPEG
  };
  const std::string longAscii(300, 'a');
  std::string longUtf8;
  while (longUtf8.size() < 300) longUtf8 += "\xC3\xA9";  // e acute
  const std::vector<Case> cases = {
      {"Title", "Title000.JPG"},
      {"a/b\\c", "a_b_c000.JPG"},
      {std::string("x\0y", 3), "x_y000.JPG"},
      {"tab\there\n", "tab_here_000.JPG"},
      {"  . name . ", "name000.JPG"},
      {".", "FILE000.JPG"},
      {"..", "FILE000.JPG"},
      {"   ", "FILE000.JPG"},
      {"bad\xFF\xC3utf", "bad__utf000.JPG"},
      {"\xE2\x82", "__000.JPG"},
      {"ok\xF0\x9F\x98\x80", "ok\xF0\x9F\x98\x80" "000.JPG"},
      {"\xC0\xAF", "__000.JPG"},  // an overlong slash
      {"\xED\xA0\x80", "___000.JPG"},  // a surrogate
      {longAscii, std::string(247, 'a') + "000.JPG"},
      {longUtf8, longUtf8.substr(0, 246) + "000.JPG"},
  };
  for (const Case& c : cases) {
    Hits hits;
    hits.Add(100, 5000, 33, 33, c.prefix);
    ListIterator<CRawFileInfo*> it(&hits.list);
    RecordingBuilder builder;
    ASSERT_EQ(CRawFileTreeBuilder().Build(nullptr, &it, &builder, nullptr, nullptr), 1u);
    const char* name = builder.nodes[2]->GetProperties()->GetName();
    EXPECT_EQ(std::string(name), c.name) << c.prefix;
    EXPECT_LE(std::strlen(name), 254u);
  }
}

TEST(RawAnalyserList, MakersHookBuildsTheLists) {
  struct Probe : IRawFileAnalyser {
    explicit Probe(int32_t id) : IRawFileAnalyser(id) {}
    BOOL MatchHeader(const uint8_t*, CRawFileInfo*) override { return 0; }
  };
  nvk::raw::AnalyserMakers makers;
  makers.makeAll = [](std::list<IRawFileAnalyser*>& out) { out.push_back(new Probe(1)); };
  makers.makeForType = [](int id, std::list<IRawFileAnalyser*>& out) {
    if (id != 20) out.push_back(new Probe(id));
  };
  nvk::raw::AnalyserMakers old = nvk::raw::SetAnalyserMakers(makers);
  CRawAnalyserList list;
  list.AddAll();
  EXPECT_EQ(list.GetList().size(), 1u);
  list.Rebuild({20, 33, 47});
  ASSERT_EQ(list.GetList().size(), 2u);
  EXPECT_EQ(list.GetList().front()->GetTypeId(), 33);
  list.Rebuild({});
  EXPECT_TRUE(list.IsEmpty());
  list.AddForTypes(nullptr);
  EXPECT_TRUE(list.IsEmpty());
  nvk::raw::SetAnalyserMakers(old);
}

}  // namespace
