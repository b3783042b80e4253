// The block reader, the end-marker finder and the box walker over in-memory devices.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "model/scan/RawFileInfo.h"
#include "model/scan/ScanOptions.h"
#include "raw/RawBlockReader.h"
#include "storage/MemoryDevice.h"
#include "tests/raw/RawTestKit.h"

namespace {

// The i * 7 part repeats every 256 bytes, but i / 251 shifts it as i grows, so sectors next to
// each other differ. The whole pattern repeats only after 64256 bytes, which is not a multiple of
// the sector size, so data taken from the wrong sector or block fails a memcmp.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

// Replaces the carve size limit in the global scan options and puts the old value back on
// destruction, also when a failed ASSERT leaves the test early. Without that, later tests would
// run with this limit.
class ScopedLimit {
 public:
  explicit ScopedLimit(uint64_t limit) : old(GetScanOptions()->u64MaxCarvedFileSize) {
    GetScanOptions()->u64MaxCarvedFileSize = limit;
  }
  ~ScopedLimit() { GetScanOptions()->u64MaxCarvedFileSize = old; }

 private:
  uint64_t old;
};

TEST(RawBlockReader, BlocksFallbacksAndSpans) {
  struct Case {
    const char* name;
    uint32_t ss;
    uint64_t deviceSectors;
    uint64_t start;
    uint64_t offset;
    // Bytes expected from the requested offset to the end of what was read, not just to the end of
    // the block.
    size_t wantValid;  // 0: null
  };
  // A block is 128 sectors, but a full read takes 129, so a record that starts near the block end
  // can be read from one span. At offset 65526 with 512-byte sectors, 129 * 512 - 65526 = 522
  // bytes remain: 10 in the block and 512 in the extra sector. Near the device end the read
  // shrinks to the sectors left, here 100 - 60 = 40. The two cases near 2^64 would wrap if sector
  // and offset were turned into a byte position without a range check.
  const std::vector<Case> cases = {
      {"4096-byte sectors", 4096, 300, 0, 0, 129 * 4096},
      {"8192-byte sectors", 8192, 300, 1, 5, 129 * 8192 - 5},
      {"40 sectors left", 512, 100, 60, 0, 40 * 512},
      {"exactly 128 left", 512, 228, 100, 0, 128 * 512},
      {"129 left", 512, 229, 100, 3, 129 * 512 - 3},
      {"past the bytes read", 512, 100, 60, 40 * 512, 0},
      {"record 10 bytes before the block end", 512, 400, 2, 65536 - 10, 512 + 10},
      {"second block", 512, 400, 2, 65536 + 100, 129 * 512 - 100},
      {"start past the device", 512, 100, 100, 0, 0},
      {"offset near 2^64", 512, 400, 2, ~uint64_t{0} - 3, 0},
      {"start near 2^64", 512, 400, ~uint64_t{0} - 10, 70000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = Counting(c.deviceSectors * c.ss);
    CMemoryStorageDevice dev(bytes, c.ss);
    CRawBlockReader reader(&dev, c.start);
    EXPECT_EQ(reader.GetBlockSize(), uint64_t{c.ss} * 128);
    size_t valid = 0;
    const uint8_t* p = reader.GetSpan(c.offset, &valid);
    if (c.wantValid == 0) {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(valid, 0u);
      continue;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(valid, c.wantValid);
    const size_t at = static_cast<size_t>(c.start * c.ss + c.offset);
    // Comparing the whole valid length also covers the extra sector after the block.
    EXPECT_EQ(std::memcmp(p, bytes.data() + at, valid), 0);
    // A second GetAt in the same block reads nothing.
    const uint64_t reads = dev.ReadCalls();
    // Rounds the offset down to its block start and adds the remainder back: 65636 becomes 65536 +
    // 100. The pointers must be equal, not just the bytes, which shows that the block is still in
    // the same buffer.
    EXPECT_EQ(reader.GetAt(c.offset - c.offset % reader.GetBlockSize()) + c.offset % reader.GetBlockSize(), p);
    EXPECT_EQ(dev.ReadCalls(), reads);
  }
}

TEST(RawBlockReader, ShortReadsLeaveNoEarlierBytesAndSharedFillsAreNoticed) {
  std::vector<uint8_t> full(400 * 512, 0xAA);
  CMemoryStorageDevice big(full, 512);
  CRawBlockReader earlier(&big, 0);
  ASSERT_NE(earlier.GetAt(0), nullptr);
  // A device that ends 40 sectors in: the rest of the buffer is zero, not the earlier 0xAA.
  std::vector<uint8_t> shortBytes = Counting(40 * 512);
  CMemoryStorageDevice small(shortBytes, 512);
  CRawBlockReader reader(&small, 0);
  size_t valid = 0;
  const uint8_t* p = reader.GetSpan(0, &valid);
  ASSERT_EQ(valid, 40u * 512);
  // Runs past the valid length on purpose, up to the full 129 sectors, because callers may look at
  // bytes behind the device end and must find zeros there.
  for (size_t i = valid; i < 129 * 512; ++i) ASSERT_EQ(p[i], 0) << i;
  // The earlier reader notices that its block was replaced and reads it again.
  const uint8_t* q = earlier.GetAt(10);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(*q, 0xAA);
  // The line above made the other reader refill the shared buffer with 0xAA, so this reader must
  // reload its own block in turn. Pointers from one reader therefore don't survive a fill by
  // another.
  EXPECT_EQ(*reader.GetAt(1), shortBytes[1]);
  // Devices of no sectors, failing reads and no device give null.
  CMemoryStorageDevice empty({}, 512);
  EXPECT_EQ(CRawBlockReader(&empty, 0).GetAt(0), nullptr);
  CMemoryStorageDevice failing(Counting(400 * 512), 512);
  // Sector 3 lies inside the first block, so one bad sector makes GetAt give null for offset 0
  // too, rather than a partly filled block.
  failing.SetFailingSectors({3});
  EXPECT_EQ(CRawBlockReader(&failing, 0).GetAt(0), nullptr);
  EXPECT_EQ(CRawBlockReader(nullptr, 0).GetAt(0), nullptr);
}

// ---- end markers ----

// Byte by byte, the finder as first written: a marker at offset o matches when its bytes (zeros
// past the data) equal the pattern without case.
BOOL ReferenceFind(const std::string& data, uint64_t start, uint32_t ss, const std::string& marker,
                   uint64_t limit, uint64_t* size) {
  const uint64_t base = start * ss;
  for (uint64_t o = 0; o <= limit; ++o) {
    // Reaching the device end before the limit is a failure and leaves *size alone. Reaching the
    // limit first is a success with limit + 1, since offset limit itself is still tried.
    if (base + o >= data.size()) return 0;
    bool equal = true;
    for (size_t i = 0; i < marker.size() && equal; ++i) {
      const uint8_t c = base + o + i < data.size() ? static_cast<uint8_t>(data[base + o + i]) : 0;
      equal = std::tolower(c) == std::tolower(static_cast<uint8_t>(marker[i]));
    }
    if (equal) {
      *size = o + marker.size();
      return 1;
    }
  }
  *size = limit + 1;
  return 1;
}

TEST(EndMarkerFinder, CasesOfTheMarkerSearch) {
  struct Case {
    const char* name;
    std::string marker;
    uint64_t maxLength;
    std::string data;  // from sector 0
    BOOL result;
    uint64_t size;  // 99 = untouched
  };
  std::string lowerTail = std::string(3000, 'x') + "</html>" + std::string(500, 'y');
  std::string noMarker(8192, 'q');
  const std::vector<Case> cases = {
      {"at offset 0", "</HTML>", 0x100000, "</HTML>" + std::string(600, 'a'), 1, 7},
      {"in lower case", "</HTML>", 0x100000, lowerTail, 1, 3007},
      {"absent within the limit", "</HTML>", 1000, noMarker, 1, 1001},
      {"absent before the device end", "</HTML>", 0x100000, noMarker, 0, 99},
      {"binary marker", std::string("Decode\0\xFF\xFF\xFF\xFF", 11), 0, std::string(700, 'z') + std::string("decode\0\xFF\xFF\xFF\xFF", 11) + std::string(400, 'z'), 1, 711},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(c.data.begin(), c.data.end());
    // Devices hold whole sectors, so 607 bytes grow to 1024. The padding letter occurs in none of
    // the markers and can't complete a match.
    bytes.resize((bytes.size() + 511) / 512 * 512, 'w');
    CMemoryStorageDevice dev(bytes, 512);
    CRawFileInfo info;
    // A value no case expects as a real size, so a failed search that still writes the size is
    // noticed.
    info.SetSize(99);
    // The length is passed explicitly because the binary marker contains a zero byte.
    const CEndMarker marker(c.marker.data(), static_cast<uint32_t>(c.marker.size()), c.maxLength);
    EXPECT_EQ(CEndMarkerFinder().FindEnd(&info, &dev, &marker), c.result);
    EXPECT_EQ(info.GetSize(), c.size);
  }
  // The scan options' limit when the marker has none: limit + 1.
  ScopedLimit limit(5000);
  // 10240 bytes reach past the limit of 5000, so the search ends at the limit and not at the
  // device end, which would return 0.
  std::vector<uint8_t> bytes(20 * 512, 'k');
  CMemoryStorageDevice dev(bytes, 512);
  CRawFileInfo info;
  const CEndMarker marker("EOF\r\n", 5, 0);
  EXPECT_EQ(CEndMarkerFinder().FindEnd(&info, &dev, &marker), 1);
  EXPECT_EQ(info.GetSize(), 5001u);
}

// The block-wise search against the byte-by-byte reference: random data of few letters, markers
// across block edges and at the device end, sectors of 512 and 4096 bytes.
TEST(EndMarkerFinder, BlockwiseSearchEqualsTheByteByByteReference) {
  // The fixed seed gives the same data on every run, so a failing round named by the trace can be
  // repeated.
  std::mt19937_64 rng(5);
  // Made almost wholly of the marker's own characters in both cases, so partial matches are
  // frequent.
  const std::string alphabet = "<</HhTtMmLl>>ab";
  const std::string marker = "</HTML>";
  for (uint32_t ss : {512u, 4096u}) {
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(std::to_string(ss) + " " + std::to_string(round));
      const size_t sectors = 1 + rng() % (ss == 512 ? 400 : 60);
      std::string data(sectors * ss, 'a');
      for (char& ch : data) ch = alphabet[rng() % alphabet.size()];
      const uint64_t start = rng() % sectors;
      const uint64_t block = uint64_t{ss} * 128;
      switch (round % 4) {
        case 0: {  // across a block edge
          // The marker has 7 bytes and starts 1 to 6 bytes before the block edge, so at least one
          // byte falls on each side.
          const uint64_t at = start * ss + block - 1 - rng() % 6;
          if (at + marker.size() <= data.size()) data.replace(at, marker.size(), "</html>");
          break;
        }
        case 1: {  // cut off by the device end
          // Only a prefix fits. The bytes behind the device count as zero, so this tail must not
          // be taken for a marker.
          data.replace(data.size() - 3, 3, "</H");
          break;
        }
        case 2: {  // the device's last bytes
          data.replace(data.size() - marker.size(), marker.size(), marker);
          break;
        }
        default:
          break;
      }
      // The larger limit exceeds the largest device here, so those rounds end at a marker or the
      // device end. Every fifth round may stop at its limit instead; as 4 and 5 share no factor,
      // each placement above gets such rounds. The limit is at least 1, because 0 would select the
      // scan options' limit.
      const uint64_t limit = round % 5 == 0 ? 1 + rng() % 100000 : 0x100000;
      std::vector<uint8_t> bytes(data.begin(), data.end());
      CMemoryStorageDevice dev(bytes, ss);
      CRawFileInfo info;
      info.SetStart(start);
      info.SetSize(99);
      const CEndMarker m(marker.data(), static_cast<uint32_t>(marker.size()), limit);
      uint64_t want = 99;
      const BOOL wantResult = ReferenceFind(data, start, ss, marker, limit, &want);
      EXPECT_EQ(CEndMarkerFinder().FindEnd(&info, &dev, &m), wantResult);
      // Sizes count from the start sector, not from the start of the device.
      EXPECT_EQ(info.GetSize(), wantResult ? want : 99u);
    }
  }
}

// ---- boxes ----

struct Box {
  // Length of the whole box with its header; 1 means that the 64-bit length after the type
  // applies.
  uint32_t size;
  const char* type;
  uint64_t large = 0;  // with size 1
};

// Writes only the big-endian box headers, each at the sum of the lengths before it; the bodies
// stay zero. A box may claim far more than the device holds, as the 4 GiB one does.
std::vector<uint8_t> Boxes(const std::vector<Box>& boxes, size_t deviceBytes) {
  std::vector<uint8_t> out(deviceBytes, 0);
  uint64_t at = 0;
  for (const Box& b : boxes) {
    // Leaves room for the longest header: 4 bytes of size, 4 of type and 8 of 64-bit size.
    if (at + 16 > out.size()) break;
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(b.size >> (24 - 8 * i));
    std::memcpy(out.data() + at + 4, b.type, 4);
    uint64_t step = b.size;
    if (b.size == 1) {
      for (int i = 0; i < 8; ++i) out[at + 8 + i] = static_cast<uint8_t>(b.large >> (56 - 8 * i));
      step = b.large;
    }
    at += step;
  }
  return out;
}

TEST(MP4BoxWalker, WalkCases) {
  struct Case {
    const char* name;
    std::vector<Box> boxes;
    uint64_t limit;
    BOOL result;
    uint64_t size;  // 99 = untouched
    size_t deviceBytes = 64 * 1024;
  };
  std::vector<Box> many{{24, "ftyp"}};
  // The expected size counts ftyp and kMaxBoxes of these, so the last one is left out.
  for (int i = 0; i < CMP4BoxWalker::kMaxBoxes + 1; ++i) many.push_back({8, "free"});
  const uint64_t fourG = uint64_t{1} << 32;
  // The walk adds up box lengths until a box it can't take: 24 + 1000 + 5000 = 6024 before "abcd".
  // A bad later box normally keeps the sum so far, but a negative 64-bit size fails the whole
  // walk. The bound is ten times the scan limit, so 200000000 cuts the 4 GiB box to 2000000000,
  // while 1000000000 lets it count whole, although the device has only 64 KiB.
  const std::vector<Case> cases = {
      {"known boxes then an unknown one", {{24, "ftyp"}, {1000, "moov"}, {5000, "mdat"}, {100, "abcd"}}, 200000000, 1, 6024},
      {"64-bit mdat", {{24, "ftyp"}, {1000, "moov"}, {1, "mdat", 5016}, {100, "abcd"}}, 200000000, 1, 6040},
      {"types compared without case", {{24, "ftyp"}, {1000, "MOOV"}, {100, "zzzz"}}, 200000000, 1, 1024},
      {"first box of size 0", {{0, "ftyp"}}, 200000000, 0, 99},
      {"second box of size 0", {{24, "ftyp"}, {0, "moov"}}, 200000000, 1, 24},
      {"one box more than the walk takes", many, 200000000, 1, 24 + uint64_t{CMP4BoxWalker::kMaxBoxes} * 8,
       many.size() * 8 + 64 * 1024},
      {"4 GiB + 100 counts whole", {{24, "ftyp"}, {1000, "moov"}, {1, "mdat", fourG + 100}}, 1000000000, 1, 1024 + fourG + 100},
      {"a box past the bound is cut to it", {{24, "ftyp"}, {1000, "moov"}, {1, "mdat", fourG + 100}}, 200000000, 1, 2000000000},
      {"negative 64-bit size", {{24, "ftyp"}, {1, "mdat", ~uint64_t{0}}}, 200000000, 0, 99},
      {"64-bit size on another type", {{24, "ftyp"}, {1, "moov", 5000}}, 200000000, 1, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLimit limit(c.limit);
    const std::vector<uint8_t> bytes = Boxes(c.boxes, c.deviceBytes);
    CMemoryStorageDevice dev(bytes, 512);
    CRawFileInfo info;
    info.SetSize(99);
    EXPECT_EQ(CMP4BoxWalker().FindEnd(&info, &dev), c.result);
    EXPECT_EQ(info.GetSize(), c.size);
  }
}

// The kit's carve-one function over devices of every sector size the carver meets.
TEST(CarveOneKit, TestFormatsOnEverySectorSize) {
  using namespace nvk::test::carve;
  for (uint32_t ss : {512u, 4096u, 8192u}) {
    SCOPED_TRACE(ss);
    // Ends 5 bytes into its fourth sector, so the size found must be exact to the byte and not
    // rounded to sectors.
    const std::string walked = WalkingFormatFile(3, 3 * ss + 5);
    const std::string sized = HeaderFormatFile(4, 1234);
    std::vector<uint8_t> bytes(12 * ss, 0x33);
    // The first file fills sectors 2 to 5 and the second starts at 8, so they don't overlap at any
    // of the sector sizes.
    std::memcpy(bytes.data() + 2 * ss, walked.data(), walked.size());
    std::memcpy(bytes.data() + 8 * ss, sized.data(), sized.size());
    CMemoryStorageDevice device(bytes, ss);
    WalkingTestAnalyser walking;
    HeaderTestAnalyser header;
    const Carved w = CarveOne(walking, device, 2);
    EXPECT_TRUE(w.matched);
    EXPECT_EQ(w.type, kWalkType);
    EXPECT_EQ(w.size, walked.size());
    const Carved h = CarveOne(header, device, 8);
    EXPECT_EQ(h.type, kHeaderType);
    EXPECT_EQ(h.size, 1234u);
    // Sector 2 holds the other format, which the header analyser must turn down.
    EXPECT_FALSE(CarveOne(header, device, 2).matched);
    EXPECT_FALSE(CarveOne(walking, device, 12).matched);  // past the end
  }
}

}  // namespace
