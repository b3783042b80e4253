// The found entries of a generated volume tree (FAT-style properties, filed as Ext2/3 entries), for the
// benches that feed a million of them through the tree builder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "fat_ext/fat/FATFileProperties.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"

namespace nvk::bench {

struct Shape {
  int64_t id;
  int64_t parentId;
  uint32_t size;
  uint32_t cluster;
  bool directory;
};

constexpr int64_t kRootId = 2;

// The shape of a volume's tree: folders of varied fan-out, mostly filled while they are recent,
// about one entry in seven a folder; inode-like scattered ids.
inline std::vector<Shape> MakeShape(size_t count, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Shape> out;
  out.reserve(count);
  std::vector<int64_t> dirs{kRootId};
  std::vector<int64_t> ids(count);
  for (size_t i = 0; i < count; ++i) ids[i] = static_cast<int64_t>(i) * 7919 % static_cast<int64_t>(count * 8) + 100;
  std::shuffle(ids.begin(), ids.end(), rng);
  for (size_t i = 0; i < count; ++i) {
    int64_t parent;
    if (rng() % 10 < 7) {
      const size_t recent = std::min<size_t>(dirs.size(), 12);
      parent = dirs[dirs.size() - 1 - rng() % recent];
    } else {
      parent = dirs[rng() % dirs.size()];
    }
    const bool dir = rng() % 7 == 0;
    out.push_back(Shape{ids[i], parent, dir ? 0u : static_cast<uint32_t>(rng() % 4000000),
                        static_cast<uint32_t>(rng() % 1000000) + 2, dir});
    if (dir) dirs.push_back(ids[i]);
  }
  return out;
}

// A found entry as the FAT complete search makes it: a short name with one of a few
// extensions, size, attributes, a write time within the last twelve years, first cluster and
// one run.
inline CFileNode* MakeEntry(const Shape& s, size_t index) {
  auto* props = static_cast<CFATFileProperties*>(CreateFATFileProperties());
  static const char* const kExt[] = {"JPG", "TXT", "MP3", "DOC", "DAT", "AVI", "PNG"};
  char name[16];
  std::snprintf(name, sizeof(name), s.directory ? "D%07zu" : "F%07zu.%s", index % 10000000, kExt[index % 7]);
  props->SetName(name);
  props->SetSize(s.size);
  props->SetAttributes(s.directory ? 0x10 : 0x20);
  props->SetFirstCluster(s.cluster);
  // DOS date: years 2014 to 2025, any month, days 1 to 28; the time of day from the cluster.
  const uint16_t date = static_cast<uint16_t>(((34 + index % 12) << 9) | ((1 + index / 12 % 12) << 5) | (1 + index % 28));
  const uint16_t time = static_cast<uint16_t>(((s.cluster % 24) << 11) | ((s.cluster / 24 % 60) << 5));
  props->SetWriteTime(&date, &time);
  auto* runs = new CFATDataRunList();
  runs->AddRun(CDataRun{s.cluster, static_cast<int64_t>(s.size / 4096 + 1)});
  props->SetDataRuns(runs);
  CFileNode* node = CFileNode::Create();
  node->SetProperties(props);
  node->SetId(s.id);
  node->SetParentId(s.parentId);
  node->SetUserValue(static_cast<int64_t>(s.cluster) * 8);
  return node;
}

}  // namespace nvk::bench
