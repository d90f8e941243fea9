/*
 * Hashes a byte stream in 32-byte stripes, holding back whatever does not fill one. update first
 * completes a stripe left partial by an earlier call, then reads whole stripes straight from the
 * input and keeps the tail in pending_. value folds lanes, length and tail into a local, so
 * updates may continue after it.
 */
#include "sim/memory_digest.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zuv::sim {
namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87u;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Fu;

// bits must stay within 1 to 63: at 0 the right shift would be by 64, which is undefined.
constexpr std::uint64_t rotate_left(std::uint64_t value, int bits) {
  return (value << bits) | (value >> (64 - bits));
}

std::uint64_t load_le64(const std::uint8_t* at) {
  std::uint64_t value;
  std::memcpy(&value, at, sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  return value;
}

}  // namespace

void MemoryDigest::stripe(const std::uint8_t* bytes) {
  for (std::size_t lane = 0; lane < lanes_.size(); ++lane) {
    lanes_[lane] = rotate_left(lanes_[lane] + load_le64(bytes + 8 * lane) * kPrime2, 31) * kPrime1;
  }
}

void MemoryDigest::update(std::span<const std::uint8_t> bytes) {
  total_ += bytes.size();
  if (pending_size_ != 0) {
    // With 20 bytes pending, a 50-byte update takes 12 here, hashes one more stripe from the input
    // and leaves 6 pending.
    const std::size_t take = std::min(kStripe - pending_size_, bytes.size());
    std::memcpy(pending_.data() + pending_size_, bytes.data(), take);
    pending_size_ += take;
    bytes = bytes.subspan(take);
    if (pending_size_ < kStripe) return;
    stripe(pending_.data());
    pending_size_ = 0;
  }
  // The lanes stay in registers for the bulk of the bytes.
  std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* const end = at + bytes.size() / kStripe * kStripe;
  for (; at != end; at += kStripe) {
    // These rounds must match stripe(), or the value would depend on how the input was split.
    a = rotate_left(a + load_le64(at) * kPrime2, 31) * kPrime1;
    b = rotate_left(b + load_le64(at + 8) * kPrime2, 31) * kPrime1;
    c = rotate_left(c + load_le64(at + 16) * kPrime2, 31) * kPrime1;
    d = rotate_left(d + load_le64(at + 24) * kPrime2, 31) * kPrime1;
  }
  lanes_ = {a, b, c, d};
  pending_size_ = bytes.size() % kStripe;
  if (pending_size_ != 0) std::memcpy(pending_.data(), end, pending_size_);
}

std::uint64_t MemoryDigest::value() const {
  std::uint64_t hash =
      rotate_left(lanes_[0], 1) + rotate_left(lanes_[1], 7) + rotate_left(lanes_[2], 12) + rotate_left(lanes_[3], 18);
  hash ^= total_ * kPrime1;
  // At most 31 bytes remain, and the rotation makes their order count.
  for (std::size_t i = 0; i < pending_size_; ++i) hash = rotate_left(hash ^ (pending_[i] * kPrime2), 11) * kPrime1;
  // Final mixing, so that every input bit reaches every output bit.
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  hash *= kPrime1;
  hash ^= hash >> 32;
  return hash;
}

}  // namespace zuv::sim
