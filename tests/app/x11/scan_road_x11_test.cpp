// The scan road on a real X server: the run command's start step with NVK_DISK_IMAGES naming a kit
// disk and NVK_TEST_OUTPUT on; file types → location → the image's tile → scan (paused once) →
// results. The deleted files appear in the tree dump; screenshots of the location screen, the
// paused scan and the results are kept. Then everything is checked and recovered into a folder
// picked in the target dialog, the scan result saved, and a second run loads it and recovers
// again: both times the recovered files are the deleted files byte for byte. Clicks go where the
// item maps say.
#include <stdlib.h>

#include <functional>

#include "tests/app/x11/X11Session.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/Kit.h"

namespace scan_road_x11 {

using namespace nvk::x11test;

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

// sha256 of every regular file below the folder, in order.
std::multiset<std::string> HashesBelow(const std::string& folder) {
  std::multiset<std::string> hashes;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) hashes.insert(nvk::test::Sha256File(it->path().string()));
  }
  return hashes;
}

std::multiset<std::string> DeletedFileHashes(const nvk::test::KitImage& volume) {
  std::multiset<std::string> hashes;
  for (const auto& e : volume.manifest.entries) {
    if (e.deleted && !e.directory) hashes.insert(e.sha256);
  }
  return hashes;
}

bool Below(const std::string& folder, const std::string& path) {
  return folder == "/" ? path.size() > 1 : path.rfind(folder + "/", 0) == 0;
}

// Picks the folder in the target dialog's tree: rows on the way are opened with a double click,
// scrolled to with the wheel when out of view, and the folder's own row is clicked; true once the
// dialog reports it selected. After each action the tree dumps are read until one shows its
// effect (the row opened, the folder selected, the rows moved), however long a loaded machine
// takes: acting again on a dump from before the effect would open and close a row by turns.
// Only an action whose effect has not shown for a long while (its input lost) is taken again.
bool PickFolder(const std::string& out, const std::string& target) {
  // What the last action waits for in a newer dump; empty when nothing is awaited.
  std::function<bool(const ShellTreeFile&)> awaited;
  int acted = -1;  // the dump the last action was taken on
  auto actedAt = std::chrono::steady_clock::now();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (std::chrono::steady_clock::now() < end) {
    int sequence = 0;
    const std::string newest = NewestOutput(out, "shelltree", &sequence);
    auto tree = newest.empty() ? std::nullopt : ReadShellTree(newest);
    if (tree && tree->selected == target) return true;
    if (!tree || sequence == acted || (awaited && !awaited(*tree))) {
      if (!awaited || std::chrono::steady_clock::now() - actedAt < std::chrono::seconds(45)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      std::fprintf(stderr, "the tree never showed the effect of the last action: it is taken again\n");
      if (!tree) continue;
    }
    awaited = nullptr;
    const ShellTreeRow* own = nullptr;
    const ShellTreeRow* way = nullptr;  // the deepest folder above the target
    for (const ShellTreeRow& row : tree->rows) {
      if (row.path == target && (own == nullptr || (!own->place.visible && row.place.visible))) own = &row;
      if (!row.path.empty() && Below(row.path, target) &&
          (way == nullptr || row.path.size() > way->path.size() ||
           (row.path == way->path && !way->place.visible && row.place.visible))) {
        way = &row;
      }
    }
    const ShellTreeRow* next = own != nullptr ? own : way;
    if (next == nullptr) return false;  // no way to the folder in the tree
    acted = sequence;
    actedAt = std::chrono::steady_clock::now();
    const std::string path = next->path;
    if (!next->place.visible) {
      // The wheel moves three rows a notch: as many notches as bring the row into view.
      const bool down = next->place.top >= tree->view.bottom;
      const int distance = down ? next->place.bottom - tree->view.bottom : tree->view.top - next->place.top;
      const int notches = std::clamp(distance / std::max(1, next->place.Height() * 3) + 1, 1, 20);
      const int top = next->place.top;
      for (int i = 0; i < notches; ++i) Wheel(tree->view.X(), tree->view.Y(), down);
      awaited = [path, top](const ShellTreeFile& t) {
        for (const ShellTreeRow& row : t.rows)
          if (row.path == path && (row.place.visible || row.place.top != top)) return true;
        return false;
      };
      continue;
    }
    if (next == own) {
      Click(own->place);
      awaited = [target](const ShellTreeFile& t) { return t.selected == target; };
    } else if (!way->expanded) {
      DoubleClick(way->place.X(), way->place.Y());
      awaited = [path](const ShellTreeFile& t) {
        for (const ShellTreeRow& row : t.rows)
          if (row.path == path && row.expanded) return true;
        return false;
      };
    } else {
      return false;  // open, yet the way's next row is missing: the folder is not in the tree
    }
  }
  return false;
}

// Checks every file through the top row's check image, then recovers into the folder: the
// target dialog and the result dialog are shot as "<prefix>-target" and "<prefix>-result".
void CheckAllAndRecover(const std::string& out, const std::string& shots, const std::string& prefix,
                        const std::string& target) {
  // The tree is ready once its rows take clicks; its top row holds every found file.
  std::optional<ItemMapFile> checks;
  const auto readyBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < readyBy) {
    checks = LatestMap(out, "BrowserTreeChecks");
    if (checks && checks->Shows(0) && checks->items[0].enabled) break;
    checks.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(checks) << "the browser's tree never showed its top row";
  for (int attempt = 0; attempt < 4 && checks->items[0].state != 1; ++attempt) {
    int seen = 0;
    LatestMap(out, "BrowserTreeChecks", &seen);
    Click(checks->items[0]);
    auto after = WaitForMap(out, "BrowserTreeChecks", seen, 0, 5);
    if (after && after->Shows(0)) checks = after;
  }
  ASSERT_EQ(checks->items[0].state, 1) << "the top row's check did not take";
  Shot(shots, prefix + "-checked");

  // Recovery: the target dialog.
  std::optional<ItemMapFile> dialog;
  for (int attempt = 0; attempt < 4 && !dialog; ++attempt) {
    auto results = LatestMap(out, "RecoveryGraphWnd");
    ASSERT_TRUE(results && results->Shows(205)) << "no recover button";
    const int seen = LastSequence(out);
    Click(results->items[205]);
    dialog = WaitForMap(out, "SelExportPathDlg", seen, 501, 8);
  }
  ASSERT_TRUE(dialog) << "the target dialog never showed";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  dialog = LatestMap(out, "SelExportPathDlg");
  Shot(shots, prefix + "-target");
  ASSERT_TRUE(PickFolder(out, target)) << "the folder " << target << " could not be picked in the tree";
  Shot(shots, prefix + "-target-picked");

  // OK: the export runs and its result shows.
  const std::set<std::string> boxesBefore = MapFiles(out, "QRMMessageBox");
  std::optional<ItemMapFile> result;
  for (int attempt = 0; attempt < 3 && !result; ++attempt) {
    const int seen = LastSequence(out);
    Click(dialog->items[501]);
    result = WaitForMap(out, "ExportResult", seen, 502, 30);
    ASSERT_TRUE(result || MapFiles(out, "QRMMessageBox") == boxesBefore) << "the target was refused";
    if (!result && !MapFiles(out, "ExportProgress").empty()) result = WaitForMap(out, "ExportResult", seen, 502, 60);
  }
  ASSERT_TRUE(result) << "no result dialog";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  result = LatestMap(out, "ExportResult");
  Shot(shots, prefix + "-result");
  for (int attempt = 0; attempt < 4; ++attempt) {
    Click(result->items[502]);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const Geometry active = ActiveGeometry();
    if (active.width != result->window.Width() || active.height != result->window.Height()) break;
  }
}

// Saves the scan result through the save button and the save chooser (the path typed into its
// name field), then OK on "ExportOk".
void SaveScanResultAs(const std::string& out, const std::string& shots, const std::string& path) {
  const std::set<std::string> boxesBefore = MapFiles(out, "QRMMessageBox");
  const std::string mainWindow = ActiveWindowId();
  std::string chooser;
  for (int attempt = 0; attempt < 4 && chooser.empty(); ++attempt) {
    auto results = LatestMap(out, "RecoveryGraphWnd");
    ASSERT_TRUE(results && results->Shows(206)) << "no save button";
    Click(results->items[206]);
    chooser = WaitForOtherActiveWindow(mainWindow, 8);
  }
  ASSERT_FALSE(chooser.empty()) << "the save chooser never showed";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  Shot(shots, "6-save-chooser");
  std::system("xdotool key ctrl+a");
  TypeAndEnter(path);
  auto saved = WaitForBox(out, boxesBefore, 30);
  ASSERT_TRUE(saved) << "no answer to the save";
  Shot(shots, "7-saved");
  Click(saved->items[501]);
}

// The second run: the saved result loaded from the main window's import button and the open
// chooser, then everything recovered again.
void LoadAndRecoverAgain(const std::string& source, const std::string& bin, const std::string& image,
                         const std::string& rsf, const std::string& target) {
  const Session session = StartSession({"NVK_DISK_IMAGES="}, {"NVK_DISK_IMAGES=" + image + ":512"}, "output-load",
                                       "runtime-load");
  nvk::platform::ChildProcess program;
  ASSERT_TRUE(program.Start({"/bin/bash", source + "/tools/run.sh", "start", bin}, session.env));
  auto fileTypes = WaitForMap(session.out, "SelFileTypeWnd", 0, 200, 60);
  ASSERT_TRUE(fileTypes) << "the second run never showed its first screen";
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const std::string mainWindow = ActiveWindowId();
  std::string chooser;
  for (int attempt = 0; attempt < 4 && chooser.empty(); ++attempt) {
    auto main = LatestMap(session.out, "CQRMUIDlg");
    ASSERT_TRUE(main && main->Shows(299)) << "no import button";
    Click(main->items[299]);
    chooser = WaitForOtherActiveWindow(mainWindow, 8);
  }
  ASSERT_FALSE(chooser.empty()) << "the open chooser never showed";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  Shot(session.shots, "9-open-chooser");
  std::system("xdotool key ctrl+a");
  TypeAndEnter(rsf);
  CheckAllAndRecover(session.out, session.shots, "10-loaded", target);
  if (testing::Test::HasFatalFailure()) return;
  Quit(session.out, program);
}

void RoadOnX() {
  const char* source = std::getenv("NVK_SOURCE_DIR");
  const char* bin = std::getenv("NVK_BIN_DIR");
  ASSERT_TRUE(source && bin);
  nvk::test::KitImage fat;
  const nvk::test::KitImage disk = RoadDisk(&fat);
  const Session session = StartSession({"NVK_DISK_IMAGES="}, {"NVK_DISK_IMAGES=" + disk.path + ":512"});
  ASSERT_FALSE(session.shots.empty());
  const std::string& shots = session.shots;
  const std::string& out = session.out;
  const std::vector<std::string>& env = session.env;
  nvk::platform::ChildProcess program;
  const std::set<std::string> boxesBefore = MapFiles(out, "QRMMessageBox");
  ASSERT_TRUE(program.Start({"/bin/bash", std::string(source) + "/tools/run.sh", "start", bin}, env));

  auto fileTypes = WaitForMap(out, "SelFileTypeWnd", 0, 200, 60);
  ASSERT_TRUE(fileTypes) << "the file-type screen never showed";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  Shot(shots, "1-file-types");
  int seen = LastSequence(out);
  Click(fileTypes->items[200].X(), fileTypes->items[200].Y());
  // The image's volume is the one tile of the drive group (tile ids: 1000 + 100 × group + index).
  auto location = WaitForMap(out, "SelDataLostPartitionWnd", seen, 1100, 60);
  ASSERT_TRUE(location) << "the image's tile never showed";
  // The window manager may still place the window: the newest map once it settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  location = LatestMap(out, "SelDataLostPartitionWnd");
  ASSERT_TRUE(location && location->items.count(1100));
  // Under a full machine the first press may reach a window that does not take input yet: the
  // tile and the scan button are pressed again while no scan shows.
  std::optional<ItemMapFile> strip;
  for (int attempt = 0; attempt < 3 && !strip; ++attempt) {
    if (attempt > 0) {  // the window may have been placed anew since
      auto newest = LatestMap(out, "SelDataLostPartitionWnd");
      if (newest && newest->items.count(1100) && newest->items.count(202)) location = newest;
    }
    Click(location->items[1100].X(), location->items[1100].Y());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (attempt == 0) Shot(shots, "2-location");
    seen = LastSequence(out);
    Click(location->items[202].X(), location->items[202].Y());
    strip = WaitForMap(out, "RecoveryProgressWnd", seen, 401, 20);
  }
  ASSERT_TRUE(strip) << "the scan did not start";
  strip = LatestMap(out, "RecoveryProgressWnd");
  ASSERT_TRUE(strip && strip->items.count(401));
  // Paused while the scan shows (a short scan is held on screen for a few seconds).
  seen = LastSequence(out);
  Click(strip->items[401].X(), strip->items[401].Y());
  auto paused = WaitForMap(out, "RecoveryProgressWnd", seen, 404, 10);
  if (paused) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Shot(shots, "3-paused");
    Click(paused->items[404].X(), paused->items[404].Y());
  } else {
    Shot(shots, "3-scan-ended-before-the-pause");
  }

  // The end of the deleted-file scan offers the deep scan ("canDeepScan"): OK.
  auto canDeepScan = WaitForBox(out, boxesBefore, 60);
  ASSERT_TRUE(canDeepScan) << "no \"canDeepScan\" box";
  Shot(shots, "4-can-deep-scan");
  Click(canDeepScan->items[501]);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  Shot(shots, "5-results");

  // The tree dump lists exactly the deleted files.
  int treeSequence = 0;
  const std::string tree = NewestOutput(out, "tree", &treeSequence);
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
    path[path.find_last_of('/') + 1] = '#';
    expected.insert(path + "|" + std::to_string(e.size) + "|1");
  }
  EXPECT_EQ(found, expected);

  // Everything checked and recovered into a folder of its own, picked in the tree.
  char pattern[] = "/tmp/nvk-x11road-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string temp = fs::canonical(pattern).string();
  struct Cleanup {
    std::string folder;
    ~Cleanup() { fs::remove_all(folder); }
  } cleanup{temp};
  const std::string first = temp + "/first", second = temp + "/second";
  fs::create_directories(first);
  fs::create_directories(second);
  const std::multiset<std::string> expectedHashes = DeletedFileHashes(fat);
  CheckAllAndRecover(out, shots, "5b-recover", first);
  if (testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(HashesBelow(first), expectedHashes) << "the recovered files differ from the deleted ones";

  // The scan result saved beside them ("result" gains its ending), then close: "ExitNow", yes.
  SaveScanResultAs(out, shots, temp + "/result");
  if (testing::Test::HasFatalFailure()) return;
  const std::string rsf = temp + "/result.rsf";
  EXPECT_TRUE(fs::is_regular_file(rsf)) << "no saved scan result";
  EXPECT_FALSE(fs::exists(temp + "/result"));
  Quit(out, program);
  if (testing::Test::HasFatalFailure()) return;

  LoadAndRecoverAgain(source, bin, disk.path, rsf, second);
  if (testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(HashesBelow(second), expectedHashes) << "the files recovered after the load differ";
}

TEST(ScanRoadX11, ScanRecoverSaveThenLoadAndRecoverAgain) {
  if (std::getenv("NVK_UNDER_XVFB")) {
    RoadOnX();
    return;
  }
  RunUnderXvfb("ScanRoadX11", "ScanRoadX11.*");
}

}  // namespace scan_road_x11
