// The Quenlith relocation encoder: a resolved value written into the image
// in the form its relocation type prescribes, once the value is known to
// fit that form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zuv::elf {

// The little-endian word at `location`. Throws ElfError Link "relocation
// outside section" unless all four bytes lie inside the image.
std::uint32_t read_u32(std::span<const std::uint8_t> image, std::size_t location);

// Copies the bytes to `location`. Throws ElfError Link "relocation outside
// section" unless they all lie inside the image; nothing is written then.
void write(std::span<std::uint8_t> image, std::size_t location, std::span<const std::uint8_t> bytes);

// Applies relocation `type` with the value S + A at `location` of the image;
// `base` is the relocation base the base-relative types subtract. Throws
// ElfError Link ("unknown Quenlith relocation {}", "unrepresentable
// relocation type {} value 0x{}" or "relocation outside section") and leaves
// the image unchanged then.
void apply_relocation(std::span<std::uint8_t> image, std::size_t location, std::uint32_t type, std::uint64_t value,
                      std::uint32_t base);

}  // namespace zuv::elf
