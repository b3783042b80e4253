// The scan road on a real X server: the run command's start step with NVK_DISK_IMAGES naming a kit
// disk and NVK_TEST_OUTPUT on; file types → location → the image's tile → scan (paused once) →
// results. The deleted files appear in the tree dump; screenshots of the location screen, the
// paused scan and the results are kept. Clicks go where the item maps say.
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
    for (char& ch : path) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    path[path.find_last_of('/') + 1] = '#';
    expected.insert(path + "|" + std::to_string(e.size) + "|1");
  }
  EXPECT_EQ(found, expected);

  // Close: "ExitNow", yes; the launcher ends with 0.
  int mainSequence = 0;
  auto main = LatestMap(out, "CQRMUIDlg", &mainSequence);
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

TEST(ScanRoadX11, FileTypesLocationImageTileScanPausedAndResults) {
  if (std::getenv("NVK_UNDER_XVFB")) {
    RoadOnX();
    return;
  }
  RunUnderXvfb("ScanRoadX11", "ScanRoadX11.*");
}

}  // namespace scan_road_x11
