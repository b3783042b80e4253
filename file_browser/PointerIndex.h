// A map from result nodes to small values, for look-ups once per placed file: open addressing
// with linear probing over a power-of-two table (a node pointer hashes by multiplication, the
// product's top bits picking the slot), so that a look-up costs no division and usually one cache
// line. Removal moves the entries after it back; removal by a predicate rebuilds the table.
// The table comes zeroed from the system (an empty slot is all zero bytes); a large table has its
// pages made in one call, instead of two page faults per page (a read of the shared zero page,
// then a write) as entries arrive.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace FileSelCtrl {

template <typename Key, typename Value>
class PointerIndex {
 public:
  // The value stored for key; null when none.
  Value* Find(Key key) {
    if (capacity == 0 || key == nullptr) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & mask) {
      Slot& s = slots[i];
      if (s.key == key) return &s.value;
      if (s.key == nullptr) return nullptr;
    }
  }
  // Asks the processor to bring in the slot where a look-up of key starts.
  void Prefetch(Key key) const {
    if (capacity != 0) __builtin_prefetch(&slots[Home(key)], 1);
  }
  // Stores value for key (a null key is ignored), replacing what was stored.
  void Set(Key key, const Value& value) {
    if (key == nullptr) return;
    if ((count + 1) * 4 > capacity * 3) Grow();
    for (size_t i = Home(key);; i = (i + 1) & mask) {
      Slot& s = slots[i];
      if (s.key == key) {
        s.value = value;
        return;
      }
      if (s.key == nullptr) {
        s.key = key;
        s.value = value;
        ++count;
        return;
      }
    }
  }
  // Stores value for key unless key has an entry; true when stored (a null key is never stored).
  bool Insert(Key key, const Value& value) {
    if (key == nullptr) return false;
    if ((count + 1) * 4 > capacity * 3) Grow();
    for (size_t i = Home(key);; i = (i + 1) & mask) {
      Slot& s = slots[i];
      if (s.key == key) return false;
      if (s.key == nullptr) {
        s.key = key;
        s.value = value;
        ++count;
        return true;
      }
    }
  }
  // Removes the entry of key, if any (the entries after it in its run move back, so that every
  // look-up still finds its entry without markers of removed ones).
  void Erase(Key key) {
    if (capacity == 0 || key == nullptr) return;
    size_t i = Home(key);
    for (;; i = (i + 1) & mask) {
      if (slots[i].key == key) break;
      if (slots[i].key == nullptr) return;
    }
    --count;
    for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
      if (slots[j].key == nullptr) break;
      // The entry at j may fill the hole at i when its home does not lie cyclically in (i, j].
      const size_t home = Home(slots[j].key);
      const bool homeInside = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (homeInside) continue;
      slots[i] = slots[j];
      i = j;
    }
    slots[i] = Slot{};
  }
  // Makes room for entries entries without growing again.
  void Reserve(size_t entries) {
    size_t wanted = capacity == 0 ? 64 : capacity;
    while (entries * 4 > wanted * 3) wanted *= 2;
    if (wanted != capacity) Rehash(wanted);
  }
  // Removes every entry whose value the predicate picks.
  template <typename Pred>
  void EraseIf(Pred pred) {
    if (capacity == 0) return;
    SlotArray fresh = Zeroed(capacity);
    SlotArray old = std::move(slots);
    slots = std::move(fresh);
    count = 0;
    for (size_t i = 0; i < capacity; ++i) {
      const Slot& s = old[i];
      if (s.key != nullptr && !pred(s.value)) Set(s.key, s.value);
    }
  }
  // Empties the index. A large table that was well used is kept, zeroed, for the next entries
  // (a list cleared for a new fill of about as many rows): writing zeros over pages already there
  // costs less than having the system make new ones. Otherwise the table goes.
  void ClearForReuse() {
    // Already empty (cleared twice in a row, or never filled): a kept table stays kept.
    if (count == 0) return;
    if (capacity * sizeof(Slot) >= kMappedFrom && count * 8 >= capacity) {
      std::memset(static_cast<void*>(slots.get()), 0, capacity * sizeof(Slot));
      count = 0;
      return;
    }
    Clear();
  }
  void Clear() {
    slots.reset();
    capacity = 0;
    count = 0;
    mask = 0;
    shift = 63;
  }
  size_t Size() const { return count; }
  // Calls fn(key, value) for every entry, in no particular order.
  template <typename Fn>
  void ForEach(Fn fn) const {
    for (size_t i = 0; i < capacity; ++i) {
      if (slots[i].key != nullptr) fn(slots[i].key, slots[i].value);
    }
  }

 private:
  struct Slot {
    Key key = nullptr;
    Value value{};
  };
  static_assert(std::is_trivially_copyable_v<Slot> && std::is_trivially_destructible_v<Slot>,
                "slots are made as zero bytes and moved as bytes");
  static constexpr size_t kMappedFrom = size_t{1} << 20;  // bytes
  struct FreeSlots {
    size_t bytes = 0;
    void operator()(Slot* p) const noexcept {
      if (bytes >= kMappedFrom) {
        ::munmap(p, bytes);
      } else {
        std::free(p);
      }
    }
  };
  using SlotArray = std::unique_ptr<Slot[], FreeSlots>;
  static SlotArray Zeroed(size_t n) {
    const size_t bytes = n * sizeof(Slot);
    if (bytes >= kMappedFrom) {
      void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_POPULATE_WRITE
      // Best effort: where the system cannot, the pages come one fault at a time.
      ::madvise(p, bytes, MADV_POPULATE_WRITE);
#endif
      return SlotArray(static_cast<Slot*>(p), FreeSlots{bytes});
    }
    auto* p = static_cast<Slot*>(std::calloc(n, sizeof(Slot)));
    if (p == nullptr) throw std::bad_alloc();
    return SlotArray(p, FreeSlots{bytes});
  }
  size_t Home(Key key) const {
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
    // The product's top bits, the best mixed ones (Fibonacci hashing).
    return static_cast<size_t>(h >> shift);
  }
  void Grow() { Rehash(capacity == 0 ? 64 : capacity * 2); }
  void Rehash(size_t wanted) {
    // Made before the old table is given up: a failed allocation leaves the index as it was.
    SlotArray fresh = Zeroed(wanted);
    SlotArray old = std::move(slots);
    const size_t oldCapacity = capacity;
    slots = std::move(fresh);
    capacity = wanted;
    mask = wanted - 1;
    shift = 64 - static_cast<unsigned>(__builtin_ctzll(wanted));
    count = 0;
    for (size_t i = 0; i < oldCapacity; ++i) {
      if (old[i].key != nullptr) Set(old[i].key, old[i].value);
    }
  }
  SlotArray slots;
  size_t capacity = 0;
  size_t count = 0;
  size_t mask = 0;
  unsigned shift = 63;
};

}  // namespace FileSelCtrl
