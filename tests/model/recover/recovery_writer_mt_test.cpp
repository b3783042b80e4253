// Single-file jobs across threads: two jobs for one node run one after the other, jobs for
// different nodes may run side by side, and the asynchronous form publishes its result. A file
// whose runs the scan's controller puts in place each time it is asked where the file lies (a
// paused complete scan) is written whole by an export and a preview reading it side by side.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "fat_ext/fat/FATFileProperties.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/RecoveryGraph.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/model/WriterTestSupport.h"

namespace fs = std::filesystem;
using namespace nvk::test;
using namespace nvk::test::writer;

namespace {

// Counts the jobs of each node that are between their first and last callback.
class OverlapCallback : public IFileRecoverCallback {
 public:
  OverlapCallback(std::atomic<int>* inFlight, std::atomic<int>* maxSeen) : inFlight_(inFlight), maxSeen_(maxSeen) {}
  int32_t OnStart(uint32_t, uint64_t) override { return 0; }
  int32_t OnFileStart(const char*) override {
    const int now = ++*inFlight_;
    int seen = maxSeen_->load();
    while (now > seen && !maxSeen_->compare_exchange_weak(seen, now)) {
    }
    return 0;
  }
  int32_t OnBytesDone(uint64_t) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  }
  int32_t OnFileEnd(uint32_t) override { return 0; }
  int32_t OnFilesDone(uint32_t) override {
    --*inFlight_;
    return 0;
  }
  int32_t QueryCancel() override { return 0; }

 private:
  std::atomic<int>* inFlight_;
  std::atomic<int>* maxSeen_;
};

}  // namespace

TEST(RecoveryWriterThreads, JobsOfOneNodeRunOneAfterTheOther) {
  const std::string bytes = SeededBytes(5, 1024 * 1024);
  CMemoryStorageDevice device(std::vector<uint8_t>(bytes.begin(), bytes.end()), 512);
  Tree tree(kFsNTFS, 0, 2);
  CFileNode* shared = tree.Add(nullptr, [](WriterProps& p) { p.name = "s.bin"; p.size = 8 * 65536; p.runs = {{0, 512}}; });
  TempDir out;
  std::atomic<int> inFlight{0}, maxSeen{0};
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      OverlapCallback cb(&inFlight, &maxSeen);
      CRecoverJob job;
      const std::string path = out / ("copy" + std::to_string(t));
      written += job.RecoverFile(&cb, &device, shared, path.c_str(), t % 2);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(written.load(), 4);
  EXPECT_EQ(maxSeen.load(), 1);
  for (int t = 0; t < 4; ++t)
    EXPECT_TRUE(ReadAll(out / ("copy" + std::to_string(t))) == bytes.substr(0, 8 * 65536));
}

TEST(RecoveryWriterThreads, AsynchronousJobPublishesItsResult) {
  const std::string bytes = SeededBytes(6, 256 * 1024);
  CMemoryStorageDevice device(std::vector<uint8_t>(bytes.begin(), bytes.end()), 512);
  Tree tree(kFsNTFS, 0, 1);
  CFileNode* node = tree.Add(nullptr, [](WriterProps& p) { p.name = "a.bin"; p.size = 100000; p.runs = {{10, 300}}; });
  TempDir out;
  CRecoverJob job;
  EXPECT_EQ(job.RecoverFile(nullptr, &device, node, (out / "a").c_str(), 1), 1);
  EXPECT_EQ(job.done.load(), 1);
  EXPECT_EQ(job.result, 0);
  EXPECT_TRUE(ReadAll(out / "a") == bytes.substr(10 * 512, 100000));
  // A failing asynchronous job: done, result 1, nothing left.
  EXPECT_EQ(job.RecoverFile(nullptr, &device, node, (out / "missing/a").c_str(), 1), 0);
  EXPECT_EQ(job.done.load(), 1);
  EXPECT_EQ(job.result, 1);
}

namespace {

// A disk that takes its time over each read, as a real one does: two readers sharing one held
// sector would overwrite each other's sector in the meantime.
class SlowDisk : public IStorageDevice {
 public:
  SlowDisk(const std::string& bytes, uint32_t sectorSize)
      : inner_(std::vector<uint8_t>(bytes.begin(), bytes.end()), sectorSize) {}
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    return ReadSectorsWithReport(buffer, first, count, nullptr);
  }
  BOOL ReadSectorsWithReport(void* buffer, int64_t first, int64_t count, CZeroFillReport* report) override {
    const BOOL ok = inner_.ReadSectorsWithReport(buffer, first, count, report);
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    return ok;
  }
  uint64_t GetTotalSectors() override { return inner_.GetTotalSectors(); }
  uint32_t GetSectorSize() override { return inner_.GetSectorSize(); }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

 private:
  CMemoryStorageDevice inner_;
};

// Ext2/3 files (1 KiB blocks) scattered over a device of 4096-byte sectors, so that most reads
// start or end inside an inner sector.
struct Ext2OnLargeSectors {
  static constexpr int64_t kStart = 8;  // 512-byte sectors
  static constexpr uint32_t kSpb = 2;   // sectors per block
  explicit Ext2OnLargeSectors(uint32_t seed) : tree(kFsEXT3, kStart, kSpb) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 150; ++i) {
      const int64_t block = static_cast<int64_t>(rng() % 900);
      const int64_t blocks = 1 + static_cast<int64_t>(rng() % 5);
      const uint64_t size = static_cast<uint64_t>((blocks - 1) * 1024 + 1 + rng() % 1024);
      const std::string name = "f" + std::to_string(i) + ".bin";
      tree.Add(nullptr, [&](WriterProps& p) {
        p.name = name;
        p.size = size;
        p.kind = kPropertiesExt2;
        p.runKind = RunKind::kExt2;
        p.runs = {{block, blocks}};
      });
      files.push_back({name, static_cast<size_t>((kStart + block * kSpb) * 512), static_cast<size_t>(size)});
    }
  }
  struct Expected {
    std::string name;
    size_t offset, size;
  };
  Tree tree;
  std::vector<Expected> files;
};

// A scan controller that owns the tree it found and notes whether it was asked where a file
// lies after it was destroyed (which AddressSanitizer would also catch).
struct OwnedTreeEnv {
  std::atomic<int> alive{0};
  std::atomic<int> asked{0};
  std::atomic<int> askedWhileDestroyed{0};
  std::atomic<bool> destroyed{false};
};

class TreeOwningController : public IRecoveryController {
 public:
  explicit TreeOwningController(OwnedTreeEnv* env) : env_(env), tree_(kFsNTFS, 0, 1) {
    env_->alive.fetch_add(1);
    for (int i = 0; i < 60; ++i)
      tree_.Add(nullptr, [&](WriterProps& p) {
        p.name = "f" + std::to_string(i);
        p.size = 4096;
        p.runs = {{i * 8, 8}};
      });
  }
  ~TreeOwningController() override {
    env_->destroyed.store(true);
    env_->alive.fetch_sub(1);
  }
  uint32_t GetKind() override { return 1; }
  BOOL Init(IRecoveryFilter*) override { return 1; }
  uint32_t Run(IStorageDevice*, IProgress* progress, IDirectoryTree*, const char*, uint32_t) override {
    CScanProgress end;
    end.nStage = 4;
    end.u64Total = 1;
    end.u64Done = 1;
    progress->OnProgress(&end);
    return 0;
  }
  void Release() override { delete this; }
  void SetPartition(uint32_t, const char*) override {}
  BOOL GetFileLocation(CFileNode* node, int64_t* start, uint32_t* spc) override {
    if (env_->destroyed.load()) env_->askedWhileDestroyed.fetch_add(1);
    env_->asked.fetch_add(1);
    return node->GetFileSystemInfo(start, spc);
  }
  void Cancel() override {}
  CFileNode* Root() { return tree_.root(); }

 private:
  OwnedTreeEnv* env_;
  Tree tree_;
};

// Lets the test release the driver's results once the job is under way.
class GateCallback : public IFileRecoverCallback {
 public:
  int32_t OnStart(uint32_t, uint64_t) override { return 0; }
  int32_t OnFileStart(const char*) override {
    if (++starts_ == 2) started.store(true);
    // Slow enough that the release lands in the middle of the job.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
  }
  int32_t OnBytesDone(uint64_t) override { return 0; }
  int32_t OnFileEnd(uint32_t) override { return 0; }
  int32_t OnFilesDone(uint32_t) override { return 0; }
  int32_t QueryCancel() override { return 0; }
  std::atomic<bool> started{false};

 private:
  int starts_ = 0;
};

}  // namespace

TEST(RecoveryWriterThreads, TwoJobsOverLargeSectorsEachReadThroughAViewOfTheirOwn) {
  const std::string bytes = SeededBytes(17, 1024 * 1024);
  SlowDisk device(bytes, 4096);
  Ext2OnLargeSectors first(1), second(2);
  TempDir out1, out2;
  std::atomic<int> results{0};
  auto run = [&](Ext2OnLargeSectors& set, const TempDir& out, bool single) {
    CRecoverJob job;
    if (!single) {
      results += job.RecoverFolder(nullptr, &device, set.tree.root(), out.path().c_str(), nullptr, 0);
      return;
    }
    // Single-file jobs, each with its own view too.
    for (CFileNode* n = set.tree.root()->GetFirstChild(); n != nullptr; n = n->GetNextSibling()) {
      const std::string path = out / n->GetProperties()->GetName();
      results += job.RecoverFile(nullptr, &device, n, path.c_str(), 0) == 1 ? 0 : 1;
    }
  };
  for (bool single : {false, true}) {
    SCOPED_TRACE(single ? "single-file jobs" : "folder jobs");
    std::thread a(run, std::ref(first), std::cref(out1), single);
    std::thread b(run, std::ref(second), std::cref(out2), single);
    a.join();
    b.join();
    EXPECT_EQ(results.load(), 0);
    int wrong = 0;
    for (auto* set : {&first, &second}) {
      const TempDir& out = set == &first ? out1 : out2;
      for (const auto& f : set->files) {
        const std::string path = single ? out / f.name : out / ("ROOT/" + f.name);
        if (ReadAll(path) != bytes.substr(f.offset, f.size)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
    fs::remove_all(out1.path());
    fs::remove_all(out2.path());
    fs::create_directories(out1.path());
    fs::create_directories(out2.path());
  }
}

TEST(RecoveryWriterThreads, AJobKeepsTheControllerItAsksWhileTheDriverReleasesIt) {
  const std::string bytes = SeededBytes(18, 1024 * 1024);
  CMemoryStorageDevice device(std::vector<uint8_t>(bytes.begin(), bytes.end()), 512);
  OwnedTreeEnv env;
  CHeadlessProgress strip;
  LocationRecord location = MakeLocation(nullptr, "Disk", 0, 3);
  RecoveryGraph graph;
  TreeOwningController* made = nullptr;
  graph.SetControllerFactoryForTest([&](uint32_t) { return made = new TreeOwningController(&env); });
  graph.SetPadForTest(0, 0);
  graph.SetWindows(&strip, nullptr);
  graph.SelectPartition(&location, 0);
  ASSERT_EQ(graph.DoScan(1), 0);
  while (strip.GetEndings().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(made, nullptr);
  CFileNode* root = made->Root();  // owned by the controller

  TempDir out;
  GateCallback gate;
  CRecoverJob job;
  job.driver = &graph;
  int32_t result = -1;
  std::thread worker([&] { result = job.RecoverFolder(&gate, &device, root, out.path().c_str(), nullptr, 0); });
  while (!gate.started.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  // The driver lets go of its results while the job runs; the job's hold keeps them.
  EXPECT_EQ(graph.ReleaseController(1), 0);
  EXPECT_EQ(graph.GetController(), nullptr);
  worker.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(env.alive.load(), 0);  // gone with the job's hold
  EXPECT_EQ(env.askedWhileDestroyed.load(), 0);
  EXPECT_EQ(env.asked.load(), 60);
  ASSERT_EQ(job.report.size(), 60u);
  for (int i = 0; i < 60; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_TRUE(ReadAll(out / ("ROOT/" + name)) == bytes.substr(static_cast<size_t>(i) * 4096, 4096)) << name;
  }
}

// The kit's ext2 volume (1 KiB blocks) read as a disk of 4096-byte sectors: two folder jobs at
// once each recover every file byte-exact.
TEST(RecoveryWriterThreads, TwoJobsOverARealExt2VolumeOnLargeSectors) {
  const KitImage image = ExtKitImage(ExtKitCase::Ext2);
  const ExtOptions o = ExtKitOptions(ExtKitCase::Ext2);
  ASSERT_EQ(image.size % 4096, 0u);
  CDiskDevice device(image.path, 4096);
  ASSERT_TRUE(device.IsOpen());
  ASSERT_EQ(device.GetSectorSize(), 4096u);
  struct Wanted {
    std::string name, sha256;
  };
  std::vector<Wanted> wanted;
  auto makeTree = [&](std::vector<Wanted>* list) {
    auto tree = std::make_unique<Tree>(kFsEXT2, static_cast<int64_t>(o.offsetBytes / 512), o.blockSize / 512);
    for (const ManifestEntry* e : image.manifest.Live()) {
      if (e->directory) continue;
      const std::string stat = ToolOutput({"debugfs", "-R", "stat \"" + e->path + "\"", image.path});
      std::string flat = e->path;
      for (char& c : flat)
        if (c == '/') c = '_';
      tree->Add(nullptr, [&](WriterProps& p) {
        p.name = flat;
        p.size = e->size;
        p.kind = kPropertiesExt2;
        p.runKind = RunKind::kExt2;
        p.runs = ParseDebugfsBlocks(stat);
        if (e->Is("sparse")) p.attributes |= kAttrSparse;
        if (p.runs.empty()) p.runKind = RunKind::kNone;
      });
      if (list != nullptr) list->push_back({flat, e->sha256});
    }
    return tree;
  };
  const std::unique_ptr<Tree> a = makeTree(&wanted), b = makeTree(nullptr);
  ASSERT_GE(wanted.size(), 5u);
  TempDir outA, outB;
  int32_t resultA = -1, resultB = -1;
  std::thread ta([&] { resultA = CRecoverJob().RecoverFolder(nullptr, &device, a->root(), outA.path().c_str(), nullptr, 0); });
  std::thread tb([&] { resultB = CRecoverJob().RecoverFolder(nullptr, &device, b->root(), outB.path().c_str(), nullptr, 0); });
  ta.join();
  tb.join();
  EXPECT_EQ(resultA, 0);
  EXPECT_EQ(resultB, 0);
  for (const TempDir* out : {&outA, &outB})
    for (const Wanted& w : wanted) EXPECT_EQ(Sha256File(*out / ("ROOT/" + w.name)), w.sha256) << w.name;
}

namespace {

// FAT files of a paused complete scan: each time a job asks where a file lies, the controller
// reads the file again for its volume and puts the runs it finds in place (the same clusters,
// packed anew), one question at a time, as the complete scan's controller does.
class RunsReplacingController : public IRecoveryController {
 public:
  static constexpr int kFiles = 12;
  // Three stretches with gaps between them: the packed pairs outgrow the object and live in a
  // buffer of their own, freed with it.
  static std::vector<CDataRun> RunsOf(int i) {
    const int64_t base = 64 * i;
    return {{base, 3}, {base + 10, 4}, {base + 30, 2}};
  }
  static constexpr uint64_t kFileBytes = 9 * 512 - 100;

  RunsReplacingController() : tree_(kFsFAT32, 0, 1) {
    for (int i = 0; i < kFiles; ++i) {
      CFileNode* n = tree_.Add(nullptr, [](WriterProps&) {});
      auto* p = static_cast<CFATFileProperties*>(CreateFATFileProperties());
      p->SetName(("f" + std::to_string(i) + ".jpg").c_str());
      p->SetSize(kFileBytes);
      p->SetDataRuns(ListOf(i));
      // The tree releases the properties its nodes hold.
      n->GetProperties()->Release();
      n->SetProperties(p);
      n->SetUserValue(i);
      files_.push_back(n);
    }
  }
  uint32_t GetKind() override { return 1; }
  BOOL Init(IRecoveryFilter*) override { return 1; }
  uint32_t Run(IStorageDevice*, IProgress* progress, IDirectoryTree*, const char*,
               uint32_t) override {
    CScanProgress end;
    end.nStage = 4;
    end.u64Total = 1;
    end.u64Done = 1;
    progress->OnProgress(&end);
    return 0;
  }
  void Release() override { delete this; }
  void SetPartition(uint32_t, const char*) override {}
  BOOL GetFileLocation(CFileNode* node, int64_t* start, uint32_t* spc) override {
    std::lock_guard<std::mutex> guard(lock_);
    static_cast<CFATFileProperties*>(node->GetProperties())
        ->SetDataRuns(ListOf(static_cast<int>(node->GetUserValue())));
    replaced.fetch_add(1);
    return node->GetFileSystemInfo(start, spc);
  }
  void Cancel() override {}
  CFileNode* Root() { return tree_.root(); }
  const std::vector<CFileNode*>& Files() const { return files_; }
  std::atomic<int> replaced{0};

 private:
  static IDataRunList* ListOf(int i) {
    auto* list = new CFATDataRunList();
    for (const CDataRun& r : RunsOf(i)) list->AddRun(r);
    return list;
  }
  std::mutex lock_;
  Tree tree_;
  std::vector<CFileNode*> files_;
};

std::string ExpectedBytes(const std::string& disk, int i) {
  std::string out;
  for (const CDataRun& r : RunsReplacingController::RunsOf(i))
    out += disk.substr(static_cast<size_t>(r.start) * 512, static_cast<size_t>(r.length) * 512);
  return out.substr(0, RunsReplacingController::kFileBytes);
}

}  // namespace

TEST(RecoveryWriterThreads, ExportAndPreviewOfFilesWhoseRunsTheControllerReplaces) {
  const std::string bytes = SeededBytes(19, 1024 * 1024);
  CMemoryStorageDevice device(std::vector<uint8_t>(bytes.begin(), bytes.end()), 512);
  auto* controller = new RunsReplacingController();
  DriverWith driver(controller);
  TempDir out;
  constexpr int kRounds = 6;
  std::atomic<int> failed{0};
  // The export of the checked files: a folder job, which takes no file's lock.
  std::thread exporter([&] {
    for (int round = 0; round < kRounds; ++round) {
      CRecoverJob job(&driver.graph);
      const std::string folder = out / ("export" + std::to_string(round));
      fs::create_directories(folder);
      if (job.RecoverFolder(nullptr, &device, controller->Root(), folder.c_str(), nullptr, 0) != 0)
        ++failed;
    }
  });
  // The browser's preview of each picture in turn: single-file jobs.
  std::thread previewer([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (size_t i = 0; i < controller->Files().size(); ++i) {
        CRecoverJob job(&driver.graph);
        const std::string path =
            out / ("preview" + std::to_string(round) + "-" + std::to_string(i));
        if (job.RecoverFile(nullptr, &device, controller->Files()[i], path.c_str(), 0) != 1)
          ++failed;
      }
    }
  });
  exporter.join();
  previewer.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(controller->replaced.load(), 2 * kRounds * RunsReplacingController::kFiles);
  int wrong = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < RunsReplacingController::kFiles; ++i) {
      const std::string expected = ExpectedBytes(bytes, i);
      const std::string name = "f" + std::to_string(i) + ".jpg";
      if (ReadAll(out / ("export" + std::to_string(round) + "/ROOT/" + name)) != expected) ++wrong;
      if (ReadAll(out / ("preview" + std::to_string(round) + "-" + std::to_string(i))) != expected)
        ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}
