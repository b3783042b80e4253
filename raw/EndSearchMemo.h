// What the end-marker searches of one scan (or one carved-tree build) have already read. Hits
// come in ascending order; without this, each hit of a file kind whose end marker is missing
// searches to the size limit, and a disk with such a header every few sectors is searched over
// and over (the work grows with the square of the disk). With it, every byte of the device is
// searched at most once per marker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace nvk::raw {

struct MarkerStretch {
  const void* device = nullptr;
  uint32_t sectorSize = 0;
  uint32_t length = 0;
  uint8_t pattern[64] = {};
  // Marker starts at the device byte positions [from, to) have been looked at.
  uint64_t from = 0;
  uint64_t to = 0;
  // The first marker at or after from lies at foundAt (then to is foundAt + 1).
  bool found = false;
  uint64_t foundAt = 0;
  // The search could read no further than to (the device's end, an unreadable block).
  bool failed = false;
};

// What an end search other than a marker search (a brace count, a frame walk) keeps of its work
// between the hits of one scan; each such search derives its own.
class EndSearchState {
 public:
  virtual ~EndSearchState() = default;
};

class EndMarkerMemo {
 public:
  // The stretch of this device and marker; a new, empty one the first time.
  MarkerStretch* Find(const void* device, uint32_t sectorSize, const uint8_t* pattern, uint32_t length);
  // The state a search of one kind (any address the search owns names it) keeps for the device;
  // empty the first time.
  std::unique_ptr<EndSearchState>& State(const void* kind, const void* device, uint32_t sectorSize);
  void Clear() {
    stretches.clear();
    states.clear();
  }

 private:
  struct KeptState {
    const void* kind = nullptr;
    const void* device = nullptr;
    uint32_t sectorSize = 0;
    std::unique_ptr<EndSearchState> state;
  };
  std::vector<MarkerStretch> stretches;
  std::vector<KeptState> states;
};

// Makes memo the one the calling thread's end-marker searches use while the scope lives; the
// previous one (usually none) comes back after. Outside any scope every search starts afresh.
class EndMarkerMemoScope {
 public:
  explicit EndMarkerMemoScope(EndMarkerMemo* memo);
  ~EndMarkerMemoScope();
  EndMarkerMemoScope(const EndMarkerMemoScope&) = delete;
  EndMarkerMemoScope& operator=(const EndMarkerMemoScope&) = delete;

 private:
  EndMarkerMemo* previous;
};

EndMarkerMemo* CurrentEndMarkerMemo();

// Bytes the end-marker searches of the process have looked at (tests count work with it).
uint64_t EndMarkerBytesSearched();
void AddEndMarkerBytesSearched(uint64_t bytes);

}  // namespace nvk::raw
