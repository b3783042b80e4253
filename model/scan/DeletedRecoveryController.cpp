/*
 * Runs a deleted-file scan of one partition: Run makes a tree builder and the quick search that
 * fits the stored file-system type, runs the search and then finishes the tree. Init and
 * SetPartition belong before Run, which uses the filter and type they store. Builders and searches
 * are kept until the destructor, so those of an earlier Run stay alive. GetFileLocation reaches a
 * search through pAnswering, which is read and written under stateLock.
 */
#include "model/nodes/FileNode.h"
#include "model/scan/RecoveryControllers.h"

namespace {

void Report(IProgress* pProgress, uint32_t stage, uint64_t total, uint64_t done) {
  CScanProgress record;
  record.nStage = stage;
  record.u64Total = total;
  record.u64Done = done;
  pProgress->OnProgress(&record);
}

// An empty factory gives null, so callers have a single result to test.
template <typename F>
auto Make(const F& factory) -> decltype(factory()) {
  return factory ? factory() : nullptr;
}

}  // namespace

CDeletedRecoveryController::CDeletedRecoveryController() : factories(GetScanFactories()) {}

CDeletedRecoveryController::~CDeletedRecoveryController() {
  {
    std::lock_guard<std::mutex> guard(stateLock);
    // Cleared under the lock before the searches are deleted, so that GetFileLocation cannot pick
    // up one that is being freed.
    pAnswering = nullptr;
  }
  // The searches go before the builders, because each was handed a builder pointer in Run.
  for (IQuickFileSystemSearchController* search : searches) delete search;
  searches.clear();
  pQuickSearch = nullptr;
  for (IDirecotryTreeBuilder* builder : builders) builder->Destroy();
  builders.clear();
  pTreeBuilder = nullptr;
}

BOOL CDeletedRecoveryController::Init(IRecoveryFilter* filter) {
  if (filter == nullptr) return 0;
  pFilter = filter;
  return 1;
}

void CDeletedRecoveryController::SetPartition(uint32_t nFileSystemType, const char* pszName) {
  dwFileSystemType = nFileSystemType;
  if (pszName != nullptr) strName = pszName;
}

// The three FAT types share one searcher, as do ext2 and ext3. Any type not listed gives null,
// which Run reports as kDeletedNoQuickSearch.
IQuickFileSystemSearchController* CDeletedRecoveryController::CreateQuickSearch(uint32_t type) {
  switch (type) {
    case kFsFAT12:
    case kFsFAT16:
    case kFsFAT32:
      return Make(factories.Quick(SearcherSlot::kFat));
    case kFsNTFS:
      return Make(factories.Quick(SearcherSlot::kNtfs));
    case kFsEXT2:
    case kFsEXT3:
      return Make(factories.Quick(SearcherSlot::kExt2));
    case kFsEXFAT:
      return Make(factories.Quick(SearcherSlot::kExFat));
    default:
      return nullptr;
  }
}

uint32_t CDeletedRecoveryController::Run(IStorageDevice* device, IProgress* pProgress,
                                         IDirectoryTree* pTree, const char* pszName,
                                         uint32_t /*nReason*/) {
  // A missing argument is an error: answering success would show an empty result.
  if (device == nullptr || pProgress == nullptr || pTree == nullptr) return kDeletedMissingArgument;
  Report(pProgress, kScanStageRunning, 1, 0);
  if (pszName != nullptr) strName = pszName;
  pDevice = device;

  IDirecotryTreeBuilder* builder = Make(factories.createBuilder);
  if (builder == nullptr) return kDeletedNoBuilder;
  // Stored before Init is tried, so a builder that refuses is still destroyed by the destructor.
  builders.push_back(builder);
  pTreeBuilder = builder;
  builder->SetSink(pProgress);
  if (!builder->Init(strName.c_str(), pTree, pFilter, 0, pDevice, 0)) return kDeletedBuilderRefused;

  IQuickFileSystemSearchController* search = CreateQuickSearch(dwFileSystemType);
  if (search == nullptr) {
    Report(pProgress, kScanStageEnded, 1, 1);
    return kDeletedNoQuickSearch;
  }
  searches.push_back(search);
  pQuickSearch = search;
  search->SetTreeBuilder(builder);
  const uint32_t rc = search->Search(pDevice, pProgress);
  {
    std::lock_guard<std::mutex> guard(stateLock);
    // Set once Search has returned, whatever its result, so after a failed or cancelled scan the
    // search's records answer too.
    pAnswering = search;
  }
  // A failed or cancelled search skips the finishing of the tree, yet the end stage is still
  // reported below.
  if (rc == 0 && bCancel.load() == 0) {
    builder->FinishSearch();
    builder->FinishBuild();
  }
  Report(pProgress, kScanStageEnded, 1, 1);
  return rc;
}

BOOL CDeletedRecoveryController::GetFileLocation(CFileNode* pNode, int64_t* pStartSector,
                                                 uint32_t* pSectorsPerCluster) {
  if (pNode == nullptr) return 0;
  std::lock_guard<std::mutex> guard(stateLock);
  // While the quick search runs its records are still being written: the node answers.
  if (pAnswering == nullptr) return pNode->GetFileSystemInfo(pStartSector, pSectorsPerCluster);
  std::vector<CSearchedPartitionInfo*> records;
  pAnswering->GetSearchedPartitions(&records);
  // The first record answers for whichever node is asked about; without one the outputs stay
  // untouched.
  if (records.empty() || records.front() == nullptr) return 0;
  if (pStartSector != nullptr) *pStartSector = static_cast<int64_t>(records.front()->u64StartSector);
  if (pSectorsPerCluster != nullptr) *pSectorsPerCluster = records.front()->dwSectorsPerCluster;
  return 1;
}
