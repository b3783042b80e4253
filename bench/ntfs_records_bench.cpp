// Speed of the NTFS recognisers and of turning records into file properties, each next to a
// memcpy of the same bytes in the same run.
//
//   ntfs_records_bench [--benchmark_filter=...]
// The real records come from the fixture kit's NTFS volumes (made on first use in $NVK_KIT_CACHE;
// root and /dev/fuse needed).
#include <benchmark/benchmark.h>

#include "bench/BenchUsage.h"

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "ntfs/BootSector.h"
#include "ntfs/FileRecord.h"
#include "ntfs/IndexRecord.h"
#include "ntfs/NTFSFileProperties.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/NtfsKit.h"

namespace {

constexpr size_t kBufferBytes = 4 * 1024 * 1024;

// One fixture volume held in memory. records and sectors run in parallel: sectors[i] is the
// 512-byte sector where records[i] starts. mft maps the table's virtual clusters to clusters of
// the volume.
struct KitData {
  std::vector<uint8_t> image;
  std::vector<std::vector<uint8_t>> records;  // every FILE record of the $MFT, as on disk
  std::vector<uint64_t> sectors;
  CNTFSExtentList mft;
  uint32_t clusterBytes = 0;
  uint32_t recordSize = 0;
};

using nvk::test::NtfsKitCase;

const KitData& Kit(NtfsKitCase c = NtfsKitCase::Cluster4096) {
  static std::map<NtfsKitCase, KitData*> cache;
  // A reference to the map's slot, so filling it below also fills the cache. Each case is built
  // once and kept until the program ends, which keeps the returned references valid.
  KitData*& data = cache[c];
  if (!data) data = [c] {
    auto* d = new KitData;
    const nvk::test::KitImage kit = nvk::test::NtfsKitImage(c);
    const std::string bytes = nvk::test::ReadFileBytes(kit.path, 0, kit.size);
    d->image.assign(bytes.begin(), bytes.end());
    CNTFSDBR boot;
    boot.LoadFromSector(d->image.data());
    d->clusterBytes = boot.GetClusterBytes();
    d->recordSize = static_cast<uint32_t>(boot.GetFileRecordSize());
    const uint64_t mftByte = static_cast<uint64_t>(boot.GetMFTCluster()) * d->clusterBytes;
    // Record 0 of the $MFT describes the $MFT itself, so its data extents tell where all the other
    // records lie. A copy is handed over, leaving the image's bytes as on disk.
    std::vector<uint8_t> zero(d->image.begin() + mftByte, d->image.begin() + mftByte + d->recordSize);
    uint64_t dataSize = 0;
    GetDataExtents(zero.data(), d->recordSize, &d->mft, false, &dataSize);
    for (uint64_t n = 0; n < dataSize / d->recordSize; ++n) {
      const uint64_t at = n * d->recordSize;
      // Example with 4096-byte clusters and 1024-byte records: record 6 is at byte 6144 of the
      // table, so cluster 1, offset 2048. If that maps to cluster 100, b is 411648 and the sector
      // 804.
      const int64_t lcn = d->mft.GetLCNOfVCN(at / d->clusterBytes);
      // A negative result gives no cluster to read from, so the record is passed over.
      if (lcn < 0) continue;
      const uint64_t b = static_cast<uint64_t>(lcn) * d->clusterBytes + at % d->clusterBytes;
      if (std::memcmp(d->image.data() + b, "FILE", 4) != 0) continue;
      d->records.emplace_back(d->image.begin() + b, d->image.begin() + b + d->recordSize);
      d->sectors.push_back(b / 512);
    }
    return d;
  }();
  return *data;
}

enum class Fill { Zero, Random, Records };

// The seed is fixed, so every run measures the same noise. The buffer size is a multiple of 8, so
// the 8-byte copies end exactly at its end.
std::vector<uint8_t> MakeBuffer(Fill fill) {
  std::vector<uint8_t> b(kBufferBytes, 0);
  if (fill == Fill::Random) {
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < b.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
  } else if (fill == Fill::Records) {
    const KitData& k = Kit();
    // The kit's records are repeated in turn until another whole one no longer fits.
    for (size_t at = 0, i = 0; at + k.recordSize <= b.size(); at += k.recordSize, ++i) {
      const auto& r = k.records[i % k.records.size()];
      std::memcpy(b.data() + at, r.data(), r.size());
    }
  }
  return b;
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> src = MakeBuffer(Fill::Random);
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    // Makes the compiler assume the copied bytes are read, so it can't drop the memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_Memcpy);

// The complete search's question for every 512-byte sector: boot sector, FILE record, INDX record?
void BM_Recognisers(benchmark::State& state, Fill fill) {
  std::vector<uint8_t> buffer = MakeBuffer(fill);
  const uint32_t size = static_cast<uint32_t>(buffer.size());
  for (auto _ : state) {
    size_t found = 0;
    for (uint32_t at = 0; at < size; at += 512) {
      uint8_t* p = buffer.data() + at;
      const uint32_t left = size - at;
      if (IsValidNTFSDBR(p, left)) ++found;
      // The full check runs only on what the header check accepts, so its cost depends on the
      // fill. In the buffer's last sector left is 512 and this test is skipped. Each sector goes
      // through all three tests, whatever an earlier one found.
      if (left >= 1024 && IsValidFileRecordHeader(p, left) && IsValidFileRecord(p, std::min<uint32_t>(left, 4096))) ++found;
      if (IsValidIndexRecordHeader(p, std::min<uint32_t>(left, 4096)) && IsValidIndexRecord(p, std::min<uint32_t>(left, 4096))) ++found;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
// The captures hold only the enum value; the kit's volume is first needed when a benchmark body
// runs.
BENCHMARK_CAPTURE(BM_Recognisers, zero, Fill::Zero);
BENCHMARK_CAPTURE(BM_Recognisers, random, Fill::Random);
BENCHMARK_CAPTURE(BM_Recognisers, records, Fill::Records);

// The deleted-file scan's work per record: the record set and the properties.
void BM_RecordsToProperties(benchmark::State& state, NtfsKitCase c) {
  const KitData& k = Kit(c);
  CMemoryStorageDevice device(k.image, 512);
  size_t made = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < k.records.size(); ++i) {
      // The calls below get a writable pointer, so each works on a fresh copy and every iteration
      // starts from the on-disk bytes. The copy is part of the time measured.
      std::vector<uint8_t> rec = k.records[i];
      // Extension records are not parsed by themselves; the references gathered below from a base
      // record lead to them. They still count in the item and byte totals.
      if (IsExtensionRecord(rec.data(), k.recordSize)) continue;
      // Cluster and record sizes go in as 512-byte sectors: 4096-byte clusters give 8, 1024-byte
      // records 2.
      std::vector<ExtensionRecordRef> refs = GetExtensionRecordLocations(
          rec.data(), k.recordSize, k.sectors[i], k.clusterBytes / 512, 0, &device, &k.mft, k.recordSize / 512);
      // The set is given pointers to rec's bytes and to refs, so both are declared before it and
      // outlive it.
      CNTFSFileRecordSet set(rec.data(), k.recordSize, k.sectors[i], &device, &refs);
      if (CNTFSFileProperties* p = CreateNTFSFilePropertiesFromRecord(k.sectors[i], &set, k.clusterBytes, nullptr)) {
        ++made;
        // Gives the object back at once, so memory doesn't grow with the iterations.
        p->Release();
      }
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k.records.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k.records.size()) * k.recordSize);
  // made adds up over all iterations; dividing gives the properties made in one pass over the
  // volume.
  state.counters["properties"] = static_cast<double>(made) / static_cast<double>(state.iterations());
}
BENCHMARK_CAPTURE(BM_RecordsToProperties, c512, NtfsKitCase::Cluster512);
BENCHMARK_CAPTURE(BM_RecordsToProperties, c4096, NtfsKitCase::Cluster4096);
BENCHMARK_CAPTURE(BM_RecordsToProperties, s4096, NtfsKitCase::Sector4096);
BENCHMARK_CAPTURE(BM_RecordsToProperties, attrlist, NtfsKitCase::AttributeList);

// The same bytes copied, for scale.
void BM_RecordsMemcpy(benchmark::State& state) {
  const KitData& k = Kit();
  std::vector<uint8_t> dst(k.recordSize);
  for (auto _ : state) {
    for (const auto& r : k.records) {
      std::memcpy(dst.data(), r.data(), r.size());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(k.records.size()) * k.recordSize);
}
BENCHMARK(BM_RecordsMemcpy);

}  // namespace

int main(int argc, char** argv) {
  if (!TakeRunArgument(&argc, argv, "  times the NTFS recognisers and record parsing next to memcpy")) return 0;
  benchmark::Initialize(&argc, argv);
  // An unknown option ends the program here, before any fixture volume is made.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
