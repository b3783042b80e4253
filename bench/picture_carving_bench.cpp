// Speed of the two long end searches of the photo analysers on a page-cached image: the JPEG
// end-of-image search over a 100 MB JPEG (real headers, random entropy data with every FF stuffed
// as FF 00, then FF D9) and the Canon raw window search over 20 MiB without the texts. Each is
// measured against a raw read of the same bytes in the block reader's request size (129 sectors),
// and against the byte-by-byte form (one GetAt a byte), in the same run.
//
//   picture_carving_bench run DIR    writes DIR/pictures.img (about 125 MB) and measures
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
#include "model/scan/ScanOptions.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/FileCRWAnalyser.h"
#include "raw/analysers/FileJPGAnalyser.h"
#include "storage/DiskDevice.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kJpegData = 100'000'000;
constexpr uint64_t kCrwBytes = 20 * 1024 * 1024 + 4096;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Best of seven: the machine is shared and page-cache reads vary from run to run.
template <typename F>
double BestOf(F&& f) {
  double best = 1e30;
  for (int i = 0; i < 7; ++i) best = std::min(best, f());
  return best;
}

std::string Segment(uint8_t marker, const std::string& body) {
  const size_t n = body.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(n >> 8), static_cast<char>(n)} + body;
}

// The JPEG: headers of an 8000 x 6000 baseline image, entropy data, FF D9.
std::string JpegHead() {
  std::string j("\xFF\xD8", 2);
  j += Segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
  j += Segment(0xDB, std::string(65, '\x10'));
  j += Segment(0xC0, std::string("\x08\x17\x70\x1F\x40\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 15));
  j += Segment(0xC4, std::string(416, '\x01'));
  j += Segment(0xDA, std::string("\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 10));
  return j;
}

bool WriteAll(int fd, const std::string& bytes, uint64_t at) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Byte-by-byte forms, one GetAt a byte, as the searches were first written.
uint64_t JpegBytewise(IStorageDevice* device, uint64_t from, uint64_t bound) {
  CRawBlockReader reader(device, 0);
  for (uint64_t k = 0; k < bound; ++k) {
    const uint8_t* p = reader.GetAt(from + k);
    if (p == nullptr) return from + k + 2;
    if (p[0] == 0xFF && p[1] == 0xD9) return from + k + 2;
  }
  return from + bound + 2;
}

uint64_t CrwBytewise(IStorageDevice* device, uint64_t startSector) {
  CRawBlockReader reader(device, startSector);
  for (uint64_t p = 16; p <= 0x1400000; ++p) {
    const uint8_t* w = reader.GetAt(p);
    if (w == nullptr) return 0;
    if (std::memcmp(w, "High definition CCD image", 25) == 0) return p;
  }
  return 0x1400000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "run") != 0) {
    std::printf("usage: %s run DIR   (writes DIR/pictures.img, about 125 MB, and measures)\n", argv[0]);
    return 0;
  }
  const std::string image = std::string(argv[2]) + "/pictures.img";
  const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(image.c_str());
    return 1;
  }
  // The JPEG at 0, the Canon raw after it on a 4 MiB boundary.
  const std::string head = JpegHead();
  std::mt19937_64 rng(25);
  std::string data;
  data.reserve(kJpegData + kJpegData / 128);
  while (data.size() < kJpegData) {
    const uint64_t v = rng();
    for (int i = 0; i < 8; ++i) {
      const char c = static_cast<char>(v >> (8 * i));
      data.push_back(c);
      if (c == '\xFF') data.push_back('\0');
    }
  }
  data.resize(kJpegData);
  if (data.back() == '\xFF') data.back() = 0;
  const uint64_t jpegBytes = head.size() + data.size() + 2;
  const uint64_t crwAt = (jpegBytes / (4 << 20) + 1) * (4 << 20);
  std::string crw(kCrwBytes, '\0');
  for (size_t i = 0; i < crw.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(crw.data() + i, &v, std::min<size_t>(8, crw.size() - i));
  }
  std::memcpy(crw.data(), "II\x1A\0\0\0HEAPCCDR\x02\0", 16);
  if (!WriteAll(fd, head, 0) || !WriteAll(fd, data, head.size()) ||
      !WriteAll(fd, std::string("\xFF\xD9", 2), head.size() + data.size()) || !WriteAll(fd, crw, crwAt) ||
      ::ftruncate(fd, static_cast<off_t>(crwAt + crw.size() + (4 << 20))) != 0) {
    std::perror("write");
    return 1;
  }
  ::fsync(fd);
  std::string().swap(data);
  CDiskDevice device(image, 512);
  const uint32_t request = 129 * 512;
  std::vector<uint8_t> buffer(request);
  auto readRange = [&](uint64_t from, uint64_t bytes) {
    const auto t0 = Clock::now();
    for (uint64_t off = 0; off < bytes; off += CRawBlockReader::kBlockSectors * 512) {
      device.ReadSectors(buffer.data(), static_cast<int64_t>((from + off) / 512), 129);
    }
    return Seconds(Clock::now() - t0);
  };
  readRange(0, crwAt + crw.size());  // warm the page cache

  FileJPGAnalyser jpg;
  uint64_t jpgSize = 0;
  const double jpgTime = BestOf([&] {
    CRawFileInfo info;
    info.SetStart(0);
    const auto t0 = Clock::now();
    jpg.FindEnd(&info, &device);
    jpgSize = info.GetSize();
    return Seconds(Clock::now() - t0);
  });
  const double jpgRead = BestOf([&] { return readRange(0, jpegBytes); });
  uint64_t jpgBytewiseSize = 0;
  const double jpgBytewise = BestOf([&] {
    const auto t0 = Clock::now();
    jpgBytewiseSize = JpegBytewise(&device, head.size(), 3ull * 8000 * 6000);
    return Seconds(Clock::now() - t0);
  });

  FileCRWAnalyser canon;
  uint64_t crwSize = 0;
  const double crwTime = BestOf([&] {
    CRawFileInfo info;
    info.SetStart(crwAt / 512);
    const auto t0 = Clock::now();
    canon.FindEnd(&info, &device);
    crwSize = info.GetSize();
    return Seconds(Clock::now() - t0);
  });
  const double crwRead = BestOf([&] { return readRange(crwAt, 0x1400000); });
  const double crwBytewise = BestOf([&] {
    const auto t0 = Clock::now();
    CrwBytewise(&device, crwAt / 512);
    return Seconds(Clock::now() - t0);
  });

  const double jmb = static_cast<double>(jpegBytes) / 1e6;
  const double cmb = 0x1400000 / 1e6;
  std::printf("JPEG FindEnd over %.0f MB (size %llu, file %llu; byte-by-byte %llu): %.1f MB/s\n", jmb,
              static_cast<unsigned long long>(jpgSize), static_cast<unsigned long long>(jpegBytes),
              static_cast<unsigned long long>(jpgBytewiseSize), jmb / jpgTime);
  std::printf("  reads of %u bytes: %.1f MB/s; byte-by-byte: %.1f MB/s; ratio %.2f (target <= 2), byte-by-byte %.2f\n",
              request, jmb / jpgRead, jmb / jpgBytewise, jpgTime / jpgRead, jpgBytewise / jpgRead);
  std::printf("CRW FindEnd over %.0f MB without texts (size %llu): %.1f MB/s\n", cmb,
              static_cast<unsigned long long>(crwSize), cmb / crwTime);
  std::printf("  reads of %u bytes: %.1f MB/s; byte-by-byte: %.1f MB/s; ratio %.2f (target <= 2), byte-by-byte %.2f\n",
              request, cmb / crwRead, cmb / crwBytewise, crwTime / crwRead, crwBytewise / crwRead);
  ::close(fd);
  ::unlink(image.c_str());
  return 0;
}
