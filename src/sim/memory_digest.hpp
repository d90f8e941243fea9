// A fast 64-bit digest of tile memory, so the simulated device can keep what
// a load wrote into each tile without keeping the bytes.
//
// Four lanes each take every fourth 8-byte little-endian word of the input in
// a multiply-rotate round, and the lanes are folded and mixed at the end. It
// runs at memory speed, where zlib's CRC-32 took most of a large load's time.
// It detects changes, it does not resist forgery; the same bytes give the same
// value however they are split across update calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zuv::sim {

class MemoryDigest {
 public:
  void update(std::span<const std::uint8_t> bytes);
  std::uint64_t value() const;

  // The digest of one byte string.
  static std::uint64_t of(std::span<const std::uint8_t> bytes) {
    MemoryDigest digest;
    digest.update(bytes);
    return digest.value();
  }

 private:
  static constexpr std::size_t kStripe = 32;
  void stripe(const std::uint8_t* bytes);

  std::array<std::uint64_t, 4> lanes_{0x9E3779B185EBCA87u, 0xC2B2AE3D27D4EB4Fu, 0x165667B19E3779F9u,
                                      0x85EBCA77C2B2AE63u};
  std::array<std::uint8_t, kStripe> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace zuv::sim
