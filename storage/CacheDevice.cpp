#include "storage/CacheDevice.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/DiskAccess.h"
#include "platform/Ini.h"
#include "platform/Log.h"
#include "platform/ProgramDir.h"
#include "storage/AllocMemory.h"
#include "platform/ThreadStart.h"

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
// The read-ahead reads and publishes a block in pieces of this size, so that a scan may take a
// block that is still being read and copy what has arrived. Smaller pieces let a copying scan
// follow the read closer, but every piece costs a read and a publication, and on a busy machine
// the scan's waits then cost more than the copies gain: the scan's 4 MiB blocks are one piece.
constexpr uint64_t kPieceBytes = 4ull << 20;
// How long a waiting scan watches for the read-ahead before it sleeps. Sleeping costs a wake-up,
// slow to come and, on a virtual machine, a costly system call for the read-ahead; spinning
// longer takes a processor the read-ahead may need on a busy machine.
constexpr auto kSpinTime = std::chrono::microseconds(50);

// Block buffers outlive the cache that used them, because every scan makes its own cache and a
// fresh buffer costs a page fault per page when it is first written (many more when no huge page
// is free): on a fast source that is a good part of the time a whole scan takes. The pool keeps
// what a scan's read-ahead needs, and frees the rest.
constexpr size_t kPoolBytes = 48u << 20;

class BufferPool {
 public:
  void* Take(size_t bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The buffer given back last is the likeliest to be still in the processor's cache.
    for (auto it = m_free.rbegin(); it != m_free.rend(); ++it) {
      if (it->second == bytes) {
        void* p = it->first;
        m_free.erase(std::next(it).base());
        m_held -= bytes;
        return p;
      }
    }
    return nullptr;
  }
  void Give(void* p, size_t bytes) {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      if (m_held + bytes <= kPoolBytes) {
        m_free.emplace_back(p, bytes);
        m_held += bytes;
        return;
      }
    }
    nvk::platform::FreeLargeBuffer(p, bytes);
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<void*, size_t>> m_free;
  size_t m_held = 0;
};

// Never destroyed: a cache may go away during the program's own exit.
BufferPool& Pool() {
  static BufferPool* pool = new BufferPool;
  return *pool;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

void CStorageDeviceWithCache::LargeBufferFree::operator()(uint8_t* p) const {
  if (p) Pool().Give(p, bytes);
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
  const uint32_t sectorBytes = GetSectorSize();
  if (static_cast<uint64_t>(sectors) * sectorBytes > kMaxBlockBytes) return 0;
  m_nBlockSectors = sectors;
  m_nSectorBytes = sectorBytes;
  const uint64_t blockBytes = std::max<uint64_t>(1, static_cast<uint64_t>(sectors) * sectorBytes);
  m_nReadAhead = static_cast<uint32_t>(std::clamp<uint64_t>(
      kReadAheadBytes / blockBytes, std::min(kMinReadAhead, m_nQueueLimit), m_nQueueLimit));
  m_nPieceSectors = static_cast<uint32_t>(
      std::max<uint64_t>(1, kPieceBytes / std::max<uint32_t>(1, sectorBytes)));
  m_started = false;
  m_cur.reset();
  m_inProduction.reset();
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
  const size_t bytes = static_cast<size_t>(m_nBlockSectors) * m_nSectorBytes;
  void* pooled = Pool().Take(bytes);
  auto* p = static_cast<uint8_t*>(pooled ? pooled : nvk::platform::AllocateLargeBuffer(bytes));
  if (!p) throw AllocFailedException(bytes);
  b->data = std::unique_ptr<uint8_t, LargeBufferFree>(p, LargeBufferFree{bytes});
  ++m_live;
  m_maxLive = std::max(m_maxLive, m_live);
  return b;
}

void CStorageDeviceWithCache::Recycle(std::unique_ptr<Block> block) {
  if (block) m_free.push_back(std::move(block));
}

void CStorageDeviceWithCache::Publish() const {
  m_news.fetch_add(1);
  // A sleeper counts itself under the lock before its last check, so either it sees this news
  // or it is counted here; taking the lock then orders the wake-up after its sleep began. With
  // nobody asleep, no lock and no system call.
  if (m_sleepers.load() == 0) return;
  { std::lock_guard<std::mutex> guard(m_mutex); }
  m_dataCv.notify_all();
}

template <class Pred>
void CStorageDeviceWithCache::WaitForNews(std::unique_lock<std::mutex>& lock, Pred pred) const {
  if (pred()) return;
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (bool late = false; !late;) {
    late = std::chrono::steady_clock::now() > until;
    const uint64_t seen = m_news.load();
    lock.unlock();
    for (unsigned i = 1; m_news.load(std::memory_order_acquire) == seen; ++i) {
      CpuRelax();
      if (i % 64 == 0 && std::chrono::steady_clock::now() > until) {
        late = true;
        break;
      }
    }
    lock.lock();
    if (pred()) return;
  }
  m_sleepers.fetch_add(1);
  m_dataCv.wait(lock, pred);
  m_sleepers.fetch_sub(1);
}

void CStorageDeviceWithCache::PrepareBlock(Block& block, uint64_t index) const {
  const uint64_t total = m_pInner->GetTotalSectors();
  const uint64_t first = index * m_nBlockSectors;
  block.index = index;
  block.sectors = static_cast<uint32_t>(
      first < total ? std::min<uint64_t>(m_nBlockSectors, total - first) : 0);
  block.ready.store(0, std::memory_order_relaxed);
  block.complete.store(false, std::memory_order_relaxed);
  block.ok = false;
  block.abandoned = false;
  block.zeroFilled.Clear();
}

void CStorageDeviceWithCache::ReadBlock(Block& block) const {
  const size_t size = m_nSectorBytes;
  const int64_t first = static_cast<int64_t>(block.index * m_nBlockSectors);
  CZeroFillReport part;
  bool ok = true;
  bool whole = false;
  uint32_t done = 0;
  while (done < block.sectors) {
    const uint32_t n = std::min(m_nPieceSectors, block.sectors - done);
    part.Clear();
    const bool pieceOk = m_pInner->ReadSectorsWithReport(block.data.get() + done * size,
                                                         first + done, n, &part) != 0;
    for (const SectorRange& r : part.Ranges()) block.zeroFilled.Add(r.first, r.end);
    if (!pieceOk) {
      ok = false;
      // A failure that names no sectors (a drive that stays not ready) fails the block as a
      // whole, as a single read of it would have: every read inside it fails.
      whole = whole || part.Empty();
    }
    done += n;
    block.ready.store(done);
    if (whole) break;
    if (done < block.sectors) Publish();
  }
  block.ok = ok;
  if (whole) block.zeroFilled.Clear();
  // Sectors past the device's end, and those left unread after a failure of the whole block,
  // are zeros, never bytes of an earlier block.
  std::memset(block.data.get() + static_cast<size_t>(done) * size, 0,
              static_cast<size_t>(m_nBlockSectors - done) * size);
  block.complete.store(true);
  Publish();
}

void CStorageDeviceWithCache::StartCacheThread() {
  if (!m_pInner || m_nBlockSectors == 0) return;
  const uint64_t start = GetCacheStartPos();
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_thread.joinable()) return;
  m_startBlock = start / m_nBlockSectors;
  m_nextIndex = m_startBlock;
  m_wanted = 0;
  m_productionIndex = -1;
  m_started = true;
  m_producing = true;
  m_bRunning = true;
  m_thread = nvk::platform::StartThread(&CStorageDeviceWithCache::ThreadMain, this);
}

void CStorageDeviceWithCache::ThreadMain() {
  const uint64_t blocks = BlockCount();
  std::unique_lock<std::mutex> lock(m_mutex);
  Block* producing = nullptr;
  try {
    while (m_bRunning && m_nextIndex < blocks) {
      m_spaceCv.wait(lock, [&] { return !m_bRunning || m_queue.size() < m_nReadAhead; });
      if (!m_bRunning) break;
      const uint64_t index = m_nextIndex++;
      m_inProduction = TakeBuffer();
      producing = m_inProduction.get();
      PrepareBlock(*producing, index);
      m_productionIndex = static_cast<int64_t>(index);
      m_news.fetch_add(1);
      lock.unlock();
      m_dataCv.notify_all();  // a scan waiting for this block may take it now
      ReadBlock(*producing);
      producing = nullptr;
      lock.lock();
      m_productionIndex = -1;
      if (m_inProduction) {  // the scan did not take it while it was being read
        if (index < m_wanted) {
          Recycle(std::move(m_inProduction));  // the scan already went past it
        } else {
          m_queue[index] = std::move(m_inProduction);
        }
      }
      m_news.fetch_add(1);
      m_dataCv.notify_all();
    }
  } catch (const AllocFailedException&) {
    // Out of memory is not a failure to count here: it goes on to the crash handler.
    throw;
  } catch (...) {
    // A failure of the inner device ends the read-ahead; the scan then reads
    // what it still needs directly or learns that the block is not there.
    if (!lock.owns_lock()) lock.lock();
    if (producing && m_inProduction.get() != producing) {
      // The scan holds the half-read block as its current one: it reads the block itself.
      producing->abandoned = true;
      producing->complete.store(true);
    }
    Recycle(std::move(m_inProduction));
    m_productionIndex = -1;
    LogError("read-ahead ended by a failure");
  }
  m_producing = false;
  m_news.fetch_add(1);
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
  m_inProduction.reset();
  m_live = m_cur ? 1 : 0;
  m_producing = false;
}

void CStorageDeviceWithCache::ReleaseCurrent() {
  if (!m_cur) return;
  if (!m_cur->complete.load(std::memory_order_acquire)) {
    m_inProduction = std::move(m_cur);  // the read-ahead queues it when it has read it
  } else {
    Recycle(std::move(m_cur));
  }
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
  const auto inProduction = [&] {
    return m_productionIndex == static_cast<int64_t>(index) && m_inProduction;
  };
  bool readDirectly = !m_started || index < m_startBlock;
  if (!readDirectly) {
    const bool coming = m_queue.count(index) || inProduction() ||
                        (m_producing && index >= m_nextIndex);
    if (!coming) {
      if (index >= m_nextIndex) return 0;  // the read-ahead ended before this block
      readDirectly = true;                 // a block the read-ahead already passed
    } else {
      // A scan that jumps ahead moves the read-ahead with it.
      if (index > m_nextIndex && !m_queue.count(index) && !inProduction()) m_nextIndex = index;
      m_spaceCv.notify_all();
      // A block being read is taken at once: the reads inside it wait for their sectors.
      WaitForNews(lock, [&] { return m_queue.count(index) || inProduction() || !m_producing; });
      std::unique_ptr<Block> next;
      auto it = m_queue.find(index);
      if (it != m_queue.end()) {
        next = std::move(it->second);
        m_queue.erase(it);
        m_spaceCv.notify_all();
      } else if (inProduction()) {
        next = std::move(m_inProduction);
      } else {
        return 0;
      }
      ReleaseCurrent();
      m_cur = std::move(next);
      return 1;
    }
  }
  return ReadCurrentDirectly(lock, index);
}

BOOL CStorageDeviceWithCache::ReadCurrentDirectly(std::unique_lock<std::mutex>& lock,
                                                  uint64_t index) {
  ReleaseCurrent();
  auto block = TakeBuffer();
  PrepareBlock(*block, index);
  lock.unlock();
  try {
    ReadBlock(*block);
  } catch (const AllocFailedException&) {
    // Out of memory is not a failure to count here: it goes on to the crash handler.
    throw;
  } catch (...) {
    lock.lock();
    Recycle(std::move(block));
    throw;
  }
  m_cur = std::move(block);
  CompleteCurrent();
  return 1;
}

void CStorageDeviceWithCache::CompleteCurrent() const {
  Block* b = m_cur.get();
  if (!b) return;
  if (!b->complete.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    WaitForNews(lock, [&] { return b->complete.load(); });
  }
  if (b->abandoned) {
    PrepareBlock(*b, b->index);
    try {
      ReadBlock(*b);
    } catch (const AllocFailedException&) {
      // Out of memory is not a failure to count here: it goes on to the crash handler.
      throw;
    } catch (...) {
      // It stays a block that failed as a whole, zeros where it was not read.
      const size_t read = static_cast<size_t>(b->ready.load()) * m_nSectorBytes;
      std::memset(b->data.get() + read, 0,
                  static_cast<size_t>(m_nBlockSectors) * m_nSectorBytes - read);
      b->ok = false;
      b->zeroFilled.Clear();
      b->complete.store(true);
      throw;
    }
  }
}

const uint8_t* CStorageDeviceWithCache::GetCurBlockData() const {
  CompleteCurrent();
  return m_cur ? m_cur->data.get() : nullptr;
}

const uint8_t* CStorageDeviceWithCache::LendChunk(uint64_t first, uint64_t count) const {
  if (!m_cur || m_cur->index * uint64_t{m_nBlockSectors} != first || m_cur->sectors < count) return nullptr;
  return GetCurBlockData();
}

const uint8_t* LentChunk(IStorageDevice* device, uint64_t first, uint64_t count) {
  const auto* cache = dynamic_cast<const CStorageDeviceWithCache*>(device);
  return cache != nullptr ? cache->LendChunk(first, count) : nullptr;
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
  const uint32_t size = m_nSectorBytes;
  if (first < 0 || __builtin_add_overflow(first, count, &end) ||
      !nvk::storage::SectorBytes(count, size, &bytes))
    return m_pInner->ReadSectorsWithReport(buffer, first, count, report);

  uint8_t* out = static_cast<uint8_t*>(buffer);
  Block& cur = *m_cur;
  const int64_t blockFirst = static_cast<int64_t>(cur.index * m_nBlockSectors);
  const int64_t blockEnd = blockFirst + cur.sectors;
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
  auto copyOut = [&](int64_t from, int64_t to) {
    std::memcpy(out + static_cast<size_t>(from - first) * size,
                cur.data.get() + static_cast<size_t>(from - blockFirst) * size,
                static_cast<size_t>(to - from) * size);
  };
  // A request that begins before the block is served from the inner device in full, even
  // where it overlaps the block.
  if (first < blockFirst) return innerRead(first, count);
  if (first < blockEnd) {
    const int64_t stop = std::min(end, blockEnd);
    // Copy what the read-ahead has delivered while it reads the rest.
    int64_t pos = first;
    while (pos < stop && !cur.complete.load(std::memory_order_acquire)) {
      const int64_t there = blockFirst + cur.ready.load(std::memory_order_acquire);
      if (there > pos) {
        const int64_t to = std::min(stop, there);
        copyOut(pos, to);
        pos = to;
        continue;
      }
      std::unique_lock<std::mutex> lock(m_mutex);
      WaitForNews(lock, [&] {
        return blockFirst + cur.ready.load() > pos || cur.complete.load();
      });
    }
    // The block carries the result of its own read, known once it is complete.
    CompleteCurrent();
    if (pos < stop) copyOut(pos, stop);
    // A failed block fails the reads inside it that touch its zero-filled sectors, and all of
    // them when its failure named no sectors.
    bool touched = false;
    for (const SectorRange& r : cur.zeroFilled.Ranges()) {
      const int64_t a = std::max(first, r.first), b = std::min(stop, r.end);
      if (a < b) {
        touched = true;
        if (report) report->Add(a, b);
      }
    }
    if (!cur.ok && (touched || cur.zeroFilled.Empty())) result = 0;
    done = stop - first;
    if (count <= done) return result;
  }
  if (!innerRead(first + done, count - done)) result = 0;
  return result;
}
