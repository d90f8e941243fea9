// The generator's two sources of deterministic noise: a stream for filling
// byte ranges and independent draws keyed by position. Both give the same
// values for the same seed on every platform, so generated files can be
// compared byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zuv::tools {

// xorshift64*: fast, and the same bytes for the same state everywhere.
inline void fill_pseudo_random(std::uint8_t* bytes, std::size_t size, std::uint64_t& state) {
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const std::uint64_t word = state * 0x2545F4914F6CDD1DULL;
    std::memcpy(bytes + i, &word, 8);
  }
  for (; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
}

// splitmix64's finaliser over a seed and two coordinates: the draw for (a, b)
// does not depend on which other draws were made before it.
inline std::uint64_t draw(std::uint64_t seed, std::uint64_t a, std::uint64_t b) {
  std::uint64_t z = seed ^ (a * 0x9E3779B97F4A7C15ULL) ^ (b * 0xD1B54A32D192ED03ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace zuv::tools
