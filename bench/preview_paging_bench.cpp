// The preview dialog's text and hex pages on 100 MiB files (random lines, and nothing but line
// breaks): opening the text page against a warm sequential read of the same file (at most 10
// times it), the memory the line index takes beyond the 1 MiB window (at most 32 MiB), and
// formatting the last page against formatting the first (at most twice it), for both pages.
// Prints key=value lines and exits with 1 when a ratio is over its bound.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchUsage.h"
#include "file_browser/readers/PreviewPaging.h"

namespace {

using PagingClock = std::chrono::steady_clock;
constexpr uint64_t kFileSize = 100ull << 20;
constexpr int kFormatRounds = 200;

double SecondsSince(PagingClock::time_point t) {
  return std::chrono::duration<double>(PagingClock::now() - t).count();
}

// Processor time of the process (user and system): a busy machine disturbs it less than the
// wall clock, so the bounds are judged on it.
double CpuSeconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

bool WriteFile(const std::string& path, bool onlyBreaks) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::mt19937_64 rng(2026);
  std::string chunk;
  uint64_t written = 0;
  while (written < kFileSize) {
    chunk.clear();
    while (chunk.size() < (1u << 20)) {
      if (onlyBreaks) {
        chunk.push_back('\n');
        continue;
      }
      // Lines of 0 to 300 printable bytes: some are cut at 160.
      const size_t length = rng() % 301;
      for (size_t i = 0; i < length; ++i) chunk.push_back(char(' ' + rng() % 95));
      chunk.push_back('\n');
    }
    const size_t n = size_t(std::min<uint64_t>(chunk.size(), kFileSize - written));
    if (std::fwrite(chunk.data(), 1, n, f) != n) {
      std::fclose(f);
      return false;
    }
    written += n;
  }
  return std::fclose(f) == 0;
}

// Wall and processor seconds of a sequential read in 1 MiB requests.
std::pair<double, double> SequentialRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {-1, -1};
  std::vector<char> buffer(1 << 20);
  const double c = CpuSeconds();
  const auto t = PagingClock::now();
  uint64_t sum = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    sum += uint8_t(buffer[size_t(n) - 1]);
  }
  const double s = SecondsSince(t);
  const double cpu = CpuSeconds() - c;
  ::close(fd);
  if (sum == 0) std::fprintf(stderr, "read nothing\n");
  return {s, cpu};
}

// Mean processor seconds to format the page at `line`.
double FormatTime(nvk::file_browser::PreviewPageModel& model, uint32_t line) {
  size_t bytes = 0;
  const double c = CpuSeconds();
  for (int i = 0; i < kFormatRounds; ++i) bytes += model.FormatPage(line).size();
  const double s = (CpuSeconds() - c) / kFormatRounds;
  if (bytes == 0) std::fprintf(stderr, "an empty page\n");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (!TakeRunArgument(&argc, argv,
                       "  opens the preview's text page of 100 MiB files (random lines; only line breaks) against\n"
                       "  a warm sequential read, and formats the last page against the first (text and hex);\n"
                       "  files go to $TMPDIR (or /tmp) and are removed")) {
    return 0;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/preview-bench-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    std::fprintf(stderr, "no temporary folder\n");
    return 2;
  }
  bool ok = true;
  for (const bool onlyBreaks : {false, true}) {
    const char* kind = onlyBreaks ? "breaks" : "random";
    const std::string path = folder + "/" + kind + ".txt";
    if (!WriteFile(path, onlyBreaks)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      ok = false;
      break;
    }
    SequentialRead(path);  // warms the page cache
    const auto [read, readCpu] = SequentialRead(path);

    nvk::file_browser::TextPageModel text;
    const double c = CpuSeconds();
    const auto t = PagingClock::now();
    const bool opened = text.Open(path);
    const double open = SecondsSince(t);
    const double openCpu = CpuSeconds() - c;
    const double openRatio = openCpu / std::max(readCpu, 1e-3);
    const double indexMiB = double(text.CheckpointBytes()) / double(1 << 20);
    text.SetViewLines(40);
    const uint32_t lines = text.GetLineCount();
    const double textFirst = FormatTime(text, 0);
    const double textLast = FormatTime(text, lines > 40 ? lines - 40 : 0);
    const double textRatio = textLast / std::max(textFirst, 1e-9);

    nvk::file_browser::HexPageModel hex;
    hex.Open(path);
    hex.SetViewLines(40);
    const uint32_t rows = hex.GetLineCount();
    const double hexFirst = FormatTime(hex, 0);
    const double hexLast = FormatTime(hex, rows > 40 ? rows - 40 : 0);
    const double hexRatio = hexLast / std::max(hexFirst, 1e-9);

    std::printf("%s.lines=%u\n%s.read_s=%.4f\n%s.read_cpu_s=%.4f\n%s.open_s=%.4f\n%s.open_cpu_s=%.4f\n", kind, lines,
                kind, read, kind, readCpu, kind, open, kind, openCpu);
    std::printf("%s.open_ratio=%.2f (processor time; bound 10)\n", kind, openRatio);
    std::printf("%s.index_mib=%.2f (bound 32)\n", kind, indexMiB);
    std::printf("%s.text_first_us=%.1f\n%s.text_last_us=%.1f\n%s.text_ratio=%.2f (bound 2)\n", kind, textFirst * 1e6,
                kind, textLast * 1e6, kind, textRatio);
    std::printf("%s.hex_first_us=%.1f\n%s.hex_last_us=%.1f\n%s.hex_ratio=%.2f (bound 2)\n", kind, hexFirst * 1e6, kind,
                hexLast * 1e6, kind, hexRatio);
    ok = ok && opened && openRatio <= 10 && indexMiB <= 32 && textRatio <= 2 && hexRatio <= 2;
    ::unlink(path.c_str());
  }
  ::rmdir(folder.c_str());
  std::printf("ok=%d\n", ok ? 1 : 0);
  return ok ? 0 : 1;
}
