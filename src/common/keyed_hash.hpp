// A hash for keys that come from outside the program, texts and lists of
// 32-bit numbers, for hash tables a file must not be able to steer.
//
// libstdc++'s string hash has a fixed seed and its integer hash is the
// identity, so a file can choose keys that all share one bucket. Here every
// hasher draws a random point x and hashes a key as the polynomial of its
// words (and its length) evaluated at x modulo the prime 2^61 − 1: two
// different keys of n words collide with probability at most about
// n / 2^61 whatever the file holds (Carter and Wegman's polynomial hashing).
#pragma once

#include <endian.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string_view>

namespace zuv {

class KeyedHash {
 public:
  KeyedHash() {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    std::mt19937_64 random(seed);
    point_ = 1 + random() % (kPrime - 1);
  }

  // Seven bytes a word, so that a text costs a seventh of the steps its
  // bytes would and every word stays below the prime.
  std::size_t operator()(std::string_view text) const noexcept {
    std::uint64_t hash = text.size();
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 7) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, sizeof word);
      hash = step(hash, le64toh(word) & kSevenBytes);
    }
    if (at < text.size()) {
      std::uint64_t word = 0;
      for (std::size_t i = at; i < text.size(); ++i) word |= std::uint64_t{static_cast<unsigned char>(text[i])} << 8 * (i - at);
      hash = step(hash, word);
    }
    return static_cast<std::size_t>(hash);
  }
  std::size_t operator()(std::span<const std::uint32_t> words) const noexcept {
    std::uint64_t hash = words.size();
    for (const std::uint32_t word : words) hash = step(hash, word);
    return static_cast<std::size_t>(hash);
  }

 private:
  static constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;
  static constexpr std::uint64_t kSevenBytes = (std::uint64_t{1} << 56) - 1;

  // hash · x + value, modulo 2^61 − 1.
  std::uint64_t step(std::uint64_t hash, std::uint64_t value) const noexcept {
    const unsigned __int128 product = static_cast<unsigned __int128>(hash) * point_ + value;
    std::uint64_t folded = static_cast<std::uint64_t>(product & kPrime) + static_cast<std::uint64_t>(product >> 61);
    folded = (folded & kPrime) + (folded >> 61);
    return folded >= kPrime ? folded - kPrime : folded;
  }

  std::uint64_t point_ = 1;
};

}  // namespace zuv
