// The rebuild of the FAT complete search against the reads it cannot avoid: for every FAT
// volume the search accepts on a disk image, the time of BuildTree (walking every folder the
// scan saw, building every node) beside a warm pread of the volume's first FAT and of every
// folder cluster the scan saw in it. Target: the rebuild within 20 times the reads. A digest of
// the rebuilt tree shows that two builds rebuild the same tree.
//   fat_complete_bench IMAGE [ROUNDS]
// (ROUNDS reads and rebuilds per volume, the best of each kept; 3 by default: more steady the
// figures on a busy machine and give a profiler samples.)
// (make_fat_complete_image.sh IMAGE 25000 makes a disk of two volumes of about 25,000 entries.)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fat_ext/fat/FATSearchedPartitionInfo.h"
#include "fat_ext/fat/FatCompleteSearch.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "storage/DiskDevice.h"
#include "tests/model/ScanFakes.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Keeps the rebuilt tree until the bench has counted it.
class KeepingBuilder : public nvk::test::NullBuilder {
 public:
  KeepingBuilder() : NullBuilder(0) {}
  BOOL SetPartitionTree(CFileSystemNode* root, CSearchedPartitionInfo*) override {
    tree = root;
    return 1;
  }
  CFileNode* tree = nullptr;
};

// A digest of what the tree says (names but the placeholders' numbered ones, sizes, attributes,
// states, times, clusters and runs, in tree order), so that a faster rebuild can be shown to
// build the same tree.
class Digest {
 public:
  void Add(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) value = (value ^ p[i]) * 0x100000001B3ull;
  }
  template <typename T>
  void Add(T v) {
    Add(&v, sizeof v);
  }
  uint64_t value = 0xCBF29CE484222325ull;
};

uint64_t TreeDigest(CFileNode* top) {
  Digest d;
  std::vector<std::pair<CFileNode*, uint32_t>> stack{{top, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    d.Add(depth);
    if (auto* p = dynamic_cast<CFATFileProperties*>(node->GetProperties())) {
      // State 8 marks a placeholder, named by a number that runs on across rebuilds.
      if ((p->GetState() & 8) == 0 && p->GetName() != nullptr) d.Add(p->GetName(), p->GetNameLength());
      FILETIME t[3] = {};
      p->GetCreationTime(&t[0]);
      p->GetWriteTime(&t[1]);
      p->GetAccessTime(&t[2]);
      d.Add(t, sizeof t);
      d.Add(p->GetSize());
      d.Add(p->GetAttributes());
      d.Add(p->GetState());
      d.Add(p->GetFirstCluster());
      d.Add(p->GetParentCluster());
      if (const std::unique_ptr<CPackedDataRuns> runs = p->CopyPackedRuns())
        d.Add(runs->GetMappingPairs(), runs->GetMappingPairsSize());
    }
    d.Add(node->GetId());
    d.Add(node->GetParentId());
    for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.emplace_back(c, depth + 1);
  }
  return d.value;
}

uint64_t CountAndDelete(CFileNode* top) {
  if (top == nullptr) return 0;
  std::vector<CFileNode*> all{top};
  for (size_t i = 0; i < all.size(); ++i) {
    for (CFileNode* c = all[i]->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) all.push_back(c);
  }
  for (auto it = all.rbegin(); it != all.rend(); ++it) CFileNode::DeleteNode(*it);
  return all.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: %s IMAGE [ROUNDS]\n  times the FAT complete search's rebuild of every accepted volume against a warm\n"
                "  pread of its FAT and folder clusters (target: at most 20 times)\n",
                argv[0]);
    return 0;
  }
  CDiskDevice device(argv[1]);
  if (!device.IsOpen()) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int fd = open(argv[1], O_RDONLY);
  if (fd < 0) return 1;
  const uint32_t ss = device.GetSectorSize();
  KeepingBuilder builder;
  CFatCompleteSearch search;
  search.SetStorageDevice(&device);
  search.SetTreeBuilder(&builder);
  search.BeginSearch();
  const uint64_t total = device.GetTotalSectors();
  const Clock::time_point walkStart = Clock::now();
  for (uint64_t s = 0; s < total; s += 8192) search.AnalyzeSectors(s, std::min<uint64_t>(8192, total - s));
  const double walk = Since(walkStart);
  search.EndSearch();
  std::vector<CSearchedPartitionInfo*> found;
  search.GetSearchedPartitions(&found);
  std::printf("walk             %.3f s, %zu candidates kept, %zu folder sectors\n", walk, found.size(),
              search.GetFolderSectors().size());
  for (CSearchedPartitionInfo* p : found) {
    auto* f = dynamic_cast<CFATSearchedPartitionInfo*>(p);
    if (f == nullptr || f->dwSectorsPerCluster == 0) continue;
    // The reads: the first FAT, then each folder cluster the scan saw inside the volume.
    const uint64_t end = f->GetStartSector() + f->GetTotalSectors();
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max<uint32_t>(f->GetSectorsPerFAT(), f->dwSectorsPerCluster)) * ss);
    double best = 1e9;
    uint64_t clusters = 0;
    for (int round = 0; round < rounds; ++round) {
      const Clock::time_point t = Clock::now();
      clusters = 0;
      if (pread(fd, buffer.data(), uint64_t{f->GetSectorsPerFAT()} * ss,
                static_cast<off_t>((f->GetStartSector() + f->GetReservedSectors()) * ss)) < 0) {
        return 1;
      }
      for (auto it = search.GetFolderSectors().lower_bound(f->u64StartSector);
           it != search.GetFolderSectors().end() && it->first < end; ++it) {
        if ((it->first - f->u64StartSector) % f->dwSectorsPerCluster != 0) continue;
        ++clusters;
        if (pread(fd, buffer.data(), uint64_t{f->dwSectorsPerCluster} * ss, static_cast<off_t>(it->first * ss)) < 0) {
          return 1;
        }
      }
      best = std::min(best, Since(t));
    }
    double build = 1e9;
    uint64_t nodes = 0;
    uint64_t digest = 0;
    for (int round = 0; round < rounds; ++round) {
      const Clock::time_point t = Clock::now();
      search.BuildTree({p});
      build = std::min(build, Since(t));
      if (round == 0 && builder.tree != nullptr) digest = TreeDigest(builder.tree);
      nodes = CountAndDelete(builder.tree);
      builder.tree = nullptr;
    }
    std::printf("candidate type %u start %" PRIu64 " origin %" PRIu64 " flags 0x%03x points %" PRIu64
                " confirmations %" PRIu64 "\n",
                f->dwFileSystemType, f->GetStartSector(), f->u64StartSector, f->GetFlags(), f->u64Points,
                f->u64Confirmations);
    std::printf("rebuild type %u start %" PRIu64 " spc %u: %" PRIu64 " nodes in %.4f s; pread of the FAT and %" PRIu64
                " folder clusters %.4f s; ratio %.1f (target <= 20)\n",
                f->dwFileSystemType, f->GetStartSector(), f->dwSectorsPerCluster, nodes, build, clusters, best,
                best > 0 ? build / best : 0.0);
    std::printf("tree digest %016" PRIx64 "\n", digest);
  }
  close(fd);
  return 0;
}
