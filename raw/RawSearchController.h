// The complete-scan searcher that finds files by their contents alone: every sector of every
// chunk is offered to the analysers, hits go to the carved-hit store, and ends that the header
// does not give are worked out while the hit's data is still in a ring of recent chunks.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "model/scan/SearchInterfaces.h"
#include "raw/EndSearchMemo.h"
#include "storage/StorageDevice.h"

class CRawFileInfo;
class IRawFileAnalyser;

// The last chunks of the device in memory, numbered in device sectors. One spare slot beyond
// the held chunks receives the next chunk, so the carver tests a chunk in place while the
// oldest held chunk is still readable; CommitChunk makes the spare slot part of the ring.
class CBufferStorageDevice : public IStorageDevice {
 public:
  CBufferStorageDevice() = default;
  ~CBufferStorageDevice() override;

  // Outside the ring, or partly outside, the whole request goes to the underlying device; no
  // sectors or a negative first sector fail at once.
  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override;
  uint64_t GetTotalSectors() override;
  // 512 when the stored size is below 1.
  uint32_t GetSectorSize() override { return m_nSectorSize < 1 ? 512 : m_nSectorSize; }
  BOOL Open() override { return 1; }
  // Frees the ring; every read fails until the next Init.
  BOOL Close() override;

  // False (and every read failing) for a zero sector size, chunk size or count.
  bool Init(IStorageDevice* device, uint64_t firstSector, uint32_t sectorSize, uint32_t chunkSectors,
            uint32_t chunkCount);
  // The slot the next chunk goes to (chunk sectors x sector size bytes); null before Init.
  uint8_t* GetSpareSlot();
  // The spare slot becomes the newest chunk; once the ring is full the oldest one leaves.
  void CommitChunk();
  // Copies a whole chunk into the spare slot and commits it.
  void Append(const uint8_t* chunk);
  bool IsFull() const;
  // The held sectors [first, first + count) in place, when they lie contiguous in the ring;
  // otherwise null. Valid until the next chunk is committed.
  const uint8_t* PeekSectors(uint64_t first, uint64_t count) const;
  uint64_t GetFirstSector() const { return firstHeld; }
  uint64_t GetHeldSectors() const { return held; }

 private:
  uint32_t ringSectorsTotal() const { return capacity + chunkSectors; }

  // No member initialiser: the enclosing class must see the deleter as default-constructible.
  struct RingFree {
    size_t bytes;
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, RingFree> ring;
  uint64_t firstHeld = 0;
  uint64_t held = 0;
  // Ring position, in sectors, of the oldest held sector.
  uint64_t oldestPos = 0;
  uint32_t chunkSectors = 0;
  uint32_t chunkCount = 0;
  uint32_t capacity = 0;
  bool initialised = false;
  IStorageDevice* underlying = nullptr;
};

namespace nvk::raw {

// How AnalyzeSectors asks the analysers. kDispatch (the default) asks, per sector, only the
// analysers that declared the sector's first byte, each class once, each with a clean record;
// kReference walks the whole list in order and lets a refusal's writes reach the next analyser.
// Both find the same hits while analysers leave refused records untouched.
enum class CarvingLoop { kDispatch, kReference };
void SetCarvingLoop(CarvingLoop loop);
CarvingLoop GetCarvingLoop();

// What the carvers of the process have done; the clock is read once per chunk.
struct CarvingStats {
  uint64_t chunks = 0;
  uint64_t sectors = 0;
  uint64_t hits = 0;
  uint64_t unreadableChunks = 0;
  uint64_t endsFound = 0;       // FindEnd calls made while the data was in the ring
  uint64_t nanoseconds = 0;     // inside AnalyzeSectors, the chunk's read by the device excluded
  uint64_t endNanoseconds = 0;  // of those, in the FindEnd calls made while the data was in the ring
};
CarvingStats GetCarvingStats();
void ResetCarvingStats();

}  // namespace nvk::raw

class CRAWSearchController : public ICompleteFileSystemSearchController {
 public:
  // Chunks held behind the one being tested: a hit's end search runs when its chunk is the
  // oldest, over the held chunks in memory, and reads on from the device past them. Four
  // (16 MiB at the scan's 4 MiB reads) hold the ends of nearly all files; every held byte is
  // memory the scan touches, and fresh memory costs more than the carving of a small disk.
  static constexpr uint32_t kRingChunks = 4;

  CRAWSearchController() = default;
  CRAWSearchController(const CRAWSearchController&) = delete;
  CRAWSearchController& operator=(const CRAWSearchController&) = delete;
  ~CRAWSearchController() override;

  void SetTreeBuilder(IDirecotryTreeBuilder* pBuilder) override { treeBuilder = pBuilder; }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>*) override {}
  void SetStorageDevice(IStorageDevice* pDevice) override { device = pDevice; }
  void SetSectorsPerRead(uint32_t nSectors) override { sectorsPerRead = nSectors; }
  void BeginSearch() override;
  void EndSearch() override;
  uint32_t AnalyzeSectors(uint64_t u64FirstSector, uint64_t u64SectorCount) override;
  void SetRawResultStore(CRawResultStore* pStore) override { store = pStore; }
  void BuildTree(const std::vector<CSearchedPartitionInfo*>&) override {}
  BOOL OwnsNode(CFileNode*, CSearchedPartitionInfo*) override { return 1; }
  BOOL LoadFileProperties(CFileNode*, CSearchedPartitionInfo*) override { return 1; }
  void SaveState(IRSData*) override {}
  void LoadState(IRSData*) override {}
  uint32_t GetKind() override { return kSearcherRAW; }

  // For tests: the ring and the hits still waiting for their end.
  CBufferStorageDevice& GetRing() { return ring; }
  const std::deque<CRawFileInfo*>& GetPending() const { return pending; }

 private:
  // The block the read-ahead cache lends when it is this chunk, else null.
  const uint8_t* CachedChunk(uint64_t first, uint64_t count) const;
  // Reads the chunk through the device into the spare slot. False when it could not be read.
  bool FillChunk(uint8_t* slot, uint64_t first, uint64_t count);
  void TestSectorsReference(const uint8_t* chunk, uint64_t first, uint64_t count, bool* stopped);
  void TestSectorsDispatch(const uint8_t* chunk, uint64_t first, uint64_t count, bool* stopped);
  // W words of candidates a sector (0: dispatchWords, however many).
  template <uint32_t W>
  void TestSectorsDispatchWords(const uint8_t* chunk, uint64_t first, uint64_t count, bool* stopped);
  void Record(CRawFileInfo* hit, IRawFileAnalyser* analyser, uint64_t sector);
  void FinishOldestPending(uint64_t count);
  void BuildDispatch();

  IStorageDevice* device = nullptr;
  uint32_t sectorsPerRead = 0;
  uint32_t sectorSize = 512;
  CRawResultStore* store = nullptr;
  CBufferStorageDevice ring;
  // In sector order; a deque, so that a hit costs no allocation of its own here.
  std::deque<CRawFileInfo*> pending;
  IDirecotryTreeBuilder* treeBuilder = nullptr;
  bool begun = false;
  // The first instance of each class, in list order; bit k of a mask is dispatchList[k].
  std::vector<IRawFileAnalyser*> dispatchList;
  // One table per key offset: for each byte value there, the analysers keyed on that offset that
  // accept it (dispatchWords words a byte). A sector's candidates are the union over the tables.
  std::vector<uint32_t> keyOffsets;
  std::vector<uint64_t> keyMasks;
  uint32_t dispatchWords = 0;
  std::vector<IRawFileAnalyser*> referenceList;
  // What this scan's end-marker searches have read, so that none reads a stretch twice.
  nvk::raw::EndMarkerMemo endMemo;
  std::unique_ptr<CRawFileInfo> current;
  // An analyser has seen current since it was made or reset, and may have written into it.
  bool currentUsed = false;
};

ICompleteFileSystemSearchController* CreateRAWSearchController();
