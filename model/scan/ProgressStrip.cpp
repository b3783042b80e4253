/*
 * Keeps a log of what a scan reports and lets another thread pause, resume or stop that scan. The
 * scan thread calls OnProgress, which stores the record, runs the hook and then blocks while the
 * state is paused. Resume, Stop and OnScanEnded change the state under m_lock and then signal
 * m_resumed to wake it. OnScanStarting has to come first, since Pause acts only on a running
 * state.
 */
#include "model/scan/ProgressStrip.h"

#include "model/scan/ScanOptions.h"

int CHeadlessProgress::OnProgress(const CScanProgress* pRecord) {
  if (pRecord == nullptr || pRecord->u64Total == 0) return -1;
  const Record record{pRecord->nStage, pRecord->u64Total, pRecord->u64Done};
  std::function<void(const Record&)> hook;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_records.push_back(record);
    // Only the low 16 bits are kept: a total of 65537 is stored as 1.
    if (record.stage == kScanStageWalkOver) m_announced.push_back(record.total & 0xFFFF);
    // Copied here but called after the lock is released, because a hook that calls Pause or Stop
    // takes m_lock itself.
    hook = m_hook;
  }
  if (hook) hook(record);
  return WaitIfPaused();
}

int CHeadlessProgress::WaitWhilePaused() {
  std::unique_lock<std::mutex> guard(m_lock);
  m_parked.fetch_add(1);
  m_resumed.wait(guard, [this] { return m_state.load() != kPaused; });
  m_parked.fetch_sub(1);
  return m_scanning.load();
}

void CHeadlessProgress::Pause() {
  std::lock_guard<std::mutex> guard(m_lock);
  uint32_t expected = kScanning;
  if (m_scanning.load() != 0) m_state.compare_exchange_strong(expected, kPaused);
}

void CHeadlessProgress::Resume() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    uint32_t expected = kPaused;
    m_state.compare_exchange_strong(expected, kScanning);
  }
  m_resumed.notify_all();
}

void CHeadlessProgress::Stop() {
  GetScanOptions()->bStopCarving.store(1);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_scanning.store(0);
    // Changed under m_lock, so a waiter cannot miss the wake-up between its test and its sleep.
    uint32_t expected = kPaused;
    m_state.compare_exchange_strong(expected, kScanning);
  }
  m_resumed.notify_all();
}

int CHeadlessProgress::PostScanStateChanged() {
  m_posts.fetch_add(1);
  return 1;
}

void CHeadlessProgress::OnScanStarting() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_scanning.store(1);
  m_state.store(kScanning);
}

void CHeadlessProgress::OnScanEnded(uint32_t rc, bool cancelled) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_endings.push_back(Ending{rc, cancelled});
    m_state.store(kIdle);
  }
  m_resumed.notify_all();
}

std::vector<CHeadlessProgress::Record> CHeadlessProgress::GetRecords() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_records;
}

std::vector<CHeadlessProgress::Ending> CHeadlessProgress::GetEndings() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_endings;
}

std::vector<uint64_t> CHeadlessProgress::GetAnnouncedTotals() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_announced;
}

void CHeadlessProgress::SetRecordHook(std::function<void(const Record&)> hook) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_hook = std::move(hook);
}
