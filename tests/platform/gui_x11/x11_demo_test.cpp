// End-to-end on a real X server (the kit's Xvfb harness): clicks by xdotool reach a window as
// the messages the design expects, and a screenshot shows what it painted.
#include <gtest/gtest.h>

#include <QTest>

#include <cstdlib>
#include <filesystem>

#include "platform/Process.h"
#include "platform/gui/Paint.h"
#include "tests/platform/gui/GuiTestSupport.h"

// The process's environment: an array of strings that ends with a null pointer.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Paints its left half red and its right half blue, so that a screenshot shows both the colours
// and the position. Other messages go on to the recorder.
class DemoWindow : public nvk::guitest::RecordingWindow {
 public:
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_PAINT) {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(GetHwnd(), &ps);
      if (dc) {
        // COLORREF keeps red in the lowest byte, so 0x0000FF is red here.
        dc->FillRect(RECT{0, 0, 100, 150}, COLORREF{0x0000FF});
        dc->FillRect(RECT{100, 0, 200, 150}, COLORREF{0xFF0000});
      }
      // Called even when there was no device context to draw on, so that each BeginPaint is
      // paired.
      EndPaint(GetHwnd(), &ps);
      return 0;
    }
    return RecordingWindow::WndProc(message, wParam, lParam);
  }
};

// Runs a tool with this process's environment and waits for it. Returns -1 if it cannot be
// started.
int RunTool(const std::vector<std::string>& argv) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  nvk::platform::ChildProcess child;
  if (!child.Start(argv, env)) return -1;
  return child.Wait();
}

// Under the harness: the check itself.
void CheckOnX() {
  nvk::gui::EnsureApplication();
  DemoWindow w;
  HWND h = w.Create(nullptr, 100, 120, 200, 150, WS_POPUP | WS_VISIBLE);
  // Generous bounds: a busy machine may take seconds to map a window on a fresh X server.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.GetWidget(), 30000));
  nvk::guitest::PumpFor(300);
  RECT rc;
  ASSERT_TRUE(GetWindowRect(h, &rc));
  // A popup has no frame, so the window's corner is also the client area's, and the click must
  // arrive as (37, 53).
  const int x = rc.left + 37;
  const int y = rc.top + 53;
  ASSERT_EQ(RunTool({"/usr/bin/xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}), 0);
  ASSERT_TRUE(nvk::guitest::PumpUntil([&] { return !w.Of(WM_LBUTTONUP).empty(); }, 30000));
  auto downs = w.Of(WM_LBUTTONDOWN);
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(GET_X_LPARAM(downs[0].lParam), 37);
  EXPECT_EQ(GET_Y_LPARAM(downs[0].lParam), 53);

  const char* shots = std::getenv("NVK_SHOTS");
  ASSERT_NE(shots, nullptr);
  const std::string shot = std::string(shots) + "/demo.png";
  ASSERT_EQ(RunTool({"/usr/bin/import", "-window", "root", shot}), 0);
  QImage screen(QString::fromStdString(shot));
  ASSERT_FALSE(screen.isNull());
  // The mask drops the alpha byte. Qt keeps red in bits 16 to 23, so the COLORREF 0x0000FF reads
  // back as 0xFF0000.
  EXPECT_EQ(screen.pixel(rc.left + 50, rc.top + 75) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(screen.pixel(rc.left + 150, rc.top + 75) & 0xFFFFFF, 0x0000FFu);
  DestroyWindow(h);
}

// Runs in two stages: the first call starts the harness with this same program, and the second,
// under the X server, does the check.
TEST(XvfbDemo, ClicksGiveClientCoordinatesAndTheScreenshotShowsTheColours) {
  if (std::getenv("NVK_UNDER_XVFB")) {
    CheckOnX();
    return;
  }
  const char* scripts = std::getenv("NVK_KIT_SCRIPTS");
  ASSERT_NE(scripts, nullptr);
  const std::string shots = fs::absolute("xvfb-shots/XvfbDemo").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // Marks the second stage; without it the child would start a harness again.
  env.emplace_back("NVK_UNDER_XVFB=1");
  nvk::platform::ChildProcess harness;
  // The link names the running program, and the filter keeps the second run to this test.
  ASSERT_TRUE(harness.Start({std::string(scripts) + "/xvfb.sh", shots, fs::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=XvfbDemo.*"},
                            env));
  EXPECT_EQ(harness.Wait(), 0) << "screenshots and logs in " << shots;
}

}  // namespace
