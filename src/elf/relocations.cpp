// One switch over the relocation type, with the few checks the types share
// (an upper bound, a multiple, the base below the value) as helpers. Every
// check runs before the first byte is written, and the bounds of the image
// are checked by the one write, so a failure leaves the image as it was.
// Each failing check shows the value it looked at: the value itself, the
// value less the base, or the quotient.
#include "elf/relocations.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "common/little_endian.hpp"
#include "elf/elf_error.hpp"

namespace zuv::elf {
namespace {

[[noreturn]] void outside() {
  throw ElfError::link("relocation outside section");
}

class Checks {
 public:
  explicit Checks(std::uint32_t type) : type_(type) {}

  void require(bool holds, std::uint64_t shown) const {
    if (!holds) throw ElfError::link(fmt::format("unrepresentable relocation type {} value 0x{:x}", type_, shown));
  }
  std::uint64_t at_most(std::uint64_t value, std::uint64_t largest) const {
    require(value <= largest, value);
    return value;
  }
  // The value divided by unit, which must divide it.
  std::uint64_t scaled(std::uint64_t value, std::uint64_t unit) const {
    require(value % unit == 0, value);
    return value / unit;
  }
  std::uint64_t above(std::uint64_t value, std::uint64_t base) const {
    require(value >= base, value);
    return value - base;
  }

 private:
  std::uint32_t type_;
};

constexpr std::uint64_t bits(unsigned width) {
  return (std::uint64_t{1} << width) - 1;
}

void put(std::span<std::uint8_t> image, std::size_t location, std::uint64_t value, std::size_t bytes) {
  std::array<std::uint8_t, 8> encoded{};
  store_le(encoded.data(), value, bytes);
  write(image, location, std::span<const std::uint8_t>(encoded.data(), bytes));
}

// Replaces the bits of `mask` in the word at location, keeping every other.
void merge(std::span<std::uint8_t> image, std::size_t location, std::uint32_t mask, std::uint64_t field) {
  const std::uint32_t word = (read_u32(image, location) & ~mask) | (static_cast<std::uint32_t>(field) & mask);
  put(image, location, word, 4);
}

}  // namespace

std::uint32_t read_u32(std::span<const std::uint8_t> image, std::size_t location) {
  if (location > image.size() || image.size() - location < 4) outside();
  return load_le32(image.data() + location);
}

void write(std::span<std::uint8_t> image, std::size_t location, std::span<const std::uint8_t> bytes) {
  if (location > image.size() || image.size() - location < bytes.size()) outside();
  if (!bytes.empty()) std::memcpy(image.data() + location, bytes.data(), bytes.size());
}

void apply_relocation(std::span<std::uint8_t> image, std::size_t location, std::uint32_t type, std::uint64_t value,
                      std::uint32_t base) {
  const Checks check(type);
  switch (type) {
    case 0: return;
    case 1:
      // Its own bounds test, reported like a value that does not fit.
      check.require(value <= 0xFF && location < image.size(), value);
      image[location] = static_cast<std::uint8_t>(value);
      return;
    case 2: return put(image, location, check.at_most(value, 0xFFFF), 2);
    case 3: return merge(image, location, bits(20), check.at_most(value, bits(20)));
    case 4: return put(image, location, check.at_most(value, 0xFFFFFFFF), 4);
    case 5: return put(image, location, value, 8);
    case 6: {
      const std::uint64_t quotient = check.scaled(check.above(value, base), 4);
      return put(image, location, check.at_most(quotient, 0xFFFF), 2);
    }
    case 7: return merge(image, location, bits(18), check.at_most(check.scaled(value, 4), bits(18)));
    case 8: return merge(image, location, bits(19), check.at_most(check.scaled(value, 4), bits(19)));
    case 9: {
      check.require(value % 4 == 0, value);
      const std::uint64_t q = check.at_most(check.above(value, base) / 4, 0xFFFF);
      return merge(image, location, 0x000F0FFF, (q & 0xFFF) | (q >> 12 & 0xF) << 16);
    }
    case 14: return put(image, location, check.at_most(check.scaled(value, 8), 0xFFFF), 2);
    case 15: return put(image, location, check.at_most(check.scaled(value, 16), 0xFFFF), 2);
    case 16: return put(image, location, check.at_most(check.scaled(value, 32), 0xFFFF), 2);
    case 17: return merge(image, location, bits(21), check.at_most(value, bits(21)));
    default:  // 10 to 13, and everything above 17
      throw ElfError::link(fmt::format("unknown Quenlith relocation {}", type));
  }
}

}  // namespace zuv::elf
