// Disks holding an exFAT volume filled through the driver (and a FAT32 after it), and a direct run
// of the exFAT complete search over a device with a builder that keeps what it is given.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fat_ext/exfat/ExFatCompleteSearch.h"
#include "fat_ext/exfat/ExFatFileProperties.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "storage/DiskDevice.h"
#include "tests/fat_ext/exfat/ExfatTestSupport.h"
#include "tests/fixtures/Kit.h"
#include "tests/fixtures/OverlayDevice.h"
#include "tests/model/ScanFakes.h"

namespace nvk::test::exfatc {

inline constexpr uint64_t kExfatDiskStart = 2048;

struct ExfatDisk {
  KitImage disk;
  KitImage volume;
  uint64_t fatStart = 0;  // the FAT32's start sector
};

// exFAT (the standard tree) at sector 2048 and a FAT32 (or FAT16) after it, an MBR from sfdisk describing both.
inline ExfatDisk MakeExfatDisk(uint32_t clusterBytes, uint32_t sectorSize = 512, int fatBits = 32) {
  ExfatDisk out;
  exfat::ExfatCase k{"disk", clusterBytes, sectorSize, 0};
  out.volume = exfat::ExfatCaseVolume(k);
  FatOptions fo;
  fo.fatBits = fatBits;
  fo.sizeBytes = 40 * kMiB;
  fo.sectorSize = sectorSize;
  // mtools cannot fill a FAT of 4096-byte sectors: such disks hold the exFAT volume alone.
  const KitImage fat = sectorSize == 512 ? MakeFat(fo, Content().Dir("/f").File("/f/one.txt", std::string(1234, '1')))
                                         : KitImage{};
  const uint64_t exSectors = out.volume.size / sectorSize;
  const uint64_t start = sectorSize == 512 ? kExfatDiskStart : kExfatDiskStart / 8;
  out.fatStart = start + exSectors + (sectorSize == 512 ? 2048 : 256);
  DiskOptions d;
  d.sectorSize = sectorSize;
  d.sizeBytes = (out.fatStart * sectorSize) + fo.sizeBytes + 4 * kMiB;
  d.sfdiskScript = "label: dos\nstart=" + std::to_string(start) + ", size=" + std::to_string(exSectors) +
                   ", type=7\nstart=" + std::to_string(out.fatStart) + ", size=" + std::to_string(fo.sizeBytes / sectorSize) +
                   ", type=c\n";
  d.volumes = {{start, out.volume.path}};
  if (sectorSize == 512) d.volumes.push_back({out.fatStart, fat.path});
  out.disk = MakeDisk(d);
  return out;
}

// A builder that keeps every node it takes and frees them at the end.
class KeepingBuilder : public NullBuilder {
 public:
  KeepingBuilder() : NullBuilder(1) {}
  ~KeepingBuilder() override {
    for (CFileNode* n : roots) CFileNode::DeleteNode(n);
    for (CFileNode* n : found) CFileNode::DeleteNode(n);
    for (auto& [p, list] : entries) {
      for (CFileNode* n : list) CFileNode::DeleteNode(n);
    }
    for (auto& [p, root] : partitionRoots) CFileNode::DeleteNode(root);
  }
  BOOL AddRootNode(CFileSystemNode* root) override {
    roots.push_back(root);
    return 1;
  }
  BOOL AddFoundEntry(CFileNode* node, uint32_t kind, uint32_t*) override {
    kinds.push_back(kind);
    found.push_back(node);
    return 1;
  }
  BOOL SetPartitionTree(CFileSystemNode* root, CSearchedPartitionInfo* p) override {
    partitionRoots[p] = root;
    return 1;
  }
  BOOL AddEntry(CFileNode* node, CSearchedPartitionInfo* p) override {
    entries[p].push_back(node);
    return 1;
  }
  std::vector<CFileSystemNode*> roots;
  std::vector<CFileNode*> found;
  std::vector<uint32_t> kinds;
  std::map<CSearchedPartitionInfo*, CFileSystemNode*> partitionRoots;
  std::map<CSearchedPartitionInfo*, std::vector<CFileNode*>> entries;
};

// The searcher fed the whole device in chunks of `chunk` sectors, its search ended.
struct DirectRun {
  std::unique_ptr<KeepingBuilder> builder = std::make_unique<KeepingBuilder>();
  std::unique_ptr<CExFatCompleteSearch> search = std::make_unique<CExFatCompleteSearch>();
};

inline std::unique_ptr<DirectRun> RunDirect(IStorageDevice* device, uint64_t chunk = 8192, bool end = true) {
  auto run = std::make_unique<DirectRun>();
  run->search->SetStorageDevice(device);
  run->search->SetSectorsPerRead(static_cast<uint32_t>(chunk));
  run->search->SetTreeBuilder(run->builder.get());
  run->search->BeginSearch();
  const uint64_t total = device->GetTotalSectors();
  for (uint64_t s = 0; s < total; s += chunk) run->search->AnalyzeSectors(s, std::min(chunk, total - s));
  if (end) run->search->EndSearch();
  return run;
}

// The volume the search found whose cluster heap starts at sector `heap`, with `spc` sectors a
// cluster (the last such one; null when none).
inline CExFatPartitionEx* FoundVolume(const CExFatCompleteSearch& search, uint64_t heap,
                                      uint32_t spc) {
  CExFatPartitionEx* hit = nullptr;
  for (const auto& p : search.GetFound()) {
    if (p->heapStart == heap && p->sectorsPerCluster == spc) hit = p.get();
  }
  return hit;
}

// Paths of the nodes a partition tree was given, by parent ids (root id -1), '/'-joined; nodes
// whose parent is not among them go under "/?<parent id>".
struct TreeFile {
  std::string path;
  uint64_t size = 0;
  bool deleted = false;
  bool directory = false;
  CFileNode* node = nullptr;
};

inline std::vector<TreeFile> TreeOf(const std::vector<CFileNode*>& nodes) {
  std::map<int64_t, CFileNode*> dirs;
  for (CFileNode* n : nodes) {
    if ((n->GetProperties()->GetAttributes() & kAttrDirectory) != 0) dirs.emplace(n->GetId(), n);
  }
  std::vector<TreeFile> out;
  for (CFileNode* n : nodes) {
    std::string path;
    CFileNode* cur = n;
    int64_t parent = n->GetParentId();
    path = std::string("/") + n->GetProperties()->GetName();
    for (int depth = 0; parent != -1 && depth < 64; ++depth) {
      auto it = dirs.find(parent);
      if (it == dirs.end() || it->second == cur) {
        path = "/?" + std::to_string(parent) + path;
        break;
      }
      cur = it->second;
      path = std::string("/") + cur->GetProperties()->GetName() + path;
      parent = cur->GetParentId();
    }
    IFileProperties* p = n->GetProperties();
    out.push_back({path, p->GetSize(), (p->GetState() & kStateDeleted) != 0, (p->GetAttributes() & kAttrDirectory) != 0, n});
  }
  return out;
}

// The tree the search builds for `volume`, asked for that volume alone.
inline std::vector<TreeFile> VolumeTree(const DirectRun& run, CSearchedPartitionInfo* volume) {
  run.search->BuildTree({volume});
  return TreeOf(run.builder->entries[volume]);
}

// The complete search run over a device holding one exFAT volume, and the tree it built for that
// volume. `volume` is null (a failure added) when the search found other than one; `run` holds
// the tree's nodes.
struct OneVolumeTree {
  std::unique_ptr<DirectRun> run;
  CSearchedPartitionInfo* volume = nullptr;
  std::vector<TreeFile> files;
};

inline OneVolumeTree CompleteTreeOfOneVolume(IStorageDevice* device) {
  OneVolumeTree out;
  out.run = RunDirect(device);
  const auto& found = out.run->search->GetFound();
  if (found.size() != 1) {
    ADD_FAILURE() << "the complete search found " << found.size() << " volumes, not the one";
    return out;
  }
  out.volume = found.front().get();
  out.files = VolumeTree(*out.run, out.volume);
  return out;
}

// The bytes a node's data runs name in a volume image held in memory, whole clusters as the
// writer reads them. `placed` is false when a stretch has no place: it counts among the missing
// bytes and is not read. No value when the node gives no run list.
struct RunBytes {
  std::string bytes;
  bool placed = true;
};

inline std::optional<RunBytes> ReadRunBytes(const std::vector<uint8_t>& image,
                                            const exfat::ExfatGeometry& g, CFileNode* node) {
  std::unique_ptr<IDataRunList> runs(node->GetProperties()->GetDataRunList());
  if (runs == nullptr) return std::nullopt;
  RunBytes out;
  for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
    if (r->start < 0) {
      out.placed = false;
      continue;
    }
    const uint64_t at = g.ClusterByte(static_cast<uint64_t>(r->start) + 2);
    const uint64_t length = static_cast<uint64_t>(r->length) * g.ClusterBytes();
    if (at > image.size() || length > image.size() - at) {
      ADD_FAILURE() << "a run past the image's end: cluster " << r->start + 2 << ", " << r->length
                    << " clusters";
      out.placed = false;
      continue;
    }
    out.bytes.append(reinterpret_cast<const char*>(image.data() + at), static_cast<size_t>(length));
  }
  return out;
}

// Runs the complete search over the image file at `path` (one exFAT volume, also held in memory
// as `image`) and looks in the volume's tree for a file named `name`. When `expected` is false the
// tree must not hold it; otherwise its runs, read from `image`, must begin with `bytes`.
inline void ExpectCompleteSearchFinds(const std::string& path, const std::vector<uint8_t>& image,
                                      const std::string& name, bool expected,
                                      const std::string& bytes) {
  SCOPED_TRACE("the complete search");
  CDiskDevice device(path, 512);
  ASSERT_TRUE(device.IsOpen());
  const OneVolumeTree tree = CompleteTreeOfOneVolume(&device);
  ASSERT_NE(tree.volume, nullptr);
  const std::string suffix = "/" + name;
  const TreeFile* found = nullptr;
  for (const TreeFile& f : tree.files) {
    if (f.path.size() >= suffix.size() &&
        f.path.compare(f.path.size() - suffix.size(), std::string::npos, suffix) == 0)
      found = &f;
  }
  if (!expected) {
    EXPECT_EQ(found, nullptr) << "a rest whose names are not the set's completed it";
    return;
  }
  ASSERT_NE(found, nullptr) << "the cut set's file is not listed";
  const std::optional<RunBytes> read =
      ReadRunBytes(image, exfat::ExfatGeometry(image), found->node);
  ASSERT_TRUE(read.has_value()) << "the file gives no run list";
  ASSERT_TRUE(read->placed) << "a stretch counted missing";
  EXPECT_TRUE(read->bytes.compare(0, bytes.size(), bytes) == 0) << "read with bytes not its own";
}

// Links the nodes under their directories by parent id (unplaced ones under the root), for the
// writer, which walks child lists.
inline void LinkTree(CFileNode* root, const std::vector<CFileNode*>& nodes) {
  std::map<int64_t, CFileNode*> dirs;
  for (CFileNode* n : nodes) {
    if ((n->GetProperties()->GetAttributes() & kAttrDirectory) != 0) dirs.emplace(n->GetId(), n);
  }
  root->SetSelectState(kSelected);
  for (CFileNode* n : nodes) {
    auto it = dirs.find(n->GetParentId());
    CFileNode* parent = it != dirs.end() && it->second != n ? it->second : root;
    parent->AddChild(n);
    n->SetSelectState(kSelected);
  }
}

// Writes a volume whose tree the search built: its nodes linked under their folders, all selected.
inline std::unique_ptr<exfat::Recovered> RecoverVolume(IStorageDevice* device, const DirectRun& run,
                                                       CSearchedPartitionInfo* volume) {
  auto root = run.builder->partitionRoots.find(volume);
  if (root == run.builder->partitionRoots.end() || root->second == nullptr) {
    ADD_FAILURE() << "the search built no tree for the volume";
    return std::make_unique<exfat::Recovered>();
  }
  auto entries = run.builder->entries.find(volume);
  LinkTree(root->second,
           entries != run.builder->entries.end() ? entries->second : std::vector<CFileNode*>{});
  return exfat::RecoverSelected(device, root->second);
}

}  // namespace nvk::test::exfatc
