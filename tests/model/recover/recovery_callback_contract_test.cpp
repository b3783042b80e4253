// The callback contract as the writer keeps it: which answers stop a job and which are ignored,
// beyond the protocol and the cancels the writer's own tests show.
#include <filesystem>
#include <string>
#include <vector>

#include "model/recover/RecoverJob.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Content.h"
#include "tests/model/WriterTestSupport.h"
#include "tests/storage/StorageTestUtil.h"

namespace {

using namespace nvk::test::writer;

// Answers every call of each operation with a fixed value, or -1 at the n-th call of one.
class ContractCallback : public IFileRecoverCallback {
 public:
  int32_t OnStart(uint32_t, uint64_t) override { return Log("start-job", answer); }
  int32_t OnFilesDone(uint32_t n) override {
    ++filesDone;
    return Log("files " + std::to_string(n), stopAtFilesDone == filesDone ? -1 : answer);
  }
  int32_t OnBytesDone(uint64_t) override { return Log("", answer); }
  int32_t OnFileEnd(uint32_t) override { return Log("end", fileEndAnswer); }
  int32_t OnFileStart(const char* name) override { return Log(std::string("file ") + name, answer); }
  int32_t QueryCancel() override { return Log("", answer); }

  int32_t answer = 0;
  int32_t fileEndAnswer = 0;
  int stopAtFilesDone = 0;
  int filesDone = 0;
  int calls = 0;
  std::vector<std::string> named;

 private:
  int32_t Log(const std::string& text, int32_t result) {
    ++calls;
    if (!text.empty()) named.push_back(text);
    return result;
  }
};

struct ContractRow {
  const char* what;
  int32_t answer, fileEndAnswer;
  int stopAtFilesDone;
  uint8_t select;
  int32_t result;
  int complete;  // files written whole
  int calls;     // -1: any number
};

TEST(RecoveryCallbackContract, AnswersThatStopAndAnswersThatDoNot) {
  const std::string bytes = nvk::test::SeededBytes(11, 256 * 1024);
  const std::vector<uint8_t> dev(bytes.begin(), bytes.end());
  const std::vector<ContractRow> rows{
      {"1 never stops", 1, 1, 0, kSelected, 0, 3, -1},
      {"-1 from OnFileEnd is ignored", 0, -1, 0, kSelected, 0, 3, -1},
      {"-1 from OnFilesDone stops after a complete file", 0, 0, 1, kSelected, 2, 1, -1},
      {"nothing checked, no call", 0, 0, 0, kNotSelected, 0, 0, 0},
  };
  for (const ContractRow& row : rows) {
    SCOPED_TRACE(row.what);
    CMemoryStorageDevice device(dev, 512);
    Tree tree(kFsNTFS, 8, 2);
    if (row.select == kNotSelected) tree.root()->SetSelectState(kNotSelected);
    for (int i = 0; i < 3; ++i) {
      tree.Add(nullptr, [i](WriterProps& p) {
        p.name = "f" + std::to_string(i) + ".bin";
        p.size = 70000;
        p.runs = {{1 + 80 * i, 70}};
      }, row.select);
    }
    nvk::test::TempDir out;
    ContractCallback cb;
    cb.answer = row.answer;
    cb.fileEndAnswer = row.fileEndAnswer;
    cb.stopAtFilesDone = row.stopAtFilesDone;
    CRecoverJob job;
    EXPECT_EQ(job.RecoverFolder(&cb, &device, tree.root(), out.path().c_str(), nullptr, 0), row.result);
    int whole = 0;
    for (int i = 0; i < 3; ++i) {
      const std::string path = out / ("ROOT/f" + std::to_string(i) + ".bin");
      if (std::filesystem::exists(path) && std::filesystem::file_size(path) == 70000) ++whole;
    }
    EXPECT_EQ(whole, row.complete);
    EXPECT_EQ(cb.filesDone, row.complete);
    if (row.calls >= 0) {
      EXPECT_EQ(cb.calls, row.calls);
    }
    // The writer never announces the job.
    EXPECT_EQ(std::count(cb.named.begin(), cb.named.end(), "start-job"), 0);
    if (row.complete == 3) {
      EXPECT_EQ(std::count(cb.named.begin(), cb.named.end(), "end"), 3);
      EXPECT_EQ(std::count(cb.named.begin(), cb.named.end(), "files 1"), 3);
      // Two announcements per file in a folder recovery.
      EXPECT_EQ(std::count_if(cb.named.begin(), cb.named.end(),
                              [](const std::string& s) { return s.rfind("file ", 0) == 0; }),
                6);
    }
    if (row.stopAtFilesDone != 0) {
      // Nothing after the answer that stopped the job.
      ASSERT_FALSE(cb.named.empty());
      EXPECT_EQ(cb.named.back(), "files 1");
    }
  }
}

}  // namespace
