// Loading a saved scan result as the load dialog's worker runs it, free of any window: the file
// is read as untrusted input, its partition found among the live ones (or its stored image shown
// to the user and re-opened), selected in the scan driver, and its result trees handed to the
// driver and the browser.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "app/core/ScanResultRecord.h"
#include "model/nodes/FileNodeTreeIO.h"
#include "model/recover/Callbacks.h"

class CFileNode;
class IFileSelTree;
class IRSData;
class RecoveryGraph;
struct SurveyVolumeRecord;

namespace nvk::app {

// The save and load dialog's progress: the tree code's calls only store (atomics); the window's
// timer reads the percent. Once cancelled, every call answers -1.
class TreeProgress final : public IDIRBuildCallback {
 public:
  void SetTotal(int32_t nTotal) override {
    if (nTotal != 0) m_total.store(nTotal);
  }
  int32_t Step() override { return Store(m_done.load() + 1); }
  int32_t SetPos(int32_t nPosition) override { return Store(nPosition); }
  int32_t Finish() override {
    m_done.store(m_total.load());
    return Answer();
  }
  int32_t QueryCancel() override { return Answer(); }
  void Cancel() { m_cancelled.store(true); }
  bool Cancelled() const { return m_cancelled.load(); }
  // done × 100 / total, 0 for a total below 1.
  int Percent() const {
    const int64_t total = m_total.load();
    return total < 1 ? 0 : static_cast<int>(static_cast<int64_t>(m_done.load()) * 100 / total);
  }

 private:
  int32_t Store(int32_t position) {
    const int32_t total = m_total.load();
    m_done.store(position >= total ? total - 1 : position);
    return Answer();
  }
  int32_t Answer() const { return m_cancelled.load() ? -1 : 0; }
  std::atomic<int32_t> m_total{1};
  std::atomic<int32_t> m_done{0};
  std::atomic<bool> m_cancelled{false};
};

// The partitions a load may match, and what keeps them alive while one is selected.
struct LiveRecords {
  std::shared_ptr<const void> holder;
  std::vector<const SurveyVolumeRecord*> records;
};

enum : int {
  kImportFailed = 0,
  kImportLoaded = 1,
  kImportCancelled = 2,
};

struct ImportRequest {
  std::string path;
  RecoveryGraph* graph = nullptr;  // required
  IFileSelTree* browser = nullptr;  // the path filters and the loaded roots; may be null
  // Reads the result trees (the browser's load); false or the store's CRSException fails.
  std::function<bool(IRSData& store, IDIRBuildCallback& callback, std::list<CFileNode*>* roots)> loadTrees;
  // Waits for the disk survey at most the given milliseconds; true once it is done. Default: the
  // program's survey.
  std::function<bool(uint32_t milliseconds)> waitSurvey;
  // Default: the volumes and then the lost partitions of the survey's current snapshot.
  std::function<LiveRecords()> liveRecords;
  // Default: the fingerprint built from the disk now.
  FingerprintSource fingerprint;
  // An image record's stored path, shown to the user before anything opens it: true to go on.
  // Null refuses every image record.
  std::function<bool(const std::string& path)> confirmImagePath;
  // The user's cancel; null: never.
  std::function<bool()> cancelled;
};

// Where the time of a load went (the load bench reports it).
struct ImportTimes {
  double storeMs = 0;     // header, keys, partition block and trees read from the store
  double matchMs = 0;     // the wait for the survey excluded: finding the partition
  double handOverMs = 0;  // roots to the driver and the browser, totals
};

// kImportLoaded, kImportCancelled (nothing selected when cancelled before the trees were handed
// over; roots handed over before a cancel stay, without totals) or kImportFailed. The store's
// exceptions end here as a failure. callback may be null.
int RunImport(const ImportRequest& request, IDIRBuildCallback* callback, ImportTimes* times = nullptr);

// The record a re-opened stored image is selected through, owning its device.
std::shared_ptr<SurveyVolumeRecord> RecordOfStoredImage(const StoredPartition& stored);

}  // namespace nvk::app
