// Result trees saved into a scan-result file and loaded back: the block's framing and order,
// progress and cancellation, all-or-nothing loading, and damaged or crafted files.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "model/filter/FileTypeFilter.h"
#include "model/filter/RecoveryFilter.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileNodeTreeIO.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/Callbacks.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanInterfaces.h"
#include "model/store/RSFile.h"
#include "model/store/StreamIO.h"
#include "ntfs/NTFSFileProperties.h"
#include "storage/DiskDevice.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/MemoryRSData.h"
#include "tests/model/RsfTesting.h"
#include "tests/model/ScanSinks.h"
#include "tests/model/TreeGenerator.h"

using namespace nvk::test;
using namespace nvk::test::rsf;
using nvk::test::tree::CountNodes;
using nvk::test::tree::FreeTree;
using nvk::test::tree::Generator;

// Under AddressSanitizer no single allocation may pass 64 MiB: a loader that sized memory from a
// lying field would abort here.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=64:allocator_may_return_null=0"; }

namespace {

class RecordingCallback : public IDIRBuildCallback {
 public:
  void SetTotal(int32_t) override {}
  int32_t Step() override { return 0; }
  int32_t SetPos(int32_t pos) override {
    positions.push_back(pos);
    return (cancelAtPos != 0 && pos >= cancelAtPos) ? -1 : 0;
  }
  int32_t Finish() override { return 0; }
  int32_t QueryCancel() override { return (cancelAfterQueries >= 0 && ++queries > cancelAfterQueries) ? -1 : 0; }

  std::vector<int32_t> positions;
  int32_t cancelAtPos = 0;
  int cancelAfterQueries = -1;
  int queries = 0;
};

struct Roots {
  std::list<CFileNode*> list;
  ~Roots() {
    for (CFileNode* r : list) FreeTree(r);
  }
};

int64_t CodeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (IRSException& e) {
    return e.GetCode();
  }
  return -1;
}

bool SaveTrees(const std::string& path, const std::list<CFileNode*>& roots, IDIRBuildCallback* cb = nullptr) {
  CRSDataEx w(CRSData::kModeWrite);
  EXPECT_TRUE(w.Open(path.c_str(), true));
  EXPECT_TRUE(w.SetHeaderValue(1));
  return SaveFileNodeTree(roots, &w, cb);
}

bool LoadTrees(const std::string& path, std::list<CFileNode*>& roots, IDIRBuildCallback* cb = nullptr) {
  CRSDataEx r(CRSData::kModeRead);
  if (!r.Open(path.c_str(), false)) return false;
  return LoadFileNodeTree(&r, roots, cb);
}

std::string Rec(const std::function<void(IRSData*)>& save) {
  const std::vector<uint8_t> b = SavedBytes(save);
  return std::string(b.begin(), b.end());
}

// What a node contributes to the block: its record and its properties record.
std::string NodeBytes(CFileNode* n) {
  return Rec([&](IRSData* d) {
    n->Save(d);
    WriteFilePropertiesRecord(n->GetProperties(), d);
  });
}

// The runs as the recovery writer sees them.
std::vector<std::pair<int64_t, int64_t>> RunsOf(IFileProperties* p) {
  std::vector<std::pair<int64_t, int64_t>> out;
  std::unique_ptr<IDataRunList> runs(p->GetDataRunList());
  if (!runs) return out;
  for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) out.emplace_back(r->start, r->length);
  return out;
}

// The NTFS fields that only the recovery uses: where the record lies, the packed runs as the
// record held them, the extension records.
void ExpectSameNtfsFields(IFileProperties* a, IFileProperties* b) {
  auto* x = static_cast<CNTFSFileProperties*>(a);
  auto* y = static_cast<CNTFSFileProperties*>(b);
  EXPECT_EQ(x->GetRecordPosition(), y->GetRecordPosition());
  const std::unique_ptr<CPackedDataRuns> rx = x->CopyPackedRuns();
  const std::unique_ptr<CPackedDataRuns> ry = y->CopyPackedRuns();
  ASSERT_EQ(rx == nullptr, ry == nullptr);
  if (rx != nullptr) {
    EXPECT_EQ(rx->GetResidentSize(), ry->GetResidentSize());
    ASSERT_EQ(rx->GetMappingPairsSize(), ry->GetMappingPairsSize());
    if (rx->GetMappingPairsSize() != 0) {
      EXPECT_EQ(0, std::memcmp(rx->GetMappingPairs(), ry->GetMappingPairs(), rx->GetMappingPairsSize()));
    }
  }
  const NTFSExtensionRecordList* ex = x->GetExtensionRecords();
  const NTFSExtensionRecordList* ey = y->GetExtensionRecords();
  const size_t nx = ex ? ex->size() : 0, ny = ey ? ey->size() : 0;
  ASSERT_EQ(nx, ny);
  for (size_t i = 0; i < nx; ++i) {
    EXPECT_EQ((*ex)[i].sector, (*ey)[i].sector);
    EXPECT_EQ((*ex)[i].recordNumber, (*ey)[i].recordNumber);
  }
}

// Node by node in breadth-first order: kind of node, the saved records (names, sizes,
// attributes, times, states, runs, labels), statistics, child order. Plain nodes come back with
// the defaults.
void ExpectSameTrees(CFileNode* a, CFileNode* b) {
  std::deque<std::pair<CFileNode*, CFileNode*>> queue{{a, b}};
  size_t compared = 0;
  while (!queue.empty()) {
    auto [x, y] = queue.front();
    queue.pop_front();
    ++compared;
    ASSERT_EQ(x->IsFileSystemNode(), y->IsFileSystemNode()) << compared;
    ASSERT_EQ(NodeBytes(x), NodeBytes(y)) << "node " << compared;
    IFileProperties* px = x->GetProperties();
    IFileProperties* py = y->GetProperties();
    ASSERT_EQ(px == nullptr, py == nullptr);
    if (px != nullptr) {
      EXPECT_EQ(px->GetKind(), py->GetKind());
      EXPECT_EQ(std::string(px->GetName() ? px->GetName() : ""), std::string(py->GetName() ? py->GetName() : ""));
      EXPECT_EQ(px->GetSize(), py->GetSize());
      EXPECT_EQ(px->GetAttributes(), py->GetAttributes());
      EXPECT_EQ(px->GetState(), py->GetState());
      FILETIME tx = 0, ty = 1;
      px->GetWriteTime(&tx);
      py->GetWriteTime(&ty);
      EXPECT_EQ(tx, ty);
      px->GetCreationTime(&tx);
      py->GetCreationTime(&ty);
      EXPECT_EQ(tx, ty);
      EXPECT_EQ(RunsOf(px), RunsOf(py)) << "runs of node " << compared;
      if (px->GetKind() == kPropertiesNTFS && py->GetKind() == kPropertiesNTFS) ExpectSameNtfsFields(px, py);
    }
    if (x->IsFileSystemNode()) {
      auto* fx = static_cast<CFileSystemNode*>(x);
      auto* fy = static_cast<CFileSystemNode*>(y);
      EXPECT_EQ(std::string(fx->GetVolumeLabel() ? fx->GetVolumeLabel() : ""), std::string(fy->GetVolumeLabel() ? fy->GetVolumeLabel() : ""));
      CFileSystemStats sx, sy;
      fx->GetStats(&sx);
      fy->GetStats(&sy);
      EXPECT_EQ(0, std::memcmp(&sx, &sy, sizeof(sx))) << "statistics of node " << compared;
    } else {
      EXPECT_EQ(-1, y->GetId());
      EXPECT_EQ(0, y->GetUserValue());
    }
    CFileNode* cx = x->GetFirstChild();
    CFileNode* cy = y->GetFirstChild();
    // Only directories have their children saved.
    const bool dir = px != nullptr && (px->GetAttributes() & kAttrDirectory);
    if (!dir) {
      EXPECT_EQ(nullptr, cy);
      continue;
    }
    for (; cx != nullptr && cy != nullptr; cx = cx->GetNextSibling(), cy = cy->GetNextSibling()) {
      EXPECT_EQ(y, cy->GetParent());
      queue.emplace_back(cx, cy);
    }
    ASSERT_EQ(cx == nullptr, cy == nullptr) << "child count differs at node " << compared;
  }
}

// The plain bytes of the node-tree block, read by the independent reader.
std::string BlockPlainBytes(const std::string& file, const std::string& outDir) {
  const ReaderResult rr = RunReader(file, outDir);
  for (const ReaderBlock& b : rr.blocks) {
    if (b.tag == "D208F26C-078C-4E34-9D71-D91F535F7B57") return b.plain;
  }
  ADD_FAILURE() << "no node-tree block";
  return "";
}

IFileProperties* FatProps(const char* name, bool directory, uint64_t size = 0) {
  auto* p = static_cast<CFATFileProperties*>(CreateFATFileProperties());
  p->SetName(name);
  p->SetSize(size);
  p->SetAttributes(directory ? kAttrDirectory : kAttrArchive);
  return p;
}

CFileNode* FatNode(CFileNode* parent, const char* name, bool directory, uint64_t size = 0) {
  CFileNode* n = CreateFileNode();
  n->SetProperties(FatProps(name, directory, size));
  // AddChild puts the node first: callers add in reverse to get the wanted order.
  if (parent != nullptr) parent->AddChild(n);
  return n;
}

CFileSystemNode* FatRoot(const char* label) {
  CFileSystemNode* root = CreateFileSystemNode();
  root->SetFileSystemType(kFsFAT32);
  root->SetFileSystemInfo(2048, 8);
  root->SetVolumeLabel(label);
  root->SetProperties(CreateFolderProperties(kFsFAT32, "FAT32"));
  return root;
}

}  // namespace

// One root holding two files and a folder with one file, as the block's plain bytes.
TEST(FileNodeTreeIO, GoldenBytesOfOneRoot) {
  TempDir dir;
  Roots roots;
  CFileSystemNode* root = FatRoot("DATA");
  CFileNode* sub = FatNode(root, "SUB", true);  // children in list order: A.TXT, B.TXT, SUB
  CFileNode* b = FatNode(root, "B.TXT", false, 20);
  CFileNode* a = FatNode(root, "A.TXT", false, 10);
  CFileNode* c = FatNode(sub, "C.TXT", false, 30);
  roots.list.push_back(root);
  const std::string path = dir / "one.rsf";
  ASSERT_TRUE(SaveTrees(path, roots.list));

  const std::string expected = U32(1) + U32(1) + NodeBytes(root) +
                               U32(0) + NodeBytes(sub) + U32(0) + NodeBytes(b) + U32(0) + NodeBytes(a) + U32(0xFFFFFFFF) +
                               U32(0) + NodeBytes(c) + U32(0xFFFFFFFF);
  // A plain node's record is empty: its properties record follows the tag at once.
  EXPECT_EQ(U32(kPropertiesFAT), NodeBytes(a).substr(0, 4));
  EXPECT_EQ(expected, BlockPlainBytes(path, dir / "out"));

  Roots loaded;
  ASSERT_TRUE(LoadTrees(path, loaded.list));
  ASSERT_EQ(1u, loaded.list.size());
  ExpectSameTrees(root, loaded.list.front());
}

// Shapes of small trees: sibling order, empty folders, roots without children, nested
// partition nodes, several roots.
TEST(FileNodeTreeIO, SmallShapes) {
  TempDir dir;
  {
    // A, B, C written C, B, A and read back A, B, C.
    Roots roots;
    CFileSystemNode* root = FatRoot("ORDER");
    for (const char* n : {"C", "B", "A"}) FatNode(root, n, false);
    roots.list.push_back(root);
    const std::string path = dir / "order.rsf";
    ASSERT_TRUE(SaveTrees(path, roots.list));
    const std::string plain = BlockPlainBytes(path, dir / "o1");
    // Each FAT record starts with its u16 name length and the name.
    const auto at = [&](char c) { return plain.find(std::string("\x01\x00", 2) + c); };
    EXPECT_LT(at('C'), at('B'));
    EXPECT_LT(at('B'), at('A'));
    EXPECT_NE(std::string::npos, at('A'));
    Roots loaded;
    ASSERT_TRUE(LoadTrees(path, loaded.list));
    std::string order;
    for (CFileNode* n = loaded.list.front()->GetFirstChild(); n; n = n->GetNextSibling()) order += n->GetProperties()->GetName();
    EXPECT_EQ("ABC", order);
  }
  {
    // A root without children and an empty folder: just their end marks.
    Roots roots;
    CFileSystemNode* bare = FatRoot("BARE");
    CFileSystemNode* withEmpty = FatRoot("EMPTYDIR");
    CFileNode* empty = FatNode(withEmpty, "EMPTY", true);
    roots.list = {bare, withEmpty};
    const std::string path = dir / "empty.rsf";
    ASSERT_TRUE(SaveTrees(path, roots.list));
    const std::string expected = U32(2) + U32(1) + NodeBytes(bare) + U32(0xFFFFFFFF) +
                                 U32(1) + NodeBytes(withEmpty) + U32(0) + NodeBytes(empty) + U32(0xFFFFFFFF) + U32(0xFFFFFFFF);
    EXPECT_EQ(expected, BlockPlainBytes(path, dir / "o2"));
    Roots loaded;
    ASSERT_TRUE(LoadTrees(path, loaded.list));
    ASSERT_EQ(2u, loaded.list.size());
    ExpectSameTrees(bare, loaded.list.front());
    ExpectSameTrees(withEmpty, loaded.list.back());
  }
}

TEST(FileNodeTreeIO, RootCountLimits) {
  TempDir dir;
  {
    Roots seven;
    for (int i = 0; i < 7; ++i) seven.list.push_back(FatRoot("R"));
    EXPECT_FALSE(SaveTrees(dir / "seven.rsf", seven.list));
    Roots six;
    for (int i = 0; i < 6; ++i) six.list.push_back(FatRoot("R"));
    EXPECT_TRUE(SaveTrees(dir / "six.rsf", six.list));
    Roots loaded;
    ASSERT_TRUE(LoadTrees(dir / "six.rsf", loaded.list));
    EXPECT_EQ(6u, loaded.list.size());
  }
  // An empty list writes nothing: the file has no node-tree block.
  const std::string none = dir / "none.rsf";
  EXPECT_FALSE(SaveTrees(none, {}));
  EXPECT_EQ(132u, std::filesystem::file_size(none));
  Roots out;
  EXPECT_EQ(7, CodeOf([&] { LoadTrees(none, out.list); }));
  // Counts of 0 and below read no tree.
  for (uint32_t count : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    WriteAll(none, FileWithValue1() + BlockBytes(kRSNodeTreeTag, PlainPiece(U32(count))));
    EXPECT_TRUE(LoadTrees(none, out.list)) << count;
    EXPECT_TRUE(out.list.empty());
  }
}

// Progress: 41 to 45 for the first five folders, then the share done, below 90, rising.
TEST(FileNodeTreeIO, ProgressAndCancellation) {
  TempDir dir;
  Roots roots;
  CFileSystemNode* root = FatRoot("P");
  // Forty folders in a row under the root, each with a file.
  for (int i = 0; i < 40; ++i) FatNode(FatNode(root, ("D" + std::to_string(i)).c_str(), true), "F", false);
  roots.list.push_back(root);
  const std::string path = dir / "p.rsf";
  RecordingCallback saving;
  ASSERT_TRUE(SaveTrees(path, roots.list, &saving));
  // Folders taken: the root (40 queued behind it), then the forty folders one by one.
  std::vector<int32_t> expected = {41, 42, 43, 44, 45};
  uint32_t pos = 45;
  for (uint32_t count = 6; count <= 41; ++count) {
    const uint32_t next = 40 + count * 50 / (count + (41 - count) + 1);
    if (next > pos) expected.push_back(static_cast<int32_t>(pos = next));
  }
  EXPECT_EQ(expected, saving.positions);
  EXPECT_LT(saving.positions.back(), 90);
  RecordingCallback loading;
  Roots loaded;
  ASSERT_TRUE(LoadTrees(path, loaded.list, &loading));
  EXPECT_EQ(expected, loading.positions);

  struct Case {
    const char* name;
    bool save;
    int32_t cancelAtPos;
    int cancelAfterQueries;
    int64_t code;
  } const cases[] = {
      {"save, position answer", true, 43, -1, 0},
      {"save, cancel query", true, 0, 10, 0},
      {"load, position answer", false, 60, -1, 0},
      {"load, cancel query", false, 0, 10, 1},
      {"load, cancel at the first query", false, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingCallback cb;
    cb.cancelAtPos = c.cancelAtPos;
    cb.cancelAfterQueries = c.cancelAfterQueries;
    if (c.save) {
      EXPECT_EQ(c.code, CodeOf([&] { SaveTrees(dir / "cancelled.rsf", roots.list, &cb); }));
    } else {
      Roots partial;
      EXPECT_EQ(c.code, CodeOf([&] { LoadTrees(path, partial.list, &cb); }));
      EXPECT_TRUE(partial.list.empty());
    }
  }
}

// Damage the loader must not read out of step: unknown kinds and tags end the load with 5, a
// root tag other than 1 gives false. All-or-nothing: the roots list is as before.
TEST(FileNodeTreeIO, CraftedBlocks) {
  TempDir dir;
  CFileSystemNode* proto = FatRoot("X");
  const std::string root = NodeBytes(proto);
  FreeTree(proto);
  CFileNode* file = FatNode(nullptr, "F", false, 5);
  const std::string fileRec = NodeBytes(file);
  FreeTree(file);
  const std::string end = U32(0xFFFFFFFF);
  struct Case {
    const char* name;
    std::string plain;
    int64_t code;   // -1: no exception
    bool result;    // when no exception
    size_t roots;   // roots in the list afterwards
  } const cases[] = {
      {"one good tree", U32(1) + U32(1) + root + U32(0) + fileRec + end, -1, true, 1},
      {"root tag 0", U32(1) + U32(0) + root + end, -1, false, 0},
      // A load that fails half-way leaves the caller's list as it was.
      {"second root tag 2", U32(2) + U32(1) + root + end + U32(2) + root + end, -1, false, 0},
      {"unknown child tag", U32(1) + U32(1) + root + U32(7) + fileRec + end, 5, false, 0},
      {"unknown properties kind", U32(1) + U32(1) + root + U32(0) + U32(9) + fileRec.substr(4) + end, 5, false, 0},
      {"no-properties child is dropped", U32(1) + U32(1) + root + U32(0) + U32(0xFFFFFFFF) + end, -1, true, 1},
      {"missing end mark", U32(1) + U32(1) + root + U32(0) + fileRec, 5, false, 0},
      {"second tree cut", U32(2) + U32(1) + root + end + U32(1) + root.substr(0, 10), 5, false, 0},
      {"count larger than the trees", U32(1000000) + U32(1) + root + end, 5, false, 0},
      {"label length 41", U32(1) + U32(1) + root.substr(0, 56) + U32(41) + std::string(41, 'L') + root.substr(60) + end, 5, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "c.rsf";
    std::string stored;
    for (size_t at = 0; at < c.plain.size(); at += 4096) stored += PlainPiece(c.plain.substr(at, 4096));
    WriteAll(path, FileWithValue1() + BlockBytes(kRSNodeTreeTag, stored));
    Roots roots;
    CFileNode* earlier = FatRoot("EARLIER");
    roots.list.push_back(earlier);
    bool result = false;
    EXPECT_EQ(c.code, CodeOf([&] { result = LoadTrees(path, roots.list); }));
    if (c.code < 0) {
      EXPECT_EQ(c.result, result);
    }
    ASSERT_FALSE(roots.list.empty());
    EXPECT_EQ(earlier, roots.list.front());  // what the caller had stays
    EXPECT_EQ(c.roots, roots.list.size() - 1);
  }
}

// A tree beyond the node limit is refused; one at the limit loads.
TEST(FileNodeTreeIO, NodeLimit) {
  TempDir dir;
  Generator gen(5);
  Roots roots;
  roots.list.push_back(gen.Tree(kFsFAT32, 3000));
  const size_t nodes = CountNodes(roots.list.front());
  const std::string path = dir / "limit.rsf";
  ASSERT_TRUE(SaveTrees(path, roots.list));
  for (const auto& [limit, code] : std::vector<std::pair<uint32_t, int64_t>>{{uint32_t(nodes), -1}, {uint32_t(nodes - 1), 5}}) {
    CRSDataEx r(CRSData::kModeRead);
    ASSERT_TRUE(r.Open(path.c_str(), false));
    Roots loaded;
    EXPECT_EQ(code, CodeOf([&] { LoadFileNodeTreeWithLimit(&r, loaded.list, nullptr, limit); })) << limit;
    EXPECT_EQ(code < 0 ? 1u : 0u, loaded.list.size());
  }
}

// More than 100,000 nodes over roots of every properties kind (FAT, NTFS, Ext2/3, carved files,
// exFAT).
TEST(FileNodeTreeIO, LargeRoundTripWithEveryKind) {
  TempDir dir;
  Generator gen(2026);
  Roots roots;
  size_t total = 0;
  for (uint32_t type : {kFsFAT32, kFsEXT3, kFsRAW, kFsEXFAT, kFsNTFS, kFsEXT2}) {
    CFileSystemNode* root = gen.Tree(type, type == kFsFAT32 ? 60000 : 10000);
    root->RecountStats();
    roots.list.push_back(root);
    total += CountNodes(root);
  }
  ASSERT_GT(total, 100000u);
  const std::string path = dir / "large.rsf";
  ASSERT_TRUE(SaveTrees(path, roots.list));
  Roots loaded;
  ASSERT_TRUE(LoadTrees(path, loaded.list));
  ASSERT_EQ(roots.list.size(), loaded.list.size());
  for (auto a = roots.list.begin(), b = loaded.list.begin(); a != roots.list.end(); ++a, ++b) {
    ExpectSameTrees(*a, *b);
    // The statistics a loaded tree computes for itself match the saved ones.
    auto* fb = static_cast<CFileSystemNode*>(*b);
    CFileSystemStats before, after;
    fb->GetStats(&before);
    fb->RecountStats();
    fb->GetStats(&after);
    EXPECT_EQ(0, std::memcmp(&before, &after, sizeof(before)));
  }
}

// NTFS properties with what the generator leaves out: extension records, several packed runs
// with a sparse one, a resident size, no runs at all, an empty name. The loaded values are
// checked against the values set, not only against a second save.
TEST(FileNodeTreeIO, NtfsRecordsWithExtensionsAndSparseRuns) {
  struct Case {
    const char* name;
    std::vector<uint8_t> pairs;  // with the terminator; empty: no packed runs
    uint16_t residentSize;
    std::vector<NTFSExtensionRecordEntry> extensions;
    std::vector<std::pair<int64_t, int64_t>> runs;
  };
  const std::vector<Case> cases = {
      // 3 clusters at 0x20, a 2-cluster hole, 0x1234 clusters at 0x20 + 0x100.
      {"fragmented.bin", {0x11, 0x03, 0x20, 0x01, 0x02, 0x22, 0x34, 0x12, 0x00, 0x01, 0x00}, 0,
       {{0x9000, 70}, {0x123456789A, 0xFFFFFFFFFFFF}}, {{0x20, 3}, {-1, 2}, {0x120, 0x1234}}},
      {"resident.txt", {}, 0, {}, {}},
      {"", {0x11, 0x01, 0x05, 0x00}, 700, {{1, 2}}, {{5, 1}}},
  };
  TempDir dir;
  Roots roots;
  CFileSystemNode* root = CreateFileSystemNode();
  root->SetFileSystemType(kFsNTFS);
  root->SetFileSystemInfo(63, 8);
  root->SetVolumeLabel("NTFSVOL");
  root->SetProperties(CreateFolderProperties(kFsNTFS, "NTFS"));
  roots.list.push_back(root);
  for (auto c = cases.rbegin(); c != cases.rend(); ++c) {
    CNTFSFileInfo info;
    info.nameLength = static_cast<uint16_t>(std::strlen(c->name));
    info.name.reset(new char[info.nameLength + 1]);
    std::memcpy(info.name.get(), c->name, info.nameLength + 1);
    info.size = 0x1234 * 4096ull;
    info.attributes = kAttrArchive | kAttrSparse;
    info.creationTime = 0x01D7000000000001ull;
    info.writeTime = 0x01D7000000000002ull;
    info.accessTime = 0x01D7000000000003ull;
    info.state = 1;
    info.recordPosition = 0x40000ull + 1024 * info.nameLength;
    if (!c->pairs.empty()) {
      info.packedRuns.reset(CPackedDataRuns::FromBytes(c->pairs.data(), static_cast<uint32_t>(c->pairs.size()), c->residentSize));
    }
    auto* p = new CNTFSFileProperties();
    p->CopyFileInfo(&info);
    if (!c->extensions.empty()) p->SetExtensionRecords(std::make_unique<NTFSExtensionRecordList>(c->extensions));
    CFileNode* n = CreateFileNode();
    n->SetProperties(p);
    root->AddChild(n);
  }
  const std::string path = dir / "ntfs.rsf";
  ASSERT_TRUE(SaveTrees(path, roots.list));
  Roots loaded;
  ASSERT_TRUE(LoadTrees(path, loaded.list));
  ASSERT_EQ(1u, loaded.list.size());
  ExpectSameTrees(root, loaded.list.front());
  CFileNode* n = loaded.list.front()->GetFirstChild();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(nullptr, n);
    auto* p = static_cast<CNTFSFileProperties*>(n->GetProperties());
    ASSERT_EQ(kPropertiesNTFS, p->GetKind());
    EXPECT_EQ(std::string(c.name), std::string(p->GetName() ? p->GetName() : ""));
    EXPECT_EQ(std::strlen(c.name), p->GetNameLength());
    EXPECT_EQ(0x1234 * 4096ull, p->GetSize());
    EXPECT_EQ(kAttrArchive | kAttrSparse, p->GetAttributes());
    FILETIME t = 0;
    p->GetCreationTime(&t);
    EXPECT_EQ(0x01D7000000000001ull, t);
    p->GetWriteTime(&t);
    EXPECT_EQ(0x01D7000000000002ull, t);
    p->GetAccessTime(&t);
    EXPECT_EQ(0x01D7000000000003ull, t);
    EXPECT_EQ(1, p->GetState());
    EXPECT_EQ(0x40000ull + 1024 * std::strlen(c.name), p->GetRecordPosition());
    const std::unique_ptr<CPackedDataRuns> packed = p->CopyPackedRuns();
    if (c.pairs.empty()) {
      EXPECT_EQ(nullptr, packed);
    } else {
      ASSERT_NE(nullptr, packed);
      EXPECT_EQ(c.residentSize, packed->GetResidentSize());
      EXPECT_EQ(c.pairs,
                std::vector<uint8_t>(packed->GetMappingPairs(),
                                     packed->GetMappingPairs() + packed->GetMappingPairsSize()));
    }
    EXPECT_EQ(c.runs, RunsOf(p));
    const NTFSExtensionRecordList* ext = p->GetExtensionRecords();
    ASSERT_EQ(c.extensions.size(), ext ? ext->size() : 0u);
    for (size_t i = 0; i < c.extensions.size(); ++i) {
      EXPECT_EQ(c.extensions[i].sector, (*ext)[i].sector);
      EXPECT_EQ(c.extensions[i].recordNumber, (*ext)[i].recordNumber);
    }
    n = n->GetNextSibling();
  }
  EXPECT_EQ(nullptr, n);
}

namespace {

// The deleted-file scan of a volume through its controller, which owns the tree it shows.
struct DeletedScan {
  IRecoveryController* controller = nullptr;
  RootsTree tree;
  ~DeletedScan() {
    if (controller != nullptr) controller->Release();
  }
};

void RunScan(IStorageDevice* device, uint32_t fsType, DeletedScan* scan) {
  static CRecoveryFilter* filter = [] {
    auto* f = new CRecoveryFilter();
    f->SetFlag(127);
    return f;
  }();
  scan->controller = CreateRecoveryController(0);
  ASSERT_NE(nullptr, scan->controller);
  ASSERT_EQ(1u, scan->controller->Init(filter));
  scan->controller->SetPartition(fsType, "scan");
  QuietProgress progress;
  ASSERT_EQ(0u, scan->controller->Run(device, &progress, &scan->tree, "scan", 0));
  ASSERT_EQ(1u, scan->tree.roots.size());
}

void SelectAll(CFileNode* node) {
  node->SetSelectState(kSelected);
  for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) SelectAll(c);
}

// Recovers everything below the root into a fresh folder; the sha256 of every file written, by
// its path below the folder the job made.
std::map<std::string, std::string> RecoverAll(IStorageDevice* device, CFileNode* root, const std::string& target) {
  std::map<std::string, std::string> out;
  CRecoverJob job;
  char made[4096] = {};
  EXPECT_EQ(0, job.RecoverFolder(nullptr, device, root, target.c_str(), made, sizeof made));
  const std::filesystem::path base(made);
  if (!std::filesystem::exists(base)) {
    ADD_FAILURE() << "nothing made under " << target;
    return out;
  }
  for (const auto& f : std::filesystem::recursive_directory_iterator(base)) {
    if (f.is_regular_file()) out["/" + f.path().lexically_relative(base).string()] = Sha256File(f.path().string());
  }
  return out;
}

// The scan's tree saved with the real store and loaded back: the same tree node by node, and the
// same files recovered from it as from the scan's own tree, every deleted file of the manifest
// among them with its sha256. The paths are the ones the scan shows (`shown` maps a manifest
// path to it).
void ExpectScanSurvivesSaveAndLoad(IStorageDevice* device, DeletedScan* scan, const Manifest& manifest,
                                   const std::function<std::string(const ManifestEntry&)>& shown) {
  TempDir dir;
  CFileNode* original = scan->tree.roots.front();
  SelectAll(original);
  const std::string path = dir / "scan.rsf";
  ASSERT_TRUE(SaveTrees(path, {scan->tree.roots.begin(), scan->tree.roots.end()}));
  Roots loaded;
  ASSERT_TRUE(LoadTrees(path, loaded.list));
  ASSERT_EQ(1u, loaded.list.size());
  ASSERT_GT(CountNodes(original), 3u);
  ExpectSameTrees(original, loaded.list.front());

  const auto before = RecoverAll(device, original, dir / "from-scan");
  // The loaded tree on its own: the scan and its controller are gone, as when a saved file is
  // opened later.
  scan->controller->Release();
  scan->controller = nullptr;
  // Selections are the user's, not the scan's: the file does not keep them.
  SelectAll(loaded.list.front());
  const auto after = RecoverAll(device, loaded.list.front(), dir / "from-file");
  EXPECT_EQ(before, after);
  size_t checked = 0;
  for (const ManifestEntry* e : manifest.Deleted()) {
    if (e->directory || e->size == 0 || e->Is("overwritten")) continue;
    const std::string p = shown(*e);
    auto found = after.find(p);
    if (found == after.end()) {
      ADD_FAILURE() << "not recovered from the loaded tree: " << p;
      continue;
    }
    EXPECT_EQ(e->sha256, found->second) << p;
    ++checked;
  }
  EXPECT_GT(checked, 2u);
}

}  // namespace

class SavedNtfsScan : public ::testing::TestWithParam<NtfsKitCase> {};

TEST_P(SavedNtfsScan, LoadsAsScannedAndRecoversTheDeletedFiles) {
  const KitImage kit = NtfsKitImage(GetParam());
  CDiskDevice disk(kit.path);
  ASSERT_TRUE(disk.IsOpen());
  DeletedScan scan;
  ASSERT_NO_FATAL_FAILURE(RunScan(&disk, kFsNTFS, &scan));
  ExpectScanSurvivesSaveAndLoad(&disk, &scan, kit.manifest, [](const ManifestEntry& e) { return e.path; });
}

INSTANTIATE_TEST_SUITE_P(Kit, SavedNtfsScan, ::testing::Values(NtfsKitCase::Cluster512, NtfsKitCase::Sector4096),
                         [](const auto& info) { return std::string(NtfsKitCaseName(info.param)); });

class SavedFatScan : public ::testing::TestWithParam<FatKitCase> {
 protected:
  static void SetUpTestSuite() { setenv("TZ", "UTC", 1); }
};

TEST_P(SavedFatScan, LoadsAsScannedAndRecoversTheDeletedFiles) {
  const FatOptions o = FatKitOptions(GetParam());
  const KitImage kit = FatKitImage(GetParam());
  CDiskDevice disk(kit.path, o.sectorSize);
  ASSERT_TRUE(disk.IsOpen());
  DeletedScan scan;
  ASSERT_NO_FATAL_FAILURE(RunScan(&disk, o.fatBits == 12 ? kFsFAT12 : o.fatBits == 16 ? kFsFAT16 : kFsFAT32, &scan));
  ExpectScanSurvivesSaveAndLoad(&disk, &scan, kit.manifest,
                                [&](const ManifestEntry& e) { return nvk::test::fat::ShownPath(kit.manifest, e.path); });
}

INSTANTIATE_TEST_SUITE_P(Kit, SavedFatScan,
                         ::testing::Values(FatKitCase::Fat12, FatKitCase::Fat16Sector4K, FatKitCase::Fat32),
                         [](const auto& info) { return std::string(FatKitCaseName(info.param)); });

// Deleted with debugfs kill_file, which keeps the records: the files show at their paths.
class SavedExt2Scan : public ::testing::TestWithParam<ExtKitCase> {};

TEST_P(SavedExt2Scan, LoadsAsScannedAndRecoversTheDeletedFiles) {
  ExtOptions o = ExtKitOptions(GetParam());
  o.deletion = ExtOptions::Deletion::KillFile;
  const KitImage kit = MakeExt(o, StandardExtContent());
  CDiskDevice disk(kit.path);
  ASSERT_TRUE(disk.IsOpen());
  DeletedScan scan;
  ASSERT_NO_FATAL_FAILURE(RunScan(&disk, o.version == 3 ? kFsEXT3 : kFsEXT2, &scan));
  ExpectScanSurvivesSaveAndLoad(&disk, &scan, kit.manifest, [](const ManifestEntry& e) { return e.path; });
}

INSTANTIATE_TEST_SUITE_P(Kit, SavedExt2Scan, ::testing::Values(ExtKitCase::Ext2, ExtKitCase::Ext3),
                         [](const auto& info) { return std::string(ExtKitCaseName(info.param)); });

// Damaged copies of saved trees: each loads or throws CRSException with the list left empty;
// ASan and UBSan (with a cap on single allocations) watch the rest.
TEST(FileNodeTreeIO, TruncatedFlippedAndReorderedFiles) {
  TempDir dir;
  Generator gen(77);
  Roots small;
  small.list.push_back(gen.Tree(kFsFAT16, 60));
  small.list.push_back(gen.Tree(kFsEXFAT, 40));
  small.list.push_back(gen.Tree(kFsNTFS, 40));
  const std::string smallPath = dir / "small.rsf";
  ASSERT_TRUE(SaveTrees(smallPath, small.list));
  // A second block in the file, so that reordering and repeating have something to move.
  {
    CRSDataEx w(CRSData::kModeWrite);
    ASSERT_TRUE(w.Open(smallPath.c_str(), false));
    w.BeginBlock(&kRSDeviceListTag);
    w.Write("\x05\x00\x00\x00/dev/", 9);
    w.EndBlock();
  }
  Roots large;
  large.list.push_back(gen.Tree(kFsEXT2, 20000));
  const std::string largePath = dir / "large.rsf";
  ASSERT_TRUE(SaveTrees(largePath, large.list));

  const std::string bad = dir / "bad.rsf";
  size_t loadedOk = 0, refused = 0;
  auto attempt = [&](const std::string& bytes) {
    WriteAll(bad, bytes);
    Roots roots;
    try {
      if (LoadTrees(bad, roots.list)) ++loadedOk;
    } catch (IRSException&) {
      ++refused;
      EXPECT_TRUE(roots.list.empty());
    }
  };
  ByteFlipper flipper(78);
  const std::string smallBytes = ReadAll(smallPath);
  for (size_t cut = 0; cut < smallBytes.size(); ++cut) attempt(smallBytes.substr(0, cut));
  attempt(smallBytes);
  const std::string largeBytes = ReadAll(largePath);
  for (size_t i = 0; i < FuzzCases(40); ++i) attempt(largeBytes.substr(0, flipper.TruncatedLength(largeBytes.size())));
  for (size_t round = 0; round < FuzzCases(600); ++round) {
    std::string b = (round % 5 == 0) ? largeBytes : smallBytes;
    std::span<uint8_t> span(reinterpret_cast<uint8_t*>(b.data()), b.size());
    switch (round % 4) {
      case 0: flipper.Flip(span, 1); break;
      case 1: flipper.Flip(span, 2 + flipper.Below(6)); break;
      case 2: flipper.FlipBits(span, 1); break;
      default: flipper.PlantEdgeValue(span); break;
    }
    attempt(b);
  }
  // Blocks repeated and reordered.
  const uint32_t firstLen = *reinterpret_cast<const uint32_t*>(smallBytes.data() + 132 + 32);
  const std::string head = smallBytes.substr(0, 132);
  const std::string tree = smallBytes.substr(132, 36 + firstLen), other = smallBytes.substr(132 + 36 + firstLen);
  for (const std::string& b : {head + other + tree, head + tree + tree, head + other + other + tree + other}) {
    Roots roots;
    WriteAll(bad, b);
    ASSERT_TRUE(LoadTrees(bad, roots.list));
    ASSERT_EQ(3u, roots.list.size());
    ExpectSameTrees(small.list.front(), roots.list.front());
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(loadedOk, 0u);
}
