// The complete scan over image files read as disks, with searchers and a tree builder that
// record every call: exact chunks, call order, progress records, error codes and file locations.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "model/filter/FileTypeFilter.h"
#include "model/scan/DirectoryTreeBuilder.h"
#include "model/scan/FileSystemTree.h"
#include "model/scan/ScanOptions.h"
#include "storage/CacheDevice.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/ScanRawScope.h"
#include "tests/model/ScanTestSupport.h"
#include "tests/model/TreeTestSupport.h"

namespace nvk::test {
namespace {

using Rec = ScriptedProgress::Rec;

// The inner block closes the stream, so an empty file exists before resize_file extends it. The
// added bytes read as zeros.
std::string MakeImage(const TempDir& dir, const std::string& name, uint64_t bytes) {
  const std::string path = dir / name;
  { std::ofstream(path, std::ios::binary); }
  std::filesystem::resize_file(path, bytes);
  return path;
}

// The order matters: the expected logs are built by walking this array, so it must match the order
// in which the controller creates and calls its searchers.
const char* const kNames[] = {"NTFS", "FAT", "EXT2", "EXFAT", "RAW"};

// One image and what its scan must produce. n is the number of sectors in a full chunk, and chunks
// holds pairs of first sector and sector count.
struct WalkCase {
  const char* name;
  uint64_t sectors;
  uint32_t sectorSize;
  uint32_t n;
  std::vector<std::pair<uint64_t, uint64_t>> chunks;
  std::vector<Rec> records;
};

// A chunk is 4 MiB: 8192 sectors of 512 bytes or 1024 of 4096. The image of 16384 sectors divides
// evenly into two chunks, and one sector more adds a third chunk of length 1. The second number of
// the {0, x, 0} record is the chunk count plus one, so 3 for two chunks and 4 for three.
TEST(CompleteScan, ImagesAreWalkedInFourMebibyteChunksWithExactCallsAndRecords) {
  const std::vector<WalkCase> cases = {
      {"16384 sectors", 16384, 512, 8192, {{0, 8192}, {8192, 8192}},
       {{2, 1, 0}, {0, 3, 0}, {2, 3, 0}, {2, 3, 1}, {3, 7, 100}, {4, 1, 1}}},
      {"16385 sectors", 16385, 512, 8192, {{0, 8192}, {8192, 8192}, {16384, 1}},
       {{2, 1, 0}, {0, 4, 0}, {2, 4, 0}, {2, 4, 1}, {2, 4, 2}, {3, 7, 100}, {4, 1, 1}}},
      {"4096-byte sectors", 2049, 4096, 1024, {{0, 1024}, {1024, 1024}, {2048, 1}},
       {{2, 1, 0}, {0, 4, 0}, {2, 4, 0}, {2, 4, 1}, {2, 4, 2}, {3, 7, 100}, {4, 1, 1}}},
  };
  TempDir dir;
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScanRawScope raw(1);
    RecordingScanParts parts;
    // Every chunk must already be the cache's current block when a searcher sees it.
    std::vector<std::string> blockErrors;
    // The hook runs as a searcher is made and installs the check that later runs inside
    // AnalyzeSectors. Failures are collected as chunk starts and asserted after the run.
    parts.onSearcher = [&blockErrors, n = c.n](RecordingSearcher* s) {
      s->onAnalyze = [s, &blockErrors, n](uint64_t first, uint64_t) {
        // Searchers must be given the caching device, not the raw disk, so a failed cast counts as
        // an error too. The block index is the chunk number: first sector 16384 with n = 8192 must
        // be block 2.
        auto* cache = dynamic_cast<CStorageDeviceWithCache*>(s->device);
        if (cache == nullptr || cache->GetCurBlockIndex() != static_cast<int64_t>(first / n) ||
            cache->GetCurBlockData() == nullptr) {
          blockErrors.push_back(std::to_string(first));
        }
      };
    };
    ScanFactories f = parts.Factories();
    FactoryScope scope(f);
    const std::string path = MakeImage(dir, std::string("disk") + std::to_string(c.sectors) + ".img",
                                       c.sectors * c.sectorSize);
    CDiskDevice disk(path, c.sectorSize);
    ASSERT_TRUE(disk.IsOpen());
    // The disk derives its sector count from the file length, so a mismatch here would make the
    // chunk expectations below meaningless.
    ASSERT_EQ(disk.GetTotalSectors(), c.sectors);
    ScriptedProgress progress;
    NullTree tree;
    CRecoveryFilter filter;
    auto* ctl = new CCompleteRecoveryController();
    ASSERT_EQ(ctl->Init(&filter), 1);
    ctl->SetPartition(8, "Disk (*:)");
    // The location argument is null here, and the builder's expected Init line carries the name
    // given to SetPartition.
    EXPECT_EQ(ctl->Run(&disk, &progress, &tree, nullptr, 2), 0u);
    EXPECT_EQ(progress.Records(), c.records);
    EXPECT_TRUE(blockErrors.empty());

    // The expected log is assembled phase by phase. The builder is initialised and has its sink
    // before the first searcher is created.
    std::vector<std::string> want = {"builder0:Init(Disk (*:),1,2)", "builder0:SetSink"};
    for (const char* s : kNames) {
      want.push_back(std::string("create:") + s);
      if (std::string(s) == "EXT2") want.push_back("EXT2:SetProgress");
    }
    // Setup is grouped by searcher: one gets its five calls in this order before the next one is
    // touched. "(N)" stands for the case's chunk size and is replaced below.
    for (const char* s : kNames) {
      for (const char* call : {"SetStorageDevice", "SetSectorsPerRead(N)", "SetTreeBuilder", "BeginSearch",
                               "SetRawResultStore"}) {
        std::string line = std::string(s) + ":" + call;
        if (line.find("(N)") != std::string::npos) line.replace(line.find("(N)"), 3, "(" + std::to_string(c.n) + ")");
        want.push_back(line);
      }
    }
    // Chunks are the outer loop: the five searchers see one chunk before the walk moves to the
    // next, so a single cached block serves them all.
    for (const auto& [first, count] : c.chunks) {
      for (const char* s : kNames) {
        want.push_back(std::string(s) + ":Analyze(" + std::to_string(first) + "," + std::to_string(count) + ")");
      }
    }
    // The search ends on all searchers before the first one is asked for its partitions.
    for (const char* s : kNames) want.push_back(std::string(s) + ":EndSearch");
    for (const char* s : kNames) want.push_back(std::string(s) + ":GetSearchedPartitions");
    want.insert(want.end(), {"builder0:FinishSearch", "builder0:GetSelectedPartitions", "rawTree",
                             "builder0:FinishBuild"});
    // The searchers go after FinishBuild, because building trees may still call into them and use
    // the partition records they own.
    for (const char* s : kNames) want.push_back(std::string(s) + ":deleted");
    // The whole log is compared in order, so an extra, missing or swapped call fails the test.
    EXPECT_EQ(parts.log.Lines(), want);
    // The builder and its trees stay with the controller.
    EXPECT_EQ(parts.log.Count("builder0:Destroy"), 0u);
    ctl->Release();
    EXPECT_EQ(parts.log.Count("builder0:Destroy"), 1u);
  }
}

// ChunkCount and ChunkLength take the index of the last sector, not the number of sectors. That
// way a device of 2^64 sectors can still be expressed, where its count would not fit in 64 bits.
TEST(CompleteScan, ChunkPlanStaysInSixtyFourBits) {
  EXPECT_EQ(ScanChunkPlan::SectorsPerChunk(512), 8192u);
  EXPECT_EQ(ScanChunkPlan::SectorsPerChunk(0), 8192u);
  // 4194304 / 520 is 8065.9, rounded down: 8066 sectors would need 4194320 bytes, 16 more than 4
  // MiB.
  EXPECT_EQ(ScanChunkPlan::SectorsPerChunk(520), 8065u);  // whole sectors within 4 MiB
  EXPECT_EQ(ScanChunkPlan::SectorsPerChunk(4096), 1024u);
  EXPECT_EQ(ScanChunkPlan::SectorsPerChunk(8u << 20), 8192u);  // a sector above 4 MiB
  const uint64_t last = UINT64_MAX;
  // The count is last / 8192 + 1, here (2^51 - 1) + 1 = 2^51. Adding 1 to last before dividing
  // would wrap to 0.
  const uint64_t chunks = ScanChunkPlan::ChunkCount(last, 8192);
  EXPECT_EQ(chunks, (uint64_t{1} << 51));
  EXPECT_EQ(ScanChunkPlan::ChunkLength(last, 8192, chunks - 1), 8192u);
  EXPECT_EQ(ScanChunkPlan::ChunkLength(last, 8192, 0), 8192u);
  // With the last index one lower there are 2^64 - 1 sectors, so the final chunk is one sector
  // short of full.
  EXPECT_EQ(ScanChunkPlan::ChunkLength(last - 1, 8192, chunks - 1), 8191u);
  // A last index of 0 means one sector, hence one chunk of length 1. An empty device cannot be
  // expressed here and has to be handled before the plan is used.
  EXPECT_EQ(ScanChunkPlan::ChunkCount(0, 8192), 1u);
  EXPECT_EQ(ScanChunkPlan::ChunkLength(0, 8192, 0), 1u);
  // Index 8066 * 3 - 1 is the final sector of exactly three chunks, so no fourth chunk may appear.
  EXPECT_EQ(ScanChunkPlan::ChunkCount(8066 * 3 - 1, 8066), 3u);
}

// One scan over a memory device of `chunks` whole chunks, shaped by the case.
struct EdgeRun {
  RecordingScanParts parts;
  ScriptedProgress progress;
  NullTree tree;
  CRecoveryFilter filter;
  std::unique_ptr<CMemoryStorageDevice> device;
  // Null while the case's setup runs and assigned just before Init. Hooks that need it must
  // capture the EdgeRun and read this field when they fire.
  CCompleteRecoveryController* ctl = nullptr;
  uint32_t rc = 0;
  // The destructor body runs before the members are destroyed, so the controller is released while
  // the device, progress, tree, filter and recorded parts still exist.
  ~EdgeRun() {
    if (ctl != nullptr) ctl->Release();
  }
};

// setup runs before the factories are taken and the controller is made, so it can change hooks and
// the device; it may be null. check runs after Run, while the controller is still alive.
struct EdgeCase {
  const char* name;
  uint64_t sectors;
  uint32_t scanRaw;
  std::function<void(EdgeRun&)> setup;
  std::function<void(EdgeRun&)> check;
};

// Matches the piece anywhere in a line, so a piece without a searcher name adds up the calls of
// all searchers.
size_t CountWith(const std::vector<std::string>& lines, const std::string& piece) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.find(piece) != std::string::npos ? 1 : 0;
  return n;
}

TEST(CompleteScan, EdgeCases) {
  constexpr uint64_t kTenChunks = 10 * 8192;
  const std::vector<EdgeCase> cases = {
      {"empty device", 0, 1, nullptr,
       [](EdgeRun& r) {
         EXPECT_EQ(r.rc, kCompleteEmptyDevice);
         // An empty device still sends the closing {4, 1, 1} record. The refusals below, with no
         // searcher or no builder, return after the opening record alone.
         EXPECT_EQ(r.progress.Records(), (std::vector<Rec>{{2, 1, 0}, {4, 1, 1}}));
         EXPECT_EQ(CountWith(r.parts.log.Lines(), "Analyze"), 0u);
         EXPECT_EQ(CountWith(r.parts.log.Lines(), "EndSearch"), 0u);
         EXPECT_EQ(r.parts.log.Count("builder0:FinishBuild"), 0u);
         EXPECT_EQ(r.parts.rawTrees, 0);
       }},
      {"carving off runs four searchers", 8192, 0, nullptr,
       [](EdgeRun& r) {
         EXPECT_EQ(r.rc, 0u);
         EXPECT_EQ(r.parts.log.With("create:"),
                   (std::vector<std::string>{"create:NTFS", "create:FAT", "create:EXT2", "create:EXFAT"}));
         // One chunk seen by four searchers gives four lines.
         EXPECT_EQ(CountWith(r.parts.log.Lines(), "Analyze(0,8192)"), 4u);
       }},
      {"no searcher can be made", 8192, 1, [](EdgeRun& r) { r.parts.noSearchers = true; },
       [](EdgeRun& r) {
         EXPECT_EQ(r.rc, kCompleteNoSearcher);
         EXPECT_EQ(r.progress.Records(), (std::vector<Rec>{{2, 1, 0}}));
       }},
      {"builder refuses Init", 8192, 1,
       [](EdgeRun& r) { r.parts.onBuilder = [](RecordingBuilder* b) { b->initResult = 0; }; },
       [](EdgeRun& r) {
         EXPECT_EQ(r.rc, kCompleteBuilderRefused);
         // The builder is asked first, so its refusal leaves no searcher to clean up.
         EXPECT_EQ(r.parts.log.With("create:").size(), 0u);
         EXPECT_EQ(r.progress.Records(), (std::vector<Rec>{{2, 1, 0}}));
       }},
      {"stop during chunk 5 still builds trees", kTenChunks, 1,
       [](EdgeRun& r) { r.progress.onWait = [](int call) { return call == 5 ? 0 : 1; }; },
       [](EdgeRun& r) {
         // A stop is a normal end: the wait hook returns 0 on its fifth call, the walk ends after
         // five of ten chunks, and what was found so far is still built into trees with return
         // code 0.
         EXPECT_EQ(r.rc, 0u);
         EXPECT_EQ(CountWith(r.parts.log.Lines(), "NTFS:Analyze"), 5u);
         // The 5 here counts the searchers, one EndSearch each, whereas the 5 above counts the
         // chunks NTFS analysed.
         EXPECT_EQ(CountWith(r.parts.log.Lines(), "EndSearch"), 5u);
         EXPECT_EQ(r.parts.log.Count("builder0:FinishBuild"), 1u);
         const auto recs = r.progress.Records();
         ASSERT_GE(recs.size(), 2u);
         EXPECT_EQ(recs[recs.size() - 2], (Rec{3, 7, 100}));
         EXPECT_EQ(recs.back(), (Rec{4, 1, 1}));
       }},
      {"cancel during chunk 5 builds nothing", kTenChunks, 1,
       [](EdgeRun& r) {
         // The hook keeps returning 1, so it is Cancel that ends the walk and not the wait result.
         // r.ctl is still null when this lambda is made and is read during Run.
         r.progress.onWait = [&r](int call) {
           if (call == 5) r.ctl->Cancel();
           return 1;
         };
       },
       [](EdgeRun& r) {
         EXPECT_EQ(r.rc, 0u);
         EXPECT_EQ(CountWith(r.parts.log.Lines(), "NTFS:Analyze"), 5u);
         // Unlike a stop, a cancel skips EndSearch and all tree building, but the closing record
         // is still sent.
         EXPECT_EQ(CountWith(r.parts.log.Lines(), "EndSearch"), 0u);
         EXPECT_EQ(r.parts.log.Count("builder0:FinishBuild"), 0u);
         EXPECT_EQ(r.parts.rawTrees, 0);
         EXPECT_EQ(r.progress.Records().back(), (Rec{4, 1, 1}));
       }},
      {"accepted partitions reach their searchers", 8192, 1,
       [](EdgeRun& r) {
         // FAT, Ext2 (searcher code 3), RAW (searcher code 2), a kind without searcher, a null.
         r.parts.onSearcher = [&r](RecordingSearcher* s) {
           // All partitions are reported by the NTFS searcher, so the BuildTree lines below prove
           // that a partition goes to the searcher matching its kind and not to the one that found
           // it.
           if (s->GetKind() != kSearcherNTFS) return;
           // Partition kinds and searcher codes number Ext2 and RAW differently: Ext2 is kind 2
           // but code 3, RAW is kind 3 but code 2. Using a kind directly as a code would swap the
           // two.
           for (uint32_t kind : {uint32_t{kPartitionFAT}, uint32_t{kPartitionExt2}, uint32_t{kPartitionRAW}, 7u}) s->AddPartition(kind);
         };
       },
       [](EdgeRun& r) {
         EXPECT_EQ(r.rc, 0u);
         // With accepted partitions the separate carved tree is not built. The case after this one
         // shows the opposite.
         EXPECT_EQ(r.parts.rawTrees, 0);
         EXPECT_EQ(r.parts.log.With("builder0:AddCandidate"),
                   (std::vector<std::string>{"builder0:AddCandidate(1)", "builder0:AddCandidate(2)",
                                             "builder0:AddCandidate(3)", "builder0:AddCandidate(7)"}));
         // Keeps just the tree building calls, in their logged order.
         std::vector<std::string> tail;
         for (const std::string& l : r.parts.log.Lines()) {
           if (l.find("BuildTree") != std::string::npos ||
               l.find("AddLostFiles") != std::string::npos ||
               l.find("GetClusterUse") != std::string::npos) {
             tail.push_back(l);
           }
         }
         // Each partition is finished, tree then lost files then cluster use, before the next
         // begins. Kind 7 and the null entry leave no line at all.
         EXPECT_EQ(tail, (std::vector<std::string>{
                             "FAT:BuildTree(1)", "builder0:AddLostFiles(1)", "FAT:GetClusterUse",
                             "EXT2:BuildTree(1)", "builder0:AddLostFiles(2)", "EXT2:GetClusterUse",
                             "RAW:BuildTree(1)", "builder0:AddLostFiles(3)", "RAW:GetClusterUse"}));
       }},
      {"no accepted partition leaves only the carved tree", 8192, 1, nullptr,
       [](EdgeRun& r) {
         EXPECT_EQ(r.parts.rawTrees, 1);
         EXPECT_EQ(CountWith(r.parts.log.Lines(), "BuildTree"), 0u);
       }},
      {"failing reads do not stop the walk", 3 * 8192, 1,
       [](EdgeRun& r) { r.device->SetFailingSectors({8192, 8193, 9000, 16383}); },
       [](EdgeRun& r) {
         EXPECT_EQ(r.rc, 0u);
         EXPECT_EQ(CountWith(r.parts.log.Lines(), "NTFS:Analyze"), 3u);
         EXPECT_EQ(r.progress.Records().back(), (Rec{4, 1, 1}));
       }},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScanRawScope raw(c.scanRaw);
    EdgeRun r;
    r.device = std::make_unique<CMemoryStorageDevice>(std::vector<uint8_t>(c.sectors * 512), 512);
    if (c.setup) c.setup(r);
    // The builder accepts what the NTFS searcher reports, with a null entry among them.
    auto userSearcher = r.parts.onSearcher;
    // Wraps the case's own hook and runs it first, because the partitions it adds are what gets
    // accepted here. builders[0] already exists, since the builder is created before the
    // searchers. Cases that add no partitions get no null entry either, so their accepted list
    // stays empty.
    r.parts.onSearcher = [&r, userSearcher](RecordingSearcher* s) {
      if (userSearcher) userSearcher(s);
      if (s->GetKind() == kSearcherNTFS && !s->partitions.empty() && !r.parts.builders.empty()) {
        // Borrowed pointers: the searcher keeps ownership of its partitions.
        for (auto& p : s->partitions) r.parts.builders[0]->accepted.push_back(p.get());
        r.parts.builders[0]->accepted.push_back(nullptr);
      }
    };
    ScanFactories f = r.parts.Factories();
    FactoryScope scope(f);
    r.ctl = new CCompleteRecoveryController();
    ASSERT_EQ(r.ctl->Init(&r.filter), 1);
    r.rc = r.ctl->Run(r.device.get(), &r.progress, &r.tree, "loc", 0);
    c.check(r);
  }
}

// A missing device, progress or tree has its own return code and is refused before anything is
// reported. The factory gives a controller of kind 1 for mode 1 and of kind 0 for mode 0, and null
// for the other modes tried here.
TEST(CompleteScan, MissingArgumentsAndFactory) {
  ScriptedProgress progress;
  NullTree tree;
  CMemoryStorageDevice device(std::vector<uint8_t>(512), 512);
  auto* ctl = CreateRecoveryController(1);
  ASSERT_NE(ctl, nullptr);
  EXPECT_EQ(ctl->GetKind(), 1u);
  EXPECT_EQ(ctl->Init(nullptr), 0);
  EXPECT_EQ(ctl->Run(nullptr, &progress, &tree, nullptr, 0), kCompleteMissingArgument);
  EXPECT_EQ(ctl->Run(&device, nullptr, &tree, nullptr, 0), kCompleteMissingArgument);
  EXPECT_EQ(ctl->Run(&device, &progress, nullptr, nullptr, 0), kCompleteMissingArgument);
  EXPECT_TRUE(progress.Records().empty());
  ctl->Release();
  auto* deleted = CreateRecoveryController(0);
  ASSERT_NE(deleted, nullptr);
  EXPECT_EQ(deleted->GetKind(), 0u);
  deleted->Release();
  for (uint32_t mode : {2u, 4u, 0xFFFFFFFFu}) EXPECT_EQ(CreateRecoveryController(mode), nullptr);
}

// GetFileLocation: the node's own data while the walk runs, the searchers' records while the
// worker is parked in a pause, 0 once the searchers are gone.
TEST(CompleteScan, FileLocationFollowsThePauseRules) {
  ScanRawScope raw(0);
  RecordingScanParts parts;
  // One FAT16 record, held by the FAT searcher. Its start of 777 differs from the node's own 100,
  // so the start returned tells which source answered.
  parts.onSearcher = [](RecordingSearcher* s) {
    if (s->GetKind() != kSearcherFAT) return;
    FakePartition* p = s->AddPartition(kPartitionFAT);
    p->dwFileSystemType = kFsFAT16;
    p->u64StartSector = 777;
    p->dwSectorsPerCluster = 8;
    s->inFileLocation = true;
  };
  CFileSystemNode* root = CFileSystemNode::Create();
  root->SetFileSystemType(kFsFAT32);
  root->SetFileSystemInfo(100, 4);
  CFileNode* file = MakeFile(5, 0, "a.jpg", 10);
  root->AddChild(file);

  ScriptedProgress progress;
  NullTree tree;
  CRecoveryFilter filter;
  CMemoryStorageDevice device(std::vector<uint8_t>(3 * 8192 * 512), 512);
  // ask captures this variable by reference, so it must be declared first, and it is assigned
  // before Run can trigger the first call.
  CCompleteRecoveryController* ctl = nullptr;
  struct Seen {
    BOOL rc;
    int64_t start;
    uint32_t spc;
  };
  std::vector<Seen> seen;
  // The outputs start at -1 and 0, values that neither source gives, so an untouched output can be
  // told from an answer.
  auto ask = [&]() {
    int64_t start = -1;
    uint32_t spc = 0;
    const BOOL rc = ctl->GetFileLocation(file, &start, &spc);
    seen.push_back({rc, start, spc});
  };
  // Inside a chunk (not parked): the node's own data even with the strip paused.
  progress.state = 2;
  {
    // A controller that never ran has no searchers, so the answer is 0 even though the node
    // carries its own location.
    CCompleteRecoveryController idle;
    int64_t start = -1;
    uint32_t spc = 0;
    seen.push_back({idle.GetFileLocation(file, &start, &spc), start, spc});  // before Run
  }
  // The first wait comes after chunk 0 was analysed. State 2 is paused and state 1 is running, and
  // the record's answer needs both the parked worker and the paused state.
  progress.onWait = [&](int call) {
    if (call == 1) {
      // Parked between chunks while paused: the FAT16 record counts for the FAT32 node.
      ask();
      progress.state = 1;
      ask();  // parked but not paused
      progress.state = 2;
    }
    return 1;
  };
  // The capture copies the old hook before the assignment replaces it, so the partition is still
  // added. Asking from the FAT searcher alone gives one question per chunk.
  parts.onSearcher = [prev = parts.onSearcher, &ask](RecordingSearcher* s) {
    prev(s);
    if (s->GetKind() == kSearcherFAT) s->onAnalyze = [&ask](uint64_t, uint64_t) { ask(); };
  };
  ScanFactories f = parts.Factories();
  FactoryScope scope(f);
  ctl = new CCompleteRecoveryController();
  ASSERT_EQ(ctl->Init(&filter), 1);
  EXPECT_EQ(ctl->Run(&device, &progress, &tree, nullptr, 0), 0u);
  ask();  // after the scan
  // One question before Run, three inside the chunks, two during the first wait and one after the
  // scan make seven, in the order they were asked.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].rc, 0);                 // before Run
  EXPECT_EQ(seen[1].start, 100);            // chunk 0, inside AnalyzeSectors
  EXPECT_EQ(seen[2].start, 777);            // parked and paused
  EXPECT_EQ(seen[2].spc, 8u);
  EXPECT_EQ(seen[2].rc, 1);
  EXPECT_EQ(seen[3].start, 100);            // parked, not paused
  EXPECT_EQ(seen[4].start, 100);            // chunk 1
  EXPECT_EQ(seen[5].start, 100);            // chunk 2
  EXPECT_EQ(seen[6].rc, 0);                 // after the scan
  ctl->Release();
  // The test created both nodes and frees them itself, after the controller that was asked about
  // them is gone.
  DeleteFileNode(file);
  DeleteFileSystemNode(root);
}

// An NTFS file listed by the walk, asked for during a pause, is read again by the record its runs
// fit (and no other: another volume's $Bitmap says nothing of it); with none, by the first NTFS
// record. A record that cannot read it leaves it marked as maybe overwritten: the writer then
// never calls it done. The node is seen at sector 150; the records' areas start at 10 and 100.
TEST(CompleteScan, PausedNtfsFileIsReadAgainByItsVolumesRecord) {
  // The first record covers sectors 10 to 109. The second covers 100 to 199 and so holds sector
  // 150, or 200 to 299, and then neither record fits.
  struct Case {
    const char* what;
    uint64_t secondArea;  // the second record's area start
    BOOL secondAnswer;
    int firstLoads, secondLoads;
    // The start sector tells which record answered: 1010 is the first and 1100 the second.
    int64_t start;
    bool marked;
  } cases[] = {
      {"the second record fits and reads it", 100, 1, 0, 1, 1100, false},
      {"the second record fits but cannot read it", 100, 0, 0, 1, 1100, true},
      {"none fits: the first record, which cannot read it", 200, 0, 1, 0, 1010, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanRawScope raw(0);
    RecordingScanParts parts;
    FakePartition* first = nullptr;
    FakePartition* second = nullptr;
    parts.onSearcher = [&](RecordingSearcher* s) {
      if (s->GetKind() != kSearcherNTFS) return;
      first = s->AddPartition(kPartitionNTFS);
      first->dwFileSystemType = kFsNTFS;
      first->u64AreaStart = 10;
      first->u64TotalSectors = 100;
      first->u64StartSector = 1010;
      first->dwSectorsPerCluster = 8;
      // Where the second record fits, the first one would read the file successfully, so picking
      // it by mistake shows up in the load counts, the start and the mark. In the last case it
      // must refuse.
      first->answer = c.secondArea == 100 ? 1 : 0;
      second = s->AddPartition(kPartitionNTFS);
      second->dwFileSystemType = kFsNTFS;
      second->u64AreaStart = c.secondArea;
      second->u64TotalSectors = 100;
      second->u64StartSector = 1100;
      second->dwSectorsPerCluster = 8;
      second->answer = c.secondAnswer;
      s->inFileLocation = true;
    };
    CFileSystemNode* root = CFileSystemNode::Create();
    root->SetFileSystemType(kFsNTFS);
    CFileNode* file = MakeFile(40, 5, "a.doc", 10);
    file->SetUserValue(150);
    // The state starts without the overwritten mark, so finding it later proves that the lookup
    // set it.
    Props(file)->state = kStateDeleted;
    root->AddChild(file);
    ScriptedProgress progress;
    progress.state = 2;
    NullTree tree;
    CRecoveryFilter filter;
    CMemoryStorageDevice device(std::vector<uint8_t>(2 * 8192 * 512), 512);
    CCompleteRecoveryController* ctl = nullptr;
    BOOL rc = 0;
    int64_t start = -1;
    uint32_t spc = 0;
    ScanFactories f = parts.Factories();
    FactoryScope scope(f);
    ctl = new CCompleteRecoveryController();
    ASSERT_EQ(ctl->Init(&filter), 1);
    // The device has two chunks, so the hook is called more than once. The flag kept in the lambda
    // makes sure the file is asked for a single time.
    progress.onWait = [&, loaded = false](int) mutable {
      if (!loaded && first != nullptr) {
        loaded = true;
        rc = ctl->GetFileLocation(file, &start, &spc);
        // The counts are checked inside the pause because the records belong to the searchers,
        // which are gone when Run returns.
        EXPECT_EQ(first->loads, c.firstLoads);
        EXPECT_EQ(second->loads, c.secondLoads);
      }
      return 1;
    };
    EXPECT_EQ(ctl->Run(&device, &progress, &tree, nullptr, 0), 0u);
    // A failed read still returns 1 and the record's location. The mark on the node is the one
    // sign that the data may be wrong.
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(spc, 8u);
    EXPECT_EQ((Props(file)->state & kStateMayBeOverwritten) != 0, c.marked);
    ctl->Release();
    DeleteFileNode(file);
    DeleteFileSystemNode(root);
  }
}

// A second Run (a second selected location) gets a fresh builder and carved-hit store; the
// first builder and its trees stay until the controller goes.
TEST(CompleteScan, RunsAgainWithoutLosingTheFirstTrees) {
  ScanRawScope raw(1);
  RecordingScanParts parts;
  std::vector<CRawResultStore*> stores;
  parts.onSearcher = [&stores](RecordingSearcher* s) {
    // The device is a single chunk, so the RAW searcher of each Run adds exactly one store. The
    // pointers are kept for a null check and never followed, since a store need not outlive its
    // run.
    s->onAnalyze = [s, &stores](uint64_t first, uint64_t) {
      if (first == 0 && s->GetKind() == kSearcherRAW) stores.push_back(s->store);
    };
  };
  ScanFactories f = parts.Factories();
  FactoryScope scope(f);
  ScriptedProgress progress;
  NullTree tree;
  CRecoveryFilter filter;
  CMemoryStorageDevice device(std::vector<uint8_t>(8192 * 512), 512);
  auto* ctl = new CCompleteRecoveryController();
  ASSERT_EQ(ctl->Init(&filter), 1);
  EXPECT_EQ(ctl->Run(&device, &progress, &tree, "first", 0), 0u);
  EXPECT_EQ(ctl->Run(&device, &progress, &tree, "second", 0), 0u);
  ASSERT_EQ(parts.builders.size(), 2u);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_NE(stores[0], nullptr);
  EXPECT_NE(stores[1], nullptr);
  // Builders pile up over the runs: the list holds both, while GetTreeBuilder returns the latest.
  EXPECT_EQ(ctl->GetAllTreeBuilders().size(), 2u);
  EXPECT_EQ(ctl->GetTreeBuilder(), parts.builders[1]);
  EXPECT_EQ(parts.log.Count("builder0:FinishBuild"), 1u);
  EXPECT_EQ(parts.log.Count("builder1:FinishBuild"), 1u);
  // Neither the second Run nor its end may destroy a builder. Release then destroys each one
  // exactly once.
  EXPECT_EQ(parts.log.Count("builder0:Destroy") + parts.log.Count("builder1:Destroy"), 0u);
  ctl->Release();
  EXPECT_EQ(parts.log.Count("builder0:Destroy"), 1u);
  EXPECT_EQ(parts.log.Count("builder1:Destroy"), 1u);
}


// The real tree builder over searchers that report garbage: empty and huge extents, records
// reported twice. The scan ends normally; the records are freed with their searchers (ASan
// watches every later use), and what the screens and the writer reach afterwards still works.
TEST(CompleteScan, GarbageCandidatesWithTheRealBuilder) {
  ScanRawScope raw(1);
  RecordingScanParts parts;
  // Runs for all five searchers, so the same garbage arrives from several sources.
  parts.onSearcher = [](RecordingSearcher* s) {
    FakePartition* empty = s->AddPartition(s->GetKind() == kSearcherExt2 ? kPartitionExt2 : kPartitionNTFS);
    empty->u64TotalSectors = 0;
    FakePartition* huge = s->AddPartition(kPartitionFAT);
    // Start plus length wraps: (UINT64_MAX - 5) + UINT64_MAX comes out as UINT64_MAX - 6, an end
    // below the start. The score of 1e308 overflows to infinity when merely doubled.
    huge->u64TotalSectors = UINT64_MAX;
    huge->u64StartSector = UINT64_MAX - 5;
    huge->u64AreaStart = UINT64_MAX - 5;
    huge->dwSectorsPerCluster = 0xFFFFFFFFu;
    huge->u64Points = UINT64_MAX;
    huge->dScore = 1e308;
    // Both records are already in the searcher's own list, so listing them again makes duplicates,
    // and the empty one comes twice more.
    s->extra = {empty, huge, empty};
  };
  ScanFactories f = parts.Factories();
  // The builder and the carved tree are the real ones here; the searchers stay scripted.
  f.createBuilder = CreateDirectoryTreeBuilder;
  f.buildRawTree = ScanFactories::Defaults().buildRawTree;
  FactoryScope scope(f);
  ScriptedProgress progress;
  NullTree tree;
  CRecoveryFilter filter;
  CMemoryStorageDevice device(std::vector<uint8_t>(2 * 8192 * 512), 512);
  auto* ctl = new CCompleteRecoveryController();
  ASSERT_EQ(ctl->Init(&filter), 1);
  EXPECT_EQ(ctl->Run(&device, &progress, &tree, "garbage", 1), 0u);
  EXPECT_EQ(progress.Records().back(), (Rec{4, 1, 1}));
  IDirecotryTreeBuilder* builder = ctl->GetTreeBuilder();
  ASSERT_NE(builder, nullptr);
  // The result does not matter. The call must just work without touching records that were freed
  // with the searchers.
  builder->GetFileCount();
  std::vector<CSearchedPartitionInfo*> accepted;
  builder->GetSelectedPartitions(&accepted);
  // Accepted partitions, the ranking and the trees' partition pointers all refer to freed records,
  // so they must be empty or null once Run has returned.
  EXPECT_TRUE(accepted.empty());
  EXPECT_EQ(builder->GetPartitionRoot(nullptr), nullptr);
  auto* real = dynamic_cast<CDirectoryTreeBuilder*>(builder);
  ASSERT_NE(real, nullptr);
  EXPECT_TRUE(real->GetEvaluation().GetRanking().empty());
  for (CFileSystemTree* t : real->GetTrees()) EXPECT_EQ(t->GetPartition(), nullptr);
  CFileNode* file = MakeFile(1, 0, "x.doc", 3);
  int64_t start = -1;
  uint32_t spc = 0;
  // The file hangs under no file system node and the searchers are gone, so there is nothing left
  // to answer from.
  EXPECT_EQ(ctl->GetFileLocation(file, &start, &spc), 0);
  DeleteFileNode(file);
  ctl->Release();
}


// Any sector size a device reports: chunks of whole sectors covering the device exactly once.
class ZeroDevice : public IStorageDevice {
 public:
  ZeroDevice(uint64_t sectors, uint32_t sectorSize) : sectors_(sectors), size_(sectorSize) {}
  // The position is ignored because all sectors read as zeros. The count is widened to size_t
  // before the multiplication, so the byte length is not cut to 32 bits.
  BOOL ReadSectors(void* buffer, int64_t, int64_t count) override {
    // Writes what its sector size promises (nothing at all for a size of 0).
    std::memset(buffer, 0, static_cast<size_t>(count) * size_);
    return 1;
  }
  uint64_t GetTotalSectors() override { return sectors_; }
  uint32_t GetSectorSize() override { return size_; }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

 private:
  uint64_t sectors_;
  uint32_t size_;
};

TEST(CompleteScan, OddSectorSizesCoverTheDeviceOnce) {
  struct Case {
    uint32_t sectorSize;
    uint64_t sectors;
    uint32_t n;
  };
  // A sector size of 0 falls back to 8192 sectors per chunk, so 8193 sectors split into 8192 and
  // 1. With 520 bytes the chunks are 8065, 8065 and 7 sectors, and with 4096 they are 1024 and 1.
  for (const Case& c : std::vector<Case>{{0, 8193, 8192}, {520, 8065 * 2 + 7, 8065}, {4096, 1025, 1024}}) {
    SCOPED_TRACE(c.sectorSize);
    ScanRawScope raw(0);
    RecordingScanParts parts;
    std::vector<std::pair<uint64_t, uint64_t>> seen;
    parts.onSearcher = [&seen](RecordingSearcher* s) {
      // Recording from one searcher gives one entry per chunk; all five would repeat it.
      if (s->GetKind() == kSearcherNTFS) s->onAnalyze = [&seen](uint64_t a, uint64_t b) { seen.push_back({a, b}); };
    };
    ScanFactories f = parts.Factories();
    FactoryScope scope(f);
    ZeroDevice device(c.sectors, c.sectorSize);
    ScriptedProgress progress;
    NullTree tree;
    CRecoveryFilter filter;
    auto* ctl = new CCompleteRecoveryController();
    ASSERT_EQ(ctl->Init(&filter), 1);
    EXPECT_EQ(ctl->Run(&device, &progress, &tree, nullptr, 0), 0u);
    EXPECT_EQ(parts.log.Count("NTFS:SetSectorsPerRead(" + std::to_string(c.n) + ")"), 1u);
    // next is the first sector not yet covered. A gap or an overlap breaks the equality with
    // first, and the check after the loop catches a walk that ends early or runs past the device.
    uint64_t next = 0;
    for (const auto& [first, count] : seen) {
      EXPECT_EQ(first, next);
      EXPECT_LE(count, c.n);
      next = first + count;
    }
    EXPECT_EQ(next, c.sectors);
    ctl->Release();
  }
}

}  // namespace
}  // namespace nvk::test
