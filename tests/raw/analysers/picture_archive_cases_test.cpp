// The analysers' own cases, on hand-built bytes: the length rules at their edges, the faults the
// walks had (wrapping sums, lengths that never advance, unbounded walks) and hostile fields. Every
// call must end with a length or a refusal.
#include <gtest/gtest.h>

#include <cstdio>

#include <cstring>
#include <string>
#include <vector>

#include "raw/analysers/ExifReader.h"
#include "tests/raw/RawTestKit.h"
#include "tests/raw/analysers/PictureArchiveKit.h"

namespace pictures_cases {

using namespace nvk::test::carve;

std::string Le16s(uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string Le32s(uint32_t v) { return Le16s(v) + Le16s(v >> 16); }
std::string Be16s(uint32_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string Be32s(uint32_t v) { return Be16s(v >> 16) + Be16s(v); }
void Put(std::string& s, size_t at, const std::string& bytes) {
  if (s.size() < at + bytes.size()) s.resize(at + bytes.size(), '\0');
  s.replace(at, bytes.size(), bytes);
}

// The bytes at sector `lead` of a device of `ss`-byte sectors, followed by `tail` bytes of 0x5A.
Carved CarveBytes(IRawFileAnalyser& a, const std::string& file, uint32_t ss = 512, uint64_t tail = 4096,
                  uint64_t lead = 1) {
  std::vector<uint8_t> image(lead * ss, 0);
  image.insert(image.end(), file.begin(), file.end());
  image.insert(image.end(), tail, 0x5A);
  if (image.size() % ss != 0) image.resize((image.size() / ss + 1) * ss, 0x5A);
  auto device = MemoryDevice(std::move(image), ss);
  return CarveOne(a, *device, lead);
}

// Scan options' size limit changed for one test.
struct ScopedLimit {
  explicit ScopedLimit(uint64_t v) : old(GetScanOptions()->u64MaxCarvedFileSize) {
    GetScanOptions()->u64MaxCarvedFileSize = v;
  }
  ~ScopedLimit() { GetScanOptions()->u64MaxCarvedFileSize = old; }
  uint64_t old;
};

// ---- ZIP -------------------------------------------------------------------------------------

std::string ZipLocal(const std::string& name, const std::string& data, uint16_t method = 0, uint16_t flags = 0,
                     uint32_t compressed = 0xFFFFFFFEu) {
  return "PK\x03\x04" + Le16s(20) + Le16s(flags) + Le16s(method) + Le32s(0) + Le32s(0) +
         Le32s(compressed == 0xFFFFFFFEu ? static_cast<uint32_t>(data.size()) : compressed) +
         Le32s(static_cast<uint32_t>(data.size())) + Le16s(static_cast<uint32_t>(name.size())) + Le16s(0) + name + data;
}

TEST(PictureCasesZip, RecordTestsAndWrappingSizes) {
  std::string local = ZipLocal("a.txt", "data");
  EXPECT_TRUE(ZipRecordIsValid(reinterpret_cast<const uint8_t*>(local.data())));
  std::string m12 = ZipLocal("a.txt", "data", 12);
  EXPECT_FALSE(ZipRecordIsValid(reinterpret_cast<const uint8_t*>(m12.data())));
  std::string long1041 = ZipLocal(std::string(1041, 'n'), "x");
  EXPECT_FALSE(ZipRecordIsValid(reinterpret_cast<const uint8_t*>(long1041.data())));
  std::string long1040 = ZipLocal(std::string(1040, 'n'), "x");
  EXPECT_TRUE(ZipRecordIsValid(reinterpret_cast<const uint8_t*>(long1040.data())));

  FileZIPAnalyser zip;
  // A compressed size that wrapped the 32-bit record length to 0 once: the record passes the size
  // limit and is not trusted; after a good member the walk ends before it.
  const std::string good = ZipLocal("a", "data");
  const Carved wrap = CarveBytes(zip, good + ZipLocal("n", "", 0, 0, 0xFFFFFFE2u) + std::string(600, '\0'));
  EXPECT_TRUE(wrap.matched);
  EXPECT_EQ(wrap.size, good.size());
  EXPECT_EQ(CarveBytes(zip, ZipLocal("n", "", 0, 0, 0xFFFFFFE2u)).size, 0u);
  // A name that runs past the device's end.
  std::string cut = ZipLocal(std::string(1000, 'n'), "");
  cut.resize(300);
  const Carved past = CarveBytes(zip, cut, 512, 0);
  EXPECT_TRUE(past.matched);
}

// Central records and end records of a stored two-member archive with comments.
TEST(PictureCasesZip, CommentsAreCounted) {
  const std::string a = ZipLocal("a.txt", "alpha");
  const std::string b = ZipLocal("b.txt", "beta");
  auto central = [](const std::string& name, uint32_t at, const std::string& comment) {
    return "PK\x01\x02" + Le16s(20) + Le16s(20) + Le16s(0) + Le16s(0) + Le32s(0) + Le32s(0) + Le32s(5) + Le32s(5) +
           Le16s(static_cast<uint32_t>(name.size())) + Le16s(0) + Le16s(static_cast<uint32_t>(comment.size())) +
           Le16s(0) + Le16s(0) + Le32s(0) + Le32s(at) + name + comment;
  };
  const std::string dir = central("a.txt", 0, "a file comment") + central("b.txt", static_cast<uint32_t>(a.size()), "");
  const std::string comment = "ten bytes!";
  const std::string end = "PK\x05\x06" + Le16s(0) + Le16s(0) + Le16s(2) + Le16s(2) +
                          Le32s(static_cast<uint32_t>(dir.size())) + Le32s(static_cast<uint32_t>(a.size() + b.size())) +
                          Le16s(static_cast<uint32_t>(comment.size())) + comment;
  const std::string file = a + b + dir + end;
  FileZIPAnalyser zip;
  const Carved got = CarveBytes(zip, file);
  EXPECT_EQ(got.size, file.size());
  EXPECT_EQ(got.type, 68u);
}

// ---- RAR -------------------------------------------------------------------------------------

std::string RarFile(uint32_t pack, uint32_t unpack, uint8_t host, const std::string& name = "f") {
  std::string h = Le16s(0) + std::string(1, '\x74') + Le16s(0x8000) + Le16s(32 + static_cast<uint32_t>(name.size())) +
                  Le32s(pack) + Le32s(unpack) + std::string(1, static_cast<char>(host)) + Le32s(0) + Le32s(0) +
                  std::string(1, '\x14') + std::string(1, '\x30') + Le16s(static_cast<uint32_t>(name.size())) +
                  Le32s(0x20) + name;
  return h + std::string(pack, 'r');
}
const std::string kRarMarker("Rar!\x1A\x07\x00", 7);
const std::string kRarArchive = Le16s(0) + std::string(1, '\x73') + Le16s(0) + Le16s(13) + std::string(6, '\0');
const std::string kRarEnd("\xC4\x3D\x7B\x00\x40\x07\x00", 7);

TEST(PictureCasesRar, BlocksAndTheirLimits) {
  FileRARAnalyser rar;
  const std::string three = kRarMarker + kRarArchive + RarFile(100, 100, 2) + RarFile(50, 60, 3) + RarFile(10, 10, 0);
  EXPECT_EQ(CarveBytes(rar, three + kRarEnd).size, three.size() + 7);
  const std::string good = kRarMarker + kRarArchive + RarFile(100, 100, 2);
  EXPECT_EQ(CarveBytes(rar, good + RarFile(200, 100, 2) + kRarEnd).size, good.size());
  EXPECT_EQ(CarveBytes(rar, good + RarFile(20, 100, 5) + kRarEnd).size, good.size());
  for (uint32_t headSize = 0; headSize <= 6; ++headSize) {
    const std::string bad = kRarMarker + Le16s(0) + std::string(1, '\x73') + Le16s(0) + Le16s(headSize) +
                            std::string(6, '\0');
    EXPECT_EQ(CarveBytes(rar, bad).size, 0u) << headSize;
  }
  // A recovery record adds its data; one whose 32-bit sum would wrap to 0 is summed in 64 bits,
  // passes the size limit and ends the walk before it.
  auto recovery = [](uint32_t data) {
    return Le16s(0) + std::string(1, '\x78') + Le16s(0) + Le16s(16) + Le32s(data) + std::string(5, '\0');
  };
  const std::string withRecovery = good + recovery(100) + std::string(100, 'v');
  EXPECT_EQ(CarveBytes(rar, withRecovery + kRarEnd).size, withRecovery.size() + 7);
  const Carved w = CarveBytes(rar, good + recovery(0xFFFFFFF0u));
  EXPECT_TRUE(w.matched);
  EXPECT_EQ(w.size, good.size());
}

// ---- TAR -------------------------------------------------------------------------------------

std::string TarHeader(const std::string& name, const std::string& sizeField, bool magic = true) {
  std::string h(512, '\0');
  Put(h, 0, name);
  Put(h, 124, sizeField);
  if (magic) Put(h, 257, "ustar  ");
  // The checksum as tar writes it: six octal digits, a NUL and a blank, summed as blanks.
  Put(h, 148, "        ");
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  Put(h, 148, std::string(field, 6) + std::string("\0 ", 2));
  return h;
}

TEST(PictureCasesTar, LengthsAndHostileSizes) {
  FileTARAnalyser tar;
  EXPECT_EQ(ParseTarOctal(reinterpret_cast<const uint8_t*>("00000001750\0")), 1000u);
  // The member and the two zero blocks that end the archive: done.
  const std::string one = TarHeader("a.bin", "00000001750") + std::string(1024, 'd') + std::string(1024, '\0');
  for (uint32_t ss : {512u, 4096u}) {
    const Carved got = CarveBytes(tar, one, ss);
    EXPECT_EQ(got.size, 2560u) << ss;
    EXPECT_FALSE(got.unconfirmed) << ss;
  }
  // With the rest of tar's last record in zeros after them: the whole record.
  EXPECT_EQ(CarveBytes(tar, one + std::string(10240 - 2560, '\0') + std::string(512, 'r')).size,
            10240u);
  // A folder first, then a member: the walk goes on past the size-0 header.
  const std::string folder = TarHeader("dir/", "00000000000") + TarHeader("dir/a", "00000000003") +
                             std::string(512, 'x') + std::string(1024, '\0');
  EXPECT_EQ(CarveBytes(tar, folder).size, 512u * 5);
  // Cut after its members (other bytes, or one zero block and other bytes, where the end blocks
  // belong): the members are all there is, and the archive is partial.
  const std::string members =
      TarHeader("dir/", "00000000000") + TarHeader("dir/a", "00000000003") + std::string(512, 'x');
  for (const std::string& after :
       {std::string(1024, 'r'), std::string(512, '\0') + std::string(512, 'r')}) {
    const Carved cut = CarveBytes(tar, members + after);
    EXPECT_EQ(cut.size, members.size());
    EXPECT_TRUE(cut.unconfirmed);
  }
  // A header whose checksum does not add up is no member.
  std::string wrongSum = TarHeader("a.bin", "00000001750");
  wrongSum[0] = 'b';
  EXPECT_FALSE(CarveBytes(tar, wrongSum + std::string(2048, '\0')).matched);
  EXPECT_EQ(CarveBytes(tar, one.substr(0, 1536) + wrongSum + std::string(1024, '\0')).size, 1536u);
  // Sizes of all '7' and one that once brought the offset back to itself: bounded.
  for (const char* field : {"77777777777", "37777777000"}) {
    const Carved got = CarveBytes(tar, TarHeader("big", field) + std::string(1024, '\0'));
    EXPECT_TRUE(got.matched);
  }
  // Printable name without the magic at the start: no archive.
  EXPECT_EQ(CarveBytes(tar, TarHeader("name", "00000000001", false)).size, 0u);
}

// ---- CAB, BMP, EMF, ICO: header-sized ----------------------------------------------------------

TEST(PictureCasesHeaders, SizesFromTheFirstSector) {
  std::string cab(512, '\0');
  Put(cab, 0, "MSCF");
  Put(cab, 8, Le32s(0xFFFFFFFFu));
  Put(cab, 24, Le16s(0x0103));
  FileCABAnalyser cabA;
  // Longer than a carve may be: cut at the limit, partial.
  const Carved longCab = CarveBytes(cabA, cab);
  EXPECT_EQ(longCab.size, GetScanOptions()->u64MaxCarvedFileSize);
  EXPECT_TRUE(longCab.unconfirmed);
  Put(cab, 24, Le16s(0x0102));
  EXPECT_FALSE(CarveBytes(cabA, cab).matched);

  FileBMPAnalyser bmp;
  for (uint32_t header : {40u, 108u, 124u}) {
    std::string b(512, '\0');
    Put(b, 0, "BM");
    Put(b, 2, Le32s(0xFFFFFFFFu));
    Put(b, 14, Le32s(header));
    const Carved got = CarveBytes(bmp, b);
    EXPECT_EQ(got.matched, header != 108) << header;
    if (got.matched) {
      EXPECT_EQ(got.size, 0xFFFFFFFFu);
    }
  }

  FileEMFAnalyser emf;
  std::string e(512, '\0');
  Put(e, 40, " EMF");
  EXPECT_FALSE(CarveBytes(emf, e).matched);
  Put(e, 48, Le32s(0xFFFFFFFFu));
  EXPECT_EQ(CarveBytes(emf, e).size, 0xFFFFFFFFu);

  FileICOAnalyser ico;
  auto icon = [](uint16_t type, std::vector<uint32_t> sizes) {
    std::string s = Le16s(0) + Le16s(type) + Le16s(static_cast<uint32_t>(sizes.size()));
    uint32_t at = 6 + 16 * static_cast<uint32_t>(sizes.size());
    for (uint32_t sz : sizes) {
      s += std::string("\x20\x20\x00\x00", 4) + Le16s(1) + Le16s(32) + Le32s(sz) + Le32s(at);
      at += sz;
    }
    s.resize(512, '\0');
    return s;
  };
  Carved i = CarveBytes(ico, icon(1, {1128, 4264}));
  EXPECT_EQ(i.size, 5430u);
  EXPECT_EQ(i.type, 32u);
  i = CarveBytes(ico, icon(2, {1128, 4264}));
  EXPECT_EQ(i.type, 18u);
  EXPECT_FALSE(CarveBytes(ico, icon(1, {11 * 1024 * 1024})).matched);
  EXPECT_FALSE(CarveBytes(ico, icon(1, {600000, 600000})).matched);
}

// ---- PNG -------------------------------------------------------------------------------------

std::string PngChunk(const char* type, uint32_t length, bool withData = true) {
  return Be32s(length) + type + (withData ? std::string(length, 'p') : std::string()) + Be32s(0);
}
const std::string kPngSig("\x89PNG\r\n\x1A\n", 8);
std::string PngIhdr() { return Be32s(13) + "IHDR" + Be32s(4) + Be32s(4) + std::string(5, '\0') + Be32s(0); }

TEST(PictureCasesPng, ChunkWalk) {
  FilePNGAnalyser png;
  std::string p = kPngSig + PngIhdr() + PngChunk("IDAT", 0);
  const uint32_t fill = static_cast<uint32_t>(1000 - p.size() - 12 - 12);
  p += PngChunk("tEXt", fill) + PngChunk("IEND", 0);
  ASSERT_EQ(p.size(), 1000u);
  EXPECT_EQ(CarveBytes(png, p).size, 1000u);
  const std::string head = kPngSig + PngIhdr() + PngChunk("IDAT", 10);
  EXPECT_EQ(CarveBytes(png, head + PngChunk("huGe", 0x1400001, false)).size, head.size());
  EXPECT_EQ(CarveBytes(png, kPngSig + PngIhdr() + PngChunk("huGe", 0xFFFFFFFFu, false)).size, 0u);
  // A 21 MiB PNG (in chunks of 1 MiB) is carved whole under the default size limit; past a
  // lower limit, or with a longer limit but a chunk past 20 MiB before the image data, it is dropped.
  std::string big = kPngSig + PngIhdr();
  for (int i = 0; i < 21; ++i) big += PngChunk("IDAT", 1 << 20);
  big += PngChunk("IEND", 0);
  EXPECT_EQ(CarveBytes(png, big).size, big.size());
  {
    ScopedLimit limit(0x1400000);
    EXPECT_EQ(CarveBytes(png, big).size, 0u);
  }
  {
    ScopedLimit limit(0x1000000);
    EXPECT_EQ(CarveBytes(png, big).size, 0u);
  }
  // A chunk type that is no four letters (zeros or other data after a cut file) ends the walk
  // where it starts once the image data has begun, and fails it before.
  for (const std::string& after : {std::string(4096, '\0'), std::string("\0\0\0\x10ID\x01T", 8) + std::string(600, 'x')}) {
    EXPECT_EQ(CarveBytes(png, head + after, 512, 0).size, head.size());
    EXPECT_EQ(CarveBytes(png, kPngSig + PngIhdr() + after, 512, 0).size, 0u);
  }
  const std::string oneChunk = kPngSig + PngIhdr() + PngChunk("IDAT", 0x1500000, false);
  EXPECT_EQ(CarveBytes(png, oneChunk, 512, 0x1500000).size, 0u);
}

// ---- TIFF ------------------------------------------------------------------------------------

TEST(PictureCasesTiff, DirectoryBounds) {
  FileTIFAnalyser tif;
  std::string t = std::string("II*\0", 4) + Le32s(8) + Le16s(513);
  t.resize(8 + 2 + 513 * 12 + 4, '\0');
  EXPECT_EQ(CarveBytes(tif, t).size, 0u);
  EXPECT_EQ(CarveBytes(tif, std::string("II*\0", 4) + Le32s(0xF0000000u) + std::string(600, '\0')).size, 0u);
  // Entries past the device and a sub-IFD pointing to itself.
  std::string s = std::string("MM\0*", 4) + Be32s(8) + Be16s(3);
  s += Be16s(0x111) + Be16s(4) + Be32s(1) + Be32s(0xFFFFFF00u);
  s += Be16s(0x117) + Be16s(4) + Be32s(4) + Be32s(0x7FFFFF00u);
  s += Be16s(0x14A) + Be16s(4) + Be32s(2) + Be32s(100);
  Put(s, 100, Be32s(200) + Be32s(200));
  Put(s, 200, Be16s(1) + Be16s(0x14A) + Be16s(4) + Be32s(2) + Be32s(100));
  s.resize(512, '\0');
  const Carved got = CarveBytes(tif, s);
  EXPECT_TRUE(got.matched);
  // Strip arrays of SHORTs in a big-endian file: read by type, the last strip ends the file.
  std::string m = std::string("MM\0*", 4) + Be32s(8) + Be16s(3);
  m += Be16s(0x111) + Be16s(3) + Be32s(2) + Be16s(600) + Be16s(700);
  m += Be16s(0x117) + Be16s(3) + Be32s(2) + Be16s(100) + Be16s(100);
  m += Be16s(0x110) + Be16s(2) + Be32s(6) + Be32s(100);
  Put(m, 100, std::string("Model\0", 6));
  m.resize(800, 'i');
  EXPECT_EQ(CarveBytes(tif, m).size, 800u);

  // Page chains: the next-directory pointers form a loop, or lead past the size limit, or to a
  // page whose strip runs past it. The walk ends, and only what lies within the limit counts.
  auto page = [](uint32_t strip, uint32_t bytes, uint32_t next) {
    return Le16s(2) + Le16s(0x111) + Le16s(4) + Le32s(1) + Le32s(strip) + Le16s(0x117) + Le16s(4) + Le32s(1) +
           Le32s(bytes) + Le32s(next);
  };
  struct ChainCase {
    uint32_t next0, next1, strip1, bytes1;
    uint64_t size;
  };
  const ChainCase chains[] = {
      {100, 8, 900, 100, 1000},             // page 1 points back to page 0
      {100, 100, 900, 100, 1000},           // page 1 points to itself
      {100, 0xFFFFFF00u, 900, 100, 1000},   // then past the limit
      {100, 0, 0xFFFFFF00u, 0x1000, 600},   // page 1's strip past the limit: page 0's end
      {0xFFFFFF00u, 0, 0, 0, 600},          // page 1 past the limit
  };
  for (const ChainCase& c : chains) {
    std::string t = std::string("II*\0", 4) + Le32s(8) + page(500, 100, c.next0);
    Put(t, 100, page(c.strip1, c.bytes1, c.next1));
    t.resize(1000, 't');
    ScopedLimit limit(1 << 20);
    EXPECT_EQ(CarveBytes(tif, t).size, c.size) << c.next0 << " " << c.next1;
  }
  // A next directory that places no strips, tiles or JPEG stream is no page: its text running to
  // byte 1000 does not count. With a JPEG stream it does.
  for (const bool picture : {false, true}) {
    std::string t = std::string("II*\0", 4) + Le32s(8) + page(500, 100, 100);
    std::string text = Le16s(picture ? 3 : 1) + Le16s(0x10E) + Le16s(2) + Le32s(300) + Le32s(700);
    if (picture) text += Le16s(0x201) + Le16s(4) + Le32s(1) + Le32s(640) + Le16s(0x202) + Le16s(4) + Le32s(1) + Le32s(50);
    Put(t, 100, text + Le32s(0));
    t.resize(1000, 't');
    ScopedLimit limit(1 << 20);
    EXPECT_EQ(CarveBytes(tif, t).size, picture ? 1000u : 600u) << picture;
  }
}

// ---- PSD, PSP, CPT, CRW ------------------------------------------------------------------------

TEST(PictureCasesOthers, PsdPspCptCrw) {
  FilePSDAnalyser psd;
  std::string d = "8BPS" + Be16s(1) + std::string(6, '\0') + Be16s(0xFFFF) + Be32s(0xFFFFFFFFu) + Be32s(0xFFFFFFFFu) +
                  Be16s(8) + Be16s(3) + Be32s(0) + Be32s(0) + Be32s(0) + Be16s(1);
  d.resize(4096, '\x01');
  EXPECT_TRUE(CarveBytes(psd, d).matched);
  Put(d, 4, Be16s(2));
  EXPECT_EQ(CarveBytes(psd, d).size, 0u);
  std::string raw = "8BPS" + Be16s(1) + std::string(6, '\0') + Be16s(3) + Be32s(10) + Be32s(20) + Be16s(8) +
                    Be16s(3) + Be32s(0) + Be32s(0) + Be32s(0) + Be16s(0);
  EXPECT_EQ(CarveBytes(psd, raw + std::string(600, 'x')).size, raw.size() + 600);

  FilePSPAnalyser psp;
  const std::string sig = std::string("Paint Shop Pro Image File\n\x1A", 27) + std::string(5, '\0') + Le32s(5);
  auto block = [](uint32_t length) { return Le32s(0x004B427E) + Le16s(0) + Le32s(length) + std::string(length, 'b'); };
  EXPECT_EQ(CarveBytes(psp, sig + block(100)).size, 0u);
  EXPECT_EQ(CarveBytes(psp, sig + block(100) + block(500)).size, 36u + 110 + 510);
  EXPECT_TRUE(CarveBytes(psp, sig + Le32s(0x004B427E) + Le16s(0) + Le32s(0xFFFFFFF6u)).matched);

  FileCPTAnalyser cpt;
  for (uint32_t d0 : {0u, 4u, 0xFFFFFFF0u}) {
    std::string c(2048, '\0');
    Put(c, 0, "CPT8FILE");
    Put(c, 40, Le32s(1));
    Put(c, 52, Le32s(316));
    Put(c, 316, Le32s(1000));
    Put(c, 1060, Le32s(d0) + Le32s(1));
    // No second pointer: the size is D; a pointer below 8 or past the device fails the walk.
    EXPECT_EQ(CarveBytes(cpt, c, 512, 0).size, d0 == 0 ? 1000u : 0u) << d0;
  }

  FileCRWAnalyser crw;
  auto canon = [](size_t window, size_t size) {
    std::string c(size, 'c');
    Put(c, 0, std::string("II\x1A\0\0\0HEAPCCDR\x02\0", 16));
    Put(c, window, "High definition CCD image");
    Put(c, window + 32, "CRW:High definition CCD image");
    Put(c, window + 122, "Canon");
    Put(c, window + 128, "Canon PowerShot");
    return c;
  };
  EXPECT_EQ(CarveBytes(crw, canon(6000, 7000)).size, 6144u);
  EXPECT_EQ(CarveBytes(crw, canon(6000, 7000), 4096).size, 8192u);
  std::string none = canon(0, 600);
  Put(none, 0, std::string("II\x1A\0\0\0HEAPCCDR\x02\0", 16));
  Put(none, 16, std::string(200, 'z'));
  EXPECT_EQ(CarveBytes(crw, none, 512, 0).size, 0x1400000u);
  EXPECT_EQ(CarveBytes(crw, none, 4096, 0).size, 0x1400000u);
}

// ---- JPEG ------------------------------------------------------------------------------------

std::string Seg(uint8_t marker, const std::string& body) {
  return std::string{'\xFF', static_cast<char>(marker)} + Be16s(static_cast<uint32_t>(body.size() + 2)) + body;
}
std::string Sof(uint8_t marker, uint8_t precision, uint16_t h, uint16_t w, uint8_t comps) {
  return Seg(marker, std::string(1, static_cast<char>(precision)) + Be16s(h) + Be16s(w) +
                         std::string(1, static_cast<char>(comps)) + std::string(3 * comps, '\x11'));
}
std::string Jfif(const char* sig = "JFIF") { return Seg(0xE0, std::string(sig) + std::string(1, '\0') + std::string(9, '\1')); }
std::string Sos(uint8_t comps = 3) { return Seg(0xDA, std::string(1, static_cast<char>(comps)) + std::string(9, '\0')); }
std::string Entropy(size_t n) {
  std::string e(n, '\0');
  for (size_t i = 0; i < n; ++i) e[i] = static_cast<char>((i * 37 + 11) % 255);  // never 0xFF
  return e;
}
const std::string kSoi("\xFF\xD8", 2);
const std::string kEoi("\xFF\xD9", 2);

TEST(PictureCasesJpeg, MarkerWalks) {
  FileJPGAnalyser jpg;
  const std::string head = kSoi + Jfif() + Seg(0xDB, std::string(65, 'q')) + Sof(0xC0, 8, 480, 640, 3) +
                           Seg(0xC4, std::string(416, 'h')) + Sos();
  EXPECT_EQ(CarveBytes(jpg, head + Entropy(100000) + kEoi).size, head.size() + 100000 + 2);
  const std::string p12 = kSoi + Jfif() + Sof(0xC0, 12, 480, 640, 3) + Sos();
  EXPECT_EQ(CarveBytes(jpg, p12 + Entropy(100) + kEoi).size, 0u);
  const Carved lower = CarveBytes(jpg, kSoi + Jfif("jfif") + Sof(0xC0, 8, 4, 4, 3) + Sos() + kEoi);
  EXPECT_TRUE(lower.matched);
  EXPECT_EQ(lower.size, 0u);
  const std::string small = kSoi + Jfif() + Sof(0xC0, 8, 10, 20, 3) + Sos();
  EXPECT_EQ(CarveBytes(jpg, small + Entropy(5000)).size, small.size() + 600 + 2);
  // SOF2 after SOF0 keeps the SOF0 size: the search bound shows it.
  const std::string both = kSoi + Jfif() + Sof(0xC0, 8, 10, 20, 3) + Sof(0xC2, 8, 100, 200, 3) + Sos();
  EXPECT_EQ(CarveBytes(jpg, both + Entropy(5000)).size, both.size() + 600 + 2);
  // Progressive without a baseline frame, in a plain stream and after Exif.
  const std::string prog = kSoi + Seg(0xDB, std::string(65, 'q')) + Sof(0xC2, 8, 10, 20, 3) + Sos();
  EXPECT_EQ(CarveBytes(jpg, prog + Entropy(300) + kEoi).size, prog.size() + 302);
  const std::string gray = kSoi + Seg(0xDB, std::string(65, 'q')) + Sof(0xC0, 8, 10, 20, 1) + Sos(1);
  EXPECT_EQ(CarveBytes(jpg, gray + Entropy(300) + kEoi).size, 0u);
  // Hostile segments: lengths 0 and 1, a scan before any frame, a run of fill bytes.
  for (const std::string& bad : {kSoi + Jfif() + std::string("\xFF\xFE\x00\x00", 4) + Sof(0xC0, 8, 4, 4, 3) + Sos(),
                                 kSoi + Jfif() + std::string("\xFF\xFE\x00\x01", 4) + Sos(),
                                 kSoi + Jfif() + Sos() + Sof(0xC0, 8, 4, 4, 3),
                                 kSoi + Jfif() + std::string(5000, '\xFF')}) {
    CarveBytes(jpg, bad);
  }
  EXPECT_EQ(CarveBytes(jpg, kSoi + Jfif() + Sos() + Sof(0xC0, 8, 4, 4, 3) + kEoi).size, 0u);
}

// Streams that open with another application segment or a comment: the segment must be whole and
// lead to a marker, the frame must be a picture (one, three or four components) and the scan may
// not name more components than the frame.
TEST(PictureCasesJpeg, OtherFirstSegments) {
  FileJPGAnalyser jpg;
  const std::string adobe = Seg(0xEE, std::string("Adobe\0\x64\0\0\0\0\x02", 12));
  const std::string comment = Seg(0xFE, "a comment");
  struct OtherCase {
    std::string head;
    bool match;
    bool carved;
  };
  const OtherCase cases[] = {
      {kSoi + adobe + Sof(0xC0, 8, 10, 20, 4) + Sos(4), true, true},
      {kSoi + comment + Sof(0xC0, 8, 10, 20, 1) + Sos(1), true, true},
      {kSoi + Seg(0xE2, "ICC_PROFILE") + Sof(0xC2, 8, 10, 20, 3) + Sos(1), true, true},
      {kSoi + Seg(0xE1, "http://ns.adobe.com/xap/1.0/") + Sof(0xC0, 8, 10, 20, 3) + Sos(3), true, true},
      {kSoi + adobe + Sof(0xC0, 8, 10, 20, 2) + Sos(2), true, false},   // two components
      {kSoi + adobe + Sof(0xC0, 8, 10, 20, 3) + Sos(4), true, false},   // scan names more
      {kSoi + adobe + Sof(0xC0, 8, 10, 20, 3) + Sos(0), true, false},   // scan names none
      {kSoi + adobe + Sof(0xC0, 12, 10, 20, 3) + Sos(3), true, false},  // precision 12
      {kSoi + std::string("\xFF\xEE\x00\x01", 4) + Sof(0xC0, 8, 10, 20, 3) + Sos(3), false, false},
      {kSoi + std::string("\xFF\xEE\x00\x05", 4) + "Adobe" + Sof(0xC0, 8, 10, 20, 3), false, false},
      {kSoi + Seg(0xEF, "x") + std::string("\x12\x34", 2) + Sof(0xC0, 8, 10, 20, 3) + Sos(3), false, false},
      {kSoi + Seg(0xC4, "table") + Sof(0xC0, 8, 10, 20, 3) + Sos(3), false, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string file = cases[i].head + Entropy(300) + kEoi;
    const Carved got = CarveBytes(jpg, file);
    EXPECT_EQ(got.matched, cases[i].match) << "case " << i;
    EXPECT_EQ(got.size, cases[i].carved ? file.size() : 0u) << "case " << i;
    EXPECT_EQ(got.type, cases[i].match ? 33u : 0u) << "case " << i;
  }
}

// ---- Exif ------------------------------------------------------------------------------------

struct ExifBuilder {
  bool be = false;
  std::string tiff;
  std::string U16(uint32_t v) const { return be ? Be16s(v) : Le16s(v); }
  std::string U32(uint32_t v) const { return be ? Be32s(v) : Le32s(v); }
  std::string Entry(uint16_t tag, uint16_t format, uint32_t count, uint32_t value) const {
    return U16(tag) + U16(format) + U32(count) + U32(value);
  }
  std::string Segment(uint32_t firstIfd = 8) const {
    std::string t = tiff;
    Put(t, 0, std::string(be ? "MM" : "II") + U16(42) + U32(firstIfd));
    return std::string("Exif\0\0", 6) + t;
  }
};

BOOL ParseBuilt(const ExifBuilder& b, CExifInfo* info, uint32_t firstIfd = 8) {
  const std::string s = b.Segment(firstIfd);
  return ParseExifSegment(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint16_t>(s.size() + 2), s.size(),
                          info);
}

TEST(PictureCasesExif, DirectoriesAndTexts) {
  for (bool be : {false, true}) {
    ExifBuilder b;
    b.be = be;
    // IFD0 at 8: Make, Model, Exif sub-IFD at 100; next link back to IFD0.
    Put(b.tiff, 8, b.U16(3) + b.Entry(0x10F, 2, 6, 200) + b.Entry(0x110, 2, 61, 220) + b.Entry(0x8769, 4, 1, 100) +
                       b.U32(8));
    Put(b.tiff, 100, b.U16(2) + b.Entry(0x9003, 2, 20, 300) + b.Entry(0x9000, 13, 1, 0) + b.U32(0));
    Put(b.tiff, 200, std::string("Maker\0", 6));
    Put(b.tiff, 220, std::string(60, 'M') + std::string(1, '\0'));
    Put(b.tiff, 300, std::string("2019:01:02 03:04:05\0", 20));
    CExifInfo info;
    EXPECT_TRUE(ParseBuilt(b, &info)) << be;
    EXPECT_STREQ(info.cameraMake, "Maker");
    EXPECT_EQ(std::string(info.cameraModel), std::string(39, 'M'));
    // The sub-IFD fails on its second entry (format 13); the date of its first entry stays.
    EXPECT_STREQ(info.dateTime, "2019:01:02 03:04:05");
    CExifInfo other;
    EXPECT_FALSE(ParseBuilt(b, &other, 26));
  }
  // A chain of 1,000 directories ends under the recursion bound.
  ExifBuilder chain;
  for (uint32_t i = 0; i < 1000; ++i) {
    const uint32_t at = 8 + 18 * i;
    Put(chain.tiff, at, chain.U16(1) + chain.Entry(0x131, 3, 1, 0) + chain.U32(i + 1 < 1000 ? at + 18 : 0));
  }
  CExifInfo info;
  const std::string s = chain.Segment();
  EXPECT_TRUE(ParseExifSegment(reinterpret_cast<const uint8_t*>(s.data()), 0xFFFF, s.size(), &info));
  // Offsets near 2^32 and lengths below the header.
  ExifBuilder far;
  Put(far.tiff, 8, far.U16(2) + far.Entry(0x110, 2, 100, 0xFFFFFFF0u) + far.Entry(0x8769, 4, 1, 0xFFFFFFFCu) +
                       far.U32(0xFFFFFFF8u));
  CExifInfo f;
  const std::string fs = far.Segment();
  EXPECT_FALSE(ParseExifSegment(reinterpret_cast<const uint8_t*>(fs.data()), static_cast<uint16_t>(fs.size() + 2),
                                fs.size(), &f));
  for (uint16_t L = 0; L < 20; ++L) {
    EXPECT_FALSE(ParseExifSegment(reinterpret_cast<const uint8_t*>(fs.data()), L, fs.size(), &f)) << L;
  }
}

// ---- GIF -------------------------------------------------------------------------------------

TEST(PictureCasesGif, BlockWalk) {
  FileGIFAnalyser gif;
  auto image = [](const std::string& subBlocks) {
    return "\x2C" + Le16s(0) + Le16s(0) + Le16s(4) + Le16s(4) + std::string(1, '\0') + std::string(1, '\x02') +
           subBlocks + std::string(1, '\0');
  };
  const std::string subs = std::string(1, '\x03') + "abc" + std::string(1, '\x02') + "de" + std::string(1, '\x01') + "f";
  std::string g89 = "GIF89a" + Le16s(4) + Le16s(4) + std::string("\xF7\x00\x00", 3) + std::string(768, 'c') +
                    std::string("\x21\xF9\x04\x00\x00\x00\x00\x00", 8) + image(subs);
  EXPECT_EQ(CarveBytes(gif, g89 + ";").size, g89.size() + 1);
  const std::string g87 = "GIF87a" + Le16s(4) + Le16s(4) + std::string(3, '\0') + image(subs);
  EXPECT_EQ(CarveBytes(gif, g87 + ";").size, g87.size() + 1);
  const std::string stray = "GIF89a" + Le16s(4) + Le16s(4) + std::string(3, '\0') +
                            std::string("\x21\xFE\x01x\x00", 5) + "zz" + image(subs);
  EXPECT_EQ(CarveBytes(gif, stray + ";").size, stray.size() + 1);
  // Erased flash after the header: the walk gives up at the size limit.
  ScopedLimit limit(1 << 20);
  const std::string erased = "GIF89a" + Le16s(4) + Le16s(4) + std::string(3, '\0') + image("") +
                             std::string("\x21\xFE", 2) + std::string(3 << 20, '\xFF');
  EXPECT_EQ(CarveBytes(gif, erased, 512, 0).size, 0u);
  // A colour table that runs past the device's end.
  EXPECT_EQ(CarveBytes(gif, "GIF89a" + Le16s(4) + Le16s(4) + std::string("\xF7\x00\x00", 3), 512, 0).size, 0u);
}

}  // namespace pictures_cases
