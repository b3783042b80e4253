// The thumbnail worker under threads (a toolkit-free decoder double that reads "W H" from the
// recovered file): fills, pauses, cleared queues, holds and scan suspensions from the test
// thread while a view thread applies the item-changed events; a suspension returns only once no
// recovery runs, and none starts until it ends; at the end every row has its thumbnail, installed
// by the view thread, and the private folder is empty.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "file_browser/GraphicsFiles.h"
#include "platform/TempNames.h"
#include "tests/file_browser/ListTestSupport.h"
#include "tests/fixtures/Images.h"

namespace nvk::test::browser {
namespace {

class SizeTextDecoder : public nvk::platform::IImageDecoder {
 public:
  bool ReadSize(const std::string& path, const std::string&, int* width, int* height) override {
    std::ifstream in(path);
    int w = 0, h = 0;
    if (!(in >> w >> h) || w <= 0 || h <= 0) return false;
    *width = w;
    *height = h;
    return true;
  }
  bool Decode(const std::string& path, const std::string& hint, int width, int height,
              nvk::platform::ArgbImage* out) override {
    int w = 0, h = 0;
    if (!ReadSize(path, hint, &w, &h)) return false;
    out->width = width;
    out->height = height;
    out->argb.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0xFF00FF00u);
    return true;
  }
};

KitImage SizeTextFat() {
  Content c;
  c.Dir("/Thumbs");
  std::vector<std::string> files;
  for (int i = 0; i < 60; ++i) {
    const std::string name = "/Thumbs/Picture Number " + std::to_string(i) + ".bmp";
    std::string text = std::to_string(100 + i * 10) + " " + std::to_string(50 + i * 3) + "\n";
    text.append(static_cast<size_t>(1500 + i * 100), '.');
    c.File(name, text);
    files.push_back(name);
  }
  for (const std::string& f : files) c.Delete(f);
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 16 * kMiB;
  return MakeFat(options, c);
}

class ListThumbsMt : public ListFixture {
 protected:
  void TearDown() override {
    CFileListData::StopLoaders();
    CFileListData::SetDeviceSource(nullptr);
    ListFixture::TearDown();
  }
  // The normal list over the scan's device and driver, its loaders started with the decoder.
  CFileListData* StartList(BrowserScan& scan, nvk::platform::IImageDecoder& decoder) {
    SetGraphicsList(LoadGraphicsList(TypeXml()));
    CFileListData* list = CFileListData::GetNormal();
    CFileListData::SetDeviceSource([&scan] { return static_cast<IStorageDevice*>(&scan.device); });
    list->GetThumbnailLoader().SetDriver(&scan.graph);
    list->SetListWindow(&window);
    CFileListData::StartLoaders(&decoder);
    return list;
  }
};

TEST_F(ListThumbsMt, WorkerBesideFillsPausesHoldsAndSuspensions) {
  const KitImage image = SizeTextFat();
  BrowserScan scan(image.path, kFsFAT16);
  ASSERT_TRUE(scan.Run());
  model->DrainEvents();
  CDirectoryNode* folder = FolderAt(model, "/Thumbs");
  ASSERT_NE(folder, nullptr);
  SizeTextDecoder decoder;
  CFileListData* list = StartList(scan, decoder);

  std::atomic<bool> stop{false};
  std::thread view([&] {
    while (!stop.load()) {
      model->DrainEvents();
      for (int r = 0; r < list->GetCount(); r += 7) {
        FileList_Item* item = list->GetItem(r);
        // Only this thread installs and reads thumbnails.
        if (item == nullptr) continue;
        if (item->thumbnail) {
          EXPECT_GT(item->thumbnail->width, 0);
        }
        item->Release();
      }
    }
    model->DrainEvents();
  });

  std::mt19937 rng(2121);
  CFileListDataCache& thumbs = list->GetThumbnailLoader();
  for (int round = 0; round < 40; ++round) {
    list->GetItemLoader().Start(folder);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    switch (round % 4) {
      case 0: {
        // A scan resumes: no recovery runs once this returns, and none starts until it ends.
        list->SuspendLoading(true);
        const auto before = thumbs.GetCounters();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto after = thumbs.GetCounters();
        EXPECT_EQ(before.recovered + before.failed, after.recovered + after.failed);
        list->SuspendLoading(false);
        break;
      }
      case 1:
        list->HoldThumbnails(true);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
        list->HoldThumbnails(false);
        break;
      case 2:
        thumbs.ClearQueue();
        break;
      default:
        thumbs.Pause();
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
        thumbs.Resume();
        break;
    }
    list->GetItemLoader().WaitIdle();
  }
  // A last fill left alone: every row gets its thumbnail.
  list->GetItemLoader().Start(folder);
  list->GetItemLoader().WaitIdle();
  ASSERT_TRUE(thumbs.WaitDrained(120000));
  stop.store(true);
  view.join();
  model->DrainEvents();
  ASSERT_EQ(list->GetCount(), 60);
  for (int r = 0; r < list->GetCount(); ++r) {
    FileList_Item* item = list->GetItem(r);
    ASSERT_TRUE(item->thumbnail) << item->name;
    const int i = std::stoi(item->name.substr(std::string("Picture Number ").size()));
    int tw = 0, th = 0;
    ThumbnailSize(100 + i * 10, 50 + i * 3, &tw, &th);
    EXPECT_EQ(item->thumbnail->width, tw) << item->name;
    EXPECT_EQ(item->thumbnail->height, th) << item->name;
    item->Release();
  }
  EXPECT_TRUE(std::filesystem::is_empty(CTempPathNameSignle::GetInstance()->GetFolder()));
}

// A decoder that stops in its first decoding until the test lets it go.
class GateDecoder : public SizeTextDecoder {
 public:
  bool Decode(const std::string& path, const std::string& hint, int width, int height,
              nvk::platform::ArgbImage* out) override {
    {
      std::unique_lock<std::mutex> g(lock);
      entered = true;
      changed.notify_all();
      changed.wait(g, [this] { return open; });
    }
    const bool made = SizeTextDecoder::Decode(path, hint, width, height, out);
    left.store(true);
    return made;
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [this] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(lock);
    open = true;
    changed.notify_all();
  }
  std::atomic<bool> left{false};

 private:
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
};

// The rows are reset before the result trees are let go (going home, a new scan, closing): the
// reset returns only once the thumbnail worker has put down the item in its hands.
TEST_F(ListThumbsMt, ResettingTheRowsWaitsForTheItemInTheWorkersHands) {
  const KitImage image = SizeTextFat();
  BrowserScan scan(image.path, kFsFAT16);
  ASSERT_TRUE(scan.Run());
  model->DrainEvents();
  CDirectoryNode* folder = FolderAt(model, "/Thumbs");
  ASSERT_NE(folder, nullptr);
  GateDecoder decoder;
  CFileListData* list = StartList(scan, decoder);
  list->GetItemLoader().Start(folder);
  list->GetItemLoader().WaitIdle();
  decoder.WaitEntered();
  // Let the decoder go from another thread a little later; the reset must not return first.
  std::thread opener([&decoder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    decoder.Open();
  });
  list->Reset();
  EXPECT_TRUE(decoder.left.load());
  opener.join();
  model->DrainEvents();
}

}  // namespace
}  // namespace nvk::test::browser
