// Numbering of integer tuples read from a file (positions of objects in a
// message, phase and epoch pairs, group and phase triples): each distinct key
// gets the next index 0, 1, 2...
//
// These keys come from the file and may be met once per sample, so the table
// must be both cheap and safe from chosen keys. libstdc++ hashes an integer
// to itself, which a file can steer into one bucket. Here every table draws
// its own vector multiply-shift hash, ((b + Σ aᵢ·xᵢ) mod 2^64) >> (64 − ℓ)
// with random 64-bit aᵢ and b, which is universal for 32-bit parts and
// ℓ ≤ 32 (Dietzfelbinger; Thorup, "High speed hashing for integers and
// strings"): two given keys share a bucket with probability about 2^−ℓ
// whatever the file holds, so with chaining a lookup costs O(1) expected.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace zuv {

template <std::size_t N>
class DenseIndex {
 public:
  using Key = std::array<std::uint32_t, N>;
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;

  DenseIndex() {
    std::random_device device;
    for (std::uint64_t& c : coefficients_) c = (std::uint64_t{device()} << 32) | device();
    heads_.assign(std::size_t{1} << bits_, kNone);
  }

  // The index of the key, numbering it next when it is new; second is true
  // then.
  std::pair<std::uint32_t, bool> insert(const Key& key) {
    const std::uint64_t sum = hash_sum(key);
    for (std::uint32_t i = heads_[bucket(sum)]; i != kNone; i = next_[i]) {
      if (equal(keys_[i], key)) return {i, false};
    }
    const auto index = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(key);
    sums_.push_back(sum);
    next_.push_back(heads_[bucket(sum)]);
    heads_[bucket(sum)] = index;
    if (keys_.size() > heads_.size() && bits_ < 32) grow();
    return {index, true};
  }

  // The index of the key, or kNone when it has none.
  std::uint32_t find(const Key& key) const {
    for (std::uint32_t i = heads_[bucket(hash_sum(key))]; i != kNone; i = next_[i]) {
      if (equal(keys_[i], key)) return i;
    }
    return kNone;
  }

  std::size_t size() const { return keys_.size(); }
  const Key& key(std::uint32_t index) const { return keys_[index]; }

 private:
  // Element by element: the library's comparison of arrays calls memcmp.
  static bool equal(const Key& a, const Key& b) {
    for (std::size_t i = 0; i < N; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

  std::uint64_t hash_sum(const Key& key) const {
    std::uint64_t sum = coefficients_[N];
    for (std::size_t i = 0; i < N; ++i) sum += coefficients_[i] * key[i];
    return sum;
  }
  std::size_t bucket(std::uint64_t sum) const { return static_cast<std::size_t>(sum >> (64 - bits_)); }

  void grow() {
    ++bits_;
    heads_.assign(std::size_t{1} << bits_, kNone);
    for (std::uint32_t i = 0; i < keys_.size(); ++i) {
      next_[i] = heads_[bucket(sums_[i])];
      heads_[bucket(sums_[i])] = i;
    }
  }

  std::array<std::uint64_t, N + 1> coefficients_{};
  unsigned bits_ = 4;
  std::vector<std::uint32_t> heads_;  // first index of each bucket's chain
  std::vector<Key> keys_;             // by index
  std::vector<std::uint64_t> sums_;   // hash sums by index, for growing
  std::vector<std::uint32_t> next_;   // chain links by index
};

}  // namespace zuv
