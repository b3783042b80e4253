// The Ext2/3 deleted-file scan against plain reads of the same bytes (the inode tables and the
// directory blocks it read), on an ext2 volume of many small files made with mke2fs -d and
// debugfs (kept in the work folder for later runs).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchTiming.h"
#include "fat_ext/ext2/Ext2FileSystem.h"
#include "fat_ext/ext2/Ext2QuickSearch.h"
#include "model/nodes/FileNode.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/TreeBuilder.h"
#include "storage/DiskDevice.h"
#include "tests/model/ScanFakes.h"
#include "tests/model/ScanSinks.h"

namespace {

// Measures how many times longer a deleted-file scan of an ext2 image takes than reading the same
// ranges with pread. Bench has MakeImage build the image or reuse the one its stamp matches, then
// each round runs a new search through a recording device and replays the noted sector ranges
// through a separate descriptor. An extra round zero fills the page cache and is not counted. Of
// the other rounds the smallest time is printed, as disturbances only add time.
double Best(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// Returns 0 when the image is in place and 1 when mke2fs or debugfs fails. Files are made in whole
// folders of 100: asking for 250 gives 2 folders and 200 files, while the stamp keeps the 250 so
// that the same request matches next time.
int MakeImage(const std::string& work, const std::string& image, int files) {
  const std::string stamp = image + ".files";
  {
    std::ifstream in(stamp);
    int made = -1;
    if (in >> made && made == files && std::filesystem::exists(image)) {
      std::printf("reusing %s\n", image.c_str());
      return 0;
    }
  }
  const std::string src = work + "/src";
  std::filesystem::remove_all(src);
  std::filesystem::remove(image);
  const int folders = std::max(1, files / 100);
  for (int d = 0; d < folders; ++d) {
    const std::string dir = src + "/folder" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 100; ++i) std::ofstream(dir + "/file number " + std::to_string(i) + ".txt") << "x";
  }
  // For 100,000 files this is 265,536 blocks of 1 KiB, about 259 MiB, with 105,024 inodes asked
  // for below. Each one-byte file takes a whole block, so the rest is room for directories and
  // inode tables.
  const uint64_t blocks = 2ull * files + 65536;
  if (RunCommand("mke2fs -q -F -t ext2 -b 1024 -N " + std::to_string(files + 4 * folders + 1024) + " -d '" + src + "' '" +
          image + "' " + std::to_string(blocks)) != 0) {
    return 1;
  }
  // One file of every folder deleted, and a tenth of the folders' second file.
  std::string cmds;
  for (int d = 0; d < folders; ++d) {
    cmds += "rm \"/folder" + std::to_string(d) + "/file number 7.txt\"\n";
    if (d % 10 == 0) cmds += "rm \"/folder" + std::to_string(d) + "/file number 0.txt\"\n";
  }
  // The temporary stream closes at the end of this statement, so the commands are written out
  // before debugfs opens the file.
  std::ofstream(work + "/cmds") << cmds;
  if (RunCommand("debugfs -w -f '" + work + "/cmds' '" + image + "' >/dev/null 2>&1") != 0) return 1;
  std::filesystem::remove_all(src);
  std::ofstream(stamp) << files;
  return 0;
}

int Bench(const std::string& work, int files, int rounds) {
  std::filesystem::create_directories(work);
  const std::string image = work + "/ext2.img";
  if (MakeImage(work, image, files) != 0) return 1;
  CDiskDevice disk(image, 512);
  const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::vector<double> scanWall, scanCpu, rawWall;
  uint64_t entries = 0, inodes = 0;
  std::vector<std::pair<int64_t, int64_t>> reads;
  std::vector<uint8_t> buffer;
  for (int round = 0; round <= rounds; ++round) {
    nvk::test::RecordingDevice device(&disk);
    CountingBuilder builder;
    nvk::test::QuietProgress sink;
    CExt2QuickSearch search;
    search.SetTreeBuilder(&builder);
    const Clock::time_point t = Clock::now();
    const double c = CpuNow();
    const uint32_t rc = search.Search(&device, &sink);
    const double cpu = CpuNow() - c;
    const double wall = Since(t);
    if (rc != 0) std::fprintf(stderr, "scan result 0x%X\n", rc);
    entries = builder.entries;
    inodes = search.GetStats().inodesScanned;
    reads = device.reads;
    // Grown to the largest read before the clock starts, so that allocating and first touching the
    // buffer stay out of the plain-read time.
    for (const auto& [first, count] : reads) buffer.resize(std::max(buffer.size(), static_cast<size_t>(count) * 512));
    const Clock::time_point r = Clock::now();
    for (const auto& [first, count] : reads) {
      // Ranges are in 512-byte sectors: first 2 and count 2 become 1,024 bytes at offset 1,024.
      if (pread(fd, buffer.data(), static_cast<size_t>(count) * 512, first * 512) < 0) break;
    }
    const double raw = Since(r);
    if (round == 0) continue;  // warms the page cache
    scanWall.push_back(wall);
    scanCpu.push_back(cpu);
    rawWall.push_back(raw);
  }
  close(fd);
  std::printf("volume           %" PRIu64 " inodes scanned, %" PRIu64 " nodes reported, %zu reads\n", inodes, entries,
              reads.size());
  std::printf("inode scan       %.0f inodes/s (best of %d)\n", static_cast<double>(inodes) / Best(scanWall), rounds);
  // The best scan and the best read may come from different rounds. A scan of 0.0500 s against
  // reads of 0.0020 s prints 25.0x.
  std::printf("quick search     wall %.4f s (cpu %.4f s) vs pread of the same blocks %.4f s: %.1fx (target <= 50x)\n",
              Best(scanWall), Best(scanCpu), Best(rawWall), Best(scanWall) / Best(rawWall));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "run") {
    std::printf("usage: ext2_quick_bench run [WORKDIR [FILES [ROUNDS]]]\n"
                "  makes an ext2 volume (1 KiB blocks) of FILES one-byte files (100,000) in folders of 100 with\n"
                "  mke2fs -d, removes one file of each folder with debugfs, in WORKDIR (default\n"
                "  /tmp/ext2_quick_bench; kept and reused while FILES stays the same) and times the deleted-file\n"
                "  scan with a counting builder against warm plain reads of the blocks it read; best of ROUNDS (3)\n");
    return 0;
  }
  // ROUNDS is held to at least 1, so at least one round is counted after the warming one.
  return Bench(argc > 2 ? argv[2] : "/tmp/ext2_quick_bench", argc > 3 ? std::atoi(argv[3]) : 100000,
               argc > 4 ? std::max(1, std::atoi(argv[4])) : 3);
}
