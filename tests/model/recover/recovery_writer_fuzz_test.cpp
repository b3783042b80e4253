// LZNT1 decoding and the writer's roads against damaged input: real compressed units flipped and
// cut, random run lists and sizes, and a compressed volume with flipped clusters. Every file must
// end as done, partial, encrypted or failed, inside the target, without a crash.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <span>

#include <gtest/gtest.h>

#include "model/recover/RecoverJob.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/model/WriterTestSupport.h"
#include "tests/ntfs/NtfsOracle.h"

namespace fs = std::filesystem;
using namespace nvk::test;
using namespace nvk::test::writer;

namespace {

std::vector<uint8_t> ToBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Runs one chunk through DecodeLznt1Chunk and returns the bytes it reports as written. A negative
// count is turned into 0, so a decoder error would show up as an empty string and not as a huge
// length.
std::string Decode(const std::vector<uint8_t>& chunk, int32_t capacity = 4096) {
  // Exactly-sized copies, so that ASan sees any read or write past them.
  std::unique_ptr<uint8_t[]> in(new uint8_t[chunk.size()]);
  std::copy(chunk.begin(), chunk.end(), in.get());
  std::unique_ptr<uint8_t[]> out(new uint8_t[static_cast<size_t>(capacity)]);
  const int32_t n = DecodeLznt1Chunk(out.get(), capacity, in.get(), static_cast<int32_t>(chunk.size()));
  return std::string(reinterpret_cast<char*>(out.get()), static_cast<size_t>(std::max(n, 0)));
}

// A compression unit of the real volume: its gathered bytes and what it decodes to.
struct RealUnit {
  // Holds the unit's allocated clusters joined in run order; sparse records add nothing, so it can
  // be shorter than the 65536 bytes of a whole unit.
  std::vector<uint8_t> gathered;
  // Shorter than 65536 bytes when the file ends inside the unit, so comparisons must use this
  // length and not the unit's.
  std::string expected;  // the file's bytes of this unit
};

// The compressed units of the kit's 4 KiB-cluster volume's /packed files.
std::vector<RealUnit> RealUnits() {
  const KitImage image = NtfsKitImage(NtfsKitCase::Cluster4096);
  const uint32_t clusterBytes = 4096;
  const std::string volume = ReadFileBytes(image.path, 0, image.size);
  std::vector<RealUnit> units;
  TempDir out;  // for the contents written by the writer
  for (const ManifestEntry* e : image.manifest.Live()) {
    if (!e->Is("compressed") || e->directory) continue;
    const ntfs::OracleRecord rec = ntfs::OracleRecordOf(image.path, e->record);
    // The file's content, as the writer recovers it, is the reference for each unit.
    Tree tree(kFsNTFS, 0, 8);
    CFileNode* node = tree.Add(nullptr, [&](WriterProps& p) {
      p.name = "f";
      p.size = e->size;
      p.attributes = static_cast<uint16_t>(rec.siAttributes);
      for (const auto& r : rec.runs) p.runs.push_back(CDataRun{r.lcn, r.length});
    });
    // The unique_ptr takes over the run list, so it is freed at the end of each pass.
    std::unique_ptr<IDataRunList> runs(node->GetProperties()->GetDataRunList());
    CRecoveryWriter writer(nullptr, nullptr);
    std::vector<CompressionUnitRecord> records;
    EXPECT_TRUE(writer.SplitIntoUnits(runs.get(), records));
    const std::string content = [&] {
      // The manifest has only the hash; the bytes are read back through a mount-free path: the
      // writer itself is checked against the hash in the volumes test, so take its output.
      std::vector<uint8_t> bytes(volume.begin(), volume.end());
      // The device gets its own copy of the volume, because the original is still needed below to
      // gather raw clusters. Sectors of 512 bytes and the tree's 8 per cluster give the 4096 bytes
      // of clusterBytes.
      CMemoryStorageDevice device(std::move(bytes), 512);
      CRecoverJob job;
      const std::string path = out / ("content-" + std::to_string(e->record));
      EXPECT_EQ(job.RecoverFile(nullptr, &device, node, path.c_str(), 0), 1);
      return ReadAll(path);
    }();
    // The recovered content must match the manifest's hash before it can serve as a reference.
    // This is an EXPECT because the ASSERT macros need a function that returns void.
    EXPECT_EQ(Sha256Hex(content), e->sha256);
    size_t i = 0;
    uint64_t offset = 0;
    while (i < records.size()) {
      // Records i to j-1 make up one unit of 16 clusters. For example, 5 stored clusters and 11
      // sparse ones are two records that sum to 16, giving 20480 gathered bytes for up to 65536
      // decoded ones. This relies on no record crossing a unit boundary.
      size_t j = i;
      uint32_t clusters = 0;
      while (j < records.size() && clusters < 16) clusters += records[j++].clusterCount;
      if (records[j - 1].unitKind == 1) {
        RealUnit u;
        for (size_t k = i; k < j; ++k) {
          // A negative first cluster means there is nothing on the volume to read; used as an
          // index it would point before the buffer.
          if (records[k].firstCluster < 0) continue;
          const size_t at = static_cast<size_t>(records[k].firstCluster) * clusterBytes;
          u.gathered.insert(u.gathered.end(), volume.begin() + static_cast<long>(at),
                            volume.begin() + static_cast<long>(at + records[k].clusterCount * clusterBytes));
        }
        u.expected = content.substr(static_cast<size_t>(offset), 16 * clusterBytes);
        units.push_back(std::move(u));
      }
      // Advances for units of every kind, including those not collected, so that the next
      // compressed unit is compared with its own part of the content.
      offset += static_cast<uint64_t>(clusters) * clusterBytes;
      i = j;
    }
  }
  return units;
}

}  // namespace

TEST(Lznt1, ChunksDecodeLiteralsReferencesAndStoredData) {
  struct ChunkCase {
    const char* what;
    std::vector<uint8_t> chunk;
    std::string expected;
  };
  // Each chunk starts with a little-endian header: the top bit marks compressed data, and the low
  // 12 bits plus 3 give the chunk's whole size. So 05 B0 is 0xB005, compressed, 8 bytes in all,
  // and 03 30 is 0x3003, stored, 6 bytes. FF BF claims 4098 bytes where 5 exist. In the flag byte
  // the lowest bit comes first: 0x02 means a literal, then a token.
  const ChunkCase cases[] = {
      // flags 0x08: three literals then a token; at position 3 the offset takes 4 bits:
      // offset 2 (three back), length 6.
      {"back-reference repeating", {0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x03, 0x20}, "abcabcabc"},
      {"stored chunk", {0x03, 0x30, 'w', 'x', 'y', 'z'}, "wxyz"},
      {"reference before the start gives zeros", {0x02, 0xB0, 0x01, 0x00, 0xF0}, std::string(3, '\0')},
      {"header claims more than there is", {0xFF, 0xBF, 0x00, 'a', 'b'}, "ab"},
      {"token cut by the end", {0x03, 0xB0, 0x02, 'q', 0x10}, "q"},
      {"only a header", {0x00, 0xB0}, ""},
      {"one byte", {0x00}, ""},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decode(c.chunk), c.expected);
  }
  // The capacity bounds the output whatever the lengths say.
  EXPECT_EQ(Decode({0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x03, 0x20}, 5), "abcab");
  // The limit holds for stored chunks too, where the bytes are copied and not built from tokens.
  EXPECT_EQ(Decode({0x03, 0x30, 'w', 'x', 'y', 'z'}, 2), "wx");
  uint8_t one = 0;
  // A capacity of 0 must give 0 even with a valid output pointer. The literal works because 'w' is
  // not a hex digit and so ends the \x30 escape; a letter from a to f there would become part of
  // it.
  EXPECT_EQ(DecodeLznt1Chunk(&one, 0, reinterpret_cast<const uint8_t*>("\x03\x30wxyz"), 6), 0);
}

TEST(Lznt1, UnitsEndAtAZeroHeaderAndShortChunksArePaddedToTheirSlot) {
  // Two chunks: a short stored one (4 bytes), then "abcabcabc"; then a zero header and junk.
  const std::vector<uint8_t> in = {0x03, 0x30, 'w', 'x', 'y', 'z', 0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x03, 0x20,
                                   0x00, 0x00, 0x03, 0x30, 'j', 'u', 'n', 'k'};
  // The 0xEE fill makes any byte the decoder leaves untouched differ from the expected zeros. The
  // 16384 bytes are four slots of 4096: the second chunk must land at 4096 although the first gave
  // 4 bytes, and the last two slots stay zero because the header at input offset 14 ends the unit.
  std::vector<uint8_t> out(16384, 0xEE);
  DecodeLznt1Unit(in.data(), in.size(), out.data(), out.size());
  std::string want(16384, '\0');
  want.replace(0, 4, "wxyz");
  want.replace(4096, 9, "abcabcabc");
  EXPECT_TRUE(std::string(out.begin(), out.end()) == want);
  // A unit whose data start with a zero word is all zeros, and exactly its size.
  const std::vector<uint8_t> zero = {0x00, 0x00, 'x', 'y'};
  // The size is not a multiple of 4096, so the last 100 bytes check that a partial slot is zeroed
  // as well.
  std::vector<uint8_t> out2(4096 * 3 + 100, 0xEE);
  DecodeLznt1Unit(zero.data(), zero.size(), out2.data(), out2.size());
  EXPECT_TRUE(std::all_of(out2.begin(), out2.end(), [](uint8_t b) { return b == 0; }));
}

// Decodes the undamaged units first, where the exact output is known. Damaged units have no known
// output, so for them the test checks the count returned for a chunk and otherwise relies on
// exactly sized buffers to expose a stray read or write.
TEST(Lznt1, RealUnitsDecodeAndSurviveFlipsAndCuts) {
  const std::vector<RealUnit> units = RealUnits();
  ASSERT_GE(units.size(), 4u);
  const size_t unitBytes = 65536;
  for (const RealUnit& u : units) {
    std::vector<uint8_t> out(unitBytes);
    DecodeLznt1Unit(u.gathered.data(), u.gathered.size(), out.data(), unitBytes);
    EXPECT_TRUE(std::string(out.begin(), out.begin() + static_cast<long>(u.expected.size())) == u.expected);
  }
  ByteFlipper flipper(0x5eed);
  for (size_t n = 0; n < FuzzCases(600); ++n) {
    const RealUnit& u = units[flipper.Below(units.size())];
    std::vector<uint8_t> damaged = u.gathered;
    switch (n % 3) {
      case 0: flipper.Flip(damaged, 1 + flipper.Below(8)); break;
      case 1: flipper.PlantEdgeValue(damaged); break;
      default: damaged.resize(flipper.TruncatedLength(damaged.size())); break;
    }
    // A unit cut to nothing still gets a one-byte buffer, while the decoder is told a length of 0.
    std::unique_ptr<uint8_t[]> in(new uint8_t[std::max<size_t>(damaged.size(), 1)]);
    std::copy(damaged.begin(), damaged.end(), in.get());
    // Picks 1 to 16 slots, 4096 to 65536 bytes, so the output is often smaller than what the unit
    // would decode to and the decoder has to stop at its end.
    const size_t outBytes = 4096 * (1 + flipper.Below(16));
    std::unique_ptr<uint8_t[]> out(new uint8_t[outBytes]);
    DecodeLznt1Unit(in.get(), damaged.size(), out.get(), outBytes);
    // Each chunk on its own, with its exact input.
    if (damaged.size() >= 2) {
      std::unique_ptr<uint8_t[]> chunkOut(new uint8_t[4096]);
      // The input starts at the unit's first byte and its length is that of the whole damaged
      // unit, so it is the first chunk that gets decoded here, with data following it.
      const int32_t got = DecodeLznt1Chunk(chunkOut.get(), 4096, in.get(), static_cast<int32_t>(damaged.size()));
      EXPECT_LE(got, 4096);
      EXPECT_GE(got, 0);
    }
  }
}

TEST(RecoveryWriterFuzz, RandomRunListsAndSizesEndDonePartialOrFailedInsideTheTarget) {
  const std::string bytes = SeededBytes(77, 256 * 1024);
  ByteFlipper rng(0xF00D);
  // Mixes plausible starts with a sparse -1, other negatives down to -1001, and values large
  // enough to overflow once scaled to bytes. The range 250 to 269 straddles the end when a cluster
  // has 2 sectors: 262144 / 1024 is 256 clusters.
  auto pickStart = [&]() -> int64_t {
    switch (rng.Below(7)) {
      case 0: return -1;
      case 1: return -static_cast<int64_t>(rng.Below(1000)) - 2;
      case 2: return static_cast<int64_t>(rng.Below(INT64_MAX));
      case 3: return 250 + static_cast<int64_t>(rng.Below(20));  // around the device's end
      case 4: return 0;
      default: return static_cast<int64_t>(rng.Below(240));
    }
  };
  // Half of the draws are usable lengths of 1 to 40; the others are zero, slightly negative or
  // huge, which tests sums of start and length as well.
  auto pickLength = [&]() -> int64_t {
    switch (rng.Below(6)) {
      case 0: return static_cast<int64_t>(rng.Below(INT64_MAX));
      case 1: return -static_cast<int64_t>(rng.Below(5));
      case 2: return 0;
      default: return 1 + static_cast<int64_t>(rng.Below(40));
    }
  };
  const uint16_t attributeChoices[] = {0x20, kAttrCompressed, kAttrNtfsEncryptedStream, kAttrSparse,
                                       kAttrCompressed | kAttrSparse};
  for (size_t n = 0; n < FuzzCases(60); ++n) {
    SCOPED_TRACE(n);
    CMemoryStorageDevice device(ToBytes(bytes), 512);
    // The device has 262144 / 512 = 512 sectors, so both failing sectors lie inside it.
    if (rng.Below(2)) device.SetFailingSectors({static_cast<int64_t>(rng.Below(512)), static_cast<int64_t>(rng.Below(512))});
    TempDir out;
    Tree tree(rng.Below(4) == 0 ? kFsEXT2 : kFsNTFS, static_cast<int64_t>(rng.Below(64)), 1u << rng.Below(4));
    for (int f = 0; f < 6; ++f) {
      tree.Add(nullptr, [&](WriterProps& p) {
        p.name = "f" + std::to_string(f);
        // One size in four can reach almost 4 GiB, far beyond the device; the others stay below
        // 300000, which can still exceed its 262144 bytes.
        p.size = rng.Below(4) == 0 ? rng.Below(uint64_t{1} << 32) : rng.Below(300000);
        p.attributes = attributeChoices[rng.Below(std::size(attributeChoices))];
        // Drawn independently of the tree's file system, so properties of one kind also turn up in
        // a tree of the other.
        p.kind = rng.Below(3) == 0 ? kPropertiesExt2 : kPropertiesNTFS;
        p.runKind = rng.Below(6) == 0 ? RunKind::kNone : RunKind::kNtfs;
        // Draws 0 to 5 runs, so some files have a size but no runs. The braces guarantee that the
        // start is drawn before the length.
        for (uint64_t r = rng.Below(6); r > 0; --r) p.runs.push_back(CDataRun{pickStart(), pickLength()});
      });
    }
    CRecoverJob job;
    const int32_t result = job.RecoverFolder(nullptr, &device, tree.root(), out.path().c_str(), nullptr, 0);
    EXPECT_TRUE(result == 0 || result == 1);
    ASSERT_EQ(job.report.size(), 6u);
    for (const RecoveredFileReport& e : job.report) {
      // There is no callback that could stop the job, so no file may end as cancelled.
      EXPECT_NE(e.state, RecoveredState::kCancelled);
      if (e.state == RecoveredState::kFailed) {
        EXPECT_TRUE(e.path.empty());
        EXPECT_FALSE(e.reason.empty());
      } else {
        EXPECT_TRUE(fs::exists(e.path)) << e.path;
      }
    }
    // Both sides are made canonical because the temporary directory may itself be reached through
    // a link. The trailing slash keeps a sibling such as "/tmp/ab" from passing as inside
    // "/tmp/a".
    const std::string root = fs::canonical(out.path()).string() + "/";
    for (const auto& entry : fs::recursive_directory_iterator(out.path()))
      EXPECT_EQ(fs::canonical(entry.path()).string().rfind(root, 0), 0u);
  }
}

// Damages the data of compressed files while their runs and sizes stay correct. Every cluster can
// still be read, so each file must end as done at its full size, though its content may be wrong.
TEST(RecoveryWriterFuzz, FlippedCompressedClustersKeepEveryFileAtItsSize) {
  const KitImage image = NtfsKitImage(NtfsKitCase::Cluster4096);
  const std::string volume = ReadFileBytes(image.path, 0, image.size);
  struct Packed {
    std::string path;
    uint64_t size;
    uint16_t attributes;
    std::vector<CDataRun> runs;
  };
  std::vector<Packed> packed;
  for (const ManifestEntry* e : image.manifest.Live()) {
    if (!e->Is("compressed") || e->directory) continue;
    const ntfs::OracleRecord rec = ntfs::OracleRecordOf(image.path, e->record);
    Packed p{e->path, e->size, static_cast<uint16_t>(rec.siAttributes), {}};
    for (const auto& r : rec.runs) p.runs.push_back(CDataRun{r.lcn, r.length});
    packed.push_back(p);
  }
  ASSERT_GE(packed.size(), 3u);
  ByteFlipper flipper(0xC0FFEE);
  for (size_t n = 0; n < FuzzCases(12); ++n) {
    SCOPED_TRACE(n);
    // A fresh copy for each case, so that damage does not add up from one case to the next.
    std::vector<uint8_t> bytes(volume.begin(), volume.end());
    // Flip bytes inside the allocated clusters of the compressed files only.
    for (const Packed& p : packed) {
      for (const CDataRun& r : p.runs) {
        // Sparse runs have no clusters to damage, and their negative start would place the span
        // before the buffer.
        if (r.start < 0) continue;
        std::span<uint8_t> clusters(bytes.data() + r.start * 4096, static_cast<size_t>(r.length) * 4096);
        flipper.Flip(clusters, 1 + flipper.Below(30));
      }
    }
    CMemoryStorageDevice device(std::move(bytes), 512);
    Tree tree(kFsNTFS, 0, 8);
    for (const Packed& p : packed) {
      tree.Add(nullptr, [&](WriterProps& w) {
        // Just the last part of the path is kept, as all files go into one folder. The lookup by
        // name below therefore needs these last parts to be distinct.
        w.name = p.path.substr(p.path.rfind('/') + 1);
        w.size = p.size;
        w.attributes = p.attributes;
        w.runs = p.runs;
      });
    }
    TempDir out;
    CRecoverJob job;
    ASSERT_EQ(job.RecoverFolder(nullptr, &device, tree.root(), out.path().c_str(), nullptr, 0), 0);
    for (const RecoveredFileReport& e : job.report) {
      EXPECT_EQ(e.state, RecoveredState::kDone) << e.name;
      const Packed* p = nullptr;
      for (const Packed& q : packed)
        if (q.path.substr(q.path.rfind('/') + 1) == e.name) p = &q;
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(fs::file_size(e.path), p->size) << e.name;
    }
  }
}
