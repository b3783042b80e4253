// The main program's screens and small dialogs offscreen: file-type masks by clicks, the step
// strip and the timed tip, the loss-reason hint, the busy and recovery tips, the update check with
// a fake update object, About, and the preview warning strip.
#include <atomic>
#include <thread>

#include "app/core/UpdateCheck.h"
#include "app/dialogs/Dialogs.h"
#include "file_browser/FileSelCtrlConfig.h"
#include "file_browser/FileVirtualNodeManager.h"
#include "file_browser/preview/PreviewDialog.h"
#include "model/scan/RecoveryGraph.h"
#include "platform/Opener.h"
#include "tests/app/AppTestSupport.h"
#include "ui_toolkit/qt/Picture.h"

namespace {

using nvk::apptest::AppFixture;
using nvk::apptest::ClickItem;
using nvk::guitest::PumpFor;
using nvk::guitest::PumpUntil;

class ScreensTest : public AppFixture {
 protected:
  // A plain parent for a screen.
  HWND Parent() {
    if (!m_parent.GetHwnd()) m_parent.Create(nullptr, 0, 0, 1010, 700, WS_POPUP | WS_VISIBLE);
    return m_parent.GetHwnd();
  }
  // A language file of the test's own, with the given extra keys after English's.
  void UseLanguage(const std::string& extra) {
    std::ifstream in(nvk::skintest::RuntimeDir() + "English.dat", std::ios::binary);
    std::string english((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string utf8 = "[string]\r\n" + extra;
    std::ofstream(folder.Dir() / "Test.dat", std::ios::binary | std::ios::trunc) << utf8;
    nvk::ini::ClearCache();
    CUiResManager::Instance().SetLanguage(0, "Test.dat");
  }
  nvk::guitest::RecordingWindow m_parent;
};

UiCtrl::UiCheckBtnWithoutWnd* TileOf(UiCtrl::UiSdkWndBase& w, int id) {
  return dynamic_cast<UiCtrl::UiCheckBtnWithoutWnd*>(w.Items()[id]);
}

TEST_F(ScreensTest, FileTypeMasksByClicks) {
  struct Row {
    const char* what;
    std::vector<int> clicks;
    uint32_t mask;
    bool forward;
    bool allChecked, allPartly;
  };
  const Row rows[] = {
      {"all six", {}, 0x7E, true, true, false},
      {"other only", {100, 106}, 0x40, true, false, true},
      {"office only", {100, 103}, 0x20, true, false, true},
      {"pictures and video", {100, 101, 104}, 0x0A, true, false, true},
      {"none", {100}, 0, false, false, false},
      {"unchecking the last", {100, 102, 102}, 0, false, false, false},
      {"all-types while partly checked checks all", {101, 100}, 0x7E, true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    UiCtrl::SelFileTypeWnd screen;
    screen.Create(Parent(), nullptr, 2, 32, 898, 563, WS_VISIBLE);
    ShowWindow(screen.GetHwnd(), SW_SHOW);
    for (int id : row.clicks) ClickItem(screen, id);
    EXPECT_EQ(screen.CurrentMask(), row.mask);
    EXPECT_EQ(screen.Items()[200]->IsEnabled(), row.forward);
    EXPECT_EQ(TileOf(screen, 100)->checked, row.allChecked);
    EXPECT_EQ(TileOf(screen, 100)->partlyChecked, row.allPartly);
    if (row.forward) {
      m_parent.log.clear();
      ClickItem(screen, 200);
      PumpFor(30);
      EXPECT_EQ(screen.LastHandedMask(), row.mask);
      bool posted = false;
      for (const auto& m : m_parent.Of(WM_COMMAND)) {
        posted = posted || (m.wParam == 200 && m.lParam == reinterpret_cast<LPARAM>(screen.GetHwnd()));
      }
      EXPECT_TRUE(posted);
    }
    screen.Reset();
    EXPECT_EQ(screen.CurrentMask(), 0x7Eu);
    EXPECT_TRUE(screen.Items()[200]->IsEnabled());
  }
}

TEST_F(ScreensTest, StepStripNeverBelowZero) {
  UiCtrl::Tip3StepWnd strip;
  strip.Create(Parent(), nullptr, 2, 0, 901, 70, 0);
  strip.PrevStep();
  EXPECT_EQ(strip.Step(), 0);
  strip.NextStep();
  strip.NextStep();
  EXPECT_EQ(strip.Step(), 2);
  strip.PrevStep();
  strip.PrevStep();
  strip.PrevStep();
  EXPECT_EQ(strip.Step(), 0);
}

TEST_F(ScreensTest, TimedTipDelaysAndTextPlace) {
  struct Row {
    const char* delay;  // null: no key
    unsigned ms;
  } rows[] = {{nullptr, 8000}, {"3", 3000}, {"abc", 0}, {"-5", 0}, {"999999999999", 2147483000u}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.delay ? row.delay : "(none)");
    UseLanguage(std::string("Short=Not long\r\n") + (row.delay ? std::string("delayTime=") + row.delay + "\r\n" : ""));
    UiCtrl::TipInfoWnd tip;
    tip.Create(Parent(), nullptr, 200, 200, 636, 328, 0);
    EXPECT_EQ(tip.ShowTip(nullptr), -1);
    EXPECT_EQ(tip.ShowTip("Short"), 0);
    EXPECT_TRUE(IsWindowVisible(tip.GetHwnd()));
    EXPECT_EQ(tip.DelayMs(), row.ms);
    RECT rc;
    GetClientRect(tip.GetHwnd(), &rc);
    EXPECT_EQ(rc.Width(), 436);
    EXPECT_EQ(rc.Height(), 128);
    if (row.ms == 0) {
      EXPECT_TRUE(PumpUntil([&] { return !IsWindowVisible(tip.GetHwnd()); }, 3000)) << "hides at the first tick";
    }
    // A command of the box hides it.
    tip.ShowTip("Short");
    SendMessage(tip.GetHwnd(), WM_COMMAND, 910, 0);
    EXPECT_FALSE(IsWindowVisible(tip.GetHwnd()));
  }
  std::string ja97, ja98;
  for (int i = 0; i < 97; ++i) ja97 += "\xE3\x81\x82";
  ja98 = ja97 + "\xE3\x81\x82";
  UseLanguage("A97=" + std::string(97, 'a') + "\r\nA98=" + std::string(98, 'a') + "\r\nJ97=" + ja97 + "\r\nJ98=" + ja98 + "\r\n");
  UiCtrl::TipInfoWnd tip;
  tip.Create(Parent(), nullptr, 200, 200, 636, 328, 0);
  for (auto [key, top] : {std::pair{"A97", 40}, std::pair{"A98", 30}, std::pair{"J97", 40}, std::pair{"J98", 30}}) {
    tip.ShowTip(key);
    EXPECT_EQ(tip.TextTop(), top) << key;
  }
}

// The timed tip is a white box in a one-pixel green frame: all four sides of the window show it.
TEST_F(ScreensTest, TimedTipFrameRunsRoundAllFourSides) {
  UseLanguage("Short=Short\r\n");
  UiCtrl::TipInfoWnd tip;
  tip.Create(Parent(), nullptr, 200, 200, 636, 328, 0);
  tip.ShowTip("Short");
  PumpFor(30);
  const QImage img = nvk::gui::RenderWindow(tip.GetHwnd());
  ASSERT_EQ(img.size(), QSize(436, 128));
  const QColor frame(0x6D, 0xCE, 0x33), inside(Qt::white);
  struct Side {
    const char* name;
    QPoint from, step, in;  // first pixel, step along the side, step towards the inside
    int length;
  };
  const Side sides[] = {
      {"top", {0, 0}, {1, 0}, {0, 1}, 436},
      {"bottom", {0, 127}, {1, 0}, {0, -1}, 436},
      {"left", {0, 0}, {0, 1}, {1, 0}, 128},
      {"right", {435, 0}, {0, 1}, {-1, 0}, 128},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    int wrong = 0;
    for (int i = 0; i < side.length; ++i) wrong += QColor(img.pixel(side.from + side.step * i)) != frame;
    EXPECT_EQ(wrong, 0);
    // Halfway along, the pixel inside the frame is the box's white.
    const QPoint middle = side.from + side.step * (side.length / 2) + side.in;
    EXPECT_EQ(QColor(img.pixel(middle)), inside);
  }
}

TEST_F(ScreensTest, SecondShowRestartsTheDelayAndALanguageSwitchDoesNot) {
  UseLanguage("delayTime=1\r\nShort=Short\r\n");
  UiCtrl::TipInfoWnd tip;
  tip.Create(Parent(), nullptr, 200, 200, 636, 328, 0);
  tip.ShowTip("Short");
  PumpFor(700);
  tip.ShowTip("Short");  // restarts: still shown 700 ms later
  PumpFor(700);
  EXPECT_TRUE(IsWindowVisible(tip.GetHwnd()));
  tip.ReloadText();  // does not restart
  EXPECT_TRUE(PumpUntil([&] { return !IsWindowVisible(tip.GetHwnd()); }, 3000));
}

TEST_F(ScreensTest, LossReasonHint) {
  RecoveryGraph::GetInstance()->dwLossReason.store(3);
  UiCtrl::SelDataLostReasonWnd screen;
  screen.Create(Parent(), nullptr, 2, 70, 1002, 668, 0);
  EXPECT_EQ(RecoveryGraph::GetInstance()->dwLossReason.load(), 0u);
  EXPECT_TRUE(TileOf(screen, 100)->checked);
  screen.OnCommand(102, 0);
  EXPECT_EQ(RecoveryGraph::GetInstance()->dwLossReason.load(), 2u);
  EXPECT_FALSE(TileOf(screen, 100)->checked);
  EXPECT_TRUE(TileOf(screen, 102)->checked);
  for (UINT id = 104; id <= 199; ++id) EXPECT_EQ(screen.OnCommand(id, 0), 0);
  EXPECT_EQ(RecoveryGraph::GetInstance()->dwLossReason.load(), 2u);
  EXPECT_EQ(screen.Choice(), 2);
  screen.Reset();
  EXPECT_EQ(RecoveryGraph::GetInstance()->dwLossReason.load(), 0u);
}

TEST_F(ScreensTest, BusyTipClosesOnTheClearedFlagAndSizesItsText) {
  std::atomic<int> flag{0};
  FreezeTipDlg cleared(nullptr);
  cleared.watched = &flag;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(cleared.DoModal(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  struct Row {
    int value;
    const char* text;
    int width, height;
  } rows[] = {{-1, "Wait", 330, 70}, {7, nullptr, 450, 110}};
  for (const auto& row : rows) {
    std::atomic<int> busy{1};
    FreezeTipDlg tip(nullptr);
    tip.value = row.value;
    tip.watched = &busy;
    if (row.text) tip.text = row.text;
    tip.formatKey = "Wait4Search";
    RECT seen{};
    QTimer::singleShot(50, [&] {
      GetWindowRect(tip.GetHwnd(), &seen);
      busy.store(0);
    });
    EXPECT_EQ(tip.DoModal(), 1);
    EXPECT_EQ(seen.Width(), row.width);
    EXPECT_EQ(seen.Height(), row.height);
  }
}

// Work behind the busy tip that waits until the user-interface thread has applied the browser's
// view events (a scan's finishing steps replace its trees so): the tip serves that queue itself
// on its ticks, so it closes even when no wake-up of the views reaches the thread.
TEST_F(ScreensTest, BusyTipServesTheBrowserQueueItsWorkWaitsFor) {
  auto* model = FileSelCtrl::CFileVirtualNodeManager::GetInstance();
  model->SetWake(nullptr);
  model->SetUiThread(std::this_thread::get_id());
  std::atomic<int> busy{1};
  std::thread work([&] {
    model->Clear();
    busy.store(0);
  });
  FreezeTipDlg tip(nullptr);
  tip.watched = &busy;
  tip.serve = [model] { model->DrainEvents(); };
  // A tip that is never served would wait for ever: it gives up after a while instead.
  QTimer::singleShot(10000, [&] { tip.EndDialog(2); });
  EXPECT_EQ(tip.DoModal(), 1);
  model->DrainEvents();
  work.join();
  model->SetUiThread(std::thread::id());
}

TEST_F(ScreensTest, RecoveryTipCheckThenUncheckStoresShowTip1) {
  RecoveryTipInScanDlg tip(nullptr);
  QTimer::singleShot(0, [&] {
    auto* box = dynamic_cast<UiCtrl::UiCheckBtn*>(tip.Item(802));
    ASSERT_NE(box, nullptr);
    box->checked = true;
    SendMessage(tip.GetHwnd(), WM_COMMAND, 802, 0);
    EXPECT_EQ(ConfigValue("ShowTip"), "0");
    box->checked = false;
    SendMessage(tip.GetHwnd(), WM_COMMAND, 802, 0);
    EXPECT_EQ(ConfigValue("ShowTip"), "1");
    SendMessage(tip.GetHwnd(), WM_COMMAND, 800, 0);
  });
  EXPECT_EQ(tip.DoModal(), 1);
}

class FakeFlorquenta : public IFlorquenta {
 public:
  int checkResult = 0, compareResult = 0;
  std::string address;
  int check(const char*) override { return checkResult; }
  int compare(unsigned, int) override { return compareResult; }
  void getDownloadAddress(char* buffer) override { std::snprintf(buffer, 260, "%s", address.c_str()); }
};

TEST_F(ScreensTest, UpdateCheckOutcomesWithAFakeObject) {
  std::vector<std::vector<std::string>> opened;
  nvk::platform::SetOpenLauncher([&](const std::vector<std::string>& argv, const std::vector<std::string>&) {
    opened.push_back(argv);
    return true;
  });
  struct Row {
    const char* what;
    bool object;
    int check, compare;
    const char* address;
    const char* status;
    int picture;
    bool updateShown;
    UINT press;
    INT_PTR result;
    size_t opens;
  } rows[] = {
      {"network failed", true, -1, 0, "", "NetFailed", 324, false, 801, 2, 0},
      {"newest", true, 0, 1, "", "AlreadyBeNewest", 268, false, 801, 2, 0},
      {"newer, https", true, 0, 0, "https://example.org/get", "Tip2Download", 321, true, 800, 1, 1},
      {"newer, empty address", true, 0, 0, "", "Tip2Download", 321, true, 800, 1, 0},
      {"newer, file address", true, 0, 0, "file:///etc/passwd", "Tip2Download", 321, true, 800, 1, 0},
      {"no library", false, 0, 0, "", "Wait4Down", 0, false, 148, 2, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    opened.clear();
    FakeFlorquenta fake;
    fake.checkResult = row.check;
    fake.compareResult = row.compare;
    fake.address = row.address;
    nvk::app::SetFlorquentaInstanceForTest(row.object ? &fake : nullptr);
    CheckUpdate dialog(nullptr);
    QTimer::singleShot(0, [&] {
      ASSERT_TRUE(PumpUntil([&] { return !dialog.SpinnerRunning(); }, 10000));
      EXPECT_EQ(dialog.StatusText(), CUiResManager::Instance().GetString(row.status));
      EXPECT_EQ(dialog.Outcome().picture, row.picture);
      EXPECT_EQ(dialog.Item(800)->IsVisible(), row.updateShown);
      if (row.picture == 324 || row.picture == 268) {
        EXPECT_EQ(dynamic_cast<UiCtrl::UiBtnWithoutWnd*>(dialog.Item(801))->caption, CUiResManager::Instance().GetString("OK"));
      }
      if (row.picture != 0) {
        // The result picture fills its place at its own size (46 square for "newest", 52 for
        // the others): drawn, it is the resource pixel for pixel, not another picture stretched.
        IPicture* picture = CUiResManager::Instance().LoadPicture(static_cast<UINT>(row.picture), RT_BITMAP);
        ASSERT_NE(picture, nullptr);
        const int side = row.picture == 268 ? 46 : 52;
        EXPECT_EQ(picture->Image().size(), QSize(side, side));
        PumpFor(30);
        // A popup dialog's body lies 2 pixels in from the left and 1 below the caption band.
        const QImage shown = dialog.Render().copy(2 + 34, kCaptionHeight + 1 + 45, side, side).convertToFormat(QImage::Format_RGB32);
        EXPECT_EQ(shown, picture->Image().convertToFormat(QImage::Format_RGB32));
      }
      SendMessage(dialog.GetHwnd(), WM_COMMAND, row.press, 0);
    });
    EXPECT_EQ(dialog.DoModal(), row.result);
    EXPECT_EQ(opened.size(), row.opens);
  }
  nvk::app::SetFlorquentaInstanceForTest(nullptr);
  nvk::platform::SetOpenLauncher(nullptr);
}

TEST_F(ScreensTest, AboutShowsTheProgramsVersionRecord) {
  AboutDlg about(nullptr);
  QTimer::singleShot(0, [&] { SendMessage(about.GetHwnd(), WM_COMMAND, kCaptionClose, 0); });
  about.DoModal();
  EXPECT_EQ(about.VersionText(), "3.1.0");
  EXPECT_NE(about.LegalText().find("Copyright"), std::string::npos);
}

// Its OK button, clicked, closes it.
TEST_F(ScreensTest, AboutClosesOnItsOkButton) {
  AboutDlg about(nullptr);
  QTimer::singleShot(0, [&] {
    UiCtrl::UiItem* ok = about.Item(801);
    ASSERT_NE(ok, nullptr);
    const RECT rc = ok->Rect();
    const QPoint centre((rc.left + rc.right) / 2, kCaptionHeight + (rc.top + rc.bottom) / 2);
    QTest::mouseMove(about.GetWidget(), centre);
    QTest::mousePress(about.GetWidget(), Qt::LeftButton, Qt::NoModifier, centre);
    QTest::mouseRelease(about.GetWidget(), Qt::LeftButton, Qt::NoModifier, centre);
    // The click's command is posted: the box ends once it is handled. One still open long after
    // is closed by its caption item, and the test fails (the timer goes with the box's window).
    QTimer::singleShot(20000, about.GetWidget(), [&] { SendMessage(about.GetHwnd(), WM_COMMAND, kCaptionClose, 0); });
  });
  EXPECT_EQ(about.DoModal(), IDOK);
}

TEST_F(ScreensTest, AboutShowsTheHandOverItsHomePageLinkOnly) {
  std::vector<std::vector<std::string>> opened;
  nvk::platform::SetOpenLauncher([&](const std::vector<std::string>& argv, const std::vector<std::string>&) {
    opened.push_back(argv);
    return true;
  });
  AboutDlg about(nullptr);
  std::vector<Qt::CursorShape> shapes;
  QTimer::singleShot(0, [&] {
    QWidget* w = about.GetWidget();
    UiCtrl::UiItem* link = about.Item(800);
    ASSERT_TRUE(w && link);
    const RECT rc = link->Rect();
    const QPoint onLink((rc.left + rc.right) / 2, kCaptionHeight + (rc.top + rc.bottom) / 2);
    const QPoint beside(rc.left - 40, kCaptionHeight + rc.bottom + 40);
    // Over the link, away, over it again: hand, arrow, hand; a click keeps the hand while the
    // mouse stays, and leaving gives the arrow back.
    for (QPoint at : {onLink, beside, onLink}) {
      QTest::mouseMove(w, at);
      PumpFor(20);
      shapes.push_back(w->cursor().shape());
    }
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, onLink);
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, onLink);
    PumpFor(20);
    shapes.push_back(w->cursor().shape());
    QTest::mouseMove(w, beside);
    PumpFor(20);
    shapes.push_back(w->cursor().shape());
    SendMessage(about.GetHwnd(), WM_COMMAND, kCaptionClose, 0);
  });
  about.DoModal();
  nvk::platform::SetOpenLauncher(nullptr);
  const auto hand = Qt::PointingHandCursor, arrow = Qt::ArrowCursor;
  EXPECT_EQ(shapes, (std::vector<Qt::CursorShape>{hand, arrow, hand, hand, arrow}));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].back().rfind("https://", 0), 0u);
}

class WarningParent : public nvk::guitest::RecordingWindow {
 public:
  CWarningDialog* strip = nullptr;
  bool stripExistedAtClose = false;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == kWmWarningClosed) stripExistedAtClose = strip && IsWindow(strip->GetHwnd());
    return RecordingWindow::WndProc(message, wParam, lParam);
  }
};

TEST_F(ScreensTest, WarningStripLayoutTextAndClose) {
  // Without the language's layout file the strip has no text.
  ASSERT_TRUE(QFile::remove(QString::fromStdString(folder.Dir() / "Resource/Eng")));
  WarningParent parent;
  parent.Create(nullptr, 0, 0, 600, 400, WS_POPUP);
  CWarningDialog strip(parent.GetHwnd());
  parent.strip = &strip;
  ASSERT_TRUE(strip.Create(RECT{0, 350, 600, 400}));
  EXPECT_EQ(strip.ButtonRect().top, 3);
  EXPECT_EQ(strip.ButtonRect().bottom, 30);
  EXPECT_EQ(strip.PictureRect().right, 28 + 25);
  // The test's program folder has no browser layout file: no text, nothing else missing.
  EXPECT_TRUE(strip.Text().empty());
  strip.LayoutControls(RECT{0, 0, 60, 50});
  EXPECT_LT(strip.TextRect().right, strip.TextRect().left);
  QImage narrow = nvk::gui::RenderWindow(strip.GetHwnd());
  EXPECT_FALSE(narrow.isNull());
  strip.LayoutControls(RECT{0, 0, 600, 50});
  const RECT b = strip.ButtonRect();
  const QPoint at((b.left + b.right) / 2, (b.top + b.bottom) / 2);
  QTest::mousePress(strip.GetWidget(), Qt::LeftButton, Qt::NoModifier, at);
  QTest::mouseRelease(strip.GetWidget(), Qt::LeftButton, Qt::NoModifier, at);
  EXPECT_TRUE(PumpUntil([&] { return !parent.Of(kWmWarningClosed).empty(); }, 3000));
  EXPECT_TRUE(parent.stripExistedAtClose);
}

// The browser's preview dialog, opened on a picture while the scan is paused, lays the shell's
// own strip over its bottom edge: the registration hands it the real strip, which shows the
// layout file's warning in the browser's language.
TEST_F(ScreensTest, PreviewDialogGetsTheShellsWarningStrip) {
  ASSERT_TRUE(static_cast<bool>(nvk::file_browser::GetPreviewWarningFactory()));
  const std::string picture = folder.Dir() / "shot.png";
  QImage image(40, 30, QImage::Format_RGB32);
  image.fill(Qt::red);
  ASSERT_TRUE(image.save(QString::fromStdString(picture)));
  struct Row {
    int language;
    const char* text;
  };
  const Row rows[] = {
      {0, "The scan is paused: this preview shows what has been read so far and may be incomplete."},
      {4, "スキャンは一時停止中です。このプレビューはここまでに読み取った内容で、不完全な場合があります。"},
  };
  FileSelCtrl::CFileSelCtrlConfig* config = FileSelCtrl::CFileSelCtrlConfig::GetInstance();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.language);
    config->SetLanguage(r.language);
    nvk::file_browser::PreviewDialog dialog(nullptr, nvk::file_browser::PreviewDialogTexts{});
    dialog.SetFile(picture, "shot.png");
    dialog.SetKind(0);
    dialog.SetScanPaused(true);
    CWarningDialog* strip = nullptr;
    QTimer::singleShot(0, [&] {
      PumpFor(20);
      strip = dynamic_cast<CWarningDialog*>(dialog.WarningStrip());
      if (const char* dir = std::getenv("NVK_RENDER_DIR"); dir != nullptr && *dir != '\0') {
        dialog.Render().save(QString::fromStdString(std::string(dir) + "/preview-warning-" +
                                                    std::to_string(r.language) + ".png"));
      }
      dialog.EndDialog(IDCANCEL);
    });
    dialog.DoModal();
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(strip->Text(), r.text);
    // Laid out for a 50-pixel band: the close button from y 3 to 30.
    EXPECT_EQ(strip->ButtonRect().top, 3);
    EXPECT_EQ(strip->ButtonRect().bottom, 30);
  }
  config->SetLanguage(0);
}

}  // namespace
