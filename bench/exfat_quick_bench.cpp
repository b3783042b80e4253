// The exFAT deleted-file scan against plain reads of the same bytes, on a volume filled through
// the exfat-fuse driver (50,000 entries in a few hundred folders, a few large chained files), and
// run building over FAT chains of 1M and 2M clusters written by the kit's exfatkit.py. The images
// are kept in the work folder for later runs.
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
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchTiming.h"
#include "fat_ext/exfat/ExFatBootSector.h"
#include "fat_ext/exfat/ExFatPartition.h"
#include "fat_ext/exfat/ExFatQuickSearch.h"
#include "model/nodes/FileNode.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/Content.h"
#include "tests/fixtures/Mounts.h"
#include "tests/fixtures/Tool.h"
#include "tests/model/ScanFakes.h"
#include "tests/model/ScanSinks.h"

namespace {

// Takes a copy because it sorts. For an even count it gives the upper of the two middle values, so
// 1, 2, 3, 4 yields 3; an empty list yields 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void WriteFile(const std::string& path, const std::string& bytes, bool append = false) {
  std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << bytes;
}

bool Reuse(const std::string& image, const std::string& stamp, const std::string& want) {
  std::ifstream in(stamp);
  std::string made;
  std::getline(in, made);
  return made == want && std::filesystem::exists(image);
}

// Folders of 200 small files and two pairs of large files grown in turns, then a tenth of the
// folders deleted whole and one file of every other folder.
int MakeScanImage(const std::string& work, const std::string& image, int entries) {
  const std::string stamp = image + ".made";
  const std::string want = "entries=" + std::to_string(entries);
  if (Reuse(image, stamp, want)) {
    std::printf("reusing %s\n", image.c_str());
    return 0;
  }
  std::filesystem::remove(image);
  // The old stamp goes before the work starts and the new one is written at the very end, so a run
  // that is broken off leaves no stamp and the image is made again next time.
  std::filesystem::remove(stamp);
  using namespace nvk::test;
  RunTool({"truncate", "-s", "3G", image});
  {
    LoopDevice loop(image, 512, /*readOnly*/ false);
    RunTool({"mkfs.exfat", "-c", "4096", "-L", "BENCH", loop.path()});
    ExfatMount mount(loop.path(), work + "/mnt");
    // 50,000 entries make 250 folders. The count is rounded down to whole folders of 200, but
    // never below one, so any request under 400 writes 200 files.
    const int folders = std::max(1, entries / 200);
    for (int d = 0; d < folders; ++d) {
      const std::string dir = mount / ("/folder" + std::to_string(d));
      std::filesystem::create_directories(dir);
      for (int i = 0; i < 200; ++i) WriteFile(dir + "/file number " + std::to_string(i) + ".txt", "x");
    }
    for (int pair = 0; pair < 2; ++pair) {
      const std::string a = mount / ("/big" + std::to_string(pair) + "a.bin");
      const std::string b = mount / ("/big" + std::to_string(pair) + "b.bin");
      // Each file grows by 64 KiB in turn with its partner, up to 25 MiB. As neither is written in
      // one go, their clusters can interleave and the files need FAT chains. The seeds 0 to 399
      // and 1000 to 1399 keep the two contents apart.
      for (int turn = 0; turn < 400; ++turn) {
        WriteFile(a, SeededBytes(turn, 65536), true);
        WriteFile(b, SeededBytes(turn + 1000, 65536), true);
      }
    }
    for (int d = 0; d < folders; ++d) {
      const std::string dir = mount / ("/folder" + std::to_string(d));
      // With 250 folders this deletes 25 whole ones (5,000 files) and one file in each of the
      // other 225.
      if (d % 10 == 0) {
        std::filesystem::remove_all(dir);
      } else {
        std::filesystem::remove(dir + "/file number 7.txt");
      }
    }
    // Its partner big1a stays, so a deleted large file lies among the clusters of a live one.
    std::filesystem::remove(mount / "/big1b.bin");
    mount.Unmount();
  }
  RunTool({"fsck.exfat", "-n", image});
  std::ofstream(stamp) << want << "\n";
  return 0;
}

// 512-byte clusters, and a FAT chain of `count` clusters at stride 2 (no two in a row).
int MakeChainImage(const std::string& image, uint32_t first, uint32_t count) {
  const std::string stamp = image + ".made";
  const std::string want = "chain=" + std::to_string(first) + "+" + std::to_string(count);
  if (Reuse(image, stamp, want)) return 0;
  using namespace nvk::test;
  std::filesystem::remove(image);
  RunTool({"truncate", "-s", "2200M", image});
  RunTool({"mkfs.exfat", "-c", "512", image});
  const std::string ops = image + ".ops.json";
  // With first = 1000 and 2,097,152 clusters at stride 2 the chain ends at cluster 4,195,302. The
  // 2,200 MiB image has 4,505,600 sectors of 512 bytes, which leaves room for that; a longer chain
  // or wider stride needs a larger image.
  std::ofstream(ops) << "[{\"op\": \"chain\", \"first\": " << first << ", \"count\": " << count
                     << ", \"stride\": 2}]";
  RunKitPython("exfatkit.py", {"patch", image, ops});
  std::ofstream(stamp) << want << "\n";
  return 0;
}

// What one scan cost and which reads it made. The reads are pairs of first sector and sector
// count, in the form PreadRanges replays.
struct ScanFigures {
  double seconds = 0;
  double cpu = 0;
  uint64_t entries = 0;
  std::vector<std::pair<int64_t, int64_t>> reads;
};

// Runs one deleted-file scan through a device that notes the reads, with a builder that counts
// entries. The search gets the recorder and not the disk itself, as the list of reads is the input
// of the raw comparison.
ScanFigures Scan(CDiskDevice* disk) {
  nvk::test::RecordingDevice device(disk);
  CountingBuilder builder;
  nvk::test::QuietProgress sink;
  CExFatQuickSearch search;
  search.SetTreeBuilder(&builder);
  ScanFigures f;
  const Clock::time_point t = Clock::now();
  const double c = CpuNow();
  const uint32_t rc = search.Search(&device, &sink);
  // The CPU clock is started after the wall clock and stopped before it, so its span lies inside
  // the wall time. The list of reads is copied only after both have stopped.
  f.cpu = CpuNow() - c;
  f.seconds = Since(t);
  if (rc != 0) std::fprintf(stderr, "scan result 0x%X\n", rc);
  f.entries = builder.entries;
  f.reads = device.reads;
  return f;
}

double PreadRanges(int fd, const std::vector<std::pair<int64_t, int64_t>>& ranges, std::vector<uint8_t>& buffer) {
  // Grows the buffer to the largest range before the clock starts, so no allocation falls into the
  // timed reads. The caller keeps the buffer between rounds.
  for (const auto& [first, count] : ranges) buffer.resize(std::max(buffer.size(), static_cast<size_t>(count) * 512));
  const Clock::time_point t = Clock::now();
  for (const auto& [first, count] : ranges) {
    if (pread(fd, buffer.data(), static_cast<size_t>(count) * 512, first * 512) < 0) break;
  }
  return Since(t);
}

int Bench(const std::string& work, int entries, int rounds) {
  std::filesystem::create_directories(work);
  const std::string image = work + "/exfat.img";
  if (MakeScanImage(work, image, entries) != 0) return 1;
  CDiskDevice disk(image, 512);
  const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::vector<uint8_t> buffer;
  std::vector<double> scanWall, scanCpu, rawWall;
  ScanFigures last;
  // Runs one round more than asked for, as round 0 is not counted.
  for (int round = 0; round <= rounds; ++round) {
    last = Scan(&disk);
    // Replays the reads recorded by the scan just made, so both sides of a round cover the same
    // sectors in the same order.
    const double raw = PreadRanges(fd, last.reads, buffer);
    if (round == 0) continue;  // warms the page cache
    scanWall.push_back(last.seconds);
    scanCpu.push_back(last.cpu);
    rawWall.push_back(raw);
  }
  close(fd);
  std::printf("quick search     %" PRIu64 " entries reported, %zu reads; %d rounds, medians\n", last.entries,
              last.reads.size(), rounds);
  std::printf("quick search     wall %.4f s (cpu %.4f s) vs pread of the same bytes %.4f s: %.1fx (target <= 20x)\n",
              Median(scanWall), Median(scanCpu), Median(rawWall), Median(scanWall) / Median(rawWall));

  // Run building over chains of 1M and 2M clusters.
  const uint32_t first = 1000;
  const uint32_t longest = 2 * 1024 * 1024;
  const std::string chainImage = work + "/exfat-chain.img";
  if (MakeChainImage(chainImage, first, longest) != 0) return 1;
  CDiskDevice chainDisk(chainImage, 512);
  std::vector<uint8_t> boot(512);
  // The partition below is set up by hand from this boot sector, without the search or a mount.
  chainDisk.ReadSectors(boot.data(), 0, 1);
  const CExFatBootSector bs(boot.data());
  std::vector<double> oneM, twoM;
  uint64_t blockReads = 0;
  size_t runs = 0;
  for (int round = 0; round <= rounds; ++round) {
    for (uint32_t count : {longest / 2, longest}) {
      // A new partition for each list, so the FAT reader starts afresh and BlockReads counts this
      // list's reads alone.
      CExFatPartition partition;
      partition.bytesPerSector = 512;
      partition.sectorsPerCluster = bs.GetSectorsPerCluster();
      partition.bytesPerCluster = 512 * partition.sectorsPerCluster;
      partition.heapStart = bs.GetClusterHeapOffset();
      // exFAT numbers its clusters from 2, so the first number past the end is the count plus 2.
      partition.clusterLimit = bs.GetClusterCount() + 2;
      partition.fat.Init(&chainDisk, bs.GetFatOffset(), bs.GetFatLength(), bs.GetClusterCount());
      ExFatFileRecord record;
      record.firstCluster = first;
      // The length decides how far the chain is followed. Both sizes start at the same cluster, so
      // the 1M case is the first half of the 2M chain.
      record.dataLength = uint64_t{count} * partition.bytesPerCluster;
      record.inUse = 1;
      const Clock::time_point t = Clock::now();
      std::unique_ptr<CExFatDataRunList> list(partition.BuildRunList(record));
      const double seconds = Since(t);
      // Overwritten on every pass. The longer chain comes second in the inner loop, so the printed
      // run count and block reads are those of the 2M case.
      runs = list->GetRunCount();
      blockReads = partition.fat.BlockReads();
      if (round == 0) continue;
      (count == longest ? twoM : oneM).push_back(seconds);
    }
  }
  std::printf("run building     1M clusters %.4f s, 2M clusters %.4f s (%zu runs): ratio %.2f (target <= 2.2)\n",
              Median(oneM), Median(twoM), runs, Median(twoM) / Median(oneM));
  // The division by the longest chain is right only because the 2M case was the last to set
  // blockReads.
  std::printf("FAT block reads  %" PRIu64 " for %u chain steps: %.3f per 1,000 steps\n", blockReads, longest,
              1000.0 * static_cast<double>(blockReads) / longest);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "run") {
    std::printf("usage: exfat_quick_bench run [WORKDIR [ENTRIES [ROUNDS]]]\n"
                "  makes (as root, through a loop device and the exfat-fuse driver) a sparse 3 GiB exFAT of 4 KiB\n"
                "  clusters with ENTRIES files (50,000) in folders of 200 and a few large chained files, and a\n"
                "  2.2 GiB exFAT of 512-byte clusters whose FAT holds a chain of 2M clusters, in WORKDIR (default\n"
                "  /tmp/exfat_quick_bench; kept and reused). Times over ROUNDS rounds (5) the deleted-file scan\n"
                "  against warm plain reads of the same bytes, and run building over chains of 1M and 2M\n"
                "  clusters; prints the FAT-block reads per 1,000 chain steps. Medians.\n");
    return 0;
  }
  try {
    // atoi gives 0 for text that is no number: as ENTRIES that still makes one folder of 200
    // files, and as ROUNDS it is raised to 1, so the medians have at least one value.
    return Bench(argc > 2 ? argv[2] : "/tmp/exfat_quick_bench", argc > 3 ? std::atoi(argv[3]) : 50000,
                 argc > 4 ? std::max(1, std::atoi(argv[4])) : 5);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
