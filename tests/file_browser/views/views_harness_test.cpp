// The browser harness: the first disk image of NVK_DISK_IMAGES (a kit FAT image when unset) is
// scanned for deleted files and shown in the browser offscreen, 1000 x 640; the Type tab and a
// check image are clicked. Each render is saved under the test output folder for a person to look
// at, and compared with a golden picture with a tolerance (fonts and themes move a few pixels),
// with English and with Japanese captions. NVK_UPDATE_GOLDEN=1 writes the goldens anew
// (tests/fixtures/gui/Golden.h).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "file_browser/FileListData.h"
#include "file_browser/FileSelCtrlConfig.h"
#include "file_browser/LayoutValues.h"
#include "file_browser/views/BrowserPictures.h"
#include "file_browser/views/FileSelCtrlContainer.h"
#include "file_browser/views/WndLeftView.h"
#include "file_browser/views/WndRightView.h"
#include "platform/DiskAccess.h"
#include "platform/gui/ShellInfo.h"
#include "platform/gui/Window.h"
#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/gui/Golden.h"

namespace nvk::test::browser {
namespace {

KitImage HarnessFat() {
  Content c;
  c.Dir("/Camera").Dir("/Letters").Dir("/Songs");
  const char* folders[] = {"/Camera", "/Letters", "/Songs"};
  const char* exts[] = {"jpg", "doc", "mp3"};
  std::vector<std::string> doomed;
  for (int f = 0; f < 3; ++f) {
    for (int k = 0; k < 9; ++k) {
      const std::string name = std::string(folders[f]) + "/Harness file " + std::to_string(f * 9 + k) + "." + exts[f];
      c.File(name, std::string(static_cast<size_t>(900 + 111 * k), static_cast<char>('a' + k)));
      c.Time(name, 1650000000 + int64_t(f * 9 + k) * 3000000);
      if (k % 3 != 2) doomed.push_back(name);
    }
  }
  for (const std::string& n : doomed) c.Delete(n);
  FatOptions options;
  options.fatBits = 16;
  options.sizeBytes = 32 * kMiB;
  return MakeFat(options, c);
}

class ViewsHarness : public BrowserFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    nvk::gui::SetShellIconsFromStyleOnly(true);
    BrowserFixture::SetUp();
    runtime = std::getenv("NVK_RUNTIME_DIR") != nullptr ? std::getenv("NVK_RUNTIME_DIR") : ".";
    GetLayoutValues() = LayoutValues{};
    ResetBrowserPictures();
    LoadBrowserPictures(runtime + "/Resource/Eng/");
    model->SetListModel(CFileListData::GetNormal());
  }
  void TearDown() override {
    CFileListData::ClearAllModels();
    model->DrainEvents();
    CFileSelCtrl::GetInstance()->SetContainer(nullptr);
    box.reset();
    CFileListData::GetNormal()->SetListWindow(nullptr);
    CFileListData::GetNormal()->SuspendLoading(false);
    model->DrainEvents();
    ResetBrowserPictures();
    GetLayoutValues() = LayoutValues{};
    nvk::gui::SetShellIconsFromStyleOnly(false);
    BrowserFixture::TearDown();
  }
  // Saves the render and compares it with its golden.
  void Check(const QImage& render, const std::string& name) {
    const std::string outDir = runtime + "/../test-output/browser-harness";
    QDir().mkpath(QString::fromStdString(outDir));
    render.save(QString::fromStdString(outDir + "/" + name + ".png"));
    // Fonts and themes move a few pixels: up to 3 % of them may differ by more than 64.
    EXPECT_TRUE(nvk::guitest::MatchesGolden(render, "tests/file_browser/views", name, 64, 0.03));
  }
  std::string runtime;
  std::unique_ptr<CFileSelCtrlContainer> box;
};

TEST_P(ViewsHarness, ScanShowClickAndRender) {
  const std::string language = GetParam();
  // The disk: NVK_DISK_IMAGES' first image, else the kit's.
  KitImage kit;
  std::vector<std::string> images;
  if (const char* list = std::getenv(nvk::platform::kDiskImagesVariable); list != nullptr && *list != '\0') {
    std::string first = list;
    first = first.substr(0, first.find(','));
    const size_t colon = first.rfind(':');
    if (colon != std::string::npos && first.find('/', colon) == std::string::npos) first = first.substr(0, colon);
    images.push_back(first);
  } else {
    kit = HarnessFat();
    images.push_back(kit.path);
  }
  if (language == "Jpn") {
    ASSERT_TRUE(LoadLayoutFile(std::string(std::getenv("NVK_SOURCE_DIR")) + "/Resource/Jpn/FileSelCtrl.xml"));
  }
  box = std::make_unique<CFileSelCtrlContainer>();
  box->resize(1000, 640);
  box->ApplyLayout();
  CFileSelCtrl::GetInstance()->SetContainer(box.get());
  ASSERT_TRUE(CFileSelCtrl::GetInstance()->Create());
  BrowserScan scan(images.front(), kFsFAT16);
  CFileSelCtrl::GetInstance()->SetScanning(1);
  ASSERT_EQ(scan.graph.DoScan(0), 0);
  while (scan.strip.GetEndings().empty()) QTest::qWait(2);
  scan.graph.StopWorker();
  CFileSelCtrl::GetInstance()->SetScanning(0);
  for (int k = 0; k < 20; ++k) {
    QApplication::processEvents();
    model->DrainEvents();
    QTest::qWait(10);
  }
  CFileListData::GetNormal()->WaitLoadersIdle();
  model->DrainEvents();
  QTest::qWait(200);  // the trees' refresh 100 ms after ready, the first row's selection
  QApplication::processEvents();
  Check(box->grab().toImage(), "browser-" + language + "-path");

  // The Type tab, then a check image in the type tree.
  CWndLeftView* left = box->TreePane();
  ASSERT_NE(left, nullptr);
  for (const auto& t : left->TabStrip()->State().Tabs())
    if (t.id == CWndLeftView::kTabType)
      QTest::mouseClick(left->TabStrip(), Qt::LeftButton, {}, QPoint((t.left + t.right) / 2, CTabStripState::kTopBand + 8));
  ASSERT_EQ(left->ShownTree(), CWndLeftView::kTabType);
  CFileTreeCtrl* types = left->TypeTree();
  TreeRow* top = types->TopRow();
  ASSERT_NE(top, nullptr);
  ASSERT_FALSE(top->children.empty());
  TreeRow* first = top->children.front();
  types->scrollTo(types->Model()->IndexOf(first));
  QTest::mouseClick(types->viewport(), Qt::LeftButton, {}, types->CheckRect(first).center());
  while (model->DrainEvents() > 0) {
  }
  QTest::qWait(150);
  QApplication::processEvents();
  EXPECT_EQ(first->node->GetCheck(), kChecked);
  Check(box->grab().toImage(), "browser-" + language + "-type-checked");
}

INSTANTIATE_TEST_SUITE_P(Languages, ViewsHarness, ::testing::Values("Eng", "Jpn"));

}  // namespace
}  // namespace nvk::test::browser
