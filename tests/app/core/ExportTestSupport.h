// Shared by the export and load runs' tests and the recovery dialogs' tests: a scanned kit volume
// with its scan driver, and a disk reader that holds an export in the middle of its run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/nodes/FileProperties.h"
#include "model/scan/RecoveryGraph.h"
#include "platform/DiskAccess.h"
#include "storage/DiskDevice.h"
#include "storage/SystemSurvey.h"
#include "tests/fixtures/Images.h"
#include "tests/model/ScanHarness.h"

namespace nvk::apptest {

// Every node below roots checked, as the user's select-all does.
inline void CheckEverything(const std::vector<CFileNode*>& roots) {
  std::vector<CFileNode*> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    n->SetSelectState(kSelected);
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling())
      stack.push_back(c);
  }
}

// What the survey record of a scanned volume says of it.
struct VolumeRecord {
  uint32_t fileSystemType = kFsFAT16;
  const char* label = "";
  // The whole disk as the record's one extent (a saved scan result keeps where the volume lay).
  bool wholeDiskExtent = true;
};

// A kit volume scanned by a scan driver of its own, as the export and load runs and the recovery
// dialogs meet it.
struct ScannedVolume {
  explicit ScannedVolume(const nvk::test::KitImage& image, const VolumeRecord& what = {})
      : disk(image.path, 512) {
    Attach(what);
  }
  // Over a reader standing between the device and the image.
  ScannedVolume(std::unique_ptr<nvk::platform::IDiskReader> reader, uint64_t sizeBytes,
                const VolumeRecord& what = {})
      : disk(std::move(reader), sizeBytes, 512) {
    Attach(what);
  }
  ~ScannedVolume() {
    graph.ReleaseController(1);
    graph.WaitForReleases();
  }
  bool Scan() {
    if (graph.DoScan(0) != 0) return false;
    while (strip.GetEndings().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    graph.StopWorker();
    return true;
  }
  void CheckAll() { CheckEverything(graph.GetRoots()); }
  CFileNode* FindFile(const std::string& name) {
    std::vector<CFileNode*> stack = graph.GetRoots();
    while (!stack.empty()) {
      CFileNode* n = stack.back();
      stack.pop_back();
      IFileProperties* p = n->GetProperties();
      if (p != nullptr && p->GetName() != nullptr && name == p->GetName()) return n;
      for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
    }
    return nullptr;
  }
  CDiskDevice disk;
  SurveyVolumeRecord record;
  nvk::test::HarnessBrowser browser;
  CHeadlessProgress strip;
  RecoveryGraph graph;

 private:
  void Attach(const VolumeRecord& what) {
    record.device = &disk;
    record.fileSystemType = static_cast<int32_t>(what.fileSystemType);
    std::snprintf(record.label, sizeof record.label, "%s", what.label);
    if (what.wholeDiskExtent) record.extents[0] = {0, disk.GetTotalSectors(), &disk};
    graph.SetPadForTest(0, 0);
    graph.SetDirectoryTree(&browser);
    graph.SetWindows(&strip, nullptr);
    graph.SelectPartition(&record, 0);
  }
};

// The recovery dialogs' volume: FAT16, labelled, its record without extents.
struct DialogVolume : ScannedVolume {
  explicit DialogVolume(const nvk::test::KitImage& image) : ScannedVolume(image, kRecord) {}
  DialogVolume(std::unique_ptr<nvk::platform::IDiskReader> reader, uint64_t sizeBytes)
      : ScannedVolume(std::move(reader), sizeBytes, kRecord) {}
  static constexpr VolumeRecord kRecord{kFsFAT16, "DIALOGS", false};
};

inline nvk::test::KitImage DialogKit() {
  nvk::test::Content c;
  for (int i = 0; i < 6; ++i) c.File("/dialog file " + std::to_string(i) + ".bin", nvk::test::SeededBytes(70 + i, 5000 + 999 * i));
  for (int i = 0; i < 6; ++i) c.Delete("/dialog file " + std::to_string(i) + ".bin");
  nvk::test::FatOptions o;
  o.fatBits = 16;
  o.sizeBytes = 16 * nvk::test::kMiB;
  return nvk::test::MakeFat(o, c);
}

// The image read through a gate: once armed, the first read of the run waits until the test
// opens the gate, so that the test looks at the program in the middle of an export.
class GatedReader : public nvk::platform::IDiskReader {
 public:
  explicit GatedReader(std::unique_ptr<nvk::platform::IDiskReader> inner) : m_inner(std::move(inner)) {}
  int64_t ReadAt(void* buffer, size_t bytes, uint64_t offset) override {
    Pass();
    return m_inner->ReadAt(buffer, bytes, offset);
  }
  int64_t ReadAtDirect(void* buffer, size_t bytes, uint64_t offset) override {
    Pass();
    return m_inner->ReadAtDirect(buffer, bytes, offset);
  }
  bool Reopen() override { return m_inner->Reopen(); }
  void Close() override { m_inner->Close(); }
  bool IsOpen() const override { return m_inner->IsOpen(); }

  void Arm(bool armed) {
    std::lock_guard<std::mutex> g(m_lock);
    m_armed = armed;
    m_entered = false;
    m_open = !armed;
  }
  bool Entered() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_entered;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_open = true;
    }
    m_changed.notify_all();
  }

 private:
  void Pass() {
    std::unique_lock<std::mutex> g(m_lock);
    if (!m_armed) return;
    m_entered = true;
    // Bounded: a test that never opens the gate fails instead of hanging.
    m_changed.wait_for(g, std::chrono::seconds(60), [this] { return m_open; });
  }

  std::unique_ptr<nvk::platform::IDiskReader> m_inner;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_armed = false;
  bool m_entered = false;
  bool m_open = true;
};

}  // namespace nvk::apptest
