#include "raw/RawSearchController.h"

#include <algorithm>
#include <atomic>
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
  std::vector<std::pair<IRawFileAnalyser*, std::bitset<256>>> firsts;
  for (IRawFileAnalyser* a : referenceList) {
    const std::type_index kind(typeid(*a));
    if (std::find(seen.begin(), seen.end(), kind) != seen.end()) continue;
    seen.push_back(kind);
    std::bitset<256> bytes;
    a->DeclareFirstBytes(bytes);
    firsts.emplace_back(a, bytes);
  }
  dispatchList.clear();
  dispatchStart.assign(257, 0);
  for (uint32_t b = 0; b < 256; ++b) {
    dispatchStart[b] = static_cast<uint32_t>(dispatchList.size());
    for (const auto& [a, bytes] : firsts) {
      if (bytes.test(b)) dispatchList.push_back(a);
    }
  }
  dispatchStart[256] = static_cast<uint32_t>(dispatchList.size());
}

void CRAWSearchController::EndSearch() {
  // The hits of the last chunks keep size 0: the tree build finishes them.
  pending.clear();
  current.reset();
}

bool CRAWSearchController::FillChunk(uint8_t* slot, uint64_t first, uint64_t count) {
  const size_t bytes = static_cast<size_t>(count) * sectorSize;
  if (auto* cache = dynamic_cast<CStorageDeviceWithCache*>(device)) {
    const int64_t index = cache->GetCurBlockIndex();
    if (index >= 0 && first == static_cast<uint64_t>(index) * sectorsPerRead &&
        cache->GetCurBlockSectors() >= count && cache->GetSectorSize() == sectorSize) {
      if (const uint8_t* block = cache->GetCurBlockData()) {
        std::memcpy(slot, block, bytes);
        return true;
      }
    }
  }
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
  const uint32_t* starts = dispatchStart.data();
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* p = chunk + i * sectorSize;
    if (StopRequested(options)) {
      *stopped = true;
      return;
    }
    if (FirstWordZero(p)) continue;
    const uint32_t from = starts[p[0]];
    const uint32_t to = starts[p[0] + 1];
    for (uint32_t k = from; k < to; ++k) {
      if (StopRequested(options)) {
        *stopped = true;
        return;
      }
      if (!current) {
        current.reset(new CRawFileInfo());
      } else {
        *current = CRawFileInfo();
      }
      IRawFileAnalyser* a = table[k];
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
  const auto readStart = std::chrono::steady_clock::now();
  const bool read = FillChunk(slot, first, count);
  const bool throughDevice = read && !dynamic_cast<CStorageDeviceWithCache*>(device);
  if (throughDevice) {
    readNs = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - readStart).count());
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
    if (g_loop.load(std::memory_order_relaxed) == nvk::raw::CarvingLoop::kReference) {
      TestSectorsReference(slot, first, count, &stopped);
    } else {
      TestSectorsDispatch(slot, first, count, &stopped);
    }
    // The plain loop lets a refused record carry over only within its chunk.
    if (g_loop.load(std::memory_order_relaxed) == nvk::raw::CarvingLoop::kReference) current.reset();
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
