// Hostile images: truncations and seeded byte flips of the main file, the part list and the
// part files, applied in memory under the device's file reads. Every read gives the image's
// bytes or zeros that it reports; nothing crashes, hangs or sizes memory from a lying field.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "tests/storage/ImageTestUtil.h"

// Under AddressSanitizer no single allocation may pass 32 MiB (the test's own 10 MB list is the
// largest): blocks are at most 1 MiB, so a device that sized memory from a lying field aborts here.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=32:allocator_may_return_null=0"; }

using nvk::storage::ImageFileRole;

namespace {

// Serves a file's bytes from memory instead of the file.
class ImgFuzzMemReader final : public nvk::platform::IDiskReader {
 public:
  explicit ImgFuzzMemReader(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
  int64_t ReadAt(void* buffer, size_t bytes, uint64_t offset) override {
    if (offset >= m_bytes.size()) return 0;
    const size_t n = std::min<size_t>(bytes, m_bytes.size() - offset);
    std::memcpy(buffer, m_bytes.data() + offset, n);
    return static_cast<int64_t>(n);
  }
  int64_t ReadAtDirect(void* buffer, size_t bytes, uint64_t offset) override { return ReadAt(buffer, bytes, offset); }
  bool Reopen() override { return true; }
  void Close() override {}
  bool IsOpen() const override { return true; }

 private:
  std::vector<uint8_t> m_bytes;
};

struct ImgFuzzFiles {
  std::vector<uint8_t> main, list;
  std::vector<std::vector<uint8_t>> parts;
};

nvk::storage::ImageReaderWrap ImgFuzzWrap(const ImgFuzzFiles& f) {
  return [&f](std::unique_ptr<nvk::platform::IDiskReader> inner, ImageFileRole role,
              uint32_t part) -> std::unique_ptr<nvk::platform::IDiskReader> {
    if (role == ImageFileRole::Main) return std::make_unique<ImgFuzzMemReader>(f.main);
    if (role == ImageFileRole::PartList) return std::make_unique<ImgFuzzMemReader>(f.list);
    if (part < f.parts.size()) return std::make_unique<ImgFuzzMemReader>(f.parts[part]);
    return inner;
  };
}

struct ImgFuzzImage {
  std::string main;
  ImgFuzzFiles files;
  std::vector<uint8_t> oracle;
};

// Six blocks of 512-byte sectors in parts of 2 and 4; each block compresses to its own length,
// so that no block of one part could pass for a block of another.
ImgFuzzImage ImgFuzzMake(const nvk::test::TempDir& tmp, int method) {
  std::vector<uint8_t> raw(6 * 256 * 512, 0);
  const auto noise = nvk::test::RandomImageBytes(raw.size(), 77);
  for (size_t b = 0; b < 6; ++b)
    std::memcpy(&raw[b * 256 * 512], &noise[b * 256 * 512], 3000 + 9000 * b);
  const std::string dir = tmp / ("m" + std::to_string(method));
  std::filesystem::create_directory(dir);
  nvk::test::WriteFile(dir + "/raw.bin", raw);
  nvk::test::ImageSpec s;
  s.method = method;
  s.blocksPerPart = "2,4";
  nvk::test::WriteKvfImage(dir + "/raw.bin", dir + "/disk.kvf", s);
  ImgFuzzImage img;
  img.main = dir + "/disk.kvf";
  img.files.main = nvk::test::ReadWholeFile(img.main);
  img.files.list = nvk::test::ReadWholeFile(dir + "/disk.kvp");
  for (int k = 0; k < 2; ++k) img.files.parts.push_back(nvk::test::ReadWholeFile(nvk::test::KvfPartPath(dir, "disk", k)));
  img.oracle = raw;
  return img;
}

// Reads the whole device and checks: zero-filled sectors are reported and are zeros; with
// `strict`, every other sector is the oracle's.
void ImgFuzzCheck(const ImgFuzzImage& img, const ImgFuzzFiles& files, bool strict, const std::string& what) {
  CImageFileDeviceWithDecompress dev(img.main.c_str(), ImgFuzzWrap(files));
  (void)dev.IsImageComplete();
  const uint32_t ss = dev.GetSectorSize();
  const int64_t total = static_cast<int64_t>(dev.GetTotalSectors());
  ASSERT_TRUE(ss == 512 || ss % 512 == 0) << what;
  if (total == 0) {
    std::vector<uint8_t> one(ss);
    EXPECT_FALSE(dev.ReadSectors(one.data(), 0, 1)) << what;
    return;
  }
  const bool same = strict && ss == 512 && total == 6 * 256;
  // Big headers give big devices: read the first and the last few blocks only.
  std::vector<std::pair<int64_t, int64_t>> spans = {{0, std::min<int64_t>(total, 8 * 256)}};
  if (total > 8 * 256) spans.push_back({total - 2 * 256, total});
  std::vector<uint8_t> buf;
  for (auto [from, to] : spans) {
    for (int64_t step : {int64_t{256}, int64_t{77}}) {
      for (int64_t s = from; s < to; s += step) {
        const int64_t n = std::min(step, to - s);
        buf.assign(static_cast<size_t>(n) * ss, 0xC5);
        CZeroFillReport rep;
        ASSERT_TRUE(dev.ReadSectorsWithReport(buf.data(), s, n, &rep)) << what;
        for (int64_t i = 0; i < n; ++i) {
          const uint8_t* g = buf.data() + i * ss;
          if (rep.Contains(s + i)) {
            ASSERT_TRUE(std::all_of(g, g + ss, [](uint8_t b) { return b == 0; })) << what << " sector " << s + i;
          } else if (same) {
            ASSERT_EQ(0, std::memcmp(g, img.oracle.data() + (s + i) * 512, 512)) << what << " sector " << s + i;
          }
        }
      }
    }
  }
}

void ImgFuzzPut32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  if (at + 4 <= v.size()) std::memcpy(&v[at], &x, 4);
}

}  // namespace

TEST(ImageDeviceFuzz, MainFileTruncatedAtEveryOffset) {
  nvk::test::SkipSwitch skip(true);
  nvk::test::TempDir tmp;
  const auto img = ImgFuzzMake(tmp, 2);
  for (size_t len = 0; len <= img.files.main.size(); ++len) {
    ImgFuzzFiles f = img.files;
    f.main.resize(len);
    ImgFuzzCheck(img, f, true, "main truncated at " + std::to_string(len));
    CImageFileDeviceWithDecompress dev(img.main.c_str(), ImgFuzzWrap(f));
    EXPECT_EQ(dev.GetTotalSectors(), len == img.files.main.size() ? 6u * 256 : 0u) << len;
  }
  for (int k = 0; k < 2; ++k)
    for (size_t len = 0; len <= img.files.parts[static_cast<size_t>(k)].size(); len += 997) {
      ImgFuzzFiles f = img.files;
      f.parts[static_cast<size_t>(k)].resize(len);
      ImgFuzzCheck(img, f, true, "part " + std::to_string(k) + " truncated at " + std::to_string(len));
    }
}

TEST(ImageDeviceFuzz, SeededFlipsEverywhere) {
  nvk::test::SkipSwitch skip(true);
  nvk::test::TempDir tmp;
  for (int method : {1, 2, 3}) {
    const auto img = ImgFuzzMake(tmp, method);
    nvk::test::ByteFlipper flip(3100 + static_cast<uint64_t>(method));
    const size_t cases = nvk::test::FuzzCases(120);
    for (size_t c = 0; c < cases; ++c) {
      ImgFuzzFiles f = img.files;
      const int where = static_cast<int>(c % 4);
      std::span<uint8_t> target;
      if (where == 0) target = std::span<uint8_t>(f.main.data(), 512);
      else if (where == 1) target = std::span<uint8_t>(f.main.data() + 512, f.main.size() - 512);
      else if (where == 2) target = std::span<uint8_t>(f.list);
      else target = std::span<uint8_t>(f.parts[c % 2]).subspan(512);
      if (flip.Below(3) == 0) flip.PlantEdgeValue(target);
      else flip.Flip(target, 1 + flip.Below(3));
      // LZMA carries no check of its own, and a flipped header may change the method: then
      // only the reported sectors are held to account.
      const bool strict = method != 3 && where != 0;
      ImgFuzzCheck(img, f, strict, "method " + std::to_string(method) + " case " + std::to_string(c));
    }
  }
}

TEST(ImageDeviceFuzz, HostileHeaderRows) {
  nvk::test::SkipSwitch skip(true);
  nvk::test::TempDir tmp;
  const auto img = ImgFuzzMake(tmp, 2);
  struct Row {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> patch;
    uint64_t totalSectors;
    uint32_t sectorSize;
  };
  const Row rows[] = {
      {"K = 0", [](auto& m) { ImgFuzzPut32(m, 268, 0); }, 0, 512},
      {"K = 58", [](auto& m) { ImgFuzzPut32(m, 268, 58); }, 6 * 256, 512},
      {"K = 59", [](auto& m) { ImgFuzzPut32(m, 268, 59); }, 0, 512},
      {"K = 0xFFFFFFFF", [](auto& m) { ImgFuzzPut32(m, 268, 0xFFFFFFFFu); }, 0, 512},
      {"B = 0", [](auto& m) { ImgFuzzPut32(m, 272, 0); }, 0, 512},
      {"table past the end", [](auto& m) { ImgFuzzPut32(m, 272, 7); }, 0, 512},
      {"table far past the end", [](auto& m) { ImgFuzzPut32(m, 272, 0xFFFFFFFFu); }, 0, 512},
      {"block of 4 GiB", [](auto& m) { ImgFuzzPut32(m, 512 + 4 * 3, 0xFFFFFFFFu); }, 6 * 256, 512},
      {"decreasing ends in a part", [](auto& m) { ImgFuzzPut32(m, 512 + 4 * 4, 10); }, 6 * 256, 512},
      {"sector size 0", [](auto& m) { ImgFuzzPut32(m, 256, 0); }, 6 * 256, 512},
      {"sector size 520", [](auto& m) { ImgFuzzPut32(m, 256, 520); }, 6 * 256, 512},
      {"sector size 8192", [](auto& m) { ImgFuzzPut32(m, 256, 8192); }, 6 * 256, 512},
      {"sector size 4096", [](auto& m) { ImgFuzzPut32(m, 256, 4096); }, 6 * 256, 4096},
      {"counts above B", [](auto& m) { ImgFuzzPut32(m, 280, 0xFFFFFFF0u); }, 6 * 256, 512},
  };
  for (const Row& r : rows) {
    ImgFuzzFiles f = img.files;
    r.patch(f.main);
    CImageFileDeviceWithDecompress dev(img.main.c_str(), ImgFuzzWrap(f));
    EXPECT_EQ(dev.GetTotalSectors(), r.totalSectors) << r.name;
    EXPECT_EQ(dev.GetSectorSize(), r.sectorSize) << r.name;
    if (r.totalSectors == 0) {
      EXPECT_FALSE(dev.IsImageComplete()) << r.name;
    }
    ImgFuzzCheck(img, f, r.sectorSize == 512, r.name);
  }
  // The bad blocks of two rows, exactly.
  ImgFuzzFiles f = img.files;
  ImgFuzzPut32(f.main, 512 + 4 * 3, 0xFFFFFFFFu);
  CImageFileDeviceWithDecompress dev(img.main.c_str(), ImgFuzzWrap(f));
  std::vector<uint8_t> buf(6 * 256 * 512);
  CZeroFillReport rep;
  ASSERT_TRUE(dev.ReadSectorsWithReport(buf.data(), 0, 6 * 256, &rep));
  // Block 3 is too long, and block 4 starts where block 3 claims to end.
  EXPECT_EQ(rep.Ranges(), (std::vector<SectorRange>{{768, 1280}}));
}

TEST(ImageDeviceFuzz, HostilePartLists) {
  nvk::test::SkipSwitch skip(true);
  nvk::test::TempDir tmp;
  const auto img = ImgFuzzMake(tmp, 1);
  std::string longLine;
  longLine.reserve(10 * 1024 * 1024 + 64);
  longLine.assign(10 * 1024 * 1024, 'a');
  longLine += "\r\ndisk.part0.kvf\r\ndisk.part1.kvf\r\n";
  std::string nul = "disk.part0.kvf\r\ndisk.part1.kvf";
  nul[16 + 5] = '\0';
  nul += "\r\n";
  const std::string garbage(reinterpret_cast<const char*>(nvk::test::RandomImageBytes(5000, 4).data()), 5000);
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"10 MB line", longLine}, {"NUL in a name", nul}, {"binary garbage", garbage}, {"empty", ""}};
  for (const auto& [name, text] : rows) {
    ImgFuzzFiles f = img.files;
    f.list.assign(text.begin(), text.end());
    CImageFileDeviceWithDecompress dev(img.main.c_str(), ImgFuzzWrap(f));
    EXPECT_FALSE(dev.IsImageComplete()) << name;
    ImgFuzzCheck(img, f, true, name);
  }
  // A list that is a FIFO is refused at once, with no writer ever coming.
  const std::string dir = tmp / "fifo";
  std::filesystem::create_directory(dir);
  for (const char* n : {"disk.kvf", "disk.part0.kvf", "disk.part1.kvf"})
    std::filesystem::copy_file(std::filesystem::path(img.main).parent_path() / n, dir + "/" + n);
  ASSERT_EQ(0, ::mkfifo((dir + "/disk.kvp").c_str(), 0644));
  CImageFileDeviceWithDecompress dev((dir + "/disk.kvf").c_str());
  EXPECT_FALSE(dev.IsImageComplete());
  CZeroFillReport rep;
  std::vector<uint8_t> buf(6 * 256 * 512);
  EXPECT_TRUE(dev.ReadSectorsWithReport(buf.data(), 0, 6 * 256, &rep));
  EXPECT_EQ(rep.Ranges(), (std::vector<SectorRange>{{0, 6 * 256}}));
}
