// The deep scan of one partition on a real X server: a disk image of four partitions without
// labels (every tile shows the same title), the exFAT partition's tile (the third) chosen and
// scanned. Nothing on it was deleted, so the quick scan finds nothing and the deep scan follows
// by itself; its tree dump lists every file of the exFAT volume, and none of another partition.
#include <stdlib.h>

#include "tests/app/x11/X11Session.h"
#include "tests/fixtures/Images.h"
#include "tests/fixtures/Kit.h"
#include "tests/model/UnlabelledPartitionsDisk.h"

namespace partition_deep_scan_x11 {

using namespace nvk::x11test;

// The lines of the newest tree dump, or nothing.
std::set<std::string> NewestTree(const std::string& out) {
  std::set<std::string> lines;
  const std::string tree = NewestOutput(out, "tree");
  if (tree.empty()) return lines;
  std::ifstream in(tree);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.insert(line);
  }
  return lines;
}

void DeepScanOnX() {
  const char* source = std::getenv("NVK_SOURCE_DIR");
  const char* bin = std::getenv("NVK_BIN_DIR");
  ASSERT_TRUE(source && bin);
  const nvk::test::UnlabelledPartitions disk = nvk::test::UnlabelledPartitionsDisk();
  const Session session =
      StartSession({"NVK_DISK_IMAGES="}, {"NVK_DISK_IMAGES=" + disk.disk.path + ":512"});
  ASSERT_FALSE(session.shots.empty());
  const std::string& shots = session.shots;
  const std::string& out = session.out;
  nvk::platform::ChildProcess program;
  ASSERT_TRUE(program.Start({"/bin/bash", std::string(source) + "/tools/run.sh", "start", bin},
                            session.env));

  auto fileTypes = WaitForMap(out, "SelFileTypeWnd", 0, 200, 60);
  ASSERT_TRUE(fileTypes) << "the file-type screen never showed";
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  int seen = LastSequence(out);
  Click(fileTypes->items[200].X(), fileTypes->items[200].Y());
  // The drive group's tiles in the table's order (tile ids: 1000 + 100 × group + index).
  constexpr int kExfatTile = 1102;
  auto location = WaitForMap(out, "SelDataLostPartitionWnd", seen, kExfatTile, 60);
  ASSERT_TRUE(location) << "the exFAT partition's tile never showed";
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::optional<ItemMapFile> strip;
  for (int attempt = 0; attempt < 3 && !strip; ++attempt) {
    // The window may have been placed anew since the last map.
    auto newest = LatestMap(out, "SelDataLostPartitionWnd");
    if (newest && newest->items.count(kExfatTile) && newest->items.count(202)) location = newest;
    Click(location->items[kExfatTile]);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (attempt == 0) Shot(shots, "1-location");
    seen = LastSequence(out);
    Click(location->items[202]);
    strip = WaitForMap(out, "RecoveryProgressWnd", seen, 401, 20);
  }
  ASSERT_TRUE(strip) << "the scan did not start";

  // Every file of the exFAT volume, as the dump writes it: path below the partition, size, not
  // deleted.
  std::set<std::string> expected;
  for (const nvk::test::ManifestEntry* e : disk.exfat.manifest.Live()) {
    if (!e->directory) expected.insert(e->path + "|" + std::to_string(e->size) + "|0");
  }
  ASSERT_GE(expected.size(), 13u);
  std::set<std::string> found;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  while (std::chrono::steady_clock::now() < end) {
    found = NewestTree(out);
    if (std::includes(found.begin(), found.end(), expected.begin(), expected.end())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  Shot(shots, "2-results");
  std::set<std::string> missing;
  std::set_difference(expected.begin(), expected.end(), found.begin(), found.end(),
                      std::inserter(missing, missing.end()));
  EXPECT_TRUE(missing.empty())
      << missing.size() << " of " << expected.size()
      << " files of the exFAT volume are missing after the deep scan, first "
      << (missing.empty() ? std::string() : *missing.begin());
  // Nothing of the partitions before it.
  for (const std::string& line : found) {
    EXPECT_EQ(line.find("/e2/"), std::string::npos) << line;
    EXPECT_EQ(line.find("/e3/"), std::string::npos) << line;
  }
  Quit(out, program);
}

TEST(PartitionDeepScanX11, TheExfatTileOfUnlabelledPartitionsFindsItsFilesAfterADeepScan) {
  if (std::getenv("NVK_UNDER_XVFB")) {
    DeepScanOnX();
    return;
  }
  RunUnderXvfb("PartitionDeepScanX11", "PartitionDeepScanX11.*");
}

}  // namespace partition_deep_scan_x11
