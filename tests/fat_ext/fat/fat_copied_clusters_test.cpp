// The clusters of deleted files that hold a copy of another file's cluster (pieces of a file
// rewritten whole, left in the freed clusters of deleted files), on hand-laid clusters: which
// file loses the bytes, and which shared bytes prove nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "fat_ext/fat/FatCopiedClusters.h"
#include "storage/MemoryDevice.h"
#include "tests/fixtures/ParamName.h"

namespace {

constexpr uint32_t kCopyCluster = 512;
// The bytes of a short file that ends inside its only cluster.
constexpr uint64_t kShortBytes = 221;

struct CopiedFileCase {
  bool live;
  std::vector<uint32_t> at;  // places of its clusters on the disk string, in file order
  uint64_t size;             // 0: its clusters full
  uint64_t written;
};

struct CopyCase {
  const char* name;
  // One character per cluster from cluster 2 on: a letter is a block of bytes of its own (the same
  // letter the same bytes), '0' a cluster of zeros, a capital its small letter's first
  // kShortBytes bytes and zeros after them (a short file's cluster as its writer left it).
  const char* disk;
  std::vector<CopiedFileCase> files;
  std::vector<std::vector<uint32_t>> lost;  // per file, the positions in it that are not its own
  uint64_t deletedBudget = 1 << 20;
};

const CopyCase kCopyCases[] = {
    {"a live file's cluster at another offset is not the deleted file's",
     "abcbd",
     {{true, {0, 1, 2}, 0, 1}, {false, {3, 4}, 0, 1}},
     {{}, {0}}},
    {"the same bytes at the same offset are a copy of the file, kept",
     "abcab",
     {{true, {0, 1, 2}, 0, 1}, {false, {3, 4}, 0, 1}},
     {{}, {}}},
    {"clusters of one byte value prove nothing",
     "a00b",
     {{true, {0, 1}, 0, 1}, {false, {2, 3}, 0, 1}},
     {{}, {}}},
    {"bytes met twice in a file are a pattern, not a piece",
     "aabcda",
     {{true, {0, 1, 2}, 0, 1}, {false, {3, 4, 5}, 0, 1}},
     {{}, {}}},
    {"a live file's last cluster holds bytes past its end",
     "abb",
     {{true, {0, 1}, kCopyCluster + 100, 1}, {false, {2}, 0, 1}},
     {{}, {}}},
    {"of two deleted files the one written later keeps the bytes",
     "abbc",
     {{false, {0, 1}, 0, 200}, {false, {2, 3}, 0, 100}},
     {{}, {0}}},
    {"the later written keeps them at the smaller offset too",
     "abbc",
     {{false, {0, 1}, 0, 100}, {false, {2, 3}, 0, 200}},
     {{1}, {}}},
    {"at equal times the file whose bytes fill several deleted files keeps them",
     "abcdxyazwb",
     {{false, {0, 1, 2, 3}, 0, 1}, {false, {4, 5, 6}, 0, 1}, {false, {7, 8, 9}, 0, 1}},
     {{}, {2}, {2}}},
    {"a deleted file holding a live file's piece loses to deleted files too",
     "abbycdxczd",
     {{true, {0, 1}, 0, 1},
      {false, {2, 3, 4, 5}, 0, 1},
      {false, {6, 7}, 0, 1},
      {false, {8, 9}, 0, 1}},
     {{}, {0, 2, 3}, {}, {}}},
    // A file rewritten whole put its earlier copy over the clusters a deleted file left,
    // starting a cluster before that file's first: the copy runs on from a cluster the deleted
    // file does not hold, whatever number of files each shares bytes with.
    {"a deleted file whose first cluster goes on from another's bytes before it loses that copy",
     "abcqabcdpq",
     {{false, {1, 2, 3}, 0, 1}, {false, {4, 5, 6, 7}, 0, 1}, {false, {8, 9}, 0, 1}},
     {{0, 1}, {}, {1}}},
    {"a blank cluster before the first one shows nothing",
     "0bcqabcdpq",
     {{false, {1, 2, 3}, 0, 1}, {false, {4, 5, 6, 7}, 0, 1}, {false, {8, 9}, 0, 1}},
     {{}, {1, 2}, {1}}},
    {"at equal times and as many files the larger offset keeps them",
     "abbc",
     {{false, {0, 1}, 0, 1}, {false, {2, 3}, 0, 1}},
     {{}, {0}}},
    {"two deleted files laid over one cluster overlap, neither holds a copy",
     "abc",
     {{false, {0, 1}, 0, 1}, {false, {1, 2}, 0, 1}},
     {{}, {}}},
    {"a short deleted file whose cluster runs on as a longer one's at its offset holds a copy",
     "aba",
     {{false, {0, 1}, 0, 1}, {false, {2}, kShortBytes, 1}},
     {{}, {0}}},
    {"so does one whose cluster runs on as a live file's",
     "aba",
     {{true, {0, 1}, 0, 1}, {false, {2}, kShortBytes, 1}},
     {{}, {0}}},
    {"a short file's cluster with zeros past its end is its own, a prefix of the longer one",
     "AbA",
     {{false, {0, 1}, 0, 1}, {false, {2}, kShortBytes, 1}},
     {{}, {}}},
    // A file rewritten whole over its grown copy: the copy's last cluster holds the file's bytes
    // up to the copy's end and zeros after them, and a short deleted file given that cluster
    // before holds the live file's piece, not its own.
    {"a short deleted file holding a live file's earlier copy's last cluster loses it",
     "abcB",
     {{true, {0, 1, 2}, 0, 1}, {false, {3}, 100, 1}},
     {{}, {0}}},
    {"so does one holding it at another offset than its first",
     "abcdC",
     {{true, {0, 1, 2}, 0, 1}, {false, {3, 4}, kCopyCluster + 100, 1}},
     {{}, {1}}},
    {"a short deleted file holding a live file's cluster's start at its own offset keeps it",
     "Bbc",
     {{true, {1, 2}, 0, 1}, {false, {0}, 100, 1}},
     {{}, {}}},
    {"a short file that fills its cluster keeps it",
     "aba",
     {{false, {0, 1}, 0, 1}, {false, {2}, kCopyCluster, 1}},
     {{}, {}}},
    {"files of one size with the same bytes at the same offset keep them",
     "abab",
     {{false, {0, 1}, kShortBytes + kCopyCluster, 1},
      {false, {2, 3}, kShortBytes + kCopyCluster, 1}},
     {{}, {}}},
    {"no deleted cluster is read past the budget",
     "abcbd",
     {{true, {0, 1, 2}, 0, 1}, {false, {3, 4}, 0, 1}},
     {{}, {}},
     0},
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> CopyDisk(const std::string& layout) {
  std::vector<uint8_t> bytes(layout.size() * kCopyCluster, 0);
  for (size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] == '0') continue;
    const bool capital = std::isupper(static_cast<unsigned char>(layout[i])) != 0;
    std::mt19937 rng(static_cast<uint32_t>(std::tolower(static_cast<unsigned char>(layout[i]))));
    for (uint32_t k = 0; k < (capital ? kShortBytes : kCopyCluster); ++k)
      bytes[i * kCopyCluster + k] = static_cast<uint8_t>(rng());
  }
  return bytes;
}

class FatCopiedClusters : public ::testing::TestWithParam<CopyCase> {};

TEST_P(FatCopiedClusters, DeletedFilesLoseOnlyOtherFilesPieces) {
  const CopyCase& c = GetParam();
  CMemoryStorageDevice device(CopyDisk(c.disk));
  std::vector<FatLaidOutFile> files;
  for (const CopiedFileCase& f : c.files) {
    FatLaidOutFile laid;
    laid.live = f.live;
    for (uint32_t at : f.at) laid.clusters.push_back(at + 2);
    laid.size = f.size != 0 ? f.size : f.at.size() * kCopyCluster;
    laid.written = f.written;
    files.push_back(laid);
  }
  FatClusterReader reader;
  reader.device = &device;
  reader.deletedBudget = c.deletedBudget;
  reader.liveBudget = 1 << 20;
  EXPECT_EQ(FindCopiedClusters(reader, files), c.lost) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, FatCopiedClusters, ::testing::ValuesIn(kCopyCases),
                         nvk::test::NameOfCase());

}  // namespace
