// A removed folder's set cut at the end of its first cluster, its rest opening the folder's next
// cluster (the one the driver grew the folder into, right before the cut file's first), in the
// two shapes the plain "names alone, then zeros" rest does not cover:
// - the cut falls right after the file entry: the head is that entry alone, and the stream entry
//   (the file's first cluster and size) opens the rest;
// - the folder went on after the cut set: the rest is followed in its cluster by whole sets of the
//   same folder, then the end mark.
// As in the plain case, a later small file took the folder's first cluster over its start and its
// set the folder's slots in the root, so no walk reaches the folder. The set's checksum over head
// and rest proves the join: both scans list the cut file with its own bytes, and the whole sets
// after the rest stay listed; a rest whose names are not the set's completes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/fat_ext/exfat/ExfatCompleteSupport.h"
#include "tests/fixtures/ScopedTz.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::exfatc::cutrest {
namespace {

constexpr uint32_t kCluster = 4096;
constexpr uint64_t kFileBytes = 1000;

// 32 letters: a set of five entries (file, stream, three names).
std::string AlikeName(int i) {
  char number[8];
  std::snprintf(number, sizeof number, "%04d", i);
  return std::string(number) + " a rather long file name.bin";
}

struct CutCase {
  const char* name;
  // Letters of a first file's name, which sets where the cut falls: none puts the 26th set of
  // five at slot 125 (cut after its first name), 50 (six entries) the 25th at slot 126 (after
  // its stream entry), 70 (seven entries) the 25th at slot 127 (after its file entry).
  size_t leadLetters;
  int cut;              // the index of the alike file whose set is cut
  int after;            // alike files written after it, whose whole sets follow the rest
  bool restMismatched;  // a letter of the rest changed: it completes no set
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

struct Disk {
  std::vector<uint8_t> image;
  std::string cutName;
  std::string cutBytes;
};

Disk MakeDisk(const CutCase& k) {
  Content c;
  c.Dir("/keep").File("/keep/stay.bin", SeededBytes(100, 3 * kCluster));
  c.Dir("/gone");
  if (k.leadLetters != 0)
    c.File("/gone/" + std::string(k.leadLetters, 'L'), SeededBytes(150, kFileBytes));
  for (int i = 0; i <= k.cut + k.after; ++i)
    c.File("/gone/" + AlikeName(i), SeededBytes(200 + static_cast<uint32_t>(i), kFileBytes));
  c.Delete("/gone");
  // The lowest free cluster is the folder's first: the later file's 100 bytes go over its start.
  c.File("/new.txt", std::string(100, 'n'));
  ExfatOptions o;
  o.sizeBytes = 7 * kMiB;
  o.extraArgs = {"-c", std::to_string(kCluster)};
  const KitImage kit = MakeExfat(o, c);
  Disk d;
  std::ifstream in(kit.path, std::ios::binary);
  d.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  d.cutName = AlikeName(k.cut);
  d.cutBytes = SeededBytes(200 + static_cast<uint32_t>(k.cut), kFileBytes);
  return d;
}

bool EndsWith(const std::string& path, const std::string& name) {
  return path.size() >= name.size() &&
         path.compare(path.size() - name.size(), std::string::npos, name) == 0;
}

class ExfatCutSetRest : public ::testing::TestWithParam<CutCase> {};

TEST_P(ExfatCutSetRest, BothScansListTheCutSetsFileWhereItsRestCompletesIt) {
  ScopedTz tz("UTC");
  const CutCase& k = GetParam();
  Disk d = MakeDisk(k);
  // What the case needs: no set names the folder any more, a free cluster opens with the rest
  // (the stream entry first where the cut follows the file entry), and the sets written after the
  // cut one follow it there.
  for (const exfat::ImageSet& s : exfat::WalkImageSets(d.image)) ASSERT_NE(s.path, "/gone");
  const std::vector<exfat::ClusterRest> rests =
      exfat::ClustersOpeningWithRest(d.image, exfat::ExfatGeometry(d.image));
  ASSERT_FALSE(rests.empty()) << "no cluster opens with a set's rest";
  const uint64_t rest = rests.front().at;
  const uint64_t pastRest = rest + uint64_t{rests.front().entries} * kExFatEntrySize;
  ASSERT_EQ(d.image[rest] == 0x40, k.leadLetters == 70) << "the cut is not where the case puts it";
  ASSERT_EQ(d.image[pastRest], k.after != 0 ? 0x05 : 0x00);
  if (k.restMismatched) {
    // A letter of the rest's first name entry.
    const uint64_t name = d.image[rest] == 0x40 ? rest + kExFatEntrySize : rest;
    ASSERT_EQ(d.image[name], 0x41);
    d.image[name + 4] ^= 1;
  }
  const bool expected = !k.restMismatched;
  const TempDir dir;
  const std::string path = dir / "disk.img";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(d.image.data()),
              static_cast<std::streamsize>(d.image.size()));
  }
  // The files whose whole sets follow the rest.
  std::vector<std::pair<std::string, std::string>> followers;
  for (int i = k.cut + 1; i <= k.cut + k.after; ++i)
    followers.emplace_back(AlikeName(i), SeededBytes(200 + static_cast<uint32_t>(i), kFileBytes));

  {
    SCOPED_TRACE("the deleted-file scan");
    CDiskDevice device(path, 512);
    ASSERT_TRUE(device.IsOpen());
    auto scan = fat::RunDeletedScan(&device, kFsEXFAT);
    ASSERT_EQ(scan->result, 0u);
    SCOPED_TRACE("listed: " + scan->Listing());
    auto find = [&](const std::string& name) -> const fat::Listed* {
      for (const auto& [p, listed] : scan->byPath) {
        if (EndsWith(p, "/" + name)) return &listed;
      }
      return nullptr;
    };
    const fat::Listed* found = find(d.cutName);
    if (!expected) {
      EXPECT_EQ(found, nullptr) << "a rest whose names are not the set's completed it";
    } else {
      ASSERT_NE(found, nullptr) << "the cut set's file is not listed";
      EXPECT_EQ(found->size, kFileBytes);
      EXPECT_TRUE(scan->ReadData(&device, found->node) == d.cutBytes)
          << "read with bytes not its own";
    }
    for (const auto& [name, bytes] : followers) {
      const fat::Listed* follower = find(name);
      ASSERT_NE(follower, nullptr) << name << ", whose set follows the rest, is not listed";
      EXPECT_TRUE(scan->ReadData(&device, follower->node) == bytes)
          << name << " read with bytes not its own";
    }
  }
  ExpectCompleteSearchFinds(path, d.image, d.cutName, expected, d.cutBytes);
}

// The head alone names no cluster: only the rule that the driver grew the folder into the cluster
// right before the file's first ties the rest to where the file's bytes lie. A rest whose stream
// entry names a cluster further on (the set's checksum made to hold) belongs to a folder that grew
// some other way, and the deleted-file scan lists no file for it rather than guess its bytes.
TEST(ExfatCutSetRestAfterHeadAlone, ARestWhoseFileDoesNotFollowItCompletesNothing) {
  ScopedTz tz("UTC");
  Disk d = MakeDisk(CutCase{"cut_after_the_file_entry", 70, 24, 0, false});
  const exfat::ExfatGeometry g(d.image);
  const std::vector<exfat::ClusterRest> rests = exfat::ClustersOpeningWithRest(d.image, g);
  ASSERT_FALSE(rests.empty());
  const uint64_t rest = rests.front().at;
  const uint32_t restEntries = rests.front().entries;
  ASSERT_EQ(d.image[rest], 0x40);
  uint64_t head = 0;
  for (uint64_t c = 2; c < g.clusterCount + 2 && head == 0; ++c) {
    const uint64_t at = g.ClusterByte(c) + kCluster - kExFatEntrySize;
    if (at + kExFatEntrySize <= d.image.size() && d.image[at] == 0x05 &&
        d.image[at + 1] == restEntries)
      head = at;
  }
  ASSERT_NE(head, 0u) << "no cluster ends with the set's file entry";
  const uint32_t first = exfat::Le32At(d.image, rest + 20);
  ASSERT_EQ(g.ClusterByte(first), rest + kCluster) << "the file does not begin after its rest";
  // Two clusters on: the next file's bytes, or nothing.
  const uint32_t moved = first + 2;
  std::memcpy(d.image.data() + rest + 20, &moved, 4);
  std::vector<uint8_t> live(d.image.begin() + static_cast<std::ptrdiff_t>(head),
                            d.image.begin() + static_cast<std::ptrdiff_t>(head + kExFatEntrySize));
  live.insert(live.end(), d.image.begin() + static_cast<std::ptrdiff_t>(rest),
              d.image.begin() + static_cast<std::ptrdiff_t>(rest + restEntries * kExFatEntrySize));
  for (size_t e = 0; e < live.size(); e += kExFatEntrySize) live[e] |= 0x80;
  const uint16_t sum = ExFatEntrySetChecksum(live.data(), live.size());
  std::memcpy(d.image.data() + head + 2, &sum, 2);

  const TempDir dir;
  const std::string path = dir / "disk.img";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(d.image.data()),
              static_cast<std::streamsize>(d.image.size()));
  }
  CDiskDevice device(path, 512);
  ASSERT_TRUE(device.IsOpen());
  auto scan = fat::RunDeletedScan(&device, kFsEXFAT);
  ASSERT_EQ(scan->result, 0u);
  SCOPED_TRACE("listed: " + scan->Listing());
  for (const auto& [p, listed] : scan->byPath)
    EXPECT_FALSE(EndsWith(p, "/" + d.cutName)) << "listed with bytes it cannot be shown to own";
  // The folder's other files stay listed.
  EXPECT_TRUE(std::any_of(scan->byPath.begin(), scan->byPath.end(),
                          [&](const auto& l) { return EndsWith(l.first, "/" + AlikeName(23)); }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExfatCutSetRest,
    ::testing::Values(
        // The file entry alone ends the cluster; stream and names open the next, zeros after.
        CutCase{"cut_after_the_file_entry", 70, 24, 0, false},
        CutCase{"cut_after_the_file_entry_rest_of_another_name", 70, 24, 0, true},
        // The rest is followed by the sets of two later files.
        CutCase{"rest_then_whole_sets", 0, 25, 2, false},
        CutCase{"stream_in_head_rest_then_whole_sets", 50, 24, 2, false},
        CutCase{"file_entry_alone_rest_then_whole_sets", 70, 24, 2, false},
        CutCase{"rest_of_another_name_then_whole_sets", 0, 25, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nvk::test::exfatc::cutrest
