// Result-tree loads that run into memory limits: a small crafted file that asks for millions of
// nodes is refused by its stored length, and a load that runs out of memory half-way leaves the
// caller's list of roots as it was. The run-list loader lets memory failures through instead of
// taking them for a file without runs.
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileNodeTreeIO.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/RawFileInfo.h"
#include "model/store/RSFile.h"
#include "model/store/StreamIO.h"
#include "raw/RAWFileProperties.h"
#include "storage/AllocMemory.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/MemoryRSData.h"

// Under AddressSanitizer an allocation above 64 MiB fails (as our allocator's exception) instead
// of ending the program: a loader that let a file drive its memory would fail here, and must fail
// cleanly.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=64:allocator_may_return_null=1"; }

using namespace nvk::test;

namespace {

std::string AsString(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// A carved file "a": the smallest record a tree holds, tag included.
std::string ChildRecord() {
  CFileNode* n = CreateFileNode();
  IFileProperties* p = CreateRAWFileProperties();
  p->SetName("a");
  n->SetProperties(p);
  const std::string bytes = AsString(SavedBytes([&](IRSData* d) {
    WriteNodeTag(kNodeTagFile, d);
    n->Save(d);
    WriteFilePropertiesRecord(n->GetProperties(), d);
  }));
  CFileNode::DeleteNode(n);
  return bytes;
}

std::string RootRecord() {
  CFileSystemNode* root = CreateFileSystemNode();
  root->SetFileSystemType(kFsNone);
  const std::string bytes = AsString(SavedBytes([&](IRSData* d) {
    WriteNodeTag(kNodeTagFileSystem, d);
    root->Save(d);
    WriteFilePropertiesRecord(nullptr, d);
  }));
  CFileNode::DeleteNode(root);
  return bytes;
}

// One tree whose root holds `children` identical files, written through the compressing store.
void WriteFlatTree(const std::string& path, uint32_t children) {
  CRSDataEx w(CRSData::kModeWrite);
  ASSERT_TRUE(w.Open(path.c_str(), true));
  ASSERT_TRUE(w.SetHeaderValue(1));
  ASSERT_TRUE(w.BeginBlock(&kRSNodeTreeTag));
  nvk::rs::Write<uint32_t>(&w, 1);
  const std::string root = RootRecord();
  w.Write(root.data(), static_cast<uint32_t>(root.size()));
  const std::string child = ChildRecord();
  std::string batch;
  for (int i = 0; i < 4096; ++i) batch += child;
  for (uint32_t done = 0; done < children; done += 4096) {
    const uint32_t n = std::min<uint32_t>(4096, children - done);
    w.Write(batch.data(), static_cast<uint32_t>(n * child.size()));
  }
  WriteNodeTag(kNodeTagEnd, &w);
  ASSERT_TRUE(w.EndBlock());
  ASSERT_TRUE(w.Close());
}

size_t CountChildren(CFileNode* n) {
  size_t count = 0;
  for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) ++count;
  return count;
}

void FreeRoots(std::list<CFileNode*>& roots) {
  for (CFileNode* r : roots) {
    std::vector<CFileNode*> all{r};
    for (size_t i = 0; i < all.size(); ++i)
      for (CFileNode* c = all[i]->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) all.push_back(c);
    for (auto it = all.rbegin(); it != all.rend(); ++it) CFileNode::DeleteNode(*it);
  }
  roots.clear();
}

// A stream that runs out of memory at its n-th read.
class MemoryFailingAt : public MemoryRSData {
 public:
  MemoryFailingAt(std::vector<uint8_t> bytes, int failingRead) : MemoryRSData(std::move(bytes)), m_left(failingRead) {}
  bool Read(void* buffer, uint32_t count) override {
    if (--m_left == 0) throw AllocFailedException(size_t{1} << 30);
    return MemoryRSData::Read(buffer, count);
  }

 private:
  int m_left;
};

}  // namespace

TEST(HostileTreeMemory, MillionsOfNodesInASmallFileAreRefusedAndTheListStays) {
  TempDir dir;
  const std::string path = dir / "hostile.rsf";
  const uint32_t children = 3000000;
  WriteFlatTree(path, children);
  const uintmax_t fileBytes = std::filesystem::file_size(path);
  // The crafted records compress to well under a byte each.
  EXPECT_LT(fileBytes, children);

  std::list<CFileNode*> roots;
  CFileSystemNode* earlier = CreateFileSystemNode();
  roots.push_back(earlier);
  CRSDataEx r(CRSData::kModeRead);
  ASSERT_TRUE(r.Open(path.c_str(), false));
  uint32_t code = UINT32_MAX;
  try {
    LoadFileNodeTree(&r, roots, nullptr);
  } catch (IRSException& e) {
    code = e.GetCode();
  }
  EXPECT_EQ(code, RSE_DATA_ENDED);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots.front(), earlier);
  FreeRoots(roots);
}

TEST(HostileTreeMemory, CarvedResultsStayWellInsideTheStoredLengthBound) {
  // Carved files are the most alike records a scan makes (a numbered name, a start and a size):
  // even they take several stored bytes per node, so the bound never refuses a real result.
  TempDir dir;
  const std::string path = dir / "carved.rsf";
  CFileSystemNode* root = CreateFileSystemNode();
  root->SetFileSystemType(kFsNone);
  const int kFiles = 20000;
  for (int i = 0; i < kFiles; ++i) {
    CRawFileInfo hit;
    hit.SetStart(2048 + static_cast<uint64_t>(i) * 40);
    hit.SetSize(20000 + static_cast<uint64_t>(i % 7) * 512);
    auto* p = static_cast<CRAWFileProperties*>(CreateRAWFileProperties());
    p->SetFromHit(&hit);
    p->SetRawFileName(("FILE" + std::to_string(i) + ".jpg").c_str());
    CFileNode* n = CreateFileNode();
    n->SetProperties(p);
    root->AddChild(n);
  }
  std::list<CFileNode*> saved{root};
  {
    CRSDataEx w(CRSData::kModeWrite);
    ASSERT_TRUE(w.Open(path.c_str(), true));
    ASSERT_TRUE(w.SetHeaderValue(1));
    ASSERT_TRUE(SaveFileNodeTree(saved, &w, nullptr));
    ASSERT_TRUE(w.Close());
  }
  const uintmax_t fileBytes = std::filesystem::file_size(path);
  EXPECT_GE(fileBytes / (kFiles + 1), uintmax_t{3} * kMinStoredBytesPerNode) << fileBytes;
  std::list<CFileNode*> loaded;
  CRSDataEx r(CRSData::kModeRead);
  ASSERT_TRUE(r.Open(path.c_str(), false));
  ASSERT_TRUE(LoadFileNodeTree(&r, loaded, nullptr));
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(CountChildren(loaded.front()), size_t{kFiles});
  FreeRoots(loaded);
  FreeRoots(saved);
}

TEST(HostileTreeMemory, RunningOutOfMemoryHalfWayLeavesTheListAsItWas) {
  // A tree of 200 files in memory; the load runs out of memory at every tenth read in turn.
  std::string plain = AsString(SavedBytes([](IRSData* d) { nvk::rs::Write<uint32_t>(d, 1); }));
  plain += RootRecord();
  const std::string child = ChildRecord();
  for (int i = 0; i < 200; ++i) plain += child;
  plain += AsString(SavedBytes([](IRSData* d) { WriteNodeTag(kNodeTagEnd, d); }));
  const std::vector<uint8_t> bytes(plain.begin(), plain.end());
  {
    MemoryRSData whole(bytes);
    std::list<CFileNode*> all;
    ASSERT_TRUE(LoadFileNodeTree(&whole, all, nullptr));
    EXPECT_EQ(CountChildren(all.front()), 200u);
    FreeRoots(all);
  }
  int ranOutCount = 0;
  for (int failAt = 1; failAt < 2000; failAt += 10) {
    SCOPED_TRACE(failAt);
    MemoryFailingAt store(bytes, failAt);
    std::list<CFileNode*> roots;
    CFileSystemNode* earlier = CreateFileSystemNode();
    roots.push_back(earlier);
    bool ranOut = false;
    try {
      EXPECT_TRUE(LoadFileNodeTree(&store, roots, nullptr));
    } catch (const std::bad_alloc&) {
      ranOut = true;
    }
    if (ranOut) {
      ++ranOutCount;
      ASSERT_EQ(roots.size(), 1u);
      EXPECT_EQ(roots.front(), earlier);
    } else {
      EXPECT_EQ(roots.size(), 2u);
    }
    FreeRoots(roots);
  }
  EXPECT_GT(ranOutCount, 50);
}

TEST(HostileTreeMemory, PackedRunsPassMemoryFailuresOnAndTakeStoreFailuresAsNoRuns) {
  const std::vector<uint8_t> stored = SavedBytes([](IRSData* d) {
    CPackedDataRuns* packed = CPackedDataRuns::FromBytes(reinterpret_cast<const uint8_t*>("\x11\x05\x10\x00"), 4, 0);
    packed->Save(d);
    delete packed;
  });
  {
    MemoryRSData whole(stored);
    std::unique_ptr<CPackedDataRuns> runs(CPackedDataRuns::Load(&whole));
    ASSERT_NE(runs, nullptr);
    EXPECT_EQ(runs->GetMappingPairsSize(), 4u);
  }
  {
    MemoryRSData cut(std::vector<uint8_t>(stored.begin(), stored.end() - 1));
    EXPECT_EQ(CPackedDataRuns::Load(&cut), nullptr);  // the store's own failure: no runs
  }
  for (int failAt : {1, 2, 3}) {
    MemoryFailingAt store(stored, failAt);
    EXPECT_THROW(CPackedDataRuns::Load(&store), std::bad_alloc) << failAt;
  }
}
