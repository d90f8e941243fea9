// Object reading on libelf. What this adds to libelf: the header checks of a
// Quenlith object, bounds checks of every table against the file (libelf
// reads a section-header table that does not fit as an empty one), and the
// classification of symbols. It reads; it never resolves or relocates.
#include "elf/object.hpp"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "common/text.hpp"
#include "elf/elf_error.hpp"

namespace zuv::elf {
namespace {

constexpr std::size_t kEhdrSize = sizeof(Elf32_Ehdr);
constexpr std::size_t kShdrSize = sizeof(Elf32_Shdr);
constexpr std::size_t kSymSize = sizeof(Elf32_Sym);

struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

[[noreturn]] void reader_error(std::string message) { throw ElfError::object(std::move(message)); }

[[noreturn]] void libelf_error(std::string_view what) {
  reader_error(fmt::format("{}: {}", what, elf_errmsg(-1)));
}

template <class T>
T load_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);  // host is little-endian
  return value;
}

// The section-header table must lie inside the file; returns the number of
// section headers (the extended count of header 0 when e_shnum is 0).
std::size_t checked_section_count(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kEhdrSize) reader_error("file is too short for an ELF header");
  const auto shoff = load_le<std::uint32_t>(bytes, offsetof(Elf32_Ehdr, e_shoff));
  const auto shentsize = load_le<std::uint16_t>(bytes, offsetof(Elf32_Ehdr, e_shentsize));
  const auto shnum = load_le<std::uint16_t>(bytes, offsetof(Elf32_Ehdr, e_shnum));
  if (shoff == 0) {
    if (shnum != 0) reader_error(fmt::format("{} section headers at offset 0", shnum));
    return 0;
  }
  if (shentsize != kShdrSize) reader_error(fmt::format("section header size {} is not {}", shentsize, kShdrSize));
  if (std::uint64_t{shoff} + kShdrSize > bytes.size()) {
    reader_error(fmt::format("section header table at 0x{:x} lies outside the file", shoff));
  }
  std::uint64_t count = shnum;
  if (count == 0) count = load_le<std::uint32_t>(bytes, shoff + offsetof(Elf32_Shdr, sh_size));
  if (std::uint64_t{shoff} + count * kShdrSize > bytes.size()) {
    reader_error(fmt::format("section header table of {} entries at 0x{:x} lies outside the file", count, shoff));
  }
  return static_cast<std::size_t>(count);
}

std::optional<std::string> read_name(Elf* elf, std::size_t string_section, std::size_t offset) {
  const char* text = elf_strptr(elf, string_section, offset);
  if (text == nullptr) return std::nullopt;
  std::string name(text);
  if (!is_utf8(name)) return std::nullopt;
  return name;
}

Elf_Data* section_data(Elf_Scn* scn, std::size_t index) {
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr) libelf_error(fmt::format("section {}", index));
  return data;
}

}  // namespace

void check_object_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 20 || bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F' ||
      bytes[EI_CLASS] != ELFCLASS32 || bytes[EI_DATA] != ELFDATA2LSB) {
    throw ElfError::link("kernel object is not little-endian ELF32");
  }
  const auto machine = static_cast<std::uint16_t>(bytes[18] | (bytes[19] << 8));
  if (machine != kQuenlithMachine) throw ElfError::link(fmt::format("ELF machine 0x{:x} is not Quenlith", machine));
}

bool Symbol::is_undefined() const { return shndx == SHN_UNDEF; }
bool Symbol::is_absolute() const { return shndx == SHN_ABS && type != STT_FILE; }
bool Symbol::is_common() const { return shndx == SHN_COMMON; }
bool Symbol::is_file() const { return type == STT_FILE; }
bool Symbol::is_global() const { return binding != STB_LOCAL; }
bool Symbol::is_weak() const { return binding == STB_WEAK; }

bool Symbol::is_definition() const {
  if (shndx == SHN_UNDEF || (shndx >= SHN_LORESERVE && shndx != SHN_XINDEX)) return false;
  if (type == STT_OBJECT || type == STT_FUNC) return true;
  if (type != STT_NOTYPE) return false;
  // Local "$" labels are mapping symbols ($d, $x), not definitions.
  return binding != STB_LOCAL || !name || !name->starts_with("$");
}

std::optional<std::uint32_t> Symbol::section() const {
  if (shndx == SHN_UNDEF || (shndx >= SHN_LORESERVE && shndx != SHN_XINDEX)) return std::nullopt;
  return section_index;
}

std::span<const Relocation> ObjectFile::relocations_for(std::size_t section_index) const {
  const auto found = relocations_.find(section_index);
  if (found == relocations_.end()) return {};
  return found->second;
}

ObjectFile ObjectFile::read(std::span<const std::uint8_t> bytes) {
  check_object_header(bytes);
  const std::size_t section_count = checked_section_count(bytes);

  static const unsigned version = elf_version(EV_CURRENT);
  (void)version;
  // libelf may convert a private image in place, so it gets its own copy.
  std::vector<char> image(bytes.begin(), bytes.end());
  ElfHandle elf(elf_memory(image.data(), image.size()));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) libelf_error("not an ELF object");

  std::size_t shnum = 0;
  std::size_t shstrndx = 0;
  if (elf_getshdrnum(elf.get(), &shnum) != 0) libelf_error("section count");
  if (shnum != section_count) reader_error("section header table does not fit the file");
  if (shnum > 0 && elf_getshdrstrndx(elf.get(), &shstrndx) != 0) libelf_error("section name table");

  ObjectFile object;
  std::vector<GElf_Shdr> headers(shnum);
  for (std::size_t i = 1; i < shnum; ++i) {
    Elf_Scn* scn = elf_getscn(elf.get(), i);
    if (scn == nullptr || gelf_getshdr(scn, &headers[i]) == nullptr) libelf_error(fmt::format("section {}", i));
    const GElf_Shdr& header = headers[i];
    Section section;
    section.index = i;
    section.name = read_name(elf.get(), shstrndx, header.sh_name);
    section.type = header.sh_type;
    section.flags = static_cast<std::uint32_t>(header.sh_flags);
    section.size = static_cast<std::uint32_t>(header.sh_size);
    section.addralign = static_cast<std::uint32_t>(header.sh_addralign);
    section.link = header.sh_link;
    section.info = header.sh_info;
    if (header.sh_type != SHT_NOBITS && header.sh_size > 0) {
      if (header.sh_offset + header.sh_size > bytes.size()) {
        reader_error(fmt::format("section {} data at 0x{:x} of {} bytes lies outside the file", i,
                                 header.sh_offset, header.sh_size));
      }
      section.contents = bytes.subspan(header.sh_offset, header.sh_size);
    }
    object.sections_.push_back(std::move(section));
  }

  const auto section_of_type = [&](std::uint32_t type, std::optional<std::size_t> link = std::nullopt) {
    for (std::size_t i = 1; i < shnum; ++i) {
      if (headers[i].sh_type == type && (!link || headers[i].sh_link == *link)) return i;
    }
    return std::size_t{0};
  };

  const std::size_t symtab = section_of_type(SHT_SYMTAB);
  std::size_t symbol_count = 0;
  if (symtab != 0) {
    const GElf_Shdr& header = headers[symtab];
    if (header.sh_entsize != kSymSize || header.sh_size % kSymSize != 0) {
      reader_error(fmt::format("symbol table section {} has entries of {} bytes in {} bytes", symtab,
                               header.sh_entsize, header.sh_size));
    }
    symbol_count = header.sh_size / kSymSize;
    Elf_Data* data = section_data(elf_getscn(elf.get(), symtab), symtab);
    Elf_Data* index_data = nullptr;
    if (const std::size_t shndx_table = section_of_type(SHT_SYMTAB_SHNDX, symtab); shndx_table != 0) {
      if (headers[shndx_table].sh_size < symbol_count * sizeof(Elf32_Word)) {
        reader_error(fmt::format("extended section index table {} is shorter than the symbol table", shndx_table));
      }
      index_data = section_data(elf_getscn(elf.get(), shndx_table), shndx_table);
    }
    for (std::size_t i = 1; i < symbol_count; ++i) {
      GElf_Sym sym;
      Elf32_Word extended = 0;
      if (gelf_getsymshndx(data, index_data, static_cast<int>(i), &sym, &extended) == nullptr) {
        libelf_error(fmt::format("symbol {}", i));
      }
      Symbol symbol;
      symbol.index = i;
      symbol.name = read_name(elf.get(), header.sh_link, sym.st_name);
      symbol.value = static_cast<std::uint32_t>(sym.st_value);
      symbol.size = static_cast<std::uint32_t>(sym.st_size);
      symbol.type = GELF_ST_TYPE(sym.st_info);
      symbol.binding = GELF_ST_BIND(sym.st_info);
      symbol.shndx = sym.st_shndx;
      if (sym.st_shndx == SHN_XINDEX) {
        if (index_data == nullptr) {
          reader_error(fmt::format("symbol {} has an extended section index but there is no index table", i));
        }
        symbol.section_index = extended;
      } else {
        symbol.section_index = sym.st_shndx;
      }
      object.symbols_.push_back(std::move(symbol));
    }
  }

  for (std::size_t i = 1; i < shnum; ++i) {
    const GElf_Shdr& header = headers[i];
    if (header.sh_type != SHT_REL && header.sh_type != SHT_RELA) continue;
    const bool rela = header.sh_type == SHT_RELA;
    const std::size_t entry_size = rela ? sizeof(Elf32_Rela) : sizeof(Elf32_Rel);
    if ((header.sh_entsize != 0 && header.sh_entsize != entry_size) || header.sh_size % entry_size != 0) {
      reader_error(fmt::format("relocation section {} has entries of {} bytes in {} bytes", i, header.sh_entsize,
                               header.sh_size));
    }
    if (symtab == 0 || header.sh_link != symtab) {
      reader_error(fmt::format("relocation section {} is linked to section {}, not to the symbol table", i,
                               header.sh_link));
    }
    if (header.sh_info == 0 || header.sh_info >= shnum) {
      reader_error(fmt::format("relocation section {} applies to section {}, which does not exist", i,
                               header.sh_info));
    }
    Elf_Data* data = section_data(elf_getscn(elf.get(), i), i);
    auto& entries = object.relocations_[header.sh_info];
    const std::size_t count = header.sh_size / entry_size;
    for (std::size_t k = 0; k < count; ++k) {
      Relocation relocation;
      GElf_Xword info = 0;
      if (rela) {
        GElf_Rela entry;
        if (gelf_getrela(data, static_cast<int>(k), &entry) == nullptr) libelf_error(fmt::format("relocation section {}", i));
        relocation.offset = static_cast<std::uint32_t>(entry.r_offset);
        relocation.addend = static_cast<std::int32_t>(entry.r_addend);
        info = entry.r_info;
      } else {
        GElf_Rel entry;
        if (gelf_getrel(data, static_cast<int>(k), &entry) == nullptr) libelf_error(fmt::format("relocation section {}", i));
        relocation.offset = static_cast<std::uint32_t>(entry.r_offset);
        info = entry.r_info;
      }
      relocation.type = static_cast<std::uint32_t>(GELF_R_TYPE(info));
      relocation.symbol = static_cast<std::uint32_t>(GELF_R_SYM(info));
      if (relocation.symbol >= symbol_count) {
        reader_error(fmt::format("relocation {} of section {} refers to symbol {} outside the symbol table", k, i,
                                 relocation.symbol));
      }
      entries.push_back(relocation);
    }
  }
  return object;
}

}  // namespace zuv::elf
