// A live entry of a folder cluster the complete search reads on its own (no entry and no "."
// names the cluster, so nothing ties it to the volume's numbering) whose first cluster the
// volume's FAT marks free: a live file keeps a chain, so the entry is none of this volume's live
// files. Its folder is an older layout's (formatted over, whose data area began elsewhere) or a
// format's leftover; its clusters, laid over the free ones of this volume's numbering, are a guess
// nothing proves. The file is still listed and written whole, its last cluster read as a stretch
// that counts missing (the run kind of a stretch past a volume's cut: read, never proven), so the
// file is partial and a format that kept the numbering loses no byte.
#include <cstdint>
#include <memory>

#include "fat_ext/fat/FATFileProperties.h"
#include "fat_ext/fat/FATTable.h"
#include "fat_ext/fat/FatDirectoryWalker.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"

void CFatDirectoryWalker::UnplaceLiveEntry(CFileNode* dir, CFATFileProperties* props) {
  const uint64_t clusterBytes = static_cast<uint64_t>(geo.sectorsPerCluster) * sectorSize;
  if (!options.fatRead || props == nullptr || fat == nullptr || clusterBytes == 0 ||
      props->GetSize() == 0) {
    return;
  }
  const uint32_t first = props->GetFirstCluster();
  // A chain from the first cluster was taken as the file's, or its bytes are missing already.
  if (!InVolume(first) || fat->GetEntry(first) != 0) return;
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
       "Live entry of a lost folder cluster whose first cluster the FAT marks free; listed as "
       "partial",
       dir, props->GetName(), first);
}
