// A resume (SetScanning(true)) returns only once every list loader has left its recovery, and
// it does not hold the model lock meanwhile, so that a loader needing the lock to finish can.
// A pause (SetScanning(false)) lets the loaders go on and commits. Run under TSan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/model/TreeTestSupport.h"

namespace nvk::test::browser {
namespace {

// A list model whose one loader is in a recovery: it reads the shown folder's files under the
// model lock, slowly, until it is asked to stop.
class LoadingList : public IListModel {
 public:
  explicit LoadingList(CFileVirtualNodeManager* m) : model(m) {}
  void SetShownNode(CBindingNode*) override {}
  void InsertRow(CBindingNode*, CFileNode*) override {}
  void SetRowCheck(CBindingNode*, int) override {}
  void SetAllRows(int) override {}
  void ClearAll() override {}
  void SuspendLoading(bool suspend) override {
    std::unique_lock<std::mutex> g(lock);
    if (!suspend) {
      suspended = false;
      ++resumes;
      return;
    }
    suspended = true;
    cv.wait(g, [&] { return !inRecovery; });
  }
  void StartLoader() {
    inRecovery = true;
    loader = std::thread([this] {
      for (;;) {
        {
          // The loader's read of the result nodes takes the model lock.
          std::lock_guard<std::recursive_mutex> g(model->GetLock());
          std::vector<CFileNode*> files;
          model->GetDirectoryRoot()->CollectFileNodes(&files);
          reads += files.size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> g(lock);
        if (suspended && reads.load() > 0) {
          inRecovery = false;
          leftAt = ++clock;
          cv.notify_all();
          return;
        }
      }
    });
  }
  void Join() {
    if (loader.joinable()) loader.join();
  }
  CFileVirtualNodeManager* model;
  std::mutex lock;
  std::condition_variable cv;
  bool inRecovery = false;
  bool suspended = false;
  int resumes = 0;
  int clock = 0;
  int leftAt = 0;
  std::atomic<size_t> reads{0};
  std::thread loader;
};

class BrowserLoaders : public BrowserFixture {};

TEST_F(BrowserLoaders, AResumeWaitsForTheLoadersAndAPauseLetsThemGoOn) {
  CFileSystemNode* root = CFileSystemNode::Create();
  root->SetFileSystemType(kFsFAT32);
  std::vector<CFileNode*> feed;
  for (int i = 0; i < 50; ++i) {
    CFileNode* f = MakeFile(10 + i, 0, "loader file " + std::to_string(i) + ".txt");
    root->AddChild(f);
    feed.push_back(f);
  }
  model->AddRoot(root, nullptr, nullptr, false);
  std::vector<CFileNode*> accepted;
  CFileSelCtrl::GetInstance()->AddNodesEx(&feed, &accepted, 0);
  LoadingList list(model);
  model->SetListModel(&list);
  list.StartLoader();
  // Resumed from another thread while the loader reads under the model lock.
  int returnedAt = 0;
  std::thread resume([&] {
    CFileSelCtrl::GetInstance()->SetScanning(1);
    std::lock_guard<std::mutex> g(list.lock);
    returnedAt = ++list.clock;
  });
  resume.join();
  list.Join();
  EXPECT_GT(list.reads.load(), 0u);
  EXPECT_GT(list.leftAt, 0);
  EXPECT_GT(returnedAt, list.leftAt);
  // The pause lets the loaders go on and commits what is checked.
  std::vector<bool> reports;
  model->onChecked = [&](bool any) { reports.push_back(any); };
  model->Click(model->GetDirectoryRoot(), kChecked);
  CFileSelCtrl::GetInstance()->SetScanning(0);
  EXPECT_EQ(list.resumes, 1);
  EXPECT_FALSE(list.suspended);
  EXPECT_EQ(reports, std::vector<bool>{true});
  for (CFileNode* f : feed) EXPECT_EQ(f->GetSelectState(), kSelected);
  model->SetListModel(nullptr);
  model->RemoveRoot(root);
  for (CFileNode* f : feed) CFileNode::DeleteNode(f);
  CFileNode::DeleteNode(root);
}

}  // namespace
}  // namespace nvk::test::browser
