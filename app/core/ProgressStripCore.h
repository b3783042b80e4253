// The progress strip without a window: the percent, the time estimates, the texts and the item
// states that painting reads (ProgressStripModel), and the scan's progress sink built on the
// headless strip (CStripProgress), so that pause, resume and stop have one logic for the screens,
// the tests and the bench.
//
// The worker writes the percent, estimates and ticks while the user-interface thread reads them:
// every shared value is an atomic. Ticks are 64-bit milliseconds of a steady clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "model/scan/ProgressStrip.h"

namespace nvk::app {

inline constexpr uint32_t WM_SCAN_STATE_CHANGED = 0x1430;
inline constexpr uint32_t WM_SEARCH_FILES = 0x1431;
inline constexpr uint32_t WM_CLOSE_SEARCH_RESULTS = 0x1432;
inline constexpr uint32_t WM_SCAN_FINISHED = 0x1433;
inline constexpr uint32_t WM_FILESEL_SELCHANGED = 0x1C00;
inline constexpr uint32_t kSearchTextLimit = 100;

struct StripItems {
  bool pauseShown = false, pauseEnabled = false;
  bool stopShown = false, stopEnabled = false;
  bool continueShown = false;
  bool findShown = true, findEnabled = true;
  bool clearSearchShown = false;
  bool operator==(const StripItems&) const = default;
};

class ProgressStripModel {
 public:
  using Clock = std::function<uint64_t()>;
  explicit ProgressStripModel(Clock clock = {});

  // A scan is about to start: deviceBytes gives the first estimate; mode is the scan's (0
  // deleted files, 1 complete, 4 a loaded result).
  void StartScan(uint64_t deviceBytes, uint32_t mode);
  // A progress report: -1 when ignored (done 0, done above total, total 0), else 0.
  int Update(uint64_t done, uint64_t total);
  // Every 20 ms: advances the animation and, while scanning and not paused, the time text.
  void Tick(bool scanning, bool paused);
  void OnPause();
  // The paused time moves the start on.
  void OnResume();
  void OnStop(bool byUser);
  // The scanned disk went away: the scan is stopped, though not by the user.
  void OnDeviceLost();
  void OnEnded();
  // Whether a search with this text is made: -1 (empty or too long), 0 ignored (scanning), 1.
  int CheckFind(const std::string& text, bool scanning, bool paused) const;

  int Percent() const { return m_percent.load(); }
  int64_t RemainingSeconds() const { return m_remaining.load(); }
  int64_t FirstEstimate() const { return m_firstEstimate.load(); }
  int Frame() const { return m_frame; }
  bool TimerRunning() const { return m_timer; }
  bool StoppedByUser() const { return m_stoppedByUser.load(); }
  uint32_t Mode() const { return m_mode.load(); }
  void SetMode(uint32_t mode) { m_mode.store(mode); }
  bool UserPaused() const { return m_pauseStart.load() != 0; }
  // The remaining-time text: "" until a time is known (the window shows "CalcTime" then).
  const std::string& TimeText() const { return m_timeText; }
  StripItems Items(bool scanning) const;
  // The status key of the first line.
  const char* StatusKey(bool scanning) const;
  // The time line: "ReConsultTree" above 95 %, else "LeftTime" with the time text.
  const char* TimeKey() const { return m_percent.load() > 95 ? "ReConsultTree" : "LeftTime"; }
  // The filled width of a bar of that width.
  int BarFill(int width) const;
  // The summary of a finished scan: format "FoundFileTip" with the count, the size and its unit.
  static std::string FoundText(const std::string& format, uint32_t count, uint64_t bytes);
  // The running count: the part of "FoundFileTip1" before its first "(" with the count.
  static std::string RunningFoundText(const std::string& format, uint64_t count);
  // What the scan's bounds left out: "DroppedTip" with the entry and partition counts as texts.
  static std::string DroppedText(const std::string& format, uint64_t entries, uint64_t partitions);

 private:
  uint64_t Now() const { return m_clock(); }
  Clock m_clock;
  std::atomic<int> m_percent{0};
  std::atomic<int64_t> m_remaining{0};
  std::atomic<int64_t> m_firstEstimate{0};
  std::atomic<uint64_t> m_effectiveStart{0};
  std::atomic<uint64_t> m_pauseStart{0};
  std::atomic<uint64_t> m_lastProgress{0};
  std::atomic<bool> m_stoppedByUser{false};
  std::atomic<bool> m_deviceLost{false};
  std::atomic<bool> m_itemsLocked{false};  // above 95 %: no pause, no stop
  std::atomic<uint32_t> m_mode{0};
  // User-interface thread only.
  int m_frame = 0;
  int m_countdown = 0;
  bool m_timer = false;
  bool m_stopped = false;
  std::string m_timeText;
};

// What the strip asks of its window: posts to the results screen, the browser and the stop
// question. Posts only: the worker calls some of these.
class IStripHost {
 public:
  virtual ~IStripHost() = default;
  virtual void PostToParent(uint32_t message, uint64_t wParam, uint64_t lParam) = 0;
  // The strip's own end-of-scan handling, posted to the user-interface thread.
  virtual void PostScanStateChanged() = 0;
  virtual void BrowserSetScanning(bool scanning) = 0;
  // "Sure2Stop": 1 yes.
  virtual int AskStop() = 0;
  virtual void Invalidate() {}
};

class CStripProgress : public CHeadlessProgress {
 public:
  CStripProgress(IStripHost* host, ProgressStripModel::Clock clock = {});

  int OnProgress(const CScanProgress* pRecord) override;
  // Not paused: the headless strip's lock-free load. Paused by the user: the browser hears
  // SetScanning(false) once, from the parked worker, before it waits.
  int WaitIfPaused() override;
  void OnScanStarting() override;
  void OnScanEnded(uint32_t rc, bool cancelled) override;
  int PostScanStateChanged() override;

  // The user's commands (user-interface thread).
  void PrepareScan(uint64_t deviceBytes, uint32_t mode);
  void UserPause();
  // 0 resumed, -1 not paused.
  int UserResume();
  // ask: the stop question first; -1 when it was answered no.
  int UserStop(bool ask);
  // Stops the strip without a question because the scanned disk went away.
  void StopForDeviceLoss();
  // The end-of-scan message on the user-interface thread: true when handled now.
  bool HandleScanStateChanged();
  void Tick() { m_model.Tick(m_scanningShown.load(), GetState() == kPaused); }

  ProgressStripModel& Model() { return m_model; }
  const ProgressStripModel& Model() const { return m_model; }
  bool Scanning() const { return m_scanningShown.load(); }
  uint32_t BrowserPauseNotices() const { return m_browserNotices.load(); }

 private:
  IStripHost* m_host;
  ProgressStripModel m_model;
  std::atomic<bool> m_userPaused{false};
  std::atomic<bool> m_browserTold{false};
  std::atomic<bool> m_scanningShown{false};
  std::atomic<uint32_t> m_browserNotices{0};
};

}  // namespace nvk::app
