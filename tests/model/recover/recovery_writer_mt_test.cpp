// Single-file jobs across threads: two jobs for one node run one after the other, jobs for
// different nodes may run side by side, and the asynchronous form publishes its result.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "model/recover/RecoveryWriter.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/model/WriterTestSupport.h"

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
