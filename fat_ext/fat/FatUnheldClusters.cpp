// A deleted file whose first cluster is free is laid over the free clusters after it, the clusters
// in use skipped: a live file took those after the deleted one was written, or held them already.
// That holds only where something listed reaches them. Clusters in use that no live file's or
// folder's chain reaches (chains whose entry is gone: a deletion that freed only part of a chain,
// a driver's leftovers) tell nothing of when they were taken; they may be the deleted file's own
// clusters, and the free ones laid past them another file's. The file keeps the clusters laid
// before the first such cluster; the rest of it is missing (partial, never done with bytes that
// may be another file's). Which clusters the chain holds instead is not settled by the chain
// alone: a deleted entry's chain was freed, and a chain in its place is as likely a later file's.
//
// A cluster a listed chain holds was skipped rightly only where it was in use when the deleted file
// was written: its holder (the file or folder whose chain reaches it) shown older by its times. A
// holder written no earlier may have taken it after the file was removed: a driver that begins
// each mount where it last gave out clusters puts the next new folder on a removed file's last
// cluster, and the free cluster after it is then another's. The file keeps the clusters laid
// before the first such cluster, as above.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

namespace {

// Whether the times of a holder's entry (write, creation) show it written before the deleted
// file: the write times, then the creation times, as two deleted files' entries are ordered. Times
// equal, or missing on either side, do not show it.
bool HolderShownOlder(IFileProperties* file, const std::pair<FILETIME, FILETIME>& holder) {
  FILETIME write = 0, creation = 0;
  file->GetWriteTime(&write);
  file->GetCreationTime(&creation);
  if (write != 0 && holder.first != 0 && write != holder.first) return holder.first < write;
  if (creation != 0 && holder.second != 0 && creation != holder.second)
    return holder.second < creation;
  return false;
}

}  // namespace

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

std::unordered_map<uint32_t, std::pair<FILETIME, FILETIME>> CFatDirectoryWalker::HolderTimes(
    const std::unordered_set<uint32_t>& asked) const {
  std::unordered_map<uint32_t, std::pair<FILETIME, FILETIME>> times;
  if (fat == nullptr || asked.empty()) return times;
  std::vector<bool> seen(uint64_t{geo.clusterCount} + 2, false);
  // As HeldClusters walks: each cluster once, the first chain to reach it its holder.
  auto walk = [&](uint32_t c, const std::pair<FILETIME, FILETIME>* holder) {
    while (InVolume(c) && !seen[c]) {
      seen[c] = true;
      if (holder != nullptr && asked.count(c) != 0) times.emplace(c, *holder);
      const uint32_t next = fat->GetEntry(c);
      if (next < 2 || next >= kFatBadCluster) break;
      c = next;
    }
  };
  for (size_t i = 0; i < liveFiles.size(); ++i)
    walk(liveFiles[i].first, i < liveFileTimes.size() ? &liveFileTimes[i] : nullptr);
  if (geo.kind == kFatKind32) walk(geo.rootCluster, nullptr);
  for (const auto& [first, folder] : directories) {
    CFATFileProperties* props = FatProps(folder);
    if (first == 0 || props == nullptr || (props->GetState() & kStateDeleted) != 0) continue;
    std::pair<FILETIME, FILETIME> own{0, 0};
    props->GetWriteTime(&own.first);
    props->GetCreationTime(&own.second);
    // The folder's first cluster was in use before the files listed in it were written: the
    // oldest of them dates it where the folder's own times are later (a folder's write time moves
    // with its entries). Its later clusters came as it grew and have only its own times.
    const bool firstUnseen = InVolume(first) && !seen[first];
    walk(first, &own);
    const auto oldest = oldestLiveEntryIn.find(first);
    if (firstUnseen && oldest != oldestLiveEntryIn.end() && asked.count(first) != 0 &&
        (own.first == 0 || oldest->second < own))
      times[first] = oldest->second;
  }
  // Folder clusters read on their own and the live files' runs as laid out have no entry here;
  // they are left out, as are clusters the chains above reached first.
  for (uint32_t c : visited)
    if (InVolume(c)) seen[c] = true;
  for (size_t run = 0; run < used.size(); ++run)
    if (used[run] && InVolume(run + 2)) seen[run + 2] = true;
  for (CFileNode* node : deletedFiles) {
    IFileProperties* p = node->GetProperties();
    std::unique_ptr<IDataRunList> runs(p != nullptr ? p->GetDataRunList() : nullptr);
    if (!runs) continue;
    std::pair<FILETIME, FILETIME> own{0, 0};
    p->GetWriteTime(&own.first);
    p->GetCreationTime(&own.second);
    for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
      for (int64_t k = 0; r->start >= 0 && k < r->length; ++k) {
        const uint64_t c = static_cast<uint64_t>(r->start + k) + 2;
        if (!InVolume(c)) break;
        if (seen[c] || fat->GetEntry(static_cast<uint32_t>(c)) == 0) continue;
        seen[c] = true;
        if (asked.count(static_cast<uint32_t>(c)) != 0)
          times.emplace(static_cast<uint32_t>(c), own);
      }
    }
  }
  return times;
}

std::map<size_t, uint64_t> CFatDirectoryWalker::UnheldCuts(std::set<size_t>* laterHeld) {
  std::map<size_t, uint64_t> cuts;
  if (fat == nullptr || !options.fatRead || laidAroundInUse.empty()) return cuts;
  std::vector<bool> held;
  // The clusters in use each laid-out file skipped, in the order met: the clusters between its
  // runs, their number bounded as the layout bounded them. fn(c) is called for each and returns
  // true to stop; the place in the file of the run after the stop is returned, or -1.
  auto skipped = [&](CFileNode* node, auto fn) -> int64_t {
    IFileProperties* p = node->GetProperties();
    std::unique_ptr<IDataRunList> runs(p != nullptr ? p->GetDataRunList() : nullptr);
    if (!runs) return -1;
    uint64_t at = 0;
    int64_t next = -1;  // the run cluster after the last one laid
    for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
      if (r->start < 0 || r->length <= 0) {
        at += r->length > 0 ? static_cast<uint64_t>(r->length) : 0;
        continue;
      }
      for (int64_t gap = next; gap >= 0 && gap < r->start; ++gap) {
        const uint64_t c = static_cast<uint64_t>(gap) + 2;
        if (!InVolume(c)) break;
        const uint32_t entry = fat->GetEntry(static_cast<uint32_t>(c));
        if (entry != 0 && entry != kFatBadCluster && fn(static_cast<uint32_t>(c)))
          return static_cast<int64_t>(at);
      }
      at += static_cast<uint64_t>(r->length);
      next = r->start + r->length;
    }
    return -1;
  };
  std::unordered_set<uint32_t> asked;
  for (CFileNode* node : deletedFiles) {
    if (laidAroundInUse.count(node) == 0) continue;
    if (held.empty()) held = HeldClusters();
    skipped(node, [&](uint32_t c) {
      if (held[c]) asked.insert(c);
      return !held[c];
    });
  }
  const auto holders = HolderTimes(asked);
  for (size_t i = 0; i < deletedFiles.size(); ++i) {
    CFileNode* node = deletedFiles[i];
    if (laidAroundInUse.count(node) == 0) continue;
    IFileProperties* p = node->GetProperties();
    if (p == nullptr) continue;
    bool later = false;
    const int64_t at = skipped(node, [&](uint32_t c) {
      if (!held[c]) return true;
      // Only a holder shown older held the cluster when the file was written.
      const auto holder = holders.find(c);
      later = holder == holders.end() || !HolderShownOlder(p, holder->second);
      return later;
    });
    if (at < 0) continue;
    cuts[i] = static_cast<uint64_t>(at);
    if (later && laterHeld != nullptr) laterHeld->insert(i);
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
