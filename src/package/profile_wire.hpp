// The Cap'n Proto stream framing and pointer words, as the profile reader
// and writer use them directly (profile_read.cpp, profile_write.cpp).
//
// A message is a segment table (the number of segments less one, then each
// segment's size in words, as little-endian u32, padded to a whole word)
// followed by the segments. Positions here are word numbers counted from the
// first word of the first segment, so that every segment has one range of
// them and a pointer's target is a position like any other.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zuv::package::wire {

inline constexpr std::uint64_t kWordBytes = 8;
// No honest writer needs more segments than this; a larger count is refused
// before the table is read, as for packages.
inline constexpr std::uint64_t kMaxSegments = 512;
// The largest segment the library's builders and readers use, and so the
// largest a writer of ours makes: every near pointer within it is in range.
inline constexpr std::uint64_t kMaxSegmentWords = (std::uint64_t{1} << 29) - 1;

// List element sizes as a list pointer encodes them.
enum ElementSize : unsigned {
  Void = 0,
  Bit = 1,
  Byte = 2,
  TwoBytes = 3,
  FourBytes = 4,
  EightBytes = 5,
  PointerSize = 6,
  Composite = 7
};

struct Segment {
  std::uint64_t start = 0;  // position of its first word
  std::uint64_t words = 0;
};

struct Layout {
  std::uint64_t table_bytes = 0;
  std::vector<Segment> segments;
  std::uint64_t words = 0;  // of all segments

  std::uint64_t bytes() const { return table_bytes + words * kWordBytes; }

  // The table's size from its first word.
  static std::uint64_t table_bytes_for(std::uint32_t first_word);
  // Throws PackageError Capnp for more than kMaxSegments segments.
  static std::uint64_t checked_segment_count(std::uint32_t first_word);
  // The layout of a whole table (table_bytes_for of its first word).
  static Layout parse(std::span<const unsigned char> table);
};

// The words a list of `count` elements of this size takes, a composite
// list's tag included (its count is in words).
inline std::uint64_t list_words(unsigned size, std::uint64_t count) {
  switch (size) {
    case ElementSize::Void: return 0;
    case ElementSize::Bit: return (count + 63) / 64;
    case ElementSize::Byte: return (count + 7) / 8;
    case ElementSize::TwoBytes: return (count + 3) / 4;
    case ElementSize::FourBytes: return (count + 1) / 2;
    case ElementSize::EightBytes:
    case ElementSize::PointerSize: return count;
    default: return count + 1;
  }
}

// Pointer words. Offsets are in words from the word after the pointer.
inline std::uint64_t struct_pointer(std::int64_t offset, std::uint16_t data_words, std::uint16_t pointer_count) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2) | std::uint64_t{data_words} << 32 |
         std::uint64_t{pointer_count} << 48;
}
inline std::uint64_t list_pointer(std::int64_t offset, ElementSize size, std::uint32_t count) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2) | 1 | std::uint64_t{size} << 32 |
         std::uint64_t{count} << 35;
}
// The tag word in front of a composite list's elements.
inline std::uint64_t list_tag(std::uint32_t count, std::uint16_t data_words, std::uint16_t pointer_count) {
  return std::uint64_t{count} << 2 | std::uint64_t{data_words} << 32 | std::uint64_t{pointer_count} << 48;
}
// A single far pointer to a landing pad at `offset` words into `segment`.
inline std::uint64_t far_pointer(std::uint32_t segment, std::uint32_t offset) {
  return 2 | std::uint64_t{offset} << 3 | std::uint64_t{segment} << 32;
}

}  // namespace zuv::package::wire
