// A real ext2 volume (100,352 sectors at 2048, 1 KiB blocks, full) on a disk whose last sector
// is missing: the device ends inside the volume's last block group. Both scans take the volume;
// what lies past the end is lost, and only the file that reaches there comes back partial.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "model/recover/RecoverJob.h"
#include "storage/DiskDevice.h"
#include "storage/PartitionDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/model/ScanHarness.h"
#include "tests/model/scan/WholeDiskScanSupport.h"

namespace nvk::test {
namespace {

constexpr uint64_t kStart = 2048;
constexpr uint64_t kVolumeSectors = 100352;

Content VolumeFiles(uint64_t fillerBytes) {
  Content c;
  c.Dir("/docs");
  for (int i = 0; i < 12; ++i)
    c.File("/docs/f" + std::to_string(i) + ".bin", SeededBytes(70 + i, 900 + 2900 * i));
  c.File("/filler.bin", SeededBytes(99, fillerBytes));
  return c;
}

// The file blocks of 1 KiB a file of n data blocks takes with its indirect blocks.
uint64_t BlocksWithIndirect(uint64_t n) {
  uint64_t total = n;
  if (n > 12) total += 1;
  if (n > 12 + 256) total += 1 + (n - 12 - 256 + 255) / 256;
  return total;
}

struct CutDisk {
  KitImage volume;            // the whole volume
  KitImage disk;              // the disk, its last sector cut off
  std::string lastBlockFile;  // the file that holds the volume's last block
};

// The filler takes every block the other files leave free: the volume is full, and one of its
// files holds its last block.
CutDisk MakeCutDisk() {
  ExtOptions o;
  o.version = 2;
  o.sizeBytes = kVolumeSectors * 512;
  const KitImage empty = MakeExt(o, VolumeFiles(0));
  std::smatch m;
  const std::string header = ToolOutput({"dumpe2fs", "-h", empty.path});
  EXPECT_TRUE(std::regex_search(header, m, std::regex("Free blocks:\\s+(\\d+)")));
  const uint64_t free = m.empty() ? 0 : std::stoull(m[1]);
  uint64_t blocks = free;
  while (blocks > 0 && BlocksWithIndirect(blocks) > free) --blocks;
  CutDisk out;
  out.volume = MakeExt(o, VolumeFiles(blocks * 1024));
  const std::string owner = ToolOutput(
      {"debugfs", "-R", "icheck " + std::to_string(kVolumeSectors / 2 - 1), out.volume.path});
  if (std::regex_search(owner, m, std::regex("\n\\d+\\s+(\\d+)"))) {
    for (const ManifestEntry& e : out.volume.manifest.entries)
      if (!e.directory && e.record == std::stoull(m[1])) out.lastBlockFile = e.path;
  }
  const KitImage disk =
      MakeDisk({.sizeBytes = (kStart + kVolumeSectors) * 512,
                .sfdiskScript = "label: dos\nstart=" + std::to_string(kStart) +
                                ", size=" + std::to_string(kVolumeSectors) + ", type=83\n",
                .volumes = {{kStart, out.volume.path}}});
  out.disk = CachedImage("last sector cut off: " + disk.path,
                         [&](const std::string& path, Manifest& manifest) {
                           WritableCopy(disk, path);
                           std::filesystem::resize_file(path, disk.size - 512);
                           manifest = out.volume.manifest;
                         });
  return out;
}

// The quick scan of the partition as the table's reader gives it (cut at the disk's end) reads
// the volume instead of refusing it.
TEST(Ext2CutShort, TheQuickScanOfThePartitionReadsTheVolume) {
  const CutDisk d = MakeCutDisk();
  CDiskDevice disk(d.disk.path, 512);
  ASSERT_TRUE(disk.IsOpen());
  CBasicPartitionDevice partition(&disk, kStart, kVolumeSectors - 1);
  HarnessBrowser browser;
  CHeadlessProgress strip;
  LocationRecord location;
  location.device = &partition;
  location.fileSystemType = kFsEXT2;
  RecoveryGraph graph;
  graph.SetPadForTest(0, 0);
  graph.SetDirectoryTree(&browser);
  graph.SetWindows(&strip, nullptr);
  graph.SelectPartition(&location, 0);
  ASSERT_EQ(graph.DoScan(0), 0);
  while (strip.GetEndings().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  graph.StopWorker();
  EXPECT_EQ(strip.GetEndings().front().rc, 0u);
  graph.ReleaseController(1);
}

TEST(Ext2CutShort, TheCompleteScanTakesTheVolumeAndOnlyTheFileReachingPastTheEndIsPartial) {
  const CutDisk d = MakeCutDisk();
  ASSERT_FALSE(d.lastBlockFile.empty()) << "no file holds the volume's last block";
  wholedisk::WholeDiskScan scan(d.disk.path);
  ASSERT_EQ(scan.rc, 0u);
  const wholedisk::PartitionRow* row = scan.BuiltAt(kStart);
  ASSERT_NE(row, nullptr) << scan.Report();
  EXPECT_EQ(row->type, kFsEXT2);
  EXPECT_EQ(row->sectors, kVolumeSectors - 1);
  CFileNode* root = scan.RootWithin(kFsEXT2, kStart, kStart + 1);
  ASSERT_NE(root, nullptr) << scan.Report();

  wholedisk::SelectAll(root);
  TempDir dir;
  CRecoverJob job;
  char made[4096] = {};
  job.RecoverFolder(nullptr, scan.device, root, dir.path().c_str(), made, sizeof made);
  const std::string base = made;
  size_t exact = 0;
  bool partialSeen = false;
  for (const RecoveredFileReport& r : job.report) {
    if (r.path.empty() || r.path.rfind(base, 0) != 0) continue;
    const std::string rel = r.path.substr(base.size());
    const ManifestEntry* e = d.volume.manifest.Find(rel);
    if (e == nullptr || e->directory) continue;
    SCOPED_TRACE(rel);
    if (rel != d.lastBlockFile) {
      EXPECT_EQ(r.state, RecoveredState::kDone);
      EXPECT_EQ(Sha256File(r.path), e->sha256);
      ++exact;
      continue;
    }
    partialSeen = true;
    // The missing sector is the second half of the file's block there: every other byte is its
    // own (the copy ends early where the missing sector is its end).
    EXPECT_EQ(r.state, RecoveredState::kPartial);
    EXPECT_EQ(r.unreadableBytes + r.missingBytes, 512u);
    const std::string got = ReadFileBytes(r.path, 0, static_cast<size_t>(e->size));
    const std::string want = rel == "/filler.bin"
                                 ? SeededBytes(99, e->size)
                                 : SeededBytes(70 + std::stoi(rel.substr(7)), e->size);
    ASSERT_GE(got.size() + 512, want.size());
    size_t differing = want.size() - got.size();
    for (size_t i = 0; i < got.size(); ++i) differing += got[i] != want[i] ? 1 : 0;
    EXPECT_LE(differing, 512u);
  }
  EXPECT_TRUE(partialSeen);
  EXPECT_EQ(exact, 12u);
}

}  // namespace
}  // namespace nvk::test
