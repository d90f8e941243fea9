/*
 * Checks the digest against itself, with no fixed expected values: one test varies how the input
 * is split, the other varies the input and looks for collisions.
 */
#include "sim/memory_digest.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace zuv::sim {
namespace {

// As 13 is odd, the pattern repeats only after 256 bytes, so neighbouring stripes differ.
std::vector<std::uint8_t> counting(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return bytes;
}

TEST(MemoryDigest, SameBytesSameValueHoweverSplit) {
  const std::vector<std::uint8_t> bytes = counting(1000);
  const std::uint64_t whole = MemoryDigest::of(bytes);
  // 31 and 33 shift the stripe boundary from call to call; 992 is 31 whole stripes, leaving a tail
  // of 8.
  for (const std::size_t step : {1, 7, 31, 32, 33, 992}) {
    MemoryDigest digest;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      digest.update(std::span(bytes).subspan(at, std::min(step, bytes.size() - at)));
    }
    EXPECT_EQ(digest.value(), whole) << step;
  }
}

TEST(MemoryDigest, EveryChangeShows) {
  // Each single-bit flip, each length (trailing zeros included) and the
  // order of two stripes give values of their own.
  const std::vector<std::uint8_t> bytes = counting(96);
  // The set is shared by all the checks below, so a value must differ from those of the other
  // groups too.
  std::set<std::uint64_t> seen = {MemoryDigest::of(bytes)};
  for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
    std::vector<std::uint8_t> flipped = bytes;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_TRUE(seen.insert(MemoryDigest::of(flipped)).second) << bit;
  }
  // Lengths up to 70 cross the stripe boundaries at 32 and 64.
  for (std::size_t size = 0; size <= 70; ++size) {
    EXPECT_TRUE(seen.insert(MemoryDigest::of(std::vector<std::uint8_t>(size, 0))).second) << size;
  }
  std::vector<std::uint8_t> swapped = bytes;
  std::swap_ranges(swapped.begin(), swapped.begin() + 32, swapped.begin() + 32);
  EXPECT_TRUE(seen.insert(MemoryDigest::of(swapped)).second);
}

}  // namespace
}  // namespace zuv::sim
