#include "app/core/ExportRun.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include <unistd.h>

#include "app/core/ExportOutcome.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/RecoveryGraph.h"
#include "model/scan/ScanInterfaces.h"
#include "platform/Log.h"
#include "platform/TargetFiles.h"

namespace nvk::app {

int32_t ExportProgressState::OnStart(uint32_t nFileCount, uint64_t u64TotalBytes) {
  m_fileCount.store(nFileCount);
  m_totalBytes.store(u64TotalBytes);
  return 0;
}

int32_t ExportProgressState::OnFilesDone(uint32_t nCount) {
  m_filesDone.fetch_add(nCount);
  return Answer();
}

int32_t ExportProgressState::OnBytesDone(uint64_t u64Bytes) {
  const uint64_t total = m_totalBytes.load();
  if (total != 0) {
    const uint64_t done = m_bytesDone.fetch_add(u64Bytes) + u64Bytes;
    m_percent.store(ExportPercent(done, total));
  }
  return Answer();
}

int32_t ExportProgressState::OnFileEnd(uint32_t) { return Answer(); }

int32_t ExportProgressState::OnFileStart(const char* pszName) {
  if (pszName != nullptr) {
    std::lock_guard<std::mutex> guard(m_nameLock);
    m_name = pszName;
    m_nameSerial.fetch_add(1);
  }
  return Answer();
}

int32_t ExportProgressState::QueryCancel() { return Answer(); }

std::string ExportProgressState::CurrentName() const {
  std::lock_guard<std::mutex> guard(m_nameLock);
  return m_name;
}

std::string ExportFolderPath(const std::string& target, const std::tm& t) {
  char name[96];
  std::snprintf(name, sizeof name, "Recovered data %02d-%02d-%04d at %02d_%02d_%02d", t.tm_mon + 1, t.tm_mday,
                t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  std::string folder = target;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + name;
}

std::string ExportFileFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  return path.substr(0, slash + 1);
}

namespace {

// Sums the checked files of every root (their statistics recounted now).
void CountChecked(const std::vector<CFileNode*>& roots, uint32_t* files, uint64_t* bytes) {
  const CCheckedTotals totals = RecountCheckedTotals(roots);
  *files = totals.files > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(totals.files);
  *bytes = totals.bytes;
}

// The writer asks the current controller where files lie: the job's own hold makes it the one the
// writer's process-wide pointer names while the job runs.
class CurrentControllerScope {
 public:
  explicit CurrentControllerScope(RecoveryGraph* graph) : m_held(graph->AcquireController()) {
    m_previous = g_pCurrentRecoveryController;
    if (m_held) g_pCurrentRecoveryController = m_held.get();
  }
  ~CurrentControllerScope() {
    if (m_held && g_pCurrentRecoveryController == m_held.get()) g_pCurrentRecoveryController = m_previous;
  }
  CurrentControllerScope(const CurrentControllerScope&) = delete;
  CurrentControllerScope& operator=(const CurrentControllerScope&) = delete;

 private:
  std::shared_ptr<IRecoveryController> m_held;
  IRecoveryController* m_previous = nullptr;
};

}  // namespace

ExportRunResult RunExport(const ExportRequest& request, IFileRecoverCallback& callback) {
  ExportRunResult out;
  if (request.graph == nullptr) return out;
  CurrentControllerScope controllerScope(request.graph);
  if (request.node != nullptr) {
    IFileProperties* props = request.node->GetProperties();
    if (props == nullptr) {
      out.result = kExportNoProperties;
      return out;
    }
    callback.OnStart(1, props->GetSize());
    if (props->GetName() != nullptr) callback.OnFileStart(props->GetName());
    CRecoverJob job(request.graph);
    job.ownLikeTargetFolder = request.ownLikeTarget;
    const int32_t written = job.RecoverFile(&callback, request.device, request.node, request.target.c_str(), 0,
                                            request.replaceExisting);
    out.result = written == 1 ? kRecoverDone : kRecoverFailed;
    out.report = std::move(job.report);
    out.folder = ExportFileFolder(request.target);
    return out;
  }
  out.folder = ExportFolderPath(request.target, request.localTime);
  const std::vector<CFileNode*> roots = request.graph->GetRoots();
  if (roots.empty()) {
    out.result = kExportNoRoot;
    return out;
  }
  uint32_t files = 0;
  uint64_t bytes = 0;
  CountChecked(roots, &files, &bytes);
  callback.OnStart(files, bytes);
  {
    // The run's folder is made here so that it, too, takes the chosen folder's owner; the jobs
    // then take its owner for everything they make in it.
    nvk::platform::TargetDir parent;
    if (parent.OpenPath(request.target, false) == 0) {
      if (request.ownLikeTarget && ::geteuid() == 0) parent.GiveNewItemsThisOwner();
      const size_t slash = out.folder.rfind('/');
      nvk::platform::TargetDir made;
      parent.MakeSubdir(out.folder.substr(slash + 1), &made);
    }
  }
  out.result = kRecoverDone;
  for (CFileNode* root : roots) {
    if (out.result != kRecoverDone) break;
    if (root->GetSelectState() == kNotSelected) continue;
    CRecoverJob job(request.graph);
    job.ownLikeTargetFolder = request.ownLikeTarget;
    char made[4096];
    out.result = job.RecoverFolder(&callback, request.device, root, out.folder.c_str(), made, sizeof made);
    if (job.syncError != 0) {
      // The target took the files but failed to write them out: none of them can be called
      // recovered. They stay where they are; the user may still find some of them whole.
      const std::string why = "the target failed to write out the recovered files: " +
                              std::error_code(job.syncError, std::generic_category()).message();
      for (RecoveredFileReport& row : job.report) {
        if (row.state == RecoveredState::kFailed || row.state == RecoveredState::kCancelled) continue;
        row.state = RecoveredState::kFailed;
        row.reason = row.reason.empty() ? why : row.reason + "; " + why;
      }
    }
    out.report.insert(out.report.end(), std::make_move_iterator(job.report.begin()),
                      std::make_move_iterator(job.report.end()));
  }
  // A complete walk gives every checked file its row; a walk that a failing job ended leaves the
  // rest without one, and those files are not recovered either.
  if (out.result == kRecoverFailed && out.report.size() < files) out.notAttempted = files - out.report.size();
  return out;
}

ScanPark::ScanPark(RecoveryGraph& graph, const std::function<void()>& pump) : m_graph(graph) {
  for (;;) {
    if (!m_graph.IsWorkerRunning()) return;
    if (!m_took && m_graph.bPaused.load() == 0) {
      m_graph.Pause(1);
      m_took = m_graph.bPaused.load() != 0;
    }
    // False while the strip is in no pause yet (starting, stopping): look again.
    if (m_graph.WaitUntilParked(pump)) return;
    if (pump) pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

ScanPark::~ScanPark() {
  if (m_took) m_graph.Pause(0);
}

}  // namespace nvk::app
