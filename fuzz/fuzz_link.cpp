// libFuzzer target: linking one object must either give an image that keeps
// the linker's promises or throw ElfError, whatever the bytes are.
//
// An input is four option bytes followed by the object:
//
//   byte 0, bits 0-1  the executable regions (all of them bounded to a few
//                     MiB, so that a zero-fill section claiming gigabytes is
//                     a refusal here rather than an allocation):
//                       0  none given: the default region from image_base,
//                          which (with the relocation base) sits 1 MiB below
//                          the top of the address space
//                       1  as object-link: 0x4c000 + byte 1 up to 0x80000
//                       2  two regions, given out of order:
//                          [0x50000, 0x50000 + 256 * byte 2 + 1) and
//                          [0x4c000, 0x4c000 + 16 * byte 1 + 1)
//                       3  [0x4c000 + 256 * byte 1, 0x4c000 + 256 * byte 2),
//                          which is no region when byte 1 >= byte 2
//   byte 0, bit 2     the external "ext" = 0x1000 * byte 3
//   byte 0, bit 3     the external "main" = 0x4c000 + byte 3 (moves the entry)
//   byte 0, bit 4     "keep" is a retained symbol
//
// The entry symbol is always "main", so that mutations of a seed that links
// keep reaching placement, relocation and the symbol table instead of
// stopping at the first root.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "elf/elf_error.hpp"
#include "elf/linker.hpp"

namespace {

constexpr std::size_t kOptionBytes = 4;
constexpr std::uint32_t kRelocationBase = 0x4c000;

zuv::elf::LinkOptions options_from(std::span<const std::uint8_t, kOptionBytes> bytes) {
  zuv::elf::LinkOptions options;
  options.entry_symbol = "main";
  options.image_base = kRelocationBase;
  const std::uint32_t b1 = bytes[1], b2 = bytes[2], b3 = bytes[3];
  switch (bytes[0] & 3) {
    case 0: options.image_base = 0xFFF00000; break;
    case 1: options.regions = {{kRelocationBase + b1, 0x80000}}; break;
    case 2:
      options.regions = {{0x50000, 0x50000 + 256 * b2 + 1}, {kRelocationBase, kRelocationBase + 16 * b1 + 1}};
      break;
    case 3: options.regions = {{kRelocationBase + 256 * b1, kRelocationBase + 256 * b2}}; break;
  }
  if (bytes[0] & 4) options.externals["ext"] = 0x1000 * b3;
  if (bytes[0] & 8) options.externals["main"] = kRelocationBase + b3;
  if (bytes[0] & 16) options.retained_symbols.push_back("keep");
  return options;
}

// The regions the sections went into: the options' own, or the default one.
std::vector<std::pair<std::uint32_t, std::uint32_t>> regions_of(const zuv::elf::LinkOptions& options) {
  if (!options.regions.empty()) return options.regions;
  return {{options.image_base, 0xFFFFFFFF}};
}

void require(bool holds) {
  if (!holds) __builtin_trap();
}

void check(const zuv::elf::LinkedImage& image, const zuv::elf::LinkOptions& options) {
  require(image.base == options.image_base);

  const auto regions = regions_of(options);
  std::size_t image_end = 0;
  for (std::size_t i = 0; i < image.segments.size(); ++i) {
    const zuv::elf::LinkedSegment& segment = image.segments[i];
    require(segment.size > 0);
    require(segment.offset <= image.bytes.size() && image.bytes.size() - segment.offset >= segment.size);
    // Inside one region, so also inside the address space.
    bool inside = false;
    for (const auto& [start, end] : regions) {
      inside = inside || (start <= segment.address && std::uint64_t{segment.address} + segment.size <= end);
    }
    require(inside);
    if (i > 0) {
      const zuv::elf::LinkedSegment& last = image.segments[i - 1];
      // In order and apart, in the image and on the device; two segments
      // that touch in both would have been one.
      require(segment.offset >= last.offset + last.size);
      require(segment.address >= std::uint64_t{last.address} + last.size);
      require(segment.offset != last.offset + last.size || segment.address != last.address + last.size);
    }
    image_end = segment.offset + segment.size;
  }
  require(image.bytes.size() == image_end);

  const auto entry = image.symbols.find(options.entry_symbol);
  require(entry != image.symbols.end() && entry->second == image.entry);
  for (const auto& [name, value] : options.externals) {
    const auto found = image.symbols.find(name);
    require(found != image.symbols.end() && found->second == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zuv::log::install(*zuv::log::Filter::parse("off"), zuv::log::Format::Human);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kOptionBytes) return 0;
  const zuv::elf::LinkOptions options = options_from(std::span<const std::uint8_t, kOptionBytes>(data, kOptionBytes));
  const std::span<const std::uint8_t> object(data + kOptionBytes, size - kOptionBytes);
  const std::span<const std::uint8_t> objects[] = {object};
  try {
    check(zuv::elf::link(objects, options), options);
  } catch (const zuv::elf::ElfError&) {
  }
  return 0;
}
