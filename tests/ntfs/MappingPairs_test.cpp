/*
 * Checks how NTFS mapping pairs become extents and how a list of extents is searched, sorted,
 * copied, saved and loaded. Each byte string goes through the validator, the decoder and the
 * cluster counter, whose answers must agree. An extent holds physical start, virtual start and
 * length, with a physical start of -1 for a sparse run. Later tests use extreme numbers, cut
 * streams and flipped bytes, where the code must stop within its input.
 */
#include "ntfs/MappingPairs.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/fixtures/ByteFlipper.h"
#include "tests/model/MemoryRSData.h"

// Kept outside the unnamed namespace so that argument-dependent lookup finds it when std::vector
// compares its elements.
inline bool operator==(const NTFSExtent& a, const NTFSExtent& b) {
  return a.physicalStart == b.physicalStart && a.virtualStart == b.virtualStart && a.length == b.length;
}

inline void PrintTo(const NTFSExtent& e, std::ostream* os) {
  *os << "{" << e.physicalStart << ", " << e.virtualStart << ", " << e.length << "}";
}

namespace {

using Bytes = std::vector<uint8_t>;
using nvk::test::MemoryRSData;

std::vector<NTFSExtent> Extents(const CNTFSExtentList& list) {
  std::vector<NTFSExtent> out;
  for (uint32_t i = 0; i < list.GetCount(); ++i) out.push_back(*list.GetAt(i));
  return out;
}


// For invalid pairs, extents still lists what DecodeMappingPairs appended before it stopped, while
// the list's own Decode must then leave nothing.
struct DecodeCase {
  const char* what;
  Bytes pairs;
  bool valid;
  std::vector<NTFSExtent> extents;  // what DecodeMappingPairs appends
};

TEST(MappingPairs, DecodeAndValidateTable) {
  // A header byte has the length field's size in its low half and the offset field's size in its
  // high half. Offsets are signed and relative to the previous run: 0x11 0x10 0x20 is 16 clusters
  // at 32, then 0x11 0x08 0xF0 is 8 clusters at 32 - 16 = 16. That is why 0x900000 needs four
  // bytes: in three its top bit would make it negative.
  const std::vector<DecodeCase> cases = {
      {"negative one-byte offset", {0x11, 0x10, 0x20, 0x11, 0x08, 0xF0, 0x00}, true, {{32, 0, 16}, {16, 16, 8}}},
      {"three-byte offset 0x800000 is negative",
       {0x41, 0x01, 0x00, 0x00, 0x90, 0x00, 0x31, 0x01, 0x00, 0x00, 0x80, 0x00},
       true,
       {{0x900000, 0, 1}, {0x100000, 1, 1}}},
      {"three-byte 0x7FFFFF is positive", {0x31, 0x01, 0xFF, 0xFF, 0x7F, 0x00}, true, {{0x7FFFFF, 0, 1}}},
      {"sparse run keeps the previous cluster",
       {0x11, 0x04, 0x64, 0x01, 0x05, 0x11, 0x02, 0x0A, 0x00},
       true,
       {{100, 0, 4}, {-1, 4, 5}, {110, 9, 2}}},
      {"only a sparse run", {0x01, 0x05, 0x00}, true, {{-1, 0, 5}}},
      {"only the terminator", {0x00}, true, {}},
      // Runs that jump more than 2^31 clusters use offsets of five bytes and more.
      {"five-byte offset", {0x51, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, true, {{int64_t{1} << 32, 0, 1}}},
      {"eight-byte offset and length",
       {0x88, 1, 0, 0, 0, 0, 0, 0, 0, /* offset */ 0, 0, 0, 0, 0, 0, 0, 0x40, 0x00},
       true,
       {{int64_t{1} << 62, 0, 1}}},
      {"header 0x89 (nine-byte length)", {0x89, 0x00}, false, {}},
      {"offset field of nine bytes", {0x91, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}, false, {}},
      {"terminator missing", {0x11, 0x10, 0x20}, false, {{32, 0, 16}}},
      {"pair cut by the end", {0x11, 0x10}, false, {}},
      {"empty bytes", {}, false, {}},
      {"eight-byte length above INT64_MAX", {0x18, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x01, 0x00}, false, {}},
      {"LCN overflow", {0x81, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F,
                        0x11, 1, 0x01, 0x00}, false, {{INT64_MAX, 0, 1}}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ValidateMappingPairs(c.pairs.data(), c.pairs.size()), c.valid);
    CNTFSExtentList list;
    DecodeMappingPairs(c.pairs.data(), c.pairs.size(), &list);
    EXPECT_EQ(Extents(list), c.extents);
    CNTFSExtentList decoded;
    EXPECT_EQ(decoded.Decode(c.pairs.data(), c.pairs.size()), c.valid);
    if (c.valid) {
      EXPECT_EQ(Extents(decoded), c.extents);
      // Sparse runs count too: the case with 4, 5 and 2 clusters totals 11.
      int64_t total = 0;
      for (const NTFSExtent& e : c.extents) total += e.length;
      EXPECT_EQ(GetMappingPairsClusterCount(c.pairs.data(), c.pairs.size()), total);
    } else {
      // Holds even when a good pair came first, as in the case without a terminator.
      EXPECT_TRUE(decoded.IsEmpty());
      EXPECT_EQ(GetMappingPairsClusterCount(c.pairs.data(), c.pairs.size()), -1);
    }
  }
}

TEST(MappingPairs, VolumeSizeBoundsTheClusters) {
  const Bytes pairs = {0x21, 0x10, 0x00, 0x01, 0x00};  // 16 clusters at LCN 256
  // The run ends at 256 + 16 = 272, so a volume of 272 clusters just holds it.
  EXPECT_TRUE(ValidateMappingPairs(pairs.data(), pairs.size(), 272));
  EXPECT_FALSE(ValidateMappingPairs(pairs.data(), pairs.size(), 271));
  const Bytes backwards = {0x11, 0x01, 0x05, 0x11, 0x01, 0xF0, 0x00};  // second run at LCN -11
  // Without a volume size a negative cluster passes; given one, it is refused.
  EXPECT_TRUE(ValidateMappingPairs(backwards.data(), backwards.size()));
  EXPECT_FALSE(ValidateMappingPairs(backwards.data(), backwards.size(), 1000));
}

TEST(ExtentList, LookupsAndOrder) {
  CNTFSExtentList list;
  list.Append(new NTFSExtent{100, 0, 4});
  list.Append(new NTFSExtent{-1, 4, 5});
  list.Append(new NTFSExtent{50, 9, 2});
  struct Case {
    uint64_t vcn;
    int64_t lcn;
  };
  // -1 answers both for a hole (VCN 4 to 8) and for a VCN past the end (11). VCN 3 is 100 + 3.
  for (const Case& c : std::vector<Case>{{0, 100}, {3, 103}, {4, -1}, {8, -1}, {9, 50}, {10, 51}, {11, -1}}) {
    EXPECT_EQ(list.GetLCNOfVCN(c.vcn), c.lcn) << "vcn " << c.vcn;
  }
  EXPECT_EQ(list.GetVCNOfLCN(102), 2);
  EXPECT_EQ(list.GetVCNOfLCN(51), 10);
  EXPECT_EQ(list.GetVCNOfLCN(104), -1);
  EXPECT_TRUE(list.ContainsLCN(50));
  EXPECT_FALSE(list.ContainsLCN(52));
  EXPECT_EQ(list.GetTotalLength(), 11);

  CNTFSExtentList shuffled;
  shuffled.Append(NTFSExtent{50, 9, 2});
  shuffled.Append(NTFSExtent{100, 0, 4});
  shuffled.Append(NTFSExtent{-1, 4, 5});
  // Equality depends on order, so the same three extents differ until sorted.
  EXPECT_FALSE(list.IsEqual(&shuffled));
  shuffled.SortByVCN();
  EXPECT_TRUE(list.IsEqual(&shuffled));

  CNTFSExtentList copy;
  copy.Append(NTFSExtent{1, 2, 3});
  list.CopyTo(&copy);
  // CopyTo appends: the extent already there stays first, followed by the three copied ones.
  ASSERT_EQ(copy.GetCount(), 4u);
  EXPECT_EQ(copy.GetAt(1)->physicalStart, 100);
}

TEST(ExtentList, AppendDecodedShiftsTheVirtualStart) {
  const Bytes pairs = {0x11, 0x10, 0x20, 0x11, 0x08, 0xF0, 0x00};
  CNTFSExtentList list;
  // The base of 100 moves only the virtual starts, 0 to 100 and 16 to 116; the clusters stay as
  // decoded.
  list.AppendDecoded(pairs.data(), pairs.size(), 100);
  EXPECT_EQ(Extents(list), (std::vector<NTFSExtent>{{32, 100, 16}, {16, 116, 8}}));
  const Bytes bad = {0x11, 0x10};
  list.AppendDecoded(bad.data(), bad.size(), 0);
  EXPECT_EQ(list.GetCount(), 2u);
}

// Start plus length passes INT64_MAX in the first extent, so a plain sum would overflow. The two
// last lookups have no expected value; they only have to run without overflowing.
TEST(ExtentList, LookupsNeverOverflow) {
  CNTFSExtentList list;
  list.Append(NTFSExtent{INT64_MAX, INT64_MAX - 1, INT64_MAX});
  list.Append(NTFSExtent{INT64_MIN, INT64_MIN, INT64_MAX});
  EXPECT_EQ(list.GetLCNOfVCN(UINT64_MAX), -1);
  EXPECT_EQ(list.GetLCNOfVCN(static_cast<uint64_t>(INT64_MAX)), -1);  // past INT64_MAX
  // The two lengths add up to more than 64 signed bits hold, so the total stops at the maximum.
  EXPECT_EQ(list.GetTotalLength(), INT64_MAX);
  (void)list.GetVCNOfLCN(static_cast<uint64_t>(INT64_MAX));
  (void)list.ContainsLCN(0);
}

TEST(ExtentList, SaveGoldenBytesAndLoadAppends) {
  CNTFSExtentList list;
  list.Append(NTFSExtent{0x900000, 0, 1});
  list.Append(NTFSExtent{-1, 1, 2});
  MemoryRSData out;
  list.Save(&out);
  // Little-endian 64-bit fields, with length before virtual start, unlike the order in NTFSExtent.
  // Changing this order breaks lists already saved.
  const Bytes golden = {
      2, 0, 0, 0, 0, 0, 0, 0,                          // count
      0x00, 0x00, 0x90, 0, 0, 0, 0, 0,                 // physical start
      1, 0, 0, 0, 0, 0, 0, 0,                          // length
      0, 0, 0, 0, 0, 0, 0, 0,                          // virtual start
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // sparse
      2, 0, 0, 0, 0, 0, 0, 0,
      1, 0, 0, 0, 0, 0, 0, 0,
  };
  EXPECT_EQ(out.Bytes(), golden);

  MemoryRSData in = out.Reader();
  CNTFSExtentList loaded;
  loaded.Load(&in);
  EXPECT_TRUE(loaded.IsEqual(&list));

  MemoryRSData again = out.Reader();
  CNTFSExtentList appended;
  appended.Append(NTFSExtent{7, 0, 7});
  appended.Load(&again);
  ASSERT_EQ(appended.GetCount(), 3u);
  EXPECT_EQ(appended.GetAt(0)->physicalStart, 7);
  EXPECT_EQ(appended.GetAt(2)->physicalStart, -1);
}

TEST(ExtentList, DamagedStreamsFailWithTheStreamError) {
  CNTFSExtentList list;
  for (int i = 0; i < 5; ++i) list.Append(NTFSExtent{i * 10, i, 1});
  MemoryRSData out;
  list.Save(&out);
  const Bytes saved = out.Bytes();
  // Every cut ends in the stream's error, never in a crash.
  for (size_t cut = 0; cut < saved.size(); ++cut) {
    // The whole stream is 8 + 5 * 24 = 128 bytes. A cut between two extents fails as well, since
    // the count still promises five.
    MemoryRSData in(Bytes(saved.begin(), saved.begin() + static_cast<long>(cut)));
    CNTFSExtentList loaded;
    try {
      loaded.Load(&in);
      ADD_FAILURE() << "cut at " << cut << " loaded";
    } catch (IRSException& e) {
      EXPECT_EQ(e.GetCode(), RSE_DATA_ENDED);
    }
  }
  // A count of 2^63 with the bytes of five extents behind it: only what the stream holds is read.
  Bytes lying = saved;
  // The top byte of the little-endian count. The five extents read before the stream ended stay in
  // the list after the throw.
  lying[7] = 0x80;
  MemoryRSData in(lying);
  CNTFSExtentList loaded;
  EXPECT_THROW(loaded.Load(&in), CRSException);
  EXPECT_EQ(loaded.GetCount(), 5u);

  nvk::test::ByteFlipper flipper(8);
  for (size_t i = 0; i < nvk::test::FuzzCases(500); ++i) {
    Bytes damaged = saved;
    flipper.FlipBits(damaged, 1 + flipper.Below(4));
    damaged.resize(flipper.TruncatedLength(damaged.size()));
    MemoryRSData s(damaged);
    CNTFSExtentList l;
    try {
      l.Load(&s);
    } catch (IRSException&) {
    }
    // Loading may succeed or throw; either way 128 bytes hold no more than five extents, whatever
    // the count claims.
    EXPECT_LE(l.GetCount(), 5u);
  }
}

TEST(MappingPairs, HostilePairsInExactBuffers) {
  nvk::test::ByteFlipper flipper(3);
  const Bytes seed = {0x31, 0x20, 0x00, 0x10, 0x01, 0x42, 0x10, 0x00, 0x20, 0x00, 0x01, 0x01, 0x05, 0x00};
  for (size_t i = 0; i < nvk::test::FuzzCases(4000); ++i) {
    Bytes b = seed;
    flipper.Flip(b, 1 + flipper.Below(3));
    const size_t n = flipper.TruncatedLength(b.size());
    // A length of 0 still allocates one byte, but n is what the calls receive, so they see empty
    // input.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);
    std::memcpy(exact.get(), b.data(), n);
    const bool valid = ValidateMappingPairs(exact.get(), n);
    CNTFSExtentList list;
    DecodeMappingPairs(exact.get(), n, &list);
    const int64_t count = GetMappingPairsClusterCount(exact.get(), n);
    // A negative count has to mean exactly that the validator refused the bytes.
    EXPECT_EQ(count >= 0, valid);
    if (valid) {
      EXPECT_EQ(count, list.GetTotalLength());
    }
    (void)list.GetLCNOfVCN(flipper.Below(100));
  }
}

}  // namespace
