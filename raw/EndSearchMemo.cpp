/*
 * Keeps the records that let end searches build on earlier ones, and tells each thread which memo
 * to use. The current memo is a thread-local pointer that a scope sets and later restores, so
 * nested scopes must end in reverse order. The byte counter is shared by all threads.
 */
#include "raw/EndSearchMemo.h"

#include <cstring>

namespace nvk::raw {

namespace {

thread_local EndMarkerMemo* t_memo = nullptr;
std::atomic<uint64_t> g_searched{0};

}  // namespace

MarkerStretch* EndMarkerMemo::Find(const void* device, uint32_t sectorSize, const uint8_t* pattern, uint32_t length) {
  for (MarkerStretch& s : stretches) {
    if (s.device == device && s.sectorSize == sectorSize && s.length == length &&
        std::memcmp(s.pattern, pattern, length) == 0) {
      return &s;
    }
  }
  MarkerStretch s;
  s.device = device;
  s.sectorSize = sectorSize;
  s.length = length < sizeof s.pattern ? length : static_cast<uint32_t>(sizeof s.pattern);
  std::memcpy(s.pattern, pattern, s.length);
  // Growing the vector may move its elements, so a pointer from an earlier call must not be used
  // after this; the same holds for references from State.
  stretches.push_back(s);
  return &stretches.back();
}

std::unique_ptr<EndSearchState>& EndMarkerMemo::State(const void* kind, const void* device,
                                                      uint32_t sectorSize) {
  for (KeptState& k : states) {
    if (k.kind == kind && k.device == device && k.sectorSize == sectorSize) return k.state;
  }
  states.push_back(KeptState{kind, device, sectorSize, nullptr});
  return states.back().state;
}

EndMarkerMemoScope::EndMarkerMemoScope(EndMarkerMemo* memo) : previous(t_memo) { t_memo = memo; }

EndMarkerMemoScope::~EndMarkerMemoScope() { t_memo = previous; }

EndMarkerMemo* CurrentEndMarkerMemo() { return t_memo; }

uint64_t EndMarkerBytesSearched() { return g_searched.load(std::memory_order_relaxed); }

void AddEndMarkerBytesSearched(uint64_t bytes) { g_searched.fetch_add(bytes, std::memory_order_relaxed); }

}  // namespace nvk::raw
