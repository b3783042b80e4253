// The scan-result store: header checks, block walk, compressed pieces, error codes, and
// damaged or crafted files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "model/store/Crc.h"
#include "model/store/RSFile.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Tool.h"
#include "tests/model/RsfTesting.h"
#include "tests/platform/codec/CodecTesting.h"

using namespace nvk::test;
using namespace nvk::test::rsf;
using nvk::test::codec::RandomBytes;
using nvk::test::codec::WordText;

namespace {

// Runs fn and returns the code of the CRSException it threw; -1 when it threw nothing.
int64_t CodeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (IRSException& e) {
    return e.GetCode();
  }
  return -1;
}

// Writes a file with a header (value 1) and the given blocks, each written in one call.
void SaveBlocks(const std::string& path, const std::vector<std::pair<GUID, std::string>>& blocks) {
  CRSDataEx w(CRSData::kModeWrite);
  ASSERT_TRUE(w.Open(path.c_str(), true));
  ASSERT_TRUE(w.SetHeaderValue(1));
  for (const auto& [tag, data] : blocks) {
    w.BeginBlock(&tag);
    w.Write(data.data(), static_cast<uint32_t>(data.size()));
    w.EndBlock();
  }
  w.Close();
}

std::string LoadBlock(const std::string& path, const GUID& tag, size_t size) {
  CRSDataEx r(CRSData::kModeRead);
  EXPECT_TRUE(r.Open(path.c_str(), false));
  r.BeginBlock(&tag);
  std::string out(size, '\0');
  r.Read(out.data(), static_cast<uint32_t>(size));
  r.EndBlock();
  return out;
}

std::string Deflate(const std::string& plain, int level = 5) {
  uLongf n = compressBound(plain.size());
  std::string out(n, '\0');
  EXPECT_EQ(Z_OK, compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                            reinterpret_cast<const Bytef*>(plain.data()), plain.size(), level));
  out.resize(n);
  return out;
}

}  // namespace

TEST(RsfCrc, CheckValues) {
  EXPECT_EQ(0xFEE8, ComputeCrc16("123456789", 9, 0x8005));
  EXPECT_EQ(0x89A1897Fu, ComputeCrc32("123456789", 9, 0x04C11DB7));
  EXPECT_EQ(0, ComputeCrc16("", 0, 0x8005));
  uint16_t table[256];
  BuildCrc16Table(table, 0x8005);
  EXPECT_EQ(0, table[0]);
  EXPECT_EQ(0x8005, table[1]);
}

// The header bytes as a Python script computes them on its own (bitwise CRC, uuid's byte order).
TEST(RsfHeader, GoldenBytesFromAnIndependentScript) {
  TempDir dir;
  const std::string path = dir / "golden.rsf";
  {
    CRSDataEx w(CRSData::kModeWrite);
    ASSERT_TRUE(w.Open(path.c_str(), true));
    EXPECT_TRUE(w.SetHeaderValue(3));
    EXPECT_TRUE(w.SetName("Deep scan of disk 2 (1 TB)"));
  }
  const char* script = R"PY(
import struct, sys, uuid
def crc(d):
    c = 0
    for b in d:
        c ^= b << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x8005) if c & 0x8000 else c << 1
            c &= 0xFFFF
    return c
name = b"Deep scan of disk 2 (1 TB)"
h = bytearray(uuid.UUID("1BB3F4EA-4305-4AB6-B4B8-244A33D913BB").bytes_le)
h += struct.pack("<IIII", 8000, 0, 3, len(name)) + name.ljust(100, b"\0")
h[20:24] = struct.pack("<I", crc(bytes(h)))
sys.stdout.write(h.hex())
)PY";
  const std::string hex = ToolOutput({"python3", "-c", script});
  std::string expected;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) expected += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  ASSERT_EQ(132u, expected.size());
  EXPECT_EQ(expected, ReadAll(path).substr(0, 132));
  EXPECT_EQ(std::string("\xEA\xF4\xB3\x1B\x05\x43\xB6\x4A\xB4\xB8\x24\x4A\x33\xD9\x13\xBB", 16), expected.substr(0, 16));

  CRSDataEx r(CRSData::kModeRead);
  ASSERT_TRUE(r.Open(path.c_str(), false));
  EXPECT_TRUE(r.CheckHeader());
  EXPECT_EQ(3u, r.GetHeaderValue());
  char name[8];
  EXPECT_TRUE(r.GetName(name, sizeof(name)));
  EXPECT_STREQ("Deep sc", name);  // cut to the buffer, NUL added
  EXPECT_FALSE(r.GetName(nullptr, 10));
  EXPECT_FALSE(r.GetName(name, 0));
}

// Header variants: what ReadHeader, CheckHeader, GetHeaderValue and GetName make of each.
TEST(RsfHeader, Variants) {
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    bool readHeader;
    bool checkHeader;
    int64_t value;      // GetHeaderValue result, or -(code) - 100 when it throws
    int64_t nameThrow;  // GetName's exception code, -1 for none
  };
  auto withValue = [](uint32_t v) {
    RSFileHeader h;
    h.headerValue = v;
    return HeaderBytes(h);
  };
  const Case cases[] = {
      {"value 1, empty name", [&] { return withValue(1); }, true, true, 1, -1},
      {"value 4", [&] { return withValue(4); }, true, true, 4, -1},
      {"value 0", [&] { return withValue(0); }, true, false, 0, -1},
      {"value 5", [&] { return withValue(5); }, true, false, -102, -1},
      {"value -1 (signed rule)", [&] { return withValue(0xFFFFFFFF); }, true, false, 0xFFFFFFFF, -1},
      {"foreign GUID, own CRC",
       [] {
         RSFileHeader h;
         h.formatGuid = kTagA;
         h.headerValue = 1;
         return HeaderBytes(h);
       },
       true, false, 1, -1},
      {"bad CRC",
       [&] {
         std::string s = withValue(1);
         s[20] ^= 1;
         return s;
       },
       false, true, 0, -1},
      {"fixed word 8001",
       [] {
         RSFileHeader h;
         h.headerValue = 1;
         std::string s = HeaderBytes(h);
         RSFileHeader* p = reinterpret_cast<RSFileHeader*>(s.data());
         p->fixedWord = 8001;
         p->headerCrc = 0;
         p->headerCrc = ComputeCrc16(p, sizeof(*p), 0x8005);
         return s;
       },
       false, true, 0, -1},
      {"name length 101",
       [] {
         RSFileHeader h;
         h.headerValue = 1;
         h.nameLength = 101;
         return HeaderBytes(h);
       },
       true, true, 1, 2},
      {"short file", [&] { return withValue(1).substr(0, 131); }, false, false, 0, -1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "h.rsf";
    WriteAll(path, c.bytes());
    CRSDataEx r(CRSData::kModeRead);
    ASSERT_TRUE(r.Open(path.c_str(), false));
    EXPECT_EQ(c.checkHeader, r.CheckHeader());
    RSFileHeader out;
    EXPECT_EQ(c.readHeader, r.ReadHeader(&out));
    int64_t value = 0;
    const int64_t code = CodeOf([&] { value = r.GetHeaderValue(); });
    if (c.value <= -100) {
      EXPECT_EQ(-c.value - 100, code);
    } else {
      EXPECT_EQ(-1, code);
      EXPECT_EQ(c.value, value);
    }
    char name[200];
    EXPECT_EQ(c.nameThrow, CodeOf([&] { r.GetName(name, sizeof(name)); }));
  }
  // Any single changed header byte fails the CRC (or the fixed word).
  const std::string good = withValue(1);
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] ^= 0x40;
    const std::string path = dir / "flip.rsf";
    WriteAll(path, bad);
    CRSDataEx r(CRSData::kModeRead);
    ASSERT_TRUE(r.Open(path.c_str(), false));
    RSFileHeader out;
    EXPECT_FALSE(r.ReadHeader(&out)) << "byte " << i;
  }
}

TEST(RsfHeader, SettersInWriteMode) {
  TempDir dir;
  const std::string path = dir / "s.rsf";
  CRSDataEx w(CRSData::kModeWrite);
  EXPECT_FALSE(w.Open(nullptr, true));
  EXPECT_FALSE(w.Open("", true));
  ASSERT_TRUE(w.Open(path.c_str(), true));
  EXPECT_FALSE(w.SetName("no header yet"));  // nothing to read back: unchanged
  EXPECT_EQ(0u, std::filesystem::file_size(path));
  EXPECT_TRUE(w.SetHeaderValue(2));            // a fresh header
  const std::string longName(150, 'n');
  EXPECT_TRUE(w.SetName(longName.c_str()));    // 100 bytes kept
  EXPECT_TRUE(w.SetHeaderValue(1));            // only the value changes
  w.Close();
  CRSDataEx r(CRSData::kModeRead);
  ASSERT_TRUE(r.Open(path.c_str(), false));
  RSFileHeader h;
  ASSERT_TRUE(r.ReadHeader(&h));
  EXPECT_EQ(1u, h.headerValue);
  EXPECT_EQ(100u, h.nameLength);
  EXPECT_EQ(std::string(100, 'n'), std::string(h.name, 100));
  EXPECT_FALSE(r.Open((dir / "missing.rsf").c_str(), false));
}

// Operations in the wrong direction or without an open block.
TEST(RsfStore, ErrorCodes) {
  TempDir dir;
  const std::string path = dir / "e.rsf";
  SaveBlocks(path, {{kTagA, "abcdef"}});
  CRSDataEx r(CRSData::kModeRead);
  CRSDataEx w(CRSData::kModeWrite);
  ASSERT_TRUE(r.Open(path.c_str(), false));
  ASSERT_TRUE(w.Open((dir / "w.rsf").c_str(), true));
  char buf[64] = {};
  RSFileHeader header;
  struct Case {
    const char* name;
    std::function<void()> action;
    int64_t code;
  } const cases[] = {
      {"GetHeaderValue on a writer", [&] { w.GetHeaderValue(); }, 3},
      {"GetName on a writer", [&] { w.GetName(buf, 10); }, 3},
      {"Read on a writer", [&] { w.Read(buf, 1); }, 3},
      {"SetHeaderValue on a reader", [&] { r.SetHeaderValue(1); }, 3},
      {"SetName on a reader", [&] { r.SetName("x"); }, 3},
      {"Write on a reader", [&] { r.Write("x", 1); }, 3},
      {"WriteHeader on a reader answers false", [&] { EXPECT_FALSE(r.WriteHeader(&header)); }, -1},
      {"Write without a block", [&] { w.Write("x", 1); }, 8},
      {"Read without a block", [&] { r.Read(buf, 1); }, 8},
      {"GetBlockLength without a block", [&] { r.GetBlockLength(); }, 8},
      {"missing tag", [&] { r.BeginBlock(&kTagB); }, 7},
      {"no block open after a missing tag", [&] { r.Read(buf, 1); }, 8},
      {"reading past the block", [&] { r.BeginBlock(&kTagA); r.Read(buf, 7); }, 5},
      {"the same block again", [&] { r.BeginBlock(&kTagA); r.Read(buf, 6); EXPECT_EQ(std::string("abcdef"), std::string(buf, 6)); }, -1},
      {"nothing after the last byte", [&] { r.Read(buf, 1); }, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, CodeOf(c.action)) << c.name;
}

// Piece layout as the independent reader sees it, and the plain bytes it inflates.
TEST(RsfStore, PiecesSeenByAnIndependentReader) {
  TempDir dir;
  const std::string random4k = RandomBytes(1, 4096), zeros4k(4096, '\0');
  const std::string mixed = WordText(2, 300000) + RandomBytes(3, 300000);  // 600000 bytes
  const std::string mib = WordText(4, 1 << 20);
  const std::string path = dir / "p.rsf";
  SaveBlocks(path, {{kTagA, random4k}, {kTagB, zeros4k}, {kTagA, mixed}, {kRSNodeTreeTag, mib}, {kTagB, ""}});
  const ReaderResult rr = RunReader(path, dir / "out");
  EXPECT_EQ(1u, rr.value);
  ASSERT_EQ(5u, rr.blocks.size());
  // 4096 incompressible bytes: one plain piece of 4098 stored bytes.
  ASSERT_EQ(1u, rr.blocks[0].pieces.size());
  EXPECT_FALSE(rr.blocks[0].pieces[0].compressed);
  EXPECT_EQ(4098u, rr.blocks[0].stored);
  // 4096 zero bytes: one small compressed piece.
  ASSERT_EQ(1u, rr.blocks[1].pieces.size());
  EXPECT_TRUE(rr.blocks[1].pieces[0].compressed);
  EXPECT_LT(rr.blocks[1].stored, 100u);
  // 600000 bytes in one call: full pieces of 4096 bytes and one of 1984 at the end.
  const auto& mp = rr.blocks[2].pieces;
  ASSERT_EQ(128u + 19u, mp.size());
  for (size_t i = 0; i + 1 < mp.size(); ++i) EXPECT_EQ(4096u, mp[i].plain) << i;
  EXPECT_EQ(1984u, mp.back().plain);
  size_t plainPieces = 0;
  for (const auto& p : mp) plainPieces += !p.compressed;
  EXPECT_GT(plainPieces, 50u);  // the random half does not compress
  EXPECT_EQ(256u, rr.blocks[3].pieces.size());
  EXPECT_EQ("D208F26C-078C-4E34-9D71-D91F535F7B57", rr.blocks[3].tag);
  EXPECT_EQ(0u, rr.blocks[4].stored);
  EXPECT_EQ(random4k, rr.blocks[0].plain);
  EXPECT_EQ(zeros4k, rr.blocks[1].plain);
  EXPECT_EQ(mixed, rr.blocks[2].plain);
  EXPECT_EQ(mib, rr.blocks[3].plain);

  // Our reader: blocks in any order, a tag's first block wins, reads in other sizes than written.
  CRSDataEx r(CRSData::kModeRead);
  ASSERT_TRUE(r.Open(path.c_str(), false));
  r.BeginBlock(&kRSNodeTreeTag);
  EXPECT_EQ(rr.blocks[3].stored, r.GetBlockLength());
  std::string got;
  for (uint32_t n = 1; got.size() < mib.size(); n = n * 3 % 10007 + 1) {
    const uint32_t take = std::min<uint32_t>(n, static_cast<uint32_t>(mib.size() - got.size()));
    std::string part(take, '\0');
    r.Read(part.data(), take);
    got += part;
  }
  EXPECT_EQ(mib, got);
  r.BeginBlock(&kTagA);
  std::string first(4096, '\0');
  r.Read(first.data(), 4096);
  EXPECT_EQ(random4k, first);
  EXPECT_EQ(5, CodeOf([&] { r.Read(first.data(), 1); }));
  r.EndBlock();
}

// 1 MiB in one call flushes twice, 128 pieces each time.
TEST(RsfStore, OneMebibyteInOneCallFlushesTwice) {
  struct CountingStore : CRSDataEx {
    CountingStore() : CRSDataEx(kModeWrite) {}
    bool Flush() override {
      if (m_nBufferCount > 0) flushedPieces.push_back((m_nBufferCount + kPieceSize - 1) / kPieceSize);
      return CRSDataEx::Flush();
    }
    std::vector<uint32_t> flushedPieces;
  };
  TempDir dir;
  const std::string path = dir / "m.rsf";
  const std::string mib = RandomBytes(7, 1 << 20);
  CountingStore w;
  ASSERT_TRUE(w.Open(path.c_str(), true));
  ASSERT_TRUE(w.SetHeaderValue(1));
  w.BeginBlock(&kTagA);
  w.Write(mib.data(), static_cast<uint32_t>(mib.size()));
  w.EndBlock();
  w.Close();
  EXPECT_EQ((std::vector<uint32_t>{128, 128}), w.flushedPieces);
  EXPECT_EQ(mib, LoadBlock(path, kTagA, mib.size()));
}

// Crafted block data: every piece that does not decode exactly is damage (5), never data.
TEST(RsfStore, CraftedPieces) {
  const std::string text = WordText(8, 3000);
  const std::string stream = Deflate(text);
  const std::string big = Deflate(std::string(5000, 'a'));
  struct Case {
    const char* name;
    std::string stored;
    size_t readSize;
    int64_t code;
  } const cases[] = {
      {"good compressed piece", CompressedPiece(stream), text.size(), -1},
      {"good plain piece", PlainPiece("hello"), 5, -1},
      {"stream cut short", CompressedPiece(stream.substr(0, stream.size() - 5)), 10, 5},
      {"stream missing its check value", CompressedPiece(stream.substr(0, stream.size() - 4)), 10, 5},
      {"stray bytes behind the stream", CompressedPiece(stream + "xyz"), 10, 5},
      {"inflates past 4096 bytes", CompressedPiece(big), 10, 5},
      {"not a zlib stream", CompressedPiece(RandomBytes(9, 200)), 10, 5},
      {"piece longer than the block", U16(0x8000 | 999) + stream.substr(0, 20), 10, 5},
      {"one lone byte", std::string("\x01", 1), 1, 5},
      {"plain piece cut", U16(99) + "abc", 3, 5},
      {"reading past the last piece", PlainPiece("abc"), 4, 5},
      {"empty block", "", 1, 5},
      {"zero-length stream then data", CompressedPiece(Deflate("")) + PlainPiece("q"), 1, -1},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "c.rsf";
    WriteAll(path, FileWithValue1() + BlockBytes(kTagA, c.stored));
    EXPECT_EQ(c.code, CodeOf([&] { LoadBlock(path, kTagA, c.readSize); }));
  }
  // A block whose stored length runs past the end of the file.
  const std::string path = dir / "long.rsf";
  std::string bytes = FileWithValue1() + BlockBytes(kTagA, PlainPiece("abc"));
  reinterpret_cast<RSBlockHeader*>(bytes.data() + 132)->storedLength = 0xFFFFFFF0;
  WriteAll(path, bytes);
  EXPECT_EQ("abc", LoadBlock(path, kTagA, 3));
  EXPECT_EQ(5, CodeOf([&] { LoadBlock(path, kTagA, 4); }));
  // Walking past a foreign block to a later one; a lying length hides what follows.
  WriteAll(path, FileWithValue1() + BlockBytes(kTagB, "zzzz", kTagB) + BlockBytes(kTagA, PlainPiece("ok")));
  EXPECT_EQ("ok", LoadBlock(path, kTagA, 2));
  bytes = FileWithValue1() + BlockBytes(kTagB, "zzzz") + BlockBytes(kTagA, PlainPiece("ok"));
  reinterpret_cast<RSBlockHeader*>(bytes.data() + 132)->storedLength = 0xFFFFFFFF;
  WriteAll(path, bytes);
  EXPECT_EQ(7, CodeOf([&] { LoadBlock(path, kTagA, 2); }));
}

// A block's stored length is 32-bit: a write that would pass 2^32 - 1 fails with 6 instead of
// wrapping; block offsets beyond 4 GiB are kept exactly.
TEST(RsfStore, LengthAndOffsetLimits) {
  struct NearlyFull : CRSDataEx {
    NearlyFull() : CRSDataEx(kModeWrite) {}
    void PretendStored(uint32_t n) { m_blockHeader.storedLength = n; }
  };
  TempDir dir;
  {
    NearlyFull w;
    ASSERT_TRUE(w.Open((dir / "full.rsf").c_str(), true));
    ASSERT_TRUE(w.SetHeaderValue(1));
    w.BeginBlock(&kTagA);
    w.PretendStored(UINT32_MAX - 1000);
    const std::string data = RandomBytes(10, 5000);
    w.Write(data.data(), static_cast<uint32_t>(data.size()));
    EXPECT_EQ(6, CodeOf([&] { w.EndBlock(); }));
  }
  // A sparse file already 5 GiB long: the new block's header lands at 5 GiB, not 1 GiB.
  const std::string path = dir / "big.rsf";
  SaveBlocks(path, {});
  const uint64_t at = 5ull << 30;
  std::filesystem::resize_file(path, at);
  {
    CRSDataEx w(CRSData::kModeWrite);
    ASSERT_TRUE(w.Open(path.c_str(), false));
    w.BeginBlock(&kTagB);
    w.Write("far away", 8);
    w.EndBlock();
  }
  std::ifstream f(path, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  std::string head(36, '\0');
  f.read(head.data(), 36);
  const auto* bh = reinterpret_cast<const RSBlockHeader*>(head.data());
  EXPECT_TRUE(bh->formatGuid == kRSFormatGuid);
  EXPECT_TRUE(bh->tag == kTagB);
  EXPECT_EQ(10u, bh->storedLength);  // one plain piece of 8 bytes
  f.seekg(static_cast<std::streamoff>(at - (4ull << 30)));
  f.read(head.data(), 36);
  EXPECT_EQ(std::string(36, '\0'), head);
}

// Damaged copies of a saved file: every read either delivers or throws CRSException; ASan and
// UBSan watch for anything else.
TEST(RsfStore, TruncatedAndFlippedFiles) {
  TempDir dir;
  const std::string a = WordText(11, 9000), b = RandomBytes(12, 300), c = WordText(13, 40000);
  const std::string path = dir / "good.rsf";
  SaveBlocks(path, {{kTagA, a}, {kTagB, b}, {kRSNodeTreeTag, c}});
  const std::string good = ReadAll(path);
  const std::string damaged = dir / "bad.rsf";
  auto readAll = [&](const std::string& bytes) {
    WriteAll(damaged, bytes);
    int delivered = 0;
    for (const auto& [tag, plain] : std::vector<std::pair<GUID, const std::string*>>{{kTagA, &a}, {kTagB, &b}, {kRSNodeTreeTag, &c}}) {
      try {
        if (LoadBlock(damaged, tag, plain->size()) == *plain) ++delivered;
      } catch (IRSException&) {
      }
    }
    return delivered;
  };
  // Every cut through the headers and the first pieces, then a spread over the rest.
  ByteFlipper flipper(14);
  for (size_t cut = 0; cut < good.size(); cut += (cut < 600 ? 1 : 1 + flipper.Below(120))) {
    readAll(good.substr(0, cut));
  }
  for (size_t round = 0; round < FuzzCases(400); ++round) {
    std::string bad = good;
    std::span<uint8_t> span(reinterpret_cast<uint8_t*>(bad.data()), bad.size());
    switch (round % 4) {
      case 0: flipper.Flip(span, 1); break;
      case 1: flipper.Flip(span, 1 + flipper.Below(4)); break;
      case 2: flipper.FlipBits(span, 2); break;
      default: flipper.PlantEdgeValue(span); break;
    }
    readAll(bad);
  }
  // Flips confined to the file and block headers and the first piece headers.
  for (size_t round = 0; round < FuzzCases(300); ++round) {
    std::string bad = good;
    std::span<uint8_t> span(reinterpret_cast<uint8_t*>(bad.data()), 132 + 36 + 8);
    if (round % 2) flipper.PlantEdgeValue(span); else flipper.Flip(span.subspan(132), 1);
    readAll(bad);
  }
  // Blocks repeated and reordered: tags still resolve to their first block.
  const size_t firstEnd = 132 + 36 + *reinterpret_cast<const uint32_t*>(good.data() + 132 + 32);
  const std::string head = good.substr(0, 132), blockA = good.substr(132, firstEnd - 132), rest = good.substr(firstEnd);
  EXPECT_EQ(3, readAll(head + rest + blockA));
  EXPECT_EQ(3, readAll(head + blockA + blockA + rest + rest));
}

// The base store keeps block data as they are: the file holds the written bytes behind the
// block header, and reading hands them back in any sizes.
TEST(RsfStore, PlainStoreKeepsBytesAsTheyAre) {
  TempDir dir;
  const std::string path = dir / "plain.rsf";
  const std::string data = RandomBytes(20, 600000);
  {
    CRSData w(CRSData::kModeWrite);
    ASSERT_TRUE(w.Open(path.c_str(), true));
    ASSERT_TRUE(w.SetHeaderValue(1));
    w.BeginBlock(&kTagA);
    EXPECT_TRUE(w.Write(data.data(), 100));
    EXPECT_TRUE(w.Write(data.data() + 100, static_cast<uint32_t>(data.size() - 100)));
    w.EndBlock();
  }
  const std::string file = ReadAll(path);
  ASSERT_EQ(132u + 36u + data.size(), file.size());
  EXPECT_EQ(data, file.substr(168));
  EXPECT_EQ(data.size(), *reinterpret_cast<const uint32_t*>(file.data() + 132 + 32));
  CRSData r(CRSData::kModeRead);
  ASSERT_TRUE(r.Open(path.c_str(), false));
  r.BeginBlock(&kTagA);
  EXPECT_EQ(data.size(), r.GetBlockLength());
  std::string back(data.size(), '\0');
  r.Read(back.data(), 7);
  r.Read(back.data() + 7, static_cast<uint32_t>(data.size() - 7));
  EXPECT_EQ(data, back);
  EXPECT_EQ(5, CodeOf([&] { r.Read(back.data(), 1); }));
}
