// Run lists, the mapping-pair encoding and the packed form kept by every properties object.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "model/nodes/DataRun.h"
#include "model/store/RSData.h"
#include "tests/fixtures/ByteFlipper.h"
#include "tests/model/MemoryRSData.h"

namespace {

using Runs = std::vector<std::pair<int64_t, int64_t>>;
using Bytes = std::vector<uint8_t>;

Runs RunsOf(IDataRunList* list) {
  Runs out;
  for (CDataRun* r = list->GetFirstRun(); r != nullptr; r = list->GetNextRun()) {
    out.emplace_back(r->start, r->length);
  }
  return out;
}

std::unique_ptr<CNoneResidentNTFSDataRunList> NtfsList(const Runs& runs) {
  auto list = std::make_unique<CNoneResidentNTFSDataRunList>();
  for (auto [s, l] : runs) list->AddRun(CDataRun{s, l});
  return list;
}

Bytes PairsOf(const CPackedDataRuns* packed) {
  return Bytes(packed->GetMappingPairs(), packed->GetMappingPairs() + packed->GetMappingPairsSize());
}

TEST(DataRunList, FatAndExt2AppendersMergeByTheirRules) {
  struct Case {
    const char* name;
    bool ext2;
    Runs added;
    Runs expected;
  };
  const Case cases[] = {
      {"fat contiguous then gap", false, {{10, 5}, {15, 3}, {20, 1}}, {{10, 8}, {20, 1}}},
      {"fat never merges after a negative start", false, {{-1, 4}, {3, 2}}, {{-1, 4}, {3, 2}}},
      {"fat does not merge backwards", false, {{10, 5}, {5, 5}}, {{10, 5}, {5, 5}}},
      {"ext2 holes merge", true, {{0, 4}, {0, 2}}, {{0, 6}}},
      {"ext2 contiguous", true, {{100, 4}, {104, 4}}, {{100, 8}}},
      {"ext2 block numbered like the hole's length", true, {{0, 4}, {4, 1}}, {{0, 4}, {4, 1}}},
      {"ext2 gap", true, {{100, 4}, {105, 1}, {0, 1}}, {{100, 4}, {105, 1}, {0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<IDataRunList> list;
    if (c.ext2) {
      auto* l = new CExt2DataRunList();
      for (auto [s, n] : c.added) l->AddRun(CDataRun{s, n});
      list.reset(l);
    } else {
      auto* l = new CFATDataRunList();
      for (auto [s, n] : c.added) l->AddRun(CDataRun{s, n});
      list.reset(l);
    }
    EXPECT_EQ(RunsOf(list.get()), c.expected);
  }
}

TEST(DataRunList, IteratorOfEmptyAndFilledLists) {
  CRAWDataRunList list;
  EXPECT_EQ(list.GetFirstRun(), nullptr);
  EXPECT_TRUE(list.IsAtEnd());
  list.SetRun(int64_t{7}, int64_t{3});
  list.SetRun(uint64_t{20}, uint64_t{1});
  EXPECT_FALSE(list.IsAtEnd());  // a new list stands at its first run
  ASSERT_NE(list.GetFirstRun(), nullptr);
  EXPECT_EQ(list.GetFirstRun()->start, 7);
  EXPECT_EQ(list.GetNextRun()->start, 20);
  EXPECT_EQ(list.GetNextRun(), nullptr);
  EXPECT_TRUE(list.IsAtEnd());
  EXPECT_EQ(list.GetNextRun(), nullptr);  // stays at the end
}

// A run handed out stays where it is while the list grows, the first one (kept in the list
// itself) and the later ones alike.
TEST(DataRunList, RunsHandedOutStayPutWhileTheListGrows) {
  CNoneResidentNTFSDataRunList list;
  list.AddRun(CDataRun{10, 1});
  CDataRun* first = list.GetFirstRun();
  list.AddRun(CDataRun{20, 2});
  CDataRun* second = list.GetNextRun();
  ASSERT_NE(second, nullptr);
  for (int64_t i = 0; i < 1000; ++i) list.AddRun(CDataRun{100 + 2 * i, 1});
  EXPECT_EQ(list.GetRunCount(), 1002u);
  EXPECT_EQ(first->start, 10);
  EXPECT_EQ(second->start, 20);
  EXPECT_EQ(list.GetFirstRun(), first);
  EXPECT_EQ(list.GetNextRun(), second);
  // The FAT appender lengthens the run it handed out.
  CFATDataRunList fat;
  fat.AddRun(CDataRun{5, 1});
  CDataRun* only = fat.GetFirstRun();
  fat.AddRun(CDataRun{6, 3});
  EXPECT_EQ(only->length, 4);
  EXPECT_EQ(fat.GetRunCount(), 1u);
}

// Pair arrays on both sides of what the packed object keeps in itself (18 bytes) pack, unpack,
// save and load alike.
TEST(PackedDataRuns, PairArraysAroundTheInlineSize) {
  const struct {
    Runs runs;
    uint32_t pairBytes;
  } cases[] = {
      {{{1, 1}}, 4},
      {{{INT64_C(0x7F00000000000000), INT64_C(0x7F00000000000000)}}, 18},
      {{{INT64_C(0x7F00000000000000), INT64_C(0x7F000000000000)}}, 17},
      {{{INT64_C(0x7F00000000000000), INT64_C(0x7F00000000000000)}, {INT64_C(0x7F00000000000001), 1}}, 21},
      {{{-1, 5}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pairBytes);
    auto list = NtfsList(c.runs);
    std::unique_ptr<CPackedDataRuns> packed(CPackedDataRuns::Pack(list.get()));
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(packed->GetMappingPairsSize(), c.pairBytes);
    std::unique_ptr<IDataRunList> back(packed->Unpack());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(RunsOf(back.get()), c.runs);
    nvk::test::MemoryRSData stored(nvk::test::SavedBytes([&](IRSData* d) { packed->Save(d); }));
    std::unique_ptr<CPackedDataRuns> loaded(CPackedDataRuns::Load(&stored));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(PairsOf(loaded.get()), PairsOf(packed.get()));
  }
  // Many runs: pairs far past the stack room the packing starts with.
  Runs many;
  for (int64_t i = 0; i < 500; ++i) many.emplace_back(1000 + 300 * i, 1 + i);
  auto list = NtfsList(many);
  std::unique_ptr<CPackedDataRuns> packed(CPackedDataRuns::Pack(list.get()));
  ASSERT_NE(packed, nullptr);
  EXPECT_GT(packed->GetMappingPairsSize(), 256u);
  std::unique_ptr<IDataRunList> back(packed->Unpack());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(RunsOf(back.get()), many);
}

TEST(DataRunList, MinimalSignedWidth) {
  const std::pair<int64_t, uint32_t> cases[] = {
      {0, 1},       {127, 1},          {128, 2},          {-128, 1},         {-129, 2},
      {32767, 2},   {32768, 3},        {-32768, 2},       {-32769, 3},       {0x7FFFFFFF, 4},
      {-1, 1},      {INT64_C(0x7FFFFFFFFFFF), 6},         {INT64_MAX, 8},    {INT64_MIN, 8},
      {INT64_C(-0x80000000000000), 7}, {INT64_C(0x80000000000000), 8},
  };
  for (auto [v, n] : cases) EXPECT_EQ(MinimalSignedWidth(v), n) << v;
}

// Packing gives the expected mapping pairs and unpacking gives the runs back.
TEST(PackedDataRuns, PackAndUnpackTable) {
  struct Case {
    const char* name;
    Runs runs;
    Bytes pairs;
  };
  const Case cases[] = {
      // Nine bytes: 11 10 64 / 01 10 / 11 08 CE / 00.
      {"sparse between two runs", {{100, 16}, {-1, 16}, {50, 8}},
       {0x11, 0x10, 0x64, 0x01, 0x10, 0x11, 0x08, 0xCE, 0x00}},
      {"one run at 0", {{0, 1}}, {0x11, 0x01, 0x00, 0x00}},
      {"offset 128 needs two bytes", {{128, 1}}, {0x21, 0x01, 0x80, 0x00, 0x00}},
      {"length 128 needs two bytes", {{1, 128}}, {0x12, 0x80, 0x00, 0x01, 0x00}},
      {"backwards by one", {{10, 1}, {9, 1}}, {0x11, 0x01, 0x0A, 0x11, 0x01, 0xFF, 0x00}},
      {"backwards by 128", {{1000, 1}, {872, 1}}, {0x21, 0x01, 0xE8, 0x03, 0x11, 0x01, 0x80, 0x00}},
      {"backwards by 129", {{1000, 1}, {871, 1}},
       {0x21, 0x01, 0xE8, 0x03, 0x21, 0x01, 0x7F, 0xFF, 0x00}},
      {"only sparse", {{-1, 5}}, {0x01, 0x05, 0x00}},
      {"large cluster numbers",
       {{INT64_C(0x123456789A), 2}},
       {0x51, 0x02, 0x9A, 0x78, 0x56, 0x34, 0x12, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = NtfsList(c.runs);
    std::unique_ptr<CPackedDataRuns> packed(CPackedDataRuns::Pack(list.get()));
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(packed->GetResidentSize(), 0);
    EXPECT_EQ(PairsOf(packed.get()), c.pairs);
    std::unique_ptr<IDataRunList> back(packed->Unpack());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetKind(), kRunListNonResidentNTFS);
    EXPECT_FALSE(back->IsResident());
    EXPECT_EQ(RunsOf(back.get()), c.runs);
  }
}

// Offsets with the top bit set are negative at every width, and walking back and forth by such
// offsets survives the pack/unpack round trip.
TEST(PackedDataRuns, NegativeOffsetsAtEveryWidth) {
  for (uint32_t width = 1; width <= 8; ++width) {
    SCOPED_TRACE(width);
    const int64_t delta = width == 8 ? INT64_MIN / 2 - 1 : -(int64_t{1} << (8 * width - 1));
    const int64_t base = width == 8 ? INT64_MAX : -delta + 5;
    const Runs runs = {{base, 3}, {base + delta, 4}, {base, 2}};
    auto list = NtfsList(runs);
    std::unique_ptr<CPackedDataRuns> packed(CPackedDataRuns::Pack(list.get()));
    ASSERT_NE(packed, nullptr);
    const Bytes pairs = PairsOf(packed.get());
    // The second pair's header names the width of the negative delta.
    const size_t second = 1 + 1 + MinimalSignedWidth(base);
    ASSERT_LT(second, pairs.size());
    EXPECT_EQ(pairs[second] >> 4, MinimalSignedWidth(delta));
    EXPECT_EQ(MinimalSignedWidth(delta), width);
    std::unique_ptr<IDataRunList> back(packed->Unpack());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(RunsOf(back.get()), runs);
  }
  // The two decoding examples: one byte 0xFF is -1, three bytes 80 FF FF are -128.
  const std::pair<Bytes, int64_t> decodes[] = {
      {{0x11, 0x01, 0x64, 0x11, 0x01, 0xFF, 0x00}, 99},
      {{0x11, 0x01, 0x64, 0x31, 0x01, 0x80, 0xFF, 0xFF, 0x00}, 100 - 128},
      {{0x11, 0x01, 0x64, 0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}, 99},
  };
  for (const auto& [bytes, secondStart] : decodes) {
    CNoneResidentNTFSDataRunList list;
    EXPECT_EQ(list.DecodeMappingPairs(bytes.data(), static_cast<int>(bytes.size())), 1);
    const Runs runs = RunsOf(&list);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].first, secondStart);
  }
}

TEST(PackedDataRuns, EmptyAndResidentLists) {
  CNoneResidentNTFSDataRunList empty;
  EXPECT_EQ(CPackedDataRuns::Pack(&empty), nullptr);
  EXPECT_EQ(CPackedDataRuns::Pack(nullptr), nullptr);

  CResidentNTFSDataRunList resident;
  resident.SetRun(7000, 1, 24);
  std::unique_ptr<CPackedDataRuns> packed(CPackedDataRuns::Pack(&resident));
  ASSERT_NE(packed, nullptr);
  EXPECT_EQ(packed->GetResidentSize(), 24);
  EXPECT_EQ(PairsOf(packed.get()), (Bytes{0x21, 0x01, 0x58, 0x1B, 0x00}));
  std::unique_ptr<IDataRunList> back(packed->Unpack());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->GetKind(), kRunListResidentNTFS);
  EXPECT_TRUE(back->IsResident());
  EXPECT_EQ(back->GetResidentSize(), 24u);
  EXPECT_EQ(RunsOf(back.get()), (Runs{{7000, 1}}));

  // Resident pairs without a run, and no pairs at all, unpack to nothing.
  const uint8_t terminatorOnly[] = {0x00};
  std::unique_ptr<CPackedDataRuns> noRun(CPackedDataRuns::FromBytes(terminatorOnly, 1, 24));
  EXPECT_EQ(noRun->Unpack(), nullptr);
  std::unique_ptr<CPackedDataRuns> none(CPackedDataRuns::FromBytes(nullptr, 0, 0));
  EXPECT_EQ(none->Unpack(), nullptr);
}

// What the decoder does with pairs it cannot trust: stop and report failure, never read past the
// given size.
TEST(PackedDataRuns, DecodingRefusesBadPairs) {
  struct Case {
    const char* name;
    Bytes bytes;
    int expected;
    Runs runs;
  };
  const Case cases[] = {
      {"length field of 9 bytes", {0x19, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 0}, 0, {}},
      {"offset field of 9 bytes", {0x91, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, 0, {}},
      {"header 0xFF", {0x11, 0x01, 0x05, 0xFF, 0x00}, 0, {{5, 1}}},
      {"pair cut by the size", {0x11, 0x01, 0x05, 0x21, 0x01, 0x05}, 0, {{5, 1}}},
      {"ends at the size without terminator", {0x11, 0x02, 0x05}, 1, {{5, 2}}},
      {"empty", {}, 1, {}},
      {"zero-width fields", {0x00}, 1, {}},
      {"length of zero bytes", {0x10, 0x05, 0x00}, 1, {{5, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy so that ASan sees any read past the end.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[c.bytes.size() + (c.bytes.empty() ? 1 : 0)]);
    std::copy(c.bytes.begin(), c.bytes.end(), copy.get());
    CNoneResidentNTFSDataRunList list;
    EXPECT_EQ(list.DecodeMappingPairs(copy.get(), static_cast<int>(c.bytes.size())), c.expected);
    EXPECT_EQ(RunsOf(&list), c.runs);
    std::unique_ptr<CPackedDataRuns> packed(
        CPackedDataRuns::FromBytes(copy.get(), static_cast<uint32_t>(c.bytes.size()), 0));
    std::unique_ptr<IDataRunList> unpacked(packed->Unpack());
    EXPECT_EQ(unpacked != nullptr, c.expected == 1 && !c.bytes.empty());
  }
}

TEST(PackedDataRuns, SaveAndLoadStoredForm) {
  auto list = NtfsList({{100, 16}, {-1, 16}, {50, 8}});
  std::unique_ptr<CPackedDataRuns> packed(CPackedDataRuns::Pack(list.get()));
  const Bytes saved = nvk::test::SavedBytes([&](IRSData* d) { packed->Save(d); });
  EXPECT_EQ(saved, (Bytes{9, 0, 0, 0, 0x11, 0x10, 0x64, 0x01, 0x10, 0x11, 0x08, 0xCE, 0x00, 0, 0}));
  nvk::test::MemoryRSData in(saved);
  std::unique_ptr<CPackedDataRuns> loaded(CPackedDataRuns::Load(&in));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(PairsOf(loaded.get()), PairsOf(packed.get()));
  EXPECT_EQ(in.Remaining(), 0u);

  // No pairs: n = 0, no pair array, the resident size still stored.
  std::unique_ptr<CPackedDataRuns> empty(CPackedDataRuns::FromBytes(nullptr, 0, 0x1234));
  const Bytes emptySaved = nvk::test::SavedBytes([&](IRSData* d) { empty->Save(d); });
  EXPECT_EQ(emptySaved, (Bytes{0, 0, 0, 0, 0x34, 0x12}));
  nvk::test::MemoryRSData emptyIn(emptySaved);
  std::unique_ptr<CPackedDataRuns> emptyLoaded(CPackedDataRuns::Load(&emptyIn));
  ASSERT_NE(emptyLoaded, nullptr);
  EXPECT_EQ(emptyLoaded->GetMappingPairs(), nullptr);
  EXPECT_EQ(emptyLoaded->GetResidentSize(), 0x1234);
  EXPECT_EQ(nvk::test::SavedBytes([](IRSData* d) { CPackedDataRuns::SaveOrEmpty(nullptr, d); }),
            (Bytes{0, 0, 0, 0, 0, 0}));

  EXPECT_EQ(CPackedDataRuns::Load(nullptr), nullptr);
  packed->Save(nullptr);  // nothing happens
}

// A run past a volume's cut keeps its kind and its cluster through the packed and the stored form
// (a saved scan result), between every other kind of run, at the ends of the cluster range; an
// unknown stretch and a sparse hole stay what they were.
TEST(PackedDataRuns, PastCutRunsKeepTheirKindAndClusterInTheStoredForm) {
  const Runs runs = {{100, 16},
                     {PastCutRunStart(5000), 3},
                     {kRunUnknownPlace, 2},
                     {PastCutRunStart(5005), 4},
                     {-1, 8},
                     {PastCutRunStart(0), 1},
                     {PastCutRunStart(kMaxPastCutCluster), 1},
                     {7, 1}};
  auto list = NtfsList(runs);
  std::unique_ptr<CPackedDataRuns> packed(CPackedDataRuns::Pack(list.get()));
  ASSERT_NE(packed, nullptr);
  nvk::test::MemoryRSData in(nvk::test::SavedBytes([&](IRSData* d) { packed->Save(d); }));
  std::unique_ptr<CPackedDataRuns> loaded(CPackedDataRuns::Load(&in));
  ASSERT_NE(loaded, nullptr);
  std::unique_ptr<IDataRunList> back(loaded->Unpack());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(RunsOf(back.get()), runs);
  std::vector<int64_t> pastCut;
  for (auto [start, length] : RunsOf(back.get()))
    if (IsPastCutRun(start)) pastCut.push_back(PastCutCluster(start));
  EXPECT_EQ(pastCut, (std::vector<int64_t>{5000, 5005, 0, kMaxPastCutCluster}));
  // A damaged start a little below -1 is no past-cut run.
  for (const int64_t start : {int64_t{kRunUnknownPlace}, int64_t{-1}, int64_t{0}, int64_t{-7},
                              int64_t{1} - (int64_t{1} << 62)})
    EXPECT_FALSE(IsPastCutRun(start)) << start;
}

// A stream that ends at any point gives null and leaves nothing allocated (ASan's leak check),
// and a lying pair count ends in the stream's failure, not in a 4 GiB allocation.
TEST(PackedDataRuns, LoadFromBrokenStreams) {
  auto list = NtfsList({{100, 16}, {-1, 16}, {50, 8}});
  std::unique_ptr<CPackedDataRuns> packed(CPackedDataRuns::Pack(list.get()));
  const Bytes saved = nvk::test::SavedBytes([&](IRSData* d) { packed->Save(d); });
  for (size_t cut = 0; cut < saved.size(); ++cut) {
    nvk::test::MemoryRSData in(saved);
    in.FailAfter(cut);
    EXPECT_EQ(CPackedDataRuns::Load(&in), nullptr) << cut;
  }
  const std::pair<Bytes, const char*> lies[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x01}, "n = 0xFFFFFFFF"},
      {{0x00, 0x00, 0x00, 0x80, 0x11, 0x01, 0x02, 0x00, 0x00, 0x00}, "n = 2^31"},
      {{0x10, 0x00, 0x00, 0x00, 0x11, 0x01, 0x02, 0x00, 0x00}, "n = 16 with 5 bytes left"},
  };
  for (const auto& [bytes, name] : lies) {
    nvk::test::MemoryRSData in(bytes);
    EXPECT_EQ(CPackedDataRuns::Load(&in), nullptr) << name;
  }
}

TEST(DataRunList, StoredFormOfListsRoundTrips) {
  CResidentNTFSDataRunList resident;
  resident.SetRun(7000, 1, 24);
  const Bytes saved = nvk::test::SavedBytes([&](IRSData* d) { resident.Save(d); });
  ASSERT_EQ(saved.size(), 4u + 16u + 4u);
  EXPECT_EQ(saved[0], 1);
  EXPECT_EQ(saved[20], 24);
  nvk::test::MemoryRSData in(saved);
  CResidentNTFSDataRunList back;
  back.Load(&in);
  EXPECT_EQ(RunsOf(&back), (Runs{{7000, 1}}));
  EXPECT_EQ(back.GetResidentSize(), 24u);

  CExt2DataRunList ext2;
  ext2.AddRun(uint64_t{500}, uint64_t{2});
  ext2.AddRun(CDataRun{-5, 1});
  const Bytes ext2Saved = nvk::test::SavedBytes([&](IRSData* d) { ext2.Save(d); });
  EXPECT_EQ(ext2Saved.size(), 4u + 32u);
  nvk::test::MemoryRSData ext2In(ext2Saved);
  CExt2DataRunList ext2Back;
  ext2Back.Load(&ext2In);
  EXPECT_EQ(RunsOf(&ext2Back), (Runs{{500, 2}, {-5, 1}}));

  // A count larger than the runs that follow ends in the stream's exception after the runs
  // that did arrive, which the list keeps and frees.
  Bytes lying = ext2Saved;
  lying[0] = 0xFF;
  lying[3] = 0xFF;
  nvk::test::MemoryRSData lyingIn(lying);
  CExt2DataRunList partial;
  try {
    partial.Load(&lyingIn);
    ADD_FAILURE() << "no exception";
  } catch (IRSException& e) {
    EXPECT_EQ(e.GetCode(), static_cast<uint32_t>(RSE_DATA_ENDED));
  }
  EXPECT_EQ(partial.GetRunCount(), 2u);
}

// Mapping pairs byte-flipped and cut at every length: each case decodes or is refused.
TEST(PackedDataRunsFuzz, FlippedAndTruncatedPairs) {
  const Bytes seeds[] = {
      {0x11, 0x10, 0x64, 0x01, 0x10, 0x11, 0x08, 0xCE, 0x00},
      {0x31, 0x40, 0x00, 0x10, 0x02, 0x22, 0x00, 0x01, 0x34, 0x12, 0x01, 0x20, 0x43, 0x08, 0x00,
       0x01, 0x80, 0xFF, 0x00},
      {0x21, 0x01, 0x58, 0x1B, 0x00},
      {0x88, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00},
  };
  nvk::test::ByteFlipper flipper(0x5EED0001);
  size_t decoded = 0;
  size_t refused = 0;
  auto feed = [&](const Bytes& bytes, uint16_t resident) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    CNoneResidentNTFSDataRunList list;
    list.DecodeMappingPairs(copy.get(), static_cast<int>(bytes.size()));
    std::unique_ptr<CPackedDataRuns> packed(
        CPackedDataRuns::FromBytes(copy.get(), static_cast<uint32_t>(bytes.size()), resident));
    std::unique_ptr<IDataRunList> out(packed->Unpack());
    (out ? decoded : refused)++;
    if (out) {
      // Whatever decodes packs again and decodes to the same runs.
      std::unique_ptr<CPackedDataRuns> again(CPackedDataRuns::Pack(out.get()));
      if (again) {
        std::unique_ptr<IDataRunList> twice(again->Unpack());
        if (resident == 0) {
          ASSERT_NE(twice, nullptr);
          EXPECT_EQ(RunsOf(twice.get()), RunsOf(out.get()));
        }
      }
    }
  };
  for (const Bytes& seed : seeds) {
    for (size_t cut = 0; cut <= seed.size(); ++cut) {
      feed(Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(cut)), 0);
      feed(Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(cut)), 24);
    }
    for (size_t pos = 0; pos < seed.size(); ++pos) {
      for (int bit = 0; bit < 8; ++bit) {
        Bytes flipped = seed;
        flipped[pos] = static_cast<uint8_t>(flipped[pos] ^ (1u << bit));
        feed(flipped, 0);
      }
    }
    const size_t rounds = nvk::test::FuzzCases(300);
    for (size_t i = 0; i < rounds; ++i) {
      Bytes damaged = seed;
      flipper.Flip(damaged, 1 + flipper.Below(3));
      damaged.resize(flipper.TruncatedLength(damaged.size()));
      feed(damaged, static_cast<uint16_t>(flipper.Below(2) * 24));
    }
  }
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(refused, 0u);
}

// Random packed-run records fed to Load: each loads or is refused, and whatever loads unpacks or
// is refused without harm.
TEST(PackedDataRunsFuzz, RandomStoredRecords) {
  nvk::test::ByteFlipper flipper(0x5EED0002);
  const size_t rounds = nvk::test::FuzzCases(2000);
  for (size_t i = 0; i < rounds; ++i) {
    Bytes record(flipper.Below(40));
    for (uint8_t& b : record) b = static_cast<uint8_t>(flipper.Below(256));
    if (record.size() >= 4 && flipper.Below(2) == 0) {
      // A plausible count most of the time, so that the bytes get decoded.
      const uint32_t n = static_cast<uint32_t>(flipper.Below(record.size()));
      for (int k = 0; k < 4; ++k) record[static_cast<size_t>(k)] = static_cast<uint8_t>(n >> (8 * k));
    }
    nvk::test::MemoryRSData in(record);
    std::unique_ptr<CPackedDataRuns> loaded(CPackedDataRuns::Load(&in));
    if (loaded) std::unique_ptr<IDataRunList>(loaded->Unpack());
  }
}

}  // namespace
