// The preview dialog's warning strip, offscreen: when the host's scan state and the kind bring
// it, where it lies between the pages and the buttons, and the dialog's layout once the user
// closes it. The strip here is a stand-in of the shell's strip with the same manners (it tells
// the dialog while it still exists, then closes itself).
#include <gtest/gtest.h>

#include <QApplication>

#include <fstream>

#include "file_browser/preview/PreviewDialog.h"
#include "file_browser/preview/PreviewHost.h"
#include "platform/gui/Window.h"
#include "tests/file_browser/preview/PreviewTestSupport.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"

namespace nvk::file_browser {
namespace {

using previewtest::Pump;
using previewtest::RunOpen;

class StandInStrip : public nvk::gui::Window, public IPreviewWarningStrip {
 public:
  explicit StandInStrip(HWND parent) : m_parent(parent) {}
  bool CreateStrip(const RECT& rc) override {
    created = rc;
    if (Create(m_parent, rc.left, rc.top, rc.Width(), rc.Height(), WS_CHILD | WS_VISIBLE) == nullptr) return false;
    LayoutStrip(RECT{0, 0, rc.Width(), rc.Height()});
    return true;
  }
  void LayoutStrip(const RECT& rc) override { layouts.push_back(rc); }
  HWND StripHwnd() const override { return GetHwnd(); }
  // What the close button does.
  void CloseByUser() {
    const HWND self = GetHwnd();
    existedWhileTold = false;
    SendMessage(m_parent, kWmPreviewWarningClosed, 0, 0);
    existedWhileTold = IsWindow(self);
    PostMessage(self, WM_CLOSE, 0, 0);
  }
  RECT created{0, 0, 0, 0};
  std::vector<RECT> layouts;
  bool existedWhileTold = false;

 private:
  HWND m_parent;
};

void WarningWriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class PreviewWarnings : public ::testing::Test {
 protected:
  void SetUp() override {
    nvk::gui::EnsureApplication();
    folder = std::make_unique<nvk::skintest::ProgramFolder>();
    SetPreviewWarningFactory([this](HWND parent) -> std::unique_ptr<IPreviewWarningStrip> {
      auto strip = std::make_unique<StandInStrip>(parent);
      last = strip.get();
      ++made;
      return strip;
    });
    picture = dir / "shot.png";
    test::RunTool({"convert", "-size", "64x48", "xc:red", picture});
    WarningWriteFile(dir / "notes.txt", "first line\nsecond line\n");
  }
  void TearDown() override {
    SetPreviewWarningFactory(nullptr);
    folder.reset();
  }
  std::unique_ptr<nvk::skintest::ProgramFolder> folder;
  test::TempDir dir;
  std::string picture;
  StandInStrip* last = nullptr;
  int made = 0;
};

// The host's view of the scan reaches the dialog; the dialog it runs is looked at while open.
class WarningHost : public PreviewHostBase {
 public:
  WarningHost() : PreviewHostBase(nullptr) {}
  IStorageDevice* GetCurrentDevice() override { return nullptr; }
  RecoveryGraph* GetDriver() override { return nullptr; }
  bool PauseScan(bool) override { return true; }
  void HoldThumbnails(bool) override {}
  void EnableMainWindow(bool) override {}
  void RaiseMainWindow() override {}
  void OpenFolder(FileSelCtrl::CBindingNode*) override {}
  bool IsScanPaused() override { return paused; }
  void RunDialog(nvk::gui::Dialog* dialog) override {
    auto* preview = dynamic_cast<PreviewDialog*>(dialog);
    ASSERT_NE(preview, nullptr);
    RunOpen<PreviewDialog>(*preview, [this](PreviewDialog& d) {
      Pump();
      shown = d.WarningStrip() != nullptr;
      stripVisible = shown && IsWindowVisible(d.WarningStrip()->StripHwnd());
      return false;
    });
  }
  bool paused = false;
  bool shown = false;
  bool stripVisible = false;
};

TEST_F(PreviewWarnings, ShownWhilePausedForEveryKindButText) {
  struct Row {
    bool paused;
    int kind;
    bool shown;
  };
  for (const Row& r : {Row{false, 0, false}, Row{false, 1, false}, Row{true, 0, true}, Row{true, 1, false}}) {
    SCOPED_TRACE(std::to_string(r.paused) + " kind " + std::to_string(r.kind));
    WarningHost host;
    host.paused = r.paused;
    made = 0;
    const std::string path = r.kind == 0 ? picture : std::string(dir / "notes.txt");
    host.ShowPreviewDialog(nullptr, path, r.kind == 0 ? "shot.png" : "notes.txt", r.kind);
    EXPECT_EQ(host.shown, r.shown);
    EXPECT_EQ(host.stripVisible, r.shown);
    EXPECT_EQ(made, r.shown ? 1 : 0);
  }
  // Without a strip from the shell the dialog opens as it would unpaused.
  SetPreviewWarningFactory(nullptr);
  WarningHost host;
  host.paused = true;
  host.ShowPreviewDialog(nullptr, picture, "shot.png", 0);
  EXPECT_FALSE(host.shown);
}

// The strip lies over the bottom of the pages, the full width of the tab control, 40 pixels above
// the buttons; its controls are laid out for a 50-pixel band of its width, also after maximising.
TEST_F(PreviewWarnings, StripBetweenPagesAndButtonsThenGoneWhenClosed) {
  PreviewDialog dialog(nullptr, PreviewDialogTexts{});
  dialog.SetFile(picture, "shot.png");
  dialog.SetKind(0);
  dialog.SetScanPaused(true);
  RunOpen<PreviewDialog>(dialog, [this](PreviewDialog& d) {
    Pump();
    EXPECT_NE(last, nullptr);
    if (last == nullptr || d.WarningStrip() == nullptr) return false;
    const auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      const QRect strip = last->GetWidget()->geometry();
      const QRect tabs = d.Tabs()->geometry();
      const QRect recovery = d.RecoveryButton()->geometry();
      EXPECT_EQ(strip.height(), kPreviewWarningHeight);
      EXPECT_EQ(strip.left(), tabs.left());
      EXPECT_EQ(strip.width(), tabs.width());
      EXPECT_EQ(strip.top(), tabs.bottom() + 1);
      EXPECT_EQ(strip.bottom() + 1 + 5, recovery.top());
      // The image and its zoom buttons stay above the strip.
      EXPECT_LE(d.Images()->geometry().bottom(), strip.top());
      EXPECT_LT(d.ZoomStrip()->geometry().bottom(), strip.top());
      ASSERT_FALSE(last->layouts.empty());
      const RECT band = last->layouts.back();
      EXPECT_EQ(band.left, 0);
      EXPECT_EQ(band.top, 0);
      EXPECT_EQ(band.right, strip.width());
      EXPECT_EQ(band.bottom, kPreviewWarningLayoutHeight);
    };
    check("opened");
    d.OnCaptionCommand(kCaptionMaximize, 0);
    Pump();
    check("maximised");
    d.OnCaptionCommand(kCaptionRestore, 0);
    Pump();
    check("restored");

    const QRect stripWas = last->GetWidget()->geometry();
    const int tabsBottomWas = d.Tabs()->geometry().bottom();
    const int zoomBottomWas = d.ZoomStrip()->geometry().bottom();
    const HWND stripHwnd = last->GetHwnd();
    last->CloseByUser();
    EXPECT_TRUE(last->existedWhileTold);
    EXPECT_EQ(d.WarningStrip(), nullptr);
    Pump();
    EXPECT_FALSE(IsWindow(stripHwnd));
    // The pages take the strip's place, 4 pixels short of its bottom as without a strip.
    EXPECT_EQ(d.Tabs()->geometry().bottom(), stripWas.bottom() - 4);
    EXPECT_GT(d.Tabs()->geometry().bottom(), tabsBottomWas);
    EXPECT_GT(d.ZoomStrip()->geometry().bottom(), zoomBottomWas);
    // A later resize lays out without the strip too.
    d.OnCaptionCommand(kCaptionMaximize, 0);
    d.OnCaptionCommand(kCaptionRestore, 0);
    Pump();
    EXPECT_EQ(d.Tabs()->geometry().bottom(), stripWas.bottom() - 4);
    return false;
  });
}

}  // namespace
}  // namespace nvk::file_browser
