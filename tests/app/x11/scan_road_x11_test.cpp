// The scan road on a real X server: the run command's start step with NVK_DISK_IMAGES naming a kit
// disk and NVK_TEST_OUTPUT on; file types → location → the image's tile → scan (paused once) →
// results. The deleted files appear in the tree dump; screenshots of the location screen, the
// paused scan and the results are kept. Clicks go where the item maps say.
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
#include "tests/fixtures/Images.h"
#include "tests/fixtures/Kit.h"

extern char** environ;

namespace scan_road_x11 {

namespace fs = std::filesystem;

struct Place {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool visible = false;
  int X() const { return (left + right) / 2; }
  int Y() const { return (top + bottom) / 2; }
};

struct Map {
  Place window;
  std::map<int, Place> items;
};

// The newest file of a kind ("items-<window>" or "tree") in the output folder.
std::string Newest(const std::string& folder, const std::string& kind, int* sequence) {
  std::string best;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string file = e.path().filename().string();
    if (file.size() > kind.size() + 5 && file.find("-" + kind + ".txt") != std::string::npos && file > best) best = file;
  }
  if (!best.empty() && sequence) *sequence = std::atoi(best.c_str());
  return best.empty() ? best : folder + "/" + best;
}

std::optional<Map> ReadMap(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Map map;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "window") {
      std::string name;
      f >> name >> map.window.left >> map.window.top >> map.window.right >> map.window.bottom;
    } else if (kind == "item") {
      int id = 0;
      Place p;
      std::string visible;
      f >> id >> p.left >> p.top >> p.right >> p.bottom >> visible;
      p.visible = visible == "visible=1";
      map.items[id] = p;
    }
  }
  return map;
}

// Waits for a map of the window, newer than after, that holds a visible item id (0: any).
std::optional<Map> WaitMap(const std::string& folder, const std::string& window, int after, int id, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    int sequence = 0;
    const std::string path = Newest(folder, "items-" + window, &sequence);
    if (!path.empty() && sequence > after) {
      auto map = ReadMap(path);
      if (map && (id == 0 || (map->items.count(id) && map->items[id].visible))) return map;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

int LastSequence(const std::string& folder) {
  int last = 0;
  for (const auto& e : fs::directory_iterator(folder)) last = std::max(last, std::atoi(e.path().filename().c_str()));
  return last;
}

void ClickAt(int x, int y) {
  std::system(("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1").c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

void Screenshot(const std::string& shots, const std::string& name) {
  std::system(("import -window root '" + shots + "/" + name + ".png' 2>/dev/null").c_str());
}

std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// The active window's place when it has the size (a box of the program).
bool ActiveBox(int width, int height, int* x, int* y, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::istringstream in(Run("xdotool getactivewindow getwindowgeometry --shell 2>/dev/null"));
    std::map<std::string, int> g;
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
    }
    if (g["WIDTH"] == width && g["HEIGHT"] == height) {
      *x = g["X"];
      *y = g["Y"];
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  return false;
}

int WaitExit(nvk::platform::ChildProcess& child, int seconds) {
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

constexpr int kBoxWidth = 420, kBoxHeight = 215;
constexpr int kBoxRightX = 361, kBoxLeftX = 261, kBoxButtonY = 159 + 32;

nvk::test::KitImage RoadDisk(nvk::test::KitImage* fatOut) {
  nvk::test::Content c;
  c.Dir("/docs/sub")
      .File("/docs/a.txt", nvk::test::TextBytes(11, 3000))
      .File("/docs/sub/b.bin", nvk::test::SeededBytes(12, 50000))
      .File("/keep.txt", nvk::test::TextBytes(13, 1000))
      .Delete("/docs/sub/b.bin")
      .Delete("/docs/a.txt");
  *fatOut = nvk::test::MakeFat({.fatBits = 16, .sizeBytes = 16 * nvk::test::kMiB, .label = "ROADFAT"}, c);
  return nvk::test::MakeDisk({.sizeBytes = 32 * nvk::test::kMiB,
                              .sfdiskScript = "label: dos\nstart=2048, size=32768, type=6\n",
                              .volumes = {{2048, fatOut->path}}});
}

void RoadOnX() {
  const char* shotsEnv = std::getenv("NVK_SHOTS");
  const char* source = std::getenv("NVK_SOURCE_DIR");
  const char* bin = std::getenv("NVK_BIN_DIR");
  ASSERT_TRUE(shotsEnv && source && bin);
  nvk::test::KitImage fat;
  const nvk::test::KitImage disk = RoadDisk(&fat);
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
    if (v.rfind("QT_QPA_PLATFORM=", 0) == 0 || v.rfind("XDG_RUNTIME_DIR=", 0) == 0 || v.rfind("NVK_DISK_IMAGES=", 0) == 0) continue;
    env.push_back(v);
  }
  env.push_back("QT_QPA_PLATFORM=xcb");
  env.push_back("NVK_TEST_OUTPUT=" + out);
  env.push_back("XDG_RUNTIME_DIR=" + runtime);
  env.push_back("NVK_DISK_IMAGES=" + disk.path + ":512");
  nvk::platform::ChildProcess program;
  ASSERT_TRUE(program.Start({"/bin/bash", std::string(source) + "/tools/run.sh", "start", bin}, env));

  auto fileTypes = WaitMap(out, "SelFileTypeWnd", 0, 200, 60);
  ASSERT_TRUE(fileTypes) << "the file-type screen never showed";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  Screenshot(shots, "1-file-types");
  int seen = LastSequence(out);
  ClickAt(fileTypes->items[200].X(), fileTypes->items[200].Y());
  // The image's volume is the one tile of the drive group (tile ids: 1000 + 100 × group + index).
  auto location = WaitMap(out, "SelDataLostPartitionWnd", seen, 1100, 60);
  ASSERT_TRUE(location) << "the image's tile never showed";
  // The window manager may still place the window: the newest map once it settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  location = ReadMap(Newest(out, "items-SelDataLostPartitionWnd", nullptr));
  ASSERT_TRUE(location && location->items.count(1100));
  // Under a full machine the first press may reach a window that does not take input yet: the
  // tile and the scan button are pressed again while no scan shows.
  std::optional<Map> strip;
  for (int attempt = 0; attempt < 3 && !strip; ++attempt) {
    if (attempt > 0) {  // the window may have been placed anew since
      auto newest = ReadMap(Newest(out, "items-SelDataLostPartitionWnd", nullptr));
      if (newest && newest->items.count(1100) && newest->items.count(202)) location = newest;
    }
    ClickAt(location->items[1100].X(), location->items[1100].Y());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (attempt == 0) Screenshot(shots, "2-location");
    seen = LastSequence(out);
    ClickAt(location->items[202].X(), location->items[202].Y());
    strip = WaitMap(out, "RecoveryProgressWnd", seen, 401, 20);
  }
  ASSERT_TRUE(strip) << "the scan did not start";
  strip = ReadMap(Newest(out, "items-RecoveryProgressWnd", nullptr));
  ASSERT_TRUE(strip && strip->items.count(401));
  // Paused while the scan shows (a short scan is held on screen for a few seconds).
  seen = LastSequence(out);
  ClickAt(strip->items[401].X(), strip->items[401].Y());
  auto paused = WaitMap(out, "RecoveryProgressWnd", seen, 404, 10);
  if (paused) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Screenshot(shots, "3-paused");
    ClickAt(paused->items[404].X(), paused->items[404].Y());
  } else {
    Screenshot(shots, "3-scan-ended-before-the-pause");
  }

  // The end of the deleted-file scan offers the deep scan ("canDeepScan"): OK.
  int bx = 0, by = 0;
  ASSERT_TRUE(ActiveBox(kBoxWidth, kBoxHeight, &bx, &by, 60)) << "no \"canDeepScan\" box";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Screenshot(shots, "4-can-deep-scan");
  ClickAt(bx + kBoxRightX, by + kBoxButtonY);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  Screenshot(shots, "5-results");

  // The tree dump lists exactly the deleted files.
  int treeSequence = 0;
  const std::string tree = Newest(out, "tree", &treeSequence);
  ASSERT_FALSE(tree.empty()) << "no tree dump";
  std::set<std::string> found;
  {
    std::ifstream in(tree);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) found.insert(line);
    }
  }
  std::set<std::string> expected;
  for (const auto& e : fat.manifest.entries) {
    if (!e.deleted || e.directory) continue;
    std::string path = e.path;
    for (char& ch : path) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    path[path.find_last_of('/') + 1] = '#';
    expected.insert(path + "|" + std::to_string(e.size) + "|1");
  }
  EXPECT_EQ(found, expected);

  // Close: "ExitNow", yes; the launcher ends with 0.
  int mainSequence = 0;
  auto main = ReadMap(Newest(out, "items-CQRMUIDlg", &mainSequence));
  ASSERT_TRUE(main && main->items.count(148));
  bool asked = false;
  for (int attempt = 0; attempt < 4 && !asked; ++attempt) {
    ClickAt(main->items[148].X(), main->items[148].Y());
    asked = ActiveBox(kBoxWidth, kBoxHeight, &bx, &by, 8);
  }
  ASSERT_TRUE(asked) << "no \"ExitNow\" question";
  ClickAt(bx + kBoxLeftX, by + kBoxButtonY);
  EXPECT_EQ(WaitExit(program, 30), 0) << "the launcher did not end with 0";
}

TEST(ScanRoadX11, FileTypesLocationImageTileScanPausedAndResults) {
  if (std::getenv("NVK_UNDER_XVFB")) {
    RoadOnX();
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "the launcher runs as root only";
  const char* scripts = std::getenv("NVK_KIT_SCRIPTS");
  ASSERT_NE(scripts, nullptr);
  const std::string shots = fs::absolute("xvfb-shots/ScanRoadX11").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back("NVK_UNDER_XVFB=1");
  nvk::platform::ChildProcess harness;
  ASSERT_TRUE(harness.Start({std::string(scripts) + "/xvfb.sh", shots, fs::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=ScanRoadX11.*"},
                            env));
  EXPECT_EQ(harness.Wait(), 0) << "screenshots and the program's output in " << shots;
}

}  // namespace scan_road_x11
