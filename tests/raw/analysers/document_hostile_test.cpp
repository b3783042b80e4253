// The document analysers on hostile sectors: crafted structures that would loop, run far or read
// out of bounds, reads that fail part way, and the samples byte-flipped and cut short. Every
// call ends with a length or a refusal, within the size limit, after a number of device reads
// bounded by what the limit allows.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "model/scan/RawFileInfo.h"
#include "model/scan/ScanOptions.h"
#include "raw/analysers/FileMDBAnalyser.h"
#include "raw/analysers/FileOLEAnalyser.h"
#include "raw/analysers/FilePDFAnalyser.h"
#include "raw/analysers/FileRTFAnalyser.h"
#include "raw/analysers/FileUnicodeHTMAnalyser.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/raw/RawTestKit.h"
#include "tests/raw/analysers/DocumentTestKit.h"

namespace {

using namespace nvk::test;
using namespace nvk::test::carve;
using namespace nvk::test::docs;

// A device of any size whose sectors are computed, never stored; counts its reads.
class DocGeneratedDevice : public IStorageDevice {
 public:
  using Make = std::function<void(uint64_t sector, uint8_t* out)>;
  DocGeneratedDevice(uint64_t sectors, uint32_t sectorSize, Make make)
      : sectors(sectors), sectorSize(sectorSize), make(std::move(make)) {}
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    ++reads;
    if (first < 0 || count < 0 || static_cast<uint64_t>(first + count) > sectors) return 0;
    for (int64_t i = 0; i < count; ++i) {
      uint8_t* out = static_cast<uint8_t*>(buffer) + i * sectorSize;
      std::memset(out, 0, sectorSize);
      make(static_cast<uint64_t>(first + i), out);
    }
    return 1;
  }
  uint64_t GetTotalSectors() override { return sectors; }
  uint32_t GetSectorSize() override { return sectorSize; }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }
  uint64_t reads = 0;

 private:
  uint64_t sectors;
  uint32_t sectorSize;
  Make make;
};

class DocScopedLimit {
 public:
  explicit DocScopedLimit(uint64_t limit) : old(GetScanOptions()->u64MaxCarvedFileSize) {
    GetScanOptions()->u64MaxCarvedFileSize = limit;
  }
  ~DocScopedLimit() { GetScanOptions()->u64MaxCarvedFileSize = old; }
  DocScopedLimit(const DocScopedLimit&) = delete;
  DocScopedLimit& operator=(const DocScopedLimit&) = delete;

 private:
  uint64_t old;
};

void DocPutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A compound header: 512-byte sectors, `fat` in its DIFAT entries (0xFFFFFFFF after them), the
// first DIFAT and directory sectors.
void DocCompoundHeader(uint8_t* h, const std::vector<uint32_t>& fat, uint32_t firstDifat, uint32_t directory) {
  static constexpr uint8_t kSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(h, kSig, 8);
  h[0x1E] = 9;
  DocPutLe32(h + 0x30, directory);
  DocPutLe32(h + 0x44, firstDifat);
  for (uint32_t i = 0; i < 109; ++i) DocPutLe32(h + 0x4C + 4 * i, i < fat.size() ? fat[i] : 0xFFFFFFFF);
}

CRawFileInfo DocFindEndAt0(IRawFileAnalyser& analyser, IStorageDevice& device, uint32_t type, BOOL* result) {
  CRawFileInfo info;
  info.SetTypeId(type);
  *result = analyser.FindEnd(&info, &device);
  return info;
}

// A chain of 10,000 rising DIFAT sectors, each listing 127 FAT sectors: the walk stops once the
// FAT sectors counted describe more than the limit (one DIFAT sector read per 8 MiB), and the
// size is the limit.
TEST(DocumentHostile, LongDifatChainStopsAtTheLimit) {
  for (uint64_t limit : {uint64_t{200000000}, uint64_t{20} * 1024 * 1024}) {
    SCOPED_TRACE(limit);
    DocScopedLimit scoped(limit);
    // DIFAT sectors spaced 300 sectors apart, so that each one is a device read of its own.
    DocGeneratedDevice device(3000000 + 10, 512, [](uint64_t s, uint8_t* out) {
      if (s == 0) {
        DocCompoundHeader(out, std::vector<uint32_t>(109, 1), 299, 1);
        return;
      }
      if (s == 2) {
        for (int i = 0; i < 128; ++i) DocPutLe32(out + 4 * i, 5);
        return;
      }
      if (s % 300 == 0) {
        for (int i = 0; i < 127; ++i) DocPutLe32(out + 4 * i, 1);
        DocPutLe32(out + 4 * 127, static_cast<uint32_t>(s + 299));
      }
    });
    FileOLEAnalyser ole;
    BOOL result = 0;
    const CRawFileInfo info = DocFindEndAt0(ole, device, 44, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(info.GetSize(), limit);
    EXPECT_EQ(info.GetTypeId(), 39u);
    const uint64_t perDifat = 127ull * 128 * 512;
    EXPECT_LE(device.reads, limit / perDifat + 6);
  }
}

// Sector numbers past the device and near 2^32, a DIFAT that lists nothing, unknown sector
// shifts, and a chain whose next sector is not greater (its walk ends after that sector).
TEST(DocumentHostile, CompoundFieldsOutOfRange) {
  struct Case {
    const char* what;
    std::vector<uint32_t> fat;
    uint32_t firstDifat;
    uint32_t directory;
    uint8_t shift;
    BOOL result;
    uint32_t type;
    uint64_t size;
  };
  const Case cases[] = {
      {"last FAT sector past the device", {1, 0xFFFFFFF0}, 0xFFFFFFFE, 3, 9, 0, 44, 0},
      {"last FAT sector 2^32 - 3", {0xFFFFFFFD}, 0xFFFFFFFE, 3, 9, 0, 44, 0},
      {"first DIFAT sector past the device", {1}, 0x00FFFFFF, 3, 9, 0, 44, 0},
      {"first DIFAT sector 2^32 - 1", {1}, 0xFFFFFFFF, 3, 9, 0, 44, 0},
      {"directory 2^32 - 2", {1}, 0xFFFFFFFE, 0xFFFFFFFE, 9, 1, 39, 1 * 128 * 512 + 512},
      {"no FAT sector listed", {}, 0xFFFFFFFE, 3, 9, 0, 44, 0},
      {"sector shift 10", {1}, 0xFFFFFFFE, 3, 10, 0, 44, 0},
      {"sector shift 0", {1}, 0xFFFFFFFE, 3, 0, 0, 44, 0},
      // DIFAT sector 4 links back to 2: only sector 4's 127 entries are added.
      {"falling DIFAT link", {1}, 4, 3, 9, 1, 39, (127ull * 128 + 128) * 512 + 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes(8 * 512, 0);
    DocCompoundHeader(bytes.data(), c.fat, c.firstDifat, c.directory);
    bytes[0x1E] = c.shift;
    for (int i = 0; i < 128; ++i) DocPutLe32(bytes.data() + 2 * 512 + 4 * i, 7);  // sector 1: all used
    for (int i = 0; i < 127; ++i) DocPutLe32(bytes.data() + 5 * 512 + 4 * i, 1);  // sector 4: DIFAT
    DocPutLe32(bytes.data() + 5 * 512 + 4 * 127, 2);
    CMemoryStorageDevice device(bytes, 512);
    FileOLEAnalyser ole;
    BOOL result = 0;
    const CRawFileInfo info = DocFindEndAt0(ole, device, 44, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(info.GetTypeId(), c.type);
    EXPECT_EQ(info.GetSize(), c.size);
  }
}

// Names of 32 characters with no terminator in their 64 bytes are whole names: they neither
// match a shorter name nor lead the comparison past the entry.
TEST(DocumentHostile, DirectoryNamesWithoutTerminator) {
  std::unique_ptr<uint8_t[]> entries(new uint8_t[4 * 128]);
  std::memset(entries.get(), 0, 4 * 128);
  auto name = [&](int entry, const std::string& text) {
    for (size_t i = 0; i < 32; ++i) {
      const uint16_t unit = i < text.size() ? static_cast<uint8_t>(text[i]) : 'Z';
      entries[entry * 128 + 2 * i] = static_cast<uint8_t>(unit);
      entries[entry * 128 + 2 * i + 1] = 0;
    }
  };
  name(0, "Root Entry");
  name(1, "WordDocument");
  name(2, "Workbook");
  name(3, "PowerPoint Document");
  bool visio = true;
  EXPECT_EQ(FileOLEAnalyser::TypeFromEntries(entries.get(), &visio), 39u);
  EXPECT_FALSE(visio);
  // "Pictures" is a prefix rule: it holds for an unterminated name too.
  name(1, "Pictures");
  EXPECT_EQ(FileOLEAnalyser::TypeFromEntries(entries.get(), &visio), 48u);
  // A name of exactly 32 characters fills its 64 bytes.
  name(1, std::string(32, 'V'));
  EXPECT_EQ(FileOLEAnalyser::TypeFromEntries(entries.get(), &visio), 39u);
}

// Walks over data that never ends them: RTF of "{" only, an Access database whose pages never
// end, a PDF without "%%EOF" on a device larger than its bound, UTF-16 text running to the
// device's end.
TEST(DocumentHostile, WalksThatNeverEnd) {
  {
    DocScopedLimit scoped(3 * 1024 * 1024);
    DocGeneratedDevice device(16 * 2048, 512, [](uint64_t s, uint8_t* out) {
      std::memset(out, '{', 512);
      if (s == 0) std::memcpy(out, "{\\rtf1", 6);
    });
    FileRTFAnalyser rtf;
    BOOL result = 0;
    EXPECT_EQ(DocFindEndAt0(rtf, device, 56, &result).GetSize(), 3u * 1024 * 1024);
    EXPECT_EQ(result, 1);
    EXPECT_LE(device.reads, 3u * 1024 * 1024 / (128 * 512) + 3);
  }
  {
    // The same on a device that ends first: the count stops at the failed read.
    DocGeneratedDevice device(64, 512, [](uint64_t s, uint8_t* out) {
      std::memset(out, '{', 512);
      if (s == 0) std::memcpy(out, "{\\rtf1", 6);
    });
    FileRTFAnalyser rtf;
    BOOL result = 1;
    EXPECT_EQ(DocFindEndAt0(rtf, device, 56, &result).GetSize(), 64u * 512);
    EXPECT_EQ(result, 0);
  }
  for (uint64_t limit : {uint64_t{200000000}, uint64_t{1000000}}) {
    DocScopedLimit scoped(limit);
    DocGeneratedDevice device(300000, 512, [](uint64_t s, uint8_t* out) {
      // Every page a data page (type 1).
      std::memset(out, 0x01, 512);
      if (s == 0) std::memcpy(out, "\0\x01\0\0Standard Jet DB\0\x01", 21);
    });
    FileMDBAnalyser mdb;
    BOOL result = 0;
    const uint64_t want = std::min<uint64_t>(FileMDBAnalyser::kWalkLimit, limit);
    EXPECT_EQ(DocFindEndAt0(mdb, device, 37, &result).GetSize(), want);
    EXPECT_EQ(result, 1);
    EXPECT_LE(device.reads, want / (128 * 512) + 3);
  }
  {
    DocGeneratedDevice device(FilePDFAnalyser::kSearchLimit / 512 + 4096, 512, [](uint64_t s, uint8_t* out) {
      std::memset(out, 'a', 512);
      out[100] = '%';
      if (s == 0) std::memcpy(out, "%PDF-1.4\n", 9);
    });
    FilePDFAnalyser pdf;
    BOOL result = 0;
    EXPECT_EQ(DocFindEndAt0(pdf, device, 46, &result).GetSize(), FilePDFAnalyser::kSearchLimit);
    EXPECT_EQ(result, 1);
  }
  {
    // Without "%%EOF" on a small device the search meets the device's end: no length.
    DocGeneratedDevice device(300, 512, [](uint64_t s, uint8_t* out) {
      std::memset(out, 'a', 512);
      if (s == 0) std::memcpy(out, "%PDF-1.4\n", 9);
    });
    FilePDFAnalyser pdf;
    BOOL result = 1;
    EXPECT_EQ(DocFindEndAt0(pdf, device, 46, &result).GetSize(), 0u);
    EXPECT_EQ(result, 0);
  }
  for (size_t length : {size_t{4095}, size_t{4096}, size_t{70001}}) {
    // UTF-16 text of odd and even length filling the device to its last byte.
    std::vector<uint8_t> bytes(length, 'a');
    const char start[] = "\xFF\xFE<\0H\0T\0M\0L\0>\0";
    std::memcpy(bytes.data(), start, 14);
    for (size_t i = 15; i < length; i += 2) bytes[i] = 0;
    CMemoryStorageDevice device(bytes, 512);
    FileUnicodeHTMAnalyser htm;
    BOOL result = 0;
    const CRawFileInfo info = DocFindEndAt0(htm, device, 31, &result);
    EXPECT_LE(info.GetSize(), (length + 511) / 512 * 512);
  }
}

// Reads that fail part way (a failed sector makes its whole block unreadable): the walk reports
// what its failure rules say, never a length read from a buffer the failed read left behind.
TEST(DocumentHostile, ReadsThatFailMidWalk) {
  // A compound file whose DIFAT sector, last FAT sector and directory lie in blocks of their own.
  auto compound = [](uint64_t s, uint8_t* out) {
    if (s == 0) DocCompoundHeader(out, {1}, 299, 899);
    if (s == 300) {
      for (int i = 0; i < 127; ++i) DocPutLe32(out + 4 * i, i < 3 ? 599 : 0xFFFFFFFF);
      DocPutLe32(out + 4 * 127, 0xFFFFFFFE);
    }
    if (s == 600) {
      for (int i = 0; i < 41; ++i) DocPutLe32(out + 4 * i, 3);
      std::memset(out + 4 * 41, 0xFF, 512 - 4 * 41);
    }
  };
  auto rtf = [](uint64_t s, uint8_t* out) {
    std::memset(out, 'x', 512);
    out[7] = '{';
    if (s == 0) std::memcpy(out, "{\\rtf1", 6);
  };
  auto mdb = [](uint64_t s, uint8_t* out) {
    std::memset(out, 0x01, 512);  // every page a data page
    if (s == 0) std::memcpy(out, "\0\x01\0\0Standard Jet DB\0\x01", 21);
  };
  auto pdf = [](uint64_t s, uint8_t* out) {
    std::memset(out, 'a', 512);
    if (s == 0) std::memcpy(out, "%PDF-1.4\n", 9);
  };
  auto htm = [](uint64_t s, uint8_t* out) {
    for (int i = 0; i < 512; i += 2) out[i] = 'a';
    if (s == 0) std::memcpy(out, "\xFF\xFE<\0H\0T\0M\0L\0>\0", 14);
  };
  struct Case {
    const char* what;
    std::function<IRawFileAnalyser*()> make;
    DocGeneratedDevice::Make content;
    uint32_t type;
    uint64_t failingSector;
    BOOL result;
    uint64_t size;
  };
  const uint64_t compoundSize = (3ull * 128 + 41) * 512 + 512;
  const Case cases[] = {
      {"compound: DIFAT sector", [] { return new FileOLEAnalyser(); }, compound, 44, 300, 0, 0},
      {"compound: last FAT sector", [] { return new FileOLEAnalyser(); }, compound, 44, 600, 0, 0},
      {"compound: directory", [] { return new FileOLEAnalyser(); }, compound, 44, 900, 1, compoundSize},
      {"compound: none", [] { return new FileOLEAnalyser(); }, compound, 44, 5000, 1, compoundSize},
      {"RTF: first block", [] { return new FileRTFAnalyser(); }, rtf, 56, 3, 0, 0},
      {"RTF: third block", [] { return new FileRTFAnalyser(); }, rtf, 56, 300, 0, 256 * 512},
      {"MDB: eighth block", [] { return new FileMDBAnalyser(); }, mdb, 37, 1000, 1, 896 * 512},
      {"PDF", [] { return new FilePDFAnalyser(); }, pdf, 46, 1000, 0, 0},
      {"UTF-16 HTML", [] { return new FileUnicodeHTMAnalyser(); }, htm, 31, 300, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t failing = c.failingSector;
    auto content = c.content;
    // The failing sector fails every read that covers it.
    class Failing : public DocGeneratedDevice {
     public:
      Failing(Make make, uint64_t bad) : DocGeneratedDevice(4096, 512, std::move(make)), bad(bad) {}
      BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
        if (static_cast<uint64_t>(first) <= bad && bad < static_cast<uint64_t>(first + count)) return 0;
        return DocGeneratedDevice::ReadSectors(buffer, first, count);
      }
      uint64_t bad;
    } device(content, failing);
    std::unique_ptr<IRawFileAnalyser> analyser(c.make());
    BOOL result = 0;
    const CRawFileInfo info = DocFindEndAt0(*analyser, device, c.type, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(info.GetSize(), c.size);
    if (c.result != 0 && c.type == 44) {
      EXPECT_EQ(info.GetTypeId(), 39u);
    }
  }
}

// Every sample byte-flipped (headers, directory entries, FAT and DIFAT sectors, PDF tails) and
// cut short at sector boundaries, on 512- and 4096-byte sectors: each call ends, in bounds, with
// a size within the limit (the PDF's own bound for PDFs).
TEST(DocumentHostile, FlippedAndTruncatedSamples) {
  ByteFlipper flipper(2626);
  DocScopedLimit scoped(8 * 1024 * 1024);
  for (const DocumentSample& s : DocumentSamples()) {
    if (s.bytes.size() > 8 * 1024 * 1024) continue;
    SCOPED_TRACE(s.name);
    std::unique_ptr<IRawFileAnalyser> analyser(MakeDocumentAnalyser(s.analyser));
    // Where a compound file's walk reads: its DIFAT, last FAT and directory sectors.
    std::vector<uint64_t> walked;
    if (s.analyser == "FileOLEAnalyser" && s.bytes.size() >= 512) {
      const auto* h = reinterpret_cast<const uint8_t*>(s.bytes.data());
      auto le32 = [&](size_t at) { return static_cast<uint64_t>(h[at] | h[at + 1] << 8 | h[at + 2] << 16) | uint64_t{h[at + 3]} << 24; };
      const uint64_t sector = uint64_t{1} << (h[0x1E] == 12 ? 12 : 9);
      for (size_t at : {size_t{0x30}, size_t{0x44}, size_t{0x4C}}) walked.push_back((le32(at) + 1) * sector);
      for (size_t i = 0; i < 109 && le32(0x4C + 4 * i) != 0xFFFFFFFF; ++i) walked.back() = (le32(0x4C + 4 * i) + 1) * sector;
    }
    for (uint32_t ss : {512u, 4096u}) {
      for (size_t round = 0; round < FuzzCases(12); ++round) {
        std::vector<uint8_t> bytes(s.bytes.begin(), s.bytes.end());
        if (round % 3 == 2) bytes.resize(std::min(bytes.size(), ss * (1 + flipper.Below(bytes.size() / ss + 1))));
        // Damage where the walks look: the header and first sectors, the compound file's
        // walked sectors (directory entries, FAT, DIFAT), and the tail (a PDF's end).
        const size_t head = std::min<size_t>(bytes.size(), 4 * 512);
        flipper.Flip(std::span<uint8_t>(bytes.data(), head), 1 + flipper.Below(8));
        if (round % 2 == 1) flipper.PlantEdgeValue(std::span<uint8_t>(bytes.data(), head));
        for (uint64_t at : walked) {
          if (at + 512 <= bytes.size()) {
            flipper.Flip(std::span<uint8_t>(bytes.data() + at, 512), 1 + flipper.Below(6));
            if (round % 2 == 0) flipper.PlantEdgeValue(std::span<uint8_t>(bytes.data() + at, 512));
          }
        }
        if (bytes.size() > 2048) {
          flipper.Flip(std::span<uint8_t>(bytes.data() + bytes.size() - 2048, 2048), 1 + flipper.Below(6));
        }
        std::unique_ptr<uint8_t[]> sector(new uint8_t[512]);
        std::memset(sector.get(), 0, 512);
        std::memcpy(sector.get(), bytes.data(), std::min<size_t>(512, bytes.size()));
        CRawFileInfo info;
        if (analyser->MatchHeader(sector.get(), &info) != 0) {
          CMemoryStorageDevice device(DeviceBytes(std::string(bytes.begin(), bytes.end()), ss, 1, 0), ss);
          info.SetStart(1);
          if (info.GetSize() == 0) analyser->FindEnd(&info, &device);
        }
        const uint64_t bound = s.analyser == "FilePDFAnalyser" ? FilePDFAnalyser::kSearchLimit : 8 * 1024 * 1024;
        EXPECT_LE(info.GetSize(), bound);
      }
    }
  }
}

}  // namespace
