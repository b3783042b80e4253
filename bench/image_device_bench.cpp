// The disk-image device against the libraries' own one-shot decompression, per method, on a
// page-cached image of 256 MiB:
//   OneShot:  every block read with pread and decompressed by the library's one-shot call
//             (stored images: pread of the stored bytes in 4 MiB requests);
//   Device4M: the device read in 4 MiB requests;
//   Device4K: the device read in 4 KiB sequential requests.
// Targets: Device4M at least 0.85 of OneShot's throughput; for methods 1-3 Device4K takes at
// most 1.2 times Device4M's time. The images are written once into $NVK_BENCH_DIR (default
// /tmp/nvk-image-bench) by the test kit's writer and reused.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <lzma/LzmaDec.h>
}

#include "bench/BenchUsage.h"
#include "storage/ImageFileDevice.h"
#include "tests/fixtures/Tool.h"

namespace {

constexpr size_t kRawBytes = 256u << 20;
constexpr size_t kBlock = 256 * 512;

std::string BenchDir() {
  const char* d = std::getenv("NVK_BENCH_DIR");
  return d && *d ? d : "/tmp/nvk-image-bench";
}

// Disk-like content: text, noise and zeros in turn.
void MakeRaw(const std::string& path) {
  std::vector<uint8_t> raw(kRawBytes, 0);
  std::mt19937_64 rng(5);
  static const char* words[] = {"sector ", "cluster ", "record ", "volume ", "table ", "file ", "index "};
  for (size_t at = 0; at < raw.size(); at += 1 << 20) {
    const size_t kind = (at >> 20) % 4;
    for (size_t i = at; i < at + (1 << 20);) {
      if (kind == 0 || kind == 1) {
        const char* w = words[rng() % 7];
        const size_t n = std::min(std::strlen(w), at + (1 << 20) - i);
        std::memcpy(&raw[i], w, n);
        i += n;
      } else if (kind == 2) {
        raw[i++] = static_cast<uint8_t>(rng());
      } else {
        break;  // zeros
      }
    }
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(raw.data(), 1, raw.size(), f);
  std::fclose(f);
}

std::string ImagePath(int method) {
  const std::string dir = BenchDir() + "/m" + std::to_string(method);
  const std::string main = dir + "/disk.kvf";
  if (std::filesystem::exists(main)) return main;
  const std::string raw = BenchDir() + "/raw.bin";
  std::filesystem::create_directories(BenchDir());
  if (!std::filesystem::exists(raw)) MakeRaw(raw);
  // Written in a folder of its own, which gets the image's name once complete.
  const std::string tmp = dir + ".tmp";
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp);
  nvk::test::RunKitPython("kvfimage.py", {"--raw", raw, "--main", tmp + "/disk.kvf", "--method",
                                          std::to_string(method), "--parts", "3", "--preset", "1"});
  std::filesystem::rename(tmp, dir);
  return main;
}

struct Spot {
  int fd;
  uint64_t offset;
  uint32_t length;
};

// Where every block lies, with the part files open.
std::vector<Spot> Layout(const std::string& main, std::vector<int>* fds) {
  std::vector<uint8_t> m(std::filesystem::file_size(main));
  const int mf = ::open(main.c_str(), O_RDONLY);
  if (::pread(mf, m.data(), m.size(), 0) != static_cast<ssize_t>(m.size())) std::abort();
  ::close(mf);
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, &m[at], 4);
    return v;
  };
  const std::string dir = std::filesystem::path(main).parent_path();
  std::vector<Spot> out;
  uint32_t i = 0;
  for (uint32_t k = 0; k < u32(268); ++k) {
    fds->push_back(::open((dir + "/disk.part" + std::to_string(k) + ".kvf").c_str(), O_RDONLY));
    uint32_t start = 0;
    for (uint32_t j = 0; j < u32(276 + 4 * k); ++j, ++i) {
      out.push_back({fds->back(), 512ull + start, u32(512 + 4 * i) - start});
      start = u32(512 + 4 * i);
    }
  }
  return out;
}

void* LzAlloc(void*, size_t n) { return std::malloc(n); }
void LzFree(void*, void* p) { std::free(p); }
ISzAlloc g_lzAlloc = {LzAlloc, LzFree};

void OneShot(benchmark::State& state) {
  const int method = static_cast<int>(state.range(0));
  std::vector<int> fds;
  const auto spots = Layout(ImagePath(method), &fds);
  std::vector<uint8_t> in(4u << 20), out(kBlock);
  for (auto _ : state) {
    if (method == 0) {
      // The stored bytes follow one another in each part: 4 MiB reads of each part's run.
      for (int fd : fds) {
        uint64_t at = 512;
        for (;;) {
          const ssize_t n = ::pread(fd, in.data(), in.size(), static_cast<off_t>(at));
          if (n <= 0) break;
          at += static_cast<uint64_t>(n);
        }
      }
      continue;
    }
    for (const Spot& s : spots) {
      if (::pread(s.fd, in.data(), s.length, static_cast<off_t>(s.offset)) != static_cast<ssize_t>(s.length)) std::abort();
      bool ok = false;
      if (method == 2) {
        uLongf n = out.size();
        ok = uncompress(out.data(), &n, in.data(), s.length) == Z_OK;
      } else if (method == 1) {
        unsigned n = static_cast<unsigned>(out.size());
        ok = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &n,
                                        reinterpret_cast<char*>(in.data()), s.length, 0, 0) == BZ_OK;
      } else {
        SizeT n = out.size(), srcLen = s.length - LZMA_PROPS_SIZE;
        ELzmaStatus status;
        ok = LzmaDecode(out.data(), &n, in.data() + LZMA_PROPS_SIZE, &srcLen, in.data(), LZMA_PROPS_SIZE,
                        LZMA_FINISH_END, &status, &g_lzAlloc) == SZ_OK;
      }
      if (!ok) state.SkipWithError("one-shot decompression failed");
      benchmark::DoNotOptimize(out.data());
    }
  }
  for (int fd : fds) ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kRawBytes));
}

void DeviceRead(benchmark::State& state, int64_t sectorsPerRequest) {
  const int method = static_cast<int>(state.range(0));
  CImageFileDeviceWithDecompress dev(ImagePath(method).c_str());
  const int64_t total = static_cast<int64_t>(dev.GetTotalSectors());
  std::vector<uint8_t> buf(static_cast<size_t>(sectorsPerRequest) * 512);
  for (auto _ : state) {
    CZeroFillReport damage;
    for (int64_t s = 0; s < total; s += sectorsPerRequest)
      if (!dev.ReadSectorsWithReport(buf.data(), s, std::min(sectorsPerRequest, total - s), &damage) ||
          !damage.Empty())
        state.SkipWithError("the image does not read whole");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total * 512);
}

void Device4M(benchmark::State& state) { DeviceRead(state, 8192); }
void Device4K(benchmark::State& state) { DeviceRead(state, 8); }

BENCHMARK(OneShot)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(Device4M)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(Device4K)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!TakeRunArgument(&argc, argv,
                       "Times the disk-image device against one-shot decompression per method\n"
                       "(0 stored, 1 bzip2, 2 zlib, 3 LZMA) on 256 MiB images kept in $NVK_BENCH_DIR."))
    return 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
