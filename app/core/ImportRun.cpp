/*
 * Runs one load of a saved scan result, from opening the store to the final totals. RunImport
 * reads the header, the path keys and the partition block, waits for the disk survey, and then
 * finds a partition record, either by re-opening a stored image or by matching against the live
 * records. That record is selected in the driver together with a holder that keeps it alive, and
 * only then are the trees read and handed over root by root. The cancel is polled between these
 * steps, and an end before the hand-over undoes the selection.
 */
#include "app/core/ImportRun.h"

#include <chrono>
#include <cstdio>
#include <new>

#include "model/nodes/FileNode.h"
#include "model/recover/Callbacks.h"
#include "model/scan/FileSelTree.h"
#include "model/scan/RecoveryGraph.h"
#include "model/store/RSFile.h"
#include "platform/Log.h"
#include "storage/DiskDevice.h"
#include "storage/ImageFileDevice.h"
#include "storage/SurveyVolumeRecord.h"
#include "storage/SystemSurvey.h"

namespace nvk::app {

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The records are pointers into the snapshot's own lists, so the snapshot goes along as the
// holder; without it they could dangle once the survey moved on to a new one.
LiveRecords SurveyLiveRecords() {
  LiveRecords live;
  auto snapshot = CSystemSurvey::GetInstance().GetSnapshot();
  for (const SurveyVolumeRecord& r : snapshot->volumes) live.records.push_back(&r);
  for (const SurveyVolumeRecord& r : snapshot->lostPartitions) live.records.push_back(&r);
  live.holder = snapshot;
  return live;
}

// The cast back from void is valid only for a pointer that was a CDiskDevice when it was handed
// out, and the const is dropped because the builder takes a mutable device.
Fingerprint LiveFingerprint(const void* disk) {
  return BuildDiskFingerprint(const_cast<CDiskDevice*>(static_cast<const CDiskDevice*>(disk)));
}

// A record owning the device it names.
struct ImageRecordHolder {
  // Declared first and so destroyed last: record.device points at this object, and the record goes
  // away before it.
  std::unique_ptr<CImageFileDeviceWithDecompress> device;
  SurveyVolumeRecord record;
};

// Frees a root and all below it with a stack of its own, so a deeply nested tree cannot exhaust
// the call stack. The root's siblings are left alone, and root must not be null.
void FreeTree(CFileNode* root) {
  std::vector<CFileNode*> stack{root};
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    // The links are read from the node itself, so the children are gathered before it is deleted.
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
    CFileNode::DeleteNode(n);
  }
}

}  // namespace

std::shared_ptr<SurveyVolumeRecord> RecordOfStoredImage(const StoredPartition& stored) {
  std::unique_ptr<CImageFileDeviceWithDecompress> device = ReopenStoredImage(stored.imagePath);
  if (!device) return nullptr;
  auto holder = std::make_shared<ImageRecordHolder>();
  holder->device = std::move(device);
  SurveyVolumeRecord& r = holder->record;
  // Nothing of the stored record that could point anywhere is taken: the device is the image
  // just opened, and its geometry is asked of it.
  r.reserved = stored.kind;
  r.device = holder->device.get();
  r.kind = stored.dynamic;
  r.fileSystemType = static_cast<int32_t>(stored.fileSystemType);
  // snprintf cuts a longer stored label to the size of the field and still ends it with a zero
  // byte.
  std::snprintf(r.label, sizeof r.label, "%s", stored.label.c_str());
  r.isUsb = stored.usb;
  r.fullDiskText = stored.imagePath;
  std::snprintf(r.diskText, sizeof r.diskText, "%s", stored.imagePath.c_str());
  // The pointer shows the record but shares ownership of the whole holder, so the opened device
  // lives as long as anyone keeps the record.
  return std::shared_ptr<SurveyVolumeRecord>(holder, &holder->record);
}

int RunImport(const ImportRequest& request, IDIRBuildCallback* callback, ImportTimes* times) {
  ImportTimes local;
  ImportTimes& t = times != nullptr ? *times : local;
  RecoveryGraph* graph = request.graph;
  if (graph == nullptr) return kImportFailed;
  auto cancelled = [&] { return request.cancelled && request.cancelled(); };
  if (callback != nullptr) callback->SetTotal(100);
  int outcome = kImportFailed;
  std::list<CFileNode*> roots;
  // The driver's selection is this load's alone, and a load that ends before its trees are
  // handed over leaves none behind: a later load would add its partition after a stale one and
  // recover from the stale one's device.
  graph->SelectPartition(nullptr, 0);
  struct SelectionRollback {
    RecoveryGraph* graph;
    bool armed = true;
    ~SelectionRollback() {
      if (armed) graph->SelectPartition(nullptr, 0);
    }
  } rollback{graph};
  try {
    Clock::time_point start = Clock::now();
    CRSDataEx store(CRSData::kModeRead);
    RSFileHeader header;
    if (!store.Open(request.path.c_str(), false) || !store.ReadHeader(&header) || store.GetHeaderValue() == 0) {
      LogInfo("The scan result %s has no valid header", request.path.c_str());
      if (callback != nullptr) callback->Finish();
      return kImportFailed;
    }
    std::vector<std::string> keys;
    if (!ReadSelectionKeysBlock(store, &keys)) {
      LogInfo("The scan result's key block is damaged");
      if (callback != nullptr) callback->Finish();
      return kImportFailed;
    }
    for (const std::string& key : keys) {
      graph->AddSelectionKey(key);
      if (request.browser != nullptr) request.browser->AddPathFilter(key);
    }
    StoredPartition stored;
    // The result is only remembered here; a damaged block is reported after the survey wait, so a
    // cancel during that wait still returns kImportCancelled.
    const bool partitionRead = ReadPartitionBlock(store, &stored);
    t.storeMs += MsSince(start);
    if (callback != nullptr) callback->SetPos(10);

    // The survey lists the live partitions: wait for its end, listening to the cancel.
    for (;;) {
      if (cancelled()) {
        if (callback != nullptr) callback->Finish();
        return kImportCancelled;
      }
      const bool done = request.waitSurvey ? request.waitSurvey(50) : CSystemSurvey::GetInstance().WaitDoneFor(50);
      if (done) break;
    }
    if (!partitionRead) {
      LogInfo("The scan result's partition block is damaged");
      if (callback != nullptr) callback->Finish();
      return kImportFailed;
    }
    start = Clock::now();
    std::shared_ptr<const void> holder;
    SurveyVolumeRecord* selected = nullptr;
    if (stored.kind != 0) {
      // Nothing has opened the path yet; a refusal ends as kImportFailed, not as a cancel.
      if (!request.confirmImagePath || !request.confirmImagePath(stored.imagePath)) {
        if (callback != nullptr) callback->Finish();
        return kImportFailed;
      }
      std::shared_ptr<SurveyVolumeRecord> image = RecordOfStoredImage(stored);
      if (!image) {
        LogInfo("The stored image %s cannot be opened as a complete image file", stored.imagePath.c_str());
        if (callback != nullptr) callback->Finish();
        return kImportFailed;
      }
      selected = image.get();
      holder = image;
    } else {
      LiveRecords live = request.liveRecords ? request.liveRecords() : SurveyLiveRecords();
      const SurveyVolumeRecord* match =
          FindStoredPartition(stored, live.records, request.fingerprint ? request.fingerprint : LiveFingerprint);
      if (match == nullptr) {
        LogInfo("No partition of this machine is the one of the scan result");
        if (callback != nullptr) callback->Finish();
        return kImportFailed;
      }
      selected = const_cast<SurveyVolumeRecord*>(match);
      // The matched record is kept alive by live.holder, and live ends with this block, so the
      // holder is carried out for the driver.
      holder = live.holder;
    }
    t.matchMs += MsSince(start);
    if (cancelled()) {
      if (callback != nullptr) callback->Finish();
      return kImportCancelled;
    }
    graph->SelectPartition(selected, 0, holder);

    start = Clock::now();
    if (!request.loadTrees || callback == nullptr || !request.loadTrees(store, *callback, &roots)) {
      if (callback != nullptr) callback->Finish();
      return cancelled() ? kImportCancelled : kImportFailed;
    }
    t.storeMs += MsSince(start);
    start = Clock::now();
    // From here the driver works on the selection, so returning must no longer clear it.
    rollback.armed = false;
    graph->DoScan(kScanModeImported);
    // A cancel from here on stops the walks; the roots handed over so far stay.
    if (cancelled()) graph->bAbortWalk.store(1);
    std::list<CFileNode*> left = roots;
    // The checks stand after the hand-over, so a cancel already seen still passes one root. Of
    // three roots with a cancel during the second, two stay with the driver and the third is left
    // in the list to be freed.
    while (!left.empty()) {
      CFileNode* root = left.front();
      left.pop_front();
      graph->AddRoot(root);
      if (request.browser != nullptr) {
        request.browser->AddRootEx(root, &RecoveryGraph::CountFileVisitor, graph->GetDetour(), 1);
      }
      if (cancelled()) graph->bAbortWalk.store(1);
      if (graph->bAbortWalk.load() != 0) break;
    }
    // Roots never handed over are freed here; those handed over are the driver's.
    for (CFileNode* root : left) FreeTree(root);
    roots.clear();
    if (!cancelled() && graph->bAbortWalk.load() == 0) {
      graph->ComputeTotals();
      outcome = kImportLoaded;
    } else {
      outcome = kImportCancelled;
    }
    t.handOverMs += MsSince(start);
  } catch (CRSException& e) {
    LogInfo("The scan result %s could not be read (store error %u)", request.path.c_str(), e.GetCode());
    outcome = kImportFailed;
  } catch (const std::bad_alloc&) {
    LogInfo("The scan result %s asks for more memory than there is", request.path.c_str());
    outcome = kImportFailed;
  }
  if (callback != nullptr) callback->Finish();
  return outcome;
}

}  // namespace nvk::app
