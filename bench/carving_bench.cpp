// Speed of the carver on a real image file: how fast it digests page-cached data as the complete
// scan drives it, against reading and copying the same data.
//
//   carving_bench make IMAGE [MiB]   writes an image of mixed content (default 1024 MiB)
//   carving_bench run IMAGE          measures (warm cache, best of three)
//   carving_bench scan IMAGE [N]     (a), (d) and (b) alone, once a round for N rounds (default
//                                    5), each round's target ratio b / (d + 0.5 a); for
//                                    repeated runs on a busy machine and for profiling
//   carving_bench plant-media IMAGE  plants the media samples of the test kit (songs, videos,
//                                    fonts, drawings, gzip and LHA archives, web pages) and a
//                                    large gzip stream into the image, listed in IMAGE.media
//
// Lines printed: (a) raw sequential pread in 4 MiB requests; (b) the time inside the carver's own
// calls (chunk reads by the device excluded; the one copy into the ring included) while the
// complete controller drives it through its read-ahead cache, ids 1 to 73; (c) the same with the
// plain loop; (d) memcpy of the image in 4 MiB chunks; the sector tests alone over the image in
// memory; the end-marker finder over 100 MB against reads of the reader's request size; memory
// per hit and Build time at 1,000,000 hits; the Build counts; the target b <= d + 0.5 a. The
// end searches of hits in the last 20 chunks fall to the tree build, outside (b).
// Besides the analysers the registry has built, the test formats' analysers take part, so the
// run has hits and ends to find even before the analyser families exist. With IMAGE.media
// beside the image: how many planted samples are carved with their expected length
// (carve_exact=), the gzip end search against plain zlib inflating the same members, and the ten
// costliest analyser classes by MatchHeader and by FindEnd time (each class timed alone).
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "model/filter/FileTypeFilter.h"
#include "model/scan/RawResultStore.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanFactories.h"
#include "model/scan/ScanOptions.h"
#include "raw/AnalyserRegistry.h"
#include "raw/RawAnalyser.h"
#include "raw/RawBlockReader.h"
#include "raw/RawFileTreeBuilder.h"
#include "raw/RawSearchController.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/CarvePlanter.h"
#include "tests/fixtures/MediaSamples.h"
#include "tests/model/ScanFakes.h"
#include "tests/model/ScanSinks.h"
#include "tests/raw/RawTestKit.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 4 * 1024 * 1024;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename F>
double BestOfThree(F&& f) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) best = std::min(best, f());
  return best;
}

int Usage(const char* self) {
  std::printf("usage: %s make IMAGE [MiB]   (mixed content, default 1024 MiB)\n"
              "       %s plant-media IMAGE\n"
              "       %s run IMAGE\n"
              "       %s scan IMAGE [ROUNDS]  (a, d and the dispatch carver only, once a round)\n",
              self, self, self, self);
  return 0;
}

std::string OwnBytes() {
  std::string self(1 << 20, '\0');
  if (FILE* f = std::fopen("/proc/self/exe", "rb")) {
    self.resize(std::fread(self.data(), 1, self.size(), f));
    std::fclose(f);
  }
  return self;
}

int Make(const std::string& path, uint64_t mib) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    return 1;
  }
  const std::string self = OwnBytes();
  const std::string packed = nvk::test::carve::PackedText(1 << 20);
  std::vector<uint8_t> chunk(kChunk);
  for (uint64_t c = 0; c < mib / 4; ++c) {
    nvk::test::carve::FillMixedSectors(chunk.data(), kChunk / 512, 512, 1000 + c, self, packed);
    if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(c * kChunk)) != static_cast<ssize_t>(kChunk)) {
      std::perror("write");
      ::close(fd);
      return 1;
    }
  }
  ::close(fd);
  std::printf("wrote %s: %llu MiB\n", path.c_str(), static_cast<unsigned long long>(mib / 4 * 4));
  return 0;
}

// A device over memory the bench maps; reads are copies.
class MappedDevice : public IStorageDevice {
 public:
  MappedDevice(const uint8_t* p, uint64_t bytes) : data(p), total(bytes / 512) {}
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    if (first < 0 || count <= 0 || static_cast<uint64_t>(first) + static_cast<uint64_t>(count) > total) return 0;
    std::memcpy(buffer, data + first * 512, static_cast<size_t>(count) * 512);
    return 1;
  }
  uint64_t GetTotalSectors() override { return total; }
  uint32_t GetSectorSize() override { return 512; }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

 private:
  const uint8_t* data;
  uint64_t total;
};

// A tree builder that counts what it is given and frees it.
class CountingBuilder : public nvk::test::NullBuilder {
 public:
  CountingBuilder() : NullBuilder(1) {}
  BOOL AddRawNode(CFileNode* node, CSearchedPartitionInfo*) override {
    ++nodes;
    CFileNode::DeleteNode(node);
    return 1;
  }
  uint64_t nodes = 0;
};

struct ScanResult {
  double carverSeconds = 0;
  double endSeconds = 0;  // of carverSeconds, in the end searches
  uint64_t hits = 0;
  uint64_t carved = 0;
};

// The complete controller with the carver as its only searcher.
ScanResult CompleteScan(const std::string& image) {
  ScanFactories factories = ScanFactories::Defaults();
  factories.Complete(SearcherSlot::kNtfs) = nullptr;
  factories.Complete(SearcherSlot::kFat) = nullptr;
  factories.Complete(SearcherSlot::kExt2) = nullptr;
  factories.Complete(SearcherSlot::kExFat) = nullptr;
  SetScanFactories(&factories);
  nvk::raw::ResetCarvingStats();
  nvk::raw::ResetBuildCountsTotal();
  CDiskDevice device(image, 512);
  CRecoveryFilter filter;
  filter.SetFlag(127);
  nvk::test::NullTree tree;
  nvk::test::QuietProgress progress;
  IRecoveryController* controller = CreateRecoveryController(1);
  if (controller != nullptr && controller->Init(&filter) != 0) controller->Run(&device, &progress, &tree, "bench", 1);
  if (controller != nullptr) controller->Release();
  SetScanFactories(nullptr);
  const nvk::raw::CarvingStats stats = nvk::raw::GetCarvingStats();
  return {static_cast<double>(stats.nanoseconds) / 1e9, static_cast<double>(stats.endNanoseconds) / 1e9, stats.hits,
          nvk::raw::GetBuildCountsTotal().kept};
}


// ---- The media samples ----

struct PlantedMedia {
  uint64_t sector = 0;
  int64_t length = 0;  // expected; -1: the size limit
  std::string name;
};

// Text like a manual page, gzip-compressed by zlib into one member.
std::string LargeGzip(size_t textBytes) {
  std::string text;
  for (size_t i = 0; text.size() < textBytes; ++i) {
    text += "NAME\n  carve - line " + std::to_string(i) + " of a manual page, options -a -b -c and files\n";
  }
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::string();
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(text.data());
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

// Spreads the samples over the image, each followed by 160 sectors of zeros (a song's frame walk
// ends in zeros, not in the random bytes of the mixed content).
int PlantMedia(const std::string& image) {
  struct stat st {};
  if (::stat(image.c_str(), &st) != 0) {
    std::perror(image.c_str());
    return 1;
  }
  const uint64_t sectors = static_cast<uint64_t>(st.st_size) / 512;
  std::vector<std::pair<std::string, std::pair<int64_t, std::string>>> files;
  for (const nvk::test::carve::MediaSample& s : nvk::test::carve::MediaSamples()) {
    if (s.type == 0) continue;
    files.push_back({s.name, {s.length, s.bytes}});
  }
  const std::string big = LargeGzip(64 * 1024 * 1024);
  files.push_back({"large.gz", {static_cast<int64_t>(big.size()), big}});
  uint64_t need = 0;
  for (const auto& f : files) need += (f.second.second.size() + 511) / 512 + 160;
  if (need + 64 > sectors) {
    std::fprintf(stderr, "%s is too small for the samples (%llu sectors needed)\n", image.c_str(),
                 static_cast<unsigned long long>(need));
    return 1;
  }
  const uint64_t spare = (sectors - need) / (files.size() + 1);
  std::string list;
  uint64_t at = spare;
  const std::string zeros(160 * 512, '\0');
  for (const auto& f : files) {
    const std::string& bytes = f.second.second;
    nvk::test::carve::PlantBytes(image, at * 512, bytes);
    const uint64_t end = at + (bytes.size() + 511) / 512;
    // Zeros from the sample's end to 160 sectors past its last sector.
    nvk::test::carve::PlantBytes(image, at * 512 + bytes.size(), std::string((end - at) * 512 - bytes.size(), '\0') + zeros);
    list += std::to_string(at) + "\t" + std::to_string(f.second.first) + "\t" + f.first + "\n";
    at = end + 160 + spare;
  }
  FILE* out = std::fopen((image + ".media").c_str(), "w");
  if (out == nullptr || std::fwrite(list.data(), 1, list.size(), out) != list.size()) {
    std::perror((image + ".media").c_str());
    if (out != nullptr) std::fclose(out);
    return 1;
  }
  std::fclose(out);
  std::printf("planted %zu media samples in %s (list in %s.media)\n", files.size(), image.c_str(), image.c_str());
  return 0;
}

std::vector<PlantedMedia> ReadMediaList(const std::string& image) {
  std::vector<PlantedMedia> out;
  FILE* in = std::fopen((image + ".media").c_str(), "r");
  if (in == nullptr) return out;
  char line[512];
  while (std::fgets(line, sizeof line, in) != nullptr) {
    PlantedMedia m;
    char name[400] = {};
    unsigned long long sector = 0;
    long long length = 0;
    if (std::sscanf(line, "%llu\t%lld\t%399s", &sector, &length, name) == 3) {
      m.sector = sector;
      m.length = length;
      m.name = name;
      out.push_back(m);
    }
  }
  std::fclose(in);
  return out;
}

// The registry's classes, one instance each, in the order of the full list.
std::vector<std::pair<std::string, std::unique_ptr<IRawFileAnalyser>>> RegistryClasses() {
  std::vector<std::pair<std::string, std::unique_ptr<IRawFileAnalyser>>> out;
  for (const nvk::raw::AnalyserRow& row : nvk::raw::AnalyserTable()) {
    if (row.make != nullptr) out.emplace_back(row.className, std::unique_ptr<IRawFileAnalyser>(row.make()));
  }
  return out;
}

// Planted samples carved with their expected length: the first class that claims the sample's
// sector gives the length, as the carver would (FindEnd on the image when the header gives none).
uint64_t CarveExact(IStorageDevice* device, const std::vector<PlantedMedia>& planted) {
  auto classes = RegistryClasses();
  uint64_t exact = 0;
  std::vector<uint8_t> sector(512);
  for (const PlantedMedia& m : planted) {
    if (device->ReadSectors(sector.data(), static_cast<int64_t>(m.sector), 1) == 0) continue;
    for (auto& [name, a] : classes) {
      CRawFileInfo info;
      if (a->MatchHeader(sector.data(), &info) == 0) continue;
      info.SetStart(m.sector);
      if (info.GetSize() == 0) a->FindEnd(&info, device);
      const uint64_t want = m.length < 0 ? GetScanOptions()->u64MaxCarvedFileSize : static_cast<uint64_t>(m.length);
      if (info.GetSize() == want) ++exact;
      break;
    }
  }
  return exact;
}

// The gzip end search over the planted gzip members against zlib inflating the same bytes.
void GzipEnds(IStorageDevice* device, int fd, const std::vector<PlantedMedia>& planted) {
  std::unique_ptr<IRawFileAnalyser> gz;
  for (const nvk::raw::AnalyserRow& row : nvk::raw::AnalyserTable()) {
    if (std::string(row.className) == "FileGZAnalyser" && row.make != nullptr) gz.reset(row.make());
  }
  if (gz == nullptr) return;
  std::vector<std::pair<uint64_t, uint64_t>> members;  // sector, carved length
  uint64_t compressed = 0;
  for (const PlantedMedia& m : planted) {
    if (m.name.size() < 3 || m.name.compare(m.name.size() - 3, 3, ".gz") != 0 || m.length <= 0) continue;
    members.push_back({m.sector, static_cast<uint64_t>(m.length)});
    compressed += static_cast<uint64_t>(m.length);
  }
  if (members.empty()) return;
  const double search = BestOfThree([&] {
    const auto t0 = Clock::now();
    for (const auto& [sector, length] : members) {
      CRawFileInfo info;
      info.SetStart(sector);
      gz->FindEnd(&info, device);
    }
    return Seconds(Clock::now() - t0);
  });
  std::vector<std::string> bytes;
  for (const auto& [sector, length] : members) {
    std::string b(length, '\0');
    if (::pread(fd, b.data(), length, static_cast<off_t>(sector * 512)) != static_cast<ssize_t>(length)) b.clear();
    bytes.push_back(std::move(b));
  }
  std::vector<Bytef> sink(1 << 16);
  const double plain = BestOfThree([&] {
    const auto t0 = Clock::now();
    for (std::string& b : bytes) {
      z_stream z{};
      if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) continue;
      z.next_in = reinterpret_cast<Bytef*>(b.data());
      z.avail_in = static_cast<uInt>(b.size());
      int rc = Z_OK;
      while (rc == Z_OK) {
        z.next_out = sink.data();
        z.avail_out = static_cast<uInt>(sink.size());
        rc = inflate(&z, Z_NO_FLUSH);
        // Concatenated members, as the end search takes them.
        if (rc == Z_STREAM_END && z.avail_in > 0) rc = inflateReset(&z);
      }
      inflateEnd(&z);
    }
    return Seconds(Clock::now() - t0);
  });
  std::printf("gzip end search: %zu members, %.1f MB compressed: %.1f MB/s; plain zlib %.1f MB/s; ratio %.2f (target <= 1.1)\n",
              members.size(), static_cast<double>(compressed) / 1e6, static_cast<double>(compressed) / 1e6 / search,
              static_cast<double>(compressed) / 1e6 / plain, search / plain);
}

// Each class alone over the image in memory: MatchHeader on the sectors whose first byte it
// declares, then FindEnd (at most 2,000 calls a class) where the header gave no size.
void CostliestClasses(const uint8_t* mapped, uint64_t sectors, IStorageDevice* device) {
  struct Cost {
    std::string name;
    double match = 0;
    double find = 0;
    uint64_t hits = 0;
    uint64_t finds = 0;
  };
  std::vector<Cost> costs;
  for (auto& [name, a] : RegistryClasses()) {
    std::bitset<256> first;
    uint32_t keyAt = 0;
    a->DeclareKey(&keyAt, first);
    if (keyAt >= 512) {
      keyAt = 0;
      first.set();
    }
    Cost c;
    c.name = name;
    std::vector<uint64_t> pending;
    const auto t0 = Clock::now();
    for (uint64_t s = 0; s < sectors; ++s) {
      const uint8_t* p = mapped + s * 512;
      if (!first[p[keyAt]]) continue;
      CRawFileInfo info;
      if (a->MatchHeader(p, &info) != 0) {
        ++c.hits;
        if (info.GetSize() == 0 && pending.size() < 2000) pending.push_back(s);
      }
    }
    c.match = Seconds(Clock::now() - t0);
    const auto t1 = Clock::now();
    for (uint64_t s : pending) {
      CRawFileInfo info;
      info.SetStart(s);
      a->FindEnd(&info, device);
    }
    c.find = Seconds(Clock::now() - t1);
    c.finds = pending.size();
    costs.push_back(c);
  }
  auto print = [&](const char* what, auto key) {
    std::sort(costs.begin(), costs.end(), [&](const Cost& x, const Cost& y) { return key(x) > key(y); });
    std::printf("costliest by %s:", what);
    for (size_t i = 0; i < costs.size() && i < 10; ++i) {
      std::printf(" %s %.3fs (%llu%s)", costs[i].name.c_str(), key(costs[i]),
                  static_cast<unsigned long long>(std::string(what) == "MatchHeader" ? costs[i].hits : costs[i].finds),
                  std::string(what) == "MatchHeader" ? " hits" : " ends");
      if (i + 1 < costs.size() && i < 9) std::printf(",");
    }
    std::printf("\n");
  };
  print("MatchHeader", [](const Cost& c) { return c.match; });
  print("FindEnd", [](const Cost& c) { return c.find; });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage(argv[0]);
  const std::string command = argv[1];
  const std::string image = argv[2];
  if (command == "make") return Make(image, argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024);
  if (command == "plant-media") return PlantMedia(image);
  if (command != "run" && command != "scan") return Usage(argv[0]);

  const int fd = ::open(image.c_str(), O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kChunk)) {
    std::fprintf(stderr, "cannot use %s\n", image.c_str());
    return 1;
  }
  const uint64_t bytes = static_cast<uint64_t>(st.st_size) / kChunk * kChunk;
  const uint64_t sectors = bytes / 512;
  const double mb = static_cast<double>(bytes) / 1e6;

  // The analysers: whatever the registry makes for 1 to 73, and the test formats.
  GetScanOptions()->bScanRaw = 1;
  nvk::raw::AnalyserMakers registry = nvk::raw::SetAnalyserMakers({});
  nvk::raw::AnalyserMakers both;
  both.makeForType = [registry](int id, std::list<IRawFileAnalyser*>& out) {
    if (registry.makeForType) registry.makeForType(id, out);
    nvk::test::carve::MakeTestFormats(id, out);
  };
  nvk::raw::SetAnalyserMakers(both);

  // (a) raw sequential reads.
  std::vector<uint8_t> buffer(kChunk);
  auto readAll = [&](size_t request) {
    const auto t0 = Clock::now();
    for (uint64_t off = 0; off < bytes; off += request) {
      if (::pread(fd, buffer.data(), std::min<uint64_t>(request, bytes - off), static_cast<off_t>(off)) <= 0) break;
    }
    return Seconds(Clock::now() - t0);
  };
  readAll(kChunk);  // warm the page cache
  const double a = BestOfThree([&] { return readAll(kChunk); });

  // (d) one copy of every chunk.
  void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    std::perror("mmap");
    return 1;
  }
  const auto* mapped = static_cast<const uint8_t*>(map);
  const double d = BestOfThree([&] {
    const auto t0 = Clock::now();
    for (uint64_t off = 0; off < bytes; off += kChunk) std::memcpy(buffer.data(), mapped + off, kChunk);
    return Seconds(Clock::now() - t0);
  });

  if (command == "scan") {
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    std::vector<double> ratios;
    for (int i = 0; i < rounds; ++i) {
      const double ra = readAll(kChunk);
      const auto t0 = Clock::now();
      for (uint64_t off = 0; off < bytes; off += kChunk) std::memcpy(buffer.data(), mapped + off, kChunk);
      const double rd = Seconds(Clock::now() - t0);
      nvk::raw::SetCarvingLoop(nvk::raw::CarvingLoop::kDispatch);
      const ScanResult r = CompleteScan(image);
      const double ratio = r.carverSeconds / (rd + 0.5 * ra);
      ratios.push_back(ratio);
      std::printf("round %d: a %.3f s  d %.3f s  b %.3f s (ends %.3f s, rest %.3f s)  hits %llu  b/(d+0.5a) %.3f\n", i + 1,
                  ra, rd, r.carverSeconds, r.endSeconds, r.carverSeconds - r.endSeconds,
                  static_cast<unsigned long long>(r.hits), ratio);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("b/(d+0.5a): best %.3f  median %.3f  worst %.3f (target <= 1)\n", ratios.front(),
                ratios[ratios.size() / 2], ratios.back());
    ::munmap(map, bytes);
    ::close(fd);
    return 0;
  }

  // (b) and (c) through the complete controller.
  ScanResult b{}, c{};
  b.carverSeconds = 1e30;
  c.carverSeconds = 1e30;
  for (int i = 0; i < 3; ++i) {
    nvk::raw::SetCarvingLoop(nvk::raw::CarvingLoop::kDispatch);
    ScanResult r = CompleteScan(image);
    if (r.carverSeconds < b.carverSeconds) b = r;
    nvk::raw::SetCarvingLoop(nvk::raw::CarvingLoop::kReference);
    r = CompleteScan(image);
    if (r.carverSeconds < c.carverSeconds) c = r;
  }
  nvk::raw::SetCarvingLoop(nvk::raw::CarvingLoop::kDispatch);
  const std::string counts = nvk::raw::GetBuildCountsTotal().Format();

  // The sector tests alone, the image in memory.
  MappedDevice memory(mapped, bytes);
  const double alone = BestOfThree([&] {
    CRawResultStore store;
    CRAWSearchController carver;
    carver.SetStorageDevice(&memory);
    carver.SetSectorsPerRead(kChunk / 512);
    carver.BeginSearch();
    carver.SetRawResultStore(&store);
    const auto t0 = Clock::now();
    for (uint64_t first = 0; first < sectors; first += kChunk / 512) carver.AnalyzeSectors(first, kChunk / 512);
    carver.EndSearch();
    return Seconds(Clock::now() - t0);
  });

  // The end-marker finder over 100 MB against reads of the reader's request size.
  const uint64_t span = std::min<uint64_t>(bytes, 100000000);
  CDiskDevice disk(image, 512);
  uint64_t finderSize = 0;
  const double finder = BestOfThree([&] {
    CRawFileInfo info;
    // Made at run time, so that the image (which holds this program's bytes) cannot hold it.
    std::string pattern(20, '\0');
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(0x80 + (i * 37 + 11) % 127);
    const CEndMarker marker(pattern.data(), 20, span - 64);
    const auto t0 = Clock::now();
    CEndMarkerFinder().FindEnd(&info, &disk, &marker);
    finderSize = info.GetSize();
    return Seconds(Clock::now() - t0);
  });
  const size_t request = (CRawBlockReader::kBlockSectors + 1) * 512;
  const double requestRead = BestOfThree([&] {
    const auto t0 = Clock::now();
    for (uint64_t off = 0; off < span; off += CRawBlockReader::kBlockSectors * 512) {
      if (::pread(fd, buffer.data(), request, static_cast<off_t>(off)) <= 0) break;
    }
    return Seconds(Clock::now() - t0);
  });

  // Memory per hit and Build time at 1,000,000 hits.
  const size_t kHits = 1000000;
  const size_t before = mallinfo2().uordblks;
  double buildSeconds = 0;
  size_t perHit = 0;
  {
    CRawResultStore store;
    for (size_t i = 0; i < kHits; ++i) {
      auto* hit = new CRawFileInfo();
      hit->SetStart(i * 16);
      hit->SetSize(4096 + i % 100000);
      hit->SetTypeId(static_cast<uint32_t>(1 + i % 73));
      hit->SetAnalyserId(hit->GetTypeId());
      store.Add(hit);
    }
    perHit = (mallinfo2().uordblks - before) / kHits;
    CountingBuilder builder;
    CRawFileTreeBuilder tree;
    const auto t0 = Clock::now();
    tree.Build(nullptr, store.GetIterator(), &builder, nullptr, nullptr);
    buildSeconds = Seconds(Clock::now() - t0);
  }

  auto line = [&](const char* name, double seconds) {
    std::printf("%-34s %9.1f MB/s %8.2f ns/sector\n", name, mb / seconds, seconds * 1e9 / static_cast<double>(sectors));
  };
  std::printf("image %s: %.0f MB, %llu sectors\n", image.c_str(), mb, static_cast<unsigned long long>(sectors));
  line("(a) pread 4 MiB", a);
  line("(b) carver, dispatch", b.carverSeconds);
  line("(c) carver, plain loop", c.carverSeconds);
  line("(d) memcpy 4 MiB", d);
  line("sector tests alone (in memory)", alone);
  std::printf("(b) of which end searches (FindEnd while the data is in the ring): %.3f s\n", b.endSeconds);
  std::printf("hits: dispatch %llu, plain loop %llu\n", static_cast<unsigned long long>(b.hits),
              static_cast<unsigned long long>(c.hits));
  std::printf("b/a %.2f  c/a %.2f  d/a %.2f\n", b.carverSeconds / a, c.carverSeconds / a, d / a);
  std::printf("target b <= d + 0.5 a: %.3f s <= %.3f s: %s\n", b.carverSeconds, d + 0.5 * a,
              b.carverSeconds <= d + 0.5 * a ? "met" : "NOT met");
  std::printf("end-marker finder over %.0f MB (size found %llu): %.1f MB/s; reads of %zu bytes: %.1f MB/s; ratio %.2f (aim <= 2)\n",
              static_cast<double>(span) / 1e6, static_cast<unsigned long long>(finderSize),
              static_cast<double>(span) / 1e6 / finder, request,
              static_cast<double>(span) / 1e6 / requestRead, finder / requestRead);
  std::printf("1,000,000 hits: %zu bytes per hit in the store; Build %.3f s\n", perHit, buildSeconds);
  std::printf("build counts: %s\n", counts.c_str());
  const std::vector<PlantedMedia> planted = ReadMediaList(image);
  if (!planted.empty()) {
    GzipEnds(&disk, fd, planted);
    CostliestClasses(mapped, sectors, &disk);
    std::printf("carved=%llu carve_exact=%llu of %zu planted\n", static_cast<unsigned long long>(b.carved),
                static_cast<unsigned long long>(CarveExact(&disk, planted)), planted.size());
  } else {
    std::printf("carved=%llu\n", static_cast<unsigned long long>(b.carved));
  }
  ::munmap(map, bytes);
  ::close(fd);
  return 0;
}
