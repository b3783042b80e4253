// Rows are cut from blocks shared by many rows, made on one thread and released on any: every row
// must keep its own bytes (no two rows share memory) until its last holder lets it go, and a
// block must go exactly when its last row does, whichever thread that is.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "tests/file_browser/ListTestSupport.h"

namespace nvk::test::browser {
namespace {

class ListRowsMt : public ListFixture {};

// Rows handed from the threads that make them to the threads that release them.
struct RowHandOver {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<std::pair<FileList_Item*, std::string>> rows;
  int makersLeft = 0;
};

TEST_F(ListRowsMt, RowsMadeOnSomeThreadsAndReleasedOnOthersKeepTheirNamesAndGiveBackTheirBlocks) {
  // Names of many lengths, so that blocks end anywhere; all short enough to be kept whole.
  HandPartition p;
  constexpr int kMakers = 3;
  constexpr int kPerMaker = 12000;
  std::vector<std::vector<CFileNode*>> files(kMakers);
  for (int m = 0; m < kMakers; ++m) {
    for (int i = 0; i < kPerMaker; ++i) {
      const std::string name = "m" + std::to_string(m) + "-" + std::to_string(i) + std::string(static_cast<size_t>(i % 240), 'x');
      files[static_cast<size_t>(m)].push_back(p.File("/F" + std::to_string(m) + "/" + name));
    }
  }
  const size_t before = RowBlocksInUse();
  RowHandOver hand;
  hand.makersLeft = kMakers;
  std::vector<std::thread> threads;
  for (int m = 0; m < kMakers; ++m) {
    threads.emplace_back([&, m] {
      for (CFileNode* f : files[static_cast<size_t>(m)]) {
        FileList_Item* item = CFileListItemCache::CreateFileItem(f);
        std::lock_guard<std::mutex> g(hand.lock);
        hand.rows.emplace_back(item, f->GetProperties()->GetName());
        hand.ready.notify_one();
      }
      LeaveRowBlock();
      std::lock_guard<std::mutex> g(hand.lock);
      --hand.makersLeft;
      hand.ready.notify_all();
    });
  }
  std::atomic<int> wrong{0};
  std::atomic<int> released{0};
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(static_cast<unsigned>(r));
      std::vector<std::pair<FileList_Item*, std::string>> kept;
      for (;;) {
        std::unique_lock<std::mutex> g(hand.lock);
        hand.ready.wait(g, [&] { return !hand.rows.empty() || hand.makersLeft == 0; });
        if (hand.rows.empty()) break;
        kept.push_back(hand.rows.front());
        hand.rows.pop_front();
        g.unlock();
        // Released out of order, some at once and some a while later.
        while (kept.size() > rng() % 64) {
          const size_t at = rng() % kept.size();
          auto [item, name] = kept[at];
          if (item->name != name || item->file == nullptr) ++wrong;
          item->Release();
          ++released;
          kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
      for (auto& [item, name] : kept) {
        if (item->name != name) ++wrong;
        item->Release();
        ++released;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(released.load(), kMakers * kPerMaker);
  EXPECT_EQ(RowBlocksInUse(), before);
}

TEST_F(ListRowsMt, RowsHeldByAViewAndAQueuedEventOutliveTheClearingOfTheirList) {
  // Enough rows for several blocks, filled by the item loader on its own thread.
  HandPartition p;
  for (int i = 0; i < 20000; ++i) p.File("/Many/held row " + std::to_string(i) + ".dat", static_cast<uint64_t>(i));
  model->AddRoot(p.root, nullptr, nullptr, true);
  model->DrainEvents();
  CDirectoryNode* shown = FolderAt(model, "/Many");
  ASSERT_NE(shown, nullptr);
  const size_t before = RowBlocksInUse();
  Show(shown);
  CFileListData* list = CFileListData::GetNormal();
  ASSERT_EQ(list->GetCount(), 20000);
  EXPECT_GT(RowBlocksInUse(), before + 1);
  // One row a view holds, another named by an item-changed event not yet applied.
  FileList_Item* viewed = list->GetItem(123);
  FileList_Item* changed = list->GetItem(19876);
  const std::string viewedName = viewed->name;
  const std::string changedName = changed->name;
  list->NotifyItemUpdated(changed, std::make_shared<ThumbnailImage>());
  changed->Release();
  CFileListData::ClearAllModels();
  EXPECT_EQ(list->GetCount(), 0);
  EXPECT_GE(RowBlocksInUse(), before + 1);
  EXPECT_EQ(viewed->name, viewedName);
  model->DrainEvents();  // the event installs the thumbnail and lets its row go
  EXPECT_NE(std::find(window.log.begin(), window.log.end(), "item " + changedName), window.log.end());
  viewed->Release();
  EXPECT_EQ(RowBlocksInUse(), before);
}

}  // namespace
}  // namespace nvk::test::browser
