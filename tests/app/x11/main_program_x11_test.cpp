// The README's start path on a real X server (the kit's Xvfb harness): the run command's start
// step starts the launcher, which starts the main program; clicks go where the program's test
// output says its items are, never to guessed pixels. A screenshot of each step is kept.
#include "tests/app/x11/X11Session.h"

namespace {

using namespace nvk::x11test;

void CheckOnX() {
  const char* source = std::getenv("NVK_SOURCE_DIR");
  const char* bin = std::getenv("NVK_BIN_DIR");
  ASSERT_TRUE(source && bin);
  const Session session = StartSession();
  ASSERT_FALSE(session.shots.empty());
  const std::string& shots = session.shots;
  const std::string& out = session.out;
  const std::vector<std::string>& env = session.env;
  const std::vector<std::string> start{"/bin/bash", std::string(source) + "/tools/run.sh", "start", bin};

  nvk::platform::ChildProcess first;
  ASSERT_TRUE(first.Start(start, env));
  auto fileTypes = WaitForMap(out, "SelFileTypeWnd", 0);
  ASSERT_TRUE(fileTypes) << "the file-type screen never showed";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  Shot(shots, "1-file-types");
  ASSERT_TRUE(fileTypes->items.count(200));
  // The main window's X id, while it is the active window.
  auto atStart = LatestMap(out, "CQRMUIDlg");
  ASSERT_TRUE(atStart);
  Geometry shown;
  ASSERT_TRUE(WaitForActiveSize(atStart->window.right - atStart->window.left, atStart->window.bottom - atStart->window.top, &shown));
  const std::string mainWindow = Output("xdotool getactivewindow");
  ASSERT_FALSE(mainWindow.empty());

  // Forward: the location page.
  int seen = LastSequence(out);
  Click(fileTypes->items[200].X(), fileTypes->items[200].Y());
  auto location = WaitForMap(out, "SelDataLostPartitionWnd", seen);
  ASSERT_TRUE(location) << "forward did not show the location page";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Shot(shots, "2-location");

  // About from the menu, then closed by its caption's close item.
  auto main = LatestMap(out, "CQRMUIDlg");
  ASSERT_TRUE(main && main->items.count(177) && main->items.count(148) && main->items.count(139));
  // The page just changed: on a busy machine the first press can be lost, so the menu button is
  // pressed again while no menu shows (a press while the menu shows would close it, so each
  // attempt waits long enough for a slow menu first).
  std::optional<ItemMapFile> menu;
  for (int attempt = 0; attempt < 4 && !menu; ++attempt) {
    if (attempt > 0) {
      std::fprintf(stderr, "menu pressed again (attempt %d), active window %s\n", attempt,
                   ActiveWindowId().c_str());
      Shot(shots, "3-menu-not-shown-" + std::to_string(attempt));
    }
    seen = LastSequence(out);
    Click(main->items[177].X(), main->items[177].Y());
    menu = WaitForMap(out, "PopupMenu", seen, 0, 10);
  }
  ASSERT_TRUE(menu && menu->items.count(1)) << "the menu did not show with About";
  // The menu opens 16 pixels below the cursor.
  EXPECT_EQ(menu->window.top, main->items[177].Y() + 16);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Shot(shots, "3-menu");
  seen = LastSequence(out);
  Click(menu->items[1].X(), menu->items[1].Y());
  auto about = WaitForMap(out, "AboutDlg-caption", seen);
  ASSERT_TRUE(about) << "About did not show";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Shot(shots, "4-about");
  ASSERT_TRUE(about->items.count(148));
  Click(about->items[148].X(), about->items[148].Y());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Shot(shots, "5-about-closed");

  // Minimised, then a second start: "AlreadyRun", the first window active again.
  // As with the close below, a press may reach a window that does not take input yet: the
  // minimise is pressed again while the window manager does not report the window iconic.
  main = LatestMap(out, "CQRMUIDlg");
  for (int attempt = 0; attempt < 4; ++attempt) {
    Click(main->items[139].X(), main->items[139].Y());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (Output("xprop -id " + mainWindow + " WM_STATE").find("Iconic") != std::string::npos) break;
    std::fprintf(stderr, "minimise pressed again (attempt %d)\n", attempt + 1);
  }
  Shot(shots, "6-minimised");
  // Minimised, the window keeps the program's icon for the window manager to show.
  EXPECT_NE(Output("xprop -id " + mainWindow + " WM_STATE").find("Iconic"), std::string::npos) << "not minimised";
  const std::string icons = Output("xprop -id " + mainWindow + " _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)'");
  EXPECT_NE(icons.find("Icon (48 x 48)"), std::string::npos) << icons;
  EXPECT_NE(icons.find("Icon (16 x 16)"), std::string::npos) << icons;
  auto boxesBefore = MapFiles(out, "QRMMessageBox");
  nvk::platform::ChildProcess second;
  ASSERT_TRUE(second.Start(start, env));
  auto box = WaitForBox(out, boxesBefore);
  ASSERT_TRUE(box) << "no \"AlreadyRun\" box";
  Shot(shots, "7-already-run");
  Click(box->items[501].X(), box->items[501].Y());
  EXPECT_EQ(WaitFor(second, 20), 0) << "the second copy did not end";
  // The first window came forward: the active window is the main dialog, at its place.
  const int mainWidth = main->window.right - main->window.left;
  const int mainHeight = main->window.bottom - main->window.top;
  Geometry active;
  EXPECT_TRUE(WaitForActiveSize(mainWidth, mainHeight, &active)) << "the first window is not active again";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Shot(shots, "8-first-forward");

  // Caption close, "ExitNow", yes: both programs end with 0.
  // The window that just came forward may not take input yet on a busy machine: the close is
  // pressed again while no question shows (a press on a shown question's frame does nothing).
  main = LatestMap(out, "CQRMUIDlg");
  std::optional<ItemMapFile> question;
  boxesBefore = MapFiles(out, "QRMMessageBox");
  for (int attempt = 0; attempt < 4 && !question; ++attempt) {
    Click(main->items[148].X(), main->items[148].Y());
    question = WaitForBox(out, boxesBefore, 8);
  }
  ASSERT_TRUE(question) << "no \"ExitNow\" question";
  EXPECT_TRUE(question->items.count(500) && question->items[500].visible) << "the question has no \"no\"";
  Shot(shots, "9-exit-question");
  Click(question->items[501].X(), question->items[501].Y());
  EXPECT_EQ(WaitFor(first, 30), 0) << "the launcher did not end with 0";
  Shot(shots, "10-ended");
}

TEST(MainProgramX11, StartForwardAboutSecondStartAndExit) {
  if (std::getenv("NVK_UNDER_XVFB")) {
    CheckOnX();
    return;
  }
  RunUnderXvfb("MainProgramX11", "MainProgramX11.*");
}

}  // namespace
