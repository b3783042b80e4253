// The NTFS complete search's sector walk over data that holds no NTFS structure (random bytes),
// against the two references of its cost: one pass loading the first bytes of every 512-byte
// sector, and one more copy of each 4 MiB chunk. The walk reads the read-ahead cache's current
// block in place; the cache's own read of the block is not timed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench/BenchUsage.h"
#include "ntfs/NtfsCompleteSearch.h"
#include "storage/CacheDevice.h"
#include "storage/MemoryDevice.h"

namespace {

constexpr uint32_t kChunkSectors = 8192;
constexpr size_t kChunkBytes = size_t{kChunkSectors} * 512;
constexpr size_t kChunks = 64;  // 256 MiB

const std::vector<uint8_t>& RandomImage() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kChunks * kChunkBytes);
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
    return b;
  }();
  return bytes;
}

void BM_FirstBytesPass(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = RandomImage();
  size_t chunk = 0;
  for (auto _ : state) {
    const uint8_t* p = bytes.data() + (chunk % kChunks) * kChunkBytes;
    uint64_t sum = 0;
    for (size_t s = 0; s < kChunkSectors; ++s) {
      uint64_t v;
      std::memcpy(&v, p + s * 512, 8);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
    ++chunk;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}
BENCHMARK(BM_FirstBytesPass);

void BM_ChunkCopy(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = RandomImage();
  std::vector<uint8_t> out(kChunkBytes);
  size_t chunk = 0;
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data() + (chunk % kChunks) * kChunkBytes, kChunkBytes);
    benchmark::DoNotOptimize(out.data());
    ++chunk;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
}
BENCHMARK(BM_ChunkCopy);

void BM_NtfsWalkLentBlock(benchmark::State& state) {
  CMemoryStorageDevice device(RandomImage());
  CStorageDeviceWithCache cache(&device);
  cache.SetCacheBlockSize(kChunkSectors);
  CNTFSSearchController search;
  search.SetStorageDevice(&cache);
  search.SetSectorsPerRead(kChunkSectors);
  search.BeginSearch();
  size_t chunk = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint32_t index = static_cast<uint32_t>(chunk % kChunks);
    cache.SetCurCacheBlock(index);
    cache.GetCurBlockData();
    state.ResumeTiming();
    search.AnalyzeSectors(uint64_t{index} * kChunkSectors, kChunkSectors);
    ++chunk;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunkBytes));
  state.counters["lent"] = static_cast<double>(search.GetLentChunkCount());
}
BENCHMARK(BM_NtfsWalkLentBlock);

}  // namespace

int main(int argc, char** argv) {
  if (!TakeRunArgument(&argc, argv,
                       "The NTFS complete search's sector walk over 256 MiB of random bytes in 4 MiB chunks\n"
                       "read in place from the cache's block, against one first-bytes pass and one chunk copy.")) {
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
