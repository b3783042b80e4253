#include "storage/CacheDevice.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/DiskAccess.h"
#include "platform/Ini.h"
#include "platform/Log.h"
#include "platform/ProgramDir.h"
#include "storage/AllocMemory.h"

namespace {
// A block larger than this is refused rather than allocated eleven times over.
constexpr uint64_t kMaxBlockBytes = 256ull << 20;
// Memory the blocks read ahead may fill. The searchers then read a block while it is still in
// the processor's cache, and the reads of the next ones land in recycled buffers that are still
// there too; ten 4 MiB blocks in flight push each other out of it and halve the scan's speed on
// a fast source. Small blocks still get the full queue; big ones at least two, which keeps the
// reader busy while the scan works on the current block.
constexpr uint64_t kReadAheadBytes = 8ull << 20;
constexpr uint32_t kMinReadAhead = 2;
}  // namespace

void CStorageDeviceWithCache::LargeBufferFree::operator()(uint8_t* p) const {
  nvk::platform::FreeLargeBuffer(p, bytes);
}

CStorageDeviceWithCache::CStorageDeviceWithCache(IStorageDevice* inner) : m_pInner(inner) {
  SetCacheBlockSize(1000);
}

CStorageDeviceWithCache::~CStorageDeviceWithCache() { StopCacheThread(); }

uint64_t CStorageDeviceWithCache::GetTotalSectors() {
  return m_pInner ? m_pInner->GetTotalSectors() : 0;
}

uint32_t CStorageDeviceWithCache::GetSectorSize() {
  return m_pInner ? m_pInner->GetSectorSize() : 512;
}

uint64_t CStorageDeviceWithCache::BlockCount() {
  if (m_nBlockSectors == 0) return 0;
  const uint64_t total = GetTotalSectors();
  return total / m_nBlockSectors + (total % m_nBlockSectors ? 1 : 0);
}

BOOL CStorageDeviceWithCache::IsValidBlockIndex(uint32_t index) { return index < BlockCount(); }

BOOL CStorageDeviceWithCache::SetCacheBlockSize(uint32_t sectors) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_thread.joinable()) return 0;
  if (static_cast<uint64_t>(sectors) * GetSectorSize() > kMaxBlockBytes) return 0;
  m_nBlockSectors = sectors;
  const uint64_t blockBytes = std::max<uint64_t>(1, static_cast<uint64_t>(sectors) * GetSectorSize());
  m_nReadAhead = static_cast<uint32_t>(std::clamp<uint64_t>(
      kReadAheadBytes / blockBytes, std::min(kMinReadAhead, m_nQueueLimit), m_nQueueLimit));
  m_started = false;
  m_cur.reset();
  m_free.clear();
  m_live = 0;
  return 1;
}

uint64_t CStorageDeviceWithCache::GetCacheStartPos() {
  const std::string path = GetModuleDir() + "config.ini";
  char text[128] = {};
  GetPrivateProfileStringA("main", "pos", "", text, sizeof(text), path.c_str());
  if (text[0] == '\0') return 0;
  char* end = nullptr;
  const long long pos = std::strtoll(text, &end, 10);
  return pos > 0 ? static_cast<uint64_t>(pos) : 0;
}

std::unique_ptr<CStorageDeviceWithCache::Block> CStorageDeviceWithCache::TakeBuffer() {
  if (!m_free.empty()) {
    auto b = std::move(m_free.back());
    m_free.pop_back();
    return b;
  }
  auto b = std::make_unique<Block>();
  const size_t bytes = static_cast<size_t>(m_nBlockSectors) * GetSectorSize();
  auto* p = static_cast<uint8_t*>(nvk::platform::AllocateLargeBuffer(bytes));
  if (!p) throw AllocFailedException(bytes);
  b->data = std::unique_ptr<uint8_t, LargeBufferFree>(p, LargeBufferFree{bytes});
  ++m_live;
  m_maxLive = std::max(m_maxLive, m_live);
  return b;
}

void CStorageDeviceWithCache::Recycle(std::unique_ptr<Block> block) {
  if (block) m_free.push_back(std::move(block));
}

void CStorageDeviceWithCache::ReadBlock(Block& block, uint64_t index) {
  const uint32_t size = GetSectorSize();
  const uint64_t total = GetTotalSectors();
  const uint64_t first = index * m_nBlockSectors;
  const uint64_t count = first < total ? std::min<uint64_t>(m_nBlockSectors, total - first) : 0;
  block.index = index;
  block.sectors = static_cast<uint32_t>(count);
  block.zeroFilled.Clear();
  block.ok = m_pInner->ReadSectorsWithReport(block.data.get(), static_cast<int64_t>(first),
                                             static_cast<int64_t>(count), &block.zeroFilled) != 0;
  // The last block of a device is partial: its tail holds nothing of the previous block.
  std::memset(block.data.get() + count * size, 0,
              static_cast<size_t>(m_nBlockSectors - count) * size);
}

void CStorageDeviceWithCache::StartCacheThread() {
  if (!m_pInner || m_nBlockSectors == 0) return;
  const uint64_t start = GetCacheStartPos();
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_thread.joinable()) return;
  m_startBlock = start / m_nBlockSectors;
  m_nextIndex = m_startBlock;
  m_wanted = 0;
  m_inProduction = -1;
  m_started = true;
  m_producing = true;
  m_bRunning = true;
  m_thread = std::thread(&CStorageDeviceWithCache::ThreadMain, this);
}

void CStorageDeviceWithCache::ThreadMain() {
  const uint64_t blocks = BlockCount();
  std::unique_lock<std::mutex> lock(m_mutex);
  try {
    while (m_bRunning && m_nextIndex < blocks) {
      m_spaceCv.wait(lock, [&] { return !m_bRunning || m_queue.size() < m_nReadAhead; });
      if (!m_bRunning) break;
      const uint64_t index = m_nextIndex++;
      auto block = TakeBuffer();
      m_inProduction = static_cast<int64_t>(index);
      lock.unlock();
      ReadBlock(*block, index);
      lock.lock();
      m_inProduction = -1;
      if (index < m_wanted) {
        Recycle(std::move(block));  // the scan already went past it
      } else {
        m_queue[index] = std::move(block);
      }
      m_dataCv.notify_all();
    }
  } catch (...) {
    // Out of memory or a failure of the inner device ends the read-ahead; the scan then reads
    // what it still needs directly or learns that the block is not there.
    if (!lock.owns_lock()) lock.lock();
    m_inProduction = -1;
    LogError("read-ahead ended by a failure");
  }
  m_producing = false;
  m_dataCv.notify_all();
}

void CStorageDeviceWithCache::StopCacheThread() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bRunning = false;
  }
  m_spaceCv.notify_all();
  m_dataCv.notify_all();
  if (m_thread.joinable()) m_thread.join();
  std::lock_guard<std::mutex> guard(m_mutex);
  m_queue.clear();
  m_free.clear();
  m_live = m_cur ? 1 : 0;
  m_producing = false;
}

BOOL CStorageDeviceWithCache::SetCurCacheBlock(uint32_t index) {
  if (!m_pInner || !IsValidBlockIndex(index)) return 0;
  if (m_cur && m_cur->index == index) return 1;
  std::unique_lock<std::mutex> lock(m_mutex);
  m_wanted = index;
  // Blocks before the one asked for are of no more use: free their room for the read-ahead.
  for (auto it = m_queue.begin(); it != m_queue.end() && it->first < index;) {
    Recycle(std::move(it->second));
    it = m_queue.erase(it);
  }
  bool readDirectly = !m_started || index < m_startBlock;
  if (!readDirectly) {
    const bool coming = m_queue.count(index) ||
                        m_inProduction == static_cast<int64_t>(index) ||
                        (m_producing && index >= m_nextIndex);
    if (!coming) {
      if (index >= m_nextIndex) return 0;  // the read-ahead ended before this block
      readDirectly = true;                 // a block the read-ahead already passed
    } else {
      // A scan that jumps ahead moves the read-ahead with it.
      if (index > m_nextIndex && !m_queue.count(index) &&
          m_inProduction != static_cast<int64_t>(index))
        m_nextIndex = index;
      m_spaceCv.notify_all();
      m_dataCv.wait(lock, [&] { return m_queue.count(index) || !m_producing; });
      auto it = m_queue.find(index);
      if (it == m_queue.end()) return 0;
      Recycle(std::move(m_cur));
      m_cur = std::move(it->second);
      m_queue.erase(it);
      m_spaceCv.notify_all();
      return 1;
    }
  }
  Recycle(std::move(m_cur));
  auto block = TakeBuffer();
  lock.unlock();
  ReadBlock(*block, index);
  m_cur = std::move(block);
  return 1;
}

const uint8_t* CStorageDeviceWithCache::GetCurBlockData() const {
  return m_cur ? m_cur->data.get() : nullptr;
}

uint32_t CStorageDeviceWithCache::GetCurBlockSectors() const {
  return m_cur ? m_cur->sectors : 0;
}

int64_t CStorageDeviceWithCache::GetCurBlockIndex() const {
  return m_cur ? static_cast<int64_t>(m_cur->index) : -1;
}

size_t CStorageDeviceWithCache::GetLiveBlockBuffers() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_live;
}

size_t CStorageDeviceWithCache::GetMaxLiveBlockBuffers() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_maxLive;
}

BOOL CStorageDeviceWithCache::ReadSectors(void* buffer, int64_t first, int64_t count) {
  return ReadSectorsWithReport(buffer, first, count, nullptr);
}

void CStorageDeviceWithCache::GetKnownUnreadable(int64_t first, int64_t count,
                                                 CZeroFillReport* out) {
  if (!out) return;
  out->Clear();
  if (m_pInner) m_pInner->GetKnownUnreadable(first, count, out);
}

BOOL CStorageDeviceWithCache::ReadSectorsWithReport(void* buffer, int64_t first, int64_t count,
                                                    CZeroFillReport* report) {
  if (report) report->Clear();
  if (!m_pInner) return 0;
  if (!m_cur) return m_pInner->ReadSectorsWithReport(buffer, first, count, report);
  int64_t end;
  size_t bytes;
  const uint32_t size = GetSectorSize();
  if (first < 0 || __builtin_add_overflow(first, count, &end) ||
      !nvk::storage::SectorBytes(count, size, &bytes))
    return m_pInner->ReadSectorsWithReport(buffer, first, count, report);

  uint8_t* out = static_cast<uint8_t*>(buffer);
  const int64_t blockFirst = static_cast<int64_t>(m_cur->index * m_nBlockSectors);
  const int64_t blockEnd = blockFirst + m_cur->sectors;
  CZeroFillReport part;
  int64_t done = 0;
  BOOL result = 1;
  auto innerRead = [&](int64_t from, int64_t n) {
    const BOOL ok = m_pInner->ReadSectorsWithReport(out + static_cast<size_t>(from - first) * size,
                                                    from, n, report ? &part : nullptr);
    if (report)
      for (const SectorRange& r : part.Ranges()) report->Add(r.first, r.end);
    return ok;
  };
  // A request that begins before the block is served from the inner device in full, even
  // where it overlaps the block.
  if (first < blockFirst) return innerRead(first, count);
  const int64_t from = first + done;
  if (blockFirst <= first && from < blockEnd) {
    const int64_t stop = std::min(end, blockEnd);
    std::memcpy(out + static_cast<size_t>(done) * size,
                m_cur->data.get() + static_cast<size_t>(from - blockFirst) * size,
                static_cast<size_t>(stop - from) * size);
    // The block carries the result of its own read: a failed one fails the reads inside it.
    bool touched = false;
    for (const SectorRange& r : m_cur->zeroFilled.Ranges()) {
      const int64_t a = std::max(from, r.first), b = std::min(stop, r.end);
      if (a < b) {
        touched = true;
        if (report) report->Add(a, b);
      }
    }
    if (!m_cur->ok && (touched || m_cur->zeroFilled.Empty())) result = 0;
    done = stop - first;
    if (count <= done) return result;
  }
  if (!innerRead(first + done, count - done)) result = 0;
  return result;
}
