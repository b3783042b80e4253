// Speed of the document analysers' end searches on a page-cached image, each against a raw read
// of the same bytes in the block reader's request size (one block plus its overlap sector), in
// the same run.
//
//   document_bench make IMAGE    writes the image (about 270 MiB): a PDF-like file of 200 MiB
//                                (random stream bytes, object headers, one "%%EOF" at its end),
//                                an RTF of 64 MiB and a UTF-16 HTML file of 1 MiB
//   document_bench run IMAGE     measures (warm cache, best of three)
//
// Lines printed: the PDF end search, the RTF brace count and the UTF-16 HTML walk, each in MB/s,
// with the raw read of its bytes and the ratio; the target for the PDF search is a ratio <= 2.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "model/scan/RawFileInfo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/FilePDFAnalyser.h"
#include "raw/analysers/FileRTFAnalyser.h"
#include "raw/analysers/FileUnicodeHTMAnalyser.h"
#include "storage/DiskDevice.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kPdfBytes = 200ull * 1024 * 1024 - 4096;
constexpr uint64_t kRtfStart = 201ull * 1024 * 1024;
constexpr uint64_t kRtfBytes = 64ull * 1024 * 1024;
constexpr uint64_t kHtmStart = 266ull * 1024 * 1024;
constexpr uint64_t kHtmBytes = 1024 * 1024 + 64;
constexpr uint64_t kImageBytes = 268ull * 1024 * 1024;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename F>
double BestOfThree(F&& f) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) best = std::min(best, f());
  return best;
}

bool WriteAt(int fd, const std::string& bytes, uint64_t at) {
  return ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(bytes.size());
}

int Make(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(kImageBytes)) != 0) {
    std::perror(path.c_str());
    return 1;
  }
  std::mt19937_64 rng(26);
  // The PDF: stream bytes (random, so '%' is one byte in 256) with an object header every
  // 64 KiB or so, written a chunk at a time.
  std::string chunk;
  uint64_t at = 0;
  int object = 1;
  while (at < kPdfBytes) {
    chunk.assign(4 * 1024 * 1024, '\0');
    for (size_t i = 0; i < chunk.size(); i += 8) {
      const uint64_t r = rng();
      std::memcpy(chunk.data() + i, &r, 8);
    }
    for (size_t i = 0; i + 64 < chunk.size(); i += 65000) {
      const std::string header = "\nendstream\nendobj\n" + std::to_string(object++) + " 0 obj\n<< >>\nstream\n";
      std::memcpy(chunk.data() + i, header.data(), header.size());
    }
    // No stray end marker or header inside the stream bytes.
    for (size_t i = 0; i + 5 <= chunk.size(); ++i) {
      if (chunk[i] == '%' && (chunk.compare(i, 5, "%%EOF") == 0 || chunk.compare(i, 5, "%PDF-") == 0)) chunk[i] = 'x';
    }
    if (at == 0) std::memcpy(chunk.data(), "%PDF-1.7\n", 9);
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(chunk.size(), kPdfBytes - at)));
    if (!WriteAt(fd, chunk, at)) return 1;
    at += chunk.size();
  }
  if (!WriteAt(fd, "\nxref\n0 1\ntrailer\n<< >>\nstartxref\n9\n%%EOF\n", at)) return 1;
  // The RTF: text with control words and escaped braces, its groups closed at the end.
  std::string rtf = "{\\rtf1\\ansi ";
  const std::string para = "\\pard\\plain\\f1\\fs24 Some words of a letter \\{ in braces \\} and {\\b bold} text.\\par\n";
  while (rtf.size() + para.size() + 1 < kRtfBytes) rtf += para;
  rtf += "}";
  if (!WriteAt(fd, rtf, kRtfStart)) return 1;
  // The UTF-16 HTML file: no closing tag, so the walk runs its whole 1 MiB.
  std::string htm = "\xFF\xFE";
  const std::string text = "<HTML><BODY>";
  for (char c : text) htm += std::string{c, '\0'};
  while (htm.size() < kHtmBytes) htm += std::string{'a', '\0'};
  if (!WriteAt(fd, htm, kHtmStart)) return 1;
  ::close(fd);
  std::printf("wrote %s: %llu MiB\n", path.c_str(), static_cast<unsigned long long>(kImageBytes >> 20));
  return 0;
}

// Raw reads of [start, start + bytes) in the block reader's request size.
double RequestRead(int fd, uint64_t start, uint64_t bytes) {
  const size_t request = (CRawBlockReader::kBlockSectors + 1) * 512;
  std::vector<uint8_t> buffer(request);
  return BestOfThree([&] {
    const auto t0 = Clock::now();
    for (uint64_t off = 0; off < bytes; off += CRawBlockReader::kBlockSectors * 512) {
      if (::pread(fd, buffer.data(), request, static_cast<off_t>(start + off)) <= 0) break;
    }
    return Seconds(Clock::now() - t0);
  });
}

template <typename Analyser>
double TimeFindEnd(IStorageDevice* device, uint64_t start, uint32_t type, uint64_t* size) {
  return BestOfThree([&] {
    Analyser analyser;
    CRawFileInfo info;
    info.SetStart(start / 512);
    info.SetTypeId(type);
    const auto t0 = Clock::now();
    analyser.FindEnd(&info, device);
    *size = info.GetSize();
    return Seconds(Clock::now() - t0);
  });
}

int Run(const std::string& image) {
  const int fd = ::open(image.c_str(), O_RDONLY);
  if (fd < 0) {
    std::perror(image.c_str());
    return 1;
  }
  CDiskDevice disk(image, 512);
  RequestRead(fd, 0, kImageBytes);  // warm the page cache
  auto line = [](const char* what, uint64_t bytes, double seconds, double raw, uint64_t size) {
    std::printf("%-24s %8.1f MB/s (size %llu); raw reads %8.1f MB/s; ratio %.2f\n", what,
                static_cast<double>(bytes) / 1e6 / seconds, static_cast<unsigned long long>(size),
                static_cast<double>(bytes) / 1e6 / raw, seconds / raw);
  };
  uint64_t size = 0;
  const double pdf = TimeFindEnd<FilePDFAnalyser>(&disk, 0, 46, &size);
  const double pdfRaw = RequestRead(fd, 0, size);
  line("PDF end search", size, pdf, pdfRaw, size);
  std::printf("target PDF ratio <= 2: %s\n", pdf <= 2 * pdfRaw ? "met" : "NOT met");
  // The floor under every walk: the block reader's reads through the device, nothing looked at.
  const double reader = BestOfThree([&] {
    CRawBlockReader blocks(&disk, 0);
    const auto t0 = Clock::now();
    for (uint64_t off = 0; off < size; off += blocks.GetBlockSize()) {
      if (blocks.GetAt(off) == nullptr) break;
    }
    return Seconds(Clock::now() - t0);
  });
  line("block reader alone", size, reader, pdfRaw, size);
  const double rtf = TimeFindEnd<FileRTFAnalyser>(&disk, kRtfStart, 56, &size);
  line("RTF brace count", size, rtf, RequestRead(fd, kRtfStart, size), size);
  const double htm = TimeFindEnd<FileUnicodeHTMAnalyser>(&disk, kHtmStart, 31, &size);
  line("UTF-16 HTML walk", size, htm, RequestRead(fd, kHtmStart, size), size);
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "make") return Make(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "run") return Run(argv[2]);
  std::printf("usage: %s make IMAGE\n       %s run IMAGE\n", argv[0], argv[0]);
  return 0;
}
