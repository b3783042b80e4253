// The scan driver: the one object between the screens and the scan engine. It runs the scan of
// the selected locations on a worker thread, proxies the result trees to the file browser while
// counting what was found, keeps the current controller for the recovery writer and releases
// the results.
//
// Threading: at most one worker runs. Starting a scan cancels and joins the previous worker
// first; a release never waits for the thread that asked for it; a controller is destroyed only
// after its worker was joined and after every holder of AcquireController let it go.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "model/filter/FileTypeFilter.h"
#include "model/scan/FileSelTree.h"
#include "model/scan/ProgressStrip.h"
#include "model/scan/ScanInterfaces.h"
#include "storage/SurveyVolumeRecord.h"

class CFileNode;

// The selectable location the location screen hands to the driver.
using LocationRecord = SurveyVolumeRecord;

// Codes the driver reports as the end of a scan when no controller ran.
constexpr uint32_t kDriverNoController = 0xFFFFFFFFu;  // could not be created
constexpr uint32_t kDriverInitRefused = 0xFFFFFFFEu;   // Init refused the filter

class RecoveryGraph {
 public:
  class DetourTree : public IDirectoryTree {
   public:
    explicit DetourTree(RecoveryGraph* graph) : pGraph(graph) {}
    int SetRootName(const char* pszName) override;
    int AddNodes(std::vector<CFileNode*>* pNodes, uint32_t dwExtra) override;
    int AddRoot(CFileNode* pRoot, BOOL bWalk) override;
    int RemoveRoot(CFileNode* pRoot) override;
    void OnFileFound(CFileNode* pNode) override;
    void UpdateNode(CFileNode* pNode) override;

    void SetTarget(IFileSelTree* target) { pTarget.store(target); }
    void SetGraph(RecoveryGraph* graph) { pGraph.store(graph); }
    RecoveryGraph* GetGraph() const { return pGraph.load(); }

   private:
    std::atomic<RecoveryGraph*> pGraph;
    std::atomic<IFileSelTree*> pTarget{nullptr};
    std::vector<CFileNode*> accepted;  // reused by AddNodes (worker thread only)
  };

  static RecoveryGraph* GetInstance();
  // The program has one driver (GetInstance); tests make their own.
  RecoveryGraph();
  ~RecoveryGraph();
  RecoveryGraph(const RecoveryGraph&) = delete;
  RecoveryGraph& operator=(const RecoveryGraph&) = delete;

  // Fields the screens set and read directly.
  std::atomic<uint32_t> dwLossReason{0};
  std::string strExportFolder;
  std::atomic<uint32_t> dwFileCount{0};
  std::atomic<uint64_t> u64FoundBytes{0};
  std::atomic<uint64_t> u64FoundBytes2{0};
  std::atomic<uint32_t> bAbortWalk{0};
  // Set through SetClosing, so that a waiting worker hears it at once.
  std::atomic<uint32_t> bClosing{0};
  uint32_t dwSelectionExtra = 0;
  std::string strLocationName;
  std::atomic<uint32_t> bNothingSelected{1};
  // The automatic-pause flag: set while the driver itself paused the strip.
  std::atomic<uint32_t> bPaused{0};
  std::atomic<uint64_t> u64LiveFileCount{0};
  std::atomic<uint64_t> u64LiveBytes{0};
  std::atomic<uint32_t> bDeviceLost{0};
  std::atomic<uint32_t> bPreview{0};
  // What the tree builders of the last scan left out at their bounds (entries beyond the entry
  // limit, accepted partitions that got no tree); set before the strip hears of the scan's end.
  std::atomic<uint64_t> u64DroppedEntries{0};
  std::atomic<uint32_t> dwDroppedPartitions{0};
  HWND hResultWindow = nullptr;

  uint32_t SetFilter(uint32_t dwMask);
  // holder keeps what owns the record (the survey's snapshot) alive while it is selected.
  int SelectPartition(LocationRecord* pLocation, uint32_t dwExtra,
                      std::shared_ptr<const void> holder = nullptr);
  IStorageDevice* GetFirstSelectedId();
  LocationRecord* GetFirstSelected();
  int AddSelectionKey(const std::string& strPath);
  int GetDeletedScanSelection(std::set<std::string>* pOut);
  int SetWindows(IProgressStrip* pProgress, HWND hWindow);
  int SetDirectoryTree(IFileSelTree* pTree);
  int GetDirectoryTree(IFileSelTree** ppTree);
  int AddRoot(CFileNode* pRoot);
  int RemoveRoot(CFileNode* pRoot);
  uint32_t GetScanMode() const { return dwScanMode.load(); }
  IRecoveryController* GetController();
  // The current controller, kept alive for as long as the caller holds it: the recovery writer
  // takes it this way, never through a bare pointer.
  std::shared_ptr<IRecoveryController> AcquireController();
  // Stops and joins the previous worker, then starts the scan of the mode (ScanMode) on a new
  // one; kScanModeImported starts none: the driver takes the trees an import hands it.
  int DoScan(uint32_t dwMode);
  // Cancels the running worker and joins it.
  int StopWorker();
  int ReleaseController(BOOL bWait);
  int ComputeTotals();
  int CancelScan();
  int Pause(BOOL bPause);
  // After a pause: waits until the scan worker is parked in the strip's pause or has ended, so
  // that its result trees may be read. pump runs between looks (the user-interface thread
  // serves its queue there). False when no pause is in force and the worker still runs.
  bool WaitUntilParked(const std::function<void()>& pump);
  void SetClosing();

  // The proxy the controllers of the current scan report through (also the one a scan-result
  // import attaches its roots through with kScanModeImported).
  IDirectoryTree* GetDetour();
  std::vector<CFileNode*> GetRoots();
  bool IsWorkerRunning();
  // Waits for the clean-up threads of earlier ReleaseController(0) calls.
  void WaitForReleases() { JoinCleanups(); }
  // The counting visitor of root walks; context is a DetourTree.
  static bool CountFileVisitor(CFileNode* pNode, void* pContext);
  // The name a location is scanned under: its label, then its drive in parentheses ("*" when
  // it has none), at most 259 characters.
  static std::string LocationName(const LocationRecord& record);

  // Test seams: the controller factory, and the short-scan pad (a scan shorter than minScanMs
  // keeps the worker padMs longer so that the progress display can show it).
  void SetControllerFactoryForTest(std::function<IRecoveryController*(uint32_t)> factory);
  void SetPadForTest(uint32_t minScanMs, uint32_t padMs);
  // Waits for a worker or a clean-up thread that ran past their watchdog (each is still waited
  // for to its end: nothing is abandoned). Must stay 0.
  static uint64_t GetWaitTimeouts();

 private:
  struct ScanJob {
    std::atomic<bool> cancel{false};
    bool done = false;  // under m_lock
    uint32_t mode = 0;
  };
  struct Results {
    std::shared_ptr<IRecoveryController> controller;
    std::vector<CFileNode*> roots;
    IFileSelTree* browser = nullptr;
    uint32_t mode = 0;
    // The roots came from an import that DoScan(kScanModeImported) started: the driver frees them.
    bool ownsRoots = false;
  };

  void Worker(std::shared_ptr<ScanJob> job, std::shared_ptr<DetourTree> detour);
  uint32_t RunScan(const std::shared_ptr<ScanJob>& job, const std::shared_ptr<DetourTree>& detour);
  void CancelWorkerLocked();  // under m_lock
  void StopAndJoin();         // under m_opLock
  Results TakeResults();
  static void ReleaseResults(Results results);
  void JoinCleanups();
  void PadWait(const std::shared_ptr<ScanJob>& job, uint32_t elapsedMs);

  // Serialises the user-interface operations that start, stop and release (never taken by the
  // worker, so that joining a worker under it cannot deadlock).
  std::mutex m_opLock;
  // Guards the fields below it.
  std::mutex m_lock;
  std::condition_variable m_wake;  // a worker ended, a cancel, closing
  std::thread m_worker;
  std::thread::id m_workerId;
  std::shared_ptr<ScanJob> m_job;
  std::shared_ptr<DetourTree> m_detour;
  std::shared_ptr<IRecoveryController> m_controller;
  std::vector<LocationRecord*> lstSelection;
  std::vector<std::shared_ptr<const void>> m_selectionHolders;
  std::set<std::string> setPathKeys;
  IProgressStrip* pProgress = nullptr;
  IFileSelTree* pDirectoryTree = nullptr;
  std::vector<std::thread> m_cleanups;
  std::function<IRecoveryController*(uint32_t)> m_factory;
  uint32_t m_minScanMs = 10000;
  uint32_t m_padMs = 3000;

  std::mutex m_rootsLock;
  std::vector<CFileNode*> lstRoots;

  std::atomic<uint32_t> dwScanMode{kScanModeImported};
  // Set by DoScan(kScanModeImported), cleared when the results are taken for release (under
  // m_lock). The initial mode is 4 as well, but a driver that never started an import owns no tree:
  // roots that reach it through a proxy then belong to whoever built them.
  bool m_importStarted = false;
  CRecoveryFilter filter;
};
