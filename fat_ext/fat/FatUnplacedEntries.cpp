// A live entry of a folder cluster the complete search reads on its own (no entry and no "."
// names the cluster, so nothing ties it to the volume's numbering) whose first cluster the
// volume's FAT marks free, or that begins no chain of the length its size asks: a live file
// keeps a chain of its own, so the entry is none of this volume's live files. Its folder is an
// older layout's (formatted over, whose data area began elsewhere) or a format's leftover; its
// clusters, laid over the free ones of this volume's numbering, are a guess nothing proves. The
// file is still listed and written whole, its last cluster read as a stretch that counts missing
// (the run kind of a stretch past a volume's cut: read, never proven), so the file is partial and a
// format that kept the numbering loses no byte.
//
// A volume formatted larger than its partition and read by the deleted-file scan to its own claim:
// past the partition's extent another volume may have written its folders since, whose entries
// count clusters in that volume's numbering and so name clusters of this one that hold other
// files' bytes. Every file listed from a folder cluster there is written whole with every run
// read as such a stretch (UnproveRuns): partial, and claiming no cluster from this volume's files.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "fat_ext/fat/FATFileProperties.h"
#include "fat_ext/fat/FATTable.h"
#include "fat_ext/fat/FatDirectoryWalker.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"

bool CFatDirectoryWalker::ChainFitsSize(uint32_t first, uint64_t size, uint64_t clusterBytes) {
  if (chained.empty()) {
    chained.assign(uint64_t{geo.clusterCount} + 2, false);
    for (uint64_t c = 2; c < chained.size(); ++c) {
      const uint32_t next = fat->GetEntry(static_cast<uint32_t>(c));
      if (InVolume(next)) chained[next] = true;
    }
  }
  // Another chain runs into it: the cluster is inside another file's chain.
  if (chained[first]) return false;
  const uint64_t need = (size + clusterBytes - 1) / clusterBytes;
  uint64_t length = 1;
  uint32_t c = first;
  // A chain can take no more steps than the volume has clusters without looping.
  for (uint64_t steps = 0; steps <= uint64_t{geo.clusterCount} + 2; ++steps) {
    const uint32_t next = fat->GetEntry(c);
    if (next >= kFatBadCluster) return length == need;
    if (next < 2 || !InVolume(next) || ++length > need) return false;
    c = next;
  }
  return false;
}

void CFatDirectoryWalker::UnplaceLiveEntry(CFileNode* dir, CFATFileProperties* props) {
  const uint64_t clusterBytes = static_cast<uint64_t>(geo.sectorsPerCluster) * sectorSize;
  if (!options.fatRead || props == nullptr || fat == nullptr || clusterBytes == 0 ||
      props->GetSize() == 0) {
    return;
  }
  const uint32_t first = props->GetFirstCluster();
  if (!InVolume(first)) return;
  // A chain that begins at the first cluster and is as long as the size asks is the file's own. A
  // chain of another length, or one the first cluster lies inside, is another file's, met through
  // this volume's numbering: the entry is no more this volume's live file than one whose first
  // cluster is free.
  if (fat->GetEntry(first) != 0 && ChainFitsSize(first, props->GetSize(), clusterBytes)) return;
  std::unique_ptr<IDataRunList> runs(props->GetDataRunList());
  if (!runs) return;
  const uint64_t last = (props->GetSize() - 1) / clusterBytes;
  auto out = std::make_unique<CFATDataRunList>();
  bool unplaced = false;
  uint64_t at = 0;
  for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
    if (r->length <= 0) continue;
    const uint64_t length = static_cast<uint64_t>(r->length);
    if (r->start < 0 || last < at || last >= at + length) {
      out->AddRun(*r);
    } else {
      const int64_t before = static_cast<int64_t>(last - at);
      if (before > 0) out->AddRun(CDataRun{r->start, before});
      out->AddRun(CDataRun{PastCutRunStart(r->start + before), 1});
      if (before + 1 < r->length)
        out->AddRun(CDataRun{r->start + before + 1, r->length - before - 1});
      unplaced = true;
    }
    at += length;
  }
  // Runs that end before the last cluster leave it missing already.
  if (!unplaced) return;
  props->SetDataRuns(out.release());
  Note(&stats->unplacedLiveEntries,
       "Live entry of a lost folder cluster whose first cluster the FAT marks free or chains to "
       "another length; listed as partial",
       dir, props->GetName(), first);
}

void CFatDirectoryWalker::UnproveRuns(CFATFileProperties* props) {
  if (props == nullptr) return;
  std::unique_ptr<IDataRunList> runs(props->GetDataRunList());
  if (!runs) return;
  auto out = std::make_unique<CFATDataRunList>();
  for (CDataRun* r = runs->GetFirstRun(); r != nullptr; r = runs->GetNextRun()) {
    if (r->start < 0 || r->length <= 0) {
      out->AddRun(*r);
      continue;
    }
    // Past kMaxPastCutCluster a stretch has no place to be read from.
    const int64_t placed =
        r->start <= kMaxPastCutCluster ? std::min(r->length, kMaxPastCutCluster - r->start + 1) : 0;
    if (placed != 0) out->AddRun(CDataRun{PastCutRunStart(r->start), placed});
    if (placed < r->length) out->AddRun(CDataRun{kRunUnknownPlace, r->length - placed});
  }
  props->SetDataRuns(out.release());
}
