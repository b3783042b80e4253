// Read speed of the dynamic-volume devices over three page-cached 256 MiB member files, each
// against raw pread of the same member bytes in the same pieces, measured in the same run (one
// pread per member range a 4 MiB request maps to: 64 KiB chunks for striped and RAID-5, the
// parity chunks left out):
//   simple, spanned   >= 0.9 x
//   striped, mirror   >= 0.8 x
//   RAID-5            >= 0.7 x
//   RAID-5 with a member missing (every third chunk rebuilt): printed, no limit.
// The members are written in $TMPDIR (or /tmp) and removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchRates.h"
#include "bench/BenchUsage.h"
#include "storage/DiskDevice.h"
#include "storage/DynamicVolume.h"

namespace {

// Each member is 524,288 sectors of 512 bytes. That is 64 requests of kRequest and 4,096 rows of
// kStripe, so the fill loop in MakeMember ends exactly on the size and no row is cut short at the
// end of a member. Keep it a multiple of both.
constexpr uint64_t kMemberBytes = 256ull << 20;
constexpr uint64_t kMemberSectors = kMemberBytes / 512;
constexpr size_t kRequest = 4u << 20;
constexpr int64_t kRequestSectors = kRequest / 512;
// Chunk length in sectors, 64 KiB. Only the piece mappers use it; the device factories are not
// given it, so a change here alters the raw side of the comparison alone.
constexpr uint64_t kStripe = 128;

std::vector<std::string> g_paths;
std::vector<int> g_fds;
// Owns the member devices. Ext hands out raw pointers into this list, so it must be filled before
// SetUpKinds runs and must outlive g_kinds.
std::vector<std::unique_ptr<CDiskDevice>> g_disks;

bool MakeMember(const std::string& path, uint64_t seed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint8_t> chunk(kRequest);
  std::mt19937_64 rng(seed);
  // The random buffer is filled once and written 64 times, since drawing fresh numbers for the
  // whole member would only slow the setup.
  for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(chunk.data() + i, &v, 8);
  }
  for (uint64_t off = 0; off < kMemberBytes; off += kRequest) {
    // Stamps the file offset over the first 8 bytes, so the otherwise equal 4 MiB chunks of one
    // member differ. The members differ from each other by their seed.
    std::memcpy(chunk.data(), &off, sizeof(off));
    // A short write counts as a failure too, for instance when the disk fills up.
    if (::pwrite(fd, chunk.data(), kRequest, static_cast<off_t>(off)) != static_cast<ssize_t>(kRequest)) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

// Describes one run of sectors on a member; start, offset and length are all in sectors. A
// negative member gives an extent with a null device, which stands for a missing disk, and the
// text "member-9", which no real member (0 to 2) has.
DynamicVolumeExtent Ext(int member, uint64_t start, uint64_t offset, uint64_t length, uint32_t index) {
  DynamicVolumeExtent e;
  e.device = member < 0 ? nullptr : g_disks[static_cast<size_t>(member)].get();
  e.startSector = start;
  e.volumeOffset = offset;
  e.length = length;
  e.partitionIndex = index;
  std::snprintf(e.diskIdText, sizeof e.diskIdText, "member-%d", member < 0 ? 9 : member);
  return e;
}

DynamicVolumeDesc Desc(uint64_t size) {
  DynamicVolumeDesc d;
  d.size = size;
  return d;
}

struct Piece {
  int member;
  uint64_t sector;
  uint64_t count;
};
// The member pieces a request of the volume maps to (volume sectors first.. first + n).
using Mapper = std::function<void(uint64_t first, uint64_t n, std::vector<Piece>* out)>;

struct Kind {
  std::unique_ptr<IDynamicDevice> device;
  Mapper map;
};
// Filled by SetUpKinds before any benchmark runs. The lookups use operator[], which would insert
// an entry with a null device for an unknown name, so the names registered in main must match the
// keys here.
std::map<std::string, Kind> g_kinds;

void BM_Volume(benchmark::State& state, const std::string& name) {
  IDynamicDevice* dev = g_kinds[name].device.get();
  std::vector<uint8_t> buf(kRequest);
  const int64_t total = static_cast<int64_t>(dev->GetTotalSectors());
  int64_t pos = 0;
  for (auto _ : state) {
    // Starts again at sector 0 when a whole request no longer fits, so reads never pass the end.
    // The simple volume wraps after 64 requests, the striped one after 192.
    if (pos + kRequestSectors > total) pos = 0;
    if (!dev->ReadSectors(buf.data(), pos, kRequestSectors)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf.data());
    pos += kRequestSectors;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRequest));
}

// Walks the same positions as BM_Volume, but asks the kind's mapper where the bytes lie and reads
// them straight from the member files. The mapping is inside the timed loop, so its small cost
// counts for the raw side.
void BM_Raw(benchmark::State& state, const std::string& name) {
  const Kind& kind = g_kinds[name];
  std::vector<uint8_t> buf(kRequest);
  const int64_t total = static_cast<int64_t>(kind.device->GetTotalSectors());
  int64_t pos = 0;
  std::vector<Piece> pieces;
  for (auto _ : state) {
    if (pos + kRequestSectors > total) pos = 0;
    pieces.clear();
    kind.map(static_cast<uint64_t>(pos), kRequestSectors, &pieces);
    size_t at = 0;
    for (const Piece& p : pieces) {
      const size_t bytes = p.count * 512;
      if (::pread(g_fds[static_cast<size_t>(p.member)], buf.data() + at, bytes, static_cast<off_t>(p.sector * 512)) !=
          static_cast<ssize_t>(bytes))
        state.SkipWithError("pread failed");
      // The pieces of a request add up to kRequest, so the offset returns to 0 only after the last
      // one. A striped request is 64 pieces of 64 KiB.
      at = (at + bytes) % kRequest;
    }
    benchmark::DoNotOptimize(buf.data());
    pos += kRequestSectors;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRequest));
}

void SetUpKinds() {
  const uint64_t M = kMemberSectors;
  g_kinds["Simple"] = {CreateSimpleVolumeDevice(kDynamicSimple, Desc(M), {Ext(0, 0, 0, M, 0)}),
                       [](uint64_t f, uint64_t n, std::vector<Piece>* o) { o->push_back({0, f, n}); }};
  // The second extent starts at sector M / 2 both in the volume and on member 1, so a volume
  // sector has the same number on its member and the mapper can pass f through unchanged.
  g_kinds["Spanned"] = {
      CreateSpannedVolumeDevice(kDynamicSpanned, Desc(M), {Ext(0, 0, 0, M / 2, 0), Ext(1, M / 2, M / 2, M / 2, 0)}),
      [M](uint64_t f, uint64_t n, std::vector<Piece>* o) {
        while (n > 0) {
          const int m = f < M / 2 ? 0 : 1;
          const uint64_t end = m == 0 ? M / 2 : M;
          const uint64_t piece = std::min(n, end - f);
          o->push_back({m, f, piece});
          f += piece;
          n -= piece;
        }
      }};
  g_kinds["Striped"] = {
      CreateStripedVolumeDevice(kDynamicStriped, Desc(3 * M),
                                {Ext(0, 0, 0, M, 0), Ext(1, 0, 0, M, 1), Ext(2, 0, 0, M, 2)}),
      [](uint64_t f, uint64_t n, std::vector<Piece>* o) {
        while (n > 0) {
          // Example: volume sector 500 gives row 1, column 0 and 116 sectors into the chunk, so
          // the piece starts at sector 244 of member 0 and holds at most 12 sectors.
          const uint64_t row = f / (3 * kStripe), col = (f / kStripe) % 3, in = f % kStripe;
          const uint64_t piece = std::min(n, kStripe - in);
          o->push_back({static_cast<int>(col), row * kStripe + in, piece});
          f += piece;
          n -= piece;
        }
      }};
  g_kinds["Mirror"] = {
      CreateMirrorVolumeDevice(kDynamicMirror, Desc(M),
                               CreateSimpleVolumeDevice(kDynamicMirror, Desc(M), {Ext(0, 0, 0, M, 0)}),
                               CreateSimpleVolumeDevice(kDynamicMirror, Desc(M), {Ext(1, 0, 0, M, 0)})),
      [](uint64_t f, uint64_t n, std::vector<Piece>* o) { o->push_back({0, f, n}); }};
  auto raid5Map = [](uint64_t f, uint64_t n, std::vector<Piece>* o) {
    while (n > 0) {
      // Parity moves down one member per row: 2, 1, 0, then 2 again. Data chunks start on the
      // member after it and wrap. Example: sector 300 is in row 1 with parity on member 1 and k =
      // 0, so it lies on member 2 at sector 128 + 44 = 172; sector 400 has k = 1 and lies on
      // member 0.
      const uint64_t row = f / (2 * kStripe), p = 2 - row % 3, k = (f / kStripe) % 2;
      const uint64_t d = (p + 1 + k) % 3, in = f % kStripe;
      const uint64_t piece = std::min(n, kStripe - in);
      o->push_back({static_cast<int>(d), row * kStripe + in, piece});
      f += piece;
      n -= piece;
    }
  };
  g_kinds["Raid5"] = {CreateRaid5VolumeDevice(kDynamicRaid5, Desc(2 * M),
                                              {Ext(0, 0, 0, M, 0), Ext(1, 0, 0, M, 1), Ext(2, 0, 0, M, 2)}),
                      raid5Map};
  g_kinds["Raid5Degraded"] = {CreateRaid5VolumeDevice(kDynamicRaid5, Desc(2 * M),
                                                      {Ext(0, 0, 0, M, 0), Ext(-1, 0, 0, M, 1), Ext(2, 0, 0, M, 2)}),
                              raid5Map};
}

}  // namespace

int main(int argc, char** argv) {
  if (!TakeRunArgument(&argc, argv, "  writes three 256 MiB members under $TMPDIR and compares each dynamic-volume kind with raw pread"))
    return 0;
  const char* tmp = std::getenv("TMPDIR");
  char folder[4096];
  std::snprintf(folder, sizeof(folder), "%s/nvk-dynamic-bench-XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (!::mkdtemp(folder)) {
    std::perror("mkdtemp");
    return 1;
  }
  bool ok = true;
  // The path, descriptor and device are recorded even for a member that could not be written, so
  // the cleanup below covers a half-made set as well.
  for (int i = 0; i < 3 && ok; ++i) {
    g_paths.push_back(std::string(folder) + "/member-" + std::to_string(i) + ".bin");
    ok = MakeMember(g_paths.back(), static_cast<uint64_t>(i) + 1);
    g_fds.push_back(::open(g_paths.back().c_str(), O_RDONLY | O_CLOEXEC));
    g_disks.push_back(std::make_unique<CDiskDevice>(g_paths.back(), 512));
  }
  if (ok) {
    SetUpKinds();
    for (const char* name : {"Simple", "Spanned", "Striped", "Mirror", "Raid5", "Raid5Degraded"}) {
      const std::string n = name;
      // The lambdas capture the name by value because they run later, after this loop's string is
      // gone. UseRealTime adds the "/real_time" suffix that the lookups at the end rely on.
      benchmark::RegisterBenchmark((n + "Volume4M").c_str(), [n](benchmark::State& s) { BM_Volume(s, n); })->UseRealTime();
      if (n != "Raid5Degraded")
        benchmark::RegisterBenchmark((n + "RawPieces4M").c_str(), [n](benchmark::State& s) { BM_Raw(s, n); })->UseRealTime();
    }
  }
  RateRecorder recorder;
  if (ok) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
  } else {
    std::fprintf(stderr, "cannot write the members in %s\n", folder);
  }
  // The volumes go first, as their extents point into g_disks. The files are removed after that,
  // because rmdir needs an empty folder.
  g_kinds.clear();
  g_disks.clear();
  for (int fd : g_fds)
    if (fd >= 0) ::close(fd);
  for (const std::string& p : g_paths) ::unlink(p.c_str());
  ::rmdir(folder);
  if (!ok) return 1;

  const struct {
    const char* kind;
    double limit;
  } checks[] = {{"Simple", 0.9}, {"Spanned", 0.9}, {"Striped", 0.8}, {"Mirror", 0.8}, {"Raid5", 0.7}};
  for (const auto& c : checks) {
    const std::string k = c.kind;
    auto m = recorder.rate.find(k + "Volume4M/real_time"), r = recorder.rate.find(k + "RawPieces4M/real_time");
    // A pair that did not run, for example because a benchmark filter left it out, is passed over
    // without a line. A ratio under its limit is only marked in the output; the exit status stays
    // 0.
    if (m == recorder.rate.end() || r == recorder.rate.end() || r->second <= 0) continue;
    const double ratio = m->second / r->second;
    std::printf("%-24s %.2f (at least %.2f)%s\n", (k + " vs raw pieces").c_str(), ratio, c.limit,
                ratio >= c.limit ? "" : "  BELOW");
  }
  auto d = recorder.rate.find("Raid5DegradedVolume4M/real_time"), r = recorder.rate.find("Raid5RawPieces4M/real_time");
  if (d != recorder.rate.end() && r != recorder.rate.end() && r->second > 0)
    std::printf("%-24s %.2f (no limit)\n", "RAID-5, member missing", d->second / r->second);
  return 0;
}
