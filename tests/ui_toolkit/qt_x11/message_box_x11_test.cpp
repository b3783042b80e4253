// The skinned message box and dialog base on a real X server with a window manager (the kit's
// Xvfb harness): xdotool clicks, keys, drags and double-clicks reach the demo program, whose exit
// code is the box's result. Screenshots are kept in xvfb-shots/ for a reviewer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// Runs a command and returns its standard output (empty when it failed).
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) return std::string();
  return out;
}

int Run(const std::string& command) { return std::system(command.c_str()); }

struct Geometry {
  int x = -1, y = -1, width = 0, height = 0;
  bool valid() const { return width > 0; }
};

Geometry GeometryOf(const std::string& window) {
  Geometry g;
  std::istringstream in(Output("xdotool getwindowgeometry --shell " + window));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

std::string Shots() { return std::getenv("NVK_SHOTS") ? std::getenv("NVK_SHOTS") : "."; }

void Shot(const std::string& name) { Run("import -window root '" + Shots() + "/" + name + ".png'"); }

// One demo program and its window.
class Demo {
 public:
  explicit Demo(const std::string& mode) {
    const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "message_box_demo").string();
    // Its error output goes beside the screenshots (the shell execs it: the pid stays the one
    // the window search names).
    m_log = Shots() + "/demo-" + mode + ".log";
    // A demo that shows no window within half a minute (its output need not tell why) is said,
    // ended and started again once before the check gives up.
    for (int attempt = 0; attempt < 2 && m_window.empty(); ++attempt) {
      if (attempt > 0) {
        kill(m_child.Pid(), SIGKILL);
        m_child.Wait();
        m_child = nvk::platform::ChildProcess();
      }
      m_started = m_child.Start({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>>\"$2\"", program, mode, m_log}, Environment());
      // The window, once mapped and shown by the window manager.
      for (int i = 0; i < 300 && m_window.empty(); ++i) {
        std::istringstream ids(Output("xdotool search --onlyvisible --pid " + std::to_string(m_child.Pid())));
        std::string id;
        while (ids >> id) {
          if (GeometryOf(id).width >= 400) m_window = id;
        }
        if (m_window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // Let the first paint and the window manager settle.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      if (m_window.empty()) {
        // Why not: still running (never mapped, or the window manager never showed it) or ended.
        const bool ended = m_child.WaitForEnd(0);
        std::fprintf(stderr, "the %s demo showed no window (attempt %d); it %s; its windows: [%s]; see %s\n",
                     mode.c_str(), attempt + 1, ended ? "has ended" : "still runs",
                     Output("xdotool search --pid " + std::to_string(m_child.Pid())).c_str(), m_log.c_str());
        Shot("no-window-" + mode + "-" + std::to_string(attempt + 1));
      }
    }
  }
  ~Demo() {
    if (m_child.Started() && !m_waited) {
      kill(m_child.Pid(), SIGKILL);
      m_child.Wait();
    }
  }
  bool Up() const { return m_started && !m_window.empty(); }
  const std::string& Window() const { return m_window; }
  Geometry Where() const { return GeometryOf(m_window); }
  bool StillShown() const { return GeometryOf(m_window).valid(); }
  void ClickAt(int dx, int dy) {
    const Geometry g = Where();
    Run("xdotool mousemove " + std::to_string(g.x + dx) + " " + std::to_string(g.y + dy) + " sleep 0.2 click 1");
  }
  int Result() {
    m_waited = true;
    return m_child.Wait();
  }

 private:
  nvk::platform::ChildProcess m_child;
  std::string m_window;
  std::string m_log;
  bool m_started = false;
  bool m_waited = false;
};

// Window points of the three-button box (420 by 215): body items are in client coordinates,
// 32 pixels below the window's top.
struct Point {
  int x, y;
};
constexpr Point kYesOfThree{166, 159 + 32};
constexpr Point kNoOfThree{261, 159 + 32};
constexpr Point kThird{361, 159 + 32};
constexpr Point kCloseOfBox{420 - 17, 14};

void CheckOnX() {
  struct Click {
    const char* mode;
    Point at;
    int expected;
    const char* name;
  };
  const Click clicks[] = {
      {"three", kYesOfThree, 1, "yes"},
      {"three", kNoOfThree, 2, "no"},
      {"three", kThird, 3, "third"},
      {"three", kCloseOfBox, 3, "close-with-third"},
      {"yesno", {261, 159 + 32}, 1, "yesno-yes"},
      {"yesno", {361, 159 + 32}, 2, "yesno-no"},
      {"yesno", kCloseOfBox, 2, "yesno-close"},
  };
  for (const Click& c : clicks) {
    SCOPED_TRACE(c.name);
    Demo demo(c.mode);
    ASSERT_TRUE(demo.Up());
    if (std::string(c.name) == "yes") Shot("message_box_three");
    demo.ClickAt(c.at.x, c.at.y);
    EXPECT_EQ(demo.Result(), c.expected);
  }

  {
    SCOPED_TRACE("keys");
    Demo demo("three");
    ASSERT_TRUE(demo.Up());
    Run("xdotool windowactivate --sync " + demo.Window() + " key Escape sleep 0.3 key Return sleep 0.5");
    EXPECT_TRUE(demo.StillShown()) << "Esc and Enter leave the box up";
    Run("xdotool windowactivate --sync " + demo.Window() + " key alt+F4");
    EXPECT_EQ(demo.Result(), 3) << "the window manager's close is the caption's close";
  }

  {
    SCOPED_TRACE("drag");
    Demo demo("three");
    ASSERT_TRUE(demo.Up());
    const Geometry before = demo.Where();
    const int x = before.x + 200;
    const int y = before.y + 15;
    Run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.2 mousedown 1 sleep 0.3 mousemove " + std::to_string(x + 4) + " " + std::to_string(y + 2) +
        // The window follows once the pointer has moved a few pixels with the button held.
        " sleep 0.3 mousemove " +
        std::to_string(x + 60) + " " + std::to_string(y + 30) + " sleep 0.3 mousemove " + std::to_string(x + 120) + " " +
        std::to_string(y + 60) + " sleep 0.3 mouseup 1 sleep 0.5");
    const Geometry after = demo.Where();
    Shot("message_box_dragged");
    EXPECT_TRUE(demo.StillShown()) << "a drag posts no command";
    EXPECT_NE(after.x, before.x);
    EXPECT_NE(after.y, before.y);
    EXPECT_NEAR(after.x - before.x, 120, 10);
    EXPECT_NEAR(after.y - before.y, 60, 10);
    demo.ClickAt(kYesOfThree.x, kYesOfThree.y);
    EXPECT_EQ(demo.Result(), 1);
  }

  {
    SCOPED_TRACE("maximize");
    Demo demo("maximize");
    ASSERT_TRUE(demo.Up());
    const Geometry before = demo.Where();
    EXPECT_EQ(before.width, 900);
    EXPECT_EQ(before.height, 565);
    const std::string band = std::to_string(before.x + 300) + " " + std::to_string(before.y + 15);
    Run("xdotool mousemove " + band + " sleep 0.2 click --repeat 2 --delay 80 1 sleep 0.8");
    const Geometry full = demo.Where();
    Shot("dialog_maximized");
    // Xvfb's screen with no panels: the available area is the whole screen.
    EXPECT_EQ(full.x, 0);
    EXPECT_EQ(full.y, 0);
    EXPECT_EQ(full.width, 1024);
    EXPECT_EQ(full.height, 768);
    Run("xdotool mousemove 300 15 sleep 0.2 click --repeat 2 --delay 80 1 sleep 0.8");
    const Geometry restored = demo.Where();
    EXPECT_EQ(restored.width, 900);
    EXPECT_EQ(restored.height, 565);
    EXPECT_EQ(restored.x, (1024 - 900) / 2);
    EXPECT_EQ(restored.y, (768 - 565) / 2);
    demo.ClickAt(900 - 17, 14);
    EXPECT_EQ(demo.Result(), 2);
  }
}

TEST(XvfbMessageBox, ClicksKeysDragAndDoubleClickGiveTheBoxesTheirResults) {
  if (std::getenv("NVK_UNDER_XVFB")) {
    CheckOnX();
    return;
  }
  const char* scripts = std::getenv("NVK_KIT_SCRIPTS");
  ASSERT_NE(scripts, nullptr);
  const std::string shots = fs::absolute("xvfb-shots/XvfbMessageBox").string();
  std::vector<std::string> env = Environment();
  env.emplace_back("NVK_UNDER_XVFB=1");
  nvk::platform::ChildProcess harness;
  ASSERT_TRUE(harness.Start({std::string(scripts) + "/xvfb.sh", shots, fs::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=XvfbMessageBox.*"},
                            env));
  EXPECT_EQ(harness.Wait(), 0) << "screenshots and logs in " << shots;
}

}  // namespace
