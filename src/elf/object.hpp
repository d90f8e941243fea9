// Reading Quenlith relocatable objects: the sections, symbols and relocation
// entries that inspection and linking work from.
//
// The reader is libelf's, over the caller's bytes. libelf is lenient about
// tables that do not fit the file (a truncated section-header table reads as
// "no sections"), so every table is bounds-checked here before libelf is asked
// for it, and any malformed table is an ElfError::Object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zuv::elf {

inline constexpr std::uint16_t kQuenlithMachine = 248;

// The checks made before the reader sees the bytes: at least 20 bytes, the
// ELF magic, 32-bit and little-endian (else Link "kernel object is not
// little-endian ELF32"), then e_machine 248 (else Link "ELF machine 0x{} is
// not Quenlith").
void check_object_header(std::span<const std::uint8_t> bytes);

struct Section {
  std::size_t index = 0;
  std::optional<std::string> name;  // nullopt when unreadable
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t size = 0;
  std::uint32_t addralign = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::span<const std::uint8_t> contents;  // empty for SHT_NOBITS
};

struct Symbol {
  std::size_t index = 0;
  std::optional<std::string> name;  // nullopt when unreadable
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t type = 0;
  std::uint8_t binding = 0;
  std::uint16_t shndx = 0;          // as stored; SHN_XINDEX resolved in section_index
  std::uint32_t section_index = 0;  // the real section, when the symbol lies in one

  bool is_undefined() const;
  bool is_absolute() const;
  bool is_common() const;
  bool is_file() const;
  bool is_global() const;
  bool is_weak() const;
  bool is_definition() const;
  // The section the symbol lies in, if any.
  std::optional<std::uint32_t> section() const;
};

struct Relocation {
  std::uint32_t offset = 0;
  std::uint32_t type = 0;
  std::uint32_t symbol = 0;  // 0: absolute target
  std::int64_t addend = 0;   // r_addend for RELA, 0 for REL
};

class ObjectFile {
 public:
  // Runs check_object_header, then reads every table. Throws ElfError.
  // The bytes must outlive the object (sections refer into them).
  static ObjectFile read(std::span<const std::uint8_t> bytes);

  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }
  // Entries of every relocation section that applies to the section, in
  // relocation-section order then entry order.
  std::span<const Relocation> relocations_for(std::size_t section_index) const;
  // Every relocation section's entries, by the section they apply to.
  const std::map<std::size_t, std::vector<Relocation>>& relocations() const { return relocations_; }

 private:
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  std::map<std::size_t, std::vector<Relocation>> relocations_;
};

}  // namespace zuv::elf
