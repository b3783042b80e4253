// The map of the browser tree's check images that the test output writes: after a real scan of a
// kit image into the browser's windows, a click where the map says lands on the top row's check
// image, and the rewritten map shows every row checked.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/TestOutputGui.h"
#include "file_browser/FileListData.h"
#include "file_browser/views/BrowserPictures.h"
#include "file_browser/views/FileSelCtrlContainer.h"
#include "file_browser/views/FileTreeCtrl.h"
#include "file_browser/views/WndLeftView.h"
#include "platform/gui/Window.h"
#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/file_browser/views/BrowserWindowFixture.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/TempDir.h"
#include "tests/platform/gui/GuiTestSupport.h"

namespace nvk::test::browser {
namespace {

struct CheckMapRow {
  int id = 0, left = 0, top = 0, right = 0, bottom = 0;
  bool visible = false, enabled = false;
  int state = -1;
};

// The newest "BrowserTreeChecks" map's rows (none when there is no map yet).
std::vector<CheckMapRow> NewestCheckMap(const std::string& folder) {
  std::string newest;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.find("-items-BrowserTreeChecks.txt") != std::string::npos && name > newest) newest = name;
  }
  std::vector<CheckMapRow> rows;
  if (newest.empty()) return rows;
  std::ifstream in(folder + "/" + newest);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("item ", 0) != 0) continue;
    CheckMapRow r;
    std::istringstream f(line.substr(5));
    std::string visible, enabled, state;
    f >> r.id >> r.left >> r.top >> r.right >> r.bottom >> visible >> enabled >> state;
    r.visible = visible == "visible=1";
    r.enabled = enabled == "enabled=1";
    if (state.rfind("state=", 0) == 0) r.state = std::atoi(state.c_str() + 6);
    rows.push_back(r);
  }
  return rows;
}

class BrowserChecksMapTest : public BrowserWindowFixture {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    BrowserFixture::SetUp();
    setenv("NVK_TEST_OUTPUT", out.path().c_str(), 1);
    CreateWindows(800, 500);
    box->show();
    nvk::app::WatchBrowserChecks(box.get());
    QApplication::processEvents();
  }
  void TearDown() override {
    DestroyWindows();
    unsetenv("NVK_TEST_OUTPUT");
    BrowserFixture::TearDown();
  }
  nvk::test::TempDir out;
};

TEST_F(BrowserChecksMapTest, AClickWhereTheMapSaysChecksTheTopRowAndTheMapFollows) {
  Content c;
  c.Dir("/kept").Dir("/kept/deep");
  for (int i = 0; i < 6; ++i) {
    const std::string name = (i % 2 ? "/kept/deep/lost " : "/kept/lost ") + std::to_string(i) + ".txt";
    c.File(name, TextBytes(40 + i, 2000 + 300 * i)).Delete(name);
  }
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 16 * kMiB;
  const KitImage image = MakeFat(options, c);
  BrowserScan scan(image.path, kFsFAT16);
  CFileSelCtrl::GetInstance()->SetScanning(1);
  QApplication::processEvents();
  ASSERT_EQ(scan.graph.DoScan(0), 0);
  while (scan.strip.GetEndings().empty()) {
    QApplication::processEvents();
    QTest::qWait(2);
  }
  scan.graph.StopWorker();
  CFileSelCtrl::GetInstance()->SetScanning(0);
  for (int k = 0; k < 5; ++k) {
    QApplication::processEvents();
    model->DrainEvents();
  }

  // Ready, unchecked, and the top row's image in view.
  std::vector<CheckMapRow> rows;
  ASSERT_TRUE(nvk::guitest::PumpUntil([&] {
    rows = NewestCheckMap(out.path());
    return !rows.empty() && rows[0].id == 0 && rows[0].visible && rows[0].enabled;
  }, 10000)) << "no map of a ready tree";
  for (const CheckMapRow& r : rows) EXPECT_EQ(r.state, 0) << "row " << r.id;

  // The map's point is on the top row's check image (screen coordinates back into the view).
  CFileTreeCtrl* tree = box->TreePane()->Tree(box->TreePane()->ShownTree());
  ASSERT_NE(tree, nullptr);
  const QPoint onCheck = tree->viewport()->mapFromGlobal(QPoint((rows[0].left + rows[0].right) / 2,
                                                               (rows[0].top + rows[0].bottom) / 2));
  EXPECT_TRUE(tree->CheckRect(tree->Model()->index(0, 0)).contains(onCheck));
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, onCheck);

  // Every row listed as checked in a newer map.
  ASSERT_TRUE(nvk::guitest::PumpUntil([&] {
    rows = NewestCheckMap(out.path());
    if (rows.empty()) return false;
    for (const CheckMapRow& r : rows) {
      if (r.state != 1) return false;
    }
    return true;
  }, 10000)) << "the map never showed the rows checked";
  EXPECT_GE(rows.size(), 2u) << "the top row and its opened partition at least";
}

}  // namespace
}  // namespace nvk::test::browser
