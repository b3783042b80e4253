// Two exFAT volumes on one disk, each with a removed folder of files named alike past their first
// fifteen letters. In one a later file wrote over the folder's first cluster: its next cluster
// still opens with the rest of the set cut there, then whole sets. In the other a later file
// wrote over the folder's next cluster: the set cut at the end of its first cluster has no rest
// of its own. That head and the other volume's rest complete one set by its checksum, the names
// being alike where they meet; the sets after the rest name the clusters of the volume that
// holds them. The complete search must list those files in their own volume, read from its
// clusters, and never in the volume of the head, where the same numbers are other files' bytes;
// nor may a volume take the other's folder cluster as its own, which hides that cluster's files
// from the volume they belong to once the volumes are accepted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fat_ext/exfat/ExfatCompleteSupport.h"
#include "tests/fixtures/ScopedTz.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::exfatc {
namespace {

constexpr uint32_t kCluster = 4096;
constexpr uint64_t kVolumeBytes = 7 * kMiB;
// 32 letters: a file, a stream and three name entries; 25 sets fill 125 of a cluster's 128 slots,
// the 26th is cut after its first name entry, and its last two open the folder's next cluster
// with the four sets after it.
constexpr int kGoneFiles = 30;
constexpr int kCutSet = 25;
constexpr uint64_t kFileBytes = 1000;

std::string GoneName(int i) {
  char number[8];
  std::snprintf(number, sizeof number, "%04d", i);
  return std::string(number) + " a rather long file name.bin";
}

std::string GoneBytes(uint32_t seed, int i) {
  return SeededBytes(seed + static_cast<uint32_t>(i), kFileBytes);
}

// A volume whose folder /gone, of kGoneFiles files, was removed; `seed` draws the files' bytes.
std::vector<uint8_t> RemovedFolderVolume(uint32_t seed) {
  Content c;
  c.Dir("/keep").File("/keep/stay.bin", SeededBytes(seed + 100, 3 * kCluster));
  c.Dir("/gone");
  for (int i = 0; i < kGoneFiles; ++i) c.File("/gone/" + GoneName(i), GoneBytes(seed, i));
  c.Delete("/gone");
  ExfatOptions o;
  o.sizeBytes = kVolumeBytes;
  o.extraArgs = {"-c", std::to_string(kCluster)};
  const KitImage kit = MakeExfat(o, c);
  std::ifstream in(kit.path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct GoneFolder {
  uint64_t firstByte = 0;  // of the folder's first cluster
  uint64_t restByte = 0;   // of its next cluster, which opens with the cut set's rest
};

GoneFolder FindGoneFolder(const std::vector<uint8_t>& image) {
  const exfat::ExfatGeometry g(image);
  GoneFolder out;
  for (const exfat::ImageSet& s : exfat::WalkImageSets(image)) {
    if (s.path == "/gone") out.firstByte = g.ClusterByte(s.firstCluster);
  }
  out.restByte = exfat::ClusterOpeningWithName(image, g, u"ong file name.b");
  return out;
}

struct RestCase {
  const char* name;
  bool restVolumeFirst;  // the volume holding the rest lies before the one holding the head
};

void PrintTo(const RestCase& c, std::ostream* os) { *os << c.name; }

class ExfatRestInAnotherVolume : public ::testing::TestWithParam<RestCase> {};

TEST_P(ExfatRestInAnotherVolume, ItsSetsAreListedInTheirOwnVolumeOnly) {
  ScopedTz tz("UTC");
  const RestCase& k = GetParam();
  constexpr uint32_t kRestSeed = 1000;
  constexpr uint32_t kHeadSeed = 2000;
  std::vector<uint8_t> restVolume = RemovedFolderVolume(kRestSeed);
  std::vector<uint8_t> headVolume = RemovedFolderVolume(kHeadSeed);
  const GoneFolder restGone = FindGoneFolder(restVolume);
  const GoneFolder headGone = FindGoneFolder(headVolume);
  ASSERT_NE(restGone.firstByte, 0u);
  ASSERT_NE(restGone.restByte, 0u) << "the cut set's rest was not found";
  ASSERT_NE(headGone.firstByte, 0u);
  ASSERT_NE(headGone.restByte, 0u);
  const uint64_t cut = headGone.firstByte + uint64_t{kCutSet} * 5 * kExFatEntrySize;
  ASSERT_EQ(headVolume[cut], 0x05) << "the folder's sets are not laid out as the case needs";
  ASSERT_EQ(headVolume[cut + 1], 4);
  // Later files' bytes: over the first cluster of one folder, over the next cluster of the other.
  std::memset(restVolume.data() + restGone.firstByte, 'x', kCluster);
  std::memset(headVolume.data() + headGone.restByte, 'x', kCluster);

  const TempDir dir;
  const std::string path = dir / "disk.img";
  {
    std::ofstream out(path, std::ios::binary);
    for (const std::vector<uint8_t>* v : k.restVolumeFirst ? std::vector{&restVolume, &headVolume}
                                                           : std::vector{&headVolume, &restVolume})
      out.write(reinterpret_cast<const char*>(v->data()), static_cast<std::streamsize>(v->size()));
  }
  const uint64_t restStart = k.restVolumeFirst ? 0 : kVolumeBytes;
  const uint64_t headStart = k.restVolumeFirst ? kVolumeBytes : 0;

  CDiskDevice device(path, 512);
  ASSERT_TRUE(device.IsOpen());
  auto run = RunDirect(&device);
  std::vector<CSearchedPartitionInfo*> parts;
  CSearchedPartitionInfo* restPart = nullptr;
  CSearchedPartitionInfo* headPart = nullptr;
  for (const auto& p : run->search->GetFound()) {
    parts.push_back(p.get());
    if (p->partitionStart * 512 == restStart) restPart = p.get();
    if (p->partitionStart * 512 == headStart) headPart = p.get();
  }
  ASSERT_NE(restPart, nullptr);
  ASSERT_NE(headPart, nullptr);
  run->search->BuildTree(parts);

  // The sets after the rest name the rest's volume's clusters: none is listed in the other.
  for (const TreeFile& f : TreeOf(run->builder->entries[headPart])) {
    for (int i = kCutSet + 1; i < kGoneFiles; ++i)
      EXPECT_EQ(f.path.find(GoneName(i)), std::string::npos) << f.path;
  }
  // In their own volume they are listed, read done from its clusters.
  const exfat::ExfatGeometry g(restVolume);
  const std::vector<TreeFile> tree = TreeOf(run->builder->entries[restPart]);
  for (int i = kCutSet + 1; i < kGoneFiles; ++i) {
    SCOPED_TRACE(GoneName(i));
    const TreeFile* listed = nullptr;
    for (const TreeFile& f : tree) {
      if (f.path.size() >= GoneName(i).size() &&
          f.path.compare(f.path.size() - GoneName(i).size(), std::string::npos, GoneName(i)) == 0)
        listed = &f;
    }
    ASSERT_NE(listed, nullptr);
    const std::optional<RunBytes> read = ReadRunBytes(restVolume, g, listed->node);
    ASSERT_TRUE(read.has_value()) << "no runs";
    ASSERT_TRUE(read->placed) << "a stretch counted missing";
    EXPECT_TRUE(read->bytes.compare(0, kFileBytes, GoneBytes(kRestSeed, i)) == 0)
        << "written with bytes not its own";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExfatRestInAnotherVolume,
    ::testing::Values(
        // The rest is met first and waits; the head, met in the later volume, takes it.
        RestCase{"rest_in_the_earlier_volume", true},
        // The head is met first and waits; the rest, met in the later volume, completes it.
        RestCase{"rest_in_the_later_volume", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct JoinCase {
  const char* name;
  bool restVolumeFirst;  // the volume holding the rest lies before the one holding the head
};

void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class ExfatVolumesSetsJoined : public ::testing::TestWithParam<JoinCase> {};

bool EndsWith(const std::string& path, const std::string& name) {
  return path.size() >= name.size() &&
         path.compare(path.size() - name.size(), std::string::npos, name) == 0;
}

// The bytes the file's runs name, read from its own volume's image.
std::string ReadRuns(const TreeFile& f, const std::vector<uint8_t>& image) {
  const exfat::ExfatGeometry g(image);
  std::unique_ptr<IDataRunList> runs(f.node->GetProperties()->GetDataRunList());
  std::string bytes;
  if (runs == nullptr) return bytes;
  for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
    if (r->start < 0) return "";
    const uint64_t at = g.ClusterByte(static_cast<uint64_t>(r->start) + 2);
    if (at + static_cast<uint64_t>(r->length) * kCluster > image.size()) return "";
    bytes.append(reinterpret_cast<const char*>(image.data() + at),
                 static_cast<size_t>(r->length) * kCluster);
  }
  return bytes;
}

TEST_P(ExfatVolumesSetsJoined, EachVolumeKeepsItsOwnSetsAndFolders) {
  ScopedTz tz("UTC");
  const JoinCase& k = GetParam();
  constexpr uint32_t kRestSeed = 1000;
  constexpr uint32_t kHeadSeed = 2000;
  std::vector<uint8_t> restVolume = RemovedFolderVolume(kRestSeed);
  std::vector<uint8_t> headVolume = RemovedFolderVolume(kHeadSeed);
  const GoneFolder restGone = FindGoneFolder(restVolume);
  const GoneFolder headGone = FindGoneFolder(headVolume);
  ASSERT_NE(restGone.firstByte, 0u);
  ASSERT_NE(restGone.restByte, 0u) << "the cut set's rest was not found";
  ASSERT_NE(headGone.firstByte, 0u);
  ASSERT_NE(headGone.restByte, 0u);
  const uint64_t cut = headGone.firstByte + uint64_t{kCutSet} * 5 * kExFatEntrySize;
  ASSERT_EQ(headVolume[cut], 0x05) << "the folder's sets are not laid out as the case needs";
  ASSERT_EQ(headVolume[cut + 1], 4);
  std::memset(restVolume.data() + restGone.firstByte, 'x', kCluster);
  std::memset(headVolume.data() + headGone.restByte, 'x', kCluster);

  const TempDir dir;
  const std::string path = dir / "disk.img";
  {
    std::ofstream out(path, std::ios::binary);
    for (const std::vector<uint8_t>* v : k.restVolumeFirst ? std::vector{&restVolume, &headVolume}
                                                           : std::vector{&headVolume, &restVolume})
      out.write(reinterpret_cast<const char*>(v->data()), static_cast<std::streamsize>(v->size()));
  }
  const uint64_t restStart = (k.restVolumeFirst ? 0 : kVolumeBytes) / 512;
  const uint64_t headStart = (k.restVolumeFirst ? kVolumeBytes : 0) / 512;

  CDiskDevice device(path, 512);
  ASSERT_TRUE(device.IsOpen());
  auto run = RunDirect(&device);
  std::vector<CSearchedPartitionInfo*> parts;
  CSearchedPartitionInfo* restPart = nullptr;
  CSearchedPartitionInfo* headPart = nullptr;
  for (const auto& p : run->search->GetFound()) {
    // The folder clusters a volume holds as its own lie in it.
    for (const auto& [sector, value] : p->claimed) {
      EXPECT_GE(sector, p->partitionStart);
      EXPECT_LT(sector - p->partitionStart, p->volumeLength)
          << "the volume at " << p->partitionStart << " holds a folder cluster at " << sector;
    }
    // Both volumes are shown, as the evaluation of the found volumes accepts them.
    p->bAccepted = 1;
    parts.push_back(p.get());
    if (p->partitionStart == restStart) restPart = p.get();
    if (p->partitionStart == headStart) headPart = p.get();
  }
  ASSERT_NE(restPart, nullptr);
  ASSERT_NE(headPart, nullptr);
  run->search->BuildTree(parts);

  // The cut set's file and stream entries lie in the head's volume and name its clusters: the
  // other volume lists no such file. No file of the rest's folder is listed in the head's.
  for (const TreeFile& f : TreeOf(run->builder->entries[restPart]))
    EXPECT_FALSE(EndsWith(f.path, GoneName(kCutSet))) << "listed in the rest's volume: " << f.path;
  for (const TreeFile& f : TreeOf(run->builder->entries[headPart])) {
    for (int i = kCutSet + 1; i < kGoneFiles; ++i)
      EXPECT_FALSE(EndsWith(f.path, GoneName(i))) << "listed in the head's volume: " << f.path;
  }
  // The files of the rest's folder after the rest are listed in their own volume with their own
  // bytes, whichever volume comes first.
  const std::vector<TreeFile> tree = TreeOf(run->builder->entries[restPart]);
  for (int i = kCutSet + 1; i < kGoneFiles; ++i) {
    SCOPED_TRACE(GoneName(i));
    const TreeFile* listed = nullptr;
    for (const TreeFile& f : tree) {
      if (EndsWith(f.path, GoneName(i))) listed = &f;
    }
    ASSERT_NE(listed, nullptr) << "missing from its own volume";
    EXPECT_TRUE(ReadRuns(*listed, restVolume).compare(0, kFileBytes, GoneBytes(kRestSeed, i)) == 0)
        << "written with bytes not its own";
  }
  // The head's volume lists its files before the cut set with their own bytes.
  const std::vector<TreeFile> headTree = TreeOf(run->builder->entries[headPart]);
  for (int i = 0; i < kCutSet; ++i) {
    SCOPED_TRACE(GoneName(i));
    const TreeFile* listed = nullptr;
    for (const TreeFile& f : headTree) {
      if (EndsWith(f.path, GoneName(i))) listed = &f;
    }
    ASSERT_NE(listed, nullptr);
    EXPECT_TRUE(ReadRuns(*listed, headVolume).compare(0, kFileBytes, GoneBytes(kHeadSeed, i)) == 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExfatVolumesSetsJoined,
    ::testing::Values(
        // The rest is met first and waits; the head, met in the later volume, would take it.
        JoinCase{"rest_in_the_earlier_volume", true},
        // The head is met first and waits; the rest, met in the later volume, would complete it
        // and take its file.
        JoinCase{"rest_in_the_later_volume", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nvk::test::exfatc
