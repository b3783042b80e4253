// A map from result nodes to small values, for look-ups once per placed file: open addressing
// with linear probing over a power-of-two table (a node pointer hashes by multiplication), so
// that a look-up costs no division and usually one cache line. Removal rebuilds the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace FileSelCtrl {

template <typename Key, typename Value>
class PointerIndex {
 public:
  // The value stored for key; null when none.
  Value* Find(Key key) {
    if (slots.empty() || key == nullptr) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & mask) {
      Slot& s = slots[i];
      if (s.key == key) return &s.value;
      if (s.key == nullptr) return nullptr;
    }
  }
  // Asks the processor to bring in the slot where a look-up of key starts.
  void Prefetch(Key key) const {
    if (!slots.empty()) __builtin_prefetch(&slots[Home(key)]);
  }
  // Stores value for key (a null key is ignored), replacing what was stored.
  void Set(Key key, const Value& value) {
    if (key == nullptr) return;
    if ((count + 1) * 4 > slots.size() * 3) Grow();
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
  // Removes the entry of key, if any (the entries after it in its run move back, so that every
  // look-up still finds its entry without markers of removed ones).
  void Erase(Key key) {
    if (slots.empty() || key == nullptr) return;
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
    size_t capacity = slots.empty() ? 64 : slots.size();
    while (entries * 4 > capacity * 3) capacity *= 2;
    if (capacity != slots.size()) Rehash(capacity);
  }
  // Removes every entry whose value the predicate picks.
  template <typename Pred>
  void EraseIf(Pred pred) {
    std::vector<Slot> old;
    old.swap(slots);
    const size_t capacity = old.size();
    count = 0;
    slots.assign(capacity, Slot{});
    for (const Slot& s : old) {
      if (s.key != nullptr && !pred(s.value)) Set(s.key, s.value);
    }
  }
  void Clear() {
    slots.clear();
    count = 0;
    mask = 0;
  }
  size_t Size() const { return count; }
  // Calls fn(key, value) for every entry, in no particular order.
  template <typename Fn>
  void ForEach(Fn fn) const {
    for (const Slot& s : slots) {
      if (s.key != nullptr) fn(s.key, s.value);
    }
  }

 private:
  struct Slot {
    Key key = nullptr;
    Value value{};
  };
  size_t Home(Key key) const {
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32) & mask;
  }
  void Grow() { Rehash(slots.empty() ? 64 : slots.size() * 2); }
  void Rehash(size_t capacity) {
    std::vector<Slot> old;
    old.swap(slots);
    slots.assign(capacity, Slot{});
    mask = capacity - 1;
    count = 0;
    for (const Slot& s : old) {
      if (s.key != nullptr) Set(s.key, s.value);
    }
  }
  std::vector<Slot> slots;
  size_t count = 0;
  size_t mask = 0;
};

}  // namespace FileSelCtrl
