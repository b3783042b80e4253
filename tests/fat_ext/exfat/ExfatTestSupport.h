// exFAT volumes filled through the exfat-fuse driver, and the scan of one through the deleted-file
// controller with the real tree builder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/charset/Utf.h"
#include "fat_ext/exfat/ExFatBootSector.h"
#include "fat_ext/exfat/ExFatDirEntry.h"
#include "fat_ext/exfat/ExFatQuickSearch.h"
#include "model/recover/RecoverJob.h"
#include "tests/fat_ext/fat/FatTestSupport.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/TempDir.h"

namespace nvk::test::exfat {

using fat::Listed;
using fat::ScanResult;

struct ExfatCase {
  const char* name;
  uint32_t clusterBytes;
  uint32_t sectorSize;
  uint64_t diskStart;  // 0: the volume alone; else its sector inside a disk image
  const char* timeZone = "UTC";
};

inline void PrintTo(const ExfatCase& c, std::ostream* os) { *os << c.name; }

inline std::string Repeat(char c, size_t n) { return std::string(n, c); }

// The standard tree. Every deleted file is followed by a live entry of its folder made after it,
// since the driver shrinks a folder whose last entries are deleted; the deleted folder fits in
// its first cluster at every cluster size.
inline Content ExfatStandardContent(uint32_t clusterBytes) {
  Content c;
  c.Dir("/docs/deep/deeper")
      .File("/docs/readme.txt", TextBytes(1, 3000))
      .File("/docs/deep/deeper/bottom.bin", SeededBytes(2, 5 * clusterBytes + 17))
      .File("/docs/deep/gone.bin", SeededBytes(3, 2 * clusterBytes + 1))
      .File("/docs/deep/stay.txt", TextBytes(4, 100))
      .File("/empty.txt", "")
      .File("/gone-empty.txt", "")
      .File("/big.bin", SeededBytes(5, 40 * clusterBytes + 123));
  // Names: 1, 15, 16, 30 and 255 characters, non-ASCII, and an emoji whose surrogate pair straddles
  // the first two name entries.
  c.Dir("/names")
      .File("/names/a", SeededBytes(10, 10))
      .File("/names/" + Repeat('f', 15), SeededBytes(11, 15))
      .File("/names/" + Repeat('s', 16), SeededBytes(12, 16))
      .File("/names/" + Repeat('t', 30), SeededBytes(13, 30))
      .File("/names/" + Repeat('L', 251) + ".bin", SeededBytes(14, 255))
      .File("/names/Grüße-日本語.txt", TextBytes(15, 700))
      .File("/names/abcdefghijklmn\U0001F600", SeededBytes(16, 1000))
      .File("/names/Ελληνικά", SeededBytes(17, 99))
      .File("/names/zz-last", "last");
  // FAT-chained files: two files grown in turns.
  c.File("/chained/c1.bin", "").File("/chained/c2.bin", "");
  for (int turn = 0; turn < 3; ++turn) {
    c.Append("/chained/c1.bin", SeededBytes(20 + turn, 2 * clusterBytes + 5));
    c.Append("/chained/c2.bin", SeededBytes(30 + turn, 2 * clusterBytes + 7));
  }
  c.Kind("/chained/c1.bin", "chained").Kind("/chained/c2.bin", "chained");
  c.File("/chained/keep", "k");
  // A folder of several clusters that stayed NoFatChain: many empty files in a new folder.
  const uint32_t perCluster = clusterBytes / 96;
  c.Dir("/many");
  for (uint32_t i = 0; i < 3 * perCluster + 2; ++i) c.File("/many/e" + std::to_string(i), "");
  c.File("/many/data.bin", SeededBytes(40, 3 * clusterBytes)).File("/many/zz", "z");
  // A folder that became chained: grown after a file took its next cluster.
  c.Dir("/grown").File("/grown/first.bin", SeededBytes(41, clusterBytes)).File("/blocker.bin", SeededBytes(42, 100));
  for (uint32_t i = 0; i < 2 * perCluster + 2; ++i) c.File("/grown/g" + std::to_string(i), "");
  c.File("/grown/late.bin", SeededBytes(43, 3 * clusterBytes + 9));
  c.File("/grown/tail", "t");
  // A folder deleted whole.
  c.Dir("/trash/sub")
      .File("/trash/t1.bin", SeededBytes(50, clusterBytes + 3))
      .File("/trash/sub/s1.txt", TextBytes(51, 500))
      .File("/trash/t2", "");
  c.File("/zz-root-last", "z");
  c.Time("/docs/readme.txt", 981173106).Time("/names/a", 1234567890);

  c.Delete("/docs/deep/gone.bin")
      .Delete("/gone-empty.txt")
      .Delete("/big.bin")
      .Delete("/names/a")
      .Delete("/names/" + Repeat('s', 16))
      .Delete("/names/" + Repeat('L', 251) + ".bin")
      .Delete("/names/Grüße-日本語.txt")
      .Delete("/names/abcdefghijklmn\U0001F600")
      .Delete("/chained/c2.bin")
      .Delete("/many/data.bin")
      .Delete("/many/e1")
      .Delete("/grown/late.bin")
      .Delete("/trash");
  return c;
}

inline ExfatOptions ExfatCaseOptions(const ExfatCase& k) {
  ExfatOptions o;
  o.sizeBytes = k.clusterBytes >= 32768 ? 64 * kMiB : 16 * kMiB;
  o.label = "EXKIT";
  o.extraArgs = {"-c", std::to_string(k.clusterBytes)};
  o.sectorSize = k.sectorSize;
  o.timeZone = k.timeZone;
  return o;
}

// The distinct driver-made volumes of the standard tree (every cluster and sector size, and the
// one mounted under a zone east of UTC).
inline std::vector<ExfatCase> ExfatVolumeCases() {
  return {{"Cluster512", 512, 512, 0},          {"Cluster4K", 4096, 512, 0},
          {"Cluster32K", 32768, 512, 0},        {"Sector4096Cluster4K", 4096, 4096, 0},
          {"Sector4096Cluster32K", 32768, 4096, 0}, {"Cluster4KTokyo", 4096, 512, 0, "Asia/Tokyo"}};
}

inline KitImage ExfatCaseVolume(const ExfatCase& k) {
  return MakeExfat(ExfatCaseOptions(k), ExfatStandardContent(k.clusterBytes));
}

// What the recovery writer made of a selected tree, written into a folder of its own that lives as
// long as this does, so that the test can read the files back.
struct Recovered {
  TempDir target;
  CRecoverJob job;

  // The report of each file written below the folder the job made, by the file's path in the
  // volume ("/d/a.bin"); none when the job made no folder.
  std::map<std::string, const RecoveredFileReport*> ByPath() const {
    std::map<std::string, const RecoveredFileReport*> out;
    if (job.madeFolder.empty()) return out;
    for (const RecoveredFileReport& r : job.report) {
      if (r.path.empty() || r.path.rfind(job.madeFolder, 0) != 0) continue;
      out[r.path.substr(job.madeFolder.size())] = &r;
    }
    return out;
  }
};

// Writes the selected nodes below root, as the user's "recover" on that folder does.
inline std::unique_ptr<Recovered> RecoverSelected(IStorageDevice* device, CFileNode* root) {
  auto out = std::make_unique<Recovered>();
  char made[4096] = {};
  out->job.RecoverFolder(nullptr, device, root, out->target.path().c_str(), made, sizeof made);
  return out;
}

// Writes everything the deleted-file scan listed: its root and every node below it selected.
inline std::unique_ptr<Recovered> RecoverListed(IStorageDevice* device, const ScanResult& scan) {
  if (scan.tree.roots.empty()) {
    ADD_FAILURE() << "the scan showed no root to recover";
    return std::make_unique<Recovered>();
  }
  CFileNode* root = *scan.tree.roots.begin();
  root->SetSelectState(kSelected);
  for (const auto& [path, listed] : scan.byPath) listed.node->SetSelectState(kSelected);
  return RecoverSelected(device, root);
}

// Reads a whole little-endian field of an image held in memory.
inline uint32_t Le32At(const std::vector<uint8_t>& b, uint64_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
inline uint64_t Le64At(const std::vector<uint8_t>& b, uint64_t at) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// The geometry of an exFAT volume image at byte 0.
struct ExfatGeometry {
  uint32_t ss = 512;
  uint32_t spc = 1;
  uint64_t fatStart = 0;
  uint32_t fatLength = 0;
  uint64_t heap = 0;
  uint32_t clusterCount = 0;
  uint32_t rootCluster = 0;

  explicit ExfatGeometry(const std::vector<uint8_t>& image) {
    ss = 1u << image[108];
    spc = 1u << image[109];
    fatStart = Le32At(image, 80);
    fatLength = Le32At(image, 84);
    heap = Le32At(image, 88);
    clusterCount = Le32At(image, 92);
    rootCluster = Le32At(image, 96);
  }
  uint32_t ClusterBytes() const { return ss * spc; }
  uint64_t ClusterByte(uint64_t c) const { return (heap + (c - 2) * spc) * ss; }
  uint64_t FatByte(uint64_t c) const { return fatStart * ss + 4 * c; }
};

// The byte of the first cluster of the heap that opens with a deleted name entry holding `units`
// (its fifteen UTF-16 units): the rest of a set cut at a folder cluster's end. 0 when none does.
inline uint64_t ClusterOpeningWithName(const std::vector<uint8_t>& image, const ExfatGeometry& g,
                                       const std::u16string& units) {
  for (uint64_t c = 2; c < g.clusterCount + 2; ++c) {
    const uint64_t at = g.ClusterByte(c);
    if (at + g.ClusterBytes() > image.size() || image[at] != 0x41) continue;
    std::u16string held(15, u'\0');
    std::memcpy(held.data(), image.data() + at + 2, 30);
    if (held == units) return at;
  }
  return 0;
}

// A set's rest opening a cluster of the heap: its deleted stream entry (where the set was cut
// right after its file entry) or its first name entry in the cluster's first slot, then its name
// entries. The cluster is a removed folder's, which nothing names any more.
struct ClusterRest {
  uint64_t at = 0;          // the cluster's first byte in the image
  uint32_t entries = 0;     // the rest's entries, from the first slot on
  bool zerosAfter = false;  // nothing but zeros past them to the cluster's end
};

// Every cluster of the heap that opens with a set's rest, lowest first.
inline std::vector<ClusterRest> ClustersOpeningWithRest(const std::vector<uint8_t>& image,
                                                        const ExfatGeometry& g) {
  std::vector<ClusterRest> out;
  const uint64_t bytes = g.ClusterBytes();
  for (uint64_t c = 2; c < g.clusterCount + 2; ++c) {
    const uint64_t at = g.ClusterByte(c);
    if (at + bytes > image.size() || (image[at] != 0x40 && image[at] != 0x41)) continue;
    uint64_t end = at + kExFatEntrySize;
    while (end < at + bytes && image[end] == 0x41) end += kExFatEntrySize;
    ClusterRest rest{at, static_cast<uint32_t>((end - at) / kExFatEntrySize)};
    rest.zerosAfter = std::all_of(image.begin() + static_cast<std::ptrdiff_t>(end),
                                  image.begin() + static_cast<std::ptrdiff_t>(at + bytes),
                                  [](uint8_t b) { return b == 0; });
    out.push_back(rest);
  }
  return out;
}

// One file entry set found by walking an image's directories (the test's own walk, for
// checking the readers against what the driver wrote).
struct ImageSet {
  std::string path;      // UTF-8, from the root
  uint64_t offset = 0;   // byte offset of the file entry in the image
  std::vector<uint8_t> bytes;  // the whole set, (SecondaryCount + 1) * 32 bytes
  bool inUse = false;
  bool directory = false;
  bool noFatChain = false;
  uint32_t firstCluster = 0;
  uint64_t dataLength = 0;
};

inline uint32_t ImageFatEntry(const std::vector<uint8_t>& image, const ExfatGeometry& g, uint32_t c) {
  const uint64_t at = g.FatByte(c);
  return at + 4 <= image.size() && uint64_t{c} * 4 < uint64_t{g.fatLength} * g.ss ? Le32At(image, at) : 0xFFFFFFFF;
}

// The clusters of a chain or a NoFatChain extent, as the driver lays them out.
inline std::vector<uint32_t> ImageClusters(const std::vector<uint8_t>& image, const ExfatGeometry& g, uint32_t first,
                                           uint64_t length, bool noFatChain) {
  std::vector<uint32_t> out;
  const uint64_t count = (length + g.ClusterBytes() - 1) / g.ClusterBytes();
  uint32_t c = first;
  for (uint64_t i = 0; i < count && c >= 2 && c < 0xFFFFFFF6 && i <= g.clusterCount; ++i) {
    out.push_back(c);
    c = noFatChain ? c + 1 : ImageFatEntry(image, g, c);
  }
  return out;
}

// Every file entry set below the root, deleted folders walked too.
inline std::vector<ImageSet> WalkImageSets(const std::vector<uint8_t>& image) {
  const ExfatGeometry g(image);
  std::vector<ImageSet> out;
  struct Dir {
    std::string path;
    std::vector<uint32_t> clusters;
  };
  std::vector<Dir> work{{"", ImageClusters(image, g, g.rootCluster, uint64_t{g.ClusterBytes()} * 1000, false)}};
  std::set<uint32_t> seen;
  while (!work.empty()) {
    Dir dir = work.back();
    work.pop_back();
    std::vector<uint8_t> bytes;
    for (uint32_t c : dir.clusters) {
      if (!seen.insert(c).second) break;
      const uint64_t at = g.ClusterByte(c);
      if (at + g.ClusterBytes() > image.size()) break;
      bytes.insert(bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                   image.begin() + static_cast<std::ptrdiff_t>(at + g.ClusterBytes()));
    }
    auto offsetOf = [&](size_t i) {
      const size_t k = i / g.ClusterBytes();
      return g.ClusterByte(dir.clusters[k]) + i % g.ClusterBytes();
    };
    for (size_t i = 0; i + 32 <= bytes.size(); i += 32) {
      const uint8_t type = bytes[i];
      if (type == 0) break;
      if ((type & 0x7F) != 0x05) continue;
      const size_t count = bytes[i + 1];
      if (count < 2 || i + (count + 1) * 32 > bytes.size() || (bytes[i + 32] & 0x7F) != 0x40) continue;
      ImageSet set;
      set.offset = offsetOf(i);
      set.bytes.assign(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                       bytes.begin() + static_cast<std::ptrdiff_t>(i + (count + 1) * 32));
      set.inUse = (type & 0x80) != 0;
      set.directory = (bytes[i + 4] & 0x10) != 0;
      set.noFatChain = (bytes[i + 33] & 0x02) != 0;
      set.firstCluster = Le32At(set.bytes, 52);
      set.dataLength = Le64At(set.bytes, 56);
      const size_t nameLength = set.bytes[35];
      std::u16string name;
      for (size_t e = 2; e <= count && name.size() < nameLength; ++e) {
        for (size_t u = 0; u < 15 && name.size() < nameLength; ++u) {
          name.push_back(static_cast<char16_t>(set.bytes[e * 32 + 2 + 2 * u] | (set.bytes[e * 32 + 3 + 2 * u] << 8)));
        }
      }
      set.path = dir.path + "/" + nvk::utf::Utf16ToUtf8(name);
      if (set.directory) {
        work.push_back({set.path, ImageClusters(image, g, set.firstCluster, set.dataLength, set.noFatChain)});
      }
      out.push_back(std::move(set));
      i += count * 32;
    }
  }
  return out;
}

}  // namespace nvk::test::exfat
