// Storage read speed over a page-cached 1 GiB image, each against a reference measured in the
// same run:
//   disk device, sequential 4 MiB reads        >= 0.9  x raw 4 MiB pread
//   read-ahead cache delivering every block    >= 0.8  x raw 4 MiB pread of the whole image
//   512-byte view over a 4096-byte disk, 4 MiB >= 0.5  x the same bytes from the inner disk
//   clean 4 MiB read, 100,000 bad ranges kept  >= 0.95 x the same read with an empty map
// Ceilings for the cache that copies blocks out (every byte copied twice, by pread and by the
// consumer, where the raw read copies once), measured in the same run:
//   one thread, pread then memcpy of each 4 MiB chunk;
//   two threads doing that on the two halves of the image at once (near the one-thread figure:
//   the memory, not the processor, is the limit);
//   a bare two-thread pipeline: a reader preads 512 KiB pieces into three rotating 4 MiB blocks
//   while the consumer copies each piece out as soon as it is there.
// The image is made in $TMPDIR (or /tmp) and removed at the end. The program prints every figure
// and the ratios with their limits.
#include <benchmark/benchmark.h>

#include "bench/BenchRates.h"
#include "bench/BenchUsage.h"
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "storage/CacheDevice.h"
#include "storage/DiskDevice.h"

namespace {

constexpr size_t kChunk = 4u << 20;
constexpr uint64_t kImageBytes = 1ull << 30;
std::string g_image;

bool MakeImage(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint8_t> chunk(kChunk);
  std::mt19937_64 rng(1);
  for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(chunk.data() + i, &v, 8);
  }
  for (uint64_t off = 0; off < kImageBytes; off += kChunk) {
    std::memcpy(chunk.data(), &off, sizeof(off));  // no two chunks alike
    if (::pwrite(fd, chunk.data(), kChunk, static_cast<off_t>(off)) != static_cast<ssize_t>(kChunk)) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

void BM_RawPread4M(benchmark::State& state) {
  const int fd = ::open(g_image.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(kChunk);
  uint64_t off = 0;
  for (auto _ : state) {
    if (::pread(fd, buf.data(), kChunk, static_cast<off_t>(off)) != static_cast<ssize_t>(kChunk))
      state.SkipWithError("pread");
    off = (off + kChunk) % kImageBytes;
    benchmark::DoNotOptimize(buf.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_DiskDevice4M(benchmark::State& state) {
  CDiskDevice disk(g_image);
  std::vector<uint8_t> buf(kChunk);
  const int64_t n = kChunk / 512, total = kImageBytes / 512;
  int64_t s = 0;
  for (auto _ : state) {
    if (!disk.ReadSectors(buf.data(), s, n)) state.SkipWithError("read");
    s = (s + n) % total;
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_RawPreadWholeImage(benchmark::State& state) {
  const int fd = ::open(g_image.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(kChunk);
  for (auto _ : state) {
    for (uint64_t off = 0; off < kImageBytes; off += kChunk) {
      ::pread(fd, buf.data(), kChunk, static_cast<off_t>(off));
      benchmark::DoNotOptimize(buf.data());
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

void BM_SerialPreadCopyWholeImage(benchmark::State& state) {
  const int fd = ::open(g_image.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(kChunk), out(kChunk);
  for (auto _ : state) {
    for (uint64_t off = 0; off < kImageBytes; off += kChunk) {
      ::pread(fd, buf.data(), kChunk, static_cast<off_t>(off));
      std::memcpy(out.data(), buf.data(), kChunk);
      benchmark::DoNotOptimize(out.data());
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

void BM_TwoThreadsPreadCopyWholeImage(benchmark::State& state) {
  const int fd = ::open(g_image.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf[2] = {std::vector<uint8_t>(kChunk), std::vector<uint8_t>(kChunk)};
  std::vector<uint8_t> out[2] = {std::vector<uint8_t>(kChunk), std::vector<uint8_t>(kChunk)};
  for (auto _ : state) {
    auto half = [&](int h) {
      for (uint64_t off = h * kImageBytes / 2; off < (h + 1) * kImageBytes / 2; off += kChunk) {
        ::pread(fd, buf[h].data(), kChunk, static_cast<off_t>(off));
        std::memcpy(out[h].data(), buf[h].data(), kChunk);
        benchmark::DoNotOptimize(out[h].data());
      }
    };
    std::thread other(half, 1);
    half(0);
    other.join();
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

// A counter one thread raises and the other waits on: a short spin, then a sleep.
class Progress {
 public:
  void Set(uint64_t v) {
    m_value.store(v);
    if (m_sleepers.load() == 0) return;
    { std::lock_guard<std::mutex> guard(m_mutex); }
    m_cv.notify_all();
  }
  void WaitFor(uint64_t v) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(400);
    while (m_value.load() < v) {
      if (std::chrono::steady_clock::now() > until) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_sleepers.fetch_add(1);
        m_cv.wait(lock, [&] { return m_value.load() >= v; });
        m_sleepers.fetch_sub(1);
        return;
      }
    }
  }

 private:
  std::atomic<uint64_t> m_value{0};
  std::atomic<int> m_sleepers{0};
  std::mutex m_mutex;
  std::condition_variable m_cv;
};

void BM_PipelinePreadCopyWholeImage(benchmark::State& state) {
  constexpr size_t kPiece = 512u << 10, kPieces = kImageBytes / kPiece, kPerBlock = kChunk / kPiece;
  constexpr int kBlocks = 3;
  const int fd = ::open(g_image.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::vector<uint8_t>> blocks(kBlocks, std::vector<uint8_t>(kChunk));
  std::vector<uint8_t> out(kChunk);
  for (auto _ : state) {
    Progress read, copied;  // in pieces
    std::thread reader([&] {
      for (size_t i = 0; i < kPieces; ++i) {
        const size_t block = i / kPerBlock;
        if (i % kPerBlock == 0 && block >= kBlocks) copied.WaitFor((block - kBlocks + 1) * kPerBlock);
        ::pread(fd, blocks[block % kBlocks].data() + (i % kPerBlock) * kPiece, kPiece,
                static_cast<off_t>(i * kPiece));
        read.Set(i + 1);
      }
    });
    for (size_t i = 0; i < kPieces; ++i) {
      read.WaitFor(i + 1);
      std::memcpy(out.data() + (i % kPerBlock) * kPiece,
                  blocks[(i / kPerBlock) % kBlocks].data() + (i % kPerBlock) * kPiece, kPiece);
      if ((i + 1) % kPerBlock == 0) copied.Set(i + 1);
    }
    benchmark::DoNotOptimize(out.data());
    reader.join();
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

// As the complete scan uses it: make each block current, then read it whole.
void BM_CacheWholeImage(benchmark::State& state) {
  CDiskDevice disk(g_image);
  std::vector<uint8_t> buf(kChunk);
  for (auto _ : state) {
    CStorageDeviceWithCache cache(&disk);
    cache.SetCacheBlockSize(kChunk / 512);
    cache.StartCacheThread();
    for (uint32_t i = 0; cache.IsValidBlockIndex(i); ++i) {
      if (!cache.SetCurCacheBlock(i)) state.SkipWithError("block");
      cache.ReadSectors(buf.data(), int64_t{i} * (kChunk / 512), kChunk / 512);
      benchmark::DoNotOptimize(buf.data());
    }
    cache.StopCacheThread();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

// The same, with the consumer reading the lent block instead of copying it out.
void BM_CacheWholeImageLent(benchmark::State& state) {
  CDiskDevice disk(g_image);
  for (auto _ : state) {
    CStorageDeviceWithCache cache(&disk);
    cache.SetCacheBlockSize(kChunk / 512);
    cache.StartCacheThread();
    for (uint32_t i = 0; cache.IsValidBlockIndex(i); ++i) {
      if (!cache.SetCurCacheBlock(i)) state.SkipWithError("block");
      benchmark::DoNotOptimize(cache.GetCurBlockData());
    }
    cache.StopCacheThread();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kImageBytes));
}

void BM_Inner4096Disk4M(benchmark::State& state) {
  CDiskDevice disk(g_image, 4096);
  std::vector<uint8_t> buf(kChunk);
  const int64_t n = kChunk / 4096, total = kImageBytes / 4096;
  int64_t s = 0;
  for (auto _ : state) {
    disk.ReadSectors(buf.data(), s, n);
    s = (s + n) % total;
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_View512Over4096Disk4M(benchmark::State& state) {
  CDiskDevice disk(g_image, 4096);
  IStorageDevice& view = disk.Get512ByteSectorDevice();
  std::vector<uint8_t> buf(kChunk);
  const int64_t n = kChunk / 512, total = kImageBytes / 512;
  int64_t s = 0;
  for (auto _ : state) {
    view.ReadSectors(buf.data(), s, n);
    s = (s + n) % total;
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

// Clean 4 MiB reads of the first half of the image, with bad ranges recorded in the second half
// (range(0) of them).
void BM_CleanReadWithBadRanges(benchmark::State& state) {
  nvk::storage::SetSkipUnreadableSectors(true);
  CDiskDevice disk(g_image);
  const int64_t half = kImageBytes / 512 / 2;
  for (int64_t i = 0; i < state.range(0); ++i) disk.AddKnownUnreadable(half + i * 10, half + i * 10 + 2);
  std::vector<uint8_t> buf(kChunk);
  const int64_t n = kChunk / 512;
  int64_t s = 0;
  for (auto _ : state) {
    disk.ReadSectors(buf.data(), s, n);
    s = (s + n) % (half - n);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

}  // namespace

int main(int argc, char** argv) {
  if (!TakeRunArgument(&argc, argv, "  writes a 1 GiB image under $TMPDIR and compares the devices and the cache with raw pread")) return 0;
  const char* tmp = std::getenv("TMPDIR");
  char folder[4096];
  std::snprintf(folder, sizeof(folder), "%s/nvk-storage-bench-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (!::mkdtemp(folder)) {
    std::perror("mkdtemp");
    return 1;
  }
  g_image = std::string(folder) + "/image.bin";
  if (!MakeImage(g_image)) {
    std::fprintf(stderr, "cannot write the 1 GiB image in %s\n", folder);
    ::rmdir(folder);
    return 1;
  }
  benchmark::RegisterBenchmark("RawPread4M", BM_RawPread4M)->UseRealTime();
  benchmark::RegisterBenchmark("DiskDevice4M", BM_DiskDevice4M)->UseRealTime();
  benchmark::RegisterBenchmark("RawPreadWholeImage", BM_RawPreadWholeImage)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("CacheWholeImage", BM_CacheWholeImage)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("CacheWholeImageLent", BM_CacheWholeImageLent)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SerialPreadCopyWholeImage", BM_SerialPreadCopyWholeImage)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("TwoThreadsPreadCopyWholeImage", BM_TwoThreadsPreadCopyWholeImage)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("PipelinePreadCopyWholeImage", BM_PipelinePreadCopyWholeImage)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Inner4096Disk4M", BM_Inner4096Disk4M)->UseRealTime();
  benchmark::RegisterBenchmark("View512Over4096Disk4M", BM_View512Over4096Disk4M)->UseRealTime();
  benchmark::RegisterBenchmark("CleanReadWithBadRanges", BM_CleanReadWithBadRanges)->UseRealTime()->Arg(0)->Arg(100000);

  benchmark::Initialize(&argc, argv);
  RateRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  ::unlink(g_image.c_str());
  ::rmdir(folder);

  const struct {
    const char* what;
    const char* measured;
    const char* reference;
    double limit;
  } checks[] = {
      {"disk device vs raw pread", "DiskDevice4M/real_time", "RawPread4M/real_time", 0.9},
      {"cache vs raw pread", "CacheWholeImage/real_time", "RawPreadWholeImage/real_time", 0.8},
      {"cache, lent blocks, vs raw pread", "CacheWholeImageLent/real_time", "RawPreadWholeImage/real_time", 0.8},
      // Ceilings of the copying cache (no limits of their own).
      {"pread+copy, one thread, vs raw", "SerialPreadCopyWholeImage/real_time", "RawPreadWholeImage/real_time", 0},
      {"pread+copy, two threads, vs one", "TwoThreadsPreadCopyWholeImage/real_time", "SerialPreadCopyWholeImage/real_time", 0},
      {"bare copy pipeline vs raw", "PipelinePreadCopyWholeImage/real_time", "RawPreadWholeImage/real_time", 0},
      {"cache vs bare copy pipeline", "CacheWholeImage/real_time", "PipelinePreadCopyWholeImage/real_time", 0},
      {"512-byte view vs inner disk", "View512Over4096Disk4M/real_time", "Inner4096Disk4M/real_time", 0.5},
      {"100,000 bad ranges vs none", "CleanReadWithBadRanges/100000/real_time", "CleanReadWithBadRanges/0/real_time", 0.95},
  };
  for (const auto& c : checks) {
    auto m = recorder.rate.find(c.measured), r = recorder.rate.find(c.reference);
    if (m == recorder.rate.end() || r == recorder.rate.end() || r->second <= 0) continue;
    const double ratio = m->second / r->second;
    if (c.limit <= 0) {
      std::printf("%-32s %.2f\n", c.what, ratio);
      continue;
    }
    std::printf("%-32s %.2f (at least %.2f)%s\n", c.what, ratio, c.limit,
                ratio >= c.limit ? "" : "  BELOW");
  }
  return 0;
}
