// Sets and maps keyed by values that come from outside the program.
//
// libstdc++ hashes an integer to itself and grows its tables through a fixed
// list of prime bucket counts, so a file can pick keys that all fall into one
// bucket and turn every insertion into a walk of the whole chain; its string
// hash has a fixed seed as well. Keys read from a file are therefore kept in
// sorted vectors and found by bisection: O(n log n) to build and O(log n) a
// lookup, whatever the keys are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace zuv {

template <class Key>
class SortedSet {
 public:
  SortedSet() = default;
  // Repeated keys are kept once.
  explicit SortedSet(std::vector<Key> keys) : keys_(std::move(keys)) {
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  }

  bool contains(const Key& key) const { return std::binary_search(keys_.begin(), keys_.end(), key); }
  std::size_t size() const { return keys_.size(); }

 private:
  std::vector<Key> keys_;
};

template <class Key, class Value>
class SortedMap {
 public:
  SortedMap() = default;
  // Of entries with equal keys, the first in the given order is kept.
  explicit SortedMap(std::vector<std::pair<Key, Value>> entries) : entries_(std::move(entries)) {
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(entries_.begin(), entries_.end(), by_key);
    const auto same_key = [](const auto& a, const auto& b) { return a.first == b.first; };
    entries_.erase(std::unique(entries_.begin(), entries_.end(), same_key), entries_.end());
  }

  // The value of the key, or null.
  const Value* find(const Key& key) const {
    const auto at = std::lower_bound(entries_.begin(), entries_.end(), key,
                                     [](const auto& entry, const Key& k) { return entry.first < k; });
    return at != entries_.end() && at->first == key ? &at->second : nullptr;
  }
  bool contains(const Key& key) const { return find(key) != nullptr; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<Key, Value>> entries_;
};

// The position of the first key that equals an earlier one, or nothing when
// all differ: what a scan that inserts each key into a set and stops at the
// first failed insertion would find, without the set.
template <class Key>
std::optional<std::size_t> first_repeat(const std::vector<Key>& keys) {
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so equal keys stay in list order and every key after the first
  // of its run is a repeat.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::optional<std::size_t> first;
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (keys[order[k]] == keys[order[k - 1]] && (!first || order[k] < *first)) first = order[k];
  }
  return first;
}

}  // namespace zuv
