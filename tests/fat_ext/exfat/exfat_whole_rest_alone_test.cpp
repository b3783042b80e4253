// A removed folder whose sets fill its first cluster so that its last set is cut at the end: the
// set's file and stream entries end that cluster, its last name entries open the folder's next
// cluster, and nothing follows them there (that file was the folder's last, the rest of the
// cluster zeros as the driver left it). A later small file took the folder's first cluster (the
// lowest free one) over its start, and its set the folder's slots in the root: no walk reaches
// the folder, and nothing names its next cluster. The head and the rest are both on disk: the
// set's checksum over its whole name, its count of entries and the cluster before the one its
// file begins at (free, where the driver grew the folder just before it wrote the file) tell
// where it goes on. Both scans list that file with its bytes; a rest whose names are not the
// set's (its checksum fails) completes nothing.
#include <gtest/gtest.h>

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

namespace nvk::test::exfatc::restalone {
namespace {

constexpr uint32_t kCluster = 4096;
constexpr uint64_t kFileBytes = 1000;

std::string AlikeName(int i) {
  char number[8];
  std::snprintf(number, sizeof number, "%04d", i);
  return std::string(number) + " a rather long file name.bin";
}

struct RestCase {
  const char* name;
  // Letters of a first file's name that puts the cut after the stream entry (50: a set of six
  // entries), or none: 25 sets of five fill 125 slots and the 26th is cut after its first name.
  size_t leadLetters;
  int alike;            // files named alike after it; the last one's set is cut
  bool laterDeleted;    // the later file over the folder's start was deleted too
  bool restMismatched;  // a letter of the rest changed: it completes no set
};

void PrintTo(const RestCase& c, std::ostream* os) { *os << c.name; }

struct Disk {
  KitImage kit;
  std::vector<uint8_t> image;
  std::string cutName;
  std::string cutBytes;
};

Disk MakeDisk(const RestCase& k) {
  Content c;
  c.Dir("/keep").File("/keep/stay.bin", SeededBytes(100, 3 * kCluster));
  c.Dir("/gone");
  if (k.leadLetters != 0)
    c.File("/gone/" + std::string(k.leadLetters, 'L'), SeededBytes(150, kFileBytes));
  for (int i = 0; i < k.alike; ++i)
    c.File("/gone/" + AlikeName(i), SeededBytes(200 + i, kFileBytes));
  c.Delete("/gone");
  // The lowest free cluster is the folder's first: the later file's 100 bytes go over its start.
  c.File("/new.txt", std::string(100, 'n'));
  if (k.laterDeleted) c.Delete("/new.txt");
  ExfatOptions o;
  o.sizeBytes = 7 * kMiB;
  o.extraArgs = {"-c", std::to_string(kCluster)};
  Disk d;
  d.kit = MakeExfat(o, c);
  std::ifstream in(d.kit.path, std::ios::binary);
  d.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  d.cutName = AlikeName(k.alike - 1);
  d.cutBytes = SeededBytes(200 + static_cast<uint32_t>(k.alike - 1), kFileBytes);
  return d;
}

// The free cluster that holds a rest alone: name entries, then zeros to its end. 0 when none does.
uint64_t FindRestAlone(const std::vector<uint8_t>& image) {
  for (const exfat::ClusterRest& r :
       exfat::ClustersOpeningWithRest(image, exfat::ExfatGeometry(image))) {
    if (image[r.at] == 0x41 && r.zerosAfter) return r.at;
  }
  return 0;
}

bool EndsWith(const std::string& path, const std::string& name) {
  return path.size() >= name.size() &&
         path.compare(path.size() - name.size(), std::string::npos, name) == 0;
}

class ExfatWholeRestAlone : public ::testing::TestWithParam<RestCase> {};

TEST_P(ExfatWholeRestAlone, BothScansListTheCutSetsFileWhereItsRestCompletesIt) {
  ScopedTz tz("UTC");
  const RestCase& k = GetParam();
  Disk d = MakeDisk(k);
  // What the case needs: no set names the folder any more, and a free cluster holds the rest
  // alone.
  for (const exfat::ImageSet& s : exfat::WalkImageSets(d.image)) ASSERT_NE(s.path, "/gone");
  const uint64_t rest = FindRestAlone(d.image);
  ASSERT_NE(rest, 0u) << "no cluster holds a set's rest alone";
  if (k.restMismatched) {
    ASSERT_EQ(d.image[rest + 2], 'o');
    d.image[rest + 2] = 'n';  // "ong file name" becomes "nng file name"
  }
  const bool expected = !k.restMismatched;
  const TempDir dir;
  const std::string path = dir / "disk.img";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(d.image.data()),
              static_cast<std::streamsize>(d.image.size()));
  }

  {
    SCOPED_TRACE("the deleted-file scan");
    CDiskDevice device(path, 512);
    ASSERT_TRUE(device.IsOpen());
    auto scan = fat::RunDeletedScan(&device, kFsEXFAT);
    ASSERT_EQ(scan->result, 0u);
    SCOPED_TRACE("listed: " + scan->Listing());
    const fat::Listed* found = nullptr;
    for (const auto& [path, listed] : scan->byPath) {
      if (EndsWith(path, "/" + d.cutName)) found = &listed;
    }
    if (!expected) {
      EXPECT_EQ(found, nullptr) << "a rest whose names are not the set's completed it";
    } else {
      ASSERT_NE(found, nullptr) << "the cut set's file is not listed";
      EXPECT_EQ(found->size, kFileBytes);
      EXPECT_TRUE(scan->ReadData(&device, found->node) == d.cutBytes)
          << "read with bytes not its own";
    }
  }
  ExpectCompleteSearchFinds(path, d.image, d.cutName, expected, d.cutBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExfatWholeRestAlone,
    ::testing::Values(
        // Cut after its first name entry: two name entries open the next cluster.
        RestCase{"cut_after_the_first_name", 0, 26, false, false},
        // Cut after its stream entry: its three name entries open the next cluster.
        RestCase{"cut_after_the_stream_entry", 50, 25, false, false},
        RestCase{"later_file_deleted_too", 0, 26, true, false},
        // The rest's names differ from the set's in one letter: its checksum fails.
        RestCase{"rest_of_another_name", 0, 26, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nvk::test::exfatc::restalone
