// The loaders' threads: item-loader threads run five nice steps below the thread that starts
// them (read from /proc, not through the call that set it); a thumbnail recovery cancelled while
// its data are half copied (the device holds the copy at 1 MiB until the test has cancelled)
// leaves no temporary file and no thumbnail, and the next picture still gets one.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "file_browser/GraphicsFiles.h"
#include "model/nodes/DataRun.h"
#include "platform/TempNames.h"
#include "tests/file_browser/ListTestSupport.h"
#include "tests/fixtures/Images.h"

namespace nvk::test::browser {
namespace {

// The nice value of one thread of this process (field 19 of its stat line).
int ThreadNiceFromProc(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name may hold spaces and parentheses: fields are counted after the last ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 1000;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // Fields 3..19: state is field 3, nice is field 19.
  for (int f = 3; f <= 19; ++f) {
    if (!(rest >> field)) return 1000;
  }
  return std::stoi(field);
}

long OwnTid() { return static_cast<long>(::syscall(SYS_gettid)); }

// Records, for every thread that looks up a row's type, its nice value at that moment.
class NiceRecordingIcons : public TestIconCache {
 public:
  const IconEntry* LookupName(std::string_view name) override {
    const long tid = OwnTid();
    const int nice = ThreadNiceFromProc(tid);
    {
      std::lock_guard<std::mutex> g(niceLock);
      niceByThread[tid] = nice;
    }
    return TestIconCache::LookupName(name);
  }
  std::map<long, int> Seen() {
    std::lock_guard<std::mutex> g(niceLock);
    return niceByThread;
  }

 private:
  std::mutex niceLock;
  std::map<long, int> niceByThread;
};

class LoaderThreadsMt : public ListFixture {
 protected:
  void TearDown() override {
    CFileListData::StopLoaders();
    CFileListData::SetDeviceSource(nullptr);
    ListFixture::TearDown();
  }
};

TEST_F(LoaderThreadsMt, ItemLoaderThreadsRunFiveNiceStepsLower) {
  NiceRecordingIcons recorder;
  SetIconCache(&recorder);
  HandPartition p;
  for (int i = 0; i < 50; ++i) p.File("/N/nice" + std::to_string(i) + ".txt");
  for (int i = 0; i < 20; ++i) p.File("/M/more" + std::to_string(i) + ".dat");
  model->AddRoot(p.root, nullptr, nullptr, true);
  model->DrainEvents();
  CDirectoryNode* n = FolderAt(model, "/N");
  CDirectoryNode* m = FolderAt(model, "/M");
  ASSERT_NE(n, nullptr);
  ASSERT_NE(m, nullptr);
  const long self = OwnTid();
  const int base = ThreadNiceFromProc(self);
  ASSERT_LT(base, 1000);
  CFileListData* list = CFileListData::GetNormal();
  list->SetListWindow(&window);
  // Several fills, each on its own thread.
  for (CDirectoryNode* node : {n, m, n}) {
    list->GetItemLoader().Start(node);
    list->GetItemLoader().WaitIdle();
    model->DrainEvents();
  }
  EXPECT_EQ(list->GetCount(), 50);
  std::map<long, int> seen = recorder.Seen();
  // Rows are made on the loader's threads (the view's own lookups, if any, are not counted).
  seen.erase(self);
  ASSERT_FALSE(seen.empty());
  for (const auto& [tid, nice] : seen) EXPECT_EQ(nice, std::min(base + 5, 19)) << "thread " << tid;
  // The starting thread keeps its own priority.
  EXPECT_EQ(ThreadNiceFromProc(self), base);
  CFileListData::ClearAllModels();
  model->DrainEvents();
  SetIconCache(&icons);
}

// Reads another device and, on the first read at or past one sector, waits until the test lets
// it go on (the recovery is then half done).
class HoldingDevice : public IStorageDevice {
 public:
  HoldingDevice(IStorageDevice* inner, int64_t holdAt) : base(inner), at(holdAt) {}
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    Gate(first, count);
    return base->ReadSectors(buffer, first, count);
  }
  BOOL ReadSectorsWithReport(void* buffer, int64_t first, int64_t count, CZeroFillReport* report) override {
    Gate(first, count);
    return base->ReadSectorsWithReport(buffer, first, count, report);
  }
  uint64_t GetTotalSectors() override { return base->GetTotalSectors(); }
  uint32_t GetSectorSize() override { return base->GetSectorSize(); }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

  // Waits until a read reached the sector; false after the time-out.
  bool WaitReached() {
    std::unique_lock<std::mutex> g(gateLock);
    return changed.wait_for(g, std::chrono::seconds(60), [this] { return reached; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(gateLock);
      released = true;
    }
    changed.notify_all();
  }

 private:
  void Gate(int64_t first, int64_t count) {
    if (first + count <= at) return;
    std::unique_lock<std::mutex> g(gateLock);
    if (reached) return;
    reached = true;
    changed.notify_all();
    changed.wait(g, [this] { return released; });
  }
  IStorageDevice* base;
  int64_t at;
  std::mutex gateLock;
  std::condition_variable changed;
  bool reached = false;
  bool released = false;
};

// Reads "W H" from the start of the recovered file; the pixels are one colour.
class SizeLineDecoder : public nvk::platform::IImageDecoder {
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
    out->argb.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0xFF336699u);
    return true;
  }
};

KitImage HalfCopyFat() {
  Content c;
  c.Dir("/Half").Dir("/Other");
  std::string big = "640 480\n";
  big.resize(4 * kMiB, '#');
  std::string small = "300 200\n";
  small.resize(3000, '#');
  c.File("/Half/Cut Short.bmp", big);
  c.File("/Other/Comes Next.bmp", small);
  c.Delete("/Half/Cut Short.bmp");
  c.Delete("/Other/Comes Next.bmp");
  FatOptions options;
  options.fatBits = 32;
  options.sizeBytes = 64 * kMiB;
  return MakeFat(options, c);
}

// The first sector of a listed file's data on the image.
int64_t FirstDataSector(CDirectoryNode* folder, const std::string& name) {
  for (CFileNode* f : folder->GetPlacedFiles()) {
    if (NodeName(f) != name) continue;
    int64_t partStart = 0;
    uint32_t spc = 1;
    if (f->GetFileSystemInfo(&partStart, &spc) == 0) return -1;
    std::unique_ptr<IDataRunList> runs(f->GetProperties()->GetDataRunList());
    CDataRun* run = runs != nullptr ? runs->GetFirstRun() : nullptr;
    return run != nullptr ? partStart + run->start * spc : -1;
  }
  return -1;
}

TEST_F(LoaderThreadsMt, RecoveryCancelledMidwayLeavesNoFileAndNoThumbnail) {
  const KitImage image = HalfCopyFat();
  // How the recovery is cancelled: the loader paused (a view scrolled away), or another folder
  // shown (a new fill cancels the old one and pauses the loader).
  for (const bool byNewFill : {false, true}) {
    SCOPED_TRACE(byNewFill ? "a new fill" : "a pause");
    BrowserScan scan(image.path, kFsFAT32);
    ASSERT_TRUE(scan.Run());
    model->DrainEvents();
    CDirectoryNode* half = FolderAt(model, "/Half");
    CDirectoryNode* other = FolderAt(model, "/Other");
    ASSERT_NE(half, nullptr);
    ASSERT_NE(other, nullptr);
    const int64_t first = FirstDataSector(half, "Cut Short.bmp");
    ASSERT_GT(first, 0);
    // Held where 2 MiB of the 4 MiB are read: the first 1 MiB is already in the temporary file.
    HoldingDevice holding(&scan.device, first + 4096);

    SetGraphicsList(LoadGraphicsList(TypeXml()));
    SizeLineDecoder decoder;
    CFileListData* list = CFileListData::GetNormal();
    CFileListData::SetDeviceSource([&holding] { return static_cast<IStorageDevice*>(&holding); });
    CFileListDataCache& thumbs = list->GetThumbnailLoader();
    thumbs.SetDriver(&scan.graph);
    CFileListData::StartLoaders(&decoder);
    model->SetShownNode(half);
    model->DrainEvents();
    Show(half);
    ASSERT_EQ(list->GetCount(), 1);
    ASSERT_TRUE(holding.WaitReached());
    // Counted from here: the counters run on over the rounds, and a fill the shown node's
    // selection started just before may have had its own try cut short by the one above.
    const CFileListDataCache::Counters before = thumbs.GetCounters();

    // Midway: the temporary file exists with part of the data.
    const std::string folder = CTempPathNameSignle::GetInstance()->GetFolder();
    ASSERT_FALSE(folder.empty());
    uintmax_t partial = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) partial += entry.file_size();
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, 4 * kMiB);

    if (byNewFill) {
      // The new fill has replaced the rows (and cleared the queue) before the copy goes on.
      model->SetShownNode(other);
      model->DrainEvents();
      list->ShowFolder(other);
      list->WaitLoadersIdle();
      model->DrainEvents();
    } else {
      thumbs.Pause();
    }
    holding.Release();
    ASSERT_TRUE(thumbs.WaitDrained(60000));
    model->DrainEvents();

    const CFileListDataCache::Counters counters = thumbs.GetCounters();
    EXPECT_EQ(counters.recovered - before.recovered, byNewFill ? 1u : 0u) << "only the next folder's picture";
    EXPECT_EQ(counters.failed - before.failed, 1u);
    EXPECT_EQ(counters.made - before.made, byNewFill ? 1u : 0u);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    if (byNewFill) {
      // The next folder's picture goes on; the cut one left no row behind to paint.
      ASSERT_EQ(list->GetCount(), 1);
      FileList_Item* item = list->GetItem(0);
      EXPECT_EQ(item->name, "Comes Next.bmp");
      ASSERT_TRUE(item->thumbnail);
      EXPECT_EQ(item->thumbnail->width, 130);
      EXPECT_EQ(item->thumbnail->height, 86);
      item->Release();
      EXPECT_EQ(window.itemChanged, 1);
    } else {
      ASSERT_EQ(list->GetCount(), 1);
      FileList_Item* item = list->GetItem(0);
      EXPECT_FALSE(item->thumbnail);
      item->Release();
      EXPECT_EQ(window.itemChanged, 0);
    }
    CFileListData::StopLoaders();
    CFileListData::SetDeviceSource(nullptr);
    CFileListData::ClearAllModels();
    model->DrainEvents();
    window.itemChanged = 0;
    scan.Release();
    CFileSelCtrl::GetInstance()->Reset();
    model->DrainEvents();
  }
}

}  // namespace
}  // namespace nvk::test::browser
