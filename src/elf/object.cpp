// Object reading, written directly over the bytes. What it does: the header
// checks of a Quenlith object, bounds checks of every table against the file,
// the section and symbol views with their names, and the checks of every
// relocation entry. It reads; it never resolves or relocates.
//
// Not libelf: elf_memory allocates about 200 bytes of bookkeeping per section
// header up front (five times the header), so an object that is all section
// headers would cost six times its size before anything is checked, and
// elf_strptr may scan the rest of a string table on every lookup. The format
// here is fixed (ELF32, little-endian, checked first), so each structure is a
// copy of its bytes.
#include "elf/object.hpp"

#include <elf.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "elf/elf_error.hpp"
#include "elf/string_table.hpp"

namespace zuv::elf {
namespace {

// A structure of the file is a copy of its bytes once the header has been
// checked to be little-endian.
static_assert(std::endian::native == std::endian::little);

// An object may be all section headers or all symbols; what is kept of each
// must stay near the size of its entry in the file.
static_assert(sizeof(Section) <= 48 && sizeof(Symbol) <= 32);

constexpr std::size_t kShdrSize = sizeof(Elf32_Shdr);
constexpr std::size_t kSymSize = sizeof(Elf32_Sym);
constexpr std::size_t kRelSize = sizeof(Elf32_Rel);
constexpr std::size_t kRelaSize = sizeof(Elf32_Rela);

[[noreturn]] void reader_error(std::string message) {
  throw ElfError::object(std::move(message));
}

// The caller has checked that the structure lies inside the bytes.
template <class T>
T load(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The section-header table must lie inside the file; returns the number of
// section headers (the extended count of header 0 when e_shnum is 0).
std::size_t checked_section_count(std::span<const std::uint8_t> bytes, const Elf32_Ehdr& header) {
  if (header.e_shoff == 0) {
    if (header.e_shnum != 0) reader_error(fmt::format("{} section headers at offset 0", header.e_shnum));
    return 0;
  }
  if (header.e_shentsize != kShdrSize) {
    reader_error(fmt::format("section header size {} is not {}", header.e_shentsize, kShdrSize));
  }
  if (std::uint64_t{header.e_shoff} + kShdrSize > bytes.size()) {
    reader_error(fmt::format("section header table at 0x{:x} lies outside the file", header.e_shoff));
  }
  std::uint64_t count = header.e_shnum;
  if (count == 0) count = load<Elf32_Shdr>(bytes.data() + header.e_shoff).sh_size;
  if (header.e_shoff + count * kShdrSize > bytes.size()) {
    reader_error(
        fmt::format("section header table of {} entries at 0x{:x} lies outside the file", count, header.e_shoff));
  }
  return static_cast<std::size_t>(count);
}

// The first section of the type (and link, when given), or 0.
std::uint32_t find_section(std::span<const Section> sections, std::uint32_t type,
                           std::optional<std::uint32_t> link = std::nullopt) {
  for (const Section& section : sections) {
    if (section.type == type && (!link || section.link == *link)) return section.index;
  }
  return 0;
}

// Tables are read as they are stored, never inflated: inflating could turn a
// small file into gigabytes, and read raw a compressed table is garbage.
bool is_compressed(const Section& section) {
  return (section.flags & SHF_COMPRESSED) != 0;
}

void check_not_compressed(const Section& section, std::string_view what) {
  if (is_compressed(section)) reader_error(fmt::format("{} section {} is compressed", what, section.index));
}

// The string table a name index refers to: a real SHT_STRTAB section stored
// as it is, or no table, from which no name can be read (names that cannot be
// read are skipped, not errors).
StringTable string_table(std::span<const Section> sections, std::uint32_t index) {
  if (index == 0 || index > sections.size()) return {};
  const Section& section = sections[index - 1];
  if (section.type != SHT_STRTAB || is_compressed(section)) return {};
  return StringTable(section.contents());
}

std::vector<Section> read_sections(std::span<const std::uint8_t> bytes, const Elf32_Ehdr& header) {
  const std::size_t count = checked_section_count(bytes, header);
  std::vector<Section> sections;
  if (count == 0) return sections;
  sections.reserve(count - 1);
  const std::uint8_t* headers = bytes.data() + header.e_shoff;
  for (std::size_t i = 1; i < count; ++i) {
    const auto shdr = load<Elf32_Shdr>(headers + i * kShdrSize);
    Section section;
    section.index = static_cast<std::uint32_t>(i);
    section.type = shdr.sh_type;
    section.flags = shdr.sh_flags;
    section.size = shdr.sh_size;
    section.addralign = shdr.sh_addralign;
    section.link = shdr.sh_link;
    section.info = shdr.sh_info;
    section.entsize = shdr.sh_entsize;
    if (shdr.sh_type != SHT_NOBITS && shdr.sh_size > 0) {
      if (std::uint64_t{shdr.sh_offset} + shdr.sh_size > bytes.size()) {
        reader_error(fmt::format("section {} data at 0x{:x} of {} bytes lies outside the file", i, shdr.sh_offset,
                                 shdr.sh_size));
      }
      section.data = bytes.data() + shdr.sh_offset;
    }
    sections.push_back(section);
  }

  // The name table may come after the sections it names, so names come
  // second, from the header table again rather than from a kept copy of it.
  std::uint32_t names_index = header.e_shstrndx;
  if (names_index == SHN_XINDEX) names_index = load<Elf32_Shdr>(headers).sh_link;
  StringTable names = string_table(sections, names_index);
  for (Section& section : sections) {
    section.name_text = names.find(load<Elf32_Shdr>(headers + section.index * kShdrSize).sh_name);
  }
  return sections;
}

struct SymbolTable {
  std::vector<Symbol> symbols;
  std::size_t count = 0;  // entries in the table, the null one included
};

SymbolTable read_symbols(std::span<const Section> sections, std::uint32_t symtab) {
  SymbolTable result;
  if (symtab == 0) return result;
  const Section& table = sections[symtab - 1];
  if (table.entsize != kSymSize || table.size % kSymSize != 0) {
    reader_error(
        fmt::format("symbol table section {} has entries of {} bytes in {} bytes", symtab, table.entsize, table.size));
  }
  check_not_compressed(table, "symbol table");
  result.count = table.size / kSymSize;

  const std::uint8_t* extended_indices = nullptr;
  if (const std::uint32_t index_table = find_section(sections, SHT_SYMTAB_SHNDX, symtab); index_table != 0) {
    const Section& section = sections[index_table - 1];
    if (section.size % sizeof(Elf32_Word) != 0) {
      reader_error(
          fmt::format("extended section index table {} has entries of 4 bytes in {} bytes", index_table, section.size));
    }
    if (section.size < result.count * sizeof(Elf32_Word)) {
      reader_error(fmt::format("extended section index table {} is shorter than the symbol table", index_table));
    }
    check_not_compressed(section, "extended section index table");
    extended_indices = section.data;
  }

  StringTable names = string_table(sections, table.link);
  result.symbols.reserve(result.count > 0 ? result.count - 1 : 0);
  for (std::size_t i = 1; i < result.count; ++i) {
    const auto sym = load<Elf32_Sym>(table.data + i * kSymSize);
    Symbol symbol;
    symbol.index = static_cast<std::uint32_t>(i);
    symbol.value = sym.st_value;
    symbol.size = sym.st_size;
    symbol.type = ELF32_ST_TYPE(sym.st_info);
    symbol.binding = ELF32_ST_BIND(sym.st_info);
    symbol.shndx = sym.st_shndx;
    if (sym.st_shndx == SHN_XINDEX) {
      if (extended_indices == nullptr) {
        reader_error(fmt::format("symbol {} has an extended section index but there is no index table", i));
      }
      symbol.section_index = load<Elf32_Word>(extended_indices + i * sizeof(Elf32_Word));
    } else {
      symbol.section_index = sym.st_shndx;
    }
    symbol.name_text = names.find(sym.st_name);
    result.symbols.push_back(symbol);
  }
  return result;
}

std::size_t entry_size(bool rela) {
  return rela ? kRelaSize : kRelSize;
}

std::vector<RelocationTable> read_relocation_tables(std::span<const Section> sections, std::uint32_t symtab,
                                                    std::size_t symbol_count) {
  const auto is_relocation_section = [](const Section& section) {
    return section.type == SHT_REL || section.type == SHT_RELA;
  };
  std::vector<RelocationTable> tables;
  tables.reserve(static_cast<std::size_t>(std::count_if(sections.begin(), sections.end(), is_relocation_section)));
  for (const Section& section : sections) {
    if (!is_relocation_section(section)) continue;
    const bool rela = section.type == SHT_RELA;
    if ((section.entsize != 0 && section.entsize != entry_size(rela)) || section.size % entry_size(rela) != 0) {
      reader_error(fmt::format("relocation section {} has entries of {} bytes in {} bytes", section.index,
                               section.entsize, section.size));
    }
    if (symtab == 0 || section.link != symtab) {
      reader_error(fmt::format("relocation section {} is linked to section {}, not to the symbol table", section.index,
                               section.link));
    }
    if (section.info == 0 || section.info > sections.size()) {
      reader_error(fmt::format("relocation section {} applies to section {}, which does not exist", section.index,
                               section.info));
    }
    check_not_compressed(section, "relocation");
    if (section.size == 0) continue;
    tables.push_back(
        {section.data, static_cast<std::uint32_t>(section.size / entry_size(rela)), section.index, section.info, rela});
  }

  // Honest objects never share relocation entries between sections. Shared
  // ones would let a small file make every consumer decode the same entries
  // once per section, so they are refused before any entry is looked at.
  const auto end_of = [](const RelocationTable& table) { return table.data + table.count * entry_size(table.rela); };
  std::sort(tables.begin(), tables.end(), [](const RelocationTable& a, const RelocationTable& b) {
    return a.data != b.data ? a.data < b.data : a.section_index < b.section_index;
  });
  for (std::size_t i = 1; i < tables.size(); ++i) {
    if (end_of(tables[i - 1]) > tables[i].data) {
      const auto [first, second] = std::minmax(tables[i - 1].section_index, tables[i].section_index);
      reader_error(fmt::format("relocation sections {} and {} overlap in the file", first, second));
    }
  }

  // Symbol 0 is the absolute target, valid even when the table is empty.
  std::sort(tables.begin(), tables.end(),
            [](const RelocationTable& a, const RelocationTable& b) { return a.section_index < b.section_index; });
  for (const RelocationTable& table : tables) {
    for (std::size_t k = 0; k < table.count; ++k) {
      const std::uint32_t symbol = table.entry(k).symbol;
      if (symbol != 0 && symbol >= symbol_count) {
        reader_error(fmt::format("relocation {} of section {} refers to symbol {} outside the symbol table", k,
                                 table.section_index, symbol));
      }
    }
  }

  std::stable_sort(tables.begin(), tables.end(),
                   [](const RelocationTable& a, const RelocationTable& b) { return a.target < b.target; });
  return tables;
}

}  // namespace

void check_object_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kObjectHeaderBytes || bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F' ||
      bytes[EI_CLASS] != ELFCLASS32 || bytes[EI_DATA] != ELFDATA2LSB) {
    throw ElfError::link("kernel object is not little-endian ELF32");
  }
  const auto machine = static_cast<std::uint16_t>(bytes[18] | (bytes[19] << 8));
  if (machine != kQuenlithMachine) throw ElfError::link(fmt::format("ELF machine 0x{:x} is not Quenlith", machine));
}

std::optional<std::string_view> Section::name() const {
  if (name_text == nullptr) return std::nullopt;
  return std::string_view(name_text);
}

std::span<const std::uint8_t> Section::contents() const {
  if (data == nullptr) return {};
  return {data, size};
}

bool Section::compressed() const {
  return is_compressed(*this);
}

std::uint32_t inflated_size(const Section& section) {
  if (section.contents().size() < sizeof(Elf32_Chdr)) {
    reader_error(fmt::format("compressed section {} is too short for its compression header", section.index));
  }
  return load<Elf32_Chdr>(section.data).ch_size;
}

void inflate_into(const Section& section, std::span<std::uint8_t> out) {
  const std::uint32_t expected = inflated_size(section);
  const auto header = load<Elf32_Chdr>(section.data);
  if (header.ch_type != ELFCOMPRESS_ZLIB) {
    reader_error(fmt::format("section {} is compressed with unknown method {}", section.index, header.ch_type));
  }
  if (out.size() != expected) {
    reader_error(fmt::format("section {} inflates to {} bytes, not {}", section.index, expected, out.size()));
  }
  const std::span<const std::uint8_t> stored = section.contents().subspan(sizeof(Elf32_Chdr));

  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw std::bad_alloc();
  struct End {
    z_stream* stream;
    ~End() { inflateEnd(stream); }
  } end{&stream};
  // Section sizes are 32-bit, so both lengths fit zlib's counters.
  stream.next_in = const_cast<Bytef*>(stored.data());
  stream.avail_in = static_cast<uInt>(stored.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  int status = inflate(&stream, Z_FINISH);
  bool short_output = stream.avail_out > 0;
  if (status == Z_BUF_ERROR && !short_output) {
    // The output is full but the stream goes on: one byte more room tells
    // more data from the stream's trailer alone.
    std::uint8_t spare = 0;
    stream.next_out = &spare;
    stream.avail_out = 1;
    status = inflate(&stream, Z_FINISH);
    if (stream.avail_out == 0) {
      reader_error(
          fmt::format("section {} inflates to more than the {} bytes its header states", section.index, expected));
    }
    short_output = false;
  }
  if (status == Z_STREAM_END && short_output) {
    reader_error(
        fmt::format("section {} inflates to less than the {} bytes its header states", section.index, expected));
  }
  if (status == Z_BUF_ERROR) reader_error(fmt::format("compressed data of section {} ends early", section.index));
  if (status != Z_STREAM_END) {
    reader_error(fmt::format("section {} holds corrupt compressed data: {}", section.index,
                             stream.msg != nullptr ? stream.msg : zError(status)));
  }
}

std::optional<std::string_view> Symbol::name() const {
  if (name_text == nullptr) return std::nullopt;
  return std::string_view(name_text);
}

bool Symbol::is_undefined() const {
  return shndx == SHN_UNDEF;
}
bool Symbol::is_absolute() const {
  return shndx == SHN_ABS && type != STT_FILE;
}
bool Symbol::is_common() const {
  return shndx == SHN_COMMON;
}
bool Symbol::is_file() const {
  return type == STT_FILE;
}
bool Symbol::is_global() const {
  return binding != STB_LOCAL;
}
bool Symbol::is_weak() const {
  return binding == STB_WEAK;
}

bool Symbol::is_definition() const {
  if (shndx == SHN_UNDEF || (shndx >= SHN_LORESERVE && shndx != SHN_XINDEX)) return false;
  if (type == STT_OBJECT || type == STT_FUNC) return true;
  if (type != STT_NOTYPE) return false;
  // Local "$" labels are mapping symbols ($d, $x), not definitions.
  return binding != STB_LOCAL || name_text == nullptr || name_text[0] != '$';
}

std::optional<std::uint32_t> Symbol::section() const {
  if (shndx == SHN_UNDEF || (shndx >= SHN_LORESERVE && shndx != SHN_XINDEX)) return std::nullopt;
  return section_index;
}

Relocation RelocationTable::entry(std::size_t k) const {
  Relocation relocation;
  Elf32_Word info = 0;
  if (rela) {
    const auto entry = load<Elf32_Rela>(data + k * kRelaSize);
    relocation.offset = entry.r_offset;
    relocation.addend = entry.r_addend;
    info = entry.r_info;
  } else {
    const auto entry = load<Elf32_Rel>(data + k * kRelSize);
    relocation.offset = entry.r_offset;
    info = entry.r_info;
  }
  relocation.type = ELF32_R_TYPE(info);
  relocation.symbol = ELF32_R_SYM(info);
  return relocation;
}

std::uint32_t RelocationTable::type(std::size_t k) const {
  // The type is r_info's low byte, and r_info sits at the same place in both
  // entry forms.
  static_assert(offsetof(Elf32_Rel, r_info) == offsetof(Elf32_Rela, r_info));
  return data[k * entry_size(rela) + offsetof(Elf32_Rel, r_info)];
}

std::span<const RelocationTable> ObjectFile::relocation_tables_for(std::uint32_t section_index) const {
  const auto first = std::partition_point(relocation_tables_.begin(), relocation_tables_.end(),
                                          [&](const RelocationTable& t) { return t.target < section_index; });
  const auto last = std::partition_point(first, relocation_tables_.end(),
                                         [&](const RelocationTable& t) { return t.target == section_index; });
  return {first, last};
}

std::vector<Relocation> ObjectFile::relocations_for(std::uint32_t section_index) const {
  const std::span<const RelocationTable> tables = relocation_tables_for(section_index);
  std::size_t total = 0;
  for (const RelocationTable& table : tables) total += table.count;
  std::vector<Relocation> relocations;
  relocations.reserve(total);
  for (const RelocationTable& table : tables) {
    for (std::size_t k = 0; k < table.count; ++k) relocations.push_back(table.entry(k));
  }
  return relocations;
}

ObjectFile ObjectFile::read(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) reader_error("not an ELF file");
  if (bytes[EI_CLASS] != ELFCLASS32 || bytes[EI_DATA] != ELFDATA2LSB) {
    reader_error("only 32-bit little-endian ELF files can be read");
  }
  if (bytes.size() < sizeof(Elf32_Ehdr)) reader_error("file is too short for an ELF header");
  const auto header = load<Elf32_Ehdr>(bytes.data());
  if (header.e_ident[EI_VERSION] != EV_CURRENT) {
    reader_error(fmt::format("ELF version {} is not supported", header.e_ident[EI_VERSION]));
  }

  ObjectFile object;
  object.sections_ = read_sections(bytes, header);
  const std::uint32_t symtab = find_section(object.sections_, SHT_SYMTAB);
  SymbolTable symbols = read_symbols(object.sections_, symtab);
  object.symbols_ = std::move(symbols.symbols);
  object.relocation_tables_ = read_relocation_tables(object.sections_, symtab, symbols.count);
  object.file_size_ = bytes.size();
  return object;
}

}  // namespace zuv::elf
