// The interfaces that tie a scan together: the recovery controller the scan driver runs, the
// progress sink a scan reports to and waits at, and the sink through which result trees reach
// the file browser.
#pragma once

#include <cstdint>
#include <vector>

#include "model/nodes/Types.h"

class IStorageDevice;
class CFileNode;
class IRecoveryFilter;
class IDirecotryTreeBuilder;

// Error codes of Run and of the quick searches: the place of the failure in the high 16 bits,
// its kind in the low 16 bits; 0 is success.
enum : uint32_t {
  kScanErrorAllocation = 4,
  kScanErrorMissingArgument = 5,
};

// Stages of CScanProgress::nStage.
enum : uint32_t {
  kScanStageWalkStarts = 0,  // total = chunks + 1
  kScanStageRunning = 2,     // during the sector walk done is scaled to 80 % of the total
  kScanStageWalkOver = 3,    // totals are file counts
  kScanStageEnded = 4,
};

// Built on the stack and zeroed before each use.
struct CScanProgress {
  uint32_t nStage = 0;
  uint32_t reserved1 = 0;
  uint64_t u64Total = 0;
  uint64_t u64Done = 0;
  // The quick NTFS search puts the result word of its last record batch into the first 4 bytes;
  // nothing reads them.
  uint8_t reserved2[2056] = {};
};

class IProgress {
 public:
  virtual ~IProgress() = default;
  // The controllers ignore the result.
  virtual int OnProgress(const CScanProgress* pRecord) = 0;
  // Blocks while the user has paused; 0 when the scan is to stop, non-zero to go on.
  virtual int WaitIfPaused() = 0;
  // 0 idle, 1 scanning, 2 paused.
  virtual uint32_t GetState() = 0;
};

// The sink of result trees: the file browser's tree control and the scan driver's proxy.
class IDirectoryTree {
 public:
  virtual ~IDirectoryTree() = default;
  virtual int SetRootName(const char* pszName) = 0;
  virtual int AddNodes(std::vector<CFileNode*>* pNodes, uint32_t dwExtra) = 0;
  virtual int AddRoot(CFileNode* pRoot, BOOL bWalk) = 0;
  virtual int RemoveRoot(CFileNode* pRoot) = 0;
  virtual void SetScanning(BOOL /*bScanning*/) {}
  virtual void OnFileFound(CFileNode* /*pNode*/) {}
  virtual void UpdateNode(CFileNode* pNode) = 0;
};

// A scan controller: the complete (deep) scan or the deleted-file scan.
// The scans the driver runs (RecoveryGraph::DoScan): the deleted-file scan of the selected
// volumes, the complete scan of the selected device, and the trees an import loaded, which the
// driver takes without a scan (its mode too before any scan).
enum ScanMode : uint32_t { kScanModeDeleted = 0, kScanModeComplete = 1, kScanModeImported = 4 };

class IRecoveryController {
 public:
  virtual ~IRecoveryController() = default;
  // kScanModeComplete for the complete scan, kScanModeDeleted for the deleted-file scan.
  virtual uint32_t GetKind() = 0;
  virtual BOOL Init(IRecoveryFilter* pFilter) = 0;
  // nReason is the answer of the data-loss-reason screen. Returns 0 or an error code.
  virtual uint32_t Run(IStorageDevice* pDevice, IProgress* pProgress, IDirectoryTree* pTree,
                       const char* pszName, uint32_t nReason) = 0;
  // Deletes the controller.
  virtual void Release() = 0;
  // A null name leaves the stored name unchanged.
  virtual void SetPartition(uint32_t nFileSystemType, const char* pszName) = 0;
  virtual BOOL GetFileLocation(CFileNode* pNode, int64_t* pStartSector,
                               uint32_t* pSectorsPerCluster) = 0;
  // May be called from any thread.
  virtual void Cancel() = 0;
  // Every tree builder the controller's runs made, whose bounds the driver reports once the scan
  // has run; none for a controller without builders.
  virtual const std::vector<IDirecotryTreeBuilder*>& GetAllTreeBuilders() const;
};

// The scan driver's current controller once its scan has run, for code that only looks at it.
// The recovery writer does not read it: a bare pointer cannot keep the controller alive while a
// release runs, so each job holds the driver's shared ownership (RecoveryGraph::AcquireController)
// instead.
extern IRecoveryController* g_pCurrentRecoveryController;
