// The main dialog offscreen: the command table with its senders, sizes, step strip, import item
// and posted refreshes; device changes; the menu; loading a scan result; the exit question.
#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QLabel>
#include <QMenu>

#include "app/QrmApp.h"
#include "app/core/ExportOutcome.h"
#include "app/dialogs/ExportDialogs.h"
#include "platform/Opener.h"
#include "tests/app/AppTestSupport.h"
#include "tests/fixtures/TempDir.h"
#include "ui_toolkit/qt/Picture.h"

namespace {

using nvk::apptest::AppFixture;
using nvk::apptest::BoxRecorder;
using nvk::apptest::WindowRectOf;
using nvk::guitest::PumpFor;
using nvk::guitest::PumpUntil;

class MainDialogTest : public AppFixture {};

// A command sent as a screen or caption item sends it.
void Command(CQRMUIDlg& d, UINT id, HWND sender) {
  SendMessage(d.GetHwnd(), WM_COMMAND, id, reinterpret_cast<LPARAM>(sender));
  PumpFor(20);
}

TEST_F(MainDialogTest, CommandTableBySender) {
  WithMainDialog([](CQRMUIDlg& d) {
    HWND fileType = d.FileTypeScreen().GetHwnd();
    HWND location = d.LocationScreen().GetHwnd();
    HWND results = d.ResultsScreen().GetHwnd();
    HWND other = d.TipStrip().GetHwnd();
    ASSERT_NE(d.ImportItem(), nullptr);
    auto size = [&] { RECT rc = WindowRectOf(d.GetHwnd()); return std::make_pair(rc.Width(), rc.Height()); };
    EXPECT_EQ(size(), std::make_pair(900, 565));
    EXPECT_EQ(d.CurrentPage(), fileType);
    EXPECT_FALSE(IsWindowVisible(d.TipStrip().GetHwnd()));
    EXPECT_TRUE(d.ImportItem()->IsEnabled());

    // 200 from another sender: the location page, the size kept.
    Command(d, 200, other);
    EXPECT_EQ(d.CurrentPage(), location);
    EXPECT_EQ(size(), std::make_pair(900, 565));
    EXPECT_EQ(d.TipStrip().Step(), 2);
    EXPECT_TRUE(IsWindowVisible(d.TipStrip().GetHwnd()));
    EXPECT_FALSE(d.ImportItem()->IsEnabled());
    // 201 from another sender: one step back, the page stays.
    Command(d, 201, other);
    EXPECT_EQ(d.CurrentPage(), location);
    EXPECT_EQ(d.TipStrip().Step(), 1);
    Command(d, 201, location);
    EXPECT_EQ(d.CurrentPage(), fileType);
    EXPECT_EQ(d.TipStrip().Step(), 0);
    EXPECT_TRUE(d.ImportItem()->IsEnabled());
    // 200 from the file-type screen: 1000x700, step 2.
    Command(d, 200, fileType);
    EXPECT_EQ(size(), std::make_pair(1000, 700));
    EXPECT_EQ(d.TipStrip().Step(), 2);
    EXPECT_TRUE(IsWindowVisible(location));
    EXPECT_FALSE(IsWindowVisible(fileType));
    // 202 from another sender keeps the page; from the location screen the results show.
    Command(d, 202, other);
    EXPECT_EQ(d.CurrentPage(), location);
    Command(d, 202, location);
    EXPECT_EQ(d.CurrentPage(), results);
    EXPECT_FALSE(IsWindowVisible(d.TipStrip().GetHwnd()));
    // 203 home: 900x565, step 0, the file-type screen reset.
    // Kinds cleared before going home are checked again by the reset.
    dynamic_cast<UiCtrl::UiCheckBtnWithoutWnd*>(d.FileTypeScreen().Items()[101])->checked = false;
    d.FileTypeScreen().OnCommand(101, 0);
    EXPECT_EQ(d.FileTypeScreen().CurrentMask(), 0x7Cu);
    Command(d, 203, results);
    EXPECT_EQ(d.CurrentPage(), fileType);
    EXPECT_EQ(size(), std::make_pair(900, 565));
    EXPECT_EQ(d.TipStrip().Step(), 0);
    EXPECT_EQ(d.FileTypeScreen().CurrentMask(), 0x7Eu);
    // Unknown ids and the help command change nothing.
    for (UINT id : {0u, 1u, 204u, 300u, 0xE146u}) Command(d, id, other);
    EXPECT_EQ(d.CurrentPage(), fileType);
    EXPECT_EQ(size(), std::make_pair(900, 565));
  });
}

TEST_F(MainDialogTest, RefreshFlagFromALanguageSwitchOrADevicePostsTheLocationRefresh) {
  WithMainDialog([](CQRMUIDlg& d) {
    HWND fileType = d.FileTypeScreen().GetHwnd();
    // An arrival on the file-type page only sets the flag.
    d.OnDeviceChange(nvk::platform::DeviceChange{true, false, true});
    PumpFor(30);
    EXPECT_TRUE(d.RefreshFlag());
    EXPECT_EQ(d.LocationScreen().Refreshes(), 0);
    Command(d, 200, fileType);
    PumpUntil([&] { return d.LocationScreen().Refreshes() == 1; }, 5000);
    EXPECT_EQ(d.LocationScreen().Refreshes(), 1);
    EXPECT_FALSE(d.RefreshFlag());
    // On the location page a change refreshes at once.
    d.OnDeviceChange(nvk::platform::DeviceChange{false, true, true});
    PumpUntil([&] { return d.LocationScreen().Refreshes() == 2; }, 5000);
    EXPECT_EQ(d.LocationScreen().Refreshes(), 2);
    EXPECT_FALSE(d.RefreshFlag());
    Command(d, 201, d.LocationScreen().GetHwnd());
    Command(d, 200, fileType);
    EXPECT_EQ(d.LocationScreen().Refreshes(), 2) << "no flag, no refresh";
  });
}

TEST_F(MainDialogTest, HomeFromMaximisedGivesACentredBaseSize) {
  WithMainDialog([](CQRMUIDlg& d) {
    Command(d, 200, d.FileTypeScreen().GetHwnd());
    Command(d, 202, d.LocationScreen().GetHwnd());
    d.OnCaptionCommand(kCaptionMaximize, 0);
    PumpFor(30);
    EXPECT_TRUE(d.State().maximized);
    Command(d, 203, d.ResultsScreen().GetHwnd());
    RECT rc = WindowRectOf(d.GetHwnd());
    EXPECT_EQ(rc.Width(), 900);
    EXPECT_EQ(rc.Height(), 565);
    EXPECT_FALSE(d.State().maximized);
    int sw = GetSystemMetrics(SM_CXSCREEN);
    int sh = GetSystemMetrics(SM_CYSCREEN);
    EXPECT_NEAR(rc.left, (sw - 900) / 2, 1);
    EXPECT_NEAR(rc.top, (sh - 565) / 2, 1);
  });
}

TEST_F(MainDialogTest, MenuEntriesAndLanguageSwitch) {
  std::vector<std::vector<nvk::gui::MenuItem>> shown;
  std::vector<UINT> answers;
  int abouts = 0, updates = 0;
  std::vector<std::vector<std::string>> opened;
  nvk::platform::SetOpenLauncher([&](const std::vector<std::string>& argv, const std::vector<std::string>&) {
    opened.push_back(argv);
    return true;
  });
  MainDialogHooks hooks;
  std::vector<COLORREF> grounds;
  hooks.trackMenu = [&](const std::vector<nvk::gui::MenuItem>& items, int, int, HWND, COLORREF background) {
    shown.push_back(items);
    grounds.push_back(background);
    UINT id = answers.empty() ? 0 : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return id;
  };
  hooks.runAbout = [&](HWND) { ++abouts; };
  hooks.runUpdate = [&](HWND) { ++updates; };
  SetMainDialogHooks(hooks);
  WriteConfig("[register]\r\nLanguage=1\r\nLanguageName=Deutsch.dat\r\n");
  WithMainDialog([&](CQRMUIDlg& d) {
    answers = {1, 8, 2, 9, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(d.OnClickMenu(), 0);
    EXPECT_EQ(abouts, 1);
    EXPECT_EQ(updates, 1);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_NE(opened[0].back().find("https://"), std::string::npos);
    EXPECT_NE(opened[1].back().find("https://"), std::string::npos);
    // Entries in the section's order; the language submenu with the current language checked and
    // greyed.
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(grounds.front(), 0xF1F1F1u);
    const auto& items = shown.front();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].id, 1u);
    EXPECT_EQ(items[3].id, 9u);
    ASSERT_EQ(items[4].submenu.size(), 6u);
    EXPECT_EQ(items[4].submenu[1].flags, nvk::gui::MF_CHECKED | nvk::gui::MF_GRAYED);
    EXPECT_EQ(items[4].submenu[0].flags, 0u);
    // Switching to Japanese: the setting written, the texts reloaded, the refresh flag set.
    answers = {104};
    EXPECT_EQ(d.OnClickMenu(), 0);
    EXPECT_EQ(ConfigValue("Language"), "4");
    EXPECT_EQ(ConfigValue("LanguageName"), "Japanese.dat");
    EXPECT_EQ(CUiResManager::Instance().GetLanguageIndex(), 4);
    EXPECT_TRUE(d.RefreshFlag());
    // Out of range: -1, nothing changes.
    answers = {106};
    EXPECT_EQ(d.OnClickMenu(), -1);
    EXPECT_EQ(ConfigValue("Language"), "4");
  });
  // "CanSwitchLanguage" 0 hides the submenu.
  WriteConfig("[register]\r\nLanguage=0\r\nCanSwitchLanguage=0\r\n");
  shown.clear();
  WithMainDialog([&](CQRMUIDlg& d) {
    answers = {0};
    d.OnClickMenu();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].size(), 4u);
  });
  nvk::platform::SetOpenLauncher(nullptr);
}

// The share of a menu's pixels on the 0xF1F1F1 ground, as it paints now.
double ShareOnMenuGround(QWidget* menu) {
  const QImage image = menu->grab().toImage();
  if (image.isNull()) return 0;
  int hits = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) hits += (image.pixel(x, y) & 0xFFFFFF) == 0xF1F1F1u ? 1 : 0;
  }
  return static_cast<double>(hits) / (image.width() * image.height());
}

TEST_F(MainDialogTest, TheMenuAndItsLanguageSubmenuShowOnTheLightGround) {
  WithMainDialog([&](CQRMUIDlg& d) {
    double menuShare = -1, languageShare = -1;
    QTimer::singleShot(50, [&] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      ASSERT_NE(menu, nullptr);
      menuShare = ShareOnMenuGround(menu);
      QAction* languages = menu->actions().value(4);
      ASSERT_TRUE(languages && languages->menu());
      menu->setActiveAction(languages);
      QTest::keyClick(menu, Qt::Key_Right);
      QTimer::singleShot(50, [&] {
        auto* sub = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(sub, nullptr);
        languageShare = ShareOnMenuGround(sub);
        EndMenu();
      });
    });
    EXPECT_EQ(d.OnClickMenu(), 0);
    EXPECT_GT(menuShare, 0.6);
    EXPECT_GT(languageShare, 0.6);
  });
}

// The window a window system hands the pointer at a screen point: the topmost shown window there,
// tool tips and menus above the program's windows, a modal box above its owner. A tool tip takes
// the pointer as any window does (on X, Qt's tips do so even when marked transparent for input).
QWidget* WindowTakingInputAt(const QPoint& global) {
  QWidget* best = nullptr;
  int bestRank = -1;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible() || !w->geometry().contains(global)) continue;
    const Qt::WindowType type = w->windowType();
    const int rank = (type == Qt::ToolTip || type == Qt::Popup)
                         ? 2
                         : (w == QApplication::activeModalWidget() ? 1 : 0);
    if (rank > bestRank) {
      best = w;
      bestRank = rank;
    }
  }
  return best;
}

// A mouse whose moves, presses and releases go, as the window system's would, to the window
// under the pointer, and from there through Qt to the widget and the window layer.
class Pointer {
 public:
  void MoveTo(const QPoint& global) {
    m_at = global;
    if (QWindow* w = WindowAt()) QTest::mouseMove(w, w->mapFromGlobal(global));
    PumpFor(10);
  }
  // Moves in steps along a straight line, as a hand does.
  void GlideTo(const QPoint& global, int steps = 6) {
    const QPoint from = m_at;
    for (int i = 1; i <= steps; ++i) MoveTo(from + (global - from) * i / steps);
  }
  void Click() {
    if (QWindow* w = WindowAt())
      QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, w->mapFromGlobal(m_at));
    PumpFor(10);
    if (QWindow* w = WindowAt())
      QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, w->mapFromGlobal(m_at));
    PumpFor(30);
  }

 private:
  QWindow* WindowAt() const {
    QWidget* w = WindowTakingInputAt(m_at);
    return w ? w->windowHandle() : nullptr;
  }
  QPoint m_at{0, 0};
};

// The centre of an item on the screen: caption items in window coordinates, body items of a
// skinned dialog below the caption band, items of a child window in that window's.
QPoint CentreOnScreen(QWidget* widget, const RECT& rc, int top = 0) {
  return widget->mapToGlobal(QPoint((rc.left + rc.right) / 2, top + (rc.top + rc.bottom) / 2));
}

// The main menu's caption item opens the menu at the first click however the pointer came to it,
// after a page change as after a box over the dialog closed. Coming up from the page, the pointer
// enters the item low, and its tip shows as it enters: a tip under the pointer would take the
// click.
TEST_F(MainDialogTest,
       TheMenuItemOpensTheMenuAtTheFirstClickAfterAPageChangeAndAfterTheExportResult) {
  int menus = 0;
  MainDialogHooks hooks;
  hooks.trackMenu = [&](const std::vector<nvk::gui::MenuItem>&, int, int, HWND, COLORREF) {
    ++menus;
    return 0u;
  };
  SetMainDialogHooks(hooks);
  WithMainDialog([&](CQRMUIDlg& d) {
    QWidget* window = d.GetWidget();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return window->isVisible(); }));
    Pointer mouse;
    // Forward from the file-type page: a click on its forward button.
    auto& fileTypes = d.FileTypeScreen();
    ASSERT_TRUE(fileTypes.Items().count(200));
    const QPoint forward = CentreOnScreen(fileTypes.GetWidget(), fileTypes.Items()[200]->Rect());
    mouse.MoveTo(forward - QPoint(0, 60));
    mouse.GlideTo(forward);
    mouse.Click();
    ASSERT_TRUE(PumpUntil([&] { return d.CurrentPage() == d.LocationScreen().GetHwnd(); }, 5000));
    PumpFor(50);
    // Up to the menu item, straight from below, and one click.
    auto menuItemCentre = [&] {
      HomeBaseDialog::CaptionItem* item = d.GetCaptionItem(nvk::app::CMD_MENU);
      return item ? CentreOnScreen(window, item->Rect()) : QPoint();
    };
    QPoint menu = menuItemCentre();
    ASSERT_FALSE(menu.isNull());
    mouse.GlideTo(QPoint(menu.x(), window->mapToGlobal(QPoint(0, 0)).y() + 120));
    mouse.GlideTo(menu);
    mouse.Click();
    EXPECT_TRUE(PumpUntil([&] { return menus == 1; }, 2000))
        << "the first click after the page change was lost";

    // The export's result box closed by its button, then the menu item again.
    nvk::test::TempDir target;
    RecoveredFileReport failed;
    failed.name = "a";
    failed.state = RecoveredState::kFailed;
    failed.reason = "no space";
    // The summary points into the reports: they outlive the box.
    const std::vector<RecoveredFileReport> reports = {failed};
    ExportResult result(d.GetHwnd(), target.path(), nvk::app::SummarizeExport(reports));
    QTimer::singleShot(0, [&] {
      ASSERT_TRUE(
          PumpUntil([&] { return result.GetWidget() && result.GetWidget()->isVisible(); }, 5000));
      ASSERT_NE(result.Item(502), nullptr);
      mouse.GlideTo(CentreOnScreen(result.GetWidget(), result.Item(502)->Rect(), kCaptionHeight));
      mouse.Click();
    });
    // A click that missed leaves the box to the guard.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] { result.EndDialog(99); });
    guard.start(5000);
    EXPECT_EQ(result.DoModal(), 1) << "the box's own button did not close it";
    guard.stop();
    PumpFor(50);
    menu = menuItemCentre();
    mouse.GlideTo(QPoint(menu.x(), window->mapToGlobal(QPoint(0, 0)).y() + 120));
    mouse.GlideTo(menu);
    mouse.Click();
    EXPECT_TRUE(PumpUntil([&] { return menus == 2; }, 2000))
        << "the first click after the result box was lost";

    // The other caption items likewise: the close item asks the exit question at once.
    BoxRecorder boxes([](const MessageBoxCall&) { return 2; });
    HomeBaseDialog::CaptionItem* close = d.GetCaptionItem(kCaptionClose);
    ASSERT_NE(close, nullptr);
    const QPoint closeCentre = CentreOnScreen(window, close->Rect());
    mouse.GlideTo(QPoint(closeCentre.x(), window->mapToGlobal(QPoint(0, 0)).y() + 120));
    mouse.GlideTo(closeCentre);
    mouse.Click();
    EXPECT_TRUE(PumpUntil([&] { return boxes.calls.size() == 1; }, 2000))
        << "the first click on the close item was lost";
  });
}

TEST_F(MainDialogTest, TheWindowAndTheApplicationCarryTheProgramIconInSmallAndBigSizes) {
  IPicture* resource = CUiResManager::Instance().LoadPicture(128, RT_BITMAP);
  ASSERT_NE(resource, nullptr);
  const QImage big = resource->Image().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(big.size(), QSize(48, 48));
  auto checkIcon = [&](const QIcon& icon, const char* whose) {
    ASSERT_FALSE(icon.isNull()) << whose;
    const QList<QSize> sizes = icon.availableSizes();
    for (int side : {16, 32, 48}) EXPECT_TRUE(sizes.contains(QSize(side, side))) << whose << " " << side;
    EXPECT_EQ(icon.pixmap(QSize(48, 48)).toImage().convertToFormat(QImage::Format_RGB32), big) << whose;
    // The small one is the same picture, not some other.
    const QImage small = icon.pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(small, big.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation)) << whose;
  };
  WithMainDialog([&](CQRMUIDlg& d) {
    QWidget* w = d.GetWidget();
    ASSERT_NE(w, nullptr);
    checkIcon(w->windowIcon(), "window");
    w->showMinimized();
    PumpFor(30);
    checkIcon(w->windowIcon(), "minimised window");
  });
  QApplication::setWindowIcon(QIcon());
  nvk::app::SetApplicationIcon();
  checkIcon(QApplication::windowIcon(), "application");
  QApplication::setWindowIcon(QIcon());
}

class FakeChooser : public nvk::gui::IFileChooser {
 public:
  std::optional<std::string> answer;
  std::string filter;
  std::optional<std::string> ChooseOpenFile(HWND, const std::string&, const std::string&, const std::string& f) override {
    filter = f;
    return answer;
  }
  std::optional<std::string> ChooseSaveFile(HWND, const std::string&, const std::string&, const std::string&) override {
    return std::nullopt;
  }
  std::optional<std::string> ChooseFolder(HWND, const std::string&) override { return std::nullopt; }
};

TEST_F(MainDialogTest, ImportScanResultTable) {
  FakeChooser chooser;
  nvk::gui::SetFileChooser(&chooser);
  int loadAnswer = 0;
  std::vector<std::string> loaded;
  MainDialogHooks hooks;
  hooks.loadScanResult = [&](HWND, const std::string& path) {
    loaded.push_back(path);
    return loadAnswer;
  };
  struct Row {
    const char* what;
    std::optional<std::string> path;
    int load;
    int result;
    const char* box;  // the language key's text shown, or null
    bool loadCalled;
  };
  const Row rows[] = {
      {"cancelled", std::nullopt, 1, -1, nullptr, false},
      {"wrong extension", std::string("/tmp/scan.txt"), 1, -2, "InvalidRsf", false},
      {"two characters", std::string("ab"), 1, -2, "InvalidRsf", false},
      {"load failed", std::string("/tmp/scan.RSF"), 0, -3, "ImportFailed", true},
      {"load cancelled", std::string("/tmp/scan.rsf"), 2, -3, nullptr, true},
      {"loaded", std::string("/tmp/scan.rsf"), 1, 0, nullptr, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    chooser.answer = row.path;
    loadAnswer = row.load;
    loaded.clear();
    SetMainDialogHooks(hooks);
    BoxRecorder boxes;
    WithMainDialog([&](CQRMUIDlg& d) {
      HWND page = nullptr;
      EXPECT_EQ(d.ImportScanResult(&page), row.result);
      EXPECT_EQ(chooser.filter, CUiResManager::Instance().GetString("rsfDesc"));
      if (row.box) {
        ASSERT_EQ(boxes.calls.size(), 1u);
        EXPECT_EQ(boxes.calls[0].text, CUiResManager::Instance().GetString(row.box));
        EXPECT_EQ(boxes.calls[0].type, 48u);
        EXPECT_EQ(boxes.calls[0].owner, nullptr);
      } else {
        EXPECT_TRUE(boxes.calls.empty());
      }
      EXPECT_EQ(loaded.size(), row.loadCalled ? 1u : 0u);
      if (row.result == 0) {
        EXPECT_EQ(d.CurrentPage(), d.ResultsScreen().GetHwnd());
        RECT rc = WindowRectOf(d.GetHwnd());
        EXPECT_EQ(rc.Width(), 1000);
        EXPECT_EQ(rc.Height(), 700);
        EXPECT_FALSE(d.ImportItem()->IsEnabled());
      } else {
        EXPECT_EQ(d.CurrentPage(), d.FileTypeScreen().GetHwnd());
      }
    });
  }
  // Without a load capability every load fails.
  SetMainDialogHooks(MainDialogHooks{});
  chooser.answer = std::string("/tmp/a.rsf");
  BoxRecorder boxes;
  WithMainDialog([&](CQRMUIDlg& d) { EXPECT_EQ(d.ImportScanResult(nullptr), -3); });
  nvk::gui::SetFileChooser(nullptr);
}

TEST_F(MainDialogTest, ExitNowAsksEveryTimeAndClosesOnYes) {
  for (int answer : {1, 2}) {
    SCOPED_TRACE(answer);
    CQRMUIDlg dialog(nullptr);
    BoxRecorder boxes([&](const MessageBoxCall&) {
      // A dialog still open after a "no" is ended with 77 once the answer is handled; one still
      // open long after a "yes" too, and the test fails (the timer goes with the window).
      if (answer != 1) QTimer::singleShot(0, [&] { dialog.EndDialog(77); });
      else QTimer::singleShot(20000, dialog.GetWidget(), [&] { dialog.EndDialog(77); });
      return answer;
    });
    QTimer::singleShot(0, [&] { SendMessage(dialog.GetHwnd(), WM_COMMAND, 148, 0); });
    INT_PTR result = dialog.DoModal();
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, CUiResManager::Instance().GetString("ExitNow"));
    EXPECT_EQ(boxes.calls[0].type, 36u);
    EXPECT_EQ(result, answer == 1 ? IDOK : 77);
  }
}

// Alt+F4 or the task bar's close (a close event from the window system) asks the same question
// and keeps the program open on "No"; a second close while it is asked asks once.
TEST_F(MainDialogTest, CloseFromOutsideAsksTheExitQuestion) {
  for (int answer : {1, 2}) {
    SCOPED_TRACE(answer);
    CQRMUIDlg dialog(nullptr);
    bool secondAccepted = true;
    BoxRecorder boxes([&](const MessageBoxCall&) {
      QCloseEvent again;
      QApplication::sendEvent(dialog.GetWidget(), &again);
      secondAccepted = again.isAccepted();
      // Still open once "No" is answered: the test ends it after the answer is handled.
      if (answer != 1) QTimer::singleShot(0, [&] { dialog.EndDialog(77); });
      return answer;
    });
    bool accepted = true;
    QTimer::singleShot(0, [&] {
      QCloseEvent close;
      QApplication::sendEvent(dialog.GetWidget(), &close);
      accepted = close.isAccepted();
    });
    const INT_PTR result = dialog.DoModal();
    EXPECT_FALSE(accepted);  // Qt never closes the window by itself
    EXPECT_FALSE(secondAccepted);
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, CUiResManager::Instance().GetString("ExitNow"));
    EXPECT_EQ(result, answer == 1 ? IDOK : 77);
  }
}

TEST_F(MainDialogTest, KeyHookTakesEscAndEnterAndToolTipFollows) {
  WithMainDialog([](CQRMUIDlg& d) {
    static int hooked = 0;
    hooked = 0;
    d.SetKeyHook([](void*, MSG*) { ++hooked; }, nullptr);
    for (WPARAM key : {static_cast<WPARAM>(VK_ESCAPE), static_cast<WPARAM>(VK_RETURN), static_cast<WPARAM>('A')}) {
      MSG msg{d.GetHwnd(), WM_KEYDOWN, key, 0};
      bool swallowed = d.PreTranslateMessage(&msg);
      if (key != 'A') {
        EXPECT_TRUE(swallowed);
      }
    }
    EXPECT_EQ(hooked, 2);
    ASSERT_NE(d.ToolTip(), nullptr);
    EXPECT_TRUE(d.ShowToolTip(100, 200, true, "Pause", false));
    EXPECT_TRUE(d.ToolTip()->IsVisible());
    EXPECT_EQ(d.ToolTip()->Label()->text(), QString("Pause"));
    // Not fixed at the top: 30 pixels below the given point.
    EXPECT_EQ(d.ToolTip()->Label()->y(), 230);
    EXPECT_EQ(d.ToolTip()->Label()->x(), 100);
    EXPECT_TRUE(d.ShowToolTip(0, 0, false, "", true));
    EXPECT_FALSE(d.ToolTip()->IsVisible());
  });
}

}  // namespace

#include "tests/fixtures/Mounts.h"
#include "tests/fixtures/TempDir.h"

namespace {

TEST_F(MainDialogTest, AttachingALoopDeviceRefreshesTheLocationPage) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  nvk::test::TempDir dir;
  const std::string image = dir / "disk.img";
  { std::ofstream(image, std::ios::binary).put('\0'); }
  std::filesystem::resize_file(image, 4 << 20);
  WithMainDialog([&](CQRMUIDlg& d) {
    Command(d, 200, d.FileTypeScreen().GetHwnd());
    ASSERT_EQ(d.CurrentPage(), d.LocationScreen().GetHwnd());
    PumpFor(700);  // earlier devices' events settle
    const int before = d.LocationScreen().Refreshes();
    {
      std::unique_ptr<nvk::test::LoopDevice> loop;
      try {
        loop = std::make_unique<nvk::test::LoopDevice>(image);
      } catch (const std::exception& e) {
        FAIL() << "the loop device cannot be made: " << e.what();
      }
      EXPECT_TRUE(PumpUntil([&] { return d.LocationScreen().Refreshes() > before; }, 60000)) << "attach";
      // The survey that refresh ran keeps its disks open, and a loop device held open detaches
      // only once closed: a survey of no disks lets the old findings go first.
      EXPECT_TRUE(PumpUntil([&] { return !d.LocationScreen().SurveyTimerRunning(); }, 60000));
      setenv("NVK_DISK_IMAGES", (dir / "none.img:512").c_str(), 1);
      SendMessage(d.LocationScreen().GetHwnd(), WM_COMMAND, 203, 0);
      EXPECT_TRUE(PumpUntil([&] { return !d.LocationScreen().SurveyTimerRunning(); }, 60000));
      unsetenv("NVK_DISK_IMAGES");
      PumpFor(700);  // the refresh's own events settle
    }
    const int afterAttach = d.LocationScreen().Refreshes();
    EXPECT_TRUE(PumpUntil([&] { return d.LocationScreen().Refreshes() > afterAttach; }, 60000)) << "detach";
  });
}

}  // namespace
