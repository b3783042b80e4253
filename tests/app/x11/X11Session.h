// What the end-to-end checks on a real X server share: the program's item maps read from the test
// output folder (clicks go where they say, never to guessed pixels), clicks and screenshots
// through xdotool and import, the active window's geometry, the program's message boxes, and the
// start of a check under the kit's Xvfb harness.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"

extern char** environ;

namespace nvk::x11test {

namespace fs = std::filesystem;

struct ItemPlace {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool visible = false;
  bool enabled = false;
  int state = 0;  // checked 1, partly checked 2, else 0
  int X() const { return (left + right) / 2; }
  int Y() const { return (top + bottom) / 2; }
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
};

struct ItemMapFile {
  ItemPlace window;
  std::map<int, ItemPlace> items;
  bool Shows(int id) const {
    auto it = items.find(id);
    return it != items.end() && it->second.visible;
  }
};

// One map file.
inline std::optional<ItemMapFile> ReadItemMap(const std::string& path) {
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
      std::string visible, enabled, state;
      f >> id >> p.left >> p.top >> p.right >> p.bottom >> visible >> enabled >> state;
      p.visible = visible == "visible=1";
      p.enabled = enabled == "enabled=1";
      if (state.rfind("state=", 0) == 0) p.state = std::atoi(state.c_str() + 6);
      map.items[id] = p;
    }
  }
  return map;
}

// The files of a kind ("items-<window>", "tree") in the output folder, oldest first (the
// sequence numbers are zero-padded, so names sort by age within one process).
inline std::vector<std::string> OutputFiles(const std::string& folder, const std::string& kind) {
  std::vector<std::string> files;
  const std::string ending = "-" + kind + ".txt";
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string file = e.path().filename().string();
    if (file.size() > ending.size() && file.compare(file.size() - ending.size(), ending.size(), ending) == 0) {
      files.push_back(file);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The newest file of a kind as a full path (empty when none), with its sequence number.
inline std::string NewestOutput(const std::string& folder, const std::string& kind, int* sequence = nullptr) {
  const std::vector<std::string> files = OutputFiles(folder, kind);
  if (files.empty()) return std::string();
  if (sequence) *sequence = std::atoi(files.back().c_str());
  return folder + "/" + files.back();
}

// The newest item map of a window, or nothing yet.
inline std::optional<ItemMapFile> LatestMap(const std::string& folder, const std::string& window, int* sequence = nullptr) {
  const std::string path = NewestOutput(folder, "items-" + window, sequence);
  if (path.empty()) return std::nullopt;
  return ReadItemMap(path);
}

// Waits for a map of the window newer than the sequence number after that shows the item id (0:
// any map).
inline std::optional<ItemMapFile> WaitForMap(const std::string& folder, const std::string& window, int after, int id = 0,
                                             int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    int sequence = 0;
    auto map = LatestMap(folder, window, &sequence);
    if (map && sequence > after && (id == 0 || map->Shows(id))) return map;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// The highest sequence number written so far.
inline int LastSequence(const std::string& folder) {
  int last = 0;
  for (const auto& e : fs::directory_iterator(folder)) last = std::max(last, std::atoi(e.path().filename().c_str()));
  return last;
}

// A command's standard output, trailing blanks and newlines cut.
inline std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline void Click(int x, int y) {
  std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1").c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

inline void Click(const ItemPlace& place) { Click(place.X(), place.Y()); }

inline void DoubleClick(int x, int y) {
  std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click --repeat 2 --delay 80 1")
                  .c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// One notch of the mouse wheel over the point: down scrolls towards the end.
inline void Wheel(int x, int y, bool down) {
  std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " + (down ? "5" : "4"))
                  .c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

// Types the text into the window with the keyboard focus, then presses Return (the text must
// not hold a quote).
inline void TypeAndEnter(const std::string& text) {
  std::system(("xdotool type --delay 15 '" + text + "'").c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::system("xdotool key Return");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

inline std::string ActiveWindowId() { return Output("xdotool getactivewindow 2>/dev/null"); }

// Waits until a window other than the one named is active (a dialog came up); its id.
inline std::string WaitForOtherActiveWindow(const std::string& before, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const std::string now = ActiveWindowId();
    if (!now.empty() && now != before) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return std::string();
}

inline void Shot(const std::string& shots, const std::string& name) {
  std::system(("import -window root '" + shots + "/" + name + ".png' 2>/dev/null").c_str());
}

// The active window's place.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

inline Geometry ActiveGeometry() {
  Geometry g;
  std::istringstream in(Output("xdotool getactivewindow getwindowgeometry --shell 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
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

// Waits until the active window has the size (a box or dialog of the program came up).
inline bool WaitForActiveSize(int width, int height, Geometry* out, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const Geometry g = ActiveGeometry();
    if (g.width == width && g.height == height) {
      *out = g;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return false;
}

// A started program's exit status within the time, or -1.
inline int WaitFor(nvk::platform::ChildProcess& child, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(child.Pid(), &status, WNOHANG) == child.Pid()) {
      child = nvk::platform::ChildProcess();
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

// The names of a window's map files written so far.
inline std::set<std::string> MapFiles(const std::string& folder, const std::string& window) {
  const std::vector<std::string> files = OutputFiles(folder, "items-" + window);
  return std::set<std::string>(files.begin(), files.end());
}

// A message box that showed after the given maps were written, once it is the active window: its
// newest map (each process numbers its own files, so "new" is "not there before"). The box's
// "yes" or "OK" is item 501, its "no" 500.
inline std::optional<ItemMapFile> WaitForBox(const std::string& folder, const std::set<std::string>& before,
                                             int seconds = 20) {
  auto newestNew = [&] {
    std::string newest;
    for (const std::string& file : MapFiles(folder, "QRMMessageBox")) {
      if (!before.count(file) && file > newest) newest = file;
    }
    return newest;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const std::string newest = newestNew();
    if (!newest.empty()) {
      auto map = ReadItemMap(folder + "/" + newest);
      const Geometry active = ActiveGeometry();
      if (map && map->Shows(501) && active.width == map->window.Width() && active.height == map->window.Height()) {
        // The window manager may still place it: the map written last holds where it ended up.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return ReadItemMap(folder + "/" + newestNew());
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return std::nullopt;
}

// Closes the program from the main window's close item and answers "ExitNow" with yes; the
// launcher must end with 0.
inline void Quit(const std::string& out, nvk::platform::ChildProcess& program) {
  auto main = LatestMap(out, "CQRMUIDlg");
  ASSERT_TRUE(main && main->items.count(148));
  std::optional<ItemMapFile> question;
  const std::set<std::string> beforeExit = MapFiles(out, "QRMMessageBox");
  for (int attempt = 0; attempt < 4 && !question; ++attempt) {
    Click(main->items[148]);
    question = WaitForBox(out, beforeExit, 8);
  }
  ASSERT_TRUE(question) << "no \"ExitNow\" question";
  Click(question->items[501]);
  EXPECT_EQ(WaitFor(program, 30), 0) << "the launcher did not end with 0";
}

// The target-folder dialog's folder tree as the program wrote it ("shelltree"): the view, the
// selected folder and every row made so far with its path.
struct ShellTreeRow {
  ItemPlace place;
  bool expanded = false;
  std::string path;
};
struct ShellTreeFile {
  ItemPlace view;
  std::string selected;
  std::vector<ShellTreeRow> rows;
};

inline std::optional<ShellTreeFile> ReadShellTree(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  ShellTreeFile tree;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "window") {
      std::string name;
      f >> name >> tree.view.left >> tree.view.top >> tree.view.right >> tree.view.bottom;
    } else if (kind == "selected") {
      tree.selected = line.size() > 9 ? line.substr(9) : std::string();
    } else if (kind == "row") {
      ShellTreeRow row;
      std::string visible, expanded;
      f >> row.place.left >> row.place.top >> row.place.right >> row.place.bottom >> visible >> expanded;
      row.place.visible = visible == "visible=1";
      row.expanded = expanded == "expanded=1";
      std::getline(f, row.path);
      if (!row.path.empty() && row.path[0] == ' ') row.path.erase(0, 1);
      tree.rows.push_back(row);
    }
  }
  return tree;
}

// The folders of one check under the harness: screenshots, the program's test output, and a
// runtime folder of its own; and the environment the program starts with.
struct Session {
  std::string shots, out, runtime;
  std::vector<std::string> env;
};

// From NVK_SHOTS; the program runs on X with its test output on. Variables named in drop
// (prefixes ending in "=") are not passed on; extra ones are added.
// A second program run of the same check names other folders (outputName, runtimeName).
inline Session StartSession(const std::vector<std::string>& drop = {}, const std::vector<std::string>& extra = {},
                            const std::string& outputName = "output", const std::string& runtimeName = "runtime") {
  Session s;
  const char* shots = std::getenv("NVK_SHOTS");
  if (shots == nullptr) return s;
  s.shots = shots;
  s.out = s.shots + "/" + outputName;
  s.runtime = s.shots + "/" + runtimeName;
  fs::remove_all(s.out);
  fs::remove_all(s.runtime);
  fs::create_directories(s.out);
  fs::create_directories(s.runtime);
  chmod(s.runtime.c_str(), 0700);
  std::vector<std::string> dropped{"QT_QPA_PLATFORM=", "XDG_RUNTIME_DIR="};
  dropped.insert(dropped.end(), drop.begin(), drop.end());
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    bool skip = false;
    for (const std::string& d : dropped) skip = skip || v.rfind(d, 0) == 0;
    if (!skip) s.env.push_back(v);
  }
  s.env.push_back("QT_QPA_PLATFORM=xcb");
  s.env.push_back("NVK_TEST_OUTPUT=" + s.out);
  s.env.push_back("XDG_RUNTIME_DIR=" + s.runtime);
  s.env.insert(s.env.end(), extra.begin(), extra.end());
  return s;
}

// The test program runs itself again under the kit's Xvfb harness (NVK_UNDER_XVFB set, only the
// named test); screenshots go to xvfb-shots/<name>.
inline void RunUnderXvfb(const std::string& name, const std::string& filter) {
  if (geteuid() != 0) GTEST_SKIP() << "the launcher runs as root only";
  const char* scripts = std::getenv("NVK_KIT_SCRIPTS");
  ASSERT_NE(scripts, nullptr);
  const std::string shots = fs::absolute("xvfb-shots/" + name).string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back("NVK_UNDER_XVFB=1");
  nvk::platform::ChildProcess harness;
  ASSERT_TRUE(harness.Start(
      {std::string(scripts) + "/xvfb.sh", shots, fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter},
      env));
  EXPECT_EQ(harness.Wait(), 0) << "screenshots and the program's output in " << shots;
}

}  // namespace nvk::x11test
