// A saved scan result loaded through the main window, offscreen, with the real load dialog and
// its worker: a kit disk named by NVK_DISK_IMAGES is scanned through the screens, the result is
// saved, the program goes home, then the result is loaded again. After the load the browser
// takes checks (a click on the folder tree's top check checks the files) and the recover item
// follows; a load that fails leaves the browser as it was.
#include <QTest>

#include <filesystem>
#include <fstream>

#include "app/RecoveryActions.h"
#include "app/screens/ScanScreens.h"
#include "file_browser/FileSelCtrl.h"
#include "file_browser/views/FileSelCtrlContainer.h"
#include "file_browser/views/FileTreeCtrl.h"
#include "file_browser/views/WndLeftView.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/RecoveryGraph.h"
#include "platform/gui/Popups.h"
#include "tests/app/AppTestSupport.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"
#include "ui_toolkit/UiResManager.h"

namespace load_ready_test {

using nvk::apptest::AppFixture;
using nvk::apptest::BoxRecorder;
using nvk::apptest::ClickItem;
using nvk::guitest::PumpFor;
using nvk::guitest::PumpUntil;
using nvk::test::Content;
using nvk::test::KitImage;
using nvk::test::kMiB;
namespace fs = std::filesystem;

std::string LoadText(const char* key) { return CUiResManager::Instance().GetString(key); }

// One FAT16 partition whose deleted files sit in a subfolder and at the top.
KitImage LoadDisk() {
  Content c;
  c.Dir("/docs/sub").Dir("/pics");
  auto name = [](int i) { return (i % 2 ? "/docs/sub/lost " : "/pics/lost ") + std::to_string(i) + ".bin"; };
  for (int i = 0; i < 6; ++i) {
    c.File(name(i), nvk::test::SeededBytes(static_cast<uint64_t>(90 + i), static_cast<size_t>(4000 + 1700 * i)));
  }
  // Deleted only once all exist, so that no later file takes a freed entry.
  for (int i = 0; i < 6; ++i) c.Delete(name(i));
  c.File("/keep.txt", nvk::test::TextBytes(7, 1200));
  const KitImage fat = nvk::test::MakeFat({.fatBits = 16, .sizeBytes = 16 * kMiB, .label = "LOADFAT"}, c);
  return nvk::test::MakeDisk({.sizeBytes = 32 * kMiB,
                              .sfdiskScript = "label: dos\nstart=2048, size=32768, type=6\n",
                              .volumes = {{2048, fat.path}}});
}

// Answers the open and save questions with one path each.
class LoadChooser : public nvk::gui::IFileChooser {
 public:
  std::optional<std::string> openAnswer, saveAnswer;
  std::optional<std::string> ChooseOpenFile(HWND, const std::string&, const std::string&, const std::string&) override {
    return openAnswer;
  }
  std::optional<std::string> ChooseSaveFile(HWND, const std::string&, const std::string&, const std::string&) override {
    return saveAnswer;
  }
  std::optional<std::string> ChooseFolder(HWND, const std::string&) override { return std::nullopt; }
};

FileSelCtrl::CFileTreeCtrl* FolderTree() {
  auto* box = dynamic_cast<FileSelCtrl::CFileSelCtrlContainer*>(FileSelCtrl::CFileSelCtrl::GetInstance()->GetContainer());
  if (box == nullptr || box->TreePane() == nullptr) return nullptr;
  return box->TreePane()->Tree(FileSelCtrl::CWndLeftView::kTabPath);
}

// The found files below the roots and how many of them are checked.
std::pair<size_t, size_t> CheckedFiles() {
  size_t files = 0, checked = 0;
  std::vector<CFileNode*> stack = RecoveryGraph::GetInstance()->GetRoots();
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    IFileProperties* props = n->GetProperties();
    if (props != nullptr && (props->GetAttributes() & kAttrDirectory) == 0) {
      ++files;
      checked += n->GetSelectState() == kSelected ? 1 : 0;
    }
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
  }
  return {files, checked};
}

bool RecoverItemEnabled(CQRMUIDlg& d) {
  auto it = d.ResultsScreen().Items().find(205);
  return it != d.ResultsScreen().Items().end() && it->second->IsEnabled();
}

class LoadReadyTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    RecoveryGraph::GetInstance()->SetPadForTest(0, 0);
    nvk::gui::SetFileChooser(&chooser);
  }
  void TearDown() override {
    nvk::gui::SetFileChooser(nullptr);
    unsetenv("NVK_DISK_IMAGES");
    AppFixture::TearDown();
  }
  static void Command(CQRMUIDlg& d, UINT id, HWND sender) {
    SendMessage(d.GetHwnd(), WM_COMMAND, id, reinterpret_cast<LPARAM>(sender));
    PumpFor(20);
  }
  static bool ScanOver(CQRMUIDlg& d) {
    auto* core = d.ResultsScreen().Core();
    return !d.ResultsScreen().Progress().Strip().Scanning() && core->HomeEnabled() &&
           !RecoveryGraph::GetInstance()->IsWorkerRunning();
  }
  LoadChooser chooser;
};

TEST_F(LoadReadyTest, ALoadedResultTakesChecksAndCanBeRecoveredAndAFailedLoadLeavesTheBrowserAlone) {
  const KitImage disk = LoadDisk();
  setenv("NVK_DISK_IMAGES", (disk.path + ":512").c_str(), 1);
  nvk::test::TempDir temp;
  const std::string rsf = temp / "loaded.rsf";
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  BoxRecorder boxes;
  WithMainDialog([&](CQRMUIDlg& d) {
    // The first run: the image's tile scanned, its result saved, then home.
    Command(d, 200, d.FileTypeScreen().GetHwnd());
    auto& loc = d.LocationScreen();
    ASSERT_TRUE(PumpUntil([&] { return !loc.SurveyTimerRunning(); }, 60000));
    SendMessage(loc.GetHwnd(), WM_COMMAND, 203, 0);
    ASSERT_TRUE(PumpUntil([&] { return !loc.SurveyTimerRunning() && loc.Core().SurveyDone(); }, 60000));
    ASSERT_EQ(loc.Core().Group(nvk::app::kGroupDrives).tiles.size(), 1u);
    ClickItem(loc, UiCtrl::kTileItemBase + 100);
    ClickItem(loc, 202);
    ASSERT_TRUE(PumpUntil([&] { return d.CurrentPage() == d.ResultsScreen().GetHwnd(); }, 5000));
    ASSERT_TRUE(PumpUntil([&] { return ScanOver(d); }, 60000));
    const auto [scannedFiles, scannedChecked] = CheckedFiles();
    ASSERT_EQ(scannedFiles, 6u) << nvk::app::ResultFilesDump(graph->GetRoots());
    EXPECT_EQ(scannedChecked, 0u);
    chooser.saveAnswer = rsf;
    RecoveryActions saver(*graph, FileSelCtrl::CFileSelCtrl::GetInstance());
    ASSERT_EQ(saver.SaveScanResult(nullptr), 1);
    ASSERT_TRUE(fs::is_regular_file(rsf));
    SendMessage(d.ResultsScreen().GetHwnd(), WM_COMMAND, 203, 0);
    ASSERT_TRUE(PumpUntil([&] { return d.CurrentPage() == d.FileTypeScreen().GetHwnd(); }, 20000));
    ASSERT_TRUE(graph->GetRoots().empty());
    FileSelCtrl::CFileTreeCtrl* tree = FolderTree();
    ASSERT_NE(tree, nullptr);
    ASSERT_FALSE(tree->IsReady()) << "home left the browser taking checks";

    // Loads that fail: the warning, the first screen, and a browser that still takes no checks.
    const std::string damaged = temp / "damaged.rsf", cut = temp / "cut.rsf";
    {
      std::ifstream in(rsf, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Cut inside the trees, after the header, keys and partition a load reads first.
      std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() - bytes.size() / 4);
      for (size_t i = 0; i < bytes.size() && i < 64; ++i) bytes[i] = static_cast<char>(~bytes[i]);
      std::ofstream(damaged, std::ios::binary) << bytes;
    }
    for (const std::string& path : {damaged, cut, temp / "missing.rsf"}) {
      SCOPED_TRACE(path);
      boxes.calls.clear();
      chooser.openAnswer = path;
      HWND page = nullptr;
      EXPECT_EQ(d.ImportScanResult(&page), -3);
      PumpFor(30);
      ASSERT_EQ(boxes.calls.size(), 1u);
      EXPECT_EQ(boxes.calls[0].text, LoadText("ImportFailed"));
      EXPECT_EQ(d.CurrentPage(), d.FileTypeScreen().GetHwnd());
      EXPECT_FALSE(tree->IsReady());
      EXPECT_TRUE(graph->GetRoots().empty());
      EXPECT_FALSE(d.ResultsScreen().Core()->RecoverEnabled());
    }

    // The sound result: loaded, shown, and ready for checks.
    boxes.calls.clear();
    chooser.openAnswer = rsf;
    HWND page = nullptr;
    ASSERT_EQ(d.ImportScanResult(&page), 0);
    EXPECT_TRUE(boxes.calls.empty());
    EXPECT_EQ(d.CurrentPage(), d.ResultsScreen().GetHwnd());
    EXPECT_EQ(CheckedFiles(), std::make_pair(scannedFiles, size_t{0}));
    ASSERT_TRUE(PumpUntil([&] { return tree->Model()->rowCount() > 0; }, 10000)) << "no rows in the folder tree";
    EXPECT_TRUE(PumpUntil([&] { return tree->IsReady(); }, 10000)) << "the loaded result's browser takes no checks";
    EXPECT_FALSE(d.ResultsScreen().Core()->RecoverEnabled());
    EXPECT_FALSE(RecoverItemEnabled(d));

    // A click on the top row's check checks every loaded file; recovery becomes possible.
    const QRect check = tree->CheckRect(tree->Model()->index(0, 0));
    ASSERT_FALSE(check.isEmpty());
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, check.center());
    EXPECT_TRUE(PumpUntil([&] { return CheckedFiles().second == scannedFiles; }, 10000))
        << CheckedFiles().second << " of " << scannedFiles << " files checked";
    EXPECT_TRUE(PumpUntil([&] { return d.ResultsScreen().Core()->RecoverEnabled() && RecoverItemEnabled(d); },
                          10000))
        << "the recover item stayed greyed out";

    // Home again, for the next test.
    SendMessage(d.ResultsScreen().GetHwnd(), WM_COMMAND, 203, 0);
    EXPECT_TRUE(PumpUntil([&] { return d.CurrentPage() == d.FileTypeScreen().GetHwnd(); }, 20000));
  });
  graph->SelectPartition(nullptr, 0);
  graph->ReleaseController(1);
}

}  // namespace load_ready_test
