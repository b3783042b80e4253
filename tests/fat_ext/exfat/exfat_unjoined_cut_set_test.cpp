// A removed folder's set cut at its first cluster's end, whose rest lay in the folder's next
// cluster, written over since: no record completes it, and no file is listed for it. Its file and
// stream entries still name its file's cluster and times. When that file took a cluster an
// earlier deleted file's whole set names, the complete search must not write the earlier file done
// with the later file's bytes; where the cut set's file is the earlier one, the listed file,
// written later over its cluster, keeps it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fat_ext/exfat/ExFatDirEntry.h"
#include "tests/fat_ext/exfat/ExfatCompleteSupport.h"
#include "tests/fixtures/ScopedTz.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::exfatc {
namespace {

constexpr uint32_t kCluster = 4096;
// DOS timestamps two seconds apart (2021-03-04 05:06:08, 05:06:10, and 05:06:06).
constexpr uint32_t kEarlier = 0x526428C4;
constexpr uint32_t kLater = kEarlier + 1;
constexpr uint32_t kEarliest = kEarlier - 1;
// 32 letters: a file, a stream and three name entries; 25 sets fill 125 of a cluster's 128 slots,
// and the 26th is cut after its first name entry.
constexpr int kGoneFiles = 30;
constexpr int kCutSet = 25;
constexpr uint64_t kEarlierSize = 3000;

std::string CutFolderName(int i) {
  char number[8];
  std::snprintf(number, sizeof number, "%04d", i);
  return std::string(number) + " a rather long file name.bin";
}

KitImage RemovedFolderBesideAnEarlierFile() {
  Content c;
  c.Dir("/old").File("/old/earlier.bin", SeededBytes(700, kEarlierSize));
  c.Dir("/gone");
  for (int i = 0; i < kGoneFiles; ++i)
    c.File("/gone/" + CutFolderName(i), SeededBytes(800 + i, 1000));
  c.Delete("/old/earlier.bin");
  c.Delete("/gone");
  ExfatOptions o;
  o.sizeBytes = 16 * kMiB;
  o.extraArgs = {"-c", std::to_string(kCluster)};
  return MakeExfat(o, c);
}

void Put32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Put64(std::vector<uint8_t>& b, uint64_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// Sets the set's create and modified times and its checksum, taken over the in-use form as the
// driver takes it.
void SetTimes(std::vector<uint8_t>& set, uint32_t time) {
  std::memcpy(set.data() + 8, &time, 4);
  std::memcpy(set.data() + 12, &time, 4);
  set[20] = 0;
  set[21] = 0;
  std::vector<uint8_t> live = set;
  for (size_t e = 0; e < live.size(); e += kExFatEntrySize) live[e] |= 0x80;
  const uint16_t sum = ExFatEntrySetChecksum(live.data(), live.size());
  std::memcpy(set.data() + 2, &sum, 2);
}

struct CutCase {
  const char* name;
  uint32_t cutSetTime;       // the earlier file's is kEarlier
  bool clusterHoldsCutFile;  // the shared cluster holds the cut set's file's bytes, else the
                             // earlier file's
  bool earlierWrittenDone;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class ExfatCutSetClaims : public ::testing::TestWithParam<CutCase> {};

TEST_P(ExfatCutSetClaims, TheCutSetsFileContestsTheClusterItsStreamEntryNames) {
  ScopedTz tz("UTC");
  const CutCase& k = GetParam();
  const KitImage kit = RemovedFolderBesideAnEarlierFile();
  std::vector<uint8_t> image;
  {
    std::ifstream in(kit.path, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const exfat::ExfatGeometry g(image);
  ASSERT_EQ(g.ClusterBytes(), kCluster);
  const std::vector<exfat::ImageSet> sets = exfat::WalkImageSets(image);
  const exfat::ImageSet* earlier = nullptr;
  const exfat::ImageSet* gone = nullptr;
  for (const exfat::ImageSet& s : sets) {
    if (s.path == "/old/earlier.bin") earlier = &s;
    if (s.path == "/gone") gone = &s;
  }
  ASSERT_NE(earlier, nullptr);
  ASSERT_NE(gone, nullptr);
  ASSERT_FALSE(earlier->inUse);
  const uint32_t shared = earlier->firstCluster;
  // The 26th set begins in the folder's first cluster's last three slots.
  const uint64_t cut = g.ClusterByte(gone->firstCluster) + uint64_t{kCutSet} * 5 * kExFatEntrySize;
  ASSERT_EQ(image[cut], 0x05) << "the folder's sets are not laid out as the case needs";
  ASSERT_EQ(image[cut + 1], 4);
  // Its rest: the cluster that opens with its last two name entries, which a later file took.
  const uint64_t restAt = exfat::ClusterOpeningWithName(image, g, u"ong file name.b");
  ASSERT_NE(restAt, 0u) << "the cut set's rest was not found";
  std::memset(image.data() + restAt, 'x', kCluster);

  // The cut set's file took the earlier file's cluster; its times and the bytes there as the
  // case says. Its checksum is left as it was: with its rest gone, nothing can check it.
  std::vector<uint8_t> head(image.begin() + static_cast<std::ptrdiff_t>(cut),
                            image.begin() + static_cast<std::ptrdiff_t>(cut + 3 * kExFatEntrySize));
  Put32(head, kExFatEntrySize + 20, shared);
  Put64(head, kExFatEntrySize + 8, 3500);
  Put64(head, kExFatEntrySize + 24, 3500);
  std::memcpy(head.data() + 8, &k.cutSetTime, 4);
  std::memcpy(head.data() + 12, &k.cutSetTime, 4);
  head[20] = 0;
  head[21] = 0;
  std::copy(head.begin(), head.end(), image.begin() + static_cast<std::ptrdiff_t>(cut));
  std::vector<uint8_t> own = earlier->bytes;
  SetTimes(own, kEarlier);
  std::copy(own.begin(), own.end(), image.begin() + static_cast<std::ptrdiff_t>(earlier->offset));
  const std::string earlierBytes = SeededBytes(700, kEarlierSize);
  const std::string cutBytes = SeededBytes(900, 3500);
  const std::string& there = k.clusterHoldsCutFile ? cutBytes : earlierBytes;
  std::memcpy(image.data() + g.ClusterByte(shared), there.data(), there.size());
  const TempDir dir;
  const std::string path = dir / "volume.img";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
  }

  CDiskDevice device(path, 512);
  ASSERT_TRUE(device.IsOpen());
  const OneVolumeTree tree = CompleteTreeOfOneVolume(&device);
  ASSERT_NE(tree.volume, nullptr);
  const TreeFile* listed = nullptr;
  for (const TreeFile& f : tree.files) {
    if (f.path == "/old/earlier.bin") listed = &f;
    // The cut set lists nothing.
    EXPECT_EQ(f.path.find(CutFolderName(kCutSet)), std::string::npos) << f.path;
  }
  ASSERT_NE(listed, nullptr);
  const std::optional<RunBytes> read = ReadRunBytes(image, g, listed->node);
  ASSERT_TRUE(read.has_value()) << "no runs";
  EXPECT_EQ(read->placed, k.earlierWrittenDone);
  if (read->placed) {
    EXPECT_TRUE(read->bytes.compare(0, kEarlierSize, earlierBytes) == 0)
        << "written done with bytes not its own";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExfatCutSetClaims,
    ::testing::Values(
        // The cut set's file was written later, over the earlier file's cluster: its bytes are
        // there, and the earlier file has none of its own left.
        CutCase{"cut_set_written_later", kLater, true, false},
        // Of one time: nothing tells which was written over the other.
        CutCase{"cut_set_of_the_same_time", kEarlier, true, false},
        // The listed file was written later, over the cut set's file's cluster: its own bytes.
        CutCase{"cut_set_written_earlier", kEarliest, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nvk::test::exfatc
