// The two scan controllers: the complete (deep) scan that reads every sector of a device once
// and the deleted-file scan that reads one intact volume through its own file system.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "model/scan/ScanFactories.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/SearchInterfaces.h"
#include "model/scan/TreeBuilder.h"

class CRawResultStore;
class CStorageDeviceWithCache;

// Error codes of the controllers' Run.
constexpr uint32_t kCompleteMissingArgument = 0x360005;
constexpr uint32_t kCompleteNoBuilder = 0x1590004;
constexpr uint32_t kCompleteBuilderRefused = 0x15E0002;
constexpr uint32_t kCompleteNoSearcher = 0x14F0010;
constexpr uint32_t kCompleteEmptyDevice = 0xEA0011;
constexpr uint32_t kDeletedMissingArgument = 0x430005;
constexpr uint32_t kDeletedNoBuilder = 0x470004;
constexpr uint32_t kDeletedBuilderRefused = 0x4D0001;
constexpr uint32_t kDeletedNoQuickSearch = 0x5C0012;

// The controller of a deleted-file or complete scan (ScanMode); null for any other mode or when
// the allocation fails.
IRecoveryController* CreateRecoveryController(uint32_t nMode);

// How the complete scan cuts a device into chunks. All arithmetic stays in 64 bits, so totals
// near 2^64 sectors neither wrap nor lose the last chunk.
struct ScanChunkPlan {
  // Sectors per chunk for a sector size (0 counts as 512): 4 MiB worth, 8192 if that is 0.
  static uint32_t SectorsPerChunk(uint32_t sectorSize);
  // Number of chunks covering sectors 0..last.
  static uint64_t ChunkCount(uint64_t last, uint32_t n) { return last / n + 1; }
  // Sectors of chunk c (c below ChunkCount): min(n, last - c*n + 1).
  static uint64_t ChunkLength(uint64_t last, uint32_t n, uint64_t c) {
    const uint64_t remaining = last - c * n;  // c*n <= last
    return remaining >= static_cast<uint64_t>(n) - 1 ? n : remaining + 1;
  }
};

class CCompleteRecoveryController : public IRecoveryController {
 public:
  CCompleteRecoveryController();
  ~CCompleteRecoveryController() override;
  CCompleteRecoveryController(const CCompleteRecoveryController&) = delete;
  CCompleteRecoveryController& operator=(const CCompleteRecoveryController&) = delete;

  uint32_t GetKind() override { return kScanModeComplete; }
  BOOL Init(IRecoveryFilter* pFilter) override;
  uint32_t Run(IStorageDevice* pDevice, IProgress* pProgress, IDirectoryTree* pTree,
               const char* pszName, uint32_t nReason) override;
  void Release() override { delete this; }
  void SetPartition(uint32_t nFileSystemType, const char* pszName) override;
  BOOL GetFileLocation(CFileNode* pNode, int64_t* pStartSector,
                       uint32_t* pSectorsPerCluster) override;
  void Cancel() override { bCancel.store(1); }

  // The builder of the last Run (earlier builders and their trees stay until the controller is
  // destroyed); null before the first Run.
  IDirecotryTreeBuilder* GetTreeBuilder() const { return pTreeBuilder; }
  const std::vector<IDirecotryTreeBuilder*>& GetAllTreeBuilders() const override {
    return builders;
  }
  uint32_t GetFileSystemType() const { return dwFileSystemType; }
  const std::string& GetName() const { return strName; }

 private:
  uint32_t SectorWalk(CStorageDeviceWithCache* pCache, uint64_t last);
  void FinishingSteps();
  // Progress calls of the walk, made between chunks: the worker counts as parked while inside
  // them, so that GetFileLocation may read the searchers' records during a pause.
  int ParkedWaitIfPaused();
  int ParkedReport(const CScanProgress& record);
  void ReleaseSearchers();

  IDirecotryTreeBuilder* pTreeBuilder = nullptr;
  IRecoveryFilter* pFilter = nullptr;
  IStorageDevice* pDevice = nullptr;
  std::vector<ICompleteFileSystemSearchController*> lstSearchers;
  uint32_t dwFileSystemType = 8;
  std::string strName;
  CRawResultStore* pRawStore = nullptr;
  IProgress* pProgress = nullptr;
  std::atomic<uint32_t> bCancel{0};

  ScanFactories factories;
  std::vector<IDirecotryTreeBuilder*> builders;
  // Guards lstSearchers against GetFileLocation and the parked flag; the worker takes it to
  // leave a pause, so a resume waits for a GetFileLocation in progress.
  std::mutex stateLock;
  bool bParked = false;
};

class CDeletedRecoveryController : public IRecoveryController {
 public:
  CDeletedRecoveryController();
  ~CDeletedRecoveryController() override;
  CDeletedRecoveryController(const CDeletedRecoveryController&) = delete;
  CDeletedRecoveryController& operator=(const CDeletedRecoveryController&) = delete;

  uint32_t GetKind() override { return kScanModeDeleted; }
  BOOL Init(IRecoveryFilter* pFilter) override;
  uint32_t Run(IStorageDevice* pDevice, IProgress* pProgress, IDirectoryTree* pTree,
               const char* pszName, uint32_t nReason) override;
  void Release() override { delete this; }
  void SetPartition(uint32_t nFileSystemType, const char* pszName) override;
  BOOL GetFileLocation(CFileNode* pNode, int64_t* pStartSector,
                       uint32_t* pSectorsPerCluster) override;
  void Cancel() override { bCancel.store(1); }

  IDirecotryTreeBuilder* GetTreeBuilder() const { return pTreeBuilder; }
  const std::vector<IDirecotryTreeBuilder*>& GetAllTreeBuilders() const override {
    return builders;
  }
  IQuickFileSystemSearchController* GetQuickSearch() const { return pQuickSearch; }

 private:
  IQuickFileSystemSearchController* CreateQuickSearch(uint32_t type);

  IDirecotryTreeBuilder* pTreeBuilder = nullptr;
  IRecoveryFilter* pFilter = nullptr;
  IStorageDevice* pDevice = nullptr;
  IQuickFileSystemSearchController* pQuickSearch = nullptr;
  uint32_t dwFileSystemType = 8;
  std::string strName;
  std::atomic<uint32_t> bCancel{0};

  ScanFactories factories;
  // Everything any Run made, kept until the controller goes: the result trees live in them.
  std::vector<IDirecotryTreeBuilder*> builders;
  std::vector<IQuickFileSystemSearchController*> searches;
  // GetFileLocation answers from a quick search only once its Search has returned.
  std::mutex stateLock;
  IQuickFileSystemSearchController* pAnswering = nullptr;
};
