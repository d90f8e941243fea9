// Test helper: a Cap'n Proto message written word by word, without the
// generated code, so tests can check the schema against the wire layout and
// write messages no builder would produce (shared targets, short structs,
// bad pointers). Only what the package tests need: struct, list, composite
// list, text, data and single far pointers, in up to a few segments.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_descriptor.hpp"

namespace zuv::package::testing {

// A memory file holding the bytes, positioned at its start.
inline FileDescriptor memory_file(std::string_view bytes) {
  FileDescriptor file(::memfd_create("package", MFD_CLOEXEC));
  if (!file.valid() || ::write(file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(file.get(), 0, SEEK_SET) != 0) {
    throw std::runtime_error("cannot make a memory file");
  }
  return file;
}

// A word in a segment.
struct Where {
  std::uint32_t segment = 0;
  std::uint32_t word = 0;

  Where operator+(std::uint32_t words) const { return {segment, word + words}; }
};

// List element sizes as the pointer encodes them.
enum class ElementSize : std::uint64_t {
  Void = 0,
  Bit = 1,
  Byte = 2,
  TwoBytes = 3,
  FourBytes = 4,
  EightBytes = 5,
  Pointer = 6,
  Composite = 7
};

class HandmadeMessage;

// A struct's sections, for writing its fields at their wire offsets.
struct StructAt {
  HandmadeMessage* message;
  Where data;
  std::uint16_t data_words;
  std::uint16_t pointer_words;

  Where pointer(std::uint16_t index) const { return data + data_words + index; }
  void u16(std::size_t byte, std::uint16_t value) const;
  void u32(std::size_t byte, std::uint32_t value) const;
  void u64(std::size_t byte, std::uint64_t value) const;
};

class HandmadeMessage {
 public:
  explicit HandmadeMessage(std::size_t segment_count = 1) : segments_(segment_count) {}

  // n zero words at the end of a segment.
  Where allocate(std::uint32_t segment, std::uint32_t words) {
    auto& s = segments_.at(segment);
    const Where at{segment, static_cast<std::uint32_t>(s.size())};
    s.resize(s.size() + words, 0);
    return at;
  }

  std::uint64_t& word(Where at) { return segments_.at(at.segment).at(at.word); }

  void put_bytes(Where at, std::size_t byte, const void* bytes, std::size_t size) {
    auto& s = segments_.at(at.segment);
    std::memcpy(reinterpret_cast<unsigned char*>(s.data() + at.word) + byte, bytes, size);
  }

  // The root pointer (word 0 of segment 0, allocated by the first call) and
  // its struct.
  StructAt root(std::uint16_t data_words, std::uint16_t pointer_words) {
    const Where pointer = allocate(0, 1);
    return new_struct(pointer, data_words, pointer_words);
  }

  // A struct allocated right after the current end of the pointer's segment.
  StructAt new_struct(Where pointer, std::uint16_t data_words, std::uint16_t pointer_words) {
    const Where target = allocate(pointer.segment, data_words + pointer_words);
    struct_pointer(pointer, target, data_words, pointer_words);
    return {this, target, data_words, pointer_words};
  }

  void struct_pointer(Where pointer, Where target, std::uint16_t data_words, std::uint16_t pointer_words) {
    word(pointer) = offset_bits(pointer, target) | std::uint64_t{data_words} << 32 | std::uint64_t{pointer_words} << 48;
  }

  void list_pointer(Where pointer, Where target, ElementSize size, std::uint32_t count) {
    word(pointer) =
        offset_bits(pointer, target) | 1 | static_cast<std::uint64_t>(size) << 32 | std::uint64_t{count} << 35;
  }

  // A composite list of count structs after its tag word; returns the elements.
  std::vector<StructAt> struct_list(Where pointer, std::uint32_t count, std::uint16_t data_words,
                                    std::uint16_t pointer_words) {
    const std::uint32_t element_words = data_words + pointer_words;
    const Where tag = allocate(pointer.segment, 1 + count * element_words);
    list_pointer(pointer, tag, ElementSize::Composite, count * element_words);
    word(tag) = std::uint64_t{count} << 2 | std::uint64_t{data_words} << 32 | std::uint64_t{pointer_words} << 48;
    std::vector<StructAt> elements;
    for (std::uint32_t i = 0; i < count; ++i) {
      elements.push_back({this, tag + 1 + i * element_words, data_words, pointer_words});
    }
    return elements;
  }

  // A byte list holding the text and its NUL.
  // Both return where the bytes start, for pointing at them again.
  Where text(Where pointer, std::string_view text) { return bytes(pointer, text, 1); }
  Where data(Where pointer, std::string_view bytes_) { return bytes(pointer, bytes_, 0); }

  void u32_list(Where pointer, std::span<const std::uint32_t> values) {
    const Where target = allocate(pointer.segment, static_cast<std::uint32_t>((values.size() + 1) / 2));
    list_pointer(pointer, target, ElementSize::FourBytes, static_cast<std::uint32_t>(values.size()));
    put_bytes(target, 0, values.data(), values.size() * 4);
  }

  // A single far pointer at `pointer` whose landing pad, allocated in
  // `segment`, is returned for the caller to fill with an ordinary pointer.
  Where far_pointer(Where pointer, std::uint32_t segment) {
    const Where pad = allocate(segment, 1);
    word(pointer) = 2 | std::uint64_t{pad.word} << 3 | std::uint64_t{segment} << 32;
    return pad;
  }

  // The message in stream framing.
  std::string bytes() const {
    std::vector<std::uint32_t> table{static_cast<std::uint32_t>(segments_.size() - 1)};
    for (const auto& s : segments_) table.push_back(static_cast<std::uint32_t>(s.size()));
    if (table.size() % 2 != 0) table.push_back(0);
    std::string out(reinterpret_cast<const char*>(table.data()), table.size() * 4);
    for (const auto& s : segments_) out.append(reinterpret_cast<const char*>(s.data()), s.size() * 8);
    return out;
  }

 private:
  static std::uint64_t offset_bits(Where pointer, Where target) {
    const auto offset = static_cast<std::int64_t>(target.word) - static_cast<std::int64_t>(pointer.word) - 1;
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2);
  }

  Where bytes(Where pointer, std::string_view bytes_, std::size_t terminator) {
    const std::size_t count = bytes_.size() + terminator;
    const Where target = allocate(pointer.segment, static_cast<std::uint32_t>((count + 7) / 8));
    list_pointer(pointer, target, ElementSize::Byte, static_cast<std::uint32_t>(count));
    put_bytes(target, 0, bytes_.data(), bytes_.size());
    return target;
  }

  std::vector<std::vector<std::uint64_t>> segments_;
};

inline void StructAt::u16(std::size_t byte, std::uint16_t value) const {
  message->put_bytes(data, byte, &value, 2);
}
inline void StructAt::u32(std::size_t byte, std::uint32_t value) const {
  message->put_bytes(data, byte, &value, 4);
}
inline void StructAt::u64(std::size_t byte, std::uint64_t value) const {
  message->put_bytes(data, byte, &value, 8);
}

}  // namespace zuv::package::testing
