#include <algorithm>
#include <new>

#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/DirectoryTreeBuilder.h"
#include "model/scan/RawResultStore.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanOptions.h"
#include "platform/Log.h"
#include "storage/CacheDevice.h"

namespace {

constexpr uint32_t kChunkBytes = 4194304;

template <typename F>
auto Make(const F& factory) -> decltype(factory()) {
  return factory ? factory() : nullptr;
}

void Report(IProgress* pProgress, uint32_t stage, uint64_t total, uint64_t done) {
  CScanProgress record;
  record.nStage = stage;
  record.u64Total = total;
  record.u64Done = done;
  pProgress->OnProgress(&record);
}

// FAT12 and FAT16 partitions answer for FAT32 nodes.
uint32_t CountedType(uint32_t type) { return type <= kFsFAT32 ? kFsFAT32 : type; }

bool IsFatOrExFat(uint32_t type) { return type <= kFsFAT32 || type == kFsEXFAT; }

// An NTFS node of the walk read again for the volume p; one its searcher could not read for it
// keeps the runs its record names, which may be newer files' clusters now: written whole, it is
// never called done.
void JudgeNtfsNode(CSearchedPartitionInfo* p, CFileNode* pNode) {
  if (p->LoadFileProperties(pNode) != 0) return;
  if (IFileProperties* props = pNode->GetProperties())
    props->SetState(props->GetState() | kStateMayBeOverwritten);
}

}  // namespace

IRecoveryController* CreateRecoveryController(uint32_t nMode) {
  if (nMode == kScanModeDeleted) return new (std::nothrow) CDeletedRecoveryController();
  if (nMode == kScanModeComplete) return new (std::nothrow) CCompleteRecoveryController();
  return nullptr;
}

uint32_t ScanChunkPlan::SectorsPerChunk(uint32_t sectorSize) {
  if (sectorSize == 0) sectorSize = 512;
  const uint32_t n = kChunkBytes / sectorSize;
  return n == 0 ? 8192 : n;
}

CCompleteRecoveryController::CCompleteRecoveryController() : factories(GetScanFactories()) {}

CCompleteRecoveryController::~CCompleteRecoveryController() {
  ReleaseSearchers();
  for (IDirecotryTreeBuilder* builder : builders) builder->Destroy();
  builders.clear();
  pTreeBuilder = nullptr;
}

BOOL CCompleteRecoveryController::Init(IRecoveryFilter* filter) {
  if (filter == nullptr) return 0;
  pFilter = filter;
  if (pRawStore == nullptr) pRawStore = new (std::nothrow) CRawResultStore();
  return pRawStore != nullptr ? 1 : 0;
}

void CCompleteRecoveryController::SetPartition(uint32_t nFileSystemType, const char* pszName) {
  dwFileSystemType = nFileSystemType;
  if (pszName != nullptr) strName = pszName;
}

void CCompleteRecoveryController::ReleaseSearchers() {
  std::vector<ICompleteFileSystemSearchController*> gone;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    gone.swap(lstSearchers);
  }
  // The searchers own the candidate records: the builder lets go of them first.
  if (!gone.empty() && pTreeBuilder != nullptr) ForgetTreeBuilderCandidates(pTreeBuilder);
  for (ICompleteFileSystemSearchController* searcher : gone) delete searcher;
  delete pRawStore;
  pRawStore = nullptr;
}

int CCompleteRecoveryController::ParkedWaitIfPaused() {
  {
    std::lock_guard<std::mutex> guard(stateLock);
    bParked = true;
  }
  const int go = pProgress->WaitIfPaused();
  std::lock_guard<std::mutex> guard(stateLock);
  bParked = false;
  return go;
}

int CCompleteRecoveryController::ParkedReport(const CScanProgress& record) {
  {
    std::lock_guard<std::mutex> guard(stateLock);
    bParked = true;
  }
  const int rc = pProgress->OnProgress(&record);
  std::lock_guard<std::mutex> guard(stateLock);
  bParked = false;
  return rc;
}

uint32_t CCompleteRecoveryController::Run(IStorageDevice* device, IProgress* progress,
                                          IDirectoryTree* pTree, const char* pszName,
                                          uint32_t nReason) {
  if (device == nullptr || progress == nullptr || pTree == nullptr) return kCompleteMissingArgument;
  Report(progress, kScanStageRunning, 1, 0);
  pProgress = progress;
  pDevice = device;
  if (pszName != nullptr) strName = pszName;

  // Each Run gets a builder of its own: the trees of an earlier location stay in theirs.
  auto releaseAll = [this]() { ReleaseSearchers(); };
  IDirecotryTreeBuilder* builder = Make(factories.createBuilder);
  if (builder == nullptr) {
    releaseAll();
    return kCompleteNoBuilder;
  }
  builders.push_back(builder);
  pTreeBuilder = builder;
  if (!builder->Init(strName.c_str(), pTree, pFilter, 1, pDevice, nReason)) {
    releaseAll();
    return kCompleteBuilderRefused;
  }
  builder->SetSink(pProgress);
  // The store of carved hits lives for one Run; Init made the first one.
  if (pRawStore == nullptr) pRawStore = new (std::nothrow) CRawResultStore();
  if (pRawStore == nullptr) {
    releaseAll();
    return kCompleteNoBuilder;
  }

  std::vector<ICompleteFileSystemSearchController*> made;
  auto add = [&made](ICompleteFileSystemSearchController* searcher) {
    if (searcher != nullptr) made.push_back(searcher);
  };
  add(Make(factories.Complete(SearcherSlot::kNtfs)));
  add(Make(factories.Complete(SearcherSlot::kFat)));
  if (ICompleteFileSystemSearchController* ext2 = Make(factories.Complete(SearcherSlot::kExt2))) {
    ext2->SetProgress(pProgress);
    made.push_back(ext2);
  }
  add(Make(factories.Complete(SearcherSlot::kExFat)));
  if (GetScanOptions()->bScanRaw.load(std::memory_order_relaxed) != 0) {
    add(Make(factories.Complete(SearcherSlot::kRaw)));
  }
  {
    std::lock_guard<std::mutex> guard(stateLock);
    lstSearchers = made;
  }
  if (made.empty()) {
    releaseAll();
    return kCompleteNoSearcher;
  }

  const uint32_t n = ScanChunkPlan::SectorsPerChunk(pDevice->GetSectorSize());
  uint32_t rc = 0;
  {
    CStorageDeviceWithCache cache(pDevice);
    cache.SetCacheBlockSize(n);
    cache.StartCacheThread();
    for (ICompleteFileSystemSearchController* searcher : made) {
      searcher->SetStorageDevice(&cache);
      searcher->SetSectorsPerRead(n);
      searcher->SetTreeBuilder(builder);
      searcher->BeginSearch();
      searcher->SetRawResultStore(pRawStore);
    }
    const uint64_t total = pDevice->GetTotalSectors();
    rc = total == 0 ? kCompleteEmptyDevice : SectorWalk(&cache, total - 1);
    if (rc == 0 && bCancel.load() == 0) FinishingSteps();
    cache.StopCacheThread();
    Report(pProgress, kScanStageEnded, 1, 1);
    // The searchers still point at the cache: they go before it does.
    releaseAll();
  }
  const CTreeBuilderCapReport caps = GetTreeBuilderCapReport(builder);
  if (caps.droppedEntries != 0 || !caps.droppedPartitionTypes.empty()) {
    LogInfo("Complete scan: %llu entries and %zu partitions left out at the limits",
            static_cast<unsigned long long>(caps.droppedEntries), caps.droppedPartitionTypes.size());
  }
  return rc;
}

uint32_t CCompleteRecoveryController::SectorWalk(CStorageDeviceWithCache* pCache, uint64_t last) {
  const uint64_t cacheTotal = pCache->GetTotalSectors();
  if (cacheTotal == 0) return kCompleteEmptyDevice;
  last = std::min(last, cacheTotal - 1);
  const uint32_t n = ScanChunkPlan::SectorsPerChunk(pCache->GetSectorSize());
  const uint64_t chunks = ScanChunkPlan::ChunkCount(last, n);

  CScanProgress record;
  record.nStage = kScanStageWalkStarts;
  record.u64Total = chunks + 1;
  ParkedReport(record);
  record.nStage = kScanStageRunning;
  uint64_t done = 0;
  for (uint64_t c = 0; c < chunks; ++c) {
    if (ParkedWaitIfPaused() == 0) return 0;
    // A cancel does not wait for the device to be read to its end.
    if (bCancel.load() != 0) return 0;
    // A block the cache cannot make current (read failure, an index beyond its range) still
    // goes to the searchers: they read the device themselves then.
    if (c <= UINT32_MAX && pCache->SetCurCacheBlock(static_cast<uint32_t>(c))) {
      // The chunk is read whole before the searchers see it: the wait for the device belongs to
      // the walk, and every searcher's time is its own digesting.
      (void)pCache->GetCurBlockData();
    }
    const uint64_t first = c * n;
    const uint64_t count = ScanChunkPlan::ChunkLength(last, n, c);
    for (ICompleteFileSystemSearchController* searcher : lstSearchers) {
      searcher->AnalyzeSectors(first, count);
    }
    if (done < record.u64Total) ++done;
    CScanProgress shown = record;
    shown.u64Done = static_cast<uint64_t>(static_cast<double>(done) * 0.8);
    ParkedReport(shown);
  }
  return 0;
}

void CCompleteRecoveryController::FinishingSteps() {
  IDirecotryTreeBuilder* builder = pTreeBuilder;
  Report(pProgress, kScanStageWalkOver, builder->GetFileCount(), 100);
  for (ICompleteFileSystemSearchController* searcher : lstSearchers) searcher->EndSearch();
  std::vector<CSearchedPartitionInfo*> candidates;
  for (ICompleteFileSystemSearchController* searcher : lstSearchers) {
    searcher->GetSearchedPartitions(&candidates);
  }
  for (CSearchedPartitionInfo* candidate : candidates) builder->AddCandidate(candidate);
  builder->FinishSearch();
  std::vector<CSearchedPartitionInfo*> accepted;
  builder->GetSelectedPartitions(&accepted);
  if (accepted.empty()) {
    if (factories.buildRawTree) factories.buildRawTree(pDevice, pRawStore, builder);
  } else {
    for (CSearchedPartitionInfo* partition : accepted) {
      if (partition == nullptr) continue;
      const uint32_t code = PartitionCodeToSearcherCode(partition->GetKind());
      if (code == kNoSearcher) continue;
      auto it = std::find_if(lstSearchers.begin(), lstSearchers.end(),
                             [code](ICompleteFileSystemSearchController* s) { return s->GetKind() == code; });
      if (it == lstSearchers.end()) continue;
      const std::vector<CSearchedPartitionInfo*> one{partition};
      (*it)->BuildTree(one);
      builder->AddLostFiles(partition);
      PlaceCarvedFiles(*it, partition, pRawStore, builder);
    }
  }
  builder->FinishBuild();
}

BOOL CCompleteRecoveryController::GetFileLocation(CFileNode* pNode, int64_t* pStartSector,
                                                  uint32_t* pSectorsPerCluster) {
  if (pNode == nullptr) return 0;
  std::lock_guard<std::mutex> guard(stateLock);
  if (lstSearchers.empty()) return 0;
  const uint32_t nodeType = pNode->GetFileSystemType();
  // The searchers' records are read only while the worker waits between two chunks: at any
  // other time they may be changing under the walk.
  if (!bParked || pProgress == nullptr || pProgress->GetState() != 2 || nodeType == kFsEXT2 ||
      nodeType == kFsEXT3) {
    return pNode->GetFileSystemInfo(pStartSector, pSectorsPerCluster);
  }
  std::vector<CSearchedPartitionInfo*> records;
  for (ICompleteFileSystemSearchController* searcher : lstSearchers) {
    searcher->GetSearchedPartitions(&records);
  }
  if (records.empty()) return 0;
  auto store = [&](CSearchedPartitionInfo* p) {
    if (pStartSector != nullptr) *pStartSector = static_cast<int64_t>(p->u64StartSector);
    if (pSectorsPerCluster != nullptr) *pSectorsPerCluster = p->dwSectorsPerCluster;
  };
  // A FAT or exFAT node gets its runs from the record it is asked for; an NTFS node brings the
  // runs its record names, and is read again for the volume they fit, as that volume's tree will
  // read it (its $Bitmap, its $MFTs): the walk made it before any volume was judged.
  for (CSearchedPartitionInfo* p : records) {
    if (p == nullptr) continue;
    if (CountedType(p->dwFileSystemType) == nodeType && IsFatOrExFat(nodeType)) {
      p->LoadFileProperties(pNode);
    }
    if (CDirectoryTreeBuilder::PartitionMatchesNode(p, pNode)) {
      if (nodeType == kFsNTFS) JudgeNtfsNode(p, pNode);
      store(p);
      return 1;
    }
  }
  for (CSearchedPartitionInfo* p : records) {
    if (p == nullptr || CountedType(p->dwFileSystemType) != nodeType) continue;
    if (IsFatOrExFat(nodeType)) p->LoadFileProperties(pNode);
    if (nodeType == kFsNTFS) JudgeNtfsNode(p, pNode);
    store(p);
    return 1;
  }
  if (pStartSector != nullptr) *pStartSector = 0;
  if (pSectorsPerCluster != nullptr) *pSectorsPerCluster = 1;
  return 0;
}
