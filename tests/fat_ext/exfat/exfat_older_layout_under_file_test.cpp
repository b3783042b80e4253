// An exFAT formatted over an older layout whose exFAT began 1 MiB inside it. The older volume's
// folder /old, its entry sets still in use, lies in a cluster the newer volume gave to a file
// whose last piece ends inside it: the cluster opens with that file's bytes and the older sets
// after them stay. The newer bitmap holds the cluster in use (the file's), and no live folder
// reaches it. Those sets name clusters in the older numbering; read in the newer one they are
// the file's bytes, not their own. The complete search must never write such a file done with
// those bytes: it lists it, every stretch unproven.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fat_ext/exfat/ExfatCompleteSupport.h"
#include "tests/fixtures/ScopedTz.h"

namespace nvk::test::exfatc {
namespace {

constexpr uint32_t kCluster = 4096;
constexpr uint64_t kShift = 1 * kMiB;  // where the older volume began inside the newer one
constexpr int kOldFiles = 24;          // a file, a stream and a name entry each: 72 slots

std::string OldName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "F%05d.txt", i);
  return name;
}

std::string OldBytes(int i) { return SeededBytes(500 + static_cast<uint32_t>(i), 5000 + 300 * i); }

std::vector<uint8_t> ReadImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ExfatOptions Options(uint64_t size, const std::string& over) {
  ExfatOptions o;
  o.sizeBytes = size;
  o.extraArgs = {"-c", std::to_string(kCluster)};
  o.over = over;
  return o;
}

struct TailCase {
  const char* name;
  size_t tail;  // bytes of the newer file's last piece
};

void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

class ExfatOlderLayoutUnderFile : public ::testing::TestWithParam<TailCase> {};

TEST_P(ExfatOlderLayoutUnderFile, ItsLiveSetsAreNeverWrittenDoneWithTheNewerNumbering) {
  ScopedTz tz("UTC");
  const size_t tail = GetParam().tail;
  // The first set the piece leaves whole.
  const size_t firstWhole = ((tail + kExFatEntrySize - 1) / kExFatEntrySize + 2) / 3 * 3;
  Content old;
  old.Dir("/old");
  for (int i = 0; i < kOldFiles; ++i) old.File("/old/" + OldName(i), OldBytes(i));
  const KitImage older = MakeExfat(Options(6 * kMiB, ""), old);
  const std::vector<uint8_t> olderBytes = ReadImage(older.path);
  const exfat::ExfatGeometry og(olderBytes);
  uint64_t oldFolderByte = 0;
  for (const exfat::ImageSet& s : exfat::WalkImageSets(olderBytes)) {
    if (s.path == "/old") oldFolderByte = og.ClusterByte(s.firstCluster);
  }
  ASSERT_NE(oldFolderByte, 0u);

  // The disk region before the newer format: the older volume 1 MiB in.
  const KitImage over = CachedImage(
      "exfat older layout 1 MiB in, " + older.path, [&](const std::string& path, Manifest&) {
        std::vector<uint8_t> bytes(8 * kMiB, 0);
        std::copy(olderBytes.begin(), olderBytes.end(), bytes.begin() + kShift);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
      });
  // Where the newer volume's numbering puts the older folder, and its first free cluster.
  const std::vector<uint8_t> bare = ReadImage(MakeExfat(Options(8 * kMiB, over.path)).path);
  const exfat::ExfatGeometry bg(bare);
  const uint64_t folderByte = kShift + oldFolderByte;
  ASSERT_EQ((folderByte - bg.ClusterByte(2)) % kCluster, 0u);
  const uint64_t folderCluster = (folderByte - bg.ClusterByte(2)) / kCluster + 2;
  const uint64_t firstFree = bg.rootCluster + 1;
  ASSERT_GT(folderCluster, firstFree);
  // One file from the first free cluster, its last piece in the older folder's cluster.
  std::string fill = SeededBytes(77, (folderCluster - firstFree) * kCluster);
  fill += std::string(tail, 'x');
  const KitImage newer = MakeExfat(Options(8 * kMiB, over.path), Content().File("/fill.bin", fill));
  const std::vector<uint8_t> image = ReadImage(newer.path);
  const exfat::ExfatGeometry g(image);
  ASSERT_EQ(g.ClusterByte(folderCluster), folderByte);
  ASSERT_EQ(image[folderByte], 'x') << "the file does not end in the older folder's cluster";
  ASSERT_EQ(image[folderByte + firstWhole * kExFatEntrySize], 0x85)
      << "the older sets are not laid out as the case needs";

  CDiskDevice device(newer.path, 512);
  ASSERT_TRUE(device.IsOpen());
  auto run = RunDirect(&device);
  std::vector<CSearchedPartitionInfo*> parts;
  CSearchedPartitionInfo* volume = nullptr;
  for (const auto& p : run->search->GetFound()) {
    parts.push_back(p.get());
    if (p->partitionStart == 0) volume = p.get();
  }
  ASSERT_NE(volume, nullptr);
  run->search->BuildTree(parts);

  int listed = 0;
  for (const TreeFile& f : TreeOf(run->builder->entries[volume])) {
    for (int i = 0; i < kOldFiles; ++i) {
      const std::string name = "/" + OldName(i);
      if (f.path.size() < name.size() ||
          f.path.compare(f.path.size() - name.size(), std::string::npos, name) != 0)
        continue;
      SCOPED_TRACE(f.path);
      ++listed;
      const std::optional<RunBytes> read = ReadRunBytes(image, g, f.node);
      if (!read.has_value() || !read->placed) continue;
      EXPECT_TRUE(read->bytes.compare(0, OldBytes(i).size(), OldBytes(i)) == 0)
          << "written done with bytes not its own";
    }
  }
  // The whole sets after the file's last piece are listed, without their bytes.
  EXPECT_GE(listed, kOldFiles - static_cast<int>(firstWhole / 3));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExfatOlderLayoutUnderFile,
    ::testing::Values(
        // Whole sets follow the piece in the cluster's first sector.
        TailCase{"sets_in_the_first_sector", 300},
        // The piece cuts a set; the sector after opens with that set's rest, then whole sets.
        TailCase{"next_sector_opens_with_a_cut_rest", 1000},
        // The piece runs into the third sector; whole sets follow it there.
        TailCase{"sets_after_the_piece_in_a_later_sector", 1440}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nvk::test::exfatc
