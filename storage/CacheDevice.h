// Reads a device ahead, block by block, on a thread of its own while the complete scan analyses
// the current block.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/StorageDevice.h"

class CStorageDeviceWithCache : public IStorageDevice {
 public:
  // inner is not owned. Block size 1000 sectors until SetCacheBlockSize.
  explicit CStorageDeviceWithCache(IStorageDevice* inner);
  // Stops and joins the read-ahead thread when the owner did not.
  ~CStorageDeviceWithCache() override;

  // Sectors per block; refused (false) while the read-ahead runs or when a block would not fit
  // in memory. Drops the current block.
  BOOL SetCacheBlockSize(uint32_t sectors);
  // Starts reading ahead from the block that holds GetCacheStartPos().
  void StartCacheThread();
  // Ends the read-ahead and frees every queued block; the current block stays readable.
  void StopCacheThread();
  // Makes block index current: sectors index x block size up to the block size further,
  // clipped at the device's end. Waits for the read-ahead when the block is coming, until it
  // has begun reading it (reads inside the block then wait for the sectors they need); reads the
  // block directly when it lies before the read-ahead start, when the scan went back to a
  // block the read-ahead already passed, or when no read-ahead was started. False for an
  // invalid index, and at once when the read-ahead ended before reaching the block.
  BOOL SetCurCacheBlock(uint32_t index);

  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override;
  BOOL ReadSectorsWithReport(void* buffer, int64_t first, int64_t count,
                             CZeroFillReport* report) override;
  void GetKnownUnreadable(int64_t first, int64_t count, CZeroFillReport* out) override;
  uint64_t GetTotalSectors() override;
  uint32_t GetSectorSize() override;
  BOOL Open() override { return m_pInner != nullptr; }
  BOOL Close() override { return m_pInner != nullptr; }

  BOOL IsValidBlockIndex(uint32_t index);
  // The read-ahead start: [main] pos of config.ini in the program folder, 0 when absent.
  uint64_t GetCacheStartPos();

  // Read-only access to the current block, valid until the next SetCurCacheBlock, so that
  // whole-block consumers need no copy. Null when no block is current. Waits until the block
  // has been read whole.
  const uint8_t* GetCurBlockData() const;
  uint32_t GetCurBlockSectors() const;  // sectors of the current block that exist
  int64_t GetCurBlockIndex() const;     // -1 when none
  // The current block's data when the block begins at sector first and holds at least count
  // sectors, so that whoever is given that chunk reads it where the cache holds it instead of
  // copying it; null otherwise. Waits as GetCurBlockData does.
  const uint8_t* LendChunk(uint64_t first, uint64_t count) const;

  // Block buffers alive (queued, being read, current or kept for reuse) and the most ever
  // alive at once; they never pass GetBlockBufferBound().
  size_t GetLiveBlockBuffers() const;
  size_t GetMaxLiveBlockBuffers() const;
  size_t GetBlockBufferBound() const { return m_nQueueLimit + 2; }

 private:
  struct LargeBufferFree {
    size_t bytes;
    void operator()(uint8_t* p) const;
  };
  // A block is written by one thread at a time: the read-ahead while it reads it (the scan may
  // already hold it as its current block and copy the sectors that are there), then, once
  // `complete`, only the scan. `ready` and `complete` publish the data and the results.
  struct Block {
    std::unique_ptr<uint8_t, LargeBufferFree> data{nullptr, LargeBufferFree{0}};
    uint64_t index = 0;
    uint32_t sectors = 0;  // sectors that exist; the rest of the buffer is zeros
    std::atomic<uint32_t> ready{0};     // sectors read so far, from the block's start
    std::atomic<bool> complete{false};  // ok and zeroFilled are final
    bool ok = false;
    bool abandoned = false;    // the read-ahead gave up on it; the scan reads it itself
    CZeroFillReport zeroFilled;
  };
  std::unique_ptr<Block> TakeBuffer();  // under m_mutex
  void Recycle(std::unique_ptr<Block> block);  // under m_mutex
  void PrepareBlock(Block& block, uint64_t index) const;
  // Reads the block in pieces, publishing each as it arrives, then its results.
  void ReadBlock(Block& block) const;
  // Under lock: makes block index current, read by this thread.
  BOOL ReadCurrentDirectly(std::unique_lock<std::mutex>& lock, uint64_t index);
  // Under m_mutex: drops the current block; one the read-ahead is still reading goes back to it.
  void ReleaseCurrent();
  // Waits until the current block is read whole; one the read-ahead gave up on is read here.
  void CompleteCurrent() const;
  // Waits until pred holds under lock: spins briefly for news from the read-ahead first.
  template <class Pred>
  void WaitForNews(std::unique_lock<std::mutex>& lock, Pred pred) const;
  void Publish() const;
  void ThreadMain();
  uint64_t BlockCount();

  IStorageDevice* m_pInner;
  uint32_t m_nBlockSectors = 0;
  uint32_t m_nSectorBytes = 512;
  uint32_t m_nPieceSectors = 1;  // the read-ahead's unit of reading and of publishing
  uint32_t m_nQueueLimit = 10;
  uint32_t m_nReadAhead = 10;  // blocks queued at most for this block size, up to the limit
  std::unique_ptr<Block> m_cur;

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_dataCv;  // a block or a piece arrived, or production ended
  std::condition_variable m_spaceCv;         // room in the queue, a jump, or a stop
  mutable std::atomic<uint64_t> m_news{0};   // counts the read-ahead's publications
  mutable std::atomic<int> m_sleepers{0};    // threads asleep on m_dataCv
  std::map<uint64_t, std::unique_ptr<Block>> m_queue;
  std::vector<std::unique_ptr<Block>> m_free;
  std::unique_ptr<Block> m_inProduction;  // the block being read, unless the scan took it
  std::thread m_thread;
  std::atomic<bool> m_bRunning{false};
  bool m_producing = false;      // the thread may still produce blocks
  bool m_started = false;        // a read-ahead ran since the block size was set
  uint64_t m_startBlock = 0;
  uint64_t m_nextIndex = 0;      // next block the thread reads
  int64_t m_productionIndex = -1;  // block the thread is reading now
  uint64_t m_wanted = 0;         // blocks below this are of no more use to the scan
  size_t m_live = 0;
  size_t m_maxLive = 0;
};

// The chunk [first, first + count) where the read-ahead cache holds it, when device is that cache
// and its current block begins with the chunk (LendChunk); null for any other device or block.
const uint8_t* LentChunk(IStorageDevice* device, uint64_t first, uint64_t count);
