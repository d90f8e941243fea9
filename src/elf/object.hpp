// Reading Quenlith relocatable objects: the sections, symbols and relocation
// entries that inspection and linking work from.
//
// The reader works in place on the caller's bytes and keeps views into them,
// so the bytes must outlive the ObjectFile and everything taken from it
// (names, contents, relocation tables). Every table is bounds-checked against
// the file when the object is read, and any malformed table is an
// ElfError::Object then, never later.
//
// Cost: reading takes time and memory in proportion to the file, whatever
// its counts and offsets claim. What is kept per section header (40 bytes in
// the file) is 48 bytes and per symbol (16 bytes) is 32; names are pointers
// into the string tables, validated once per table byte (string_table.hpp);
// relocation entries are decoded when asked for, not when read, and
// relocation sections that share bytes of the file are refused, since every
// consumer would otherwise decode the shared entries once per section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zuv::elf {

inline constexpr std::uint16_t kQuenlithMachine = 248;

// What check_object_header looks at: the identification and e_machine.
inline constexpr std::size_t kObjectHeaderBytes = 20;

// The most an object file may hold. A tile's memory is 624 KiB, so an object
// of device code, with its symbols, relocations and debugging information, is
// a few megabytes; this is four hundred tiles' worth, there so that a device
// or an endless pipe named as an object ends in an error instead of filling
// memory. A stream read up to it costs a few seconds, and half as much
// memory again while its buffer grows.
inline constexpr std::size_t kMaxObjectBytes = std::size_t{256} << 20;

// The checks made before the reader sees the bytes: at least 20 bytes, the
// ELF magic, 32-bit and little-endian (else Link "kernel object is not
// little-endian ELF32"), then e_machine 248 (else Link "ELF machine 0x{} is
// not Quenlith"). Looks at the first kObjectHeaderBytes only.
void check_object_header(std::span<const std::uint8_t> bytes);

struct Section {
  std::uint32_t index = 0;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t size = 0;
  std::uint32_t addralign = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint32_t entsize = 0;
  // The name: NUL-terminated UTF-8 inside the section-name table, or null
  // when it cannot be read.
  const char* name_text = nullptr;
  // The contents in the file; null for SHT_NOBITS and empty sections.
  const std::uint8_t* data = nullptr;

  // Measures the name on each call.
  std::optional<std::string_view> name() const;
  // Empty for SHT_NOBITS. Of a compressed section, the stored bytes:
  // compression header and compressed data.
  std::span<const std::uint8_t> contents() const;
  // SHF_COMPRESSED: the contents are stored compressed.
  bool compressed() const;
};

struct Symbol {
  std::uint32_t index = 0;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint32_t section_index = 0;  // the real section, when the symbol lies in one
  std::uint16_t shndx = 0;          // as stored; SHN_XINDEX resolved in section_index
  std::uint8_t type = 0;
  std::uint8_t binding = 0;
  // The name: NUL-terminated UTF-8 inside the symbol string table, or null
  // when it cannot be read.
  const char* name_text = nullptr;

  // Measures the name on each call.
  std::optional<std::string_view> name() const;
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

  friend bool operator==(const Relocation&, const Relocation&) = default;
};

// The entries of one non-empty relocation section, decoded on access. Every
// symbol index in them has been checked against the symbol table.
struct RelocationTable {
  const std::uint8_t* data = nullptr;
  std::uint32_t count = 0;
  std::uint32_t section_index = 0;  // the relocation section
  std::uint32_t target = 0;         // the section it applies to (sh_info)
  bool rela = false;

  // k < count.
  Relocation entry(std::size_t k) const;
  // Just the type of entry k (k < count), for scans that need no more.
  std::uint32_t type(std::size_t k) const;
};

// The length a compressed section's contents inflate to, as its compression
// header states. Throws ElfError Object when there is no such header.
std::uint32_t inflated_size(const Section& section);

// Inflates a compressed section into `out`, which holds exactly
// inflated_size bytes. Throws ElfError Object for a method other than zlib,
// corrupt data, or data that inflates to another length than its header
// states. Costs the length of the contents and of `out`, nothing more.
void inflate_into(const Section& section, std::span<std::uint8_t> out);

class ObjectFile {
 public:
  // Reads every table of a 32-bit little-endian ELF file; whether it is a
  // Quenlith object is check_object_header's question, not this one's.
  // Throws ElfError Object.
  static ObjectFile read(std::span<const std::uint8_t> bytes);

  // In header order, without the null entry.
  std::span<const Section> sections() const { return sections_; }
  // In symbol-table order, without the null entry.
  std::span<const Symbol> symbols() const { return symbols_; }
  // Every non-empty relocation section, ordered by the section it applies
  // to, then by its own index.
  std::span<const RelocationTable> relocation_tables() const { return relocation_tables_; }
  // The tables of the relocation sections that apply to the section, in
  // relocation-section order.
  std::span<const RelocationTable> relocation_tables_for(std::uint32_t section_index) const;
  // Their entries, in relocation-section order then entry order.
  std::vector<Relocation> relocations_for(std::uint32_t section_index) const;
  // The length of the bytes the object was read from.
  std::size_t file_size() const { return file_size_; }

 private:
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  std::vector<RelocationTable> relocation_tables_;
  std::size_t file_size_ = 0;
};

}  // namespace zuv::elf
