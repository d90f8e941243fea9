// What the simulated device shares with the models behind it (the
// bootloader, the running application's host session): the host memory they
// reach by DMA, the breach of protocol they report, and their answer to an
// HSP write the device is about to take.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zuv::sim {

// A register write as the device's reports show it.
inline std::string store_text(std::uint32_t offset, std::uint32_t value) {
  return fmt::format("store {:#x} <- {:#x}", offset, value);
}

// A breach of the host's side of the protocol: what the device expected and
// what came instead. The device reports the first one and falls silent.
struct Violation {
  std::string expected;
  std::string came;
};

// What the device does with an HSP value when its turn comes.
struct HspAnswer {
  bool taken = true;                                // false: it stays in the register, unanswered
  std::uint32_t register_value = 0;                 // what the register reads once it is taken
  std::optional<std::uint32_t> raise_at_next_load;  // the device's own write that follows
  std::optional<Violation> violation;               // not taken, and the device falls silent
};

// The host buffers attached through the driver, read and written in place at
// the address the host gave.
class HostMemory {
 public:
  struct Buffer {
    std::uint64_t address = 0;
    std::uint32_t size = 0;
  };

  // False when the index was attached already; the new range replaces it.
  bool attach(std::uint32_t index, Buffer buffer) {
    const auto [found, inserted] = buffers_.try_emplace(index, buffer);
    found->second = buffer;
    return inserted;
  }
  bool detach(std::uint32_t index) { return buffers_.erase(index) == 1; }
  void clear() { buffers_.clear(); }
  const std::map<std::uint32_t, Buffer>& buffers() const { return buffers_; }

  std::optional<std::uint32_t> size(std::uint32_t index) const {
    const auto found = buffers_.find(index);
    if (found == buffers_.end()) return std::nullopt;
    return found->second.size;
  }

  // Where bytes [offset, offset + size) of an attached buffer are; null
  // when they do not all lie inside one.
  std::uint8_t* bytes(std::uint32_t index, std::uint64_t offset, std::uint64_t size) const {
    const auto found = buffers_.find(index);
    if (found == buffers_.end() || offset > found->second.size || size > found->second.size - offset) return nullptr;
    return reinterpret_cast<std::uint8_t*>(found->second.address) + offset;
  }

 private:
  std::map<std::uint32_t, Buffer> buffers_;
};

}  // namespace zuv::sim
