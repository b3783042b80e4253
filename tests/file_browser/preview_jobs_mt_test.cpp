// The preview pane's thumbnail jobs under threads, without windows (a decoder double that reads
// "W H" from the recovered file, and can hold one picture back): a later selection's thumbnail
// shows and an earlier, slower one never does; the 50 MiB limit; jobs only while ready; the
// wait for loaders; nothing left in the private folder.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>

#include "file_browser/GraphicsFiles.h"
#include "file_browser/PreviewPaneJobs.h"
#include "platform/TempNames.h"
#include "tests/file_browser/ListTestSupport.h"
#include "tests/fixtures/Images.h"

namespace nvk::test::browser {
namespace {

// Reads "W H" from the file; a picture whose width is the held one waits until released.
class HoldingDecoder : public nvk::platform::IImageDecoder {
 public:
  bool ReadSize(const std::string& path, const std::string&, int* width, int* height) override {
    std::ifstream in(path);
    int w = 0, h = 0;
    if (!(in >> w >> h) || w <= 0 || h <= 0) return false;
    if (w == heldWidth) {
      std::unique_lock<std::mutex> guard(lock);
      reached = true;
      changed.notify_all();
      changed.wait(guard, [this] { return released; });
    }
    *width = w;
    *height = h;
    return true;
  }
  bool Decode(const std::string&, const std::string&, int width, int height, nvk::platform::ArgbImage* out) override {
    out->width = width;
    out->height = height;
    out->argb.assign(size_t(width) * size_t(height), 0xFF0000FFu);
    return true;
  }
  void WaitReached() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return reached; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
    changed.notify_all();
  }
  int heldWidth = -1;
  std::mutex lock;
  std::condition_variable changed;
  bool reached = false;
  bool released = false;
};

// The user-interface thread's queue, run by the test thread.
struct PostedQueue {
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<std::function<void()>> items;
  void Post(std::function<void()> fn) {
    std::lock_guard<std::mutex> guard(lock);
    items.push_back(std::move(fn));
    arrived.notify_all();
  }
  // Runs what is queued; waits up to timeoutMs for at least one item first.
  size_t RunAll(int timeoutMs) {
    std::deque<std::function<void()>> now;
    {
      std::unique_lock<std::mutex> guard(lock);
      arrived.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return !items.empty(); });
      now.swap(items);
    }
    for (auto& fn : now) fn();
    return now.size();
  }
};

std::string SizeText(int w, int h, size_t size = 0) {
  std::string s = std::to_string(w) + " " + std::to_string(h) + "\n";
  if (s.size() < size) s.append(size - s.size(), ' ');
  return s;
}

KitImage PaneJobsFat() {
  Content c;
  c.Dir("/P");
  std::vector<std::string> files;
  auto add = [&](const std::string& name, const std::string& bytes) {
    c.File("/P/" + name, bytes);
    files.push_back("/P/" + name);
  };
  add("Slow A.png", SizeText(301, 200));
  add("Quick B.png", SizeText(4000, 3000));
  add("At The Limit.jpg", SizeText(10, 10, 52428800));
  add("Below The Limit.jpg", SizeText(12, 10, 52428800 - 1));
  add("Readme.txt", SizeText(5, 5));
  for (const std::string& f : files) c.Delete(f);
  FatOptions options;
  options.fatBits = 32;
  options.sizeBytes = 160 * kMiB;
  return MakeFat(options, c);
}

CFileNode* PaneFile(CDirectoryNode* folder, const std::string& name) {
  for (CFileNode* f : folder->GetPlacedFiles()) {
    if (NodeName(f) == name) return f;
  }
  return nullptr;
}

TEST_F(BrowserFixture, PreviewPaneJobsInstallOnlyTheCurrentSelection) {
  const KitImage image = PaneJobsFat();
  BrowserScan scan(image.path, kFsFAT32);
  ASSERT_TRUE(scan.Run());
  model->DrainEvents();
  CDirectoryNode* folder = FolderAt(model, "/P");
  ASSERT_NE(folder, nullptr);
  SetGraphicsList(LoadGraphicsList(TypeXml()));

  HoldingDecoder decoder;
  decoder.heldWidth = 301;
  PostedQueue queue;
  std::vector<PaneThumbnail> installed;
  CPreviewPaneJobs::Sources sources;
  sources.decoder = &decoder;
  sources.device = [&scan] { return static_cast<IStorageDevice*>(&scan.device); };
  sources.driver = [&scan] { return &scan.graph; };
  sources.post = [&queue](std::function<void()> fn) { queue.Post(std::move(fn)); };
  sources.install = [&installed](const PaneThumbnail& t) { installed.push_back(t); };
  {
    CPreviewPaneJobs jobs(sources);
    // Not ready: no job.
    EXPECT_EQ(jobs.Start(PaneFile(folder, "Quick B.png")), 0u);
    jobs.SetReady(true);
    EXPECT_EQ(jobs.Start(PaneFile(folder, "Readme.txt")), 0u);
    EXPECT_EQ(jobs.Start(PaneFile(folder, "At The Limit.jpg")), 0u);

    // A is held inside its decoding; B is selected meanwhile and shows; A never does.
    const uint64_t a = jobs.Start(PaneFile(folder, "Slow A.png"));
    ASSERT_NE(a, 0u);
    decoder.WaitReached();
    const uint64_t b = jobs.Start(PaneFile(folder, "Quick B.png"));
    ASSERT_NE(b, 0u);
    while (installed.empty()) ASSERT_GT(queue.RunAll(60000), 0u);
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].job, b);
    EXPECT_EQ(installed[0].sourceWidth, 4000);
    EXPECT_EQ(installed[0].sourceHeight, 3000);
    // A screen-sized copy, not the picture's full size.
    ASSERT_NE(installed[0].image, nullptr);
    EXPECT_EQ(installed[0].image->width, 1600);
    EXPECT_EQ(installed[0].image->height, 1200);
    EXPECT_GE(jobs.LiveCount(), 1);
    decoder.Release();
    while (jobs.LiveCount() != 0) queue.RunAll(5);
    queue.RunAll(0);
    ASSERT_EQ(installed.size(), 1u);

    // One byte below the limit gets its thumbnail.
    const uint64_t below = jobs.Start(PaneFile(folder, "Below The Limit.jpg"));
    ASSERT_NE(below, 0u);
    while (installed.size() < 2) ASSERT_GT(queue.RunAll(60000), 0u);
    EXPECT_EQ(installed[1].job, below);
    EXPECT_EQ(installed[1].sourceWidth, 12);

    // Turning not ready cancels: a result arriving after that is dropped.
    while (jobs.LiveCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    decoder.reached = false;
    decoder.released = false;
    decoder.heldWidth = 4000;
    ASSERT_NE(jobs.Start(PaneFile(folder, "Quick B.png")), 0u);
    decoder.WaitReached();
    jobs.SetReady(false);
    decoder.Release();
    jobs.WaitLoaders();
    EXPECT_EQ(jobs.LiveCount(), 0);
    queue.RunAll(0);
    EXPECT_EQ(installed.size(), 2u);
  }
  const std::string temp = CTempPathNameSignle::GetInstance()->GetFolder();
  ASSERT_FALSE(temp.empty());
  EXPECT_TRUE(std::filesystem::is_empty(temp));
}

TEST(PreviewPaneJobSizes, CopySizeTable) {
  struct Row {
    int w, h, cw, ch;
  };
  const Row rows[] = {{4000, 3000, 1600, 1200}, {30000, 30000, 1200, 1200}, {100, 50, 100, 50},
                      {65535, 1, 1920, 1},       {0, 5, 0, 0},               {1921, 1200, 1920, 1199}};
  for (const Row& r : rows) {
    int cw = -1, ch = -1;
    CPreviewPaneJobs::CopySize(r.w, r.h, &cw, &ch);
    EXPECT_EQ(cw, r.cw) << r.w << "x" << r.h;
    EXPECT_EQ(ch, r.ch) << r.w << "x" << r.h;
  }
}

}  // namespace
}  // namespace nvk::test::browser
