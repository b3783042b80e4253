// The exFAT complete search on a disk image of 1.2 GiB: an exFAT volume with a few thousand folders
// made through the exfat-fuse driver at sector 2048, the rest random bytes. Measures (a) a raw
// sequential read of the image in 4 MiB requests (warm, best of three) against (b) the time inside
// the searcher's AnalyzeSectors when it is fed the way the complete scan feeds it (the read-ahead
// cache's current block, other searchers and carving off); and the end-of-scan analysis
// (EndSearch) and heap per directory record for volumes of 2,500, 5,000 and 10,000 folders. The
// images are kept in the work folder for later runs.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fat_ext/exfat/ExFatCompleteSearch.h"
#include "model/nodes/FileNode.h"
#include "storage/CacheDevice.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/Mounts.h"
#include "tests/fixtures/Tool.h"
#include "tests/model/ScanFakes.h"

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Used only in the printed text. The real position comes from the dd call in MakeDiskImage, whose
// seek of 1 MiB equals 2048 sectors of 512 bytes, so the two must change together.
constexpr uint64_t kVolumeStart = 2048;
constexpr uint64_t kImageBytes = 1200ull << 20;

// Takes over each node the searcher hands it and deletes it at once, so found entries do not pile
// up on the heap that Search measures. Both calls answer 1.
class DroppingBuilder : public nvk::test::NullBuilder {
 public:
  DroppingBuilder() : NullBuilder(1) {}
  BOOL AddRootNode(CFileSystemNode* root) override {
    CFileNode::DeleteNode(root);
    return 1;
  }
  BOOL AddFoundEntry(CFileNode* node, uint32_t, uint32_t*) override {
    CFileNode::DeleteNode(node);
    ++entries;
    return 1;
  }
  uint64_t entries = 0;
};

// An image is reused when the first line of its ".made" file equals the wanted description. A
// missing file leaves the string empty, which matches no description, so the image is made anew.
bool Reuse(const std::string& image, const std::string& want) {
  std::ifstream in(image + ".made");
  std::string made;
  std::getline(in, made);
  return made == want && std::filesystem::exists(image);
}

// A 256 MiB volume of 4 KiB clusters: `folders` folders of two files each, every tenth folder
// holding a subfolder, one folder in twenty deleted.
std::string MakeVolume(const std::string& work, int folders) {
  const std::string image = work + "/exfat-" + std::to_string(folders) + ".img";
  const std::string want = "folders=" + std::to_string(folders);
  if (Reuse(image, want)) return image;
  using namespace nvk::test;
  std::filesystem::remove(image);
  RunTool({"truncate", "-s", "256M", image});
  {
    LoopDevice loop(image, 512, /*readOnly*/ false);
    RunTool({"mkfs.exfat", "-c", "4096", "-L", "BENCH", loop.path()});
    ExfatMount mount(loop.path(), work + "/mnt");
    for (int d = 0; d < folders; ++d) {
      // Spreads the folders a hundred to a parent: number 2345 becomes "/folder 23/sub2345".
      const std::string dir = mount / ("/folder " + std::to_string(d / 100) + "/sub" + std::to_string(d));
      std::filesystem::create_directories(dir);
      std::ofstream(dir + "/a.txt") << "folder " << d;
      // 5,000 bytes do not fit one 4 KiB cluster, so this file takes two, while a.txt takes one.
      std::ofstream(dir + "/b.bin") << std::string(5000, static_cast<char>('a' + d % 26));
      if (d % 10 == 0) std::filesystem::create_directories(dir + "/inner");
    }
    // Deletion starts after everything has been created, so no later file is written over the
    // freed directory records. The deleted folders are multiples of 20 and so also had an "inner"
    // subfolder.
    for (int d = 0; d < folders; d += 20) {
      std::filesystem::remove_all(mount / ("/folder " + std::to_string(d / 100) + "/sub" + std::to_string(d)));
    }
    // Unmounted inside the block, while the loop device still exists; the ".made" file is written
    // only after both are gone.
    mount.Unmount();
  }
  std::ofstream(image + ".made") << want << "\n";
  return image;
}

std::string MakeDiskImage(const std::string& work, const std::string& volume, int folders) {
  const std::string image = work + "/exfat-complete-disk.img";
  // The description names the source volume as well, so an image built from another volume or
  // folder count is made again.
  const std::string want = "volume=" + volume + " folders=" + std::to_string(folders);
  if (Reuse(image, want)) return image;
  std::filesystem::remove(image);
  {
    std::ofstream out(image, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> block(1 << 17);
    // The block is 131,072 values of 8 bytes, 1 MiB, so 1,200 passes give exactly kImageBytes. The
    // fixed seed makes the random part the same each time.
    for (uint64_t written = 0; written < kImageBytes; written += block.size() * 8) {
      for (uint64_t& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  // Without notrunc, dd would cut the image off at the end of the copied volume and the random
  // bytes behind it would be lost.
  nvk::test::RunTool({"dd", "if=" + volume, "of=" + image, "bs=1M", "seek=1", "conv=notrunc", "status=none"});
  std::ofstream(image + ".made") << want << "\n";
  return image;
}

double RawRead(IStorageDevice* device) {
  const uint32_t n = 8192;
  std::vector<uint8_t> buffer(size_t{n} * device->GetSectorSize());
  const uint64_t total = device->GetTotalSectors();
  double best = 1e9;
  for (int round = 0; round < 4; ++round) {
    const Clock::time_point t = Clock::now();
    for (uint64_t s = 0; s < total; s += n) {
      // The last request is shortened to what is left. The 1.2 GiB image has 2,457,600 sectors,
      // exactly 300 requests, so this matters only for other sizes.
      device->ReadSectors(buffer.data(), static_cast<int64_t>(s), static_cast<int64_t>(std::min<uint64_t>(n, total - s)));
    }
    if (round > 0) best = std::min(best, Since(t));  // the first warms the page cache
  }
  return best;
}

struct SearchFigures {
  double analyze = 0;
  double endSearch = 0;
  uint64_t records = 0;
  uint64_t lentChunks = 0;
  size_t found = 0;
  double heapBytes = 0;  // heap held after the walk, before EndSearch
};

// Feeds the searcher as the complete scan does: the cache's current block, 4 MiB at a time.
SearchFigures Search(IStorageDevice* disk) {
  const uint32_t n = 8192;
  SearchFigures f;
  DroppingBuilder builder;
  // Taken before the cache and the searcher exist, so the later difference covers the heap held by
  // both, not by the searcher alone.
  const size_t heapBefore = mallinfo2().uordblks;
  {
    CStorageDeviceWithCache cache(disk);
    cache.SetCacheBlockSize(n);
    cache.StartCacheThread();
    // Declared after the cache, so it is destroyed first and the cache it points to is still
    // there.
    CExFatCompleteSearch search;
    search.SetStorageDevice(&cache);
    search.SetSectorsPerRead(n);
    search.SetTreeBuilder(&builder);
    search.BeginSearch();
    const uint64_t total = disk->GetTotalSectors();
    for (uint64_t c = 0; c * n < total; ++c) {
      // The block is selected and fetched before the clock starts, so the wait for its data is not
      // charged to AnalyzeSectors.
      cache.SetCurCacheBlock(static_cast<uint32_t>(c));
      (void)cache.GetCurBlockData();
      const Clock::time_point t = Clock::now();
      search.AnalyzeSectors(c * n, std::min<uint64_t>(n, total - c * n));
      f.analyze += Since(t);
    }
    // The heap must be read here, since EndSearch may allocate or free memory of its own.
    f.heapBytes = static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heapBefore);
    f.records = search.GetRecordsHandled();
    f.lentChunks = search.GetLentChunkCount();
    const Clock::time_point t = Clock::now();
    search.EndSearch();
    f.endSearch = Since(t);
    f.found = search.GetFound().size();
    cache.StopCacheThread();
  }
  return f;
}

int Bench(const std::string& work) {
  std::filesystem::create_directories(work);
  const std::vector<int> sizes = {2500, 5000, 10000};
  std::vector<std::string> volumes;
  for (int folders : sizes) volumes.push_back(MakeVolume(work, folders));
  const std::string image = MakeDiskImage(work, volumes[0], sizes[0]);

  CDiskDevice disk(image, 512);
  const double raw = RawRead(&disk);
  SearchFigures best;
  best.analyze = 1e9;
  for (int round = 0; round < 3; ++round) {
    const SearchFigures f = Search(&disk);
    // Keeps the whole set of figures from the fastest round, so the printed record and chunk
    // counts belong to the same run as the time.
    if (f.analyze < best.analyze) best = f;
  }
  const double bytes = static_cast<double>(disk.GetTotalSectors()) * 512;
  std::printf("image            %s, %.1f MiB, exFAT of %d folders at sector %" PRIu64 ", random bytes around it\n",
              image.c_str(), bytes / 1048576.0, sizes[0], kVolumeStart);
  std::printf("(a) raw read     %.4f s (%.0f MB/s; 4 MiB requests, warm, best of 3)\n", raw, bytes / 1e6 / raw);
  std::printf("(b) AnalyzeSectors %.4f s (%.0f MB/s; best of 3), %" PRIu64 " of %" PRIu64
              " chunks read in place; b/a %.3f (target <= 0.5) %s\n",
              best.analyze, bytes / 1e6 / best.analyze, best.lentChunks,
              (disk.GetTotalSectors() + 8191) / 8192, best.analyze / raw, best.analyze <= 0.5 * raw ? "ok" : "ABOVE");
  std::printf("    %" PRIu64 " directory records, EndSearch %.4f s, %zu partitions found\n", best.records, best.endSearch,
              best.found);

  double previous = 0;
  // Each size is twice the one before, which is what the ratio to the previous time relies on. The
  // first size has nothing to compare with and prints none.
  for (size_t i = 0; i < sizes.size(); ++i) {
    CDiskDevice volume(volumes[i], 512);
    SearchFigures f = Search(&volume);
    for (int round = 0; round < 2; ++round) {
      const SearchFigures again = Search(&volume);
      // Only the EndSearch time is the best of three runs; the records and the heap figure stay
      // those of the first run.
      if (again.endSearch < f.endSearch) f.endSearch = again.endSearch;
    }
    std::printf("(c) %5d folders: %6" PRIu64 " records, EndSearch %.4f s", sizes[i], f.records, f.endSearch);
    if (previous > 0) {
      const double ratio = f.endSearch / previous;
      std::printf(", x%.2f for twice the folders (target <= 2.5) %s", ratio, ratio <= 2.5 ? "ok" : "ABOVE");
    }
    std::printf(", heap %.0f bytes per record after the walk\n", f.records != 0 ? f.heapBytes / f.records : 0.0);
    previous = f.endSearch;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf(
        "usage: exfat_complete_bench WORKDIR\n"
        "  makes (once, kept in WORKDIR) exFAT volumes of 2,500, 5,000 and 10,000 folders through the\n"
        "  exfat-fuse driver (root, loop devices and /dev/fuse needed) and a 1.2 GiB disk image of\n"
        "  random bytes holding the first at sector 2048; prints (a) a raw read of the image, (b) the\n"
        "  exFAT complete searcher's AnalyzeSectors time over it (target b <= 0.5 a), and (c) EndSearch\n"
        "  time and heap per directory record for each volume (each doubling at most 2.5x the time).\n");
    return 0;
  }
  try {
    // Exceptions end the run with status 1. A missed target does not: it is printed as "ABOVE" and
    // the status is still 0.
    return Bench(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exfat_complete_bench: %s\n", e.what());
    return 1;
  }
}
