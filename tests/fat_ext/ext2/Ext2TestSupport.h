// Runs the Ext2/3 quick search over a device with a builder that records every node it is
// handed, links them into a tree by their ids and recovers that tree with the real writer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fat_ext/ext2/Ext2FileProperties.h"
#include "fat_ext/ext2/Ext2QuickSearch.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/TreeBuilder.h"
#include "storage/StorageDevice.h"
#include "tests/fixtures/Kit.h"
#include "tests/model/WriterTestSupport.h"

// Little-endian fields of the records the tests plant or look up, inside buffers they have sized.
inline uint16_t Ext2Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Ext2Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void Ext2Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

namespace nvk::test::ext2t {

inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

struct Recorded {
  int64_t id = 0;
  int64_t parentId = 0;
  std::string name;
  uint64_t size = 0;
  uint16_t attributes = 0;
  uint8_t state = 0;
  std::vector<CDataRun> runs;
  CFileNode* node = nullptr;
  bool directory() const { return (attributes & kAttrDirectory) != 0; }
  bool deleted() const { return (state & kStateDeleted) != 0; }
};

class RecordingBuilder : public IDirecotryTreeBuilder {
 public:
  ~RecordingBuilder() override {
    for (Recorded& r : records) CFileNode::DeleteNode(r.node);
    for (CFileSystemNode* root : roots) CFileNode::DeleteNode(root);
  }
  BOOL Init(const char*, IDirectoryTree*, IRecoveryFilter*, BOOL, IStorageDevice*, BOOL) override { return 1; }
  BOOL SetPartitionTree(CFileSystemNode*, CSearchedPartitionInfo*) override { return 1; }
  BOOL AddRootNode(CFileSystemNode* root) override {
    roots.push_back(root);
    return 1;
  }
  BOOL AddEntry(CFileNode* node, CSearchedPartitionInfo*) override { return Take(node); }
  BOOL AddFoundEntry(CFileNode* node, uint32_t kind, uint32_t* error) override {
    if (error != nullptr) *error = 0;
    EXPECT_EQ(kind, kEntryExt2);
    return Take(node);
  }
  BOOL AddRawNode(CFileNode*, CSearchedPartitionInfo*) override { return 0; }
  BOOL AddCandidate(CSearchedPartitionInfo*) override { return 0; }
  void GetSelectedPartitions(std::vector<CSearchedPartitionInfo*>*) override {}
  void FinishSearch() override {}
  void AddLostFiles(CSearchedPartitionInfo*) override {}
  void FinishBuild() override {}
  uint64_t GetFileCount() override { return records.size(); }
  CFileNode* GetPartitionRoot(CSearchedPartitionInfo*) override { return roots.empty() ? nullptr : roots.front(); }
  uint32_t GetMode() override { return 0; }
  void SetMode(uint32_t) override {}
  void Destroy() override {}
  void SetSink(IProgress*) override {}
  IRecoveryFilter* GetFilter() override { return nullptr; }

  // Refuses every node after this many (negative: never).
  int64_t refuseAfter = -1;
  std::vector<CFileSystemNode*> roots;
  std::vector<Recorded> records;

  const Recorded* ById(int64_t id) const {
    for (const Recorded& r : records) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
  // Path by the parent ids ("/a/b"); nodes whose parent is missing hang under the root.
  std::string PathOf(const Recorded& r) const {
    std::string path = "/" + r.name;
    int64_t parent = r.parentId;
    for (size_t steps = 0; steps <= records.size() && parent != 2; ++steps) {
      const Recorded* p = ById(parent);
      if (p == nullptr) break;
      path = "/" + p->name + path;
      parent = p->parentId;
    }
    return path;
  }
  std::map<std::string, const Recorded*> ByPath() const {
    std::map<std::string, const Recorded*> out;
    for (const Recorded& r : records) out[PathOf(r)] = &r;
    return out;
  }
  std::string Listing() const {
    std::string out;
    for (const auto& [path, r] : ByPath()) {
      out += path + (r->directory() ? "/" : "") + (r->deleted() ? " (deleted)" : "") + " " +
             std::to_string(r->size) + "\n";
    }
    return out;
  }

  // Links the nodes under the first root by their ids, selects them all, recovers them into
  // target and answers recovered path (below the root's folder) -> sha256. Every file is written
  // done but those named in `partial` (deleted files whose blocks the volume uses again), which
  // are written partial.
  std::map<std::string, std::string> RecoverAll(IStorageDevice* device, const std::string& target,
                                                const std::set<std::string>& partial = {}) {
    std::map<std::string, std::string> out;
    if (roots.empty()) return out;
    CFileSystemNode* root = roots.front();
    root->SetSelectState(kSelected);
    std::map<int64_t, CFileNode*> byId;
    for (Recorded& r : records) byId[r.id] = r.node;
    for (Recorded& r : records) {
      r.node->SetSelectState(kSelected);
      auto it = byId.find(r.parentId);
      CFileNode* parent = it != byId.end() && r.parentId != r.id ? it->second : root;
      parent->AddChild(r.node);
    }
    CRecoverJob job;
    EXPECT_EQ(job.RecoverFolder(nullptr, device, root, target.c_str(), nullptr, 0), 0);
    for (const RecoveredFileReport& e : job.report) {
      const RecoveredState want =
          partial.count(e.name) != 0 ? RecoveredState::kPartial : RecoveredState::kDone;
      EXPECT_EQ(e.state, want) << e.name << ": " << e.reason;
    }
    namespace fs = std::filesystem;
    for (const auto& top : fs::directory_iterator(target)) {
      for (const auto& f : fs::recursive_directory_iterator(top.path())) {
        if (!f.is_regular_file()) continue;
        out["/" + fs::relative(f.path(), top.path()).string()] = Sha256File(f.path().string());
      }
    }
    return out;
  }

 private:
  BOOL Take(CFileNode* node) {
    if (refuseAfter >= 0 && static_cast<int64_t>(records.size()) >= refuseAfter) return 0;
    Recorded r;
    r.node = node;
    r.id = node->GetId();
    r.parentId = node->GetParentId();
    IFileProperties* p = node->GetProperties();
    r.name = p->GetName() != nullptr ? p->GetName() : "";
    r.size = p->GetSize();
    r.attributes = p->GetAttributes();
    r.state = p->GetState();
    std::unique_ptr<IDataRunList> runs(p->GetDataRunList());
    if (runs) {
      for (CDataRun* run = runs->GetFirstRun(); run != nullptr; run = runs->GetNextRun()) r.runs.push_back(*run);
    }
    records.push_back(r);
    return 1;
  }
};

class CountingProgress : public IProgress {
 public:
  int OnProgress(const CScanProgress* record) override {
    ++calls;
    lastDone = record->u64Done;
    lastTotal = record->u64Total;
    seen.emplace_back(record->u64Done, record->u64Total);
    return 1;
  }
  int WaitIfPaused() override {
    ++waits;
    return stopAfter >= 0 && waits > stopAfter ? 0 : 1;
  }
  uint32_t GetState() override { return 1; }
  int64_t waits = 0;
  int64_t stopAfter = -1;
  int64_t calls = 0;
  uint64_t lastDone = 0;
  uint64_t lastTotal = 0;
  std::vector<std::pair<uint64_t, uint64_t>> seen;  // (done, total) of every report, in turn
};

struct SearchRun {
  uint32_t rc = 0;
  std::unique_ptr<CExt2QuickSearch> search = std::make_unique<CExt2QuickSearch>();
  std::unique_ptr<RecordingBuilder> builder = std::make_unique<RecordingBuilder>();
  CountingProgress progress;
};

inline std::unique_ptr<SearchRun> RunExt2Search(IStorageDevice* device, int64_t stopAfter = -1) {
  auto run = std::make_unique<SearchRun>();
  run->progress.stopAfter = stopAfter;
  run->search->SetTreeBuilder(run->builder.get());
  run->rc = run->search->Search(device, &run->progress);
  return run;
}

// debugfs -R "<command>" on the image (at its offset).
inline std::string Debugfs(const KitImage& image, const std::string& command, uint64_t offsetBytes = 0) {
  std::string target = image.path;
  if (offsetBytes != 0) target += "?offset=" + std::to_string(offsetBytes);
  return ToolOutput({"debugfs", "-R", command, target});
}

inline std::vector<CDataRun> MergedRuns(const std::vector<CDataRun>& in) {
  std::vector<CDataRun> out;
  for (const CDataRun& r : in) {
    const bool hole = r.start <= 0;
    if (!out.empty()) {
      CDataRun& last = out.back();
      const bool lastHole = last.start <= 0;
      if ((hole && lastHole) || (!hole && !lastHole && last.start + last.length == r.start)) {
        last.length += r.length;
        continue;
      }
    }
    out.push_back(CDataRun{hole ? 0 : r.start, r.length});
  }
  return out;
}

inline std::string RunsText(const std::vector<CDataRun>& runs) {
  std::string s;
  for (const CDataRun& r : runs) s += "(" + std::to_string(r.start) + "," + std::to_string(r.length) + ")";
  return s;
}

// The runs debugfs stat lists for a file (holes as runs at 0), merged where blocks continue; a
// hole after the data (debugfs lists allocated blocks only) is the rest of the size.
inline std::vector<CDataRun> DebugfsRuns(const KitImage& image, const std::string& path, uint64_t size,
                                         uint32_t blockSize) {
  std::vector<CDataRun> want =
      writer::ParseDebugfsBlocks(ToolOutput({"debugfs", "-R", "stat \"" + path + "\"", image.path}));
  int64_t listed = 0;
  for (const CDataRun& r : want) listed += r.length;
  const int64_t count = static_cast<int64_t>((size + blockSize - 1) / blockSize);
  if (listed < count) want.push_back(CDataRun{0, count - listed});
  return MergedRuns(want);
}

// An empty ext4 volume of 16 MiB made by mke2fs with these extra arguments (the kit makes ext2
// and ext3 only).
inline KitImage MakeExt4Image(const std::vector<std::string>& extra) {
  std::string recipe = "ext4 16MiB";
  for (const std::string& a : extra) recipe += " " + a;
  return CachedImage(recipe, [&](const std::string& out, Manifest&) {
    std::vector<std::string> argv{"mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-U", "6b1c6b4e-3d36-4c8e-9a1f-2a6b3c4d5e6f"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(out);
    argv.push_back("16384");
    RunTool(argv, {.env = {"E2FSPROGS_FAKE_TIME=1614834368"}});
  });
}

// Two files deleted last in their folder, then a folder made and removed, whose block may name
// the second one's inode; an empty file after it.
inline Content TwoDeletedFilesThenARemovedFolder() {
  Content c;
  c.File("/p/f0.txt", SeededBytes(1100, 3000)).File("/p/f1.txt", SeededBytes(1101, 3000));
  c.File("/p/f2.txt", SeededBytes(1102, 2500)).File("/p/f3.txt", SeededBytes(1103, 700));
  c.Delete("/p/f2.txt").Delete("/p/f3.txt");
  c.File("/t/g.bin", SeededBytes(1104, 5000));
  c.Delete("/t");
  c.File("/empty", "");
  return c;
}

}  // namespace nvk::test::ext2t
