#include "elf/string_table.hpp"

#include <cstddef>
#include <string_view>

#include "common/text.hpp"

namespace zuv::elf {
namespace {

enum Mark : std::uint8_t { kUnknown = 0, kReadable = 1, kUnreadable = 2 };

// The length of the UTF-8 character at `at` when it is valid and ends
// inside the table, else 0. A NUL cannot continue a character.
std::size_t character_length(std::span<const std::uint8_t> bytes, std::size_t at) {
  const Utf8Character character =
      utf8_character(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), at);
  return character.kind == Utf8Character::Valid ? character.length : 0;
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
