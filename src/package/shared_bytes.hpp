// Immutable byte strings that can share one block of memory.
//
// Reading a package copies the message out of the file once, into one block
// (see MessageFile). A copy of every segment's data on top of that would cost
// a second pass over a gigabyte and a page fault per 4 KiB of fresh memory;
// instead each segment's bytes hold a share of the block, so the model still
// owns its data and nothing refers back into the file.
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

}  // namespace zuv::package
