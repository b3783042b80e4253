// A deleted file whose first cluster is free is laid over the free clusters after it, the clusters
// in use skipped: a live file took those after the deleted one was written, or held them already.
// That holds only where something listed reaches them. Clusters in use that no live file's or
// folder's chain reaches (chains whose entry is gone: a deletion that freed only part of a chain,
// a driver's leftovers) tell nothing of when they were taken; they may be the deleted file's own
// clusters, and the free ones laid past them another file's. The file keeps the clusters laid
// before the first such cluster; the rest of it is missing (partial, never done with bytes that
// may be another file's). Which clusters the chain holds instead is not settled by the chain
// alone: a deleted entry's chain was freed, and a chain in its place is as likely a later file's.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "fat_ext/fat/FATBootSector.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "fat_ext/fat/FATTable.h"
#include "fat_ext/fat/FatDirectoryWalker.h"
#include "fat_ext/fat/FatDirectoryWalkerInner.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"

using fat_walk::FatProps;

std::vector<bool> CFatDirectoryWalker::HeldClusters() const {
  std::vector<bool> held(uint64_t{geo.clusterCount} + 2, false);
  if (fat == nullptr) return held;
  // Each cluster is marked once: a chain that meets a marked cluster goes on as the chain that
  // marked it did, and a loop ends where it comes round. Whole chains, not only as far as a size
  // asks: the clusters past a live file's size are still its chain's.
  auto walk = [&](uint32_t c) {
    while (InVolume(c) && !held[c]) {
      held[c] = true;
      const uint32_t next = fat->GetEntry(c);
      if (next < 2 || next >= kFatBadCluster) break;
      c = next;
    }
  };
  for (const auto& [first, size] : liveFiles) walk(first);
  if (geo.kind == kFatKind32) walk(geo.rootCluster);
  for (const auto& [first, folder] : directories) {
    CFATFileProperties* props = FatProps(folder);
    // A deleted folder's chain was freed: a chain from its first cluster now is another's.
    if (first == 0 || props == nullptr || (props->GetState() & kStateDeleted) != 0) continue;
    walk(first);
  }
  // Clusters read as a folder's, and the live files' runs as laid out (those of folder clusters
  // read on their own among them).
  for (uint32_t c : visited)
    if (InVolume(c)) held[c] = true;
  for (size_t run = 0; run < used.size(); ++run)
    if (used[run] && InVolume(run + 2)) held[run + 2] = true;
  // A deleted file whose chain was left as it was (inside a deleted folder) holds it.
  for (CFileNode* node : deletedFiles) {
    IFileProperties* p = node->GetProperties();
    std::unique_ptr<IDataRunList> runs(p != nullptr ? p->GetDataRunList() : nullptr);
    if (!runs) continue;
    for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
      for (int64_t k = 0; r->start >= 0 && k < r->length; ++k) {
        const uint64_t c = static_cast<uint64_t>(r->start + k) + 2;
        if (!InVolume(c)) break;
        if (fat->GetEntry(static_cast<uint32_t>(c)) != 0) held[c] = true;
      }
    }
  }
  return held;
}

std::map<size_t, uint64_t> CFatDirectoryWalker::UnheldCuts() {
  std::map<size_t, uint64_t> cuts;
  if (fat == nullptr || !options.fatRead || laidAroundInUse.empty()) return cuts;
  std::vector<bool> held;
  for (size_t i = 0; i < deletedFiles.size(); ++i) {
    CFileNode* node = deletedFiles[i];
    if (laidAroundInUse.count(node) == 0) continue;
    IFileProperties* p = node->GetProperties();
    std::unique_ptr<IDataRunList> runs(p != nullptr ? p->GetDataRunList() : nullptr);
    if (!runs) continue;
    if (held.empty()) held = HeldClusters();
    // The clusters skipped are those between the runs; their number is bounded as the layout
    // bounded them.
    uint64_t at = 0;
    int64_t next = -1;  // the run cluster after the last one laid
    bool cut = false;
    for (CDataRun* r = runs->GetFirstRun(); r != nullptr && !cut; r = runs->GetNextRun()) {
      if (r->start < 0 || r->length <= 0) {
        at += r->length > 0 ? static_cast<uint64_t>(r->length) : 0;
        continue;
      }
      for (int64_t gap = next; gap >= 0 && gap < r->start; ++gap) {
        const uint64_t c = static_cast<uint64_t>(gap) + 2;
        if (!InVolume(c)) break;
        const uint32_t entry = fat->GetEntry(static_cast<uint32_t>(c));
        if (entry != 0 && entry != kFatBadCluster && !held[c]) {
          cut = true;
          break;
        }
      }
      if (cut) break;
      at += static_cast<uint64_t>(r->length);
      next = r->start + r->length;
    }
    if (cut) cuts[i] = at;
  }
  return cuts;
}

void CFatDirectoryWalker::CutRunsAt(CFileNode* node, uint64_t at) {
  CFATFileProperties* props = FatProps(node);
  std::unique_ptr<IDataRunList> runs(props != nullptr ? props->GetDataRunList() : nullptr);
  if (!runs) return;
  auto rebuilt = std::make_unique<CFATDataRunList>();
  uint64_t position = 0;
  int64_t missing = 0;
  for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
    const uint64_t length = r->length > 0 ? static_cast<uint64_t>(r->length) : 0;
    if (position + length <= at) {
      rebuilt->AddRun(*r);
    } else {
      const uint64_t kept = at > position ? at - position : 0;
      if (kept != 0) rebuilt->AddRun(CDataRun{r->start, static_cast<int64_t>(kept)});
      missing += static_cast<int64_t>(length - kept);
    }
    position += length;
  }
  if (missing != 0) rebuilt->AddRun(CDataRun{kRunUnknownPlace, missing});
  props->SetDataRuns(rebuilt.release());
}
