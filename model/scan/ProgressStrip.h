// What the scan driver asks of the progress strip beyond IProgress, and the headless strip: the
// skinned strip of the screens wraps it, the tests and the bench use it as it is.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "model/scan/ScanInterfaces.h"

class IProgressStrip : public IProgress {
 public:
  // Marks the scan paused, so that the scan thread blocks in WaitIfPaused; nothing after a stop.
  virtual void Pause() = 0;
  // Only when paused: the scan goes on.
  virtual void Resume() = 0;
  // The stop command: the scan ends at its next WaitIfPaused (a paused scan wakes at once).
  virtual void Stop() = 0;
  // Tells the strip that the scan state changed (the results are counted); the post's result.
  virtual int PostScanStateChanged() = 0;
  // A scan worker begins: the strip shows a running scan.
  virtual void OnScanStarting() = 0;
  // A scan worker ended: rc is the scan's result (0 success), cancelled when it was stopped
  // by a cancel, a rescan or the release of its results.
  virtual void OnScanEnded(uint32_t rc, bool cancelled) = 0;
  // Scan threads blocked in the pause right now: a reader of the result trees waits for one
  // (the worker changes the trees without a lock while it runs).
  virtual uint32_t GetParkedThreads() const { return 0; }
};

class CHeadlessProgress : public IProgressStrip {
 public:
  struct Record {
    uint32_t stage;
    uint64_t total;
    uint64_t done;
    bool operator==(const Record&) const = default;
  };
  struct Ending {
    uint32_t rc;
    bool cancelled;
  };

  int OnProgress(const CScanProgress* pRecord) override;
  // Not paused: one atomic load, no lock and no system call (it runs once per found entry).
  int WaitIfPaused() override {
    if (m_state.load(std::memory_order_acquire) != kPaused) {
      return m_scanning.load(std::memory_order_relaxed);
    }
    return WaitWhilePaused();
  }
  uint32_t GetState() override { return m_state.load(std::memory_order_acquire); }

  void Pause() override;
  void Resume() override;
  void Stop() override;
  int PostScanStateChanged() override;
  void OnScanStarting() override;
  void OnScanEnded(uint32_t rc, bool cancelled) override;

  // What the strip was told; copies taken under its lock.
  std::vector<Record> GetRecords() const;
  std::vector<Ending> GetEndings() const;
  uint32_t GetStateChangedPosts() const { return m_posts.load(); }
  // Stage-3 totals announced to the owner window.
  std::vector<uint64_t> GetAnnouncedTotals() const;
  // Threads blocked in a pause right now.
  uint32_t GetParkedThreads() const override { return m_parked.load(); }
  // Called on the worker thread with every record, before the strip waits (tests pause, stop
  // or cancel a scan at a chosen chunk through it).
  void SetRecordHook(std::function<void(const Record&)> hook);

  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kScanning = 1;
  static constexpr uint32_t kPaused = 2;

 private:
  int WaitWhilePaused();

  std::atomic<uint32_t> m_state{kIdle};
  std::atomic<int> m_scanning{1};
  std::atomic<uint32_t> m_posts{0};
  std::atomic<uint32_t> m_parked{0};
  mutable std::mutex m_lock;
  std::condition_variable m_resumed;
  std::vector<Record> m_records;
  std::vector<Ending> m_endings;
  std::vector<uint64_t> m_announced;
  std::function<void(const Record&)> m_hook;
};
