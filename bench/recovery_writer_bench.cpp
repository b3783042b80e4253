// Recovery writer speed, each figure against a reference measured in the same run:
//   one 1 GiB contiguous file recovered from an image of random bytes (page-cached)
//       >= 0.8 x pread/write of the same byte range in 1 MiB buffers to the same folder
//   LZNT1 decoding of the real compressed units of the kit's 4 KiB-cluster NTFS volume, in MB/s
//       of output (no reference; a figure to watch).
// Usage: recovery_writer_bench run [folder]   (folder: where the image and copies go; default
// $TMPDIR or /tmp). Without "run" it prints this usage and exits 0.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "model/recover/RecoveryWriter.h"
#include "storage/DiskDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/model/WriterTestSupport.h"
#include "tests/ntfs/NtfsOracle.h"

namespace {

constexpr uint64_t kImageBytes = 1ull << 30;
constexpr size_t kCopyBuffer = 1u << 20;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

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
    ok = ::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(off)) == static_cast<ssize_t>(chunk.size());
  }
  ::close(fd);
  return ok;
}

void WarmCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> buf(kCopyBuffer);
  while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
  }
  if (fd >= 0) ::close(fd);
}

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
  CFileNode* node = tree.Add(nullptr, [](nvk::test::writer::WriterProps& p) {
    p.name = "big.bin";
    p.size = kImageBytes;
    p.runs = {{0, static_cast<int64_t>(kImageBytes / 4096)}};
  });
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
  const std::string volume = ReadFileBytes(image.path, 0, image.size);
  std::vector<std::vector<uint8_t>> units;
  for (const ManifestEntry* e : image.manifest.Live()) {
    if (!e->Is("compressed") || e->directory) continue;
    const ntfs::OracleRecord rec = ntfs::OracleRecordOf(image.path, e->record);
    CNoneResidentNTFSDataRunList runs;
    for (const auto& r : rec.runs) runs.AddRun(CDataRun{r.lcn, r.length});
    CRecoveryWriter writer(nullptr, nullptr);
    std::vector<CompressionUnitRecord> records;
    writer.SplitIntoUnits(&runs, records);
    for (size_t i = 0; i < records.size();) {
      size_t j = i;
      uint32_t clusters = 0;
      while (j < records.size() && clusters < 16) clusters += records[j++].clusterCount;
      if (records[j - 1].unitKind == 1) {
        std::vector<uint8_t> unit;
        for (size_t k = i; k < j; ++k) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "run") != 0) {
    std::printf("usage: %s run [folder]\n"
                "  recovers a 1 GiB file from an image in folder (default $TMPDIR or /tmp) and\n"
                "  compares it with a pread/write copy; then times LZNT1 decoding.\n",
                argv[0]);
    return 0;
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = argc > 2 ? argv[2] : (tmp != nullptr ? tmp : "/tmp");
  const std::string image = dir + "/nvk-writer-bench-" + std::to_string(::getpid()) + ".img";
  if (!MakeImage(image)) {
    std::fprintf(stderr, "cannot make %s\n", image.c_str());
    return 1;
  }
  WarmCache(image);
  double plainBest = 1e9, writerBest = 1e9;
  bool ok = true;
  for (int round = 0; round < 3; ++round) {
    plainBest = std::min(plainBest, PlainCopy(image, image + ".plain"));
    bool roundOk = false;
    writerBest = std::min(writerBest, WriterCopy(image, image + ".writer", &roundOk));
    ok = ok && roundOk;
  }
  ::unlink(image.c_str());
  const double mb = static_cast<double>(kImageBytes) / 1e6;
  const double ratio = plainBest / writerBest;
  std::printf("plain pread/write copy, 1 MiB buffers: %8.1f MB/s\n", mb / plainBest);
  std::printf("recovery writer, 1 GiB file:           %8.1f MB/s  (%s)\n", mb / writerBest, ok ? "done" : "NOT DONE");
  std::printf("ratio writer/plain: %.2f (limit >= 0.80) %s\n", ratio, ratio >= 0.8 ? "ok" : "BELOW");

  const std::vector<std::vector<uint8_t>> units = CompressedUnits();
  std::vector<uint8_t> out(65536);
  uint64_t produced = 0;
  const auto start = std::chrono::steady_clock::now();
  do {
    for (const auto& u : units) {
      DecodeLznt1Unit(u.data(), u.size(), out.data(), out.size());
      produced += out.size();
    }
  } while (!units.empty() && Seconds(start) < 1.0);
  const double s = Seconds(start);
  std::printf("LZNT1 decoding, %zu real units: %8.1f MB/s of output\n", units.size(),
              s > 0 ? static_cast<double>(produced) / 1e6 / s : 0.0);
  return ok && ratio >= 0.8 ? 0 : 2;
}
