// Immutable byte strings that can share one block of memory.
//
// Reading a package copies every segment's data out of the file. A copy into
// one block per segment costs a page fault per 4 KiB of fresh memory, which
// dominates reading a 1 GiB package; copying them all into one block that the
// kernel can back with huge pages (ByteArena) costs a few hundred. Each
// segment's bytes then hold a share of the block, so the model still owns its
// data and nothing refers back into the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

namespace zuv::package {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the bytes as its own block.
  SharedBytes(std::vector<std::uint8_t> bytes);  // NOLINT: implicit, a byte string is a byte string
  SharedBytes(std::initializer_list<std::uint8_t> bytes) : SharedBytes(std::vector<std::uint8_t>(bytes)) {}
  // A share of a block that `owner` keeps alive.
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}

  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  auto begin() const noexcept { return bytes_.begin(); }
  auto end() const noexcept { return bytes_.end(); }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b);

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> bytes_;
};

// One anonymous mapping that byte strings are copied into, one after another.
// Its capacity is reserved up front (address space only) and the part never
// used is returned when the arena is sealed.
class ByteArena {
 public:
  explicit ByteArena(std::size_t capacity);

  // Copies the bytes into the arena, or into a block of their own once the
  // arena is full.
  SharedBytes copy(std::span<const std::uint8_t> bytes);

  // Gives back the unused reservation; copy() must not be called afterwards.
  void seal();

 private:
  struct Block;
  std::shared_ptr<Block> block_;
  std::size_t used_ = 0;
};

}  // namespace zuv::package
