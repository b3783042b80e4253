// The README's start path on a real X server (the kit's Xvfb harness): the run command's start
// step starts the launcher, which starts the main program; clicks go where the program's test
// output says its items are, never to guessed pixels. A screenshot of each step is kept.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ItemPlace {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool visible = false;
  int X() const { return (left + right) / 2; }
  int Y() const { return (top + bottom) / 2; }
};

struct ItemMapFile {
  ItemPlace window;
  std::map<int, ItemPlace> items;
};

std::optional<ItemMapFile> LatestMap(const std::string& path);

// The newest item map of a window in the output folder, or nothing yet.
std::optional<ItemMapFile> LatestMap(const std::string& folder, const std::string& name, int* sequence = nullptr) {
  std::string best;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string file = e.path().filename().string();
    if (file.size() > 4 && file.substr(file.size() - 4) == ".txt" &&
        file.find("-items-" + name + ".txt") != std::string::npos && file > best) {
      best = file;
    }
  }
  if (best.empty()) return std::nullopt;
  if (sequence) *sequence = std::atoi(best.c_str());
  return LatestMap(folder + "/" + best);
}

// One map file.
std::optional<ItemMapFile> LatestMap(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  ItemMapFile map;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "window") {
      std::string windowName;
      f >> windowName >> map.window.left >> map.window.top >> map.window.right >> map.window.bottom;
    } else if (kind == "item") {
      int id = 0;
      ItemPlace p;
      std::string visible;
      f >> id >> p.left >> p.top >> p.right >> p.bottom >> visible;
      p.visible = visible == "visible=1";
      map.items[id] = p;
    }
  }
  return map;
}

// Waits for an item map newer than the given sequence number.
std::optional<ItemMapFile> WaitForMap(const std::string& folder, const std::string& name, int after, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    int sequence = 0;
    auto map = LatestMap(folder, name, &sequence);
    if (map && sequence > after) return map;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

int Sequence(const std::string& folder) {
  int last = 0;
  for (const auto& e : fs::directory_iterator(folder)) last = std::max(last, std::atoi(e.path().filename().c_str()));
  return last;
}

std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void Click(int x, int y) {
  std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1").c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void Shot(const std::string& shots, const std::string& name) {
  std::system(("import -window root '" + shots + "/" + name + ".png' 2>/dev/null").c_str());
}

// The active window's place: x, y, width, height.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
Geometry ActiveGeometry() {
  Geometry g;
  std::istringstream in(Output("xdotool getactivewindow getwindowgeometry --shell 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int v = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = v;
    if (key == "Y") g.y = v;
    if (key == "WIDTH") g.width = v;
    if (key == "HEIGHT") g.height = v;
  }
  return g;
}

// Waits until the active window has the size (a box of the program came up).
bool WaitForActiveSize(int width, int height, Geometry* out, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    Geometry g = ActiveGeometry();
    if (g.width == width && g.height == height) {
      *out = g;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return false;
}

// A started program's exit status within the time, or -1.
int WaitFor(nvk::platform::ChildProcess& child, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t r = waitpid(child.Pid(), &status, WNOHANG);
    if (r == child.Pid()) {
      child = nvk::platform::ChildProcess();
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

std::set<std::string> MapFiles(const std::string& folder, const std::string& name) {
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string file = e.path().filename().string();
    if (file.size() > 4 && file.substr(file.size() - 4) == ".txt" && file.find("-items-" + name + ".txt") != std::string::npos) {
      files.insert(file);
    }
  }
  return files;
}

// A message box that showed after the given maps were written, once it is the active window: its
// newest map (each process numbers its own files, so "new" is "not there before"). The box's
// "yes" or "OK" is item 501.
std::optional<ItemMapFile> WaitForBox(const std::string& folder, const std::set<std::string>& before, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::string newest;
    for (const std::string& file : MapFiles(folder, "QRMMessageBox")) {
      if (!before.count(file) && file > newest) newest = file;
    }
    if (!newest.empty()) {
      auto map = LatestMap(folder + "/" + newest);
      const Geometry active = ActiveGeometry();
      if (map && map->items.count(501) && map->items[501].visible &&
          active.width == map->window.right - map->window.left && active.height == map->window.bottom - map->window.top) {
        // The window manager may still place it: the map written last holds where it ended up.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        newest.clear();
        for (const std::string& file : MapFiles(folder, "QRMMessageBox")) {
          if (!before.count(file) && file > newest) newest = file;
        }
        return LatestMap(folder + "/" + newest);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return std::nullopt;
}

void CheckOnX() {
  const char* shotsEnv = std::getenv("NVK_SHOTS");
  const char* source = std::getenv("NVK_SOURCE_DIR");
  const char* bin = std::getenv("NVK_BIN_DIR");
  ASSERT_TRUE(shotsEnv && source && bin);
  const std::string shots = shotsEnv;
  const std::string out = shots + "/output";
  const std::string runtime = shots + "/runtime";
  fs::remove_all(out);
  fs::remove_all(runtime);
  fs::create_directories(out);
  fs::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("QT_QPA_PLATFORM=", 0) == 0 || v.rfind("XDG_RUNTIME_DIR=", 0) == 0) continue;
    env.push_back(v);
  }
  env.push_back("QT_QPA_PLATFORM=xcb");
  env.push_back("NVK_TEST_OUTPUT=" + out);
  env.push_back("XDG_RUNTIME_DIR=" + runtime);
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
  int seen = Sequence(out);
  Click(fileTypes->items[200].X(), fileTypes->items[200].Y());
  auto location = WaitForMap(out, "SelDataLostPartitionWnd", seen);
  ASSERT_TRUE(location) << "forward did not show the location page";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Shot(shots, "2-location");

  // About from the menu, then closed by its caption's close item.
  auto main = LatestMap(out, "CQRMUIDlg");
  ASSERT_TRUE(main && main->items.count(177) && main->items.count(148) && main->items.count(139));
  seen = Sequence(out);
  Click(main->items[177].X(), main->items[177].Y());
  auto menu = WaitForMap(out, "PopupMenu", seen);
  ASSERT_TRUE(menu && menu->items.count(1)) << "the menu did not show with About";
  // The menu opens 16 pixels below the cursor.
  EXPECT_EQ(menu->window.top, main->items[177].Y() + 16);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Shot(shots, "3-menu");
  seen = Sequence(out);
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
  if (geteuid() != 0) GTEST_SKIP() << "the launcher runs as root only";
  const char* scripts = std::getenv("NVK_KIT_SCRIPTS");
  ASSERT_NE(scripts, nullptr);
  const std::string shots = fs::absolute("xvfb-shots/MainProgramX11").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back("NVK_UNDER_XVFB=1");
  nvk::platform::ChildProcess harness;
  ASSERT_TRUE(harness.Start({std::string(scripts) + "/xvfb.sh", shots, fs::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=MainProgramX11.*"},
                            env));
  EXPECT_EQ(harness.Wait(), 0) << "screenshots and the program's output in " << shots;
}

}  // namespace
