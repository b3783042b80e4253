// The recovery of the checked files (or of one file) as the export progress dialog runs it on its
// worker, free of any window: the callback the writer reports through, the folder the run makes,
// the walk over the result roots, and the pause that keeps the scan worker off the result nodes
// while they are committed and read.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "model/recover/Callbacks.h"
#include "model/recover/RecoveryWriter.h"

class CFileNode;
class IStorageDevice;
class RecoveryGraph;

namespace nvk::app {

// The dialog's side of the writer: every call only stores (atomics, the name under a mutex), so
// the worker never waits for the window; the window's timer reads and repaints.
class ExportProgressState final : public IFileRecoverCallback {
 public:
  int32_t OnStart(uint32_t nFileCount, uint64_t u64TotalBytes) override;
  int32_t OnFilesDone(uint32_t nCount) override;
  int32_t OnBytesDone(uint64_t u64Bytes) override;
  int32_t OnFileEnd(uint32_t nValue) override;
  int32_t OnFileStart(const char* pszName) override;
  int32_t QueryCancel() override;

  // The user confirmed the cancel (or the device went away): every later call answers -1.
  void Cancel() { m_cancel.store(1); }
  bool Cancelled() const { return m_cancel.load() != 0; }
  // Done bytes over the total, never above 100.
  int Percent() const { return m_percent.load(); }
  std::string CurrentName() const;
  // Grows with every new name, so that a painter knows when to fetch it again.
  uint32_t NameSerial() const { return m_nameSerial.load(); }
  uint64_t FileCount() const { return m_fileCount.load(); }
  uint64_t BytesDone() const { return m_bytesDone.load(); }
  uint64_t FilesDone() const { return m_filesDone.load(); }

 private:
  int32_t Answer() const { return m_cancel.load() != 0 ? -1 : 0; }

  std::atomic<int32_t> m_cancel{0};
  std::atomic<int32_t> m_percent{0};
  std::atomic<uint64_t> m_fileCount{0};
  std::atomic<uint64_t> m_totalBytes{0};
  std::atomic<uint64_t> m_bytesDone{0};
  std::atomic<uint64_t> m_filesDone{0};
  std::atomic<uint32_t> m_nameSerial{0};
  mutable std::mutex m_nameLock;
  std::string m_name;
};

// "<target>/Recovered data MM-DD-YYYY at HH_MM_SS" (one "/" between them, whatever the target
// ends with).
std::string ExportFolderPath(const std::string& target, const std::tm& localTime);

// The folder of a one-file target path with its final "/" ("/" for a file at the root); the
// path itself when it has no "/".
std::string ExportFileFolder(const std::string& path);

// Results of a run beside the writer's 0 done, 1 failed, 2 cancelled.
enum : int32_t {
  kExportNoProperties = -2,  // the one file has no properties: nothing was tried
  kExportNoRoot = -3,        // the driver holds no result root: nothing was tried
};

struct ExportRequest {
  RecoveryGraph* graph = nullptr;  // the scan driver holding the result roots (required)
  IStorageDevice* device = nullptr;  // the first selected partition's device
  CFileNode* node = nullptr;  // one file; null: every checked file of every root
  // All checked files: the chosen folder; one file: the chosen file path.
  std::string target;
  std::tm localTime{};  // names the folder of an all-files run
  bool replaceExisting = false;  // one file: the user confirmed replacing the file at the path
  bool ownLikeTarget = true;  // as root, what is made takes the target folder's owner
};

struct ExportRunResult {
  int32_t result = kRecoverFailed;
  // The folder the result dialog shows: the made folder, or the one file's folder.
  std::string folder;
  // One entry per file, in the writer's order, over every root.
  std::vector<RecoveredFileReport> report;
  // Checked files the run never reached: a job failed for its target, and what was left of its
  // root and the roots after it was never tried.
  size_t notAttempted = 0;
};

// The worker's run. The callback's OnStart gets the checked files' count and bytes (or the one
// file's size) first. Each root is recovered by its own job into the one folder; a job that
// failed for its target (the folder could not be made, the target is full or broken) or was
// cancelled ends the walk, a file's own failure does not. When a job's final write-out fails, the
// files it wrote are reported failed (the target never confirmed them), and after a failed job
// the checked files without a row are counted in notAttempted.
ExportRunResult RunExport(const ExportRequest& request, IFileRecoverCallback& callback);

// Keeps the scan worker parked between its chunks while result nodes are committed and read: the
// driver's automatic pause is taken unless a pause is in force already, and the constructor waits
// for the park or the worker's end (pump runs between looks, so the caller's queue is served).
// The destructor resumes only a pause this object took.
class ScanPark {
 public:
  ScanPark(RecoveryGraph& graph, const std::function<void()>& pump);
  ~ScanPark();
  ScanPark(const ScanPark&) = delete;
  ScanPark& operator=(const ScanPark&) = delete;

 private:
  RecoveryGraph& m_graph;
  bool m_took = false;
};

}  // namespace nvk::app
