#include "raw/RawSearchController.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <new>
#include <typeindex>
#include <typeinfo>

#include "model/scan/RawFileInfo.h"
#include "model/scan/RawResultStore.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/SearcherFactories.h"
#include "platform/Log.h"
#include "raw/RawAnalyser.h"
#include "storage/CacheDevice.h"

// ---- The ring ----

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
  ring.reset(new uint8_t[bytes]());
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
  std::atomic<uint64_t> chunks{0}, sectors{0}, hits{0}, unreadable{0}, ends{0}, ns{0};
};
AtomicStats& Stats() {
  static AtomicStats s;
  return s;
}

// Small enough to stay in the nearer caches between its copy and its tests.
constexpr uint64_t kTestPieceBytes = 256 * 1024;

// As a new record, without building one: the texts are cleared only when something was written.
inline void ResetRecord(CRawFileInfo* r) {
  const CRawFileInfo fresh;
  r->SetStart(fresh.GetStart());
  r->SetSize(fresh.GetSize());
  r->SetTypeId(fresh.GetTypeId());
  r->SetAnalyserId(fresh.GetAnalyserId());
  r->SetAnalyser(fresh.GetAnalyser());
  if (!r->GetNamePrefix().empty()) r->SetNamePrefix(std::string());
  if (!r->GetMetadataText().empty()) r->SetMetadataText(std::string());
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
                      s.ns.load()};
}

void ResetCarvingStats() {
  AtomicStats& s = Stats();
  s.chunks = 0;
  s.sectors = 0;
  s.hits = 0;
  s.unreadable = 0;
  s.ends = 0;
  s.ns = 0;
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
  keyMasks.assign(keyOffsets.size() * 256 * dispatchWords, 0);
  for (size_t rank = 0; rank < keys.size(); ++rank) {
    const Key& k = keys[rank];
    if (k.bytes.none()) continue;
    const size_t table = static_cast<size_t>(
        std::find(keyOffsets.begin(), keyOffsets.end(), k.offset) - keyOffsets.begin());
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
  auto* cache = dynamic_cast<CStorageDeviceWithCache*>(device);
  if (cache == nullptr) return nullptr;
  const int64_t index = cache->GetCurBlockIndex();
  if (index >= 0 && first == static_cast<uint64_t>(index) * sectorsPerRead && cache->GetCurBlockSectors() >= count &&
      cache->GetSectorSize() == sectorSize) {
    return cache->GetCurBlockData();
  }
  return nullptr;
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

void CRAWSearchController::TestSectorsDispatch(const uint8_t* chunk, uint64_t first, uint64_t count,
                                               bool* stopped) {
  CScanOptions* options = GetScanOptions();
  IRawFileAnalyser* const* table = dispatchList.data();
  const uint32_t* offsets = keyOffsets.data();
  const size_t tables = keyOffsets.size();
  const uint64_t* masks = keyMasks.data();
  const uint32_t words = dispatchWords;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* p = chunk + i * sectorSize;
    if (StopRequested(options)) {
      *stopped = true;
      return;
    }
    if (FirstWordZero(p)) continue;
    bool matched = false;
    for (uint32_t w = 0; w < words && !matched; ++w) {
      uint64_t candidates = 0;
      for (size_t t = 0; t < tables; ++t) candidates |= masks[(t * 256 + p[offsets[t]]) * words + w];
      while (candidates != 0) {
        const uint32_t k = w * 64 + static_cast<uint32_t>(std::countr_zero(candidates));
        candidates &= candidates - 1;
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

void CRAWSearchController::FinishOldestPending(uint64_t count) {
  CScanOptions* options = GetScanOptions();
  while (!pending.empty()) {
    CRawFileInfo* hit = pending.front();
    if (StopRequested(options)) break;
    // Only hits of the oldest chunk are about to lose their data.
    if (hit->GetStart() > ring.GetFirstSector() + count - 1) break;
    if (IRawFileAnalyser* a = hit->GetAnalyser()) {
      try {
        a->FindEnd(hit, &ring);
      } catch (...) {
      }
      Stats().ends.fetch_add(1, std::memory_order_relaxed);
    }
    pending.pop_front();
  }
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
    // A cached chunk is copied and tested piece by piece, each piece tested while the copy has
    // left it in the cache. The whole chunk is copied even after a stop: the ring holds it.
    const uint64_t piece = cached != nullptr ? std::max<uint64_t>(1, kTestPieceBytes / sectorSize) : count;
    for (uint64_t done = 0; done < count; done += piece) {
      const uint64_t n = std::min(piece, count - done);
      uint8_t* at = slot + done * sectorSize;
      if (cached != nullptr) std::memcpy(at, cached + done * sectorSize, static_cast<size_t>(n) * sectorSize);
      if (stopped) continue;
      if (reference) {
        TestSectorsReference(at, first + done, n, &stopped);
      } else {
        TestSectorsDispatch(at, first + done, n, &stopped);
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
