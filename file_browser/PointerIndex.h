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

 private:
  struct Slot {
    Key key = nullptr;
    Value value{};
  };
  size_t Home(Key key) const {
    const uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32) & mask;
  }
  void Grow() {
    std::vector<Slot> old;
    old.swap(slots);
    const size_t capacity = old.empty() ? 64 : old.size() * 2;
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
