// Small Quenlith objects assembled in memory for the unit tests: the given
// sections laid out one after another behind the ELF header, then the
// section-name table (the last section) and the section-header table.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuv::elf::test {

using Bytes = std::vector<std::uint8_t>;

// Stores the low `width` bytes of `value`, lowest first, overwriting in place or growing the
// buffer with zeros to reach the offset. On an empty buffer, offset 2, value 0xF8 and width 2 give
// 00 00 F8 00. `width` must not exceed 4, as a 32-bit value cannot be shifted by 32.
inline void put(Bytes& bytes, std::size_t offset, std::uint32_t value, std::size_t width = 4) {
  if (bytes.size() < offset + width) bytes.resize(offset + width);
  for (std::size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline void append(Bytes& bytes, std::uint32_t value, std::size_t width = 4) {
  put(bytes, bytes.size(), value, width);
}

// A string table; offset 0 holds the empty name.
struct Strings {
  Bytes bytes{0};
  // Equal texts are not shared: adding "ab" twice to a new table returns 1, then 4.
  std::uint32_t add(std::string_view text) {
    const auto offset = static_cast<std::uint32_t>(bytes.size());
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return offset;
  }
};

// The 16 bytes of an Elf32_Sym, whose field order differs from the parameters': name, value, a
// size of 0, info, other, section index.
inline Bytes symbol(std::uint32_t name, std::uint8_t type, std::uint8_t binding, std::uint16_t shndx,
                    std::uint32_t value = 0) {
  Bytes entry;
  for (std::uint32_t word : {name, value, 0u}) append(entry, word);
  append(entry, ELF32_ST_INFO(binding, type), 1);
  append(entry, 0, 1);
  append(entry, shndx, 2);
  return entry;
}

// An Elf32_Rel: the symbol index sits above the low 8 bits that hold the type, so symbol 3 with
// type 2 is stored as 0x302.
inline Bytes relocation(std::uint32_t offset, std::uint32_t symbol, std::uint8_t type) {
  Bytes entry;
  append(entry, offset);
  append(entry, ELF32_R_INFO(symbol, type));
  return entry;
}

// An Elf32_Rela is the same 8 bytes followed by the addend in two's complement, so -4 ends the
// entry with FC FF FF FF.
inline Bytes relocation(std::uint32_t offset, std::uint32_t symbol, std::uint8_t type, std::int32_t addend) {
  Bytes entry = relocation(offset, symbol, type);
  append(entry, static_cast<std::uint32_t>(addend));
  return entry;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// build_object fills the first three members by position, so their order matters.
struct SectionSpec {
  std::string name;
  std::uint32_t type = SHT_PROGBITS;
  Bytes data;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint32_t entsize = 0;
  std::uint32_t flags = 0;
  std::uint32_t addralign = 1;
  // sh_size when it is not the length of `data` (SHT_NOBITS).
  std::optional<std::uint32_t> size = std::nullopt;
};

inline constexpr std::size_t kShoffAt = offsetof(Elf32_Ehdr, e_shoff);

// The object, with headers 1.. for the sections given and the name table
// after them.
inline Bytes build_object(std::vector<SectionSpec> sections) {
  Strings names;
  std::vector<std::uint32_t> name_offsets;
  for (const SectionSpec& section : sections) name_offsets.push_back(names.add(section.name));
  // The table's own name goes in before its bytes are copied into the last section, or that
  // section's name would lie outside it.
  name_offsets.push_back(names.add(".shstrtab"));
  sections.push_back({".shstrtab", SHT_STRTAB, names.bytes});

  Bytes bytes(sizeof(Elf32_Ehdr));
  std::memcpy(bytes.data(), ELFMAG, SELFMAG);
  bytes[EI_CLASS] = ELFCLASS32;
  bytes[EI_DATA] = ELFDATA2LSB;
  bytes[EI_VERSION] = EV_CURRENT;
  put(bytes, offsetof(Elf32_Ehdr, e_type), ET_REL, 2);
  put(bytes, offsetof(Elf32_Ehdr, e_machine), 0xF8, 2);
  put(bytes, offsetof(Elf32_Ehdr, e_version), EV_CURRENT);
  put(bytes, offsetof(Elf32_Ehdr, e_ehsize), sizeof(Elf32_Ehdr), 2);
  put(bytes, offsetof(Elf32_Ehdr, e_shentsize), sizeof(Elf32_Shdr), 2);
  // Header 0 is counted here but is not in `sections`: two given sections and the name table make
  // e_shnum 4 and e_shstrndx 3.
  put(bytes, offsetof(Elf32_Ehdr, e_shnum), static_cast<std::uint32_t>(sections.size() + 1), 2);
  put(bytes, offsetof(Elf32_Ehdr, e_shstrndx), static_cast<std::uint32_t>(sections.size()), 2);

  std::vector<std::uint32_t> offsets;
  for (const SectionSpec& section : sections) {
    // Rounds up to a multiple of 4, so 53 becomes 56 and 56 stays; `addralign` does not affect the
    // placement.
    bytes.resize((bytes.size() + 3) & ~std::size_t{3});
    offsets.push_back(static_cast<std::uint32_t>(bytes.size()));
    bytes.insert(bytes.end(), section.data.begin(), section.data.end());
  }
  bytes.resize((bytes.size() + 3) & ~std::size_t{3});
  // The header table's offset is known only now, after all the section data.
  put(bytes, kShoffAt, static_cast<std::uint32_t>(bytes.size()));
  // Header 0, the null section, is all zeros.
  bytes.resize(bytes.size() + sizeof(Elf32_Shdr));
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const SectionSpec& section = sections[i];
    // An explicit size changes only sh_size, not the bytes laid out.
    const auto size = section.size.value_or(static_cast<std::uint32_t>(section.data.size()));
    for (std::uint32_t word : {name_offsets[i], section.type, section.flags, 0u, offsets[i], size, section.link,
                               section.info, section.addralign, section.entsize}) {
      append(bytes, word);
    }
  }
  return bytes;
}

// Where section header `index` starts.
inline std::size_t header_at(const Bytes& bytes, std::size_t index) {
  std::uint32_t shoff;
  std::memcpy(&shoff, bytes.data() + kShoffAt, sizeof shoff);
  return shoff + index * sizeof(Elf32_Shdr);
}

}  // namespace zuv::elf::test
