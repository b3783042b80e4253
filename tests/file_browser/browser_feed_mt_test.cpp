// The scan worker feeds the browser while a "user-interface" thread drains the view events and
// reads a shown folder's files under the model lock; after the scan, clicks and a commit run
// while a third thread walks the checked result nodes as the recovery writer does; the driver's
// clean-up removes the root and waits for the views. Run under TSan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/fixtures/Images.h"

namespace nvk::test::browser {
namespace {

KitImage FeedFat() {
  Content c;
  std::vector<std::string> doomed;
  for (int d = 0; d < 4; ++d) {
    const std::string folder = "/Folder " + std::to_string(d);
    c.Dir(folder);
    for (int k = 0; k < 150; ++k) {
      const std::string name = folder + "/Feed Entry " + std::to_string(k) + (k % 2 ? ".jpg" : ".txt");
      c.File(name, std::string(static_cast<size_t>(100 + k), 'f'));
      if (k % 3 != 0) doomed.push_back(name);
    }
  }
  for (const std::string& name : doomed) c.Delete(name);
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 32 * kMiB;
  return MakeFat(options, c);
}

class QueueWake : public IViewWake {
 public:
  void Wake() override {
    {
      std::lock_guard<std::mutex> g(lock);
      pending = true;
    }
    cv.notify_one();
  }
  void WaitFor(std::chrono::milliseconds ms) {
    std::unique_lock<std::mutex> g(lock);
    cv.wait_for(g, ms, [&] { return pending; });
    pending = false;
  }
  std::mutex lock;
  std::condition_variable cv;
  bool pending = false;
};

class BrowserFeed : public BrowserFixture {};

TEST_F(BrowserFeed, ScanFeedsWhileTheViewDrainsAndCommitRunsBesideTheWriterWalk) {
  const KitImage image = FeedFat();
  QueueWake wake;
  model->SetWake(&wake);
  std::atomic<bool> stop{false};
  std::atomic<size_t> applied{0};
  std::atomic<size_t> seenFiles{0};
  std::atomic<bool> uiReady{false};
  std::thread ui([&] {
    model->SetUiThread(std::this_thread::get_id());
    uiReady = true;
    while (!stop.load()) {
      wake.WaitFor(std::chrono::milliseconds(2));
      applied += model->DrainEvents();
      std::lock_guard<std::recursive_mutex> g(model->GetLock());
      if (CDirectoryNode* shown = FolderAt(model, "/Folder 1")) {
        std::vector<CFileNode*> files;
        shown->CollectFileNodes(&files);
        size_t named = 0;
        for (CFileNode* f : files) named += shown->GetDisplayName().size() > 0 && f != nullptr;
        seenFiles = named;
      }
    }
    applied += model->DrainEvents();
  });
  // Until the thread is known as the user-interface thread, a barrier drains on its caller.
  while (!uiReady.load()) std::this_thread::yield();
  {
    BrowserScan scan(image.path, kFsFAT16);
    ASSERT_EQ(scan.graph.DoScan(0), 0);
    // A recovery during the scan: the driver's pause, the wait for the park (or the end), then
    // the commit at the park, as the pause wait does it on the worker, and the resume.
    scan.graph.Pause(1);
    std::vector<bool> reports;
    model->onChecked = [&](bool any) { reports.push_back(any); };
    if (scan.graph.WaitUntilParked([] {})) {
      model->Click(model->GetDirectoryRoot(), kChecked);
      CFileSelCtrl::GetInstance()->SetScanning(0);
      EXPECT_EQ(reports.size(), 1u);
      model->Click(model->GetDirectoryRoot(), kUnchecked);
      CFileSelCtrl::GetInstance()->CommitSelection();
    }
    scan.graph.Pause(0);
    model->onChecked = nullptr;
    scan.WaitEnd();
    {
      std::lock_guard<std::recursive_mutex> g(model->GetLock());
      std::vector<std::string> shown;
      CollectPaths(FolderAt(model, "/"), "", &shown);
      EXPECT_EQ(shown.size(), 400u);
    }
    // Clicks and a commit beside a walk of the checked nodes, both under the model lock.
    std::atomic<bool> walking{true};
    std::atomic<size_t> maxChecked{0};
    std::thread writer([&] {
      const std::vector<CFileNode*> roots = scan.graph.GetRoots();
      while (walking.load()) {
        std::lock_guard<std::recursive_mutex> g(model->GetLock());
        size_t checked = 0;
        std::vector<CFileNode*> stack(roots.begin(), roots.end());
        while (!stack.empty()) {
          CFileNode* n = stack.back();
          stack.pop_back();
          if (n->GetSelectState() == kSelected && !IsFolder(n)) ++checked;
          for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
        }
        if (checked > maxChecked) maxChecked = checked;
      }
    });
    for (int round = 0; round < 20; ++round) {
      model->Click(FolderAt(model, round % 2 ? "/Folder 2" : "/Folder 3"), round % 4 < 2 ? kChecked : kUnchecked);
      CFileSelCtrl::GetInstance()->CommitSelection();
    }
    model->Click(FolderAt(model, "/Folder 2"), kChecked);
    model->Click(FolderAt(model, "/Folder 3"), kUnchecked);
    CFileSelCtrl::GetInstance()->CommitSelection();
    walking = false;
    writer.join();
    EXPECT_LE(maxChecked.load(), 200u);
    // The clean-up removes the root and returns once the view applied the removal.
    scan.Release();
    EXPECT_TRUE(FolderAt(model, "/Folder 2") == nullptr);
  }
  stop = true;
  ui.join();
  model->SetUiThread(std::thread::id());
  model->SetWake(nullptr);
  EXPECT_GT(applied.load(), 0u);
  EXPECT_EQ(folders.beforeRemove, 1);
  EXPECT_EQ(RecoveryGraph::GetWaitTimeouts(), 0u);
  EXPECT_LE(seenFiles.load(), 100u);
}

}  // namespace
}  // namespace nvk::test::browser
