// After a complete scan the searchers, and with them every candidate partition record, are gone.
// Nothing that outlives them may still reach a record: the builders, their evaluations and
// trees, the controller, the driver, the recovery writer and the scan-result save. The searchers
// here free their records for real, so that AddressSanitizer reports any later use; the same
// post-scan operations then run after a scan with fake searchers (accepted and refused
// candidates, two locations) and after real complete scans of a disk holding a lost NTFS volume,
// intact and with a damaged MFT.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "model/nodes/FileNodeTreeIO.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/DirectoryTreeBuilder.h"
#include "model/scan/FileSystemTree.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/RecoveryGraph.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/ScannerRecord.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/BuilderTestSupport.h"
#include "tests/model/MemoryRSData.h"
#include "tests/model/ScanHarness.h"
#include "tests/model/ScanTestSupport.h"
#include "tests/model/TreeGenerator.h"
#include "tests/model/TreeTestSupport.h"

namespace nvk::test {
namespace {

// Addresses of every candidate record a searcher handed out, kept as numbers: after the scan
// they are only compared, never followed.
struct RecordWatch {
  // Freed memory is reused without AddressSanitizer: a later record may get an earlier address.
  std::set<uintptr_t> handedOut;
  size_t recordsMade = 0;
  size_t searchersGone = 0;
};

// ---- fake searchers that own and free their records ----

// What one fake searcher finds: the scan-time root it reports, and per accepted partition a
// folder with one file (whose bytes lie at a known place), an orphan for "LostFiles" and a
// carved file.
struct SearcherShape {
  uint32_t searcherKind;
  uint32_t partitionKind;
  uint32_t fsType;      // of its roots and records
  uint32_t entryKind;   // AddFoundEntry kind
  int64_t rootId;
  const char* dirName;
  const char* fileName;
  uint64_t fileSize;
  int64_t fileCluster;  // one run of fileClusters clusters
  int64_t fileClusters;
  // Candidate records: the accepted one first, then those the evaluation refuses.
  struct Record {
    uint64_t areaStart, totalSectors, startSector;
    uint32_t spc;
    uint64_t points;
  };
  std::vector<Record> records;
};

class OwningSearcher : public ICompleteFileSystemSearchController {
 public:
  OwningSearcher(const SearcherShape& shape, RecordWatch* watch) : shape_(shape), watch_(watch) {
    for (const SearcherShape::Record& r : shape.records) {
      auto p = std::make_unique<FakePartition>(shape.partitionKind);
      p->dwFileSystemType = shape.fsType;
      p->u64AreaStart = r.areaStart;
      p->u64TotalSectors = r.totalSectors;
      p->u64StartSector = r.startSector;
      p->dwSectorsPerCluster = r.spc;
      p->u64Points = r.points;
      p->SetSearchController(this);
      records_.push_back(std::move(p));
      ++watch->recordsMade;
    }
  }
  // The records go with the searcher (unique_ptr), as those of the real searchers do.
  ~OwningSearcher() override { ++watch_->searchersGone; }

  void SetTreeBuilder(IDirecotryTreeBuilder* p) override { builder_ = p; }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override {
    for (auto& r : records_) {
      pOut->push_back(r.get());
      watch_->handedOut.insert(reinterpret_cast<uintptr_t>(r.get()));
    }
  }
  void SetStorageDevice(IStorageDevice*) override {}
  void SetSectorsPerRead(uint32_t) override {}
  void BeginSearch() override {}
  void EndSearch() override {}
  uint32_t AnalyzeSectors(uint64_t first, uint64_t) override {
    if (first != 0) return 0;
    // The scan-time tree: a root and two entries (they are dropped when the partition trees
    // are made).
    CFileSystemNode* root = MakeScanRoot(shape_.fsType, shape_.rootId, "scan root");
    if (builder_->AddRootNode(root) == 0) CFileNode::DeleteNode(root);
    uint32_t error = 0;
    CFileNode* dir = MakeDir(shape_.rootId + 1, shape_.rootId, "seen while scanning");
    if (builder_->AddFoundEntry(dir, shape_.entryKind, &error) == 0) CFileNode::DeleteNode(dir);
    CFileNode* file = MakeFile(shape_.rootId + 2, shape_.rootId + 1, "scan.txt", 10);
    if (builder_->AddFoundEntry(file, shape_.entryKind, &error) == 0) CFileNode::DeleteNode(file);
    return 0;
  }
  void SetRawResultStore(CRawResultStore*) override {}
  void BuildTree(const std::vector<CSearchedPartitionInfo*>& partitions) override {
    for (CSearchedPartitionInfo* p : partitions) {
      CFileNode* root = builder_->GetPartitionRoot(p);
      ASSERT_NE(root, nullptr);
      const int64_t dirId = shape_.rootId + 10;
      Add(MakeDir(dirId, root->GetId(), shape_.dirName), p);
      CFileNode* file = MakeFile(dirId + 1, dirId, shape_.fileName, shape_.fileSize);
      Props(file)->kind = kPropertiesNTFS;
      Props(file)->hasRuns = true;
      Props(file)->runs = {CDataRun{shape_.fileCluster, shape_.fileClusters}};
      Add(file, p);
      Add(MakeFile(dirId + 2, 999999, "orphan.txt", 5), p);  // its parent never turns up
    }
  }
  // Stands in for the carver too: files a carved tree into the partition when the controller asks
  // for the partition's cluster use, as the carver files its hits then.
  CPartitionClusterUse GetClusterUse(CSearchedPartitionInfo* p) override {
    CFileSystemNode* rawRoot = CFileSystemNode::Create();
    rawRoot->SetId(shape_.rootId + 20);
    rawRoot->SetFileSystemType(kFsRAW);
    rawRoot->SetProperties(Raw(NodeSpec{shape_.rootId + 20, -1, "Raw Files", true, false, 0, 0}));
    builder_->AddRawNode(rawRoot, p);
    CFileNode* folder = CFileNode::Create();
    folder->SetId(shape_.rootId + 21);
    folder->SetParentId(shape_.rootId + 20);
    folder->SetProperties(
        Raw(NodeSpec{shape_.rootId + 21, shape_.rootId + 20, "jpg", true, false, 0, 0}));
    builder_->AddRawNode(folder, p);
    CFileNode* carved = CFileNode::Create();
    carved->SetId(shape_.rootId + 22);
    carved->SetParentId(shape_.rootId + 21);
    carved->SetProperties(
        Raw(NodeSpec{shape_.rootId + 22, shape_.rootId + 21, "carved.jpg", false, false, 700, 0}));
    builder_->AddRawNode(carved, p);
    return {};
  }
  BOOL OwnsNode(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
  BOOL LoadFileProperties(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
  void SaveState(IRSData*) override {}
  void LoadState(IRSData*) override {}
  uint32_t GetKind() override { return shape_.searcherKind; }

 private:
  void Add(CFileNode* node, CSearchedPartitionInfo* p) {
    if (builder_->AddEntry(node, p) == 0) CFileNode::DeleteNode(node);
  }
  static FakeProperties* Raw(const NodeSpec& s) {
    FakeProperties* props = MakeProperties(s);
    props->kind = kPropertiesRAW;
    return props;
  }

  SearcherShape shape_;
  RecordWatch* watch_;
  IDirecotryTreeBuilder* builder_ = nullptr;
  std::vector<std::unique_ptr<FakePartition>> records_;
};

// A real searcher behind a wrapper that notes the addresses of the records it hands out.
class WatchingSearcher : public ForwardingSearcher {
 public:
  WatchingSearcher(ICompleteFileSystemSearchController* inner, RecordWatch* watch)
      : ForwardingSearcher(inner), watch_(watch) {}
  // Counted before the base deletes the real searcher; the count is read once the scan is over.
  ~WatchingSearcher() override { ++watch_->searchersGone; }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>* pOut) override {
    const size_t before = pOut->size();
    ForwardingSearcher::GetSearchedPartitions(pOut);
    for (size_t i = before; i < pOut->size(); ++i) watch_->handedOut.insert(reinterpret_cast<uintptr_t>((*pOut)[i]));
  }

 private:
  RecordWatch* watch_;
};

// ---- a scan through the driver, and what may be done with its results afterwards ----

// A file the scan must have found: its path below its partition root, the partition's type and
// geometry, and the SHA-256 of its bytes.
struct ExpectedFile {
  std::string path;
  uint32_t fsType;
  int64_t startSector;
  uint32_t spc;
  std::string sha256;
};

struct PostScan {
  RecoveryGraph graph;
  HarnessBrowser browser;
  CHeadlessProgress strip;
  std::vector<LocationRecord> locations;
  IStorageDevice* device = nullptr;
  RecordWatch watch;
  std::vector<ExpectedFile> expected;
  size_t expectedRoots = 0;
  // Off for damaged disks: whether anything is found then is not known in advance.
  bool strict = true;
  // Paths every partition tree of the fake scan must show besides the expected files.
  std::vector<std::string> alsoShown;
  // The saved trees can be loaded again (properties of the scanners' own kinds).
  bool loadsBack = false;
  TempDir dir;
};

// Scans every location in one complete scan and waits for its reported end.
void ScanEveryLocation(PostScan& s, uint32_t lossReason) {
  s.graph.SetPadForTest(0, 0);
  s.graph.SetDirectoryTree(&s.browser);
  s.graph.SetWindows(&s.strip, nullptr);
  for (LocationRecord& l : s.locations) s.graph.SelectPartition(&l, 0);
  s.graph.dwLossReason = lossReason;
  ASSERT_EQ(s.graph.DoScan(1), 0);
  while (s.strip.GetEndings().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  s.graph.StopWorker();
  ASSERT_EQ(s.strip.GetEndings().size(), 1u);
  ASSERT_EQ(s.strip.GetEndings().front().rc, 0u);
  if (s.strict) {
    ASSERT_FALSE(s.watch.handedOut.empty());
  }
  ASSERT_GT(s.watch.searchersGone, 0u);
}

void Walk(CFileNode* node, const std::string& path, std::map<std::string, CFileNode*>* out) {
  for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    IFileProperties* props = c->GetProperties();
    const char* name = props != nullptr ? props->GetName() : nullptr;
    const std::string p = path + "/" + (name != nullptr ? name : "?");
    (*out)[p] = c;
    Walk(c, p, out);
  }
}

// Every node of every shown root, by root.
std::vector<std::pair<CFileNode*, std::map<std::string, CFileNode*>>> Trees(PostScan& s) {
  std::vector<std::pair<CFileNode*, std::map<std::string, CFileNode*>>> out;
  for (CFileNode* root : s.graph.GetRoots()) {
    std::map<std::string, CFileNode*> nodes;
    Walk(root, "", &nodes);
    out.emplace_back(root, std::move(nodes));
  }
  return out;
}

CCompleteRecoveryController* Controller(PostScan& s) {
  return dynamic_cast<CCompleteRecoveryController*>(s.graph.GetController());
}

struct Operation {
  const char* name;
  std::function<void(PostScan&)> run;
};

// What the screens, the recovery writer and the scan-result save can do with the results of a
// finished complete scan, in an order they may do it, up to releasing the results.
const std::vector<Operation>& PostScanOperations() {
  static const std::vector<Operation> operations = {
      {"the builders keep no record",
       [](PostScan& s) {
         CCompleteRecoveryController* ctl = Controller(s);
         ASSERT_NE(ctl, nullptr);
         ASSERT_EQ(ctl->GetAllTreeBuilders().size(), s.locations.size());
         for (IDirecotryTreeBuilder* b : ctl->GetAllTreeBuilders()) {
           auto* builder = dynamic_cast<CDirectoryTreeBuilder*>(b);
           ASSERT_NE(builder, nullptr);
           EXPECT_TRUE(builder->GetEvaluation().GetRanking().empty());
           std::vector<CSearchedPartitionInfo*> selected;
           builder->GetSelectedPartitions(&selected);
           EXPECT_TRUE(selected.empty());
           if (s.strict) {
             EXPECT_FALSE(builder->GetTrees().empty());
           }
           for (CFileSystemTree* t : builder->GetTrees()) EXPECT_EQ(t->GetPartition(), nullptr);
           if (s.strict) {
             EXPECT_GT(builder->GetFileCount(), 0u);
           }
           EXPECT_EQ(builder->GetMode(), 0u);
           EXPECT_NE(builder->GetFilter(), nullptr);
         }
       }},
      {"no partition root for any former record",
       [](PostScan& s) {
         for (IDirecotryTreeBuilder* b : Controller(s)->GetAllTreeBuilders()) {
           EXPECT_EQ(b->GetPartitionRoot(nullptr), nullptr);
           // The freed records' addresses are only compared with what the builder holds.
           for (uintptr_t address : s.watch.handedOut) {
             EXPECT_EQ(b->GetPartitionRoot(reinterpret_cast<CSearchedPartitionInfo*>(address)), nullptr);
           }
         }
       }},
      {"the roots shown are the driver's roots",
       [](PostScan& s) {
         const std::vector<CFileNode*> roots = s.graph.GetRoots();
         if (s.strict) {
           EXPECT_EQ(roots.size(), s.expectedRoots);
         }
         std::vector<FoundPartition> shown = s.browser.Collect();
         EXPECT_EQ(shown.size(), roots.size());
       }},
      {"a walk of the trees meets every expected file under its partition",
       [](PostScan& s) {
         for (const ExpectedFile& e : s.expected) {
           size_t seen = 0;
           for (auto& [root, nodes] : Trees(s)) {
             auto it = nodes.find(e.path);
             if (it == nodes.end()) continue;
             ++seen;
             EXPECT_EQ(root->GetFileSystemType(), e.fsType) << e.path;
             int64_t start = -1;
             uint32_t spc = 0;
             EXPECT_EQ(it->second->GetFileSystemInfo(&start, &spc), 1) << e.path;
             EXPECT_EQ(start, e.startSector) << e.path;
             EXPECT_EQ(spc, e.spc) << e.path;
           }
           EXPECT_EQ(seen, s.locations.size()) << e.path;
         }
         for (const std::string& path : s.alsoShown) {
           size_t seen = 0;
           for (auto& [root, nodes] : Trees(s)) seen += nodes.count(path);
           EXPECT_EQ(seen, s.expectedRoots) << path;
         }
       }},
      {"file locations come from the partition nodes",
       [](PostScan& s) {
         std::shared_ptr<IRecoveryController> held = s.graph.AcquireController();
         ASSERT_NE(held, nullptr);
         EXPECT_EQ(g_pCurrentRecoveryController, held.get());
         for (auto& [root, nodes] : Trees(s)) {
           int64_t start = -1;
           uint32_t spc = 7;
           EXPECT_EQ(held->GetFileLocation(root, &start, &spc), 0);
           for (auto& [path, node] : nodes) {
             EXPECT_EQ(held->GetFileLocation(node, &start, &spc), 0) << path;
           }
         }
         EXPECT_EQ(held->GetFileLocation(nullptr, nullptr, nullptr), 0);
       }},
      {"the writer recovers every expected file byte-exact",
       [](PostScan& s) {
         size_t n = 0;
         for (const ExpectedFile& e : s.expected) {
           for (auto& [root, nodes] : Trees(s)) {
             auto it = nodes.find(e.path);
             if (it == nodes.end()) continue;
             const std::string target = s.dir / ("recovered" + std::to_string(n++));
             CRecoverJob job;
             ASSERT_EQ(job.RecoverFile(nullptr, s.device, it->second, target.c_str(), 0), 1) << e.path;
             EXPECT_EQ(Sha256File(target), e.sha256) << e.path;
           }
         }
         EXPECT_EQ(n, s.expected.size() * s.locations.size());
       }},
      {"the writer recovers whole trees",
       [](PostScan& s) {
         for (auto& [root, nodes] : Trees(s)) {
           root->SetSelectState(kSelected);
           for (auto& [path, node] : nodes) node->SetSelectState(kSelected);
           CRecoverJob job;
           char made[4096] = {};
           EXPECT_NE(job.RecoverFolder(nullptr, s.device, root, s.dir.path().c_str(), made, sizeof made), 1);
         }
       }},
      {"the scan-result save writes every tree",
       [](PostScan& s) {
         const std::vector<CFileNode*> roots = s.graph.GetRoots();
         const std::list<CFileNode*> list(roots.begin(), roots.end());
         MemoryRSData store;
         EXPECT_TRUE(SaveFileNodeTree(list, &store, nullptr));
         EXPECT_GT(store.Bytes().size(), 16u);
         // Trees of real properties load back node for node (the fakes write no records).
         if (!s.loadsBack) return;
         size_t saved = 0;
         for (CFileNode* root : roots) saved += tree::CountNodes(root);
         MemoryRSData reader = store.Reader();
         std::list<CFileNode*> loaded;
         ASSERT_TRUE(LoadFileNodeTree(&reader, loaded, nullptr));
         size_t count = 0;
         for (CFileNode* root : loaded) count += tree::CountNodes(root);
         EXPECT_EQ(count, saved);
         for (CFileNode* root : loaded) tree::FreeTree(root);
       }},
      {"totals are recounted from the roots",
       [](PostScan& s) {
         s.graph.dwFileCount = 0;
         const uint32_t posts = s.strip.GetStateChangedPosts();
         EXPECT_EQ(s.graph.ComputeTotals(), 1);
         EXPECT_EQ(s.strip.GetStateChangedPosts(), posts + 1);
         EXPECT_GE(s.graph.dwFileCount.load(), s.expected.size() * s.locations.size());
       }},
      {"the driver's other operations",
       [](PostScan& s) {
         EXPECT_EQ(s.graph.GetScanMode(), 1u);
         EXPECT_FALSE(s.graph.IsWorkerRunning());
         EXPECT_EQ(s.graph.Pause(1), 0);
         EXPECT_EQ(s.graph.Pause(0), 0);
         EXPECT_EQ(s.graph.CancelScan(), 0);  // reaches the controller, which has nothing to stop
         EXPECT_EQ(s.graph.StopWorker(), 0);
         EXPECT_NE(s.graph.GetController(), nullptr);
         // Locations and the writer's answer are unchanged by all of it.
         std::shared_ptr<IRecoveryController> held = s.graph.AcquireController();
         for (auto& [root, nodes] : Trees(s)) {
           for (auto& [path, node] : nodes) EXPECT_EQ(held->GetFileLocation(node, nullptr, nullptr), 0) << path;
         }
       }},
      {"a recovery job holding the controller outlives the release",
       [](PostScan& s) {
         std::shared_ptr<IRecoveryController> held = s.graph.AcquireController();
         ASSERT_NE(held, nullptr);
         EXPECT_EQ(s.graph.ReleaseController(1), 0);
         EXPECT_EQ(s.graph.GetController(), nullptr);
         EXPECT_EQ(g_pCurrentRecoveryController, nullptr);
         EXPECT_TRUE(s.graph.GetRoots().empty());
         EXPECT_TRUE(s.browser.Collect().empty());
         // The trees still live in the held controller's builders.
         auto* ctl = dynamic_cast<CCompleteRecoveryController*>(held.get());
         ASSERT_NE(ctl, nullptr);
         for (IDirecotryTreeBuilder* b : ctl->GetAllTreeBuilders()) {
           auto* builder = dynamic_cast<CDirectoryTreeBuilder*>(b);
           for (CFileSystemTree* t : builder->GetTrees()) {
             std::map<std::string, CFileNode*> nodes;
             Walk(t->GetRoot(), "", &nodes);
             for (auto& [path, node] : nodes) EXPECT_EQ(held->GetFileLocation(node, nullptr, nullptr), 0) << path;
           }
         }
         held.reset();  // the last holder destroys the controller, its builders and trees
         EXPECT_EQ(s.graph.ReleaseController(1), 0);
       }},
  };
  return operations;
}

void RunPostScanOperations(PostScan& s) {
  for (const Operation& op : PostScanOperations()) {
    SCOPED_TRACE(op.name);
    op.run(s);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

std::string Sha256Of(const TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return Sha256File(path);
}

// Two locations on one device, each scanned by an NTFS and a FAT searcher. Each searcher has one
// accepted candidate and refused ones: one overlapping the accepted NTFS candidate, one without
// any evidence, one reaching past the device's end. With the multi-partition reason both
// accepted candidates get a tree, in each of the two builders.
TEST(CandidateOwnership, FreedRecordsAreReachedByNothingAfterTheScan) {
  constexpr uint64_t kSectors = 16384;
  const SearcherShape ntfs{kSearcherNTFS, kPartitionNTFS, kFsNTFS, kEntryNTFS, 100, "docs", "ntfs report.txt", 3000, 10, 1,
                           {{100, 2000, 100, 8, 100}, {200, 1000, 200, 8, 40}, {3000, 500, 3000, 8, 0}}};
  const SearcherShape fat{kSearcherFAT, kPartitionFAT, kFsFAT32, kEntryFAT, 500, "photos", "fat photo.dat", 4000, 3, 2,
                          {{4000, 4000, 4100, 4, 80}, {16000, 1000, 16000, 4, 30}}};
  std::vector<uint8_t> bytes(kSectors * 512);
  auto fill = [&bytes](uint64_t sector, uint64_t size, char seed) {
    std::string content(size, '\0');
    for (uint64_t i = 0; i < size; ++i) content[i] = static_cast<char>(seed + (i * 131) % 97);
    std::copy(content.begin(), content.end(), bytes.begin() + static_cast<std::ptrdiff_t>(sector * 512));
    return content;
  };
  const std::string ntfsBytes = fill(100 + 10 * 8, ntfs.fileSize, 'N');
  const std::string fatBytes = fill(4100 + 3 * 4, fat.fileSize, 'F');
  CMemoryStorageDevice device(bytes, 512);

  PostScan s;
  s.device = &device;
  ScanFactories f = ScanFactories::Defaults();
  f.createBuilder = CreateDirectoryTreeBuilder;
  f.Complete(SearcherSlot::kNtfs) = [&s, &ntfs]() -> ICompleteFileSystemSearchController* {
    return new OwningSearcher(ntfs, &s.watch);
  };
  f.Complete(SearcherSlot::kFat) = [&s, &fat]() -> ICompleteFileSystemSearchController* {
    return new OwningSearcher(fat, &s.watch);
  };
  f.Complete(SearcherSlot::kExt2) = [] { return nullptr; };
  f.Complete(SearcherSlot::kExFat) = [] { return nullptr; };
  f.Complete(SearcherSlot::kRaw) = [] { return nullptr; };
  FactoryScope scope(f);
  s.locations.resize(2);
  for (LocationRecord& l : s.locations) {
    l.device = &device;
    l.fileSystemType = kFsNone;
    std::snprintf(l.label, sizeof(l.label), "%s", "Disk");
  }
  s.expected = {{"/docs/ntfs report.txt", kFsNTFS, 100, 8, Sha256Of(s.dir, "n", ntfsBytes)},
                {"/photos/fat photo.dat", kFsFAT32, 4100, 4, Sha256Of(s.dir, "f", fatBytes)}};
  s.expectedRoots = 4;
  s.alsoShown = {"/LostFiles/orphan.txt", "/Raw Files/jpg/carved.jpg"};
  ASSERT_NO_FATAL_FAILURE(ScanEveryLocation(s, 1));
  EXPECT_EQ(s.watch.searchersGone, 4u);
  EXPECT_EQ(s.watch.recordsMade, 10u);
  RunPostScanOperations(s);
}

// A disk whose partition table and volume boot sector are wiped, holding one NTFS volume at
// sector 2048 with a deleted file.
constexpr uint64_t kVolumeStart = 2048;
constexpr uint32_t kClusterSize = 4096;

struct WipedNtfsDisk {
  KitImage volume;
  KitImage disk;
};

WipedNtfsDisk MakeWipedNtfsDisk() {
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  NtfsOptions options;
  options.sizeBytes = 24 * kMiB;
  options.clusterSize = kClusterSize;
  WipedNtfsDisk out;
  out.volume = MakeNtfs(options, Content()
                                     .Dir("/docs")
                                     .File("/docs/keep.txt", std::string(5000, 'k'))
                                     .File("/docs/big.bin", big)
                                     .File("/docs/gone.bin", big.substr(1000, 90000))
                                     .Delete("/docs/gone.bin"));
  DiskOptions d;
  d.sizeBytes = 40 * kMiB;
  d.sfdiskScript = "label: dos\nstart=2048, size=49152, type=7\n";
  d.volumes = {{kVolumeStart, out.volume.path}};
  const KitImage plain = MakeDisk(d);
  out.disk = CachedImage("ownership-wiped-ntfs:" + plain.path, [&plain](const std::string& path, Manifest&) {
    const std::string copy = WritableCopy(plain, path);
    PatchFile(copy, 0, std::string(512, '\0'));
    PatchFile(copy, kVolumeStart * 512, std::string(512, '\0'));
  });
  return out;
}

// Sets up a one-location scan of the device with the program's own searchers, the NTFS one
// watched.
void PrepareRealScan(PostScan& s, IStorageDevice* device, std::unique_ptr<FactoryScope>* scope,
                     SearcherSlot watched = SearcherSlot::kNtfs) {
  s.device = device;
  ScanFactories f = ScanFactories::Defaults();
  ASSERT_TRUE(f.Complete(watched));
  f.Complete(watched) = [&s, real = f.Complete(watched)]() -> ICompleteFileSystemSearchController* {
    ICompleteFileSystemSearchController* inner = real();
    return inner != nullptr ? new WatchingSearcher(inner, &s.watch) : nullptr;
  };
  *scope = std::make_unique<FactoryScope>(f);
  s.locations.resize(1);
  s.locations[0].device = device;
  s.locations[0].fileSystemType = kFsNone;
  std::snprintf(s.locations[0].label, sizeof(s.locations[0].label), "%s", "Disk");
}

// The real complete scan: the NTFS searcher finds the lost volume, its records are freed at the
// end of the scan, and everything done with the results afterwards works from the partition
// nodes.
TEST(CandidateOwnership, RealNtfsScanResultsOutliveTheirSearcher) {
  const WipedNtfsDisk kit = MakeWipedNtfsDisk();
  CDiskDevice device(kit.disk.path);
  ASSERT_TRUE(device.IsOpen());
  PostScan s;
  std::unique_ptr<FactoryScope> scope;
  ASSERT_NO_FATAL_FAILURE(PrepareRealScan(s, &device, &scope));
  for (const auto& list : {kit.volume.manifest.Live(), kit.volume.manifest.Deleted()}) {
    for (const ManifestEntry* e : list) {
      if (!e->directory) {
        s.expected.push_back({e->path, kFsNTFS, static_cast<int64_t>(kVolumeStart), kClusterSize / 512, e->sha256});
      }
    }
  }
  ASSERT_EQ(s.expected.size(), 3u);
  s.expectedRoots = 1;
  s.loadsBack = true;
  ASSERT_NO_FATAL_FAILURE(ScanEveryLocation(s, 0));
  EXPECT_EQ(s.watch.searchersGone, 1u);
  RunPostScanOperations(s);
}

// A lost FAT32 volume (the MBR zeroed): the FAT searcher's records go with it as the NTFS ones do.
TEST(CandidateOwnership, RealFatScanResultsOutliveTheirSearcher) {
  FatOptions options;
  options.fatBits = 32;
  options.sizeBytes = 40 * 1000 * 1000;
  options.sectorsPerCluster = 1;
  const std::string big = std::string(150000, 'b') + std::string(1000, 'e');
  const KitImage volume = MakeFat(options, Content()
                                               .Dir("/Docs")
                                               .File("/Docs/Keep.txt", std::string(5000, 'k'))
                                               .File("/Docs/Big.bin", big)
                                               .File("/Docs/Gone.bin", big.substr(0, 20000))
                                               .Delete("/Docs/Gone.bin"));
  DiskOptions d;
  d.sizeBytes = 48 * kMiB;
  d.sfdiskScript = "label: dos\nstart=2048, size=78125, type=c\n";
  d.volumes = {{kVolumeStart, volume.path}};
  const KitImage plain = MakeDisk(d);
  const KitImage disk = CachedImage("ownership-lost-fat32:" + plain.path, [&plain](const std::string& path, Manifest&) {
    PatchFile(WritableCopy(plain, path), 0, std::string(512, '\0'));
  });
  const std::string dbr = ReadFileBytes(volume.path, 0, 512);
  const auto u = [&dbr](size_t at) { return static_cast<uint64_t>(static_cast<uint8_t>(dbr[at])); };
  const uint64_t origin =
      kVolumeStart + (u(14) | u(15) << 8) + u(16) * (u(36) | u(37) << 8 | u(38) << 16 | u(39) << 24);
  CDiskDevice device(disk.path);
  ASSERT_TRUE(device.IsOpen());
  PostScan s;
  std::unique_ptr<FactoryScope> scope;
  ASSERT_NO_FATAL_FAILURE(PrepareRealScan(s, &device, &scope, SearcherSlot::kFat));
  for (const auto& list : {volume.manifest.Live(), volume.manifest.Deleted()}) {
    for (const ManifestEntry* e : list) {
      if (!e->directory) s.expected.push_back({e->path, kFsFAT32, static_cast<int64_t>(origin), 1, e->sha256});
    }
  }
  ASSERT_EQ(s.expected.size(), 3u);
  s.expectedRoots = 1;
  s.loadsBack = true;
  ASSERT_NO_FATAL_FAILURE(ScanEveryLocation(s, 0));
  EXPECT_EQ(s.watch.searchersGone, 1u);
  RunPostScanOperations(s);
}

// The same disk with bytes of the MFT changed in memory (the kit image stays as it is): the
// candidates and trees the damaged records give are freed and reached just as safely.
TEST(CandidateOwnership, DamagedNtfsScanResultsOutliveTheirSearcher) {
  const WipedNtfsDisk kit = MakeWipedNtfsDisk();
  const std::string boot = ReadFileBytes(kit.volume.path, 0, 512);
  const auto u8 = [&boot](size_t at) { return static_cast<uint64_t>(static_cast<uint8_t>(boot[at])); };
  uint64_t mftCluster = 0;
  for (size_t i = 0; i < 8; ++i) mftCluster |= u8(0x30 + i) << (8 * i);
  const uint64_t mft = kVolumeStart * 512 + mftCluster * kClusterSize;
  const std::string image = ReadFileBytes(kit.disk.path, 0, 40 * kMiB);
  ASSERT_GT(image.size(), mft + 64 * 1024);
  ByteFlipper flipper(29);
  const size_t rounds = FuzzCases(6);
  size_t withTrees = 0;
  for (size_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<uint8_t> bytes(image.begin(), image.end());
    flipper.Flip(std::span<uint8_t>(bytes).subspan(mft, 64 * 1024), 1 + flipper.Below(48));
    CMemoryStorageDevice device(std::move(bytes), 512);
    PostScan s;
    s.strict = false;
    s.loadsBack = true;
    std::unique_ptr<FactoryScope> scope;
    ASSERT_NO_FATAL_FAILURE(PrepareRealScan(s, &device, &scope));
    ASSERT_NO_FATAL_FAILURE(ScanEveryLocation(s, 0));
    withTrees += s.graph.GetRoots().empty() ? 0 : 1;
    RunPostScanOperations(s);
  }
  // The damage leaves enough for most scans to rebuild a tree.
  EXPECT_GT(withTrees, 0u);
}

// An exFAT volume filled through the driver on a disk whose table is gone: the exFAT searcher
// finds it from its boot sectors and directories; its candidates and records are freed with it.
TEST(CandidateOwnership, RealExfatScanResultsOutliveTheirSearcher) {
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  ExfatOptions options;
  options.sizeBytes = 24 * kMiB;
  options.extraArgs = {"-c", "4096"};
  const KitImage volume = MakeExfat(options, Content()
                                                 .Dir("/docs")
                                                 .File("/docs/keep.txt", std::string(5000, 'k'))
                                                 .File("/docs/big.bin", big)
                                                 .File("/docs/gone.bin", big.substr(1000, 90000))
                                                 .File("/docs/last.txt", "l")
                                                 .Delete("/docs/gone.bin"));
  DiskOptions d;
  d.sizeBytes = 40 * kMiB;
  d.volumes = {{kVolumeStart, volume.path}};
  const KitImage disk = MakeDisk(d);
  const std::string boot = ReadFileBytes(volume.path, 0, 512);
  uint32_t heap = 0;
  for (size_t i = 0; i < 4; ++i) heap |= static_cast<uint32_t>(static_cast<uint8_t>(boot[88 + i])) << (8 * i);
  CDiskDevice device(disk.path);
  ASSERT_TRUE(device.IsOpen());
  PostScan s;
  s.device = &device;
  ScanFactories f = ScanFactories::Defaults();
  ASSERT_TRUE(f.Complete(SearcherSlot::kExFat));
  f.Complete(SearcherSlot::kExFat) =
      [&s, real = f.Complete(SearcherSlot::kExFat)]() -> ICompleteFileSystemSearchController* {
    ICompleteFileSystemSearchController* inner = real();
    return inner != nullptr ? new WatchingSearcher(inner, &s.watch) : nullptr;
  };
  FactoryScope scope(f);
  s.locations.resize(1);
  s.locations[0].device = &device;
  s.locations[0].fileSystemType = kFsNone;
  std::snprintf(s.locations[0].label, sizeof(s.locations[0].label), "%s", "Disk");
  for (const ManifestEntry* e : volume.manifest.Live()) {
    if (!e->directory) {
      s.expected.push_back({e->path, kFsEXFAT, static_cast<int64_t>(kVolumeStart + heap), kClusterSize / 512, e->sha256});
    }
  }
  ASSERT_EQ(s.expected.size(), 3u);
  s.expectedRoots = 1;
  s.loadsBack = true;
  ASSERT_NO_FATAL_FAILURE(ScanEveryLocation(s, 0));
  EXPECT_EQ(s.watch.searchersGone, 1u);
  RunPostScanOperations(s);
}

}  // namespace
// The same with the Ext2/3 searcher: an ext2 volume at sector 2048 of a disk whose partition
// table is zeroed, with files deleted by debugfs.
TEST(CandidateOwnership, RealExt2ScanResultsOutliveTheirSearcher) {
  ExtOptions options;
  options.version = 2;
  options.sizeBytes = 16 * kMiB;
  options.blockSize = 1024;
  const KitImage volume = MakeExt(options, StandardExtContent());
  DiskOptions d;
  d.sizeBytes = 24 * kMiB;
  d.sfdiskScript = "label: dos\nstart=2048, size=32768, type=83\n";
  d.volumes = {{kVolumeStart, volume.path}};
  const KitImage plain = MakeDisk(d);
  const KitImage disk = CachedImage("ownership-zeroed-ext2:" + plain.path, [&plain](const std::string& path, Manifest&) {
    PatchFile(WritableCopy(plain, path), 0, std::string(512, '\0'));
  });
  CDiskDevice device(disk.path);
  ASSERT_TRUE(device.IsOpen());
  PostScan s;
  s.device = &device;
  ScanFactories f = ScanFactories::Defaults();
  ASSERT_TRUE(f.Complete(SearcherSlot::kExt2));
  f.Complete(SearcherSlot::kExt2) =
      [&s, real = f.Complete(SearcherSlot::kExt2)]() -> ICompleteFileSystemSearchController* {
    ICompleteFileSystemSearchController* inner = real();
    return inner != nullptr ? new WatchingSearcher(inner, &s.watch) : nullptr;
  };
  FactoryScope scope(f);
  s.locations.resize(1);
  s.locations[0].device = &device;
  s.locations[0].fileSystemType = kFsNone;
  std::snprintf(s.locations[0].label, sizeof(s.locations[0].label), "%s", "Disk");
  for (const ManifestEntry* e : volume.manifest.Live()) {
    if (!e->directory) s.expected.push_back({e->path, kFsEXT2, static_cast<int64_t>(kVolumeStart), 2, e->sha256});
  }
  ASSERT_GE(s.expected.size(), 5u);
  s.expectedRoots = 1;
  s.loadsBack = true;
  ASSERT_NO_FATAL_FAILURE(ScanEveryLocation(s, 0));
  EXPECT_EQ(s.watch.searchersGone, 1u);
  RunPostScanOperations(s);
}

}  // namespace nvk::test
