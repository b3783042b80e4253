// The FAT deleted-file scan against plain reads of the same bytes, on a sparse FAT32 of more
// than 8M clusters made with mkfs.fat and mtools (kept in the work folder for later runs); and
// the scan of one chain of nested deleted folders, whose time must grow linearly with its depth.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchTiming.h"
#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATQuickSearch.h"
#include "fat_ext/fat/FATTable.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/filter/RecoveryFilter.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/TreeBuilder.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/model/ScanFakes.h"
#include "tests/model/ScanSinks.h"

namespace {

// Times the stages of a FAT32 deleted-file scan and prints them as ratios, in two modes picked by
// main. Bench makes or reuses an image on disk and alternates each timed step with a pread pass
// over the same sectors; for the whole scan these are the ranges the recording device noted. Run
// building is instead compared between two file sizes. NestedBench patches a chain of deleted
// folders into a volume held in memory and scans it at three depths. The printed times are medians
// over the rounds.
struct Times {
  // One value per counted round in each list. The lists are sorted separately for their medians,
  // so the wall and cpu figures of a line can come from different rounds.
  std::vector<double> wall, cpu;
};

// Prints the medians of both sides and their ratios. The target is only text beside the figures;
// nothing compares the ratio with it.
void Report(const char* what, const Times& ours, const Times& plain, const char* target) {
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double w = median(ours.wall), pw = median(plain.wall), c = median(ours.cpu), pc = median(plain.cpu);
  std::printf("%-16s wall %.4f s vs pread %.4f s: %.1fx; cpu %.4f s vs %.4f s: %.1fx (target %s)\n", what, w, pw,
              w / pw, c, pc, c / pc, target);
}

// Reads are noted, so that the same bytes can be read again plainly.
using nvk::test::QuietProgress;
using nvk::test::RecordingDevice;

// Sorts a copy, so the caller's list keeps its round order. Five values give the third smallest;
// an even count gives the upper of the two middle ones, so four values also give the third
// smallest. An empty list gives 0.
double Median(const std::vector<double>& values) {
  std::vector<double> v = values;
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One warm pass over the ranges with plain pread, into a buffer already touched.
void PreadRanges(int fd, const std::vector<std::pair<int64_t, int64_t>>& ranges, std::vector<uint8_t>& buffer,
                 Times* times) {
  // The buffer is brought to the largest range in a pass of its own, so that no resize falls
  // inside the timed loop below.
  for (const auto& [first, count] : ranges) {
    const size_t bytes = static_cast<size_t>(count) * 512;
    if (buffer.size() < bytes) buffer.resize(bytes);
  }
  const Clock::time_point t = Clock::now();
  const double c = CpuNow();
  for (const auto& [first, count] : ranges) {
    if (pread(fd, buffer.data(), static_cast<size_t>(count) * 512, first * 512) < 0) break;
  }
  // A null pointer marks a warming pass: the reads are done but their times are dropped.
  if (times != nullptr) {
    times->cpu.push_back(CpuNow() - c);
    times->wall.push_back(Since(t));
  }
}

// What one scan leaves behind. The reads are pairs of first sector and sector count, in the form
// PreadRanges takes, so they can be replayed directly.
struct ScanFigures {
  double seconds = 0;
  double cpu = 0;
  uint64_t entries = 0;
  std::vector<std::pair<int64_t, int64_t>> reads;
};

// Each call uses its own recording device, builder and search, so the entries and reads returned
// belong to this scan alone. A nonzero result is reported on stderr, and the figures are still
// returned.
ScanFigures Scan(CDiskDevice* disk) {
  RecordingDevice device(disk);
  CountingBuilder builder;
  QuietProgress sink;
  CFATQuickSearch search;
  search.SetTreeBuilder(&builder);
  ScanFigures f;
  const Clock::time_point t = Clock::now();
  const double c = CpuNow();
  const uint32_t rc = search.Search(&device, &sink);
  f.cpu = CpuNow() - c;
  f.seconds = Since(t);
  if (rc != 0) std::fprintf(stderr, "scan result 0x%X\n", rc);
  f.entries = builder.entries;
  f.reads = device.reads;
  return f;
}

int MakeImage(const std::string& work, const std::string& image, int entries) {
  const std::string stamp = image + ".entries";
  {
    std::ifstream in(stamp);
    int made = -1;
    if (in >> made && made == entries && std::filesystem::exists(image)) {
      std::printf("reusing %s\n", image.c_str());
      return 0;
    }
  }
  const std::string src = work + "/src";
  std::filesystem::remove_all(src);
  std::filesystem::remove(image);
  // The old stamp goes before the remake and the new one is written last, so an image left half
  // made by a failed command is not reused by a later run.
  std::filesystem::remove(stamp);
  // Folders of 200 one-cluster files (mtools slows down on big folders).
  const int folders = std::max(1, entries / 200);
  for (int d = 0; d < folders; ++d) {
    const std::string dir = src + "/folder" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 200; ++i) std::ofstream(dir + "/file number " + std::to_string(i) + ".txt") << "x";
  }
  // truncate only sets the length, so the image stays sparse. 4608 MiB are 9,437,184 sectors, and
  // with one sector per cluster nearly all of them become clusters. The star stands outside the
  // quotes so that the shell expands it and the folders land in the root of the volume.
  if (RunCommand("truncate -s 4608M '" + image + "'") != 0 ||
      RunCommand("mkfs.fat -F 32 -s 1 -S 512 '" + image + "' >/dev/null") != 0 ||
      RunCommand("MTOOLS_SKIP_CHECK=1 mcopy -s -Q -i '" + image + "' '" + src + "'/* ::/") != 0) {
    return 1;
  }
  // A tenth of the folders deleted whole, and one file of each other folder.
  std::string deletions;
  // With 50,000 entries there are 250 folders: 25 are deleted whole, one command each, and the
  // other 225 lose one file each through a single mdel call.
  for (int d = 0; d < folders; ++d) {
    const std::string folder = "::/folder" + std::to_string(d);
    if (d % 10 == 0) {
      RunCommand("MTOOLS_SKIP_CHECK=1 mdeltree -i '" + image + "' " + folder);
    } else {
      deletions += " '" + folder + "/file number 7.txt'";
    }
  }
  if (!deletions.empty()) RunCommand("MTOOLS_SKIP_CHECK=1 mdel -i '" + image + "'" + deletions);
  std::filesystem::remove_all(src);
  std::ofstream(stamp) << entries;
  return 0;
}

int Bench(const std::string& work, int entries, int rounds) {
  std::filesystem::create_directories(work);
  const std::string image = work + "/fat32.img";
  if (MakeImage(work, image, entries) != 0) return 1;

  std::vector<uint8_t> dbr(512);
  CDiskDevice disk(image, 512);
  disk.ReadSectors(dbr.data(), 0, 1);
  const CFATBootSector boot(dbr.data(), 512);
  // FAT32 has no fixed root directory area, so the data clusters start right after the two FATs.
  const uint64_t dataStart = boot.GetFATOffset() + 2ull * boot.GetSectorsPerFAT();
  const uint64_t clusters = (boot.GetTotalSectors() - dataStart) / boot.GetSectorsPerCluster();
  std::printf("volume           %" PRIu64 " clusters, FAT %u sectors; %d rounds, medians\n", clusters,
              boot.GetSectorsPerFAT(), rounds);
  const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::vector<uint8_t> buffer;

  // FAT load and checks against a warm read of the same bytes, rounds interleaved.
  const int64_t fatSectors = static_cast<int64_t>(((clusters + 2) * 4 + 511) / 512);
  Times fatLoad, fatRaw;
  for (int round = 0; round <= rounds; ++round) {
    const Clock::time_point t = Clock::now();
    const double c = CpuNow();
    // Creating and destroying the table both lie inside the timed span.
    DestroyFATTable(
        CreateFATTable(&disk, boot.GetFATOffset(), kFatKind32, boot.GetSectorsPerFAT(), clusters, true, true));
    const double cpu = CpuNow() - c;
    const double wall = Since(t);
    // Reads just the sectors that hold entries, four bytes for each cluster and for the two
    // reserved entries in front. A volume of 1,000,000 clusters needs 4,000,008 bytes, rounded up
    // to 7,813 sectors.
    PreadRanges(fd, {{boot.GetFATOffset(), fatSectors}}, buffer, round == 0 ? nullptr : &fatRaw);
    if (round == 0) continue;  // warms the page cache
    fatLoad.wall.push_back(wall);
    fatLoad.cpu.push_back(cpu);
  }
  Report("FAT load+check", fatLoad, fatRaw, "<= 15x");
  {
    // Splits the cpu time at c1 into the constructor and Check. No warming round is needed, as the
    // loop above has already read the same FAT. The table's destructor runs after both values are
    // stored and counts in neither.
    std::vector<double> loads, checks;
    for (int round = 0; round < rounds; ++round) {
      const double c0 = CpuNow();
      CFAT32Table table(&disk, boot.GetFATOffset(), boot.GetSectorsPerFAT(), clusters);
      const double c1 = CpuNow();
      if (!table.Check()) std::printf("FAT refused\n");
      loads.push_back(c1 - c0);
      checks.push_back(CpuNow() - c1);
    }
    std::printf("  of which       load %.4f s, check %.4f s (cpu)\n", Median(loads), Median(checks));
  }

  // The whole deleted-file scan against a warm read of everything it read.
  Times scan, scanRaw;
  // Declared outside the loop because the entry and read counts of the final round are printed
  // after it.
  ScanFigures last;
  for (int round = 0; round <= rounds; ++round) {
    last = Scan(&disk);
    PreadRanges(fd, last.reads, buffer, round == 0 ? nullptr : &scanRaw);
    if (round == 0) continue;
    scan.wall.push_back(last.seconds);
    scan.cpu.push_back(last.cpu);
  }
  std::printf("quick search     %" PRIu64 " entries reported, %zu reads\n", last.entries, last.reads.size());
  Report("quick search", scan, scanRaw, "<= 20x");

  // Run building of a deleted file from cluster 3 over 512-byte clusters: 1 GiB and 4 GiB.
  CDoubleFATTable* fat =
      CreateFATTable(&disk, boot.GetFATOffset(), kFatKind32, boot.GetSectorsPerFAT(), clusters, true, true);
  // Cluster numbers start at 2, so a volume of 1,000 clusters ends at number 1,001.
  const uint32_t lastCluster = static_cast<uint32_t>(clusters + 1);
  std::vector<double> small, large;
  size_t runCount = 0;
  for (int round = 0; round <= rounds; ++round) {
    // The second size is one byte short of 4 GiB, the largest that the 32-bit size field of a FAT
    // entry can hold. In 512-byte clusters the sizes need 2,097,152 and 8,388,608 clusters, which
    // is why the volume must have more than 8M.
    for (uint64_t size : {uint64_t{1} << 30, (uint64_t{4} << 30) - 1}) {
      const Clock::time_point t = Clock::now();
      CFATDataRunList* runs = BuildDeletedRuns(fat, 3, size, 512, lastCluster);
      const double seconds = Since(t);
      // The run count printed at the end is that of the larger file, since it comes second in each
      // round.
      runCount = runs != nullptr ? runs->GetRunCount() : 0;
      // The list belongs to this loop. It is freed after the clock has stopped, and before the
      // warming round is skipped, so that round frees its lists too.
      delete runs;
      if (round == 0) continue;
      (size == (uint64_t{1} << 30) ? small : large).push_back(seconds);
    }
  }
  DestroyFATTable(fat);
  std::printf("run building     1 GiB %.5f s, 4 GiB %.5f s (%zu runs); ratio %.2f (linear: about 4)\n",
              Median(small), Median(large), runCount, Median(large) / Median(small));
  close(fd);
  return 0;
}

// A FAT32 volume from mkfs.fat whose root holds one deleted folder, which holds the next, and so
// on `depth` deep: clusters 3, 4, ... each with ".", ".." and the next folder's deleted entry,
// their FAT entries free as deletion leaves them.
std::vector<uint8_t> NestedDeletedFolders(const std::string& work, uint32_t depth) {
  const std::string image = work + "/nested.img";
  std::filesystem::remove(image);
  // A depth of 20,000 gives 60 MiB. Each further 1,000 folders add 1 MiB but fill only about half
  // of it. The base of 40 MiB is 81,920 sectors, which leaves more than the 65,525 clusters FAT32
  // needs at least.
  const uint64_t megabytes = 40 + depth / 1000;  // one-sector clusters: room for every folder
  if (RunCommand("truncate -s " + std::to_string(megabytes) + "M '" + image + "'") != 0 ||
      RunCommand("mkfs.fat -F 32 -s 1 -S 512 '" + image + "' >/dev/null") != 0) {
    return {};
  }
  std::vector<uint8_t> bytes(std::filesystem::file_size(image));
  {
    std::ifstream in(image, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::remove(image);
  const CFATBootSector boot(bytes.data(), 512);
  const uint64_t dataStart = boot.GetFATOffset() + 2ull * boot.GetSectorsPerFAT();
  const uint32_t root = boot.GetRootCluster();
  // Cluster 2 is the first data sector, so cluster 3 lies at dataStart + 1. Multiplying by 512
  // alone is right only because mkfs.fat is told to use one sector per cluster.
  auto clusterAt = [&](uint32_t cluster) { return bytes.data() + (dataStart + cluster - 2) * 512; };
  // Fills a 32-byte folder entry: 11 name bytes, the directory attribute 0x10, and the cluster
  // number split into a high half at byte 20 and a low half at byte 26, low byte first. Cluster
  // 70,000 is 0x11170, so bytes 20 and 21 become 01 00 and bytes 26 and 27 become 70 11.
  auto entry = [](uint8_t* at, const char* name11, uint32_t cluster) {
    std::memcpy(at, name11, 11);
    at[11] = 0x10;
    at[20] = static_cast<uint8_t>(cluster >> 16);
    at[21] = static_cast<uint8_t>(cluster >> 24);
    at[26] = static_cast<uint8_t>(cluster);
    at[27] = static_cast<uint8_t>(cluster >> 8);
  };
  uint8_t* rootDir = clusterAt(root);
  // The search below stops at the first entry whose first byte is 0, the end mark of a FAT
  // directory, so entries already in the root are kept.
  uint8_t* slot = rootDir;
  while (slot < rootDir + 512 && slot[0] != 0) slot += 32;
  // A first byte of 0xE5 marks the entry as deleted. The letter after the escape must not be a hex
  // digit, or the compiler would read it as part of the escape; the name must also stay 11 bytes
  // long.
  entry(slot, "\xE5OLDER     ", 3);
  // For a depth of 3 this fills clusters 3, 4 and 5. Their parent entries hold 0, 3 and 4, where 0
  // is how FAT names the root as parent, and cluster 5 gets no child entry, which ends the chain.
  for (uint32_t i = 0; i < depth; ++i) {
    const uint32_t cluster = 3 + i;
    uint8_t* dir = clusterAt(cluster);
    std::memset(dir, 0, 512);
    entry(dir, ".          ", cluster);
    entry(dir + 32, "..         ", i == 0 ? 0 : cluster - 1);
    if (i + 1 < depth) entry(dir + 64, "\xE5UB        ", cluster + 1);
  }
  return bytes;
}

// Lets through every node that is not null and gives all of them the same category mask. Flags and
// masks set from outside are ignored, so filtering cannot change what the timed run handles.
class AcceptEverything : public IRecoveryFilter {
 public:
  uint32_t GetFlag() override { return 0; }
  void SetFlag(uint32_t) override {}
  BOOL Accept(CFileNode* node) override { return node != nullptr ? 1 : 0; }
  void SetMask(uint32_t) override {}
  uint32_t GetCategoryMask(CFileNode*) override { return 0x40; }
};

// The whole deleted-file scan as the product runs it: the controller, the tree builder and the
// tree they show.
double ControllerScan(IStorageDevice* device) {
  AcceptEverything filter;
  nvk::test::RootsTree tree;
  QuietProgress sink;
  // Declared after the filter, tree and sink it is given pointers to, so it is destroyed before
  // them. That happens after the time is taken.
  CDeletedRecoveryController controller;
  controller.Init(&filter);
  controller.SetPartition(kFsFAT32, "nested");
  const Clock::time_point t = Clock::now();
  const uint32_t rc = controller.Run(device, &sink, &tree, "nested", 0);
  const double seconds = Since(t);
  if (rc != 0) std::fprintf(stderr, "controller result 0x%X\n", rc);
  return seconds;
}

int NestedBench(const std::string& work, uint32_t depth, int rounds) {
  std::filesystem::create_directories(work);
  std::printf("nested deleted folders, %d rounds, medians\n", rounds);
  double previous = 0;
  // The default depth of 20,000 runs as 5,000, 10,000 and 20,000, so each step after the first has
  // the one before it as its half.
  for (uint32_t n : {depth / 4, depth / 2, depth}) {
    std::vector<uint8_t> bytes = NestedDeletedFolders(work, n);
    if (bytes.empty()) return 1;
    // The device takes over the bytes, and the vector must not be used after this.
    CMemoryStorageDevice device(std::move(bytes), 512);
    std::vector<double> times;
    uint64_t entries = 0;
    for (int round = 0; round < rounds; ++round) {
      CountingBuilder builder;
      QuietProgress sink;
      CFATQuickSearch search;
      search.SetTreeBuilder(&builder);
      const Clock::time_point t = Clock::now();
      const uint32_t rc = search.Search(&device, &sink);
      times.push_back(Since(t));
      if (rc != 0) std::fprintf(stderr, "scan result 0x%X\n", rc);
      entries = builder.entries;
    }
    const double seconds = Median(times);
    std::vector<double> whole;
    for (int round = 0; round < rounds; ++round) whole.push_back(ControllerScan(&device));
    std::printf("depth %6u      %.4f s, %" PRIu64 " entries reported (with the tree builder: %.4f s)", n, seconds,
                entries, Median(whole));
    // The first depth has nothing to be compared with. The ratio uses the plain scan's median, not
    // the time with the tree builder.
    if (previous > 0) std::printf("; %.2fx the half depth (linear: about 2)", seconds / previous);
    std::printf("\n");
    previous = seconds;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "nested") {
    return NestedBench(argc > 3 ? argv[3] : "/tmp/fat_quick_bench",
                       argc > 2 ? static_cast<uint32_t>(std::max(4, std::atoi(argv[2]))) : 20000,
                       argc > 4 ? std::max(1, std::atoi(argv[4])) : 3);
  }
  if (mode != "run") {
    std::printf("usage: fat_quick_bench run [WORKDIR [ENTRIES [ROUNDS]]]\n"
                "  makes a sparse 4.5 GiB FAT32 (-s 1, about 9.3M clusters) with ENTRIES files (50,000) in WORKDIR\n"
                "  (default /tmp/fat_quick_bench; kept and reused while ENTRIES stays the same) and times, over\n"
                "  ROUNDS rounds (5), the FAT load, the whole deleted-file scan and the run building of deleted\n"
                "  1 GiB and 4 GiB files, against warm plain reads of the same bytes; medians\n"
                "usage: fat_quick_bench nested [DEPTH [WORKDIR [ROUNDS]]]\n"
                "  times, over ROUNDS rounds (3), the deleted-file scan of a FAT32 holding one chain of DEPTH\n"
                "  (20,000) nested deleted folders, and of a quarter and half as deep: each doubling of the\n"
                "  depth should about double the time\n");
    return 0;
  }
  return Bench(argc > 2 ? argv[2] : "/tmp/fat_quick_bench", argc > 3 ? std::atoi(argv[3]) : 50000,
               argc > 4 ? std::max(1, std::atoi(argv[4])) : 5);
}
