// An open-addressing hash index over slots that its owner keeps in an array
// of its own: the index holds slot numbers only, so that the names of a big
// directory go in without an allocation each.  The owner tells the key of
// a slot; a removed slot leaves a tombstone until the next rebuild.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace dos_layer::host {

class slot_index {
 public:
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  // Places in use, tombstones included; the owner rebuilds before this
  // passes half the capacity.
  std::size_t used() const { return used_; }
  std::size_t capacity() const { return table_.size(); }

  // The place of the slot whose key (key_of(slot)) is k, or none.
  template <typename KeyOf>
  std::size_t find(std::string_view k, KeyOf key_of) const {
    if (table_.empty()) return none;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t i = hash(k) & mask;; i = (i + 1) & mask) {
      const std::uint32_t v = table_[i];
      if (v == 0) return none;
      if (v != tombstone && key_of(v - 1) == k) return i;
    }
  }
  std::uint32_t slot_at(std::size_t place) const { return table_[place] - 1; }

  void put(std::string_view k, std::uint32_t slot) {
    const std::size_t mask = table_.size() - 1;
    std::size_t i = hash(k) & mask;
    while (table_[i] != 0 && table_[i] != tombstone) i = (i + 1) & mask;
    table_[i] = slot + 1;
    ++used_;
  }
  void remove(std::size_t place) { table_[place] = tombstone; }

  // Empty, with room for n slots; put needs a reset first.
  void reset(std::size_t n) {
    std::size_t capacity = 16;
    while (capacity < n * 2 + 2) capacity *= 2;
    table_.assign(capacity, 0);
    used_ = 0;
  }

 private:
  static constexpr std::uint32_t tombstone = 0xFFFFFFFFu;
  static std::size_t hash(std::string_view s) {
    return std::hash<std::string_view>()(s);
  }

  std::vector<std::uint32_t> table_;  // empty until the first reset
  std::size_t used_ = 0;
};

}  // namespace dos_layer::host
