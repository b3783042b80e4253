// The complete scan's read loop against a plain sequential read of the same image, measured in
// the same run and alternately:
//   (A) pread of the image in 4 MiB chunks;
//   (B) the complete-scan controller's Run over the image as a disk, through the read-ahead
//       cache, with five searchers that return at once.
// Each pass is made cold (the image's pages dropped first) and warm. Target: B >= 0.90 x A in
// both. Also the cost of the headless progress strip's WaitIfPaused when not paused.
//
// Usage: complete_scan_bench <folder> [GiB (default 2)] [rounds (default 3)]
// The image (random bytes, not sparse) is written into the folder and removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "model/filter/FileTypeFilter.h"
#include "model/scan/ProgressStrip.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanFactories.h"
#include "model/scan/ScanOptions.h"
#include "storage/DiskDevice.h"
#include "tests/model/ScanFakes.h"
#include "tests/model/ScanSinks.h"

namespace {

using nvk::test::NullTree;

constexpr size_t kChunk = 4u << 20;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool MakeImage(const std::string& path, uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint8_t> chunk(kChunk);
  std::mt19937_64 rng(7);
  bool ok = true;
  for (uint64_t off = 0; ok && off < bytes; off += kChunk) {
    for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(chunk.data() + i, &v, 8);
    }
    ok = ::pwrite(fd, chunk.data(), kChunk, static_cast<off_t>(off)) == static_cast<ssize_t>(kChunk);
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void DropCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

double PassRaw(const std::string& path, uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<uint8_t> buffer(kChunk);
  const auto start = std::chrono::steady_clock::now();
  uint64_t sum = 0;
  for (uint64_t off = 0; off < bytes; off += kChunk) {
    if (::pread(fd, buffer.data(), kChunk, static_cast<off_t>(off)) <= 0) break;
    sum += buffer[0];
  }
  const double s = Seconds(start);
  ::close(fd);
  if (sum == 0xFFFFFFFFFFFFull) std::printf(" ");
  return static_cast<double>(bytes) / s / 1e6;
}

double PassScan(const std::string& path, uint64_t bytes) {
  CDiskDevice disk(path, 512);
  if (!disk.IsOpen()) return 0;
  CHeadlessProgress strip;
  strip.OnScanStarting();
  NullTree tree;
  CRecoveryFilter filter;
  IRecoveryController* ctl = CreateRecoveryController(1);
  ctl->Init(&filter);
  const auto start = std::chrono::steady_clock::now();
  const uint32_t rc = ctl->Run(&disk, &strip, &tree, "bench", 0);
  const double s = Seconds(start);
  ctl->Release();
  if (rc != 0) {
    std::fprintf(stderr, "scan failed: 0x%X\n", rc);
    return 0;
  }
  return static_cast<double>(bytes) / s / 1e6;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf(
        "usage: complete_scan_bench <folder> [GiB (default 2)] [rounds (default 3)]\n"
        "Compares a raw 4 MiB pread of an image of random bytes with the complete scan's Run\n"
        "over it (read-ahead cache, five searchers that return at once), cold and warm, and\n"
        "times the progress strip's WaitIfPaused when not paused. Target: scan >= 0.90 x read.\n");
    return 0;
  }
  const uint64_t gib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const uint64_t bytes = std::max<uint64_t>(gib, 1) << 30;
  const std::string path = std::string(argv[1]) + "/complete_scan_bench.img";

  const ScanFactories f = nvk::test::QuietScanFactories();
  SetScanFactories(&f);
  GetScanOptions()->bScanRaw = 1;

  // WaitIfPaused on a running, unpaused strip.
  {
    CHeadlessProgress strip;
    strip.OnScanStarting();
    constexpr uint64_t kCalls = 200000000;
    uint64_t go = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < kCalls; ++i) go += static_cast<uint64_t>(strip.WaitIfPaused());
    const double s = Seconds(start);
    std::printf("WaitIfPaused (not paused): %.2f ns per call (%llu calls)\n", s * 1e9 / kCalls,
                static_cast<unsigned long long>(go));
  }

  std::printf("writing %llu GiB of random bytes to %s\n", static_cast<unsigned long long>(bytes >> 30), path.c_str());
  if (!MakeImage(path, bytes)) {
    std::fprintf(stderr, "cannot write the image\n");
    ::unlink(path.c_str());
    return 1;
  }
  bool pass = true;
  for (bool cold : {true, false}) {
    std::vector<double> a, b;
    if (!cold) PassRaw(path, bytes);  // bring the image into the page cache
    for (int r = 0; r < rounds; ++r) {
      if (cold) DropCache(path);
      a.push_back(PassRaw(path, bytes));
      if (cold) DropCache(path);
      b.push_back(PassScan(path, bytes));
      std::printf("  %s round %d: A %.0f MB/s  B %.0f MB/s\n", cold ? "cold" : "warm", r + 1, a.back(), b.back());
    }
    const double ma = Median(a), mb = Median(b);
    const double ratio = ma > 0 ? mb / ma : 0;
    std::printf("%s: A (pread 4 MiB) %.0f MB/s, B (complete scan) %.0f MB/s, B/A %.3f (target >= 0.90) %s\n",
                cold ? "cold" : "warm", ma, mb, ratio, ratio >= 0.90 ? "ok" : "BELOW");
    pass = pass && ratio >= 0.90;
  }
  SetScanFactories(nullptr);
  ::unlink(path.c_str());
  return pass ? 0 : 2;
}
