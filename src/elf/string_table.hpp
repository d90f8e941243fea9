// Names in an ELF string table, looked up by offset.
//
// A name is readable when its offset lies inside the table, a NUL ends it
// inside the table, and it is valid UTF-8. Checking each lookup from scratch
// would cost the length of the name every time, and hostile objects point
// thousands of symbols or sections at one long string, or at every suffix of
// it. So the table remembers, per character boundary it has walked, whether
// the text from there on is readable: UTF-8 decoding from any position only
// ever visits lead bytes, so two walks that meet agree from there on, and a
// walk stops at the first position an earlier walk marked. All lookups
// together cost the table's length plus a constant per lookup.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zuv::elf {

class StringTable {
 public:
  // No table: no name can be read.
  StringTable() = default;
  // The bytes must outlive the returned names.
  explicit StringTable(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The NUL-terminated name at the offset, or null when it is not readable.
  const char* find(std::uint32_t offset);

 private:
  std::span<const std::uint8_t> bytes_;
  // One byte per table byte, allocated by the first lookup.
  std::vector<std::uint8_t> known_;
};

}  // namespace zuv::elf
