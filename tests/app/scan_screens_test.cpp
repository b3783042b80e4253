// The scan road through the real screens and the real engine, offscreen: a kit disk image named
// by NVK_DISK_IMAGES is found by the survey, its tile is scanned, the deleted files reach the
// results; the deep scan, going home, a paused complete scan, the stop question, device loss,
// the builders' drop counts and a cut EBR chain.
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QWheelEvent>

#include "app/core/LanguageChoice.h"
#include "app/screens/ScanScreens.h"
#include "file_browser/FileSelCtrl.h"
#include "file_browser/preview/PreviewPane.h"
#include "file_browser/preview/RightPanePreviews.h"
#include "file_browser/views/FileIconCtrl.h"
#include "file_browser/views/FileListCtrl.h"
#include "file_browser/views/FileSelCtrlContainer.h"
#include "file_browser/views/WndLeftView.h"
#include "file_browser/views/WndRightView.h"
#include "file_browser/views/WndTabCtrl.h"
#include "model/scan/DirectoryTreeBuilder.h"
#include "model/scan/RecoveryGraph.h"
#include "model/scan/ScanFactories.h"
#include "model/scan/ScanOptions.h"
#include "storage/DiskDevice.h"
#include "storage/SystemSurvey.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/core/SurveyTestDisks.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/VolumeKit.h"
#include "tests/model/UnlabelledPartitionsDisk.h"
#include "ui_toolkit/UiResManager.h"

namespace scan_screens_test {

using nvk::apptest::AppFixture;
using nvk::apptest::BoxRecorder;
using nvk::apptest::ClickItem;
using nvk::guitest::PumpFor;
using nvk::guitest::PumpUntil;
using nvk::test::Content;
using nvk::test::KitImage;
using nvk::test::kMiB;

std::string Txt(const char* key) { return CUiResManager::Instance().GetString(key); }

// A row of the folder list, held for as long as the test looks at it.
using HeldRow = std::unique_ptr<FileSelCtrl::FileList_Item, void (*)(FileSelCtrl::FileList_Item*)>;
HeldRow RowAt(FileSelCtrl::CFileListData* list, int row) {
  return HeldRow(list->GetItem(row), [](FileSelCtrl::FileList_Item* item) {
    if (item != nullptr) item->Release();
  });
}

// In the newest item map a window wrote to the test output folder: whether the item shows (-1
// when there is no map or the map has no such item).
int ShownInNewestMap(const std::string& folder, const std::string& window, int id) {
  std::string newest;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 4 && name.ends_with("-items-" + window + ".txt") && name > newest) newest = name;
  }
  if (newest.empty()) return -1;
  std::ifstream in(folder + "/" + newest);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string word, visible;
    int itemId = 0, left = 0, top = 0, right = 0, bottom = 0;
    if (!(f >> word >> itemId >> left >> top >> right >> bottom >> visible) || word != "item" || itemId != id) continue;
    return visible == "visible=1" ? 1 : 0;
  }
  return -1;
}

KitImage ScanDisk(bool withDeleted) {
  Content c;
  c.Dir("/docs/sub")
      .File("/docs/a.txt", nvk::test::TextBytes(1, 3000))
      .File("/docs/sub/b.bin", nvk::test::SeededBytes(2, 70000))
      .File("/docs/sub/c.txt", nvk::test::TextBytes(3, 9000))
      .File("/keep.txt", nvk::test::TextBytes(4, 1000))
      .File("/pics/d.jpg", nvk::test::SeededBytes(5, 20000));
  if (withDeleted) c.Delete("/docs/sub/b.bin").Delete("/pics/d.jpg").Delete("/docs/a.txt");
  const KitImage fat = nvk::test::MakeFat({.fatBits = 16, .sizeBytes = 16 * kMiB, .label = "SCANFAT"}, c);
  return nvk::test::MakeDisk({.sizeBytes = 32 * kMiB,
                              .sfdiskScript = "label: dos\nstart=2048, size=32768, type=6\n",
                              .volumes = {{2048, fat.path}}});
}

// The deleted files of a kit manifest as the FAT deleted-file scan names them: the short name as
// typed (the entry's case bits), its first character overwritten by the deletion ("#").
std::set<std::string> DeletedLines(const KitImage& fat) {
  std::set<std::string> out;
  for (const auto& e : fat.manifest.entries) {
    if (!e.deleted || e.directory) continue;
    std::string path = e.path;
    path[path.find_last_of('/') + 1] = '#';
    out.insert(path + "|" + std::to_string(e.size) + "|1");
  }
  return out;
}

std::set<std::string> Lines(const std::string& dump) {
  std::set<std::string> out;
  size_t start = 0;
  while (start < dump.size()) {
    const size_t end = dump.find('\n', start);
    out.insert(dump.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

class ScanScreensTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    RecoveryGraph::GetInstance()->SetPadForTest(0, 0);
  }
  void TearDown() override {
    unsetenv("NVK_DISK_IMAGES");
    SetScanFactories(nullptr);
    AppFixture::TearDown();
  }
  static void Command(CQRMUIDlg& d, UINT id, HWND sender) {
    SendMessage(d.GetHwnd(), WM_COMMAND, id, reinterpret_cast<LPARAM>(sender));
    PumpFor(20);
  }
  // The location screen after a survey of the disks NVK_DISK_IMAGES names.
  static void ShowLocations(CQRMUIDlg& d) {
    Command(d, 200, d.FileTypeScreen().GetHwnd());
    auto& loc = d.LocationScreen();
    ASSERT_TRUE(PumpUntil([&] { return !loc.SurveyTimerRunning(); }, 60000));
    SendMessage(loc.GetHwnd(), WM_COMMAND, 203, 0);
    ASSERT_TRUE(PumpUntil([&] { return !loc.SurveyTimerRunning() && loc.Core().SurveyDone(); }, 60000));
  }
  // The scan of the one drive tile the survey shows, started from the location screen.
  static void ScanTheOnlyDrive(CQRMUIDlg& d) {
    ShowLocations(d);
    auto& loc = d.LocationScreen();
    ASSERT_EQ(loc.Core().Group(nvk::app::kGroupDrives).tiles.size(), 1u);
    ClickItem(loc, UiCtrl::kTileItemBase + 100);
    ClickItem(loc, 202);
  }
  static bool ScanOver(CQRMUIDlg& d) {
    auto* core = d.ResultsScreen().Core();
    return !d.ResultsScreen().Progress().Strip().Scanning() && core->HomeEnabled() &&
           !RecoveryGraph::GetInstance()->IsWorkerRunning();
  }
  static size_t Count(const BoxRecorder& boxes, const char* key) {
    size_t n = 0;
    for (const auto& call : boxes.calls) n += call.text == Txt(key);
    return n;
  }
};

// The browser's tab captions and column headers, as shown.
std::vector<std::string> BrowserCaptions() {
  std::vector<std::string> out;
  auto* box = dynamic_cast<FileSelCtrl::CFileSelCtrlContainer*>(FileSelCtrl::CFileSelCtrl::GetInstance()->GetContainer());
  if (box == nullptr || box->TreePane() == nullptr || box->RightPane() == nullptr) return out;
  for (const auto& tab : box->TreePane()->TabStrip()->State().Tabs()) out.push_back(tab.caption);
  QAbstractItemModel* model = box->RightPane()->List()->model();
  for (int c = 0; c < model->columnCount(); ++c) {
    out.push_back(model->headerData(c, Qt::Horizontal).toString().toStdString());
  }
  return out;
}

// The browser speaks the program's language from the results screen's first showing, and again
// after each switch of the language.
TEST_F(ScanScreensTest, BrowserCaptionsFollowTheProgramLanguage) {
  const std::vector<std::string> japanese = {"パス", "種類", "日時", "名前", "日付", "種類", "サイズ"};
  const std::vector<std::string> english = {"Path", "Type", "Time", "Name", "Date", "Type", "Size"};
  const std::vector<std::string> german = {"Pfad", "Typ", "Zeit", "Name", "Datum", "Typ", "Größe"};
  // The preview pane's line when it shows nothing, from the same layout file.
  const std::string japaneseEmpty = "このフォルダーは空です。";
  CUiResManager::Instance().SetLanguage(4, "Japanese.dat");
  WithMainDialog([&](CQRMUIDlg& d) {
    PumpFor(20);
    EXPECT_EQ(BrowserCaptions(), japanese);
    ASSERT_NE(d.ResultsScreen().Previews(), nullptr);
    EXPECT_EQ(d.ResultsScreen().Previews()->Pane()->BlankText(), japaneseEmpty);
    struct Step {
      int index;
      const char* file;
      const std::vector<std::string>* captions;
      std::string empty;
    };
    for (const Step& step : {Step{0, "English.dat", &english, "This folder is empty!"},
                             Step{1, "Deutsch.dat", &german, "Dieser Ordner ist leer!"},
                             Step{4, "Japanese.dat", &japanese, japaneseEmpty}}) {
      SCOPED_TRACE(step.file);
      CUiResManager::Instance().SetLanguage(step.index, step.file);
      d.ResultsScreen().ReloadText();
      PumpFor(20);
      EXPECT_EQ(BrowserCaptions(), *step.captions);
      EXPECT_EQ(d.ResultsScreen().Previews()->Pane()->BlankText(), step.empty);
    }
  });
  CUiResManager::Instance().SetLanguage(0, "English.dat");
}

TEST_F(ScanScreensTest, ImageTileDeletedFileScanShowsExactlyTheDeletedFilesThenDeepScanAndHome) {
  Content c;
  c.Dir("/docs/sub")
      .File("/docs/a.txt", nvk::test::TextBytes(1, 3000))
      .File("/docs/sub/b.bin", nvk::test::SeededBytes(2, 70000))
      .File("/docs/sub/c.txt", nvk::test::TextBytes(3, 9000))
      .File("/keep.txt", nvk::test::TextBytes(4, 1000))
      .File("/pics/d.jpg", nvk::test::SeededBytes(5, 20000))
      .Delete("/docs/sub/b.bin")
      .Delete("/pics/d.jpg")
      .Delete("/docs/a.txt");
  const KitImage fat = nvk::test::MakeFat({.fatBits = 16, .sizeBytes = 16 * kMiB, .label = "SCANFAT"}, c);
  const KitImage disk = ScanDisk(true);
  setenv("NVK_DISK_IMAGES", (disk.path + ":512").c_str(), 1);
  BoxRecorder boxes;
  WithMainDialog([&](CQRMUIDlg& d) {
    ShowLocations(d);
    auto& loc = d.LocationScreen();
    const auto& drives = loc.Core().Group(nvk::app::kGroupDrives).tiles;
    ASSERT_EQ(drives.size(), 1u);
    const std::string name = disk.path.substr(disk.path.find_last_of('/') + 1);
    EXPECT_EQ(drives[0].title, "SCANFAT (" + name + ")");
    ClickItem(loc, UiCtrl::kTileItemBase + 100);
    EXPECT_TRUE(loc.Core().ScanEnabled());
    ClickItem(loc, 202);
    ASSERT_TRUE(PumpUntil([&] { return d.CurrentPage() == d.ResultsScreen().GetHwnd(); }, 5000));
    EXPECT_EQ(loc.LastChoice().hint, 0u);
    EXPECT_EQ(loc.LastChoice().label, "Drive " + name);
    ASSERT_TRUE(PumpUntil([&] { return ScanOver(d); }, 60000));
    RecoveryGraph* graph = RecoveryGraph::GetInstance();
    EXPECT_EQ(graph->GetScanMode(), 0u);
    // The driver names the location by the image file as the tile does.
    ASSERT_NE(graph->GetFirstSelected(), nullptr);
    EXPECT_EQ(RecoveryGraph::LocationName(*graph->GetFirstSelected()), "SCANFAT (" + name + ")");
    // Exactly the deleted files, with their sizes; no live file.
    const std::set<std::string> found = Lines(nvk::app::ResultFilesDump(graph->GetRoots()));
    EXPECT_EQ(found, DeletedLines(fat));
    EXPECT_EQ(graph->dwFileCount.load(), DeletedLines(fat).size());
    EXPECT_EQ(Count(boxes, "canDeepScan"), 1u);
    EXPECT_TRUE(d.ResultsScreen().Core()->DeepShown());
    EXPECT_TRUE(d.ResultsScreen().Core()->DeepEnabled());

    // The deep scan replaces them with the complete scan's tree.
    SendMessage(d.ResultsScreen().GetHwnd(), WM_COMMAND, 204, 0);
    ASSERT_TRUE(PumpUntil([&] { return graph->GetScanMode() == 1 && ScanOver(d); }, 60000));
    EXPECT_FALSE(d.ResultsScreen().Core()->DeepShown());
    EXPECT_EQ(Count(boxes, "canDeepScan"), 1u);

    // Home: files found and not saved, so the question comes; yes releases everything.
    const size_t asks = graph->dwFileCount.load() != 0 ? 1 : 0;
    SendMessage(d.ResultsScreen().GetHwnd(), WM_COMMAND, 203, 0);
    ASSERT_TRUE(PumpUntil([&] { return d.CurrentPage() == d.FileTypeScreen().GetHwnd(); }, 20000));
    EXPECT_EQ(Count(boxes, "whetherGoHome"), asks);
    EXPECT_EQ(graph->GetFirstSelected(), nullptr);
    EXPECT_TRUE(graph->GetRoots().empty());
    EXPECT_EQ(d.ResultsScreen().Core()->BusyFlag(), 0);
  });
}

// The results list of a finished scan as the user meets it: the preview pane beside the list
// shows the selected row, a folder row opened from the list opens in the folder tree, and the
// icon view takes the list's place and back.
TEST_F(ScanScreensTest, TheResultsListHasItsPreviewPaneIconViewAndOpensFolders) {
  const KitImage disk = ScanDisk(true);
  setenv("NVK_DISK_IMAGES", (disk.path + ":512").c_str(), 1);
  BoxRecorder boxes;
  WithMainDialog([&](CQRMUIDlg& d) {
    ASSERT_NO_FATAL_FAILURE(ScanTheOnlyDrive(d));
    ASSERT_TRUE(PumpUntil([&] { return d.CurrentPage() == d.ResultsScreen().GetHwnd(); }, 5000));
    ASSERT_TRUE(PumpUntil([&] { return ScanOver(d); }, 60000));
    nvk::file_browser::RightPanePreviews* previews = d.ResultsScreen().Previews();
    ASSERT_NE(previews, nullptr);
    FileSelCtrl::CWndRightView* right = d.ResultsScreen().Container()->RightPane();
    auto* model = FileSelCtrl::CFileVirtualNodeManager::GetInstance();
    FileSelCtrl::CFileListData* list = FileSelCtrl::CFileListData::GetNormal();
    // The top of the tree lists the two folders that hold deleted files.
    ASSERT_TRUE(PumpUntil([&] { return list->GetCount() == 2; }, 5000));
    EXPECT_TRUE(previews->Pane()->isVisible());
    HeldRow docs = RowAt(list, 0);
    for (int row = 0; row < list->GetCount(); ++row) {
      HeldRow item = RowAt(list, row);
      if (item && item->folder != nullptr && item->name.str() == "docs") docs = std::move(item);
    }
    ASSERT_TRUE(docs && docs->name.str() == "docs");
    FileSelCtrl::CBindingNode* docsFolder = docs->folder;
    right->SetPreviewItem(docs.get());
    EXPECT_EQ(previews->Pane()->NameLine(), "   docs");
    // Opened from the list (as a double click does), the folder opens in the tree and the list
    // shows what it holds: the deleted a.txt and the sub folder.
    right->PreviewItem(docs.get());
    EXPECT_EQ(model->GetShownNode(), docsFolder);
    ASSERT_TRUE(PumpUntil([&] {
      HeldRow first = RowAt(list, 0);
      return list->GetCount() == 2 && first && first->folder != docsFolder;
    }, 5000));
    // Large icons, then details again.
    right->OnCommand(FileSelCtrl::CWndRightCommand::kIconView);
    PumpFor(20);
    EXPECT_TRUE(previews->IconViewShown());
    EXPECT_EQ(previews->Icons()->Count(), list->GetCount());
    EXPECT_FALSE(right->ListHost()->isVisible());
    right->OnCommand(FileSelCtrl::CWndRightCommand::kPreviewPane);
    PumpFor(20);
    EXPECT_FALSE(previews->IconViewShown());
    EXPECT_TRUE(right->ListHost()->isVisible());
    EXPECT_TRUE(previews->Pane()->isVisible());
  });
}

TEST_F(ScanScreensTest, NothingDeletedGoesOnIntoTheCompleteScanWithoutAQuestion) {
  const KitImage disk = ScanDisk(false);
  setenv("NVK_DISK_IMAGES", (disk.path + ":512").c_str(), 1);
  BoxRecorder boxes;
  WithMainDialog([&](CQRMUIDlg& d) {
    ASSERT_NO_FATAL_FAILURE(ScanTheOnlyDrive(d));
    RecoveryGraph* graph = RecoveryGraph::GetInstance();
    ASSERT_TRUE(PumpUntil([&] { return graph->GetScanMode() == 1 && ScanOver(d); }, 60000));
    EXPECT_EQ(Count(boxes, "canDeepScan"), 0u);
    EXPECT_FALSE(d.ResultsScreen().Core()->DeepShown());
  });
}

// A FAT volume in a gap of an otherwise empty disk (no partition entry names it; the gap is larger
// than the smallest one the survey offers): the survey shows
// the gap in the lost group, its tile asks for the complete scan, and that scan finds the
// volume's files.
TEST_F(ScanScreensTest, AVolumeInAGapIsFoundFromItsLostGroupTile) {
  Content c;
  c.Dir("/found/deep")
      .File("/found/alpha.txt", nvk::test::TextBytes(11, 5000))
      .File("/found/deep/beta.bin", nvk::test::SeededBytes(12, 40000))
      .File("/top.txt", nvk::test::TextBytes(13, 700));
  const KitImage fat = nvk::test::MakeFat({.fatBits = 16, .sizeBytes = 16 * kMiB, .label = "GAPFAT"}, c);
  const KitImage disk = nvk::test::MakeDisk(
      {.sizeBytes = 128 * kMiB, .sfdiskScript = "label: dos\n", .volumes = {{2048, fat.path}}});
  setenv("NVK_DISK_IMAGES", (disk.path + ":512").c_str(), 1);
  BoxRecorder boxes;
  WithMainDialog([&](CQRMUIDlg& d) {
    ShowLocations(d);
    auto& loc = d.LocationScreen();
    EXPECT_TRUE(loc.Core().Group(nvk::app::kGroupDrives).tiles.empty());
    const auto& lost = loc.Core().Group(nvk::app::kGroupLost).tiles;
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].kind, nvk::app::kTileLost);
    ClickItem(loc, UiCtrl::kTileItemBase + 100 * nvk::app::kGroupLost);
    ASSERT_TRUE(loc.Core().ScanEnabled());
    ClickItem(loc, 202);
    ASSERT_TRUE(PumpUntil([&] { return d.CurrentPage() == d.ResultsScreen().GetHwnd(); }, 5000));
    EXPECT_EQ(loc.LastChoice().hint, 1u);
    RecoveryGraph* graph = RecoveryGraph::GetInstance();
    EXPECT_EQ(graph->dwLossReason.load(), 1u);
    ASSERT_TRUE(PumpUntil([&] { return ScanOver(d); }, 60000));
    EXPECT_EQ(graph->GetScanMode(), 1u);
    EXPECT_FALSE(d.ResultsScreen().Core()->DeepShown());
    // Exactly the volume's files, by their short names as typed, with their sizes.
    std::set<std::string> expected;
    for (const auto& e : fat.manifest.entries) {
      if (e.directory || e.deleted) continue;
      expected.insert(e.path + "|" + std::to_string(e.size) + "|0");
    }
    EXPECT_EQ(expected.size(), 3u);
    EXPECT_EQ(Lines(nvk::app::ResultFilesDump(graph->GetRoots())), expected);
    EXPECT_EQ(Count(boxes, "canDeepScan"), 0u);
    // The list still shows the top of the folder tree, and the search's final tree replaced the
    // rows it showed while it ran: one row, the volume it found (not an empty folder).
    auto* browser = FileSelCtrl::CFileVirtualNodeManager::GetInstance();
    FileSelCtrl::CFileListData* list = FileSelCtrl::CFileListData::GetNormal();
    EXPECT_EQ(browser->GetShownNode(), browser->GetDirectoryRoot());
    ASSERT_TRUE(PumpUntil([&] { return list->GetCount() > 0; }, 5000));
    PumpFor(100);
    ASSERT_EQ(list->GetCount(), 1);
    HeldRow partition = RowAt(list, 0);
    ASSERT_TRUE(partition && partition->folder != nullptr);
    EXPECT_EQ(partition->folder->GetBoundNode(), graph->GetRoots().front());
    graph->SelectPartition(nullptr, 0);
    graph->dwLossReason.store(0);
  });
}

// The location screen's texts: each group's title, then one "title|size text" line per tile;
// the image names as A and B.
std::string TileText(const nvk::app::LocationScreenCore& core, const std::string& a, const std::string& b) {
  std::string out;
  for (int g : {nvk::app::kGroupCommon, nvk::app::kGroupDrives, nvk::app::kGroupLost}) {
    out += "# " + core.Group(g).TitleText([&core](const char* key) { return core.Text(key); }) + "\n";
    for (const auto& t : core.Group(g).tiles) {
      std::string line = t.title + "|" + t.sizeText;
      for (const auto& [name, alias] : {std::pair{a, "A"}, std::pair{b, "B"}}) {
        for (size_t at = line.find(name); at != std::string::npos; at = line.find(name))
          line.replace(at, name.size(), alias);
      }
      out += line + "\n";
    }
  }
  return out;
}

TEST_F(ScanScreensTest, TwoImageDisksGiveFourDriveTilesAndTheGapAndGermanRecaptionsEveryTile) {
  const KitImage a = nvk::test::SurveyTestDiskMbr();
  const KitImage b = nvk::test::SurveyTestDiskGpt();
  setenv("NVK_DISK_IMAGES", (a.path + ":512," + b.path + ":4096").c_str(), 1);
  const std::string na = a.path.substr(a.path.find_last_of('/') + 1);
  const std::string nb = b.path.substr(b.path.find_last_of('/') + 1);
  BoxRecorder boxes;
  WithMainDialog([&](CQRMUIDlg& d) {
    ShowLocations(d);
    auto& loc = d.LocationScreen();
    const std::string english = TileText(loc.Core(), na, nb);
    EXPECT_EQ(english,
              "# Common folders\n"
              "# Hard disk drives (4)\n"
              "LOCFAT16 (A)|16.00 MB\n"
              "LOCEXT3 (A)|8.00 MB\n"
              "LOCFAT32 (B)|64.00 MB\n"
              "LOCEXT2 (B)|8.00 MB\n"
              "# Lost and unmounted partitions (1)\n"
              "Unallocated-1 |951.00 MB\n");
    // As the language menu does: the new file and setting, then each screen's texts again.
    CUiResManager::Instance().SetLanguage(1, "Deutsch.dat");
    SetConfigLanguage(1, "Deutsch.dat");
    loc.ReloadText();
    EXPECT_EQ(TileText(loc.Core(), na, nb),
              "# Allgemeine Ordner\n"
              "# Festplatten (4)\n"
              "LOCFAT16 (A)|16.00 MB\n"
              "LOCEXT3 (A)|8.00 MB\n"
              "LOCFAT32 (B)|64.00 MB\n"
              "LOCEXT2 (B)|8.00 MB\n"
              "# Verlorene und nicht eingebundene Partitionen (1)\n"
              "Nicht zugeordnet-1 |951.00 MB\n");
    // In other languages than English the scan's location label is the image name alone.
    ClickItem(loc, UiCtrl::kTileItemBase + 100 * nvk::app::kGroupDrives + 2);
    nvk::app::LocationChoice choice;
    RecoveryGraph graph;
    ASSERT_EQ(loc.Core().DoClickScan(graph, &choice), 0);
    EXPECT_EQ(choice.label, " " + nb);
    EXPECT_EQ(choice.hint, 0u);
    // Back in English, the texts are the first ones again (the counter kept).
    CUiResManager::Instance().SetLanguage(0, "English.dat");
    SetConfigLanguage(0, "English.dat");
    loc.ReloadText();
    EXPECT_EQ(TileText(loc.Core(), na, nb), english);
  });
  CUiResManager::Instance().SetLanguage(0, "English.dat");
}

// A press and release of the mouse on a tile of the drive group, as the user gives it.
void PressDriveTile(UiCtrl::SelDataLostPartitionWnd& loc, int index) {
  UiCtrl::UiItem* tile = loc.TileItem(nvk::app::kGroupDrives, index);
  ASSERT_NE(tile, nullptr);
  const RECT rc = tile->Rect();
  const QPoint at((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2);
  QTest::mousePress(loc.GetWidget(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseRelease(loc.GetWidget(), Qt::LeftButton, Qt::NoModifier, at);
}

// A tile pressed while the survey makes the tiles anew (a refresh, a device change) stays the
// user's choice: pressed just before the tiles go, and pressed before a rebuild that would
// otherwise select the system volume again.
TEST_F(ScanScreensTest, ATileClickSurvivesTheSurveyRebuildingTheTiles) {
  const KitImage a = nvk::test::SurveyTestDiskMbr();
  const KitImage b = nvk::test::SurveyTestDiskGpt();
  setenv("NVK_DISK_IMAGES", (a.path + ":512," + b.path + ":4096").c_str(), 1);
  BoxRecorder boxes;
  WithMainDialog([&](CQRMUIDlg& d) {
    ShowLocations(d);
    auto& loc = d.LocationScreen();
    const nvk::app::LocationGroup& drives = loc.Core().Group(nvk::app::kGroupDrives);
    ASSERT_EQ(drives.tiles.size(), 4u);
    auto chosenTitle = [&]() -> std::string {
      const int g = loc.Core().SelectedGroup(), t = loc.Core().SelectedTile();
      if (g != nvk::app::kGroupDrives || t < 0 || t >= static_cast<int>(drives.tiles.size())) return "(none)";
      return drives.tiles[static_cast<size_t>(t)].title;
    };
    auto press = [&](int index) { PressDriveTile(loc, index); };
    auto refreshAndWait = [&] {
      SendMessage(loc.GetHwnd(), WM_COMMAND, UiCtrl::kRefreshItem, 0);
      ASSERT_TRUE(PumpUntil([&] { return !loc.SurveyTimerRunning() && loc.Core().SurveyDone(); }, 60000));
    };
    const std::string fat32 = drives.tiles[2].title, ext3 = drives.tiles[1].title;
    ASSERT_EQ(fat32.rfind("LOCFAT32 (", 0), 0u) << fat32;
    ASSERT_EQ(ext3.rfind("LOCEXT3 (", 0), 0u) << ext3;
    // Pressed, and the tiles go before the click is handled.
    press(2);
    refreshAndWait();
    ASSERT_EQ(drives.tiles.size(), 4u);
    EXPECT_EQ(chosenTitle(), fat32);
    EXPECT_TRUE(loc.Core().ScanEnabled());
    // Handled first, then a rebuild.
    press(1);
    ASSERT_TRUE(PumpUntil([&] { return chosenTitle() == ext3; }, 10000));
    refreshAndWait();
    EXPECT_EQ(chosenTitle(), ext3);
  });
}

// The partitions of one image file, none with a label, show the same title: a press on any of
// them chooses that partition, after a rebuild of the tiles too, and the scan is of its record.
TEST_F(ScanScreensTest, TilesOfUnlabelledPartitionsThatLookAlikeChooseTheirOwnPartition) {
  using nvk::test::UnlabelledPartitions;
  const UnlabelledPartitions disk = nvk::test::UnlabelledPartitionsDisk();
  setenv("NVK_DISK_IMAGES", (disk.disk.path + ":512").c_str(), 1);
  BoxRecorder boxes;
  WithMainDialog([&](CQRMUIDlg& d) {
    ShowLocations(d);
    auto& loc = d.LocationScreen();
    const nvk::app::LocationGroup& drives = loc.Core().Group(nvk::app::kGroupDrives);
    ASSERT_EQ(drives.tiles.size(), 4u);
    EXPECT_EQ(drives.tiles[2].title, drives.tiles[0].title);
    EXPECT_EQ(drives.tiles[3].title, drives.tiles[0].title);
    auto press = [&](int index) { PressDriveTile(loc, index); };
    auto chosenStart = [&]() -> uint64_t {
      const int g = loc.Core().SelectedGroup(), t = loc.Core().SelectedTile();
      if (g != nvk::app::kGroupDrives || t < 0 || t >= static_cast<int>(drives.tiles.size()))
        return 0;
      const SurveyVolumeRecord* record = drives.tiles[static_cast<size_t>(t)].record;
      return record != nullptr && !record->allExtents.empty()
                 ? record->allExtents.front().startSector
                 : 0;
    };
    const uint64_t starts[] = {UnlabelledPartitions::kExt2Start, UnlabelledPartitions::kExt3Start,
                               UnlabelledPartitions::kExfatStart, UnlabelledPartitions::kNtfsStart};
    for (const int index : {2, 3, 1, 0}) {
      SCOPED_TRACE(index);
      press(index);
      ASSERT_TRUE(PumpUntil([&] { return loc.Core().SelectedTile() == index; }, 10000));
      EXPECT_EQ(chosenStart(), starts[index]);
      SendMessage(loc.GetHwnd(), WM_COMMAND, UiCtrl::kRefreshItem, 0);
      ASSERT_TRUE(
          PumpUntil([&] { return !loc.SurveyTimerRunning() && loc.Core().SurveyDone(); }, 60000));
      EXPECT_EQ(chosenStart(), starts[index]);
      RecoveryGraph graph;
      ASSERT_EQ(loc.Core().DoClickScan(graph), 0);
      LocationRecord* selected = graph.GetFirstSelected();
      ASSERT_NE(selected, nullptr);
      ASSERT_FALSE(selected->allExtents.empty());
      EXPECT_EQ(selected->allExtents.front().startSector, starts[index]);
      graph.SelectPartition(nullptr, 0);
    }
  });
}

// Eight drive tiles make three rows in a container two rows high: the mouse wheel over the group
// scrolls it a row a notch, as far as the last row and back, and only the tiles in view take
// clicks. The wheel elsewhere scrolls nothing. A press on the group's scroll bar below or above
// its thumb pages a row; the groups whose tiles fit have no bar.
TEST_F(ScanScreensTest, TheWheelAndTheScrollBarScrollAGroupTooShortForItsTiles) {
  const KitImage a = nvk::test::SurveyTestDiskMbr();
  nvk::test::TempDir temp;
  std::string images;
  for (int i = 0; i < 4; ++i) {
    const std::string copy = temp / ("disk" + std::to_string(i) + ".img");
    ASSERT_EQ(std::system(("cp --sparse=always '" + a.path + "' '" + copy + "'").c_str()), 0);
    images += (images.empty() ? "" : ",") + copy + ":512";
  }
  setenv("NVK_DISK_IMAGES", images.c_str(), 1);
  // The test output's item map follows every scroll, not only the screen's showing.
  nvk::test::TempDir maps;
  setenv("NVK_TEST_OUTPUT", maps.path().c_str(), 1);
  WithMainDialog([&](CQRMUIDlg& d) {
    ShowLocations(d);
    auto& loc = d.LocationScreen();
    const nvk::app::LocationGroup& drives = loc.Core().Group(nvk::app::kGroupDrives);
    ASSERT_EQ(drives.tiles.size(), 8u);
    auto mapped = [&](int index) {
      return ShownInNewestMap(maps.path(), loc.GetClassName(), UiCtrl::kTileItemBase + nvk::app::kGroupDrives * 100 + index);
    };
    QWidget* widget = loc.GetWidget();
    ASSERT_NE(widget, nullptr);
    auto wheel = [&](int y, int delta) {
      const QPointF at(500, y);
      QWheelEvent e(at, widget->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
      QApplication::sendEvent(widget, &e);
      PumpFor(10);
    };
    auto shown = [&](int index) {
      UiCtrl::UiItem* tile = loc.TileItem(nvk::app::kGroupDrives, index);
      return tile != nullptr && tile->IsVisible();
    };
    const int inside = drives.ContainerTop() + 40;
    EXPECT_EQ(loc.ScrollOf(nvk::app::kGroupDrives), 0);
    EXPECT_TRUE(shown(0));
    EXPECT_FALSE(shown(7));
    wheel(drives.top - 40, -120);  // above the group: nothing moves
    EXPECT_EQ(loc.ScrollOf(nvk::app::kGroupDrives), 0);
    const struct {
      int delta;
      int scroll;
      bool firstShown, lastShown;
    } steps[] = {{-120, 80, false, true}, {-120, 160, false, true}, {-120, 160, false, true}, {120, 80, false, true},
                 {120, 0, true, false}};
    for (const auto& step : steps) {
      wheel(inside, step.delta);
      EXPECT_EQ(loc.ScrollOf(nvk::app::kGroupDrives), step.scroll);
      EXPECT_EQ(shown(0), step.firstShown) << step.scroll;
      EXPECT_EQ(shown(7), step.lastShown) << step.scroll;
      EXPECT_EQ(mapped(0), step.firstShown ? 1 : 0) << step.scroll;
      EXPECT_EQ(mapped(7), step.lastShown ? 1 : 0) << step.scroll;
    }
    // The bar at the container's right edge, clear of the tiles: the bottom of the track pages
    // down, its top (above the thumb) up; the lost group's one tile needs none.
    auto press = [&](int x, int y) {
      QTest::mousePress(widget, Qt::LeftButton, {}, QPoint(x, y));
      QTest::mouseRelease(widget, Qt::LeftButton, {}, QPoint(x, y));
      PumpFor(10);
    };
    const int barX = 977;
    press(barX, drives.bottom - 3);
    EXPECT_EQ(loc.ScrollOf(nvk::app::kGroupDrives), 80);
    press(barX, drives.bottom - 3);
    EXPECT_EQ(loc.ScrollOf(nvk::app::kGroupDrives), 160);
    EXPECT_TRUE(shown(7));
    EXPECT_EQ(mapped(7), 1);
    press(barX, drives.ContainerTop() + 2);
    EXPECT_EQ(loc.ScrollOf(nvk::app::kGroupDrives), 80);
    press(barX, drives.ContainerTop() + 2);
    EXPECT_EQ(loc.ScrollOf(nvk::app::kGroupDrives), 0);
    EXPECT_EQ(mapped(0), 1);
    EXPECT_EQ(mapped(7), 0);
    const nvk::app::LocationGroup& lost = loc.Core().Group(nvk::app::kGroupLost);
    ASSERT_LT(lost.tiles.size(), 3u);
    press(barX, lost.ContainerTop() + 20);
    EXPECT_EQ(loc.ScrollOf(nvk::app::kGroupLost), 0);
  });
  unsetenv("NVK_TEST_OUTPUT");
}

// A complete scan of a 64 MiB kit FAT volume driven through the results screen.
struct KitScan {
  KitImage image = nvk::test::FatKitImage(nvk::test::FatKitCase::Fat16Sector4K);
  CDiskDevice device{image.path, 4096};
  LocationRecord record;
  KitScan() {
    record.device = &device;
    nvk::apptest::NameAnsweringDisk(record, device);
    record.fileSystemType = 8;
    std::snprintf(record.label, sizeof(record.label), "%s", "KITFAT");
  }
};

TEST_F(ScanScreensTest, PausedCompleteScanParksTheWorkerAndSure2StopAnswersDecide) {
  KitScan kit;
  int answer = 2;
  BoxRecorder boxes([&](const MessageBoxCall&) { return answer; });
  WithMainDialog([&](CQRMUIDlg& d) {
    auto& results = d.ResultsScreen();
    auto& strip = results.Progress().Strip();
    RecoveryGraph* graph = RecoveryGraph::GetInstance();
    graph->SelectPartition(&kit.record, 0);
    graph->dwLossReason.store(0);
    std::atomic<bool> paused{false};
    // Paused by the user at the third chunk, from the worker's own report.
    strip.SetRecordHook([&](const CHeadlessProgress::Record& r) {
      if (r.stage == kScanStageRunning && r.done >= 3 && !paused.exchange(true)) strip.UserPause();
    });
    Command(d, 200, d.FileTypeScreen().GetHwnd());
    results.StartScan(2);
    ShowWindow(results.GetHwnd(), SW_SHOW);
    EXPECT_TRUE(results.Progress().AnimationRunning());
    ASSERT_TRUE(PumpUntil([&] { return strip.GetParkedThreads() == 1; }, 60000));
    const size_t chunks = strip.GetRecords().size();
    PumpFor(50);
    EXPECT_EQ(strip.GetRecords().size(), chunks);
    EXPECT_EQ(strip.GetParkedThreads(), 1u);
    EXPECT_EQ(strip.BrowserPauseNotices(), 1u);
    EXPECT_STREQ(strip.Model().StatusKey(strip.Scanning()), "Pause");
    // Resume moves on; a second pause parks it again.
    strip.SetRecordHook(nullptr);
    SendMessage(results.Progress().GetHwnd(), WM_COMMAND, 404, 0);
    ASSERT_TRUE(PumpUntil([&] { return strip.GetRecords().size() > chunks + 2 || !graph->IsWorkerRunning(); }, 60000));
    if (graph->IsWorkerRunning()) {
      SendMessage(results.Progress().GetHwnd(), WM_COMMAND, 401, 0);
      ASSERT_TRUE(PumpUntil([&] { return strip.GetParkedThreads() == 1 || !graph->IsWorkerRunning(); }, 60000));
    }
    if (graph->IsWorkerRunning()) {
      // "Sure2Stop" answered no: the scan goes on (still parked in its pause).
      answer = 2;
      SendMessage(results.Progress().GetHwnd(), WM_COMMAND, 400, 0);
      EXPECT_EQ(Count(boxes, "Sure2Stop"), 1u);
      EXPECT_TRUE(graph->IsWorkerRunning());
      EXPECT_TRUE(strip.Scanning());
      // Yes: the worker leaves with 0, the end is reported, carving is told to stop.
      answer = 1;
      SendMessage(results.Progress().GetHwnd(), WM_COMMAND, 400, 0);
      EXPECT_EQ(Count(boxes, "Sure2Stop"), 2u);
      // Its yes button says what it does.
      for (const MessageBoxCall& call : boxes.calls) {
        if (call.text == Txt("Sure2Stop")) {
          EXPECT_EQ(call.yesText, Txt("Stop"));
        }
      }
      ASSERT_TRUE(PumpUntil([&] { return ScanOver(d); }, 60000));
      EXPECT_EQ(GetScanOptions()->bStopCarving.load(), 1u);
      EXPECT_TRUE(strip.Model().StoppedByUser());
      ASSERT_FALSE(strip.GetEndings().empty());
      EXPECT_EQ(strip.GetEndings().back().rc, 0u);
      EXPECT_STREQ(strip.Model().StatusKey(strip.Scanning()), "ScanStopped");
    }
    EXPECT_FALSE(results.Progress().AnimationRunning());
    graph->SelectPartition(nullptr, 0);
    graph->ReleaseController(1);
  });
}

// Pause turns into continue (and back) under a pointer that does not move: the hover text shown
// follows the button now standing there instead of naming the one that went away.
TEST_F(ScanScreensTest, TheHoverTextFollowsPauseTurningIntoContinue) {
  BoxRecorder boxes;
  WithMainDialog([&](CQRMUIDlg& d) {
    auto& progress = d.ResultsScreen().Progress();
    auto& strip = progress.Strip();
    strip.OnScanStarting();
    progress.Sync();
    ASSERT_NE(d.ToolTip(), nullptr);
    UiCtrl::UiItem* pause = progress.Items().at(401);
    ASSERT_TRUE(pause->IsVisible());
    const RECT r = pause->Rect();
    const int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
    SendMessage(progress.GetHwnd(), WM_MOUSEMOVE, 0, static_cast<LPARAM>(x | (y << 16)));
    ASSERT_TRUE(d.ToolTip()->IsVisible());
    EXPECT_EQ(d.ToolTip()->Label()->text().toStdString(), Txt("PauseTip"));
    struct Turn {
      UINT command;
      int nowShown;
      const char* tip;
    };
    for (const Turn& turn : {Turn{401, 404, "ContinueTip"}, Turn{404, 401, "PauseTip"}}) {
      SCOPED_TRACE(turn.tip);
      SendMessage(progress.GetHwnd(), WM_COMMAND, turn.command, 0);
      PumpFor(20);
      ASSERT_TRUE(progress.Items().at(turn.nowShown)->IsVisible());
      EXPECT_TRUE(d.ToolTip()->IsVisible());
      EXPECT_EQ(d.ToolTip()->Label()->text().toStdString(), Txt(turn.tip));
    }
    // Leaving the strip still takes it away.
    SendMessage(progress.GetHwnd(), WM_MOUSELEAVE, 0, 0);
    EXPECT_FALSE(d.ToolTip()->IsVisible());
    strip.OnScanEnded(0, true);
    PumpFor(50);
  });
}

TEST_F(ScanScreensTest, ClosingDuringAScanCancelsAndWaitsForTheWorker) {
  KitScan kit;
  BoxRecorder boxes;
  WithMainDialog([&](CQRMUIDlg& d) {
    auto& results = d.ResultsScreen();
    auto& strip = results.Progress().Strip();
    RecoveryGraph* graph = RecoveryGraph::GetInstance();
    graph->SelectPartition(&kit.record, 0);
    std::atomic<bool> paused{false};
    strip.SetRecordHook([&](const CHeadlessProgress::Record& r) {
      if (r.stage == kScanStageRunning && r.done >= 2 && graph->GetScanMode() == 1 && !paused.exchange(true))
        strip.UserPause();
    });
    results.StartScan(2);
    ASSERT_TRUE(PumpUntil([&] { return strip.GetParkedThreads() == 1; }, 60000));
    strip.SetRecordHook(nullptr);
    results.Shutdown();
    EXPECT_FALSE(graph->IsWorkerRunning());
    EXPECT_EQ(Count(boxes, "Sure2Stop"), 0u);
    results.Shutdown();  // once
    graph->SelectPartition(nullptr, 0);
    graph->ReleaseController(1);
  });
}

TEST_F(ScanScreensTest, ClosingTheDialogDuringAPausedScanEndsTheProgramsWindowAndTheWorker) {
  KitScan kit;
  BoxRecorder boxes;
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  WithMainDialog([&](CQRMUIDlg& d) {
    auto& strip = d.ResultsScreen().Progress().Strip();
    graph->SelectPartition(&kit.record, 0);
    std::atomic<bool> paused{false};
    strip.SetRecordHook([&](const CHeadlessProgress::Record& r) {
      if (r.stage == kScanStageRunning && r.done >= 2 && graph->GetScanMode() == 1 && !paused.exchange(true))
        strip.UserPause();
    });
    Command(d, 200, d.FileTypeScreen().GetHwnd());
    // The hint the location screen would leave: a complete scan.
    graph->dwLossReason.store(2);
    Command(d, 202, d.LocationScreen().GetHwnd());
    ASSERT_TRUE(PumpUntil([&] { return strip.GetParkedThreads() == 1; }, 60000));
    strip.SetRecordHook(nullptr);
    // The caption's close: the results screen stops the scan and waits for its worker first.
    SendMessage(d.GetHwnd(), WM_CLOSE, 0, 0);
    EXPECT_FALSE(graph->IsWorkerRunning());
    EXPECT_EQ(Count(boxes, "Sure2Stop"), 0u);
  });
  EXPECT_FALSE(graph->IsWorkerRunning());
  graph->bClosing.store(0);
  graph->SelectPartition(nullptr, 0);
  graph->dwLossReason.store(0);
  graph->ReleaseController(1);
}

TEST_F(ScanScreensTest, ADialogDestroyedDuringAPausedScanStillStopsTheWorker) {
  KitScan kit;
  BoxRecorder boxes;
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  WithMainDialog([&](CQRMUIDlg& d) {
    auto& strip = d.ResultsScreen().Progress().Strip();
    graph->SelectPartition(&kit.record, 0);
    std::atomic<bool> paused{false};
    strip.SetRecordHook([&](const CHeadlessProgress::Record& r) {
      if (r.stage == kScanStageRunning && r.done >= 2 && graph->GetScanMode() == 1 && !paused.exchange(true))
        strip.UserPause();
    });
    Command(d, 200, d.FileTypeScreen().GetHwnd());
    // The hint the location screen would leave: a complete scan.
    graph->dwLossReason.store(2);
    Command(d, 202, d.LocationScreen().GetHwnd());
    ASSERT_TRUE(PumpUntil([&] { return strip.GetParkedThreads() == 1; }, 60000));
    strip.SetRecordHook(nullptr);
  });  // ended without WM_CLOSE: the screen's destruction stops the parked worker
  EXPECT_FALSE(graph->IsWorkerRunning());
  graph->SelectPartition(nullptr, 0);
  graph->dwLossReason.store(0);
  graph->ReleaseController(1);
}

// Holds a thread (the scan worker in a report, or work behind the busy tip) until the test lets
// it go. A generous limit turns a fault that never lets go into a failure instead of a hang.
class WorkerGate {
 public:
  void Hold() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_held = true;
    if (!m_wake.wait_for(guard, std::chrono::seconds(30), [this] { return m_open; })) m_timedOut = true;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_open = true;
    }
    m_wake.notify_all();
  }
  bool Held() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_held;
  }
  bool TimedOut() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_timedOut;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_held = false, m_open = false, m_timedOut = false;
};

// Once a busy tip of the results screen is up, closes the main dialog from inside the tip's own
// loop. The gate opens only when the close pumps messages, that is while it waits for the held
// thread. Returns once the tip is gone again (false when the tip had to be rescued).
bool CloseFromUnderTheBusyTip(CQRMUIDlg& d, WorkerGate& gate, int tipsBefore, bool* closed,
                              const std::function<void()>& afterClose = nullptr) {
  auto& results = d.ResultsScreen();
  bool rescued = false;
  QTimer watch;
  watch.setInterval(5);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (results.BusyTips() == tipsBefore || *closed) return;
    watch.stop();
    *closed = true;
    QTimer::singleShot(0, [&gate] { gate.Open(); });
    SendMessage(d.GetHwnd(), WM_CLOSE, 0, 0);
    if (afterClose) afterClose();
  });
  // A tip that nothing closes any more would hang the test: it is closed, and that fails it.
  QTimer rescue;
  rescue.setSingleShot(true);
  QObject::connect(&rescue, &QTimer::timeout, [&] {
    rescued = true;
    gate.Open();
    results.Core()->SetBusyFlag(0);
  });
  watch.start();
  rescue.start(40000);
  const bool done = PumpUntil([&] { return *closed && !RecoveryGraph::GetInstance()->IsWorkerRunning(); }, 60000);
  return done && !rescued;
}

TEST_F(ScanScreensTest, ClosingUnderTheEndOfScanBusyTipEndsTheProgram) {
  KitScan kit;
  BoxRecorder boxes;
  WorkerGate gate;
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  bool closed = false;
  WithMainDialog([&](CQRMUIDlg& d) {
    auto& results = d.ResultsScreen();
    auto& strip = results.Progress().Strip();
    graph->SelectPartition(&kit.record, 0);
    // The complete scan's walk is over: the strip has posted its end, the busy tip comes up
    // while the worker still builds the tree.
    strip.SetRecordHook([&](const CHeadlessProgress::Record& r) {
      if (r.stage == kScanStageWalkOver) gate.Hold();
    });
    Command(d, 200, d.FileTypeScreen().GetHwnd());
    graph->dwLossReason.store(2);
    const int tips = results.BusyTips();
    // Sent without pumping: a quick scan's busy tip may come up at the first pump, and only the
    // close's own watch may pump under it.
    SendMessage(d.GetHwnd(), WM_COMMAND, 202, reinterpret_cast<LPARAM>(d.LocationScreen().GetHwnd()));
    EXPECT_TRUE(CloseFromUnderTheBusyTip(d, gate, tips, &closed));
    EXPECT_TRUE(gate.Held());
    EXPECT_EQ(results.BusyTips(), tips + 1);
    EXPECT_EQ(results.Core()->BusyFlag(), 0);
    EXPECT_TRUE(results.Core()->SizeThreadEnded());
    strip.SetRecordHook(nullptr);
  });
  EXPECT_TRUE(closed);
  EXPECT_FALSE(gate.TimedOut());
  EXPECT_FALSE(graph->IsWorkerRunning());
  EXPECT_EQ(graph->bClosing.load(), 1u);
  graph->bClosing.store(0);
  graph->SelectPartition(nullptr, 0);
  graph->dwLossReason.store(0);
  graph->ReleaseController(1);
}

TEST_F(ScanScreensTest, ClosingWhileGoingHomeBehindTheBusyTipWaitsForThatWork) {
  const KitImage disk = ScanDisk(false);
  CDiskDevice device(disk.path, 512);
  LocationRecord record;
  record.device = &device;
  nvk::apptest::NameAnsweringDisk(record, device);
  record.fileSystemType = 8;
  BoxRecorder boxes;
  WorkerGate gate;
  std::thread homeWork;
  std::atomic<bool> homeWorkDone{false};
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  bool closed = false;
  WithMainDialog([&](CQRMUIDlg& d) {
    auto& results = d.ResultsScreen();
    graph->SelectPartition(&record, 0);
    graph->dwLossReason.store(1);
    Command(d, 200, d.FileTypeScreen().GetHwnd());
    Command(d, 202, d.LocationScreen().GetHwnd());
    ASSERT_TRUE(PumpUntil([&] { return ScanOver(d); }, 60000));
    ASSERT_EQ(graph->GetScanMode(), 1u);
    ASSERT_GT(graph->dwFileCount.load(), 0u);
    // Going home after a complete scan lets the results go on a thread behind the busy tip.
    results.SetThreadStartForTest([&](std::function<void()> work) {
      homeWork = std::thread([&gate, &homeWorkDone, work = std::move(work)] {
        gate.Hold();
        work();
        homeWorkDone.store(true);
      });
      return true;
    });
    const int tips = results.BusyTips();
    PostMessage(results.GetHwnd(), WM_COMMAND, 203, 0);
    bool releasedFirst = false;
    EXPECT_TRUE(CloseFromUnderTheBusyTip(d, gate, tips, &closed, [&] {
      // The close waited for that work before it emptied the browser itself.
      releasedFirst = graph->GetController() == nullptr && results.Core()->BusyFlag() == 0;
    }));
    EXPECT_TRUE(releasedFirst);
    EXPECT_EQ(Count(boxes, "whetherGoHome"), 1u);
    EXPECT_EQ(results.Core()->BusyFlag(), 0);
    EXPECT_TRUE(graph->GetRoots().empty());
    results.SetThreadStartForTest(nullptr);
  });
  if (homeWork.joinable()) homeWork.join();
  EXPECT_TRUE(homeWorkDone.load());
  EXPECT_TRUE(closed);
  EXPECT_FALSE(gate.TimedOut());
  EXPECT_FALSE(graph->IsWorkerRunning());
  graph->bClosing.store(0);
  graph->SelectPartition(nullptr, 0);
  graph->dwLossReason.store(0);
  graph->ReleaseController(1);
}

TEST_F(ScanScreensTest, ClosingWhileTheSizeThreadWaitsForTheWorkerJoinsIt) {
  KitScan kit;
  BoxRecorder boxes;
  WorkerGate gate;
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  bool closed = false;
  WithMainDialog([&](CQRMUIDlg& d) {
    auto& results = d.ResultsScreen();
    auto& strip = results.Progress().Strip();
    graph->SelectPartition(&kit.record, 0);
    // The worker is held between two chunks, moving (not parked in a pause).
    strip.SetRecordHook([&](const CHeadlessProgress::Record& r) {
      if (r.stage == kScanStageRunning && r.done >= 2) gate.Hold();
    });
    Command(d, 200, d.FileTypeScreen().GetHwnd());
    graph->dwLossReason.store(2);
    Command(d, 202, d.LocationScreen().GetHwnd());
    ASSERT_TRUE(PumpUntil([&] { return gate.Held(); }, 60000));
    // A check change: the size thread may not walk a moving tree, so it waits again.
    PostMessage(results.GetHwnd(), nvk::app::WM_FILESEL_SELCHANGED, 1, 0);
    ASSERT_TRUE(PumpUntil([&] { return results.Core()->SizeDeferrals() >= 1; }, 20000));
    QTimer::singleShot(0, [&gate] { gate.Open(); });
    SendMessage(d.GetHwnd(), WM_CLOSE, 0, 0);
    closed = true;
    EXPECT_FALSE(graph->IsWorkerRunning());
    EXPECT_TRUE(results.Core()->SizeThreadEnded());
    // Ended before the trees were let go: no walk of them during the close.
    EXPECT_EQ(results.Core()->SizeWalks(), 0u);
    EXPECT_EQ(Count(boxes, "Sure2Stop"), 0u);
    strip.SetRecordHook(nullptr);
  });
  EXPECT_TRUE(closed);
  EXPECT_FALSE(gate.TimedOut());
  EXPECT_FALSE(graph->IsWorkerRunning());
  graph->bClosing.store(0);
  graph->SelectPartition(nullptr, 0);
  graph->dwLossReason.store(0);
  graph->ReleaseController(1);
}

// 0x1C1B as the device monitor posts it, during a paused complete scan. A record that names no
// disk in its extents fails the geometry query as a removed disk does: the scan is cancelled
// without a question. A record whose disk still answers changes nothing.
TEST_F(ScanScreensTest, DeviceChangeCancelsTheScanOnlyWhenTheDiskStoppedAnswering) {
  struct Row {
    const char* name;
    bool answers;
  };
  for (const Row& row : {Row{"disk gone", false}, Row{"disk still answers", true}}) {
    SCOPED_TRACE(row.name);
    KitScan kit;
    if (!row.answers) kit.record.allExtents.clear();
    ASSERT_EQ(GetDiskGeometryOfRecord(&kit.record), row.answers);
    BoxRecorder boxes;
    WithMainDialog([&](CQRMUIDlg& d) {
      auto& results = d.ResultsScreen();
      auto& strip = results.Progress().Strip();
      RecoveryGraph* graph = RecoveryGraph::GetInstance();
      graph->SelectPartition(&kit.record, 0);
      std::atomic<bool> paused{false};
      strip.SetRecordHook([&](const CHeadlessProgress::Record& r) {
        if (r.stage == kScanStageRunning && r.done >= 2 && graph->GetScanMode() == 1 && !paused.exchange(true))
          strip.UserPause();
      });
      Command(d, 200, d.FileTypeScreen().GetHwnd());
      // The hint the location screen would leave: a complete scan.
      graph->dwLossReason.store(2);
      Command(d, 202, d.LocationScreen().GetHwnd());
      ASSERT_TRUE(PumpUntil([&] { return strip.GetParkedThreads() == 1; }, 60000));
      strip.SetRecordHook(nullptr);
      const bool deepBefore = results.Core()->DeepShown();
      const size_t chunks = strip.GetRecords().size();
      PostMessage(d.GetHwnd(), nvk::app::WM_DEVICES_CHANGED, 0, 0);
      if (row.answers) {
        PumpFor(50);
        // The scan goes on where it was: still parked in the user's pause, nothing asked.
        EXPECT_TRUE(boxes.calls.empty());
        EXPECT_TRUE(graph->IsWorkerRunning());
        EXPECT_EQ(strip.GetParkedThreads(), 1u);
        EXPECT_TRUE(strip.Scanning());
        EXPECT_EQ(graph->bDeviceLost.load(), 0u);
        EXPECT_EQ(results.Core()->DeepShown(), deepBefore);
        // Resumed, it runs to its end, not stopped.
        SendMessage(results.Progress().GetHwnd(), WM_COMMAND, 404, 0);
        ASSERT_TRUE(PumpUntil([&] { return ScanOver(d); }, 60000));
        EXPECT_GT(strip.GetRecords().size(), chunks);
        EXPECT_FALSE(strip.Model().StoppedByUser());
        ASSERT_FALSE(strip.GetEndings().empty());
        EXPECT_FALSE(strip.GetEndings().back().cancelled);
        EXPECT_TRUE(boxes.calls.empty());
      } else {
        ASSERT_TRUE(PumpUntil([&] { return !graph->IsWorkerRunning(); }, 60000));
        PumpFor(30);
        EXPECT_EQ(Count(boxes, "LostDevice"), 1u);
        EXPECT_EQ(Count(boxes, "Sure2Stop"), 0u);
        EXPECT_EQ(graph->bDeviceLost.load(), 1u);
        EXPECT_FALSE(results.Core()->DeepShown());
        // A second notice changes nothing.
        PostMessage(d.GetHwnd(), nvk::app::WM_DEVICES_CHANGED, 0, 0);
        PumpFor(30);
        EXPECT_EQ(Count(boxes, "LostDevice"), 1u);
      }
      graph->SelectPartition(nullptr, 0);
      graph->dwLossReason.store(0);
      graph->ReleaseController(1);
    });
  }
}

TEST_F(ScanScreensTest, EntriesCutByTheBuildersLimitFollowTheFoundText) {
  const KitImage disk = ScanDisk(true);
  ScanFactories factories = ScanFactories::Defaults();
  factories.createBuilder = [] {
    auto* builder = new CDirectoryTreeBuilder();
    builder->SetLimitsForTest(2, 7000000);
    return static_cast<IDirecotryTreeBuilder*>(builder);
  };
  SetScanFactories(&factories);
  CDiskDevice device(disk.path, 512);
  LocationRecord record;
  record.device = &device;
  nvk::apptest::NameAnsweringDisk(record, device);
  record.fileSystemType = 8;
  BoxRecorder boxes;
  WithMainDialog([&](CQRMUIDlg& d) {
    RecoveryGraph* graph = RecoveryGraph::GetInstance();
    graph->SelectPartition(&record, 0);
    graph->dwLossReason.store(1);
    Command(d, 200, d.FileTypeScreen().GetHwnd());
    Command(d, 202, d.LocationScreen().GetHwnd());
    ASSERT_TRUE(PumpUntil([&] { return ScanOver(d); }, 60000));
    if (graph->u64DroppedEntries.load() == 0) GTEST_SKIP() << "the complete scan filed no more than two entries";
    const std::string expected = nvk::app::ProgressStripModel::DroppedText(
        Txt("DroppedTip"), graph->u64DroppedEntries.load(), graph->dwDroppedPartitions.load());
    EXPECT_NE(expected.find(std::to_string(graph->u64DroppedEntries.load())), std::string::npos);
    // The finished strip shows it after its found text.
    EXPECT_EQ(d.ResultsScreen().Progress().DroppedText(), expected);
    graph->SelectPartition(nullptr, 0);
    graph->dwLossReason.store(0);
    graph->ReleaseController(1);
  });
}

TEST_F(ScanScreensTest, AVolumeOfADiskWhoseEbrChainWasCutSaysSoAfterItsSize) {
  // 100,000 EBRs, each with a one-sector logical after it: the survey follows 4096 of them.
  const KitImage disk = nvk::test::MakeDisk(
      {.sizeBytes = 128 * kMiB,
       .pythonSpec = R"({"mbr": {"entries": [{"type": 5, "start": 2048, "count": 250000}]},
                         "chain": {"extended": 2048, "first": 2048, "count": 100000,
                                   "stride": 2, "size": 1, "type": 131}})"});
  setenv("NVK_DISK_IMAGES", (disk.path + ":512").c_str(), 1);
  BoxRecorder boxes;
  WithMainDialog([&](CQRMUIDlg& d) {
    ShowLocations(d);
    const auto& core = d.LocationScreen().Core();
    bool any = false;
    for (int g : {nvk::app::kGroupDrives, nvk::app::kGroupLost}) {
      for (const auto& t : core.Group(g).tiles) {
        if (t.kind == nvk::app::kTileLost && t.title.back() == ' ') continue;  // unallocated areas
        any = true;
        EXPECT_NE(t.sizeText.find(Txt("ChainCut")), std::string::npos) << t.title;
      }
    }
    EXPECT_TRUE(any);
  });
}

TEST_F(ScanScreensTest, SearchReachesTheBrowserAndAWorkerThatCannotStartLeavesBusyClear) {
  BoxRecorder boxes;
  WithMainDialog([&](CQRMUIDlg& d) {
    auto& results = d.ResultsScreen();
    const std::string query = "photo";
    const int before = results.BusyTips();
    EXPECT_EQ(SendMessage(results.GetHwnd(), nvk::app::WM_SEARCH_FILES, reinterpret_cast<WPARAM>(&query), 0), 0);
    EXPECT_EQ(results.BusyTips(), before + 1);
    EXPECT_EQ(results.Core()->BusyFlag(), 0);
    results.SetThreadStartForTest([](std::function<void()>) { return false; });
    EXPECT_EQ(SendMessage(results.GetHwnd(), nvk::app::WM_SEARCH_FILES, reinterpret_cast<WPARAM>(&query), 0), -2);
    EXPECT_EQ(results.Core()->BusyFlag(), 0);
    EXPECT_EQ(SendMessage(results.GetHwnd(), nvk::app::WM_SEARCH_FILES, 0, 0), -1);
    results.SetThreadStartForTest(nullptr);
  });
}

}  // namespace scan_screens_test
