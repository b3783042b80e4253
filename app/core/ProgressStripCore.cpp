/*
 * Turns the scan's progress reports into a percent, a remaining time and item states, and carries
 * the user's pause, resume and stop to the scan. PrepareScan resets the model before a scan;
 * reports then reach Update through OnProgress, and Tick formats the latest estimate for painting.
 * Paused time is taken out of the estimates by moving the start tick forward on resume. The end of
 * a scan arrives as a posted message, and HandleScanStateChanged closes the strip's state and
 * tells the browser and the parent.
 */
#include "app/core/ProgressStripCore.h"

#include <chrono>
#include <cstdio>

#include "model/scan/ScanOptions.h"

namespace nvk::app {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t kEstimateBytesPerSecond = 62914560;
// Estimates are shown as hours:minutes:seconds; a bounded value keeps the arithmetic defined
// whatever the totals (a year is more than any scan needs).
constexpr int64_t kMaxSeconds = 366LL * 24 * 3600;

uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count()) +
         1;  // never 0: 0 means "no tick"
}

// Compares in 128 bits before narrowing, so a huge value is clamped instead of wrapping to a wrong
// or negative one.
int64_t Bound(u128 v) { return v > static_cast<u128>(kMaxSeconds) ? kMaxSeconds : static_cast<int64_t>(v); }

// The format's conversions must fit the arguments, or snprintf's behaviour is undefined; callers
// check a language format with FormatMatches first. Text beyond 511 bytes is cut.
std::string FormatWith(const std::string& format, auto... args) {
  // The language file's format is trusted only as far as its conversions match ours.
  char buffer[512];
  std::snprintf(buffer, sizeof(buffer), format.c_str(), args...);
  return buffer;
}

// A format must hold exactly the conversions given (in that order), else it is not used.
bool FormatMatches(const std::string& format, const std::string& expected) {
  // Collects the letter that ends each conversion, skipping "%%", digits and dots: "%d files (%.2f
  // %s)" gives "dfs". A flag or length modifier is taken as the letter itself, so "%ld" gives "l"
  // and does not match "d".
  std::string found;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && (format[j] == '.' || (format[j] >= '0' && format[j] <= '9'))) ++j;
    if (j >= format.size()) return false;
    found += format[j];
    i = j;
  }
  return found == expected;
}

}  // namespace

ProgressStripModel::ProgressStripModel(Clock clock) : m_clock(std::move(clock)) {
  if (!m_clock) m_clock = &SteadyMs;
}

void ProgressStripModel::StartScan(uint64_t deviceBytes, uint32_t mode) {
  m_mode.store(mode);
  // A first guess from the size alone, plus a minute: 6291456000 bytes give 100 + 60 = 160
  // seconds.
  m_firstEstimate.store(Bound(deviceBytes / kEstimateBytesPerSecond + 60));
  m_timer = true;
  m_timeText.clear();
  m_countdown = 0;
  const uint64_t now = Now();
  m_effectiveStart.store(now);
  m_percent.store(0);
  m_pauseStart.store(0);
  m_frame = 0;
  m_stoppedByUser.store(false);
  m_deviceLost.store(false);
  m_itemsLocked.store(false);
  m_remaining.store(0);
  m_lastProgress.store(now);
  m_stopped = false;
}

int ProgressStripModel::Update(uint64_t done, uint64_t total) {
  // Also guards the arithmetic below: done is a divisor, and total - done would wrap if done were
  // larger.
  if (done == 0 || done > total || total == 0) return -1;
  const uint64_t now = Now();
  m_lastProgress.store(now);
  const int percent = static_cast<int>(static_cast<u128>(done) * 100 / total);
  int current = m_percent.load();
  // Raises the percent but never lowers it: a report of 37 after 40 leaves 40. A failed exchange
  // reloads current, so the comparison is made again with the newer value.
  while (percent > current && !m_percent.compare_exchange_weak(current, percent)) {
  }
  if (percent > 95) m_itemsLocked.store(true);
  uint64_t start = m_effectiveStart.load();
  // A start that is unset or later than now would make the unsigned difference below wrap.
  if (start == 0 || start > now) {
    m_effectiveStart.store(now);
    start = now;
  }
  const uint64_t elapsed = now - start;
  // Time left at the average speed so far: 25 of 100 done after 10000 ms gives 75 * 10000 / 25 /
  // 1000 = 30 seconds. The product is formed in 128 bits so that large byte counts do not
  // overflow.
  const int64_t linear = Bound(static_cast<u128>(total - done) * elapsed / done / 1000);
  // Less than a second left keeps the previous estimate, because Tick reads 0 as no estimate.
  if (linear <= 0) return 0;
  if (m_mode.load() != 0) {
    // The whole scan's time projected from the elapsed seconds; it is 0 during the first second,
    // and the estimate then stays as it was.
    const u128 t = static_cast<u128>(elapsed / 1000) * total / done;
    if (t != 0) {
      const int64_t first = m_firstEstimate.load();
      const long double part =
          static_cast<long double>(static_cast<u128>(elapsed / 1000) * static_cast<u128>(first)) /
          static_cast<long double>(t);
      // Takes 60 % of what is left of the first estimate. With first 160 and a quarter done after
      // 80 seconds, t is 320, part is 40 and the rest is 72; apart from rounding, the measured
      // speed cancels out.
      long double rest = (static_cast<long double>(first) - part) * 0.6L;
      if (rest < 0) rest = 0;
      m_remaining.store(static_cast<int64_t>(rest));
    }
  } else {
    m_remaining.store(linear);
  }
  return 0;
}

void ProgressStripModel::Tick(bool scanning, bool paused) {
  if (++m_frame == 12) m_frame = 0;
  const int64_t s = m_remaining.load();
  if (!scanning || paused || s == 0) return;
  const int64_t hours = s / 3600, minutes = (s / 60) % 60;
  int64_t seconds = s % 60;
  const uint64_t now = Now();
  if (now - m_lastProgress.load() >= 1000) {
    m_lastProgress.store(now);
    // Refilled before the decrement, so the counter runs from 59 down to 0 and then starts at 59
    // again.
    if (m_countdown <= 0) m_countdown = 60;
    --m_countdown;
    seconds = m_countdown;
  }
  char text[64];
  std::snprintf(text, sizeof(text), "   %02lld:%02lld:%02lld", static_cast<long long>(hours),
                static_cast<long long>(minutes), static_cast<long long>(seconds));
  m_timeText = text;
}

void ProgressStripModel::OnPause() { m_pauseStart.store(Now()); }

void ProgressStripModel::OnResume() {
  const uint64_t now = Now();
  // Taking the tick out and leaving 0 ends the pause, so a second resume adds nothing. A pause
  // from 5000 to 8000 moves the start on by 3000.
  const uint64_t began = m_pauseStart.exchange(0);
  const uint64_t paused = began != 0 && now > began ? now - began : 0;
  m_effectiveStart.fetch_add(paused);
}

void ProgressStripModel::OnStop(bool byUser) {
  if (byUser) m_stoppedByUser.store(true);
  m_pauseStart.store(0);
  m_stopped = true;
}

void ProgressStripModel::OnDeviceLost() {
  m_deviceLost.store(true);
  OnStop(false);
}

void ProgressStripModel::OnEnded() {
  m_timer = false;
  m_pauseStart.store(0);
}

int ProgressStripModel::CheckFind(const std::string& text, bool scanning, bool paused) const {
  if (scanning && !paused) return 0;
  size_t chars = 0;
  // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so a two-byte letter counts
  // once towards the limit.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  if (chars == 0 || chars > kSearchTextLimit) return -1;
  return 1;
}

StripItems ProgressStripModel::Items(bool scanning) const {
  StripItems items;
  // A stop shows the find item at once, even while the caller still reports a running scan.
  if (!scanning || m_stopped) {
    items.findShown = true;
    items.findEnabled = true;
    return items;
  }
  const bool paused = m_pauseStart.load() != 0;
  const bool locked = m_itemsLocked.load();
  items.stopShown = true;
  items.stopEnabled = !locked;
  items.pauseShown = !paused;
  items.pauseEnabled = !locked;
  items.continueShown = paused;
  items.findEnabled = paused;
  return items;
}

const char* ProgressStripModel::StatusKey(bool scanning) const {
  if (m_mode.load() == 4) return "ImportOk";
  if (scanning) return UserPaused() ? "Pause" : "Searching";
  return m_stoppedByUser.load() || m_deviceLost.load() ? "ScanStopped" : "ScanCompleted";
}

int ProgressStripModel::BarFill(int width) const {
  if (width <= 0) return 0;
  return static_cast<int>(static_cast<int64_t>(width) * m_percent.load() / 100);
}

std::string ProgressStripModel::FoundText(const std::string& format, uint32_t count,
                                          uint64_t bytes) {
  // Strictly above 10 GB: exactly 10737418240 bytes still shows as 10240.00 MB.
  const bool gb = bytes > 10737418240ULL;
  const double divisor = gb ? 1073741824.0 : 1048576.0;
  const double value = static_cast<float>(static_cast<double>(bytes) / divisor);
  const char* unit = gb ? "GB" : "MB";
  if (FormatMatches(format, "dfs")) return FormatWith(format, count, value, unit);
  return FormatWith(std::string("%u files (%.2f %s)"), count, value, unit);
}

std::string ProgressStripModel::RunningFoundText(const std::string& format, uint64_t count) {
  // Without a "(" the whole format is kept. Conversions after the bracket are cut off before the
  // check, so they cannot fail it.
  std::string head = format.substr(0, format.find('('));
  if (FormatMatches(head, "d"))
    return FormatWith(head, static_cast<int>(count > INT32_MAX ? INT32_MAX : count));
  if (FormatMatches(head, "")) return head;
  return std::to_string(count);
}

std::string ProgressStripModel::DroppedText(const std::string& format, uint64_t entries,
                                            uint64_t partitions) {
  // Passed as texts, so the format needs only "%s" and 64-bit counts stay whole; the fallback
  // reads like "12 / 3".
  const std::string e = std::to_string(entries), p = std::to_string(partitions);
  if (FormatMatches(format, "ss")) return FormatWith(format, e.c_str(), p.c_str());
  return e + " / " + p;
}

// ---- the sink ------------------------------------------------------------------------------

CStripProgress::CStripProgress(IStripHost* host, ProgressStripModel::Clock clock)
    : m_host(host), m_model(std::move(clock)) {}

int CStripProgress::OnProgress(const CScanProgress* pRecord) {
  if (pRecord == nullptr || pRecord->u64Total == 0) return -1;
  if (pRecord->nStage == kScanStageWalkOver) {
    if (m_host)
      m_host->PostToParent(WM_SCAN_FINISHED, 1, static_cast<uint32_t>(pRecord->u64Total));
    // Brings the percent to 100, which also locks pause and stop; the time left is 0 here, so the
    // stored estimate stays.
    m_model.Update(100, 100);
  } else if (pRecord->nStage != kScanStageEnded) {
    m_model.Update(pRecord->u64Done, pRecord->u64Total);
  }
  return CHeadlessProgress::OnProgress(pRecord);
}

int CStripProgress::WaitIfPaused() {
  // The exchange comes last so that the flag is set only in a user's pause, and one pause notifies
  // the browser once.
  if (GetState() == kPaused && m_userPaused.load() && !m_browserTold.exchange(true)) {
    m_browserNotices.fetch_add(1);
    if (m_host) m_host->BrowserSetScanning(false);
  }
  return CHeadlessProgress::WaitIfPaused();
}

void CStripProgress::OnScanStarting() {
  CHeadlessProgress::OnScanStarting();
  m_scanningShown.store(true);
}

void CStripProgress::OnScanEnded(uint32_t rc, bool cancelled) {
  CHeadlessProgress::OnScanEnded(rc, cancelled);
  // A cancelled scan counts no totals, so nobody else tells the window it ended.
  if (cancelled && m_host) m_host->PostScanStateChanged();
}

int CStripProgress::PostScanStateChanged() {
  CHeadlessProgress::PostScanStateChanged();
  if (m_host) m_host->PostScanStateChanged();
  return 1;
}

void CStripProgress::PrepareScan(uint64_t deviceBytes, uint32_t mode) {
  m_userPaused.store(false);
  m_browserTold.store(false);
  m_model.StartScan(deviceBytes, mode);
  // Set before the worker reports its start, so Tick and UserStop already treat the scan as
  // running.
  m_scanningShown.store(true);
  if (m_host) m_host->BrowserSetScanning(true);
}

void CStripProgress::UserPause() {
  if (GetState() != kScanning) return;
  // Set before Pause, because the worker may reach WaitIfPaused as soon as the state changes and
  // must find the flag to notify the browser.
  m_userPaused.store(true);
  m_model.OnPause();
  CHeadlessProgress::Pause();
  if (GetState() != kPaused) {  // the scan ended meanwhile
    m_userPaused.store(false);
    m_model.OnResume();
  }
  if (m_host) m_host->Invalidate();
}

int CStripProgress::UserResume() {
  if (GetState() != kPaused) return -1;
  // Moves the start on before the worker runs again, so its next report does not count the pause
  // as scanning time.
  m_model.OnResume();
  // The browser stops reading result nodes before the worker moves again.
  if (m_userPaused.exchange(false) && m_host) m_host->BrowserSetScanning(true);
  m_browserTold.store(false);
  CHeadlessProgress::Resume();
  if (m_host) {
    m_host->PostToParent(WM_FILESEL_SELCHANGED, 0, 0);
    m_host->Invalidate();
  }
  return 0;
}

int CStripProgress::UserStop(bool ask) {
  if (m_scanningShown.load() && GetState() != kIdle && ask && m_host) {
    if (m_host->AskStop() != 1) return -1;
    // The scan may have ended while the question showed: a finished scan is not stopped.
    if (!m_scanningShown.load() || GetState() == kIdle) return -1;
  }
  // ask doubles as the "by user" mark: a stop without the question does not set StoppedByUser.
  m_model.OnStop(ask);
  m_userPaused.store(false);
  CHeadlessProgress::Stop();
  if (m_host) m_host->Invalidate();
  return 0;
}

void CStripProgress::StopForDeviceLoss() {
  m_model.OnDeviceLost();
  m_userPaused.store(false);
  CHeadlessProgress::Stop();
  if (m_host) m_host->Invalidate();
}

bool CStripProgress::HandleScanStateChanged() {
  // A second end message finds both flags cleared and is ignored, so the parent is told once. Mode
  // 4, a loaded result, passes even though neither flag is set.
  if (!m_scanningShown.load() && !m_model.TimerRunning() && m_model.Mode() != 4) return false;
  m_scanningShown.store(false);
  m_model.OnEnded();
  if (m_host) {
    m_host->BrowserSetScanning(false);
    m_host->PostToParent(WM_SCAN_FINISHED, 0, 0);
    m_host->PostToParent(WM_SCAN_STATE_CHANGED, 0, 0);
    m_host->Invalidate();
  }
  return true;
}

}  // namespace nvk::app
