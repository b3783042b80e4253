#include "raw/RawSearchController.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <new>
#include <typeindex>
#include <typeinfo>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "model/scan/RawFileInfo.h"
#include "model/scan/RawResultStore.h"
#include "model/scan/ScanOptions.h"
#include "platform/DiskAccess.h"
#include "platform/Log.h"
#include "raw/RawAnalyser.h"
#include "storage/AllocMemory.h"
#include "storage/CacheDevice.h"

// ---- The ring ----

void CBufferStorageDevice::RingFree::operator()(uint8_t* p) const { nvk::platform::FreeLargeBuffer(p, bytes); }

CBufferStorageDevice::~CBufferStorageDevice() { Close(); }

BOOL CBufferStorageDevice::Close() {
  ring.reset();
  initialised = false;
  held = 0;
  oldestPos = 0;
  return 1;
}

bool CBufferStorageDevice::Init(IStorageDevice* device, uint64_t firstSector, uint32_t sectorSize,
                                uint32_t nChunkSectors, uint32_t nChunkCount) {
  Close();
  underlying = device;
  m_nSectorSize = sectorSize;
  firstHeld = firstSector;
  chunkSectors = nChunkSectors;
  chunkCount = nChunkCount;
  const uint64_t cap = static_cast<uint64_t>(nChunkSectors) * nChunkCount;
  if (sectorSize == 0 || nChunkSectors == 0 || nChunkCount == 0 || cap + nChunkSectors > UINT32_MAX) {
    capacity = 0;
    return false;
  }
  capacity = static_cast<uint32_t>(cap);
  const size_t bytes = static_cast<size_t>(ringSectorsTotal()) * sectorSize;
  // Pages straight from the system, in huge pages where it gives them, and left as they come:
  // every slot is written whole (a chunk, or zeros where none could be read) before any of its
  // sectors is held, and a read reaches held sectors only. Clearing the ring up front cost
  // more than carving a small disk, and 4 KiB pages cost one fault each at the first write.
  auto* p = static_cast<uint8_t*>(nvk::platform::AllocateLargeBuffer(bytes));
  if (p == nullptr) throw AllocFailedException(bytes);
  ring = std::unique_ptr<uint8_t, RingFree>(p, RingFree{bytes});
  initialised = true;
  return true;
}

uint64_t CBufferStorageDevice::GetTotalSectors() {
  return underlying != nullptr ? underlying->GetTotalSectors() : 0;
}

bool CBufferStorageDevice::IsFull() const { return initialised && held == capacity; }

uint8_t* CBufferStorageDevice::GetSpareSlot() {
  if (!initialised) return nullptr;
  const uint64_t pos = (oldestPos + held) % ringSectorsTotal();
  return ring.get() + pos * m_nSectorSize;
}

const uint8_t* CBufferStorageDevice::PeekSectors(uint64_t first, uint64_t count) const {
  if (!initialised || held == 0 || count == 0) return nullptr;
  const uint64_t last = firstHeld + held - 1;
  if (first < firstHeld || first > last || count - 1 > last - first) return nullptr;
  const uint64_t total = ringSectorsTotal();
  const uint64_t pos = (oldestPos + (first - firstHeld)) % total;
  if (pos + count > total) return nullptr;
  return ring.get() + pos * m_nSectorSize;
}

void CBufferStorageDevice::CommitChunk() {
  if (!initialised) return;
  if (held == capacity) {
    oldestPos = (oldestPos + chunkSectors) % ringSectorsTotal();
    firstHeld += chunkSectors;
  } else {
    held += chunkSectors;
  }
}

void CBufferStorageDevice::Append(const uint8_t* chunk) {
  uint8_t* slot = GetSpareSlot();
  if (slot == nullptr || chunk == nullptr) return;
  std::memcpy(slot, chunk, static_cast<size_t>(chunkSectors) * m_nSectorSize);
  CommitChunk();
}

BOOL CBufferStorageDevice::ReadSectors(void* buffer, int64_t first, int64_t count) {
  if (!initialised || first < 0 || count <= 0) return 0;
  if (held != 0) {
    const uint64_t f = static_cast<uint64_t>(first);
    const uint64_t n = static_cast<uint64_t>(count);
    const uint64_t last = firstHeld + held - 1;
    if (f >= firstHeld && f <= last && n - 1 <= last - f) {
      const uint64_t total = ringSectorsTotal();
      const uint64_t pos = (oldestPos + (f - firstHeld)) % total;
      auto* out = static_cast<uint8_t*>(buffer);
      const uint64_t before = std::min(n, total - pos);
      std::memcpy(out, ring.get() + pos * m_nSectorSize, before * m_nSectorSize);
      if (before < n) std::memcpy(out + before * m_nSectorSize, ring.get(), (n - before) * m_nSectorSize);
      return 1;
    }
  }
  return underlying != nullptr ? underlying->ReadSectors(buffer, first, count) : 0;
}

// ---- Process-wide switches and counts ----

namespace {

std::atomic<nvk::raw::CarvingLoop> g_loop{nvk::raw::CarvingLoop::kDispatch};

struct AtomicStats {
  std::atomic<uint64_t> chunks{0}, sectors{0}, hits{0}, unreadable{0}, ends{0}, ns{0}, endNs{0};
};
AtomicStats& Stats() {
  static AtomicStats s;
  return s;
}

// Small enough to stay in the nearer caches between its copy and its tests.
constexpr uint64_t kTestPieceBytes = 256 * 1024;

// Key tables looked up together for a sector; the table count is padded to a multiple.
constexpr uint32_t kTablesAtOnce = 4;

// As a new record, without building one.
inline void ResetRecord(CRawFileInfo* r) {
  static const CRawFileInfo fresh;
  r->SetStart(fresh.GetStart());
  r->SetSize(fresh.GetSize());
  r->SetTypeId(fresh.GetTypeId());
  r->SetAnalyserId(fresh.GetAnalyserId());
  r->SetAnalyser(fresh.GetAnalyser());
  r->SetEndUnconfirmed(false);
  // Emptying an empty text costs less than copying it out to look at it.
  r->SetNamePrefix(std::string());
  r->SetMetadataText(std::string());
}

constexpr size_t kCopyPrefetchAhead = 4096;

// memcpy, with stores that bypass the caches where the processor has them: a chunk copied into
// the ring is not read again until it is the oldest, long after it would have left the caches,
// and meanwhile it would push out what the tests and the read-ahead need.
void StreamCopy(uint8_t* to, const uint8_t* from, size_t bytes) {
#if defined(__SSE2__)
  size_t head = (16 - reinterpret_cast<uintptr_t>(to) % 16) % 16;
  if (head > bytes) head = bytes;
  std::memcpy(to, from, head);
  size_t i = head;
  for (; i + 64 <= bytes; i += 64) {
    // The read-ahead's block has left the caches too: its bytes are asked for ahead of the loads.
    if (i + kCopyPrefetchAhead < bytes) __builtin_prefetch(from + i + kCopyPrefetchAhead);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
  }
  // The streamed stores are ordered before anything that follows (the ring's readers).
  _mm_sfence();
  std::memcpy(to + i, from + i, bytes - i);
#else
  std::memcpy(to, from, bytes);
#endif
}

inline bool FirstWordZero(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w == 0;
}

inline bool StopRequested(const CScanOptions* options) {
  return options->bStopCarving.load(std::memory_order_relaxed) != 0;
}

}  // namespace

namespace nvk::raw {

void SetCarvingLoop(CarvingLoop loop) { g_loop.store(loop); }
CarvingLoop GetCarvingLoop() { return g_loop.load(); }

CarvingStats GetCarvingStats() {
  AtomicStats& s = Stats();
  return CarvingStats{s.chunks.load(), s.sectors.load(), s.hits.load(), s.unreadable.load(), s.ends.load(),
                      s.ns.load(), s.endNs.load()};
}

void ResetCarvingStats() {
  AtomicStats& s = Stats();
  s.chunks = 0;
  s.sectors = 0;
  s.hits = 0;
  s.unreadable = 0;
  s.ends = 0;
  s.ns = 0;
  s.endNs = 0;
}

}  // namespace nvk::raw

// ---- The controller ----

CRAWSearchController::~CRAWSearchController() {
  pending.clear();
  ring.Close();
}

void CRAWSearchController::BeginSearch() {
  CScanOptions* options = GetScanOptions();
  std::vector<int> ids(options->vecCarvedTypeIds.begin(), options->vecCarvedTypeIds.end());
  CRawAnalyserList* list = GetRawAnalyserList();
  list->Rebuild(ids);
  sectorSize = device != nullptr ? device->GetSectorSize() : 512;
  if (sectorSize == 0) sectorSize = 512;
  if (sectorsPerRead == 0) sectorsPerRead = 0x2000;
  endMemo.Clear();
  begun = ring.Init(device, 0, sectorSize, sectorsPerRead, kRingChunks);
  if (!begun) LogError("Carving: the ring of %u chunks of %u sectors could not be set up", kRingChunks, sectorsPerRead);
  BuildDispatch();
}

void CRAWSearchController::BuildDispatch() {
  referenceList.assign(GetRawAnalyserList()->GetList().begin(), GetRawAnalyserList()->GetList().end());
  std::vector<std::type_index> seen;
  struct Key {
    uint32_t offset;
    std::bitset<256> bytes;
  };
  std::vector<Key> keys;
  dispatchList.clear();
  for (IRawFileAnalyser* a : referenceList) {
    const std::type_index kind(typeid(*a));
    if (std::find(seen.begin(), seen.end(), kind) != seen.end()) continue;
    seen.push_back(kind);
    Key key{0, {}};
    a->DeclareKey(&key.offset, key.bytes);
    // A key past the sector cannot be read: such an analyser is offered every sector.
    if (key.offset >= sectorSize) {
      key.offset = 0;
      key.bytes.set();
    }
    dispatchList.push_back(a);
    keys.push_back(key);
  }
  keyOffsets.clear();
  for (const Key& k : keys) {
    if (k.bytes.none()) continue;
    if (std::find(keyOffsets.begin(), keyOffsets.end(), k.offset) == keyOffsets.end()) keyOffsets.push_back(k.offset);
  }
  dispatchWords = static_cast<uint32_t>((dispatchList.size() + 63) / 64);
  // Tables come in fours (the sector loop looks four up at a time); the padding tables read
  // byte 0 and offer nobody.
  const size_t used = keyOffsets.size();
  keyOffsets.resize((used + kTablesAtOnce - 1) / kTablesAtOnce * kTablesAtOnce, 0);
  keyMasks.assign(keyOffsets.size() * 256 * dispatchWords, 0);
  for (size_t rank = 0; rank < keys.size(); ++rank) {
    const Key& k = keys[rank];
    if (k.bytes.none()) continue;
    const size_t table = static_cast<size_t>(
        std::find(keyOffsets.begin(), keyOffsets.begin() + static_cast<std::ptrdiff_t>(used), k.offset) -
        keyOffsets.begin());
    for (uint32_t b = 0; b < 256; ++b) {
      if (!k.bytes.test(b)) continue;
      keyMasks[(table * 256 + b) * dispatchWords + rank / 64] |= uint64_t{1} << (rank % 64);
    }
  }
}

void CRAWSearchController::EndSearch() {
  // The hits of the last chunks keep size 0: the tree build finishes them.
  pending.clear();
  current.reset();
}

const uint8_t* CRAWSearchController::CachedChunk(uint64_t first, uint64_t count) const {
  // The ring's sectors are of sectorSize bytes: a device that names another size lends nothing.
  if (device == nullptr || device->GetSectorSize() != sectorSize) return nullptr;
  return LentChunk(device, first, count);
}

bool CRAWSearchController::FillChunk(uint8_t* slot, uint64_t first, uint64_t count) {
  if (device == nullptr || first > static_cast<uint64_t>(INT64_MAX)) return false;
  return device->ReadSectors(slot, static_cast<int64_t>(first), static_cast<int64_t>(count)) != 0;
}

void CRAWSearchController::Record(CRawFileInfo* hit, IRawFileAnalyser* analyser, uint64_t sector) {
  hit->SetStart(sector);
  hit->SetAnalyser(analyser);
  hit->SetAnalyserId(static_cast<uint32_t>(analyser->GetTypeId()));
  if (store != nullptr) {
    store->Add(hit);
  } else {
    delete hit;  // nowhere to keep it
    return;
  }
  Stats().hits.fetch_add(1, std::memory_order_relaxed);
  if (hit->GetSize() == 0) pending.push_back(hit);
}

void CRAWSearchController::TestSectorsReference(const uint8_t* chunk, uint64_t first, uint64_t count,
                                                bool* stopped) {
  CScanOptions* options = GetScanOptions();
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* p = chunk + i * sectorSize;
    if (StopRequested(options)) {
      *stopped = true;
      return;
    }
    if (FirstWordZero(p)) continue;
    if (!current) current.reset(new CRawFileInfo());
    for (IRawFileAnalyser* a : referenceList) {
      if (StopRequested(options)) {
        *stopped = true;
        return;
      }
      BOOL yes = 0;
      try {
        yes = a->MatchHeader(p, current.get());
      } catch (...) {
        yes = 0;
      }
      if (yes != 0) {
        Record(current.release(), a, first + i);
        break;
      }
    }
  }
}

// The candidates of one sector: the union, over the key offsets, of the analysers that accept
// the sector's byte there; W words of 64 analysers each, table t's row for byte b at
// masks[(t * 256 + b) * W].
template <uint32_t W>
inline void Candidates(const uint8_t* p, const uint32_t* offsets, size_t tables, const uint64_t* masks,
                       uint64_t* out) {
  for (uint32_t w = 0; w < W; ++w) out[w] = 0;
  for (size_t t = 0; t < tables; t += kTablesAtOnce, offsets += kTablesAtOnce, masks += kTablesAtOnce * 256 * W) {
#pragma GCC unroll 4
    for (uint32_t u = 0; u < kTablesAtOnce; ++u) {
      const uint64_t* row = masks + (u * 256 + p[offsets[u]]) * W;
      for (uint32_t w = 0; w < W; ++w) out[w] |= row[w];
    }
  }
}

template <uint32_t W>
void CRAWSearchController::TestSectorsDispatchWords(const uint8_t* chunk, uint64_t first, uint64_t count,
                                                    bool* stopped) {
  CScanOptions* options = GetScanOptions();
  IRawFileAnalyser* const* table = dispatchList.data();
  const uint32_t* offsets = keyOffsets.data();
  const size_t tables = keyOffsets.size();
  const uint64_t* masks = keyMasks.data();
  const uint32_t words = W != 0 ? W : dispatchWords;
  uint64_t candidateWords[W != 0 ? W : 1];
  std::vector<uint64_t> manyWords(W != 0 ? 0 : words);
  uint64_t* candidates = W != 0 ? candidateWords : manyWords.data();
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* p = chunk + i * sectorSize;
    if (StopRequested(options)) {
      *stopped = true;
      return;
    }
    if (FirstWordZero(p)) continue;
    if constexpr (W != 0) {
      Candidates<W>(p, offsets, tables, masks, candidates);
    } else {
      for (uint32_t w = 0; w < words; ++w) candidates[w] = 0;
      for (size_t t = 0; t < tables; ++t) {
        const uint64_t* row = masks + (t * 256 + p[offsets[t]]) * words;
        for (uint32_t w = 0; w < words; ++w) candidates[w] |= row[w];
      }
    }
    bool matched = false;
    for (uint32_t w = 0; w < words && !matched; ++w) {
      uint64_t left = candidates[w];
      while (left != 0) {
        const uint32_t k = w * 64 + static_cast<uint32_t>(std::countr_zero(left));
        left &= left - 1;
        if (StopRequested(options)) {
          *stopped = true;
          return;
        }
        if (!current) {
          current.reset(new CRawFileInfo());
          currentUsed = false;
        } else if (currentUsed) {
          ResetRecord(current.get());
          currentUsed = false;
        }
        IRawFileAnalyser* a = table[k];
        BOOL yes = 0;
        currentUsed = true;
        try {
          yes = a->MatchHeader(p, current.get());
        } catch (...) {
          yes = 0;
        }
        if (yes != 0) {
          Record(current.release(), a, first + i);
          matched = true;
          break;
        }
      }
    }
  }
}

void CRAWSearchController::TestSectorsDispatch(const uint8_t* chunk, uint64_t first, uint64_t count,
                                               bool* stopped) {
  switch (dispatchWords) {
    case 1:
      TestSectorsDispatchWords<1>(chunk, first, count, stopped);
      break;
    case 2:
      TestSectorsDispatchWords<2>(chunk, first, count, stopped);
      break;
    default:
      TestSectorsDispatchWords<0>(chunk, first, count, stopped);
  }
}

void CRAWSearchController::FinishOldestPending(uint64_t count) {
  CScanOptions* options = GetScanOptions();
  // Only hits of the oldest chunk are about to lose their data.
  const uint64_t oldestLast = ring.GetFirstSector() + count - 1;
  if (pending.empty() || pending.front()->GetStart() > oldestLast) return;
  const auto started = std::chrono::steady_clock::now();
  nvk::raw::EndMarkerMemoScope memo(&endMemo);
  while (!pending.empty()) {
    CRawFileInfo* hit = pending.front();
    if (StopRequested(options)) break;
    if (hit->GetStart() > oldestLast) break;
    if (IRawFileAnalyser* a = hit->GetAnalyser()) {
      try {
        a->FindEnd(hit, &ring);
      } catch (...) {
      }
      // Stop came while the search ran: it ended where the reads did, not at the file's end.
      if (StopRequested(options) && hit->GetSize() != 0) hit->SetEndUnconfirmed(true);
      Stats().ends.fetch_add(1, std::memory_order_relaxed);
    }
    pending.pop_front();
  }
  Stats().endNs.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                     std::chrono::steady_clock::now() - started)
                                                     .count()),
                          std::memory_order_relaxed);
}

uint32_t CRAWSearchController::AnalyzeSectors(uint64_t first, uint64_t count) {
  if (!begun || referenceList.empty() || count == 0) return 1;
  const auto started = std::chrono::steady_clock::now();
  uint64_t readNs = 0;
  // A chunk longer than the ring's slot is tested only as far as the slot holds.
  if (count > sectorsPerRead) count = sectorsPerRead;
  uint8_t* slot = ring.GetSpareSlot();
  if (slot == nullptr) return 1;
  const size_t slotBytes = static_cast<size_t>(sectorsPerRead) * sectorSize;
  const uint8_t* cached = CachedChunk(first, count);
  bool read = cached != nullptr;
  if (!read) {
    const auto readStart = std::chrono::steady_clock::now();
    read = FillChunk(slot, first, count);
    if (read && !dynamic_cast<CStorageDeviceWithCache*>(device)) {
      readNs = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - readStart).count());
    }
  }
  // The ring keeps counting chunks in device order: an unreadable chunk is held as zeros, and
  // the sectors past a short last chunk hold no earlier chunk's bytes.
  if (!read) {
    std::memset(slot, 0, slotBytes);
    Stats().unreadable.fetch_add(1, std::memory_order_relaxed);
  } else if (count < sectorsPerRead) {
    std::memset(slot + count * sectorSize, 0, slotBytes - count * sectorSize);
  }
  bool stopped = false;
  if (read) {
    const bool reference = g_loop.load(std::memory_order_relaxed) == nvk::raw::CarvingLoop::kReference;
    // A cached chunk is copied and tested piece by piece. The copy goes around the caches (the
    // ring is read again only when the chunk is the oldest) and the piece is tested where the
    // copy's loads have just brought it: in the cache's block. The whole chunk is copied even
    // after a stop: the ring holds it.
    const uint64_t piece = cached != nullptr ? std::max<uint64_t>(1, kTestPieceBytes / sectorSize) : count;
    for (uint64_t done = 0; done < count; done += piece) {
      const uint64_t n = std::min(piece, count - done);
      uint8_t* at = slot + done * sectorSize;
      const uint8_t* tested = at;
      if (cached != nullptr) {
        tested = cached + done * sectorSize;
        StreamCopy(at, tested, static_cast<size_t>(n) * sectorSize);
      }
      if (stopped) continue;
      if (reference) {
        TestSectorsReference(tested, first + done, n, &stopped);
      } else {
        TestSectorsDispatch(tested, first + done, n, &stopped);
      }
    }
    // The plain loop lets a refused record carry over only within its chunk.
    if (reference) current.reset();
  }
  if (!stopped && ring.IsFull()) FinishOldestPending(count);
  ring.CommitChunk();
  AtomicStats& s = Stats();
  s.chunks.fetch_add(1, std::memory_order_relaxed);
  s.sectors.fetch_add(count, std::memory_order_relaxed);
  const uint64_t total = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
  s.ns.fetch_add(total > readNs ? total - readNs : 0, std::memory_order_relaxed);
  return 1;
}

ICompleteFileSystemSearchController* CreateRAWSearchController() {
  return new (std::nothrow) CRAWSearchController();
}
