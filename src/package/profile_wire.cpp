/*
 * Decodes a segment table in two stages: its first word gives the table's size, then parse takes
 * the whole table and lays the segments end to end. Both stages apply the same segment limit.
 */
#include "package/profile_wire.hpp"

#include <endian.h>
#include <fmt/format.h>

#include <cstring>

#include "package/package_error.hpp"

namespace zuv::package::wire {
namespace {

std::uint32_t load_u32(const unsigned char* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return le32toh(value);
}

}  // namespace

std::uint64_t Layout::checked_segment_count(std::uint32_t first_word) {
  // Widened before adding, so 0xFFFFFFFF cannot wrap to a count of 0.
  const std::uint64_t count = std::uint64_t{first_word} + 1;
  if (count > kMaxSegments) {
    throw PackageError::capnp(fmt::format("Message has {} segments, more than the limit of {}.", count, kMaxSegments));
  }
  return count;
}

std::uint64_t Layout::table_bytes_for(std::uint32_t first_word) {
  // The count and sizes are count + 1 u32s, padded: 3 segments take 16 bytes, 4 take 24.
  return (checked_segment_count(first_word) / 2 + 1) * kWordBytes;
}

Layout Layout::parse(std::span<const unsigned char> table) {
  Layout layout;
  const std::uint64_t count = checked_segment_count(load_u32(table.data()));
  layout.table_bytes = (count / 2 + 1) * kWordBytes;
  layout.segments.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t words = load_u32(table.data() + 4 + 4 * i);
    // Segments of 5 and 3 words start at 0 and 5.
    layout.segments.push_back({layout.words, words});
    layout.words += words;
  }
  return layout;
}

}  // namespace zuv::package::wire
