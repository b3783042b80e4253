// The directory-cluster classifier on clusters of a volume made by mkfs.fat and mtools, on
// hand-made entry buffers for the cases no tool writes, and on hostile bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fat_ext/fat/FATDirEntry.h"
#include "fat_ext/fat/FatFolderAnalyzer.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
#include "tests/fixtures/Images.h"

namespace nvk::test::fat {
namespace {

// One callback's arguments. The short name is stored as a string of its own, so a record stays
// readable after the analyzed buffer is gone.
struct Seen {
  int32_t longStart;
  uint32_t index;
  bool dots;
  uint32_t user;
  std::string name;
};

class Recorder : public CFatFolderAnalyzeCB {
 public:
  // The checks run inside the callback, so each reported entry is tested in every analysis that
  // uses a Recorder.
  void OnEntry(CFatFolderAnalyzer* record, const CFATDirEntry& entry, int32_t longStart, uint32_t index, bool dots,
               uint32_t user) override {
    EXPECT_NE(record, nullptr);
    EXPECT_LT(index * 32u, length);
    // longStart is signed because -1 stands for "no long name"; a real run has to begin before its
    // short entry, so one strict comparison covers both cases.
    EXPECT_LT(longStart, static_cast<int32_t>(index));
    seen.push_back({longStart, index, dots, user, entry.GetShortName(false)});
  }
  // Must hold the buffer size before the analysis starts; left at 0, the index check in OnEntry
  // fails for every entry.
  uint32_t length = 0;
  std::vector<Seen> seen;
};

// Results copied out of the analyzer and recorder, which are both locals of Analyse.
struct Analysis {
  uint32_t kind;
  int32_t count;
  uint32_t dot, dotDot, highest;
  bool result;
  std::vector<Seen> seen;
};

// The buffer is copied into an allocation of exactly its size, so that a read past it trips
// the address sanitizer.
Analysis Analyse(const std::vector<uint8_t>& bytes, uint32_t user = 0) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
  // Skipped for an empty vector, whose data() may be null.
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  CFatFolderAnalyzer analyzer(static_cast<uint32_t>(bytes.size()));
  Recorder recorder;
  recorder.length = static_cast<uint32_t>(bytes.size());
  const bool result = analyzer.Analyze(exact.get(), &recorder, user) != 0;
  EXPECT_EQ(analyzer.GetBufferLength(), bytes.size());
  return {analyzer.GetKind(),       analyzer.GetEntryCount(),     analyzer.GetDotCluster(),
          analyzer.GetDotDotCluster(), analyzer.GetHighestCluster(), result,
          recorder.seen};
}

class FatFolderAnalyzer : public ::testing::Test {
 protected:
  // One volume serves the whole suite. SUB gets 26 slots: two dot entries, two long-name entries
  // plus a short one for the 20-character name, DEEP, and 20 numbered files. At 16 slots per
  // cluster that fills the first cluster and puts F10 to F19 in a second, which the later counts
  // rely on.
  static void SetUpTestSuite() {
    FatOptions options;
    options.fatBits = 16;
    options.sizeBytes = 16 * kMiB;
    options.sectorsPerCluster = 1;  // 16 entries per cluster
    Content content;
    content.File("/SUB/A long name file.txt", SeededBytes(1, 700));
    content.File("/SUB/DEEP/X.BIN", SeededBytes(2, 100));
    for (int i = 0; i < 20; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/SUB/F%02d.BIN", i);
      content.File(name, SeededBytes(10 + i, 100 + i));
    }
    // Deletion marks the directory slot and leaves it in place, so the entries after it keep their
    // positions.
    content.Delete("/SUB/F03.BIN");
    // 4096 bytes fill eight 512-byte clusters exactly, so the cluster tested as text has no zero
    // padding.
    content.File("/TEXT.TXT", TextBytes(3, 4096));
    kit = new KitImage(MakeFat(options, content));
    image = new std::vector<uint8_t>(ImageBytes(kit->path));
  }
  static void TearDownTestSuite() {
    delete kit;
    delete image;
  }
  // Returns a copy, so a test can alter the bytes without touching the image shared by the suite.
  static std::vector<uint8_t> Cluster(const FatGeometry& g, uint32_t c) {
    const uint64_t at = g.ClusterByte(c);
    return std::vector<uint8_t>(image->begin() + static_cast<int64_t>(at),
                                image->begin() + static_cast<int64_t>(at + g.ClusterBytes()));
  }
  static KitImage* kit;
  static std::vector<uint8_t>* image;
};
KitImage* FatFolderAnalyzer::kit = nullptr;
std::vector<uint8_t>* FatFolderAnalyzer::image = nullptr;

TEST_F(FatFolderAnalyzer, ClustersOfARealVolume) {
  const FatGeometry g(*image);
  ASSERT_EQ(g.kind, kFatKind16);
  ASSERT_EQ(g.ClusterBytes(), 512u);
  const uint64_t subAt = FindEntry(*image, g, 0, Name11("SUB", "").c_str());
  // Offset 0 is in the boot sector and can't be a directory entry.
  ASSERT_NE(subAt, 0u);
  const uint32_t sub = EntryCluster(*image, subAt);
  const uint32_t subSecond = NextCluster(*image, g, sub);
  // Data clusters are numbered from 2, and values from the bad-cluster mark upwards are not links,
  // so these two checks prove that SUB really continues in another cluster.
  ASSERT_GE(subSecond, 2u);
  ASSERT_LT(subSecond, kFatBadCluster);
  const uint32_t deep = EntryCluster(*image, FindEntry(*image, g, sub, Name11("DEEP", "").c_str()));
  const uint32_t text =
      EntryCluster(*image, FindEntry(*image, g, 0, Name11("TEXT", "TXT").c_str()));
  uint32_t highestInSub = 0;
  for (uint64_t at = g.ClusterByte(sub); at < g.ClusterByte(sub) + 512; at += 32) {
    // Long-name entries (attribute 0x0F) are left out because their bytes 20 and 21 hold name
    // characters instead of the high half of a cluster number.
    if ((*image)[at + 11] != 0x0F) highestInSub = std::max(highestInSub, EntryCluster(*image, at));
  }
  // The fixed seed gives the same noise on every run, so the expected rejection is repeatable.
  std::mt19937_64 random(7);
  std::vector<uint8_t> noise(512);
  for (uint8_t& b : noise) b = static_cast<uint8_t>(random());

  // The count leaves out dot and long-name slots but includes the deleted file: 16 - 2 - 2 = 12
  // for SUB's first cluster. A ".." of 0 is how FAT records the root as parent, while DEEP's ".."
  // holds SUB's own cluster.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t kind;
    int32_t count;
    uint32_t dot, dotDot;
  } cases[] = {
      // ".", "..", two long-name entries and their short entry, DEEP, F00-F09 (F03 deleted).
      {"first cluster of a folder in the root", Cluster(g, sub), kFolderFirst, 12, sub, 0},
      {"second cluster of that folder", Cluster(g, subSecond), kFolderLater, 10, 0, 0},
      {"first cluster of a folder in a folder", Cluster(g, deep), kFolderFirst, 1, deep, sub},
      {"a text file's data", Cluster(g, text), kFolderNone, 0, 0, 0},
      {"random bytes", noise, kFolderNone, 0, 0, 0},
      {"zeros", std::vector<uint8_t>(512, 0), kFolderNone, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Analysis a = Analyse(c.bytes, 77);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.result, c.kind != kFolderNone);
    EXPECT_EQ(a.count, c.count);
    EXPECT_EQ(a.dot, c.dot);
    EXPECT_EQ(a.dotDot, c.dotDot);
    if (c.kind == kFolderNone) {
      EXPECT_EQ(a.highest, 0u);
    }
  }

  // What the callback sees in the folder's first cluster: the long name's run starts at entry 2.
  const Analysis first = Analyse(Cluster(g, sub), 77);
  EXPECT_EQ(first.highest, highestInSub);
  // An assertion, because the lines below index into the vector.
  ASSERT_EQ(first.seen.size(), 12u);
  EXPECT_EQ(first.seen[0].name, "ALONGN~1.TXT");
  EXPECT_EQ(first.seen[0].longStart, 2);
  EXPECT_EQ(first.seen[0].index, 4u);
  EXPECT_EQ(first.seen[1].name, "DEEP");
  EXPECT_EQ(first.seen[1].longStart, -1);
  // Callbacks 0 and 1 are the long-named file and DEEP, so F00 is number 2 and F03 number 5.
  // Deletion overwrites the first character on disk, and '#' appears in its place.
  EXPECT_EQ(first.seen[5].name, "#03.BIN");
  for (const Seen& s : first.seen) {
    // The flag describes the cluster, not the entry: it is set for ordinary files too when the
    // cluster opens with dot entries.
    EXPECT_TRUE(s.dots);
    EXPECT_EQ(s.user, 77u);
  }
  const Analysis later = Analyse(Cluster(g, subSecond));
  ASSERT_FALSE(later.seen.empty());
  EXPECT_FALSE(later.seen[0].dots);
  // With no dot entries to skip, slot 0 is already an ordinary file.
  EXPECT_EQ(later.seen[0].index, 0u);
}

// Builds a raw 32-byte entry. name11 must supply 11 bytes, space-padded and without a dot; they
// are copied by count, so embedded zeros survive. The cluster is split in two: 0x12345 puts 0x45
// and 0x23 in bytes 26 and 27, and 0x01 in byte 20.
std::vector<uint8_t> Entry(const char* name11, uint8_t attr, uint32_t cluster, uint32_t size) {
  std::vector<uint8_t> e(32, 0);
  std::memcpy(e.data(), name11, 11);
  e[11] = attr;
  e[20] = static_cast<uint8_t>(cluster >> 16);
  e[21] = static_cast<uint8_t>(cluster >> 24);
  e[26] = static_cast<uint8_t>(cluster);
  e[27] = static_cast<uint8_t>(cluster >> 8);
  for (int i = 0; i < 4; ++i) e[28 + i] = static_cast<uint8_t>(size >> (8 * i));
  // Little-endian 0x5264: 41 years after 1980, month 3, day 4.
  e[24] = 0x64, e[25] = 0x52;  // 2021-03-04
  return e;
}

// Pads with zero bytes up to total and never cuts: two entries give 64 bytes followed by 448
// zeros, which read as the end of the directory.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts, size_t total = 512) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  out.resize(std::max(total, out.size()), 0);
  return out;
}

TEST(FatFolderAnalyzerCrafted, RulesNoToolWrites) {
  const auto dot = Entry(".          ", 0x10, 40, 0);
  const auto dotDot = Entry("..         ", 0x10, 30, 0);
  const auto empty1 = Entry("EMPTY1  TXT", 0x20, 0, 0);
  const auto empty2 = Entry("EMPTY2  TXT", 0x20, 0, 0);
  const auto fileA = Entry("A       BIN", 0x20, 50, 10);
  const auto fileB = Entry("B       BIN", 0x20, 51, 10);
  auto broken = Entry("BROKEN  BIN", 0x20, 52, 10);
  broken[0] = ' ';  // a blank first byte fails validation
  // The literal is split after \x41 because 'a' is a hex digit and would be taken into the escape.
  // The pieces add up to exactly the 11 bytes that Entry copies.
  auto longPart = Entry("\x41" "a\0b\0c\0d\0e\0", 0x0F, 0, 0);
  // Cluster 30 is the same as in dotDot, which makes this entry point at the parent.
  auto parentWithLong = Entry("UP      DIR", 0x10, 30, 0);
  // The highest cluster covers the dot entries as well: with two empty files after them it is 40,
  // from ".". Entries from the broken one onwards add nothing, so fileA followed by broken gives
  // 50, not 52.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t kind;
    int32_t count;
    uint32_t highest;
  } cases[] = {
      {"two empty files in a row: no directory", Join({empty1, empty2}), kFolderNone, 0, 0},
      {"the same after the dot entries", Join({dot, dotDot, empty1, empty2}), kFolderFirst, 1, 40},
      {"dot entries, then a broken entry", Join({dot, dotDot, fileA, broken}), kFolderFirst, 1, 50},
      {"broken entry after live entries", Join({fileA, fileB, broken}), kFolderNone, 0, 0},
      {"live entries ending in zeros", Join({fileA, fileB}), kFolderLater, 2, 51},
      {"first entry broken", Join({broken, fileA}), kFolderNone, 0, 0},
      {"a '.' away from the head counts as an entry", Join({fileA, dot, fileB}), kFolderLater, 3, 51},
      {"long-name run only", Join({longPart, longPart}), kFolderNone, 0, 0},
      {"a cluster of dot entries", Join({dot, dotDot, dot, dot, dot, dot}), kFolderFirst, 1, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Analysis a = Analyse(c.bytes);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.count, c.count);
    EXPECT_EQ(a.highest, c.highest);
  }
  // A long-name run before an entry that points at the parent is not that entry's name.
  const Analysis up = Analyse(Join({dot, dotDot, longPart, parentWithLong}));
  ASSERT_EQ(up.seen.size(), 1u);
  EXPECT_EQ(up.seen[0].longStart, -1);
  const Analysis named = Analyse(Join({dot, dotDot, longPart, longPart, fileA}));
  ASSERT_EQ(named.seen.size(), 1u);
  // The run fills slots 2 and 3 and the file is in slot 4; the reported start is the first slot of
  // the run.
  EXPECT_EQ(named.seen[0].longStart, 2);
  // A volume label forgets the run before it.
  const Analysis label = Analyse(Join({longPart, Entry("MY LABEL   ", 0x08, 0, 0), fileA}));
  ASSERT_EQ(label.seen.size(), 2u);
  // The label gets a callback of its own, so seen[0] is the label in slot 1 and seen[1] is fileA.
  // Had the run been kept, this would be 0.
  EXPECT_EQ(label.seen[0].longStart, -1);
  // A record is reset by each analysis.
  CFatFolderAnalyzer analyzer(512);
  const auto folder = Join({dot, dotDot, fileA});
  const auto zeros = std::vector<uint8_t>(512, 0);
  // The callback is optional: a null one still yields a full classification.
  EXPECT_TRUE(analyzer.Analyze(folder.data(), nullptr, 0));
  EXPECT_FALSE(analyzer.Analyze(zeros.data(), nullptr, 0));
  EXPECT_EQ(analyzer.GetDotCluster(), 0u);
  EXPECT_EQ(analyzer.GetEntryCount(), 0);
  // A null buffer is refused even though the analyzer was built for 512 bytes.
  EXPECT_FALSE(analyzer.Analyze(nullptr, nullptr, 0));
}

// Byte flips of the real clusters and buffers of every awkward length: the analysis reads only
// whole entries inside its length and its callback indices stay inside the buffer.
TEST_F(FatFolderAnalyzer, HostileBytes) {
  const FatGeometry g(*image);
  const uint32_t sub = EntryCluster(*image, FindEntry(*image, g, 0, Name11("SUB", "").c_str()));
  const std::vector<uint8_t> base = Cluster(g, sub);
  std::mt19937_64 random(11);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> bytes = base;
    const int flips = 1 + static_cast<int>(random() % 40);
    // Each step flips a single bit, so much of the folder's structure survives and the analysis
    // gets further than it would on pure noise.
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
    // The + 1 lets the full 512 bytes occur as well as every shorter length down to 0.
    bytes.resize(random() % (bytes.size() + 1));
    const Analysis a = Analyse(bytes);
    // Integer division counts whole entries only: 100 bytes allow at most 3.
    EXPECT_LE(a.count, static_cast<int32_t>(bytes.size() / 32));
    EXPECT_EQ(a.result, a.kind != kFolderNone);
  }
  // The lengths sit around the entry boundaries. 64 bytes hold both dot entries, enough for a
  // folder's first cluster; at 63 the ".." entry is one byte short and the result is no folder.
  for (size_t length : {0, 1, 31, 33, 63, 64}) {
    const Analysis a = Analyse(std::vector<uint8_t>(base.begin(), base.begin() + static_cast<int64_t>(length)));
    EXPECT_EQ(a.kind, length >= 64 ? kFolderFirst : kFolderNone) << length;
  }
}

}  // namespace
}  // namespace nvk::test::fat
