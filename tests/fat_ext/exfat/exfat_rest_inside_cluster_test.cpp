// Two removed folders whose last sets are cut at the same entry of their first cluster's end, with
// names alike past their first fifteen letters ("0025 a rather long file name.bin" and "1025 ..."):
// their rests (the last two name entries) are the same bytes, so each completes either set by its
// checksum. Each rest opens its folder's next cluster, the one the driver grew the folder into
// right before the cut file's first, and the folder's later sets follow it there. A third copy of
// that rest lies inside a cluster, right after a file's last piece (as an older folder's entries
// are left where a later file's bytes stopped): it completes both sets too, but no folder grows
// into the middle of a cluster. A later small file took the first folder's first cluster over its
// start. Both scans list each folder's files, the cut ones with their own bytes, all together in
// their own folder: the copy inside a cluster takes neither cut file away from its folder, and
// neither folder goes on into the other's next cluster.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fat_ext/exfat/ExfatCompleteSupport.h"
#include "tests/fixtures/ScopedTz.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::exfatc::restinside {
namespace {

constexpr uint32_t kCluster = 4096;
constexpr uint32_t kSector = 512;
// Five sectors: each file's last piece ends where the cluster's sixth sector begins.
constexpr uint64_t kFileBytes = 5 * kSector;
// 25 sets of five entries fill 125 slots; the 26th (index 25) is cut after its first name entry.
constexpr int kCut = 25;
constexpr int kFiles = 28;  // two more after the cut one: their sets follow the rest

// 32 letters: a set of five entries. Folder 0 numbers its files from 0000, folder 1 from 1000, so
// the first name entries differ and the last two are the same.
std::string AlikeName(int folder, int i) {
  char number[8];
  std::snprintf(number, sizeof number, "%04d", folder * 1000 + i);
  return std::string(number) + " a rather long file name.bin";
}

std::string FileBytes(int folder, int i) {
  return SeededBytes(300 + static_cast<uint64_t>(folder) * 100 + static_cast<uint64_t>(i),
                     kFileBytes);
}

struct InsideCase {
  const char* name;
  // Where the copy of the rest lies: in the cluster of the first folder's file of this index
  // (between its cut set's head and its true rest), or (-1) in a live file's cluster before both
  // folders.
  int host;
};

void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> MakeImage() {
  Content c;
  c.Dir("/keep").File("/keep/stay.bin", SeededBytes(100, 3 * kCluster));
  c.File("/keep/piece.bin", SeededBytes(101, kFileBytes));
  for (int folder = 0; folder < 2; ++folder) {
    const std::string dir = folder == 0 ? "/gone" : "/gone2";
    c.Dir(dir);
    for (int i = 0; i < kFiles; ++i) c.File(dir + "/" + AlikeName(folder, i), FileBytes(folder, i));
  }
  c.Delete("/gone");
  c.Delete("/gone2");
  // The lowest free cluster is the first folder's first: the later file's bytes go over its start.
  c.File("/new.txt", std::string(100, 'n'));
  ExfatOptions o;
  o.sizeBytes = 7 * kMiB;
  o.extraArgs = {"-c", std::to_string(kCluster)};
  const KitImage kit = MakeExfat(o, c);
  std::ifstream in(kit.path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The byte of the cluster whose bytes begin with `bytes`; 0 when none does.
uint64_t ClusterHolding(const std::vector<uint8_t>& image, const std::string& bytes) {
  const exfat::ExfatGeometry g(image);
  for (uint64_t c = 2; c < g.clusterCount + 2; ++c) {
    const uint64_t at = g.ClusterByte(c);
    if (at + bytes.size() <= image.size() &&
        std::memcmp(image.data() + at, bytes.data(), bytes.size()) == 0)
      return at;
  }
  return 0;
}

// The clusters that open with a deleted name entry (a set's rest), in order.
std::vector<uint64_t> ClustersOpeningWithRests(const std::vector<uint8_t>& image) {
  const exfat::ExfatGeometry g(image);
  std::vector<uint64_t> out;
  for (uint64_t c = 2; c < g.clusterCount + 2; ++c) {
    const uint64_t at = g.ClusterByte(c);
    if (at + kCluster <= image.size() && image[at] == 0x41) out.push_back(at);
  }
  return out;
}

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string Leaf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Each folder's files listed once, all in one folder, the two folders apart, and the cut files
// (and the ones after them) read with their own bytes. paths: listed path by name; read: a
// listed file's bytes (false when they cannot be read).
void ExpectFoldersWhole(
    const std::multimap<std::string, std::string>& paths,
    const std::function<bool(const std::string& name, std::string* bytes)>& read) {
  std::string folders[2];
  for (int folder = 0; folder < 2; ++folder) {
    // The later file's bytes went over the first folder's first set.
    const int first = folder == 0 ? 1 : 0;
    for (int i = first; i < kFiles; ++i) {
      const std::string name = AlikeName(folder, i);
      ASSERT_EQ(paths.count(name), 1u) << name << " listed " << paths.count(name) << " times";
      const std::string at = Folder(paths.find(name)->second);
      if (i == first) folders[folder] = at;
      EXPECT_EQ(at, folders[folder]) << name << " listed apart from its folder's other files";
      if (i < kCut) continue;
      std::string bytes;
      ASSERT_TRUE(read(name, &bytes)) << name << " cannot be read";
      EXPECT_TRUE(bytes.compare(0, kFileBytes, FileBytes(folder, i)) == 0)
          << name << " read with bytes not its own";
    }
  }
  EXPECT_NE(folders[0], folders[1]) << "the two folders' files listed together";
}

class ExfatRestInsideCluster : public ::testing::TestWithParam<InsideCase> {};

TEST_P(ExfatRestInsideCluster, NoCutSetIsCompletedByARestThatOpensNoCluster) {
  ScopedTz tz("UTC");
  const InsideCase& k = GetParam();
  std::vector<uint8_t> image = MakeImage();
  // What the case needs: each folder's cut set is completed by the rest that opens the cluster
  // right before its file's first, the two rests alike.
  const exfat::ExfatGeometry g(image);
  const std::vector<uint64_t> rests = ClustersOpeningWithRests(image);
  ASSERT_EQ(rests.size(), 2u) << "the cuts are not where the case puts them";
  ASSERT_EQ(std::memcmp(image.data() + rests[0], image.data() + rests[1], 2 * kExFatEntrySize), 0)
      << "the two rests differ";
  for (int folder = 0; folder < 2; ++folder) {
    ASSERT_EQ(ClusterHolding(image, FileBytes(folder, kCut)), rests[folder] + kCluster)
        << "the folder did not grow right before its cut file";
  }
  // The copy of the rest, right after a file's last piece.
  const uint64_t host =
      ClusterHolding(image, k.host < 0 ? SeededBytes(101, kFileBytes) : FileBytes(0, k.host));
  ASSERT_NE(host, 0u);
  if (k.host >= 0) {
    ASSERT_GT(host, rests[0] - kCluster * kCut);
    ASSERT_LT(host, rests[0]);
  } else {
    ASSERT_LT(host, ClusterHolding(image, FileBytes(0, 0)));
  }
  const uint64_t copy = host + kFileBytes;
  ASSERT_TRUE(std::all_of(image.begin() + static_cast<std::ptrdiff_t>(copy),
                          image.begin() + static_cast<std::ptrdiff_t>(host + kCluster),
                          [](uint8_t b) { return b == 0; }));
  std::memcpy(image.data() + copy, image.data() + rests[0], 2 * kExFatEntrySize);

  const TempDir dir;
  const std::string path = dir / "disk.img";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
  }
  {
    SCOPED_TRACE("the deleted-file scan");
    CDiskDevice device(path, 512);
    ASSERT_TRUE(device.IsOpen());
    auto scan = fat::RunDeletedScan(&device, kFsEXFAT);
    ASSERT_EQ(scan->result, 0u);
    SCOPED_TRACE("listed: " + scan->Listing());
    std::multimap<std::string, std::string> paths;
    std::map<std::string, CFileNode*> nodes;
    for (const auto& [p, listed] : scan->byPath) {
      paths.emplace(Leaf(p), p);
      nodes[Leaf(p)] = listed.node;
    }
    ExpectFoldersWhole(paths, [&](const std::string& name, std::string* bytes) {
      *bytes = scan->ReadData(&device, nodes.at(name));
      return true;
    });
  }
  {
    SCOPED_TRACE("the complete search");
    CDiskDevice device(path, 512);
    ASSERT_TRUE(device.IsOpen());
    const OneVolumeTree tree = CompleteTreeOfOneVolume(&device);
    ASSERT_NE(tree.volume, nullptr);
    std::string listing;
    std::multimap<std::string, std::string> paths;
    std::map<std::string, CFileNode*> nodes;
    for (const TreeFile& f : tree.files) {
      listing += f.path + "\n";
      paths.emplace(Leaf(f.path), f.path);
      nodes[Leaf(f.path)] = f.node;
    }
    SCOPED_TRACE("listed:\n" + listing);
    ExpectFoldersWhole(paths, [&](const std::string& name, std::string* bytes) {
      const std::optional<RunBytes> read = ReadRunBytes(image, g, nodes.at(name));
      if (!read.has_value() || !read->placed) return false;
      *bytes = read->bytes;
      return true;
    });
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExfatRestInsideCluster,
    ::testing::Values(
        // Met after the first folder's cut set and before its true rest: it would take the cut
        // file into the cluster it lies in, and the true rest the second folder's set.
        InsideCase{"copy_between_the_head_and_its_rest", 10},
        // Met before both folders: it would complete the first folder's set, and the first
        // folder's true rest the second's, which would then go on into the first's next cluster.
        InsideCase{"copy_before_both_heads", -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the collector knows a volume's clusters from its boot sectors: the main at 2048 (heap 1024
// sectors on, eight sectors a cluster), its backup twelve sectors later, or the backup alone (the
// main gone: the volume may begin at either).
struct OpensCase {
  const char* name;
  std::vector<uint64_t> bootSectors;
  uint64_t head;
  uint64_t rest;
  bool refused;
};

TEST(ExfatRestInsideClusterRule, ARestIsRefusedOnlyWhereItsVolumesClustersAreKnown) {
  constexpr uint64_t kSectors = 16384;
  constexpr uint64_t kHeapOffset = 1024;
  constexpr uint32_t kSpc = 8;
  constexpr uint64_t kHeap = 2048 + kHeapOffset;
  const OpensCase cases[] = {
      {"no volume stated", {}, kHeap, kHeap + 5, false},
      {"main and backup: a cluster's first sector", {2048, 2060}, kHeap, kHeap + 9 * kSpc, false},
      {"main and backup: inside a cluster", {2048, 2060}, kHeap, kHeap + 9 * kSpc + 5, true},
      {"main and backup: the backup's reading is not taken",
       {2048, 2060},
       kHeap,
       kHeap + 9 * kSpc + 4,
       true},
      {"main and backup: before the cluster heap", {2048, 2060}, kHeap, 2500, true},
      {"main and backup: the head outside the volume", {2048, 2060}, 100, kHeap + 5, false},
      {"main alone: inside a cluster", {2048}, kHeap, kHeap + 9 * kSpc + 5, true},
      {"backup alone: the main's reading", {2060}, kHeap, kHeap + 9 * kSpc, false},
      {"backup alone: its own reading", {2060}, kHeap, kHeap + 12 + 9 * kSpc, false},
      {"backup alone: inside a cluster either way", {2060}, kHeap, kHeap + 9 * kSpc + 5, true},
  };
  for (const OpensCase& k : cases) {
    SCOPED_TRACE(k.name);
    CExFatDirectoryCollector collector;
    collector.Init(9, kExFatMaxClusterShift, 1u << 20);
    for (uint64_t s : k.bootSectors) collector.NoteVolume(s, kSectors, kHeapOffset, kSpc);
    EXPECT_EQ(collector.OpensNoCluster(k.head, k.rest), k.refused);
  }
  // The rest of a set is its own where it opens the cluster right before the set's file's first.
  CExFatDirectoryCollector collector;
  collector.Init(9, kExFatMaxClusterShift, 1u << 20);
  collector.NoteVolume(2048, kSectors, kHeapOffset, kSpc);
  collector.NoteVolume(2060, kSectors, kHeapOffset, kSpc);
  EXPECT_TRUE(collector.RestBeforeFile(kHeap, kHeap + 7 * kSpc, 10));
  EXPECT_FALSE(collector.RestBeforeFile(kHeap, kHeap + 8 * kSpc, 10));
  EXPECT_FALSE(collector.RestBeforeFile(kHeap, kHeap + 7 * kSpc + 1, 10));
  EXPECT_FALSE(collector.RestBeforeFile(kHeap, kHeap, 2));
}

}  // namespace
}  // namespace nvk::test::exfatc::restinside
