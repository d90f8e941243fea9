#include "elf/string_table.hpp"

#include <cstddef>

namespace zuv::elf {
namespace {

enum Mark : std::uint8_t { kUnknown = 0, kReadable = 1, kUnreadable = 2 };

// The length of the UTF-8 character at `at` when it is valid and ends
// inside the table, else 0. No overlong forms, no surrogates, nothing above
// U+10FFFF; a NUL cannot continue a character.
std::size_t character_length(std::span<const std::uint8_t> bytes, std::size_t at) {
  const std::uint8_t first = bytes[at];
  if (first < 0x80) return 1;
  const std::size_t width = first >= 0xc2 && first <= 0xdf   ? 2
                            : first >= 0xe0 && first <= 0xef ? 3
                            : first >= 0xf0 && first <= 0xf4 ? 4
                                                             : 0;
  if (width == 0 || bytes.size() - at < width) return 0;
  // The second byte's range depends on the first; later bytes are plain
  // continuations.
  std::uint8_t low = 0x80, high = 0xbf;
  if (first == 0xe0) low = 0xa0;
  if (first == 0xed) high = 0x9f;
  if (first == 0xf0) low = 0x90;
  if (first == 0xf4) high = 0x8f;
  if (bytes[at + 1] < low || bytes[at + 1] > high) return 0;
  for (std::size_t k = 2; k < width; ++k) {
    if (bytes[at + k] < 0x80 || bytes[at + k] > 0xbf) return 0;
  }
  return width;
}

}  // namespace

const char* StringTable::find(std::uint32_t offset) {
  if (offset >= bytes_.size()) return nullptr;
  if (known_.empty()) known_.resize(bytes_.size(), kUnknown);

  // Walk to the first marked boundary, the NUL, or the first position where
  // the text cannot go on; what is found there holds for every boundary
  // before it.
  std::size_t at = offset;
  Mark result = kUnreadable;
  while (at < bytes_.size()) {
    if (known_[at] != kUnknown) {
      result = static_cast<Mark>(known_[at]);
      break;
    }
    if (bytes_[at] == 0) {
      result = kReadable;
      break;
    }
    const std::size_t length = character_length(bytes_, at);
    if (length == 0) break;
    at += length;
  }
  if (at < bytes_.size()) known_[at] = result;
  for (std::size_t walk = offset; walk < at; walk += character_length(bytes_, walk)) known_[walk] = result;

  if (result != kReadable) return nullptr;
  return reinterpret_cast<const char*>(bytes_.data() + offset);
}

}  // namespace zuv::elf
