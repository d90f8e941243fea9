/*
 * Builds one small ELF object in memory and checks what ObjectFile::read makes of it, first as
 * built and then with parts of it overwritten. The accepting tests follow relocations, names and
 * contents from the tables to the accessors. The parameterized test patches a fresh sample for
 * each case and expects the exact message of an ElfError of kind Object. Since the reader hands
 * out views, the tests hold the bytes in a local that outlives the ObjectFile. Patches and
 * messages use the section numbers of sample(), so inserting a section there shifts them.
 */
#include "elf/object.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "elf/elf_error.hpp"
#include "elf/test_objects.hpp"

namespace zuv::elf {
namespace {

using test::Bytes;

// 1 .text, 2 .data, 3 .rela.text, 4 .rel.data, 5 .rel.text, 6 .symtab,
// 7 .strtab, 8 .shstrtab. Two relocation sections apply to .text, the later
// one after a section for .data.
Bytes sample() {
  // Adding a name yields its offset for the symbol entry, so the symbols are built first and
  // strings.bytes is complete when it becomes .strtab below.
  test::Strings strings;
  const Bytes symbols =
      test::concat({test::symbol(0, 0, 0, 0), test::symbol(strings.add("a"), STT_OBJECT, STB_LOCAL, 1),
                    test::symbol(strings.add("b"), STT_NOTYPE, STB_GLOBAL, SHN_UNDEF)});
  // After the contents come sh_link, sh_info and sh_entsize: .rela.text has symbol table 6, target
  // section 1 and 12-byte entries. For .symtab, sh_info 2 is the index of the first non-local
  // symbol, after the null entry and "a".
  return test::build_object({
      {".text", SHT_PROGBITS, Bytes(16)},
      {".data", SHT_PROGBITS, Bytes(4)},
      {".rela.text", SHT_RELA, test::concat({test::relocation(4, 1, 9, -4), test::relocation(0, 0, 2, 0x7fffffff)}), 6,
       1, 12},
      {".rel.data", SHT_REL, test::relocation(0, 2, 1), 6, 2, 8},
      {".rel.text", SHT_REL, test::relocation(12, 2, 255), 6, 1, 0},
      {".symtab", SHT_SYMTAB, symbols, 7, 2, 16},
      {".strtab", SHT_STRTAB, strings.bytes},
  });
}

// `field` is a byte offset within Elf32_Shdr; section 0 is the null header.
void set_header_word(Bytes& bytes, std::size_t section, std::size_t field, std::uint32_t value) {
  test::put(bytes, test::header_at(bytes, section) + field, value);
}

std::uint32_t header_word(const Bytes& bytes, std::size_t section, std::size_t field) {
  std::uint32_t value;
  // Copied rather than read through a cast pointer, which would need the bytes to be suitably
  // aligned.
  std::memcpy(&value, bytes.data() + test::header_at(bytes, section) + field, sizeof value);
  return value;
}

TEST(ObjectFile, DecodesRelocationsPerSectionInRelocationSectionOrder) {
  const Bytes bytes = sample();
  const ObjectFile object = ObjectFile::read(bytes);

  // The helper takes the symbol before the type, while Relocation lists the type first:
  // relocation(4, 1, 9, -4) reads back as {4, 9, 1, -4}. The REL entry from section 5 comes last,
  // with addend 0.
  EXPECT_EQ(object.relocations_for(1),
            (std::vector<Relocation>{{4, 9, 1, -4}, {0, 2, 0, 0x7fffffff}, {12, 255, 2, 0}}));
  EXPECT_EQ(object.relocations_for(2), (std::vector<Relocation>{{0, 1, 2, 0}}));
  // Section 3 holds relocations but is the target of none; 99 is past the last section and gives
  // an empty result, not an error.
  EXPECT_TRUE(object.relocations_for(3).empty());
  EXPECT_TRUE(object.relocations_for(99).empty());

  std::vector<std::pair<std::uint32_t, std::uint32_t>> tables;
  for (const RelocationTable& table : object.relocation_tables()) {
    tables.emplace_back(table.target, table.section_index);
    for (std::size_t k = 0; k < table.count; ++k) EXPECT_EQ(table.type(k), table.entry(k).type);
  }
  // Sorted by target first, so section 5 comes ahead of section 4.
  EXPECT_EQ(tables, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 3}, {1, 5}, {2, 4}}));
}

TEST(ObjectFile, NamesAndContentsAreViewsIntoTheBytes) {
  const Bytes bytes = sample();
  const ObjectFile object = ObjectFile::read(bytes);
  const auto inside = [&](const void* p) {
    return p >= static_cast<const void*>(bytes.data()) && p < static_cast<const void*>(bytes.data() + bytes.size());
  };

  ASSERT_EQ(object.sections().size(), 8u);
  // The null entry is left out, so position 2 holds section 3.
  const Section& rela = object.sections()[2];
  EXPECT_EQ(rela.name(), ".rela.text");
  EXPECT_TRUE(inside(rela.name()->data()));
  EXPECT_TRUE(inside(rela.contents().data()));
  EXPECT_EQ(rela.contents().size(), 24u);

  ASSERT_EQ(object.symbols().size(), 2u);
  // Positions shift by one, yet index keeps the number used in the file, which relocations refer
  // to.
  EXPECT_EQ(object.symbols()[0].index, 1u);
  EXPECT_EQ(object.symbols()[1].name(), "b");
  EXPECT_TRUE(inside(object.symbols()[1].name()->data()));
}

// The name table's index may not fit e_shstrndx; it then sits in header 0's
// sh_link, and only a string table section gives names.
TEST(ObjectFile, FindsTheSectionNameTableThroughHeaderZero) {
  Bytes bytes = sample();
  // The explicit width of 2 matches the 16-bit e_shstrndx.
  test::put(bytes, offsetof(Elf32_Ehdr, e_shstrndx), SHN_XINDEX, 2);
  set_header_word(bytes, 0, offsetof(Elf32_Shdr, sh_link), 8);
  EXPECT_EQ(ObjectFile::read(bytes).sections()[0].name(), ".text");

  // Section 1 is .text, not a string table: reading still succeeds, only without names.
  set_header_word(bytes, 0, offsetof(Elf32_Shdr, sh_link), 1);
  const ObjectFile unnamed = ObjectFile::read(bytes);
  for (const Section& section : unnamed.sections()) EXPECT_EQ(section.name(), std::nullopt);
}

// Replaces all the flags and leaves the contents as they were, so no compression header is added.
void compress(Bytes& bytes, std::size_t section) {
  set_header_word(bytes, section, offsetof(Elf32_Shdr, sh_flags), SHF_COMPRESSED);
}

// Names are never inflated: those of a compressed table cannot be read.
TEST(ObjectFile, ReadsNoNameFromACompressedTable) {
  Bytes bytes = sample();
  compress(bytes, 7);
  compress(bytes, 8);
  const ObjectFile object = ObjectFile::read(bytes);
  for (const Section& section : object.sections()) EXPECT_EQ(section.name(), std::nullopt);
  for (const Symbol& symbol : object.symbols()) EXPECT_EQ(symbol.name(), std::nullopt);
}

struct Refusal {
  const char* name;
  // Applied to a fresh sample(), so cases can't affect each other.
  std::function<void(Bytes&)> change;
  std::string message;

  // Lets GoogleTest print a failing case by its name.
  friend void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }
};

class Refuses : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refuses, WithAnObjectError) {
  Bytes bytes = sample();
  GetParam().change(bytes);
  try {
    (void)ObjectFile::read(bytes);
    // Returns from the test when nothing was thrown.
    FAIL() << "read";
  } catch (const ElfError& error) {
    EXPECT_EQ(error.kind(), ElfError::Kind::Object);
    EXPECT_EQ(error.message(), "object error: " + GetParam().message);
  }
}

// Messages omit the "object error: " prefix, which the test adds.
const Refusal kRefusals[] = {
    {"NotElf", [](Bytes& b) { b[1] = 'X'; }, "not an ELF file"},
    {"Class64", [](Bytes& b) { b[EI_CLASS] = ELFCLASS64; }, "only 32-bit little-endian ELF files can be read"},
    {"BigEndian", [](Bytes& b) { b[EI_DATA] = ELFDATA2MSB; }, "only 32-bit little-endian ELF files can be read"},
    {"ShortHeader", [](Bytes& b) { b.resize(40); }, "file is too short for an ELF header"},
    {"Version", [](Bytes& b) { b[EI_VERSION] = 0; }, "ELF version 0 is not supported"},
    {"CompressedSymbols", [](Bytes& b) { compress(b, 6); }, "symbol table section 6 is compressed"},
    {"CompressedRelocations", [](Bytes& b) { compress(b, 4); }, "relocation section 4 is compressed"},
    // .data made into the symbols' index table, 3.5 entries long.
    {"PartialIndexEntry",
     [](Bytes& b) {
       set_header_word(b, 2, offsetof(Elf32_Shdr, sh_type), SHT_SYMTAB_SHNDX);
       set_header_word(b, 2, offsetof(Elf32_Shdr, sh_link), 6);
       // 14 bytes would cover the three symbols, null entry included, at 4 bytes each; the refusal
       // is about the 2 bytes left over.
       set_header_word(b, 2, offsetof(Elf32_Shdr, sh_size), 14);
     },
     "extended section index table 2 has entries of 4 bytes in 14 bytes"},
    // .rel.text moved onto the second entry of .rela.text.
    {"SharedRelocationBytes",
     [](Bytes& b) {
       const std::size_t offset = offsetof(Elf32_Shdr, sh_offset);
       // Entries of .rela.text are 12 bytes, so the 8 bytes of .rel.text now fall wholly inside
       // its second entry. Read as REL, they still give a valid symbol index, 0, leaving the
       // overlap as the reason to refuse.
       set_header_word(b, 5, offset, header_word(b, 3, offset) + 12);
     },
     "relocation sections 3 and 5 overlap in the file"},
};

// GoogleTest needs these names unique and free of punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, Refuses, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuv::elf
