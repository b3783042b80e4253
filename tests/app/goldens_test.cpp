// Golden images of the main program's screens and dialogs, drawn offscreen with the pinned fonts;
// the file-type screen also in German and Japanese.
#include <atomic>

#include "app/dialogs/Dialogs.h"
#include "tests/app/AppTestSupport.h"
#include "tests/fixtures/gui/Golden.h"

namespace {

using nvk::apptest::AppFixture;
using nvk::guitest::MatchesGolden;
using nvk::guitest::PumpFor;

class GoldenScreens : public AppFixture {};

template <typename D>
QImage RenderDialog(D& dialog) {
  QImage image;
  QTimer::singleShot(0, [&] {
    PumpFor(50);
    image = dialog.Render();
    dialog.EndDialog(2);
  });
  dialog.DoModal();
  return image;
}

TEST_F(GoldenScreens, MainDialogAndFileTypeScreenInThreeLanguages) {
  for (auto [index, file, name] : {std::tuple{0, "English.dat", "main_en"}, std::tuple{1, "Deutsch.dat", "main_de"},
                                   std::tuple{4, "Japanese.dat", "main_ja"}}) {
    WriteConfig("[register]\r\nReadReg=1\r\n");
    CUiResManager::Instance().SetLanguage(index, file);
    WithMainDialog([&](CQRMUIDlg& d) {
      PumpFor(50);
      EXPECT_TRUE(MatchesGolden(d.Render(), "tests/app", name));
      EXPECT_TRUE(MatchesGolden(nvk::gui::RenderWindow(d.FileTypeScreen().GetHwnd()), "tests/app",
                                std::string("filetypes_") + name));
      if (index == 0) {
        SendMessage(d.GetHwnd(), WM_COMMAND, 200, reinterpret_cast<LPARAM>(d.FileTypeScreen().GetHwnd()));
        PumpFor(50);
        // The placeholder is drawn while the disks are looked for: after the first look has
        // ended (whatever this machine's disks are), a refresh starts the next one, and the page
        // is drawn before any of it is shown.
        ASSERT_TRUE(nvk::guitest::PumpUntil([&] { return !d.LocationScreen().SurveyTimerRunning(); }, 60000));
        SendMessage(d.LocationScreen().GetHwnd(), WM_COMMAND, nvk::app::CMD_GO_HOME, 0);
        ASSERT_TRUE(d.LocationScreen().SurveyTimerRunning());
        EXPECT_TRUE(MatchesGolden(d.Render(), "tests/app", "location_placeholder"));
        EXPECT_TRUE(MatchesGolden(nvk::gui::RenderWindow(d.TipStrip().GetHwnd()), "tests/app", "step_strip"));
        EXPECT_TRUE(MatchesGolden(nvk::gui::RenderWindow(d.LossReasonScreen().GetHwnd()), "tests/app", "loss_reason"));
      }
    });
  }
  CUiResManager::Instance().SetLanguage(0, "English.dat");
}

TEST_F(GoldenScreens, Dialogs) {
  AboutDlg about(nullptr);
  QImage aboutImage = RenderDialog(about);
  // The version line is the build's own: blank it so that a new version needs no new image.
  QPainter(&aboutImage).fillRect(QRect(160 + 1, 32 + 95, 290, 20), Qt::white);
  EXPECT_TRUE(MatchesGolden(aboutImage, "tests/app", "about"));
  nvk::app::SetFlorquentaInstanceForTest(nullptr);
  CheckUpdate update(nullptr);
  QTimer::singleShot(0, [&] { nvk::guitest::PumpUntil([&] { return !update.SpinnerRunning(); }, 5000); });
  EXPECT_TRUE(MatchesGolden(RenderDialog(update), "tests/app", "check_update_no_library"));
  RecoveryTipInScanDlg tip(nullptr);
  EXPECT_TRUE(MatchesGolden(RenderDialog(tip), "tests/app", "recovery_tip"));
  // The busy tip, with its own text and with the counted format.
  for (auto [value, name] : {std::pair{-1, "busy_tip"}, std::pair{12, "busy_tip_count"}}) {
    std::atomic<int> busy{1};
    FreezeTipDlg freeze(nullptr);
    freeze.value = value;
    freeze.watched = &busy;
    freeze.formatKey = "Wait4Search";
    QImage busyImage;
    QTimer::singleShot(0, [&] {
      PumpFor(50);
      busyImage = nvk::gui::RenderWindow(freeze.GetHwnd());
      busy.store(0);
    });
    freeze.DoModal();
    EXPECT_TRUE(MatchesGolden(busyImage, "tests/app", name));
  }

  nvk::guitest::RecordingWindow parent;
  parent.Create(nullptr, 0, 0, 700, 500, WS_POPUP | WS_VISIBLE);
  UiCtrl::TipInfoWnd info;
  info.Create(parent.GetHwnd(), nullptr, 10, 10, 446, 138, 0);
  info.ShowTip("TipDeep");
  PumpFor(30);
  EXPECT_TRUE(MatchesGolden(nvk::gui::RenderWindow(info.GetHwnd()), "tests/app", "timed_tip"));
  CWarningDialog strip(parent.GetHwnd());
  strip.Create(RECT{0, 450, 700, 500});
  PumpFor(30);
  EXPECT_TRUE(MatchesGolden(nvk::gui::RenderWindow(strip.GetHwnd()), "tests/app", "warning_strip"));
}

}  // namespace
