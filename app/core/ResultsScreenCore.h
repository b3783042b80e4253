// The results screen's decisions without a window: how a scan of each kind starts, what follows
// its end (the offer of a complete scan, or that scan at once), when going home asks first, what
// device loss and closing do, and the text of the checked files' size, which a thread of its own
// computes. The window paints the item states and texts kept here and forwards its commands.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class RecoveryGraph;

namespace nvk::app {

class CStripProgress;

enum class DeepItem { Hide, Show, Keep };

struct ScanStartPlan {
  uint32_t mode = 0;
  DeepItem deep = DeepItem::Keep;
  const char* tip = nullptr;  // the tip box's key, or none
  bool operator==(const ScanStartPlan& o) const {
    return mode == o.mode && deep == o.deep &&
           std::string(tip ? tip : "") == std::string(o.tip ? o.tip : "");
  }
};
ScanStartPlan PlanStartScan(int kind);

enum class ScanOverAction { DeepScanNow, OfferDeepScan, EnableDeep, HideDeep };
ScanOverAction PlanScanOver(uint32_t lastMode, bool stoppedByUser, uint32_t foundFiles);

// Going home asks first exactly when files were found and the result was neither saved nor loaded.
bool ShouldAskGoHome(uint32_t foundFiles, uint32_t lastMode, bool saved);

// "SelectedFileTip" with the count, the size and the unit (KB, MB above 1 MiB, GB above 1 GiB).
std::string CheckedSizeText(const std::string& format, uint32_t count, uint64_t bytes);

// What the screen asks of its window and the shell.
class IResultsHost {
 public:
  virtual ~IResultsHost() = default;
  virtual void BrowserReset() {}
  virtual void BrowserRefresh() {}
  virtual void BrowserSearch(const std::string& /*text*/) {}
  // A message box with the text of a key; its answer.
  virtual int Ask(const char* key, unsigned type) = 0;
  virtual void ShowTip(const char* /*key*/) {}
  virtual void HideTip() {}
  // Posts command 203 to the main dialog.
  virtual void ForwardHome() {}
  // Runs work on a thread while the busy tip shows the key's text; returns once the busy flag
  // is 0 again. False when the thread could not be started.
  virtual bool RunBehindBusyTip(const char* key, std::function<void()> work) = 0;
  // Serves the window's queue until done() holds (woken by the strip's end of scan).
  virtual void PumpUntil(const std::function<bool()>& done) = 0;
  // The size text or the recover item changed (any thread: the window repaints later).
  virtual void SizeTextChanged() {}
  virtual void Invalidate() {}
};

class ResultsScreenCore {
 public:
  ResultsScreenCore(RecoveryGraph& graph, CStripProgress& strip, IResultsHost& host,
                    std::function<std::string(const char*)> text = {});
  ~ResultsScreenCore();
  ResultsScreenCore(const ResultsScreenCore&) = delete;
  ResultsScreenCore& operator=(const ResultsScreenCore&) = delete;

  // The scan the location screen chose: kind is the driver's scan-mode hint.
  int StartScan(int kind);
  // 0x1430: the strip has handled the end of the scan.
  void OnScanOver();
  // -1 when the location asks for no deleted-file scan first.
  int DeepScan();
  // 203: 0 forwarded, -1 when the user stays.
  int GoHome();
  // 0x1431: -1 without text, -2 when the worker could not start.
  int Search(const std::string& text);
  // 0x1433.
  void OnScanFinished(uint64_t wParam, uint64_t lParam);
  // The browser's check marks changed (any thread; the window's message handler calls this).
  void OnSelectionChanged(bool anyChecked);
  // -2 nothing selected, 0 the disk answers or already handled, -4 not visible.
  int OnDeviceLost(bool visible, const std::function<bool()>& diskAnswers);
  // Closing: stops the scan, waits for the worker and joins the size thread. Once.
  void Shutdown();

  bool DeepShown() const { return m_deepShown.load(); }
  bool DeepEnabled() const { return m_deepEnabled.load(); }
  bool HomeEnabled() const { return m_homeEnabled.load(); }
  bool RecoverEnabled() const { return m_recoverEnabled.load(); }
  int BusyFlag() const { return m_busy.load(); }
  void SetBusyFlag(int value) { m_busy.store(value); }
  // The flag the busy tip watches (it closes once the flag is 0).
  std::atomic<int>* BusyFlagPtr() { return &m_busy; }
  bool Saved() const { return m_saved; }
  void SetSaved(bool saved) { m_saved = saved; }
  std::string SizeText() const;
  // Walks of the result trees made by the size thread, and walks it put off because the worker
  // was moving (tests).
  uint64_t SizeWalks() const { return m_walks.load(); }
  uint64_t SizeDeferrals() const { return m_deferrals.load(); }
  bool SizeThreadEnded() const { return !m_sizeThread.joinable(); }
  // Test seam: runs on the size thread inside each walk, after the roots were taken.
  void SetWalkHookForTest(std::function<void()> hook) {
    std::lock_guard<std::mutex> walk(m_walkLock);
    m_walkHook = std::move(hook);
  }
  // The builder's drop report of the last scan ("" when nothing was dropped).
  void SetDroppedText(std::string text);
  std::string DroppedText() const;

 private:
  void SizeThread();
  bool WalkChecked(uint32_t* count, uint64_t* bytes);
  void ClearForScan();
  // Lets go of the scan's results once no walk of the size thread is in progress.
  void ReleaseResults(bool wait);
  void StopSizeThread();
  // Runs work behind the busy tip, counted so that closing can wait for it.
  bool RunBusy(const char* key, std::function<void()> work);

  RecoveryGraph& m_graph;
  CStripProgress& m_strip;
  IResultsHost& m_host;
  std::function<std::string(const char*)> m_text;
  std::atomic<bool> m_deepShown{true};
  std::atomic<bool> m_deepEnabled{false};
  std::atomic<bool> m_homeEnabled{true};
  // The box that tells the scan's end (the offer of a complete scan) shows.
  std::atomic<bool> m_endBoxOpen{false};
  std::atomic<bool> m_recoverEnabled{false};
  std::atomic<int> m_busy{0};
  bool m_saved = false;
  bool m_shutDown = false;

  mutable std::mutex m_sizeLock;
  std::condition_variable m_sizeWake;
  bool m_sizeSignal = false;
  bool m_closing = false;
  std::atomic<bool> m_anyChecked{false};
  std::string m_sizeText;
  std::string m_droppedText;
  std::atomic<uint64_t> m_walks{0};
  std::atomic<uint64_t> m_deferrals{0};
  // Work started behind the busy tip (going home, search) that has not ended yet.
  std::atomic<int> m_busyWork{0};
  // Held by the size thread for each walk, and by this screen around every release of the
  // results and every start of a scan, so that no walk meets freed or moving nodes.
  std::mutex m_walkLock;
  std::function<void()> m_walkHook;
  std::thread m_sizeThread;
};

}  // namespace nvk::app
