// The three codecs against the real tools in both directions, the calling protocol with small
// output areas, reuse of one decompressor, and damaged streams.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/codec/Compressor.h"
#include "tests/fixtures/Tool.h"
#include "tests/platform/codec/CodecTesting.h"

using namespace nvk::test;
using namespace nvk::test::codec;

namespace {

const char* const kPyInflate =
    "import sys, zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))";
const char* const kPyDeflate =
    "import sys, zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), 6))";

// The LZMA-alone header of the tools carries an 8-byte size after the 5 property bytes; ours has
// none. All ones means "unknown, ends with the end marker".
std::string AddLzmaSizeField(const std::string& ours) {
  if (ours.size() < 5) return ours;
  return ours.substr(0, 5) + std::string(8, '\xFF') + ours.substr(5);
}
std::string DropLzmaSizeField(const std::string& theirs) {
  if (theirs.size() < 13) return theirs;
  return theirs.substr(0, 5) + theirs.substr(13);
}

std::string ToolDecompress(int32_t id, const std::string& stream) {
  ToolOptions opt;
  opt.input = stream;
  switch (id) {
    case COMPRESSOR_BZIP2: return ToolOutput({"bzip2", "-dc"}, opt);
    case COMPRESSOR_ZLIB: return ToolOutput({"python3", "-c", kPyInflate}, opt);
    default: opt.input = AddLzmaSizeField(stream); return ToolOutput({"xz", "--format=lzma", "-dc"}, opt);
  }
}

std::string ToolCompress(int32_t id, const std::string& plain) {
  ToolOptions opt;
  opt.input = plain;
  switch (id) {
    case COMPRESSOR_BZIP2: return ToolOutput({"bzip2", "-c", "-9"}, opt);
    case COMPRESSOR_ZLIB: return ToolOutput({"python3", "-c", kPyDeflate}, opt);
    default: return DropLzmaSizeField(ToolOutput({"xz", "--format=lzma", "-c"}, opt));
  }
}

struct DataCase {
  const char* name;
  std::string data;
  size_t window;  // output area handed to Compress each time
};

std::vector<DataCase> DataCases() {
  return {
      {"empty", "", 1 << 16},
      {"one byte", "x", 1 << 16},
      {"4096 text", WordText(1, 4096), 1 << 16},
      {"4096 text, 7-byte areas", WordText(2, 4096), 7},
      {"1 MiB text", WordText(3, 1 << 20), 1 << 21},
      {"1 MiB text, 4 KiB areas", WordText(4, 1 << 20), 4096},
      {"incompressible 64 KiB", RandomBytes(5, 1 << 16), 1 << 17},
      {"incompressible 64 KiB, 1000-byte areas", RandomBytes(6, 1 << 16), 1000},
      {"zeros 300 KiB", std::string(300 << 10, '\0'), 1 << 16},
  };
}

constexpr int32_t kMethods[] = {COMPRESSOR_BZIP2, COMPRESSOR_ZLIB, COMPRESSOR_LZMA};

}  // namespace

TEST(Compressors, FactoriesAndNames) {
  for (int32_t id : {0, 4, -1, 1000}) {
    EXPECT_EQ(nullptr, CreateCompressor(id)) << id;
    EXPECT_EQ(nullptr, CreateDecompressor(id)) << id;
  }
  const char* const names[] = {"bzip2", "zlib", "lzma"};
  for (int32_t id : kMethods) {
    ICompressor* c = CreateCompressor(id);
    IDecompressor* d = CreateDecompressor(id);
    ASSERT_NE(nullptr, c);
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ(names[id - 1], c->GetName());
    DestroyCompressor(c);
    DestroyDecompressor(d);
  }
  DestroyCompressor(nullptr);
  DestroyDecompressor(nullptr);
}

TEST(Compressors, ErrorTexts) {
  struct Case {
    int32_t id;
    int32_t code;
    const char* text;
  } const cases[] = {
      {1, -1, "sequence error - bad call"}, {1, -2, "parameter error - bad call"},
      {1, -3, "not enough memory"},         {1, -9, "config error"},
      {1, -4, "unknown error"},             {1, 7, "unknown error"},
      {2, -2, "invalid stream - bad call"}, {2, -3, "data error"},
      {2, -4, "not enough memory"},         {2, -5, "buffer error - bad call"},
      {2, -6, "version error"},             {2, -1, "unknown error"},
      {2, 7, "unknown error"},              {3, -1, "bad call"},
      {3, -2, "initialization failed"},     {3, -3, "thread synchronization error"},
      {3, -4, "input/output error"},        {3, -5, "not enough memory"},
      {3, -6, "unknown error"},             {3, 7, "unknown error"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<ICompressor> comp(CreateCompressor(c.id));
    EXPECT_STREQ(c.text, comp->GetErrorText(c.code)) << c.id << " " << c.code;
  }
}

class CodecCrossCheck : public ::testing::TestWithParam<int32_t> {};

// Our output read by the tools, the tools' output read by us, and our own round trip.
TEST_P(CodecCrossCheck, BothWaysWithTheTools) {
  const int32_t id = GetParam();
  {
    for (const DataCase& dc : DataCases()) {
      SCOPED_TRACE(std::string("method ") + std::to_string(id) + ", " + dc.name);
      const CompressResult ours = CompressBlock(id, dc.data, dc.window);
      ASSERT_TRUE(ours.complete) << "last code " << ours.lastCode;
      EXPECT_EQ(dc.data, ToolDecompress(id, ours.bytes));

      const DecompressResult back = DecompressBlock(id, ours.bytes, dc.data.size());
      EXPECT_EQ(DecompressStreamEndCode(id), back.code);
      EXPECT_EQ(dc.data, back.bytes);

      const std::string theirs = ToolCompress(id, dc.data);
      const DecompressResult read = DecompressBlock(id, theirs, dc.data.size() + 1);
      EXPECT_EQ(DecompressStreamEndCode(id), read.code);
      EXPECT_EQ(dc.data, read.bytes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, CodecCrossCheck, ::testing::ValuesIn(kMethods),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return std::string(info.param == 1 ? "bzip2" : info.param == 2 ? "zlib" : "lzma");
                         });

TEST(Compressors, ZlibBlockOf4096AtLevel5) {
  const std::string block = WordText(9, 4096);
  CZlibCompressor c;
  ASSERT_EQ(0, c.Init(5, 0x800000));
  std::vector<uint8_t> out(8190);
  c.SetInput(block.data(), 4096);
  c.SetOutput(out.data(), static_cast<uint32_t>(out.size()));
  while (c.GetAvailIn() != 0) {
    ASSERT_GE(c.Compress(0), 0);
    c.SetOutput(c.GetNextOut(), c.GetAvailOut());
  }
  EXPECT_EQ(1, c.Compress(1));
  const size_t n = out.size() - c.GetAvailOut();
  c.End();
  // The stream carries the zlib header of the default window (0x78) and is smaller than the text.
  ASSERT_GT(n, 2u);
  EXPECT_EQ(0x78, out[0]);
  EXPECT_LT(n, 4096u);
  const DecompressResult r =
      DecompressBlock(COMPRESSOR_ZLIB, std::string(reinterpret_cast<char*>(out.data()), n), 4096);
  EXPECT_EQ(1, r.code);
  EXPECT_EQ(block, r.bytes);
}

TEST(Compressors, Bzip2ReportsTheEndOnTheNextFinish) {
  const std::string block = WordText(10, 5000);
  CBzip2Compressor c;
  ASSERT_EQ(0, c.Init(9, 0));
  std::vector<char> out(1 << 16);
  c.SetInput(block.data(), static_cast<uint32_t>(block.size()));
  c.SetOutput(out.data(), static_cast<uint32_t>(out.size()));
  EXPECT_EQ(0, c.Compress(0));
  EXPECT_EQ(0, c.Compress(1));  // the library reached its stream end here
  EXPECT_EQ(1, c.Compress(1));
  EXPECT_EQ(0, c.End());
  // Operations without a stream report the missing stream instead of touching one.
  EXPECT_EQ(-3, c.Compress(1));
  CZlibCompressor z;
  EXPECT_EQ(-4, z.Compress(1));
}

TEST(Compressors, LzmaStreamStartsWithItsProperties) {
  CLZMACompressor c;
  EXPECT_EQ(-1, c.Compress(0));  // before Init
  const std::string data = WordText(11, 20000);
  const CompressResult r = CompressWith(&c, data, 1 << 16);
  ASSERT_TRUE(r.complete);
  ASSERT_GE(r.bytes.size(), 5u);
  // lc 3, lp 0, pb 2, then the dictionary size 0x800000 little-endian.
  EXPECT_EQ(std::string("\x5D\x00\x00\x80\x00", 5), r.bytes.substr(0, 5));
  const DecompressResult d = DecompressBlock(COMPRESSOR_LZMA, r.bytes, data.size());
  EXPECT_EQ(1, d.code);
  EXPECT_EQ(data, d.bytes);
}

// One decompressor object serves many blocks in turn, also after a damaged one and after a
// block that did not fit its output area.
TEST(Compressors, OneDecompressorServesManyBlocks) {
  for (int32_t id : kMethods) {
    SCOPED_TRACE(id);
    std::unique_ptr<IDecompressor> d(CreateDecompressor(id));
    const std::string a = WordText(20, 30000), b = RandomBytes(21, 5000), c = "";
    const std::string sa = CompressBlock(id, a).bytes, sb = CompressBlock(id, b).bytes,
                      sc = CompressBlock(id, c).bytes;
    struct Step {
      const std::string* stream;
      const std::string* plain;
      size_t capacity;
      bool expectEnd;
    } const steps[] = {
        {&sa, &a, a.size(), true},  {&sb, &b, b.size(), true},   {&sa, &a, 100, false},
        {&sc, &c, 10, true},        {&sb, &b, b.size() + 9, true}, {&sa, &a, a.size(), true},
    };
    for (const Step& s : steps) {
      const DecompressResult r = DecompressWith(d.get(), *s.stream, s.capacity);
      if (s.expectEnd) {
        EXPECT_EQ(DecompressStreamEndCode(id), r.code);
        EXPECT_EQ(*s.plain, r.bytes);
      } else {
        // A stream that does not fit is not complete: the caller sees no end code.
        EXPECT_NE(DecompressStreamEndCode(id), r.code);
        if (r.code >= 0) {
          EXPECT_EQ(s.plain->substr(0, r.bytes.size()), r.bytes);
        }
      }
    }
    const DecompressResult bad = DecompressWith(d.get(), "this is not a compressed stream at all", 4096);
    EXPECT_LT(bad.code, 0);
    const DecompressResult after = DecompressWith(d.get(), sa, a.size());
    EXPECT_EQ(DecompressStreamEndCode(id), after.code);
    EXPECT_EQ(a, after.bytes);
  }
}

TEST(Compressors, GarbageGivesANegativeCodeWithItsText) {
  const std::string garbage = RandomBytes(30, 2000);
  for (int32_t id : kMethods) {
    const DecompressResult r = DecompressBlock(id, "\xFF\xFE" + garbage, 1 << 16);
    EXPECT_LT(r.code, 0) << id;
  }
  // zlib names its data error; bzip2's "bad magic" (-5) is not in its table.
  std::unique_ptr<ICompressor> z(CreateCompressor(COMPRESSOR_ZLIB));
  EXPECT_STREQ("data error", z->GetErrorText(DecompressBlock(COMPRESSOR_ZLIB, garbage, 4096).code));
  std::unique_ptr<ICompressor> b(CreateCompressor(COMPRESSOR_BZIP2));
  EXPECT_STREQ("unknown error", b->GetErrorText(DecompressBlock(COMPRESSOR_BZIP2, garbage, 4096).code));
  // A decompressor used before Init refuses instead of touching an unset stream.
  for (int32_t id : kMethods) {
    std::unique_ptr<IDecompressor> d(CreateDecompressor(id));
    char out[16];
    d->SetInput("abc", 3);
    d->SetOutput(out, sizeof(out));
    EXPECT_LT(d->Decompress(), 0) << id;
  }
}

// LZMA property bytes that ask for the largest tables and a 4 GiB dictionary: nothing is sized
// from the dictionary field, and bad property values are refused.
TEST(Compressors, LzmaPropertiesAreNotTrusted) {
  struct Case {
    std::string props;
    bool accepted;
  } const cases[] = {
      {std::string("\x5D\xFF\xFF\xFF\xFF", 5), true},  // lc 3 lp 0 pb 2, 4 GiB dictionary
      {std::string("\xE0\xFF\xFF\xFF\xFF", 5), true},  // 224: lc 8 lp 4 pb 4, largest tables
      {std::string("\xE1\x00\x00\x80\x00", 5), false}, // 225: beyond pb 4
      {std::string("\xFF\x00\x00\x80\x00", 5), false},
  };
  for (const Case& c : cases) {
    const std::string stream = c.props + RandomBytes(40, 3000);
    const DecompressResult r = DecompressBlock(COMPRESSOR_LZMA, stream, 8192);
    if (!c.accepted) {
      EXPECT_EQ(-1, r.code);
    } else {
      EXPECT_NE(1, r.code);  // random data never makes a complete stream
    }
  }
}

// Damaged and cut streams: a negative code or an output not flagged complete; never an access
// outside the given areas (the areas are heap blocks of their exact sizes).
TEST(Compressors, DamagedStreamsNeverOverrun) {
  const std::string plain = WordText(50, 50000);
  std::mt19937_64 rng(51);
  for (int32_t id : kMethods) {
    SCOPED_TRACE(id);
    const std::string good = CompressBlock(id, plain).bytes;
    ASSERT_FALSE(good.empty());
    std::unique_ptr<IDecompressor> d(CreateDecompressor(id));
    // Every cut of the first bytes and a spread of cuts further on.
    for (size_t cut = 0; cut < good.size(); cut += (cut < 64 ? 1 : 1 + rng() % 97)) {
      const DecompressResult r = DecompressWith(d.get(), good.substr(0, cut), plain.size());
      EXPECT_NE(DecompressStreamEndCode(id), r.code) << "cut at " << cut;
    }
    int complete = 0;
    for (int round = 0; round < 300; ++round) {
      std::string bad = good;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < flips; ++i) bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
      // Half of the rounds with an output area smaller than the plain text.
      const size_t capacity = (round & 1) ? plain.size() : plain.size() / 3;
      const DecompressResult r = DecompressWith(d.get(), bad, capacity);
      EXPECT_LE(r.bytes.size(), capacity);
      if (r.code == DecompressStreamEndCode(id)) ++complete;
    }
    // Checks inside the formats catch almost every flip; a complete stream of wrong bytes would
    // have to pass the stream's own check value.
    EXPECT_LT(complete, 30);
  }
}
