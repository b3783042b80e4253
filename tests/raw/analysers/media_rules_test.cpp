// The length rules and header tests of the media analysers on hand-built files: the figures of
// their formats' edge cases, and sizes that must stay within the size limit.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/charset/Utf.h"
#include "raw/RawFileTreeBuilder.h"
#include "raw/analysers/FileGZAnalyser.h"
#include "raw/analysers/FileMP3Analyser.h"
#include "tests/raw/analysers/MediaBuilders.h"
#include "tests/raw/analysers/MediaTestKit.h"

namespace media_rules_test {

using namespace nvk::test::carve;

Carved Carve(const char* cls, const std::string& bytes, uint32_t ss = 512, size_t tail = 4) {
  std::unique_ptr<IRawFileAnalyser> a(MakeMediaAnalyser(cls));
  auto device = BytesDevice(bytes, ss, tail);
  return CarveOne(*a, *device, 0);
}

uint64_t Limit() { return GetScanOptions()->u64MaxCarvedFileSize; }

// ---- metafiles, meshes, fonts ----

std::string Placeable(bool goodChecksum) {
  std::string s(40, '\0');
  PutLe(s, 0, 0x9AC6CDD7, 4);
  PutLe(s, 6, 0, 2);
  PutLe(s, 10, 1000, 2);
  PutLe(s, 12, 1000, 2);
  PutLe(s, 14, 1440, 2);
  uint16_t sum = 0;
  for (int i = 0; i < 10; ++i) sum ^= static_cast<uint16_t>(static_cast<uint8_t>(s[2 * i]) | (static_cast<uint8_t>(s[2 * i + 1]) << 8));
  PutLe(s, 20, goodChecksum ? sum : sum ^ 1, 2);
  PutLe(s, 22, 0x00090001, 4);
  PutLe(s, 26, 0x300, 2);
  PutLe(s, 28, 1000, 4);
  PutLe(s, 38, 0, 2);
  s.resize(2022, '\x01');
  return s;
}

TEST(MediaRules, MetafilesAndMeshes) {
  EXPECT_FALSE(Carve("FileWMFAnalyser", Placeable(false)).matched);
  const Carved good = Carve("FileWMFAnalyser", Placeable(true));
  EXPECT_TRUE(good.matched);
  EXPECT_EQ(good.size, 2022u);
  std::string plain;
  PutLe(plain, 0, 0x00090001, 4);
  PutLe(plain, 6, 0xFFFFFFFF, 4);
  EXPECT_EQ(Carve("FileWMFAnalyser", plain).size, Limit());  // 8 GiB of words: the limit
  PutLe(plain, 16, 1, 2);
  EXPECT_FALSE(Carve("FileWMFAnalyser", plain).matched);

  std::string mesh;
  PutLe(mesh, 0, 0x4D4D, 2);
  PutLe(mesh, 2, 5000, 4);
  PutLe(mesh, 16, 0x3D3D, 2);
  PutLe(mesh, 18, 4990, 4);
  EXPECT_EQ(Carve("File3DSAnalyser", mesh).size, 5000u);
  PutLe(mesh, 18, 5001, 4);
  EXPECT_FALSE(Carve("File3DSAnalyser", mesh).matched);
  PutLe(mesh, 2, 0xFFFFFFFF, 4);
  EXPECT_EQ(Carve("File3DSAnalyser", mesh).size, Limit());
}

std::string Font(uint16_t tables, uint16_t known, uint32_t length) {
  std::string s;
  PutBe(s, 0, 0x00010000, 4);
  PutBe(s, 4, tables, 2);
  const char* tags[] = {"cmap", "glyf", "head", "hhea", "hmtx", "loca", "maxp", "name", "post", "OS/2", "cvt ", "prep"};
  for (uint16_t i = 0; i < tables; ++i) {
    const size_t at = 12 + 16 * i;
    s.resize(at + 16, '\0');
    s.replace(at, 4, i < known ? tags[i % 12] : "zzzz");
    PutBe(s, at + 12, length, 4);
  }
  return s;
}

TEST(MediaRules, FontDirectories) {
  struct Case {
    uint16_t tables, known;
    uint32_t length;
    bool match;
    uint64_t size;
  } cases[] = {
      {12, 5, 10, false, 0},
      {12, 6, 10, true, 12 + 16 * 12 + 12 * 12},
      {0, 0, 10, false, 0},
      {32, 32, 10, false, 0},
      {31, 31, 0xFFFFFFFF, true, 0},  // 31 x 4 GiB: the limit, not a wrapped sum
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tables) + " tables, " + std::to_string(c.known) + " known");
    const Carved got = Carve("FileTTFAnalyser", Font(c.tables, c.known, c.length));
    EXPECT_EQ(got.matched, c.match);
    if (c.match) {
      EXPECT_EQ(got.size, c.size != 0 ? c.size : Limit());
    }
  }
}

// ---- AutoCAD ----

std::string R2000(uint32_t records) {
  std::string s(0x9000, '\x33');
  s.replace(0, 8, std::string("AC1015\0\0", 8));
  PutLe(s, 13, 0x400, 4);
  PutLe(s, 21, records, 4);
  for (uint32_t i = 0; i < records; ++i) {
    s[25 + 9 * i] = static_cast<char>(i);
    PutLe(s, 25 + 9 * i + 1, i == 1 ? 0x8000 : 0x100 + i, 4);
    PutLe(s, 25 + 9 * i + 5, i == 1 ? 0x1000 : 0x10, 4);
  }
  const uint8_t sentinel[16] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28, 0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};
  s.replace(0x400, 16, reinterpret_cast<const char*>(sentinel), 16);
  return s;
}

const uint8_t kR2004Magic[16] = {0x68, 0x40, 0xF8, 0xF7, 0x92, 0x2A, 0xB5, 0xEF, 0x18, 0xDD, 0x0B, 0xF1, 0xF1, 0xBB, 0xE9, 0xEB};

TEST(MediaRules, AutoCadLengths) {
  EXPECT_EQ(Carve("FileDWGAnalyser", R2000(6)).size, 0x9000u);
  EXPECT_EQ(Carve("FileDWGAnalyser", R2000(100)).size, 0x9000u);  // locators beyond the first sector
  const Carved tooMany = Carve("FileDWGAnalyser", R2000(101));
  EXPECT_TRUE(tooMany.matched);
  EXPECT_EQ(tooMany.size, 0u);
  std::string self = R2000(6);
  PutLe(self, 13, 13, 4);  // the seeker points at itself: no sentinel there
  EXPECT_EQ(Carve("FileDWGAnalyser", self).size, 0u);
  std::string huge = R2000(6);
  PutLe(huge, 25 + 9 + 1, 0xFFFFFF00, 4);
  PutLe(huge, 25 + 9 + 5, 0xFFFFFF00, 4);
  EXPECT_EQ(Carve("FileDWGAnalyser", huge).size, Limit());  // seeker + size in 64 bits, capped

  const Carved old = Carve("FileDWGAnalyser", std::string("AC1009\0\0", 8) + std::string(600, 'x'));
  EXPECT_TRUE(old.matched);
  EXPECT_EQ(old.type, 22u);
  EXPECT_EQ(old.size, 0u);

  ScopedSizeLimit lower(2000000);  // bound 200,000
  std::string r2004(300000, '\x44');
  r2004.replace(0, 8, std::string("AC1018\0\0", 8));
  r2004.replace(128, 16, reinterpret_cast<const char*>(kR2004Magic), 16);
  std::string copy = r2004;
  copy.replace(100000, 16, reinterpret_cast<const char*>(kR2004Magic), 16);
  EXPECT_EQ(Carve("FileDWGAnalyser", copy).size, 100108u);
  EXPECT_EQ(Carve("FileDWGAnalyser", r2004).size, 200001u);
  EXPECT_EQ(Carve("FileDWGAnalyser", r2004.substr(0, 150000), 512, 0).size, 150016u);  // device end
  ScopedSizeLimit higher(20000000);  // bound 2,000,000
  for (uint32_t ss : {512u, 4096u}) {
    // The copy starting in a block's last bytes is found whole.
    std::string edge = r2004;
    edge.resize(600000, '\x44');
    const size_t at = 128 * ss - 5;
    edge.replace(at, 16, reinterpret_cast<const char*>(kR2004Magic), 16);
    EXPECT_EQ(Carve("FileDWGAnalyser", edge, ss).size, at + 108) << ss;
  }
  std::string r2007 = r2004;
  r2007.replace(0, 8, std::string("AC1021\0\0", 8));
  r2007.replace(128, 16, "0123456789abcdef");
  r2007.replace(70000, 16, "0123456789abcdef");
  EXPECT_EQ(Carve("FileDWGAnalyser", r2007).size, 71024u);
}

// ---- RIFF, ASF, AU, SWF, 3GP ----

std::string Riff(const char* form, const char* chunk, uint32_t length = 1000) {
  std::string s = "RIFF";
  PutLe(s, 4, length, 4);
  s += form;
  s += chunk;
  s.resize(64, '\0');
  return s;
}

TEST(MediaRules, RiffForms) {
  struct Case {
    std::string head;
    uint32_t type;
  } cases[] = {
      {Riff("WAVE", "fmt "), 63}, {Riff("wave", "FMT "), 63}, {Riff("WAVE", "LIST"), 55}, {Riff("AVI ", "LIST"), 8},
      {Riff("ACON", "LIST"), 4},  {Riff("ACON", "anih"), 4},  {Riff("CARC", "vrsn"), 13}, {Riff("CSL2", "vrsn"), 17},
      {Riff("CDR7", "vrsn"), 11}, {Riff("CDR8", "vrsn"), 11}, {Riff("cdr8", "vrsn"), 11}, {Riff("CDR9", "vrsn"), 11},
      {Riff("CDRA", "vrsn"), 11}, {Riff("CDRB", "vrsn"), 11}, {Riff("CDRC", "vrsn"), 11}, {Riff("CDRD", "vrsn"), 55},
      {Riff("RMID", "data"), 55},
  };
  for (const Case& c : cases) {
    const Carved got = Carve("FileRIFFAnalyser", c.head);
    EXPECT_EQ(got.type, c.type) << c.head.substr(8, 8);
    EXPECT_EQ(got.size, 1008u);
  }
  std::string cmx = Riff("CMX1", "xxxx");
  cmx.replace(20, 24, "{Corel Binary Meta File}");
  EXPECT_EQ(Carve("FileRIFFAnalyser", cmx).type, 14u);
  // Summed in 64 bits: neither wraps to a few bytes.
  EXPECT_EQ(Carve("FileRIFFAnalyser", Riff("WAVE", "fmt ", 0xFFFFFFFF)).size, Limit());
  EXPECT_EQ(Carve("FileRIFFAnalyser", Riff("WAVE", "fmt ", 0xFFFFFFF8)).size, Limit());
}

const uint8_t kAsfHeader[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kAsfData[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const uint8_t kAsfIndex[16] = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11, 0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};

std::string Asf(uint64_t header, uint64_t data, uint64_t index, size_t lead = 0) {
  std::string s(lead, '\0');
  auto object = [&](const uint8_t* guid, uint64_t size, size_t at) {
    if (s.size() < at + 24) s.resize(at + 24, '\0');
    s.replace(at, 16, reinterpret_cast<const char*>(guid), 16);
    PutLe(s, at + 16, size, 8);
  };
  object(kAsfHeader, header, lead);
  if (header < 2000000) object(kAsfData, data, lead + header);
  if (index != 0 && header + data < 2000000) object(kAsfIndex, index, lead + header + data);
  const uint64_t end = lead + std::min<uint64_t>(header + data + index, 2000000);
  if (s.size() < end) s.resize(end, '\x20');
  return s;
}

TEST(MediaRules, AsfObjects) {
  for (uint32_t ss : {512u, 4096u}) {
    SCOPED_TRACE(ss);
    EXPECT_EQ(Carve("FileASFAnalyser", Asf(5000, 1000000, 2000), ss).size, 1007000u);
    EXPECT_EQ(Carve("FileASFAnalyser", Asf(5000, 1000000, 0), ss).size, 1005000u);
    // The index would lie past the device end (the data object ends on its last sector): the
    // file ends at the data object.
    EXPECT_EQ(Carve("FileASFAnalyser", Asf(4096, 1003520, 0).substr(0, 1007616), ss, 0).size, 1007616u);
    // A header object whose GUID and size straddle a sector end (the data object starts 10
    // bytes before it).
    const uint64_t header = ss - 10;
    EXPECT_EQ(Carve("FileASFAnalyser", Asf(header, 3000, 500), ss).size, header + 3500);
  }
  // Hostile object sizes end in bounded time, within ten times the limit.
  for (uint64_t size : {uint64_t{0}, uint64_t{1} << 63, ~uint64_t{0}}) {
    const Carved got = Carve("FileASFAnalyser", Asf(5000, size, 0));
    EXPECT_LE(got.size, Limit() * 10) << size;
    if (size == 0) {
      EXPECT_EQ(got.size, 5000u);
    }
  }
  EXPECT_EQ(Carve("FileASFAnalyser", Asf(0, 0, 0)).size, 0u);
}

// A data object that says it holds no packet (written to a pipe): its packets are counted when
// the file properties give one packet size, as long as each begins like a packet.
std::string UnsizedAsf(uint32_t minPacket, uint32_t maxPacket, int packets, bool withProperties = true) {
  static const uint8_t kProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                          0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
  std::string s(30, '\0');
  s.replace(0, 16, reinterpret_cast<const char*>(kAsfHeader), 16);
  std::string child(104, '\0');
  child.replace(0, 16, reinterpret_cast<const char*>(withProperties ? kProperties : kAsfIndex), 16);
  PutLe(child, 16, 104, 8);
  PutLe(child, 92, minPacket, 4);
  PutLe(child, 96, maxPacket, 4);
  s += child;
  PutLe(s, 16, s.size(), 8);
  PutLe(s, 24, 1, 4);
  std::string data(50, '\0');
  data.replace(0, 16, reinterpret_cast<const char*>(kAsfData), 16);
  PutLe(data, 16, 50, 8);
  s += data;
  for (int i = 0; i < packets; ++i) {
    std::string packet(minPacket, static_cast<char>(0x40 + i));
    packet.replace(0, 3, "\x82\0\0", 3);
    s += packet;
  }
  return s + std::string(5000, '\x11');
}

TEST(MediaRules, AsfPacketsAreCountedWhenTheDataObjectHoldsNone) {
  constexpr uint64_t kObjects = 134 + 50;
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t size;
  };
  const std::vector<Case> cases = {
      {"fixed packets", UnsizedAsf(3200, 3200, 7), kObjects + 7 * 3200},
      {"one packet", UnsizedAsf(100, 100, 1), kObjects + 100},
      {"packets that vary in size", UnsizedAsf(3200, 6400, 7), kObjects},
      {"no file properties", UnsizedAsf(3200, 3200, 7, false), kObjects},
      {"a packet size too small to hold a packet", UnsizedAsf(3, 3, 7), kObjects},
      {"no packet", UnsizedAsf(3200, 3200, 0), kObjects},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t ss : {512u, 4096u}) {
      EXPECT_EQ(Carve("FileASFAnalyser", c.bytes, ss).size, c.size);
    }
  }
  // Followed by its index, the index counts too.
  std::string indexed = UnsizedAsf(1000, 1000, 4);
  indexed.resize(kObjects + 4 * 1000);
  indexed += std::string(reinterpret_cast<const char*>(kAsfIndex), 16) + std::string(8, '\0');
  PutLe(indexed, kObjects + 4000 + 16, 98, 8);
  indexed.resize(indexed.size() + 98 - 24 + 300, '\x11');
  EXPECT_EQ(Carve("FileASFAnalyser", indexed).size, kObjects + 4000 + 98);
}

TEST(MediaRules, HeaderSizedSoundsAndMovies) {
  std::string au = ".snd";
  PutBe(au, 4, 24, 4);
  PutBe(au, 8, 8000, 4);
  EXPECT_EQ(Carve("FileAUAnalyser", au).size, 8024u);
  PutBe(au, 8, 0xFFFFFFFE, 4);
  EXPECT_EQ(Carve("FileAUAnalyser", au).size, Limit());
  PutBe(au, 8, 0xFFFFFFFF, 4);
  EXPECT_FALSE(Carve("FileAUAnalyser", au).matched);
  PutBe(au, 8, 100, 4);
  PutBe(au, 4, 23, 4);
  EXPECT_FALSE(Carve("FileAUAnalyser", au).matched);

  std::string swf = "FWS";
  swf += '\x0A';
  PutLe(swf, 4, 104857599, 4);
  EXPECT_EQ(Carve("FileSWFAnalyser", swf).type, 58u);
  PutLe(swf, 4, 104857600, 4);
  EXPECT_EQ(Carve("FileSWFAnalyser", swf).type, 74u);
  swf[0] = 'C';
  EXPECT_EQ(Carve("FileSWFAnalyser", swf).type, 74u);
  swf[0] = 'Z';
  EXPECT_FALSE(Carve("FileSWFAnalyser", swf).matched);

  for (const char* brand : {"3gp4", "3g2a", "3gp5", "mmp4", "3GP4", "MMP4"}) {
    std::string f = Be32Bytes(24) + "ftyp" + brand + std::string(12, '\0') + Be32Bytes(1000) + "mdat";
    f.resize(1024, '\0');
    EXPECT_EQ(Carve("File3GPAnalyser", f).size, 1024u) << brand;
    // The movie analyser leaves all but "3gp5" to 3GP; that one comes first in the list.
    EXPECT_EQ(Carve("FileMOVAnalyser", f).matched, std::string(brand) == "3gp5") << brand;
    EXPECT_FALSE(Carve("FileMP4Analyser", f).matched) << brand;
  }
  std::string r6 = Be32Bytes(24) + "ftyp3gp6" + std::string(12, '\0');
  EXPECT_FALSE(Carve("File3GPAnalyser", r6).matched);
  EXPECT_TRUE(Carve("FileMOVAnalyser", r6).matched);
}

// ---- MOV and MIDI ----

std::string Atom(uint32_t size, const char* type) { return Be32Bytes(size) + type; }

TEST(MediaRules, MovieAtomsAndMidiTracks) {
  std::string mov = Atom(20, "ftyp") + "qt  " + std::string(8, '\0') + Atom(8, "wide") + Atom(1000000, "mdat");
  mov.resize(20 + 8 + 1000000, '\x01');
  mov += Atom(5000, "moov");
  mov.resize(1005028, '\x02');
  EXPECT_EQ(Carve("FileMOVAnalyser", mov).size, 1005028u);
  // The 64-bit form of "mdat" (size field 1, the size in the next 8 bytes) is followed.
  std::string large = Atom(20, "ftyp") + "qt  " + std::string(8, '\0') + Atom(1, "mdat");
  PutBe(large, 28, 1000008, 8);
  large.resize(20 + 1000008, '\x01');
  large += Atom(5000, "moov");
  large.resize(1005028, '\x02');
  EXPECT_EQ(Carve("FileMOVAnalyser", large).size, 1005028u);
  std::string tiny = large;
  PutBe(tiny, 28, 15, 8);  // smaller than its own header: the walk stops before it
  EXPECT_EQ(Carve("FileMOVAnalyser", tiny).size, 20u);
  for (const char* brand : {"M4A ", "M4V ", "qt  "}) {
    std::string f = Atom(20, "ftyp") + brand + std::string(8, '\0');
    EXPECT_EQ(Carve("FileMOVAnalyser", f).type, 40u) << brand;
    EXPECT_FALSE(Carve("FileMP4Analyser", f).matched) << brand;
  }

  std::string midi = "MThd" + Be32Bytes(6);
  PutBe(midi, 8, 1, 2);
  PutBe(midi, 10, 2, 2);
  PutBe(midi, 12, 96, 2);
  midi += "MTrk" + Be32Bytes(100) + std::string(100, '\0') + "MTrk" + Be32Bytes(200) + std::string(200, '\0');
  EXPECT_EQ(Carve("FileMIDAnalyser", midi).size, 330u);
  EXPECT_EQ(Carve("FileMIDAnalyser", midi + "mtrk" + Be32Bytes(50) + std::string(50, '\0')).size, 388u);
  std::string big = midi + "MTrk" + Be32Bytes(0xFFFFFFFF);
  EXPECT_EQ(Carve("FileMIDAnalyser", big).size, Limit());
  PutBe(midi, 8, 3, 2);
  EXPECT_FALSE(Carve("FileMIDAnalyser", midi).matched);
}

// Walks of 8-byte steps end by the limit, the device end or a foreign atom, in bounded reads.
TEST(MediaRules, EightByteStepsEndWithinTheirBounds) {
  ScopedSizeLimit lower(100000);
  std::string mov = Atom(20, "ftyp") + "qt  " + std::string(8, '\0');
  std::string midi = "MThd" + Be32Bytes(6) + std::string("\0\0\0\1\0\x60", 6);
  while (mov.size() < 3000000) mov += Atom(8, "free");
  while (midi.size() < 300000) midi += "MTrk" + Be32Bytes(0);
  const uint64_t reads = CRawBlockReader::DeviceReads();
  EXPECT_EQ(Carve("FileMOVAnalyser", mov).size, 1000000u);  // ten times the limit
  EXPECT_EQ(Carve("FileMIDAnalyser", midi).size, 100000u);  // cut to the limit
  EXPECT_LT(CRawBlockReader::DeviceReads() - reads, 100u);
}

// ---- MP3 ----

TEST(MediaRules, MpegFrameHeaders) {
  struct Case {
    uint8_t b[4];
    bool valid;
    uint32_t length;
  } cases[] = {
      {{0xFF, 0xFB, 0x90, 0x00}, true, 417},  // MPEG-1 Layer III 128 kbit/s 44.1 kHz
      {{0xFF, 0xFB, 0x92, 0x00}, true, 418},  // padded
      {{0xFF, 0xF3, 0x80, 0x00}, true, 208},  // MPEG-2 Layer III 64 kbit/s 22.05 kHz
      {{0xFF, 0xFF, 0xC4, 0x00}, true, 384},  // Layer I 384 kbit/s 48 kHz
      {{0xFF, 0xFD, 0x10, 0x00}, false, 0},   // Layer II 32 kbit/s stereo
      {{0xFF, 0xFD, 0x10, 0xC0}, true, 0},    // ... single channel
      {{0xFF, 0xFD, 0xB0, 0xC0}, false, 0},   // Layer II 256 kbit/s single channel
      {{0xFF, 0xEB, 0x90, 0x00}, false, 0},   // reserved version
      {{0xFF, 0xF9, 0x90, 0x00}, false, 0},   // layer bits 00
      {{0xFF, 0xFB, 0x00, 0x00}, false, 0},   // free format
      {{0xFF, 0xFB, 0xF0, 0x00}, false, 0},   // bitrate index 15
      {{0xFF, 0xFB, 0x9C, 0x00}, false, 0},   // sample-rate index 3
      {{0xFF, 0xFB, 0x90, 0x02}, false, 0},   // emphasis 2
  };
  for (const Case& c : cases) {
    CMpegAudioFrameHeader h;
    EXPECT_EQ(h.Parse(c.b) != 0, c.valid) << std::hex << int(c.b[1]) << int(c.b[2]) << int(c.b[3]);
    if (c.valid && c.length != 0) {
      EXPECT_EQ(h.GetFrameLength(), c.length);
    }
  }
  uint32_t size = 0;
  const uint8_t tag[4] = {0, 0, 2, 1};
  EXPECT_TRUE(nvk::raw::mp3::ReadSynchsafeSize(tag, &size));
  EXPECT_EQ(size, 257u);
  const uint8_t bad[4] = {0, 0x80, 0, 0};
  EXPECT_FALSE(nvk::raw::mp3::ReadSynchsafeSize(bad, &size));
}

std::string Utf16Title(const std::u16string& text, bool littleMark = true) {
  std::string d = "\x01";
  d += littleMark ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t c : text) {
    d += static_cast<char>(littleMark ? c & 0xFF : c >> 8);
    d += static_cast<char>(littleMark ? c >> 8 : c & 0xFF);
  }
  return d;
}

TEST(MediaRules, Mp3LengthsAndTexts) {
  // Tag of 257 bytes: the audio starts at 267.
  const std::string tag = Id3Tag(Id3Frame("TIT2", std::string("\0Song", 5)) + Id3Frame("TYER", std::string("\0" "1987", 5)), 257);
  ASSERT_EQ(tag.size(), 267u);
  const std::string song = tag + Mp3Frames(20);
  Carved c = Carve("FileMP3Analyser", song);
  EXPECT_EQ(c.size, song.size());
  EXPECT_EQ(c.prefix, "Song");
  EXPECT_EQ(c.text, "1987");
  EXPECT_FALSE(Carve("FileMP3Analyser", tag + std::string(100000, '\0')).size != 0);  // no frame

  // ID3v1 ending on a sector boundary with garbage after it: kept; right after the last frame:
  // kept whatever follows; after a gap and not on a boundary: the file ends before it; zeros to
  // the sector end: kept. Its title only without "TIT2".
  const std::string untitled = Id3Tag(Id3Frame("TYER", std::string("\0" "2000", 5)));
  std::string body = untitled + Mp3Frames(10);
  body.resize(body.size() + (512 - (body.size() + 128) % 512) % 512, '\0');
  std::string onBoundary = body + Id3v1("From v1", "1990") + std::string(2000, '\x77');
  c = Carve("FileMP3Analyser", onBoundary);
  EXPECT_EQ(c.size, body.size() + 128);
  EXPECT_EQ(c.prefix, "From v1");
  EXPECT_EQ(c.text, "2000");
  const std::string frames = untitled + Mp3Frames(10);
  c = Carve("FileMP3Analyser", frames + Id3v1("From v1", "1990") + std::string(2000, '\x77'));
  EXPECT_EQ(c.size, frames.size() + 128);
  EXPECT_EQ(c.prefix, "From v1");
  c = Carve("FileMP3Analyser", frames + "\x77\x77" + Id3v1("From v1", "1990") + std::string(2000, '\x77'));
  EXPECT_EQ(c.size, frames.size());
  c = Carve("FileMP3Analyser", frames + Id3v1("From v1", "1990"));
  EXPECT_EQ(c.size, frames.size() + 128);
  EXPECT_EQ(c.prefix, "From v1");
  c = Carve("FileMP3Analyser", tag + Mp3Frames(10) + Id3v1("Other", "1990"));
  EXPECT_EQ(c.prefix, "Song");

  // Two tagged songs back to back, the second at a sector boundary.
  std::string first = tag + Mp3Frames(5);
  first.resize((first.size() + 511) / 512 * 512, '\0');
  c = Carve("FileMP3Analyser", first + Id3Tag(Id3Frame("TIT2", std::string("\0Two", 4))) + Mp3Frames(5));
  EXPECT_EQ(c.size, tag.size() + 5 * 417);

  // UTF-16 titles: the little-endian mark converts, the big-endian one leaves the title empty.
  c = Carve("FileMP3Analyser", Id3Tag(Id3Frame("TIT2", Utf16Title(u"Caf\u00e9 \u266B"))) + Mp3Frames(3));
  EXPECT_EQ(c.prefix, "Caf\xC3\xA9 \xE2\x99\xAB");
  c = Carve("FileMP3Analyser", Id3Tag(Id3Frame("TIT2", Utf16Title(u"Big", false))) + Mp3Frames(3));
  EXPECT_EQ(c.prefix, "");
  // Latin-1 and long titles.
  c = Carve("FileMP3Analyser", Id3Tag(Id3Frame("TIT2", std::string("\0Caf\xE9", 5))) + Mp3Frames(3));
  EXPECT_EQ(c.prefix, "Caf\xC3\xA9");
  c = Carve("FileMP3Analyser", Id3Tag(Id3Frame("TIT2", std::string(1, '\0') + std::string(300, 'x'))) + Mp3Frames(3));
  EXPECT_EQ(c.prefix, std::string(259, 'x'));
  c = Carve("FileMP3Analyser", Id3Tag(Id3Frame("TIT2", std::string(1, '\3') + std::string(300, 'y'))) + Mp3Frames(3));
  EXPECT_EQ(c.prefix, std::string(259, 'y'));
}

// After bytes that are no frame, a frame-like header counts only when it keeps the stream's
// version, layer and rate and the next frame (or an ID3v1 tag) follows it: other files' data
// holds such headers every few kilobytes and must not carry the song on.
TEST(MediaRules, Mp3FramesAfterGarbageMustContinueTheStream) {
  const std::string tag = Id3Tag(Id3Frame("TIT2", std::string("\0Gap", 4)));
  const std::string song = tag + Mp3Frames(8);
  const std::string lone = Mp3Frames(1).substr(0, 4);  // a header with no frame after it
  std::string mpeg2(4, '\0');                           // MPEG-2 Layer III, 64 kbit/s, 22,050 Hz: 208 bytes
  mpeg2[0] = '\xFF';
  mpeg2[1] = '\xF3';
  mpeg2[2] = '\x80';
  std::string otherStream;
  for (int i = 0; i < 6; ++i) otherStream += mpeg2 + std::string(204, '\x33');
  const std::string garbage(3000, '\x5A');
  struct Case {
    const char* name;
    std::string tail;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"a lone header in the garbage", garbage + lone + garbage, song.size()},
      {"lone headers at every step", garbage + lone + "\x01" + lone + "\x02" + lone + garbage, song.size()},
      {"frames of another stream", garbage + otherStream + garbage, song.size()},
      {"the stream resumes", garbage + Mp3Frames(5), song.size() + garbage.size() + 5 * 417},
      {"a last frame and its ID3v1 tag", garbage + Mp3Frames(1) + Id3v1("T", "2020"), song.size() + garbage.size() + 417 + 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = song + c.tail;
    const Carved got = Carve("FileMP3Analyser", bytes);
    EXPECT_EQ(got.size, c.size);
  }
}

// Tags that lie about their sizes are read within the tag, the bytes held and what a title uses.
TEST(MediaRules, HostileTagsEndInBoundedTime) {
  // A "TIT2" of size 0xFFFFFFFF at the end of a small tag.
  std::string frame = "TIT2" + Be32Bytes(0xFFFFFFFF) + std::string(2, '\0') + std::string("\0Liar", 5);
  std::string tag = Id3Tag(frame);
  Carved c = Carve("FileMP3Analyser", tag + Mp3Frames(4));
  EXPECT_EQ(c.prefix, "Liar");
  EXPECT_EQ(c.size, tag.size() + 4 * 417);
  // A tag that claims 0x0FFFFFFF bytes, on a small device: no frame follows it.
  std::string huge = "ID3\x03\x00\x00\x7F\x7F\x7F\x7F" + Id3Frame("TIT2", std::string("\0X", 2));
  EXPECT_EQ(Carve("FileMP3Analyser", huge + Mp3Frames(3)).size, 0u);
  // An odd-length UTF-16 title: its last half unit is dropped; cut by the device end, the
  // title is read only as far as the bytes held.
  for (uint32_t ss : {512u, 4096u}) {
    const std::string t = Id3Tag(Id3Frame("TIT2", Utf16Title(u"Odd title") + "A"));
    c = Carve("FileMP3Analyser", t + Mp3Frames(2), ss, 0);
    EXPECT_EQ(c.prefix, "Odd title");
    c = Carve("FileMP3Analyser", t.substr(0, t.size() - 5), ss, 0);
    EXPECT_EQ(c.size, 0u);
  }
  // A chain of the smallest frames (MPEG-2.5 Layer III, 8 kbit/s, 12 kHz: 48 bytes) ends at ten
  // times a lowered limit.
  ScopedSizeLimit lower(20000);
  std::string small(48, '\0');
  small[0] = '\xFF';
  small[1] = '\xE3';
  small[2] = '\x14';
  small[3] = '\xC0';
  CMpegAudioFrameHeader h;
  ASSERT_TRUE(h.Parse(reinterpret_cast<const uint8_t*>(small.data())));
  ASSERT_EQ(h.GetFrameLength(), 48u);
  std::string chain = Id3Tag("");
  while (chain.size() < 300000) chain += small;
  c = Carve("FileMP3Analyser", chain);
  EXPECT_GE(c.size, 200000u);
  EXPECT_LE(c.size, 200000u);
}

// ---- gzip, LHA, web pages, DXF, FreeHand ----

TEST(MediaRules, GzipEnds) {
  const std::string text = PackedText(40000);
  std::string gz;
  {
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    gz.resize(deflateBound(&z, text.size()) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(gz.data());
    z.avail_out = static_cast<uInt>(gz.size());
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    gz.resize(z.total_out);
    deflateEnd(&z);
  }
  const Carved whole = Carve("FileGZAnalyser", gz);
  EXPECT_EQ(whole.size, gz.size());
  EXPECT_FALSE(whole.unconfirmed);
  EXPECT_EQ(Carve("FileGZAnalyser", gz + gz + gz).size, 3 * gz.size());
  // Cut inside the stream by the device end: carved as far as it inflated, and unconfirmed;
  // never the size limit.
  const Carved cut = Carve("FileGZAnalyser", gz.substr(0, gz.size() / 2), 512, 0);
  EXPECT_GE(cut.size, gz.size() / 2 - 512);
  EXPECT_LE(cut.size, (gz.size() / 2 + 511) / 512 * 512);  // at most the device's last sector
  EXPECT_TRUE(cut.unconfirmed);
  // A bad trailer fails zlib's check: the member inflated to its trailer, unconfirmed.
  std::string bad = gz;
  bad[bad.size() - 6] ^= 1;
  const Carved badTrailer = Carve("FileGZAnalyser", bad);
  EXPECT_LE(badTrailer.size, gz.size());
  EXPECT_GE(badTrailer.size, gz.size() - 8);
  EXPECT_TRUE(badTrailer.unconfirmed);
  // A damaged second member ends the file after the first.
  std::string second = gz;
  second[20] ^= 0x55;
  second[21] ^= 0x55;
  const Carved firstOnly = Carve("FileGZAnalyser", gz + second);
  EXPECT_EQ(firstOnly.size, gz.size());
  EXPECT_FALSE(firstOnly.unconfirmed);
  // A member that fails within its first few KiB is no file at all.
  const Carved early = Carve("FileGZAnalyser", gz.substr(0, 3000), 512, 0);
  EXPECT_TRUE(early.matched);
  EXPECT_EQ(early.size, 0u);
  // Reserved flag bits set: no gzip member at all, so nothing is carved.
  for (const uint8_t reserved : {0x20, 0x40, 0x80, 0xE9}) {
    std::string flagged = gz;
    flagged[3] = static_cast<char>(reserved);
    EXPECT_FALSE(Carve("FileGZAnalyser", flagged).matched) << int{reserved};
  }
  std::string named = gz;
  named[3] = 0x08;  // FNAME alone is a flag every gzip writer may set
  EXPECT_TRUE(Carve("FileGZAnalyser", named).matched);
}

TEST(MediaRules, DeflateBombStopsAtItsOutputBound) {
  ScopedSizeLimit lower(1000000);  // at most 10 MB inflated
  const std::string zeros(64 * 1024 * 1024, '\0');
  uLongf length = compressBound(zeros.size());
  std::string packed(length, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &length, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size(), 9), Z_OK);
  packed.resize(length);
  // As a gzip member: header, the raw deflate stream inside the zlib one, a trailer.
  std::string gz("\x1F\x8B\x08\0\0\0\0\0\0\x03", 10);
  gz += packed.substr(2, packed.size() - 6);
  gz += std::string(8, '\0');
  // Inflation ends where the output bound is reached, a few KiB in: carved that far, unconfirmed.
  const Carved bomb = Carve("FileGZAnalyser", gz);
  EXPECT_LT(bomb.size, gz.size());
  EXPECT_GE(bomb.size, FileGZAnalyser::kLeastPartialBytes);
  EXPECT_TRUE(bomb.unconfirmed);
}

std::string LzhMember(int level, uint32_t headerSize, uint32_t compressed, const char* method = "-lh5-") {
  std::string h;
  if (level == 2) {
    PutLe(h, 0, headerSize, 2);
  } else {
    h += static_cast<char>(headerSize);
    h += '\0';
  }
  h += method;
  PutLe(h, 7, compressed, 4);
  PutLe(h, 11, compressed * 2, 4);
  h.resize(level == 2 ? headerSize : headerSize + 2, '\x20');
  h[20] = static_cast<char>(level);
  return h + std::string(compressed, '\x5A');
}

TEST(MediaRules, LhaMemberWalk) {
  std::string two = LzhMember(0, 30, 1000) + LzhMember(0, 32, 2000) + std::string(1, '\0');
  EXPECT_EQ(Carve("FileLZHAnalyser", two).size, 3066u);
  std::string level2 = LzhMember(2, 40, 500) + LzhMember(2, 44, 700, "-lh0-") + LzhMember(2, 40, 100) + std::string(1, '\0');
  EXPECT_EQ(Carve("FileLZHAnalyser", level2).size, level2.size() - 1);
  std::string other = LzhMember(1, 30, 100) + LzhMember(1, 30, 100, "-lh6-");
  EXPECT_EQ(Carve("FileLZHAnalyser", other).size, 132u);
  // A level-0 header of size 0 with nothing packed steps 2 bytes, onto no header; a level-2
  // one would not step at all and is refused.
  std::string zero("\0\0-lh0-", 7);
  zero.resize(64, '\0');
  EXPECT_EQ(Carve("FileLZHAnalyser", zero).size, 2u);
  std::string zero2 = zero;
  zero2[20] = 2;
  EXPECT_EQ(Carve("FileLZHAnalyser", zero2).size, 0u);
  // Members of 21 bytes end at a lowered limit.
  ScopedSizeLimit lower(50000);
  std::string steps;
  while (steps.size() < 200000) steps += LzhMember(0, 19, 0);
  EXPECT_EQ(Carve("FileLZHAnalyser", steps).size, 50000u);
}

TEST(MediaRules, WebPagesDrawingsAndFreeHand) {
  struct Case {
    std::string head;
    bool match;
  } pages[] = {
      {"<HTML><body>", true},
      {"<html>", true},
      {"<!DOCTYPE HTML PUBLIC>", true},
      {"<!doctype html>", true},
      {"<!-- x -->" + std::string(190, ' ') + "<hTmL>", true},
      {"<!--" + std::string(500, ' ') + "<html>", true},   // at 504
      {"<!--" + std::string(501, ' ') + "<html>", false},  // at 505
      {"<head><html>", false},
      {"\xEF\xBB\xBF<html>", false},
  };
  for (const Case& p : pages) {
    EXPECT_EQ(Carve("FileHTMAnalyser", p.head + " text </html> after").matched, p.match) << p.head.substr(0, 20);
  }
  const std::string page = "<html><p>x</p></HtMl>";
  EXPECT_EQ(Carve("FileHTMAnalyser", page + std::string(600, 'z')).size, page.size());
  EXPECT_EQ(Carve("FileHTMAnalyser", "<html>" + std::string(0x110000, 'z')).size, 0x100001u);

  const std::string dxf = "  0\r\nSECTION\r\n  2\r\nHEADER\r\n  0\r\nENDSEC\r\n  0\r\neof\r\n";
  EXPECT_EQ(Carve("FileDXFAnalyser", dxf + "junk").size, dxf.size());
  EXPECT_FALSE(Carve("FileDXFAnalyser", "0\r\nSECTION\r\n2\r\nHEADER\r\n").matched);

  std::string fh("\x1C\x01\x00\x00\x02\x00\x04\x1C\x01\x14\x00\x02\x00\x14\x1C\x01", 16);
  fh += std::string(18, 'q') + "11" + std::string(100, 'q') + "DECODE" + std::string("\0\xFF\xFF\xFF\xFF", 5);
  EXPECT_EQ(Carve("FileFH11Analyser", fh + "tail").size, fh.size());
  fh[35] = '0';
  EXPECT_FALSE(Carve("FileFH11Analyser", fh).matched);
}

}  // namespace media_rules_test

namespace media_names_test {

// Titles from disk pass the carver's one prefix cleaning: one name part, never a path, an escape
// sequence or a hidden or blank name.
TEST(MediaNames, HostileTitlesBecomeOneCleanNamePart) {
  std::string surrogate = "\x01\xFF\xFE";
  for (char16_t c : std::u16string(u"ab") + char16_t(0xD800) + u"cd") {
    surrogate += static_cast<char>(c & 0xFF);
    surrogate += static_cast<char>(c >> 8);
  }
  struct Case {
    std::string frame;
    std::string want;  // "*": only the properties below
  } cases[] = {
      {std::string("\0../../x", 8), "*"},
      {std::string("\0a/b", 4), "a_b"},
      {std::string("\0back\\slash", 11), "back_slash"},
      {std::string("\0ctl\x01\x1B[31mred", 13), "ctl__[31mred"},
      {std::string("\0...", 4), ""},
      {std::string("\0 . . ", 6), ""},
      {std::string(1, '\0') + std::string(300, 'L'), "*"},
      {std::string("\0Caf\xE9", 5), "Caf\xC3\xA9"},
      {surrogate, "ab\xEF\xBF\xBD" "cd"},
      {std::string("\x03over\xC0\xAFlong", 11), ""},
  };
  for (const Case& c : cases) {
    std::string title;
    nvk::raw::mp3::DecodeId3TextFrame(reinterpret_cast<const uint8_t*>(c.frame.data()), c.frame.size(), &title);
    EXPECT_LE(title.size(), 259u);
    const std::string name = nvk::raw::CleanNamePrefix(title, std::strlen("000.MP3"));
    SCOPED_TRACE(name);
    if (c.want != "*") {
      EXPECT_EQ(name, c.want);
    }
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\\'), std::string::npos);
    for (unsigned char ch : name) EXPECT_GE(ch, 0x20);
    EXPECT_TRUE(nvk::utf::IsValidUtf8(name));
    EXPECT_LE(name.size() + 7, 254u);
    if (!name.empty()) {
      EXPECT_NE(name.front(), '.');
      EXPECT_NE(name.front(), ' ');
      EXPECT_NE(name, "..");
    }
  }
}

}  // namespace media_names_test
