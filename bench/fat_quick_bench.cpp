// The FAT deleted-file scan against plain reads of the same bytes, on a sparse FAT32 of more
// than 8M clusters made once per run with mkfs.fat and mtools.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATQuickSearch.h"
#include "fat_ext/fat/FATTable.h"
#include "model/FileNode.h"
#include "model/ScanInterfaces.h"
#include "model/TreeBuilder.h"
#include "storage/DiskDevice.h"

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int Run(const std::string& command) {
  const int rc = std::system(command.c_str());
  if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
  return rc;
}

class CountingBuilder : public IDirecotryTreeBuilder {
 public:
  BOOL Init(const char*, IDirectoryTree*, IRecoveryFilter*, BOOL, IStorageDevice*, BOOL) override { return 1; }
  BOOL SetPartitionTree(CFileSystemNode*, CSearchedPartitionInfo*) override { return 1; }
  BOOL AddRootNode(CFileSystemNode* root) override {
    CFileNode::DeleteNode(root);
    return 1;
  }
  BOOL AddEntry(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
  BOOL AddFoundEntry(CFileNode* node, uint32_t, uint32_t* error) override {
    if (error != nullptr) *error = 0;
    ++entries;
    CFileNode::DeleteNode(node);
    return 1;
  }
  BOOL AddRawNode(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
  BOOL AddCandidate(CSearchedPartitionInfo*) override { return 0; }
  void GetSelectedPartitions(std::vector<CSearchedPartitionInfo*>*) override {}
  void FinishSearch() override {}
  void AddLostFiles(CSearchedPartitionInfo*) override {}
  void FinishBuild() override {}
  uint64_t GetFileCount() override { return entries; }
  CFileNode* GetPartitionRoot(CSearchedPartitionInfo*) override { return nullptr; }
  uint32_t GetMode() override { return 0; }
  void SetMode(uint32_t) override {}
  void Destroy() override {}
  void SetSink(IProgress*) override {}
  IRecoveryFilter* GetFilter() override { return nullptr; }
  uint64_t entries = 0;
};

class Sink : public IProgress {
 public:
  int OnProgress(const CScanProgress*) override { return 1; }
  int WaitIfPaused() override { return 1; }
  uint32_t GetState() override { return 1; }
};

// Passes reads on and remembers them, so that the same bytes can be read again plainly.
class RecordingDevice : public IStorageDevice {
 public:
  explicit RecordingDevice(IStorageDevice* inner) : m_inner(inner) {}
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    reads.emplace_back(first, count);
    return m_inner->ReadSectors(buffer, first, count);
  }
  uint64_t GetTotalSectors() override { return m_inner->GetTotalSectors(); }
  uint32_t GetSectorSize() override { return m_inner->GetSectorSize(); }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }
  std::vector<std::pair<int64_t, int64_t>> reads;

 private:
  IStorageDevice* m_inner;
};

double PreadRanges(const std::string& image, const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<uint8_t> buffer;
  double best = 1e9;
  for (int pass = 0; pass < 3; ++pass) {
    const Clock::time_point t = Clock::now();
    for (const auto& [first, count] : ranges) {
      buffer.resize(static_cast<size_t>(count) * 512);
      if (pread(fd, buffer.data(), buffer.size(), first * 512) < 0) break;
    }
    if (pass > 0) best = std::min(best, Since(t));
  }
  close(fd);
  return best;
}

struct ScanFigures {
  double seconds = 0;
  uint64_t entries = 0;
  std::vector<std::pair<int64_t, int64_t>> reads;
};

ScanFigures Scan(const std::string& image) {
  CDiskDevice disk(image, 512);
  RecordingDevice device(&disk);
  CountingBuilder builder;
  Sink sink;
  CFATQuickSearch search;
  search.SetTreeBuilder(&builder);
  ScanFigures f;
  search.Search(&device, &sink);  // warms the page cache
  device.reads.clear();
  builder.entries = 0;
  const Clock::time_point t = Clock::now();
  const uint32_t rc = search.Search(&device, &sink);
  f.seconds = Since(t);
  if (rc != 0) std::fprintf(stderr, "scan result 0x%X\n", rc);
  f.entries = builder.entries;
  f.reads = device.reads;
  return f;
}

void PatchBigDeletedEntry(const std::string& image, uint64_t rootByte, uint32_t size) {
  std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<char> root(4096);
  f.seekg(static_cast<std::streamoff>(rootByte));
  f.read(root.data(), static_cast<std::streamsize>(root.size()));
  for (size_t at = 0; at + 32 <= root.size(); at += 32) {
    if (std::string(root.data() + at, 11) == "\xE5" "IG     DEL") {
      // First cluster 3, the given size: a deleted file spanning most of the volume.
      const char entry[] = {0, 0, 3, 0, static_cast<char>(size), static_cast<char>(size >> 8),
                            static_cast<char>(size >> 16), static_cast<char>(size >> 24)};
      f.seekp(static_cast<std::streamoff>(rootByte + at + 20));
      f.write(entry, 2);
      f.seekp(static_cast<std::streamoff>(rootByte + at + 26));
      f.write(entry + 2, 6);
    }
  }
}

int Bench(const std::string& work, int entries) {
  std::filesystem::create_directories(work);
  const std::string image = work + "/fat32.img";
  const std::string src = work + "/src";
  std::filesystem::remove_all(src);
  std::filesystem::remove(image);
  // Folders of 200 one-cluster files (mtools slows down on big folders).
  const int folders = std::max(1, entries / 200);
  for (int d = 0; d < folders; ++d) {
    const std::string dir = src + "/folder" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 200; ++i) std::ofstream(dir + "/file number " + std::to_string(i) + ".txt") << "x";
  }
  std::ofstream(src + "/BIG.DEL") << "y";
  if (Run("truncate -s 4608M '" + image + "'") != 0 ||
      Run("mkfs.fat -F 32 -s 1 -S 512 '" + image + "' >/dev/null") != 0 ||
      Run("MTOOLS_SKIP_CHECK=1 mcopy -s -Q -i '" + image + "' '" + src + "'/* ::/") != 0 ||
      Run("MTOOLS_SKIP_CHECK=1 mdel -i '" + image + "' ::/BIG.DEL") != 0) {
    return 1;
  }
  for (int d = 0; d < folders; d += 10) Run("MTOOLS_SKIP_CHECK=1 mdeltree -i '" + image + "' ::/folder" + std::to_string(d));

  std::vector<uint8_t> dbr(512);
  CDiskDevice disk(image, 512);
  disk.ReadSectors(dbr.data(), 0, 1);
  const CFATBootSector boot(dbr.data(), 512);
  const uint64_t dataStart = boot.GetFATOffset() + 2ull * boot.GetSectorsPerFAT();
  const uint64_t clusters = (boot.GetTotalSectors() - dataStart) / boot.GetSectorsPerCluster();
  std::printf("volume           %" PRIu64 " clusters, FAT %u sectors\n", clusters, boot.GetSectorsPerFAT());

  // FAT load and checks against a warm read of the same bytes.
  double fatBest = 1e9;
  for (int pass = 0; pass < 3; ++pass) {
    const Clock::time_point t = Clock::now();
    DestroyFATTable(CreateFATTable(&disk, boot.GetFATOffset(), kFatKind32, boot.GetSectorsPerFAT(), clusters, true, true));
    fatBest = std::min(fatBest, Since(t));
  }
  const int64_t fatSectors = static_cast<int64_t>((clusters + 2) * 4 / 512 + 1);
  const double fatRaw = PreadRanges(image, {{boot.GetFATOffset(), fatSectors}});
  std::printf("FAT load+check   %.3f s; warm pread %.4f s; ratio %.1fx (target <= 15x)\n", fatBest, fatRaw,
              fatBest / fatRaw);

  PatchBigDeletedEntry(image, dataStart * 512, 1);
  const ScanFigures scan = Scan(image);
  const double scanRaw = PreadRanges(image, scan.reads);
  std::printf("quick search     %.3f s, %" PRIu64 " entries reported, %zu reads; warm pread %.4f s; ratio %.1fx "
              "(target <= 20x)\n", scan.seconds, scan.entries, scan.reads.size(), scanRaw, scan.seconds / scanRaw);

  // Run building: a deleted file of 1 GiB and of 4 GiB at cluster 3 (512-byte clusters).
  PatchBigDeletedEntry(image, dataStart * 512, 0x40000000u);
  const double oneGiB = Scan(image).seconds - scan.seconds;
  PatchBigDeletedEntry(image, dataStart * 512, 0xFFFFFFFFu);
  const double fourGiB = Scan(image).seconds - scan.seconds;
  std::printf("run building     1 GiB %.3f s, 4 GiB %.3f s; ratio %.2f (linear: about 4)\n", oneGiB, fourGiB,
              fourGiB / oneGiB);
  std::filesystem::remove_all(src);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "run") {
    std::printf("usage: fat_quick_bench run [WORKDIR [ENTRIES]]\n"
                "  makes a sparse 4.5 GiB FAT32 (-s 1, about 9.4M clusters) with ENTRIES files (50,000) in WORKDIR\n"
                "  (default /tmp/fat_quick_bench) and times the FAT load, the whole deleted-file scan and\n"
                "  the run building of a deleted 4 GiB file against warm plain reads of the same bytes\n");
    return 0;
  }
  return Bench(argc > 2 ? argv[2] : "/tmp/fat_quick_bench", argc > 3 ? std::atoi(argv[3]) : 50000);
}
