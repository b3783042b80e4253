// Recovery writer speed, each figure against a reference measured in the same run:
//   one 1 GiB contiguous file recovered from an image of random bytes (page-cached)
//       >= 0.8 x pread/write of the same byte range in 1 MiB buffers to the same folder
//   LZNT1 decoding of the real compressed units of the kit's 4 KiB-cluster NTFS volume, in MB/s
//       of output (no reference; a figure to watch).
//   one folder job over 20,000 deleted folders of one name (each numbered name_000 upward) and
//       over 5,000: the time per folder must not grow with the count (<= 2 x the smaller job's).
// Usage: recovery_writer_bench run [folder]   (folder: where the image and copies go; default
// $TMPDIR or /tmp); recovery_writer_bench names [folder] times only the numbering. Without an
// argument it prints this usage and exits 0.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model/recover/RecoverJob.h"
#include "storage/DiskDevice.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/model/WriterTestSupport.h"
#include "tests/ntfs/NtfsOracle.h"

namespace {

// A whole multiple of both the 4 MiB chunk in MakeImage and the 1 MiB copy buffer, so the loops
// below end exactly on this size with no partial last block.
constexpr uint64_t kImageBytes = 1ull << 30;
constexpr size_t kCopyBuffer = 1u << 20;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// O_EXCL makes an existing file an error instead of overwriting it. The fixed seed gives the same
// bytes in each run, written as 256 chunks of 4 MiB.
bool MakeImage(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint8_t> chunk(4u << 20);
  std::mt19937_64 rng(1);
  bool ok = true;
  for (uint64_t off = 0; off < kImageBytes && ok; off += chunk.size()) {
    for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(chunk.data() + i, &v, 8);
    }
    // A short write counts as a failure; ok then ends the outer loop as well.
    ok = ::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(off)) == static_cast<ssize_t>(chunk.size());
  }
  ::close(fd);
  return ok;
}

// Reads the image once and throws the bytes away, so that the first timed copy does not pay for
// the disk while later ones read from memory. If the open fails, the loop and the close are both
// skipped.
void WarmCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(kCopyBuffer);
  while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
  }
  if (fd >= 0) ::close(fd);
}

// Times opening, copying and closing, but not the removal of the copy. The removal is still
// needed: O_EXCL would refuse the same target name in the next round.
double PlainCopy(const std::string& image, const std::string& target) {
  const auto start = std::chrono::steady_clock::now();
  const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  std::vector<uint8_t> buf(kCopyBuffer);
  for (uint64_t off = 0; in >= 0 && out >= 0 && off < kImageBytes; off += buf.size()) {
    const ssize_t n = ::pread(in, buf.data(), buf.size(), static_cast<off_t>(off));
    if (n <= 0 || ::write(out, buf.data(), static_cast<size_t>(n)) != n) break;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  const double s = Seconds(start);
  ::unlink(target.c_str());
  return s;
}

double WriterCopy(const std::string& image, const std::string& target, bool* ok) {
  CDiskDevice device(image, 512);
  nvk::test::writer::Tree tree(kFsNTFS, 0, 8);
  // The file is a single run from cluster 0 of 1 GiB / 4096 = 262,144 clusters, which is the same
  // byte range PlainCopy reads.
  CFileNode* node = tree.Add(nullptr, [](nvk::test::writer::WriterProps& p) {
    p.name = "big.bin";
    p.size = kImageBytes;
    p.runs = {{0, static_cast<int64_t>(kImageBytes / 4096)}};
  });
  // The device object and the node tree exist before the clock starts; only the job's own work and
  // the check of its report are timed.
  const auto start = std::chrono::steady_clock::now();
  CRecoverJob job;
  *ok = job.RecoverFile(nullptr, &device, node, target.c_str(), 0) == 1 &&
        job.report.size() == 1 && job.report[0].state == RecoveredState::kDone;
  const double s = Seconds(start);
  ::unlink(target.c_str());
  return s;
}

// Gathered bytes of every compressed unit of the kit volume's compressed files.
std::vector<std::vector<uint8_t>> CompressedUnits() {
  using namespace nvk::test;
  const KitImage image = NtfsKitImage(NtfsKitCase::Cluster4096);
  // The volume is held in memory whole, so the runs can be cut out by cluster offset below.
  const std::string volume = ReadFileBytes(image.path, 0, image.size);
  std::vector<std::vector<uint8_t>> units;
  for (const ManifestEntry* e : image.manifest.Live()) {
    if (!e->Is("compressed") || e->directory) continue;
    const ntfs::OracleRecord rec = ntfs::OracleRecordOf(image.path, e->record);
    CNoneResidentNTFSDataRunList runs;
    for (const auto& r : rec.runs) runs.AddRun(CDataRun{r.lcn, r.length});
    // Used only to split the run list into records, so it is built with null arguments.
    CRecoveryWriter writer(nullptr, nullptr);
    std::vector<CompressionUnitRecord> records;
    writer.SplitIntoUnits(&runs, records);
    // Each pass takes records i to j-1 as one unit of 16 clusters, or fewer at the end of the
    // list. Example: a record of 10 stored clusters followed by a hole of 6 makes j = i + 2, and
    // the unit keeps 10 * 4096 = 40,960 bytes that decode to 65,536. The inner loop always takes
    // at least one record, so records[j - 1] exists and i moves forward.
    for (size_t i = 0; i < records.size();) {
      size_t j = i;
      uint32_t clusters = 0;
      while (j < records.size() && clusters < 16) clusters += records[j++].clusterCount;
      // The kind is read from the last record of the group; groups of another kind are left out of
      // the timing.
      if (records[j - 1].unitKind == 1) {
        std::vector<uint8_t> unit;
        for (size_t k = i; k < j; ++k) {
          // A negative first cluster marks a hole with no bytes on the volume, so only stored
          // clusters are gathered.
          if (records[k].firstCluster < 0) continue;
          const size_t at = static_cast<size_t>(records[k].firstCluster) * 4096;
          unit.insert(unit.end(), volume.begin() + static_cast<long>(at),
                      volume.begin() + static_cast<long>(at + records[k].clusterCount * 4096));
        }
        units.push_back(std::move(unit));
      }
      i = j;
    }
  }
  return units;
}

// Seconds of one folder job over `count` folders all named "dup", each holding one empty file.
double SameNamedFolders(const std::string& dir, int count, bool* ok) {
  nvk::test::writer::Tree tree(kFsFAT32, 0, 1);
  for (int i = 0; i < count; ++i) {
    // Each folder goes under the root with the same name, so the job has to find a free number for
    // each one after the first.
    CFileNode* folder = tree.Dir(nullptr, "dup");
    tree.Add(folder, [](nvk::test::writer::WriterProps& p) {
      p.name = "a.txt";
      // The files have no data runs, which keeps copying out of the figure and leaves the cost of
      // making and numbering folders.
      p.runKind = nvk::test::writer::RunKind::kNone;
    });
  }
  std::vector<uint8_t> bytes(4096);
  CMemoryStorageDevice device(bytes, 512);
  // The process id and the count keep the target apart from those of other runs and of the other
  // job in this run.
  const std::string target = dir + "/nvk-names-bench-" + std::to_string(::getpid()) + "-" + std::to_string(count);
  const auto start = std::chrono::steady_clock::now();
  CRecoverJob job;
  *ok = job.RecoverFolder(nullptr, &device, tree.root(), target.c_str(), nullptr, 0) == kRecoverDone &&
        job.report.size() == static_cast<size_t>(count);
  const double s = Seconds(start);
  // With an error_code, remove_all reports a failed cleanup without throwing. The time was already
  // taken, so deleting thousands of folders is not counted.
  std::error_code ec;
  std::filesystem::remove_all(target, ec);
  return s;
}

// Prints the numbering figures; false when the cost per folder grows with the count.
bool NumberingBench(const std::string& dir) {
  bool okSmall = false, okLarge = false;
  const double small = SameNamedFolders(dir, 5000, &okSmall);
  const double large = SameNamedFolders(dir, 20000, &okLarge);
  // Microseconds per folder. If 5,000 take 1 s (200 us each), 20,000 may take up to 8 s (400 us
  // each). Linear cost would give 4 s and a ratio of 1; quadratic cost would give 16 s and a ratio
  // of 4, well over the limit.
  const double perSmall = small / 5000 * 1e6, perLarge = large / 20000 * 1e6;
  const bool linear = perLarge <= 2 * perSmall;
  std::printf("same-named folders,  5,000: %7.2f s (%6.1f us each)%s\n", small, perSmall, okSmall ? "" : "  NOT DONE");
  std::printf("same-named folders, 20,000: %7.2f s (%6.1f us each)%s\n", large, perLarge, okLarge ? "" : "  NOT DONE");
  std::printf("per-folder ratio 20,000/5,000: %.2f (limit <= 2.00) %s\n", perLarge / perSmall, linear ? "ok" : "GROWS");
  return okSmall && okLarge && linear;
}

}  // namespace

int main(int argc, char** argv) {
  const bool namesOnly = argc >= 2 && std::strcmp(argv[1], "names") == 0;
  if (argc < 2 || (std::strcmp(argv[1], "run") != 0 && !namesOnly)) {
    std::printf("usage: %s run [folder]\n"
                "  recovers a 1 GiB file from an image in folder (default $TMPDIR or /tmp) and\n"
                "  compares it with a pread/write copy; then times LZNT1 decoding and the\n"
                "  numbering of 20,000 same-named folders.\n"
                "usage: %s names [folder]\n"
                "  times only the numbering of same-named folders.\n",
                argv[0], argv[0]);
    return 0;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = argc > 2 ? argv[2] : (tmp != nullptr ? tmp : "/tmp");
  if (namesOnly) return NumberingBench(dir) ? 0 : 2;
  const std::string image = dir + "/nvk-writer-bench-" + std::to_string(::getpid()) + ".img";
  if (!MakeImage(image)) {
    std::fprintf(stderr, "cannot make %s\n", image.c_str());
    return 1;
  }
  WarmCache(image);
  // Start values far above a real time, so the first round replaces them.
  double plainBest = 1e9, writerBest = 1e9;
  bool ok = true;
  // The two copies alternate, so a slow spell of the machine tends to touch both. The best time of
  // three counts for each, but one failed writer round is enough to clear ok.
  for (int round = 0; round < 3; ++round) {
    plainBest = std::min(plainBest, PlainCopy(image, image + ".plain"));
    bool roundOk = false;
    writerBest = std::min(writerBest, WriterCopy(image, image + ".writer", &roundOk));
    ok = ok && roundOk;
  }
  ::unlink(image.c_str());
  const double mb = static_cast<double>(kImageBytes) / 1e6;
  // Times are inverse to throughput, so plain over writer is the writer's share of the plain
  // speed: 0.50 s against 0.60 s gives 0.83 and passes, 0.50 s against 0.65 s gives 0.77 and does
  // not.
  const double ratio = plainBest / writerBest;
  std::printf("plain pread/write copy, 1 MiB buffers: %8.1f MB/s\n", mb / plainBest);
  std::printf("recovery writer, 1 GiB file:           %8.1f MB/s  (%s)\n", mb / writerBest, ok ? "done" : "NOT DONE");
  std::printf("ratio writer/plain: %.2f (limit >= 0.80) %s\n", ratio, ratio >= 0.8 ? "ok" : "BELOW");

  const std::vector<std::vector<uint8_t>> units = CompressedUnits();
  // One unit decodes to 16 clusters of 4096 bytes; the buffer is reused for each unit.
  std::vector<uint8_t> out(65536);
  uint64_t produced = 0;
  const auto start = std::chrono::steady_clock::now();
  // The clock is checked only after a full pass, so each unit has equal weight in the figure. An
  // empty list ends the loop after one pass.
  do {
    for (const auto& u : units) {
      DecodeLznt1Unit(u.data(), u.size(), out.data(), out.size());
      produced += out.size();
    }
  } while (!units.empty() && Seconds(start) < 1.0);
  const double s = Seconds(start);
  std::printf("LZNT1 decoding, %zu real units: %8.1f MB/s of output\n", units.size(),
              s > 0 ? static_cast<double>(produced) / 1e6 / s : 0.0);
  const bool namesOk = NumberingBench(dir);
  // The decoding speed has no part in the exit code.
  return ok && ratio >= 0.8 && namesOk ? 0 : 2;
}
