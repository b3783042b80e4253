// The item loader under threads: two fills started in quick succession (random delays between
// them) leave only the second fill's rows; ClearAll returns with no loader running; a fill while
// a "scan" runs reads only the files the browser model was handed; a view thread drains events
// meanwhile and checks rows as the list views would.
#include <gtest/gtest.h>

#include <random>

#include "tests/file_browser/ListTestSupport.h"

namespace nvk::test::browser {
namespace {

class ListLoaderMt : public ListFixture {};

std::set<std::string> RowNames(CFileListData* list) {
  std::set<std::string> out;
  for (int i = 0; i < list->GetCount(); ++i) {
    FileList_Item* item = list->GetItem(i);
    if (item != nullptr) {
      out.insert(item->name);
      item->Release();
    }
  }
  return out;
}

TEST_F(ListLoaderMt, TwoStartsLeaveOnlyTheSecondFillsRows) {
  HandPartition p;
  std::set<std::string> aNames, bNames;
  for (int i = 0; i < 120; ++i) {
    p.File("/A/a" + std::to_string(i) + ".txt");
    aNames.insert("a" + std::to_string(i) + ".txt");
  }
  for (int i = 0; i < 40; ++i) {
    p.File("/B/b" + std::to_string(i) + ".txt");
    bNames.insert("b" + std::to_string(i) + ".txt");
  }
  model->AddRoot(p.root, nullptr, nullptr, true);
  model->DrainEvents();
  CDirectoryNode* a = FolderAt(model, "/A");
  CDirectoryNode* b = FolderAt(model, "/B");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  CFileListData* list = CFileListData::GetNormal();
  list->SetListWindow(&window);

  // A view thread applies events and reads rows the way a painting view does.
  std::atomic<bool> stop{false};
  model->SetUiThread(std::thread::id());
  std::thread view([&] {
    while (!stop.load()) {
      if (model->DrainEvents() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
      FileList_Item* item = list->GetItem(0);
      if (item != nullptr) {
        EXPECT_FALSE(item->name.empty());
        item->Release();
      }
    }
  });

  std::mt19937 rng(3721);
  std::uniform_int_distribution<int> delay(0, 300);
  CFileListDataUICache& loader = list->GetItemLoader();
  for (int round = 0; round < 1000; ++round) {
    const bool aSecond = round % 2 == 1;
    loader.Start(aSecond ? b : a);
    const int us = delay(rng);
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    loader.Start(aSecond ? a : b);
    loader.WaitIdle();
    const std::set<std::string> rows = RowNames(list);
    ASSERT_EQ(rows, aSecond ? aNames : bNames) << "round " << round;
    ASSERT_EQ(list->GetCheckSum(), 0);
  }
  // ClearAll cancels and waits: no loader runs when it returns.
  for (int round = 0; round < 50; ++round) {
    loader.Start(a);
    if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    CFileListData::ClearAllModels();
    EXPECT_EQ(loader.GetThreadCount(), 0);
    EXPECT_EQ(list->GetCount(), 0);
  }
  stop.store(true);
  view.join();
  model->DrainEvents();
}

TEST_F(ListLoaderMt, FillsWhileAScanRunsReadOnlyTheFilesHandedToTheModel) {
  HandPartition p;
  for (int i = 0; i < 20; ++i) p.File("/C/c" + std::to_string(i) + ".txt");
  model->AddRoot(p.root, nullptr, nullptr, true);
  CDirectoryNode* c = FolderAt(model, "/C");
  ASSERT_NE(c, nullptr);
  CFileListData* list = CFileListData::GetNormal();
  list->SetListWindow(&window);
  // Files linked into the result tree but not yet handed to the browser: the "scan worker"
  // thread changes these links while the fill runs, so the fill must not read them.
  CFileNode* folder = p.folders["/C"];
  std::atomic<bool> stop{false};
  list->SuspendLoading(true);
  std::thread worker([&] {
    int n = 0;
    while (!stop.load()) {
      CFileNode* f = MakeFile(100000 + n, folder->GetId(), "late" + std::to_string(n) + ".txt");
      folder->AddChild(f);
      folder->RemoveChild(f);
      CFileNode::DeleteNode(f);
      ++n;
    }
  });
  for (int round = 0; round < 200; ++round) {
    list->GetItemLoader().Start(c);
    list->GetItemLoader().WaitIdle();
    EXPECT_EQ(list->GetCount(), 20);
    model->DrainEvents();
  }
  stop.store(true);
  worker.join();
  list->SuspendLoading(false);
  // Once the scan is parked or ended, the links are read as well (and give the same rows).
  list->GetItemLoader().Start(c);
  list->GetItemLoader().WaitIdle();
  model->DrainEvents();
  EXPECT_EQ(list->GetCount(), 20);
  EXPECT_EQ(window.loaded, 201);
}

}  // namespace
}  // namespace nvk::test::browser
