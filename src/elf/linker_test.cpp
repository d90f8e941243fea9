#include "elf/linker.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "elf/elf_error.hpp"
#include "elf/test_objects.hpp"

namespace zuv::elf {
namespace {

using test::Bytes;
using Symbols = std::vector<SymbolTable::Entry>;

constexpr std::uint32_t kExec = SHF_ALLOC | SHF_EXECINSTR;

struct Sym {
  std::string name;
  std::uint16_t shndx;
  std::uint8_t binding = STB_GLOBAL;
  std::uint8_t type = STT_FUNC;
  std::uint32_t value = 0;
};

struct Rel {
  std::uint32_t section;  // the section it applies to
  std::uint32_t offset;
  std::uint32_t symbol;  // 1-based into the object's symbols, 0 for none
  std::uint8_t type;
  std::int32_t addend = 0;
};

struct Obj {
  std::vector<test::SectionSpec> sections;  // headers 1..
  std::vector<Sym> symbols;
  std::vector<Rel> relocations;
};

// The sections given, then one .rela section per section with relocations,
// .symtab and .strtab.
Bytes build(const Obj& obj) {
  std::vector<test::SectionSpec> sections = obj.sections;
  std::vector<std::uint32_t> targets;
  for (const Rel& rel : obj.relocations) {
    if (std::find(targets.begin(), targets.end(), rel.section) == targets.end()) targets.push_back(rel.section);
  }
  const auto symtab = static_cast<std::uint32_t>(sections.size() + targets.size() + 1);
  for (std::uint32_t target : targets) {
    Bytes entries;
    for (const Rel& rel : obj.relocations) {
      if (rel.section == target)
        entries = test::concat({entries, test::relocation(rel.offset, rel.symbol, rel.type, rel.addend)});
    }
    sections.push_back({".rela", SHT_RELA, entries, symtab, target, sizeof(Elf32_Rela)});
  }
  test::Strings strings;
  Bytes symbols = test::symbol(0, 0, 0, 0);
  for (const Sym& sym : obj.symbols) {
    symbols = test::concat({symbols, test::symbol(strings.add(sym.name), sym.type, sym.binding, sym.shndx, sym.value)});
  }
  sections.push_back({".symtab", SHT_SYMTAB, symbols, symtab + 1, 1, sizeof(Elf32_Sym)});
  sections.push_back({".strtab", SHT_STRTAB, strings.bytes});
  return test::build_object(sections);
}

test::SectionSpec code(std::string name, Bytes data, std::uint32_t align = 1) {
  return {std::move(name), SHT_PROGBITS, std::move(data), 0, 0, 0, kExec, align};
}

LinkedImage link_objects(const std::vector<Obj>& objs, const LinkOptions& options) {
  std::vector<Bytes> files;
  for (const Obj& obj : objs) files.push_back(build(obj));
  const std::vector<std::span<const std::uint8_t>> views(files.begin(), files.end());
  return link(views, options);
}

std::string link_error(const std::vector<Obj>& objs, const LinkOptions& options,
                       ElfError::Kind kind = ElfError::Kind::Link) {
  try {
    (void)link_objects(objs, options);
  } catch (const ElfError& error) {
    EXPECT_EQ(error.kind(), kind) << error.message();
    return error.message();
  }
  return "linked";
}

Bytes pattern(std::size_t size, std::uint8_t first) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

TEST(Align, RoundsUpToPowersOfTwo) {
  EXPECT_EQ(align(0, 1), 0u);
  EXPECT_EQ(align(5, 4), 8u);
  EXPECT_EQ(align(8, 8), 8u);
  EXPECT_EQ(align(std::numeric_limits<std::size_t>::max(), 1), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(align_address(0xFFFFFFF0, 16), 0xFFFFFFF0u);
  EXPECT_EQ(align_address(0, std::size_t{1} << 32), 0u);
}

TEST(Align, Refuses) {
  const auto message = [](auto&& f) {
    try {
      f();
    } catch (const ElfError& error) {
      return error.message();
    }
    return std::string("aligned");
  };
  EXPECT_EQ(message([] { align(4, 0); }), "link error: non-power-of-two section alignment");
  EXPECT_EQ(message([] { align(4, 3); }), "link error: non-power-of-two section alignment");
  EXPECT_EQ(message([] { align(std::numeric_limits<std::size_t>::max(), 2); }), "link error: alignment overflow");
  EXPECT_EQ(message([] { align_address(0xFFFFFFF1, 16); }), "link error: aligned address overflow");
  EXPECT_EQ(message([] { align_address(1, std::size_t{1} << 32); }), "link error: aligned address overflow");
}

TEST(Placement, FindsPlacedSectionsOnly) {
  const std::vector<PlacedSection> placed{{0, 1, 0x100, 0, 4}, {0, 3, 0x104, 4, 4}, {2, 1, 0x108, 8, 4}};
  EXPECT_EQ(placement(placed, 0, 3), placed[1]);
  EXPECT_EQ(placement(placed, 2, 1), placed[2]);
  for (const auto& [object, section] : {std::pair<std::size_t, std::uint32_t>{0, 2}, {1, 1}, {2, 2}, {3, 1}}) {
    try {
      (void)placement(placed, object, section);
      ADD_FAILURE() << object << "/" << section;
    } catch (const ElfError& error) {
      EXPECT_EQ(error.message(), "link error: symbol refers to discarded section");
    }
  }
}

// .a 12 bytes fills most of the first region; .b (aligned to 8) no longer
// fits there and starts the second region, directly after .a in the image;
// .c follows .b and is not packed into the 4 bytes left in the first region;
// .d is aligned with two bytes of padding, which start a new segment.
Obj four_sections() {
  return {{code(".a", pattern(12, 0x10), 4), code(".b", pattern(8, 0x20), 8), code(".c", pattern(2, 0x30)),
           code(".d", pattern(3, 0x40), 4)},
          {{"a", 1}, {"b", 2}, {"c", 3, STB_GLOBAL, STT_OBJECT, 1}, {"d", 4}},
          {}};
}

TEST(Link, PlacesInInputOrderAcrossRegions) {
  LinkOptions options;
  options.image_base = 0x1000;
  options.regions = {{0x2000, 0x3000}, {0x1000, 0x1010}};  // sorted by the linker
  options.entry_symbol = "a";
  options.retained_symbols = {"b", "c", "d"};
  const LinkedImage image = link_objects({four_sections()}, options);

  EXPECT_EQ(image.base, 0x1000u);
  EXPECT_EQ(image.entry, 0x1000u);
  Bytes expected = pattern(12, 0x10);
  for (const Bytes& part : {pattern(8, 0x20), pattern(2, 0x30), Bytes{0, 0}, pattern(3, 0x40)}) {
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(image.bytes, expected);
  EXPECT_EQ(image.segments, (std::vector<LinkedSegment>{{0x1000, 0, 12}, {0x2000, 12, 10}, {0x200C, 24, 3}}));
  EXPECT_EQ(image.symbols.entries(), (Symbols{{"a", 0x1000}, {"b", 0x2000}, {"c", 0x2009}, {"d", 0x200C}}));
}

TEST(Link, RefusesRegions) {
  LinkOptions options;
  options.entry_symbol = "a";
  options.retained_symbols = {"b", "c", "d"};
  const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> invalid{
      {{5, 5}}, {{6, 5}}, {{0x1000, 0x2000}, {0x1FFF, 0x3000}}, {{0x1000, 0x2000}, {0x1000, 0x2000}}};
  for (const auto& regions : invalid) {
    options.regions = regions;
    EXPECT_EQ(link_error({four_sections()}, options), "link error: invalid executable region");
  }

  // Touching regions are two regions, not one: .b does not straddle them.
  options.regions = {{0x100C, 0x1010}, {0x1000, 0x100C}, {0x1010, 0x1018}};
  EXPECT_EQ(link_error({four_sections()}, options),
            "link error: retained section .c (2 bytes, alignment 1) cannot fit executable regions [(4096, 4108), "
            "(4108, 4112), (4112, 4120)] (24 bytes total, 20 image bytes already placed)");
}

// With no regions, the one region runs from the base to 0xFFFFFFFF
// (exclusive): a section ending at 2^32 does not fit, and an alignment
// past it is an overflow.
TEST(Link, DefaultRegionEndsBelowTheTopOfMemory) {
  Obj obj{{code(".a", Bytes(16), 16)}, {{"a", 1}}, {}};
  LinkOptions options;
  options.entry_symbol = "a";
  options.image_base = 0xFFFFFFE0;
  EXPECT_EQ(link_objects({obj}, options).entry, 0xFFFFFFE0u);
  options.image_base = 0xFFFFFFF0;
  EXPECT_EQ(link_error({obj}, options),
            "link error: retained section .a (16 bytes, alignment 16) cannot fit executable regions [(4294967280, "
            "4294967295)] (15 bytes total, 0 image bytes already placed)");
  options.image_base = 0xFFFFFFF1;
  EXPECT_EQ(link_error({obj}, options), "link error: aligned address overflow");

  // A symbol value past the top of memory.
  obj = {{code(".a", Bytes(4))}, {{"a", 1}, {"far", 1, STB_GLOBAL, STT_OBJECT, 0x20}}, {}};
  options.image_base = 0xFFFFFFE0;
  EXPECT_EQ(link_error({obj}, options), "link error: symbol address overflow");
}

// Every definition in a placed section takes part, locals included; absolute
// symbols only when global; definitions in sections not placed are left out;
// externals replace linked values and add names of their own.
TEST(Link, BuildsTheSymbolTable) {
  const Obj first{{code(".text", Bytes(8)), {".comment", SHT_PROGBITS, Bytes(4)}, code(".unused", Bytes(4))},
                  {{"main", 1},
                   {"helper", 1, STB_LOCAL, STT_FUNC, 4},
                   {"note", 2},
                   {"spare", 3},
                   {"LIMIT", SHN_ABS, STB_GLOBAL, STT_NOTYPE, 0x1234},
                   {"hidden_limit", SHN_ABS, STB_LOCAL, STT_NOTYPE, 9},
                   {"$d", 1, STB_LOCAL, STT_NOTYPE},
                   {"printf", 1, STB_WEAK, STT_FUNC, 6}},
                  {}};
  LinkOptions options;
  options.image_base = 0x4C000;
  options.entry_symbol = "main";
  options.externals = {{"printf", 0x1000}, {"extra", 7}};
  const LinkedImage image = link_objects({first}, options);
  EXPECT_EQ(image.symbols.entries(),
            (Symbols{{"LIMIT", 0x1234}, {"extra", 7}, {"helper", 0x4C004}, {"main", 0x4C000}, {"printf", 0x1000}}));
  EXPECT_EQ(image.bytes.size(), 8u);
}

// The machine is inspection's question; the linker reads what the reader
// reads.
TEST(Link, TakesAnyMachine) {
  Bytes file = build({{code(".text", Bytes{1, 2})}, {{"main", 1}}, {}});
  test::put(file, offsetof(Elf32_Ehdr, e_machine), EM_X86_64, 2);
  const std::vector<std::span<const std::uint8_t>> views{file};
  LinkOptions options;
  options.image_base = 0x40;
  options.entry_symbol = "main";
  const LinkedImage image = link(views, options);
  EXPECT_EQ(image.bytes, (Bytes{1, 2}));
  EXPECT_EQ(image.entry, 0x40u);
}

// Of two names defined twice, the one reported is the first collision in
// input order, as inserting one definition after the other would meet it.
TEST(Link, ReportsTheFirstDuplicateInInputOrder) {
  const Obj first{{code(".text", Bytes(4))}, {{"main", 1}, {"a", 1, STB_LOCAL}, {"b", 1, STB_LOCAL}}, {}};
  const Obj second{{code(".text", Bytes(4))}, {{"b", 1, STB_LOCAL}, {"a", 1, STB_LOCAL}, {"x", 1}}, {}};
  LinkOptions options;
  options.entry_symbol = "main";
  options.retained_symbols = {"x"};
  EXPECT_EQ(link_error({first, second}, options), "link error: duplicate symbol b");

  // Among global definitions, weak or not, the same holds before anything
  // is reached.
  const Obj weak{{code(".text", Bytes(4))}, {{"main", 1}, {"z", 1, STB_WEAK}, {"y", 1}}, {}};
  const Obj strong{{code(".text", Bytes(4))}, {{"y", 1, STB_WEAK}, {"z", 1}}, {}};
  EXPECT_EQ(link_error({weak, strong}, options), "link error: duplicate symbol y");
}

// What a relocation's symbol gives: a section's placed address, an absolute
// value, a linked or external value by name; and what it may not be.
TEST(Link, ResolvesRelocationSymbols) {
  const Obj caller{{code(".text", Bytes(16, 0xEE)), {".data", SHT_PROGBITS, Bytes(4), 0, 0, 0, SHF_ALLOC | SHF_WRITE}},
                   {{"main", 1},
                    {".data", 2, STB_LOCAL, STT_SECTION},
                    {"ABS", SHN_ABS, STB_LOCAL, STT_NOTYPE, 0x77},
                    {"callee", SHN_UNDEF},
                    {"puts", SHN_UNDEF}},
                   {{1, 0, 2, 4, 2}, {1, 4, 3, 4}, {1, 8, 4, 4, 1}, {1, 12, 5, 2}}};
  const Obj callee{{code(".text", Bytes(4))}, {{"callee", 1}}, {}};
  LinkOptions options;
  options.image_base = 0x100;
  options.entry_symbol = "main";
  options.externals = {{"puts", 0xBEEF}};
  const LinkedImage image = link_objects({caller, callee}, options);
  const Bytes expected{0x12, 0x01, 0,    0,    0x77, 0, 0, 0, 0x15, 0x01, 0, 0,
                       0xEF, 0xBE, 0xEE, 0xEE, 0,    0, 0, 0, 0,    0,    0, 0};
  EXPECT_EQ(image.bytes, expected);

  const auto with = [&](Rel rel, Sym sym) {
    Obj obj = caller;
    obj.symbols.push_back(sym);
    obj.relocations = {rel};
    return link_error({obj, callee}, options);
  };
  const auto last = static_cast<std::uint32_t>(caller.symbols.size() + 1);
  EXPECT_EQ(with({1, 0, 0, 4}, {"unused", 1}), "link error: unsupported relocation target Absolute");
  EXPECT_EQ(with({1, 0, last, 4}, {"nowhere", SHN_UNDEF}), "link error: undefined symbol nowhere");
  EXPECT_EQ(with({1, 0, last, 4}, {"shared", SHN_COMMON, STB_GLOBAL, STT_OBJECT}),
            "link error: relocation symbol has no section");
  EXPECT_EQ(with({1, 0, last, 4, -0x111}, {"low", 2}), "link error: negative relocation value");
  EXPECT_EQ(with({1, 0, last, 4, -0x110}, {"low", 2}), "linked");
  EXPECT_EQ(with({1, 22, last, 4}, {"edge", 1}), "link error: relocation outside section");
  EXPECT_EQ(with({1, 0, last, 12}, {"edge", 1}), "link error: unknown Quenlith relocation 12");

  // A comment section is reachable through the relocation, never placed.
  Obj noted = caller;
  noted.sections.push_back({".comment", SHT_PROGBITS, Bytes(4)});
  noted.symbols.push_back({".comment", 3, STB_LOCAL, STT_SECTION});
  noted.relocations = {{1, 0, last, 4}};
  EXPECT_EQ(link_error({noted, callee}, options), "link error: symbol refers to discarded section");
}

TEST(ReachableSections, FollowsRelocationsFromTheRoots) {
  // Object 0: 1 .entry (root) -> local in 2 and the section symbol of 3;
  // 3 -> undefined "far" (object 1, section 2) and "nowhere" (no
  // definition); 5 .debug is reached through 2, and its own relocation
  // reaches 4. Object 1's section 1 is referenced by nothing.
  const Obj first{{code(".entry", Bytes(4)),
                   code(".two", Bytes(4)),
                   code(".three", Bytes(4)),
                   code(".four", Bytes(4)),
                   {".debug", SHT_PROGBITS, Bytes(4)}},
                  {{"start", 1},
                   {"local", 2, STB_LOCAL},
                   {".three", 3, STB_LOCAL, STT_SECTION},
                   {"far", SHN_UNDEF},
                   {"nowhere", SHN_UNDEF},
                   {"debug_info", 5, STB_LOCAL},
                   {"four", 4}},
                  {{1, 0, 2, 4}, {1, 0, 3, 4}, {1, 0, 0, 4}, {3, 0, 4, 4}, {3, 0, 5, 4}, {2, 0, 6, 4}, {5, 0, 7, 0}}};
  const Obj second{{code(".one", Bytes(4)), code(".two", Bytes(4))}, {{"near", 1}, {"far", 2}}, {}};
  const std::vector<Bytes> files{build(first), build(second)};
  const std::vector<ObjectFile> objects{ObjectFile::read(files[0]), ObjectFile::read(files[1])};

  const std::vector<std::string> roots{"start"};
  const SectionSet set = reachable_sections(objects, roots);
  EXPECT_EQ(set.size(), 6u);
  for (const std::uint32_t section : {1, 2, 3, 4, 5}) EXPECT_TRUE(set.contains(0, section)) << section;
  EXPECT_FALSE(set.contains(1, 1));
  EXPECT_TRUE(set.contains(1, 2));

  const std::vector<std::string> missing{"start", "local"};
  try {
    (void)reachable_sections(objects, missing);
    ADD_FAILURE();
  } catch (const ElfError& error) {
    EXPECT_EQ(error.message(), "link error: missing retained symbol local");
  }
}

// An undefined symbol whose name cannot be read is the reader's failure.
TEST(ReachableSections, RefusesAnUnreadableUndefinedName) {
  Obj obj{{code(".text", Bytes(4))}, {{"main", 1}, {"gone", SHN_UNDEF}}, {{1, 0, 2, 4}}};
  Bytes file = build(obj);
  // The last name of .strtab loses its terminating NUL: "gone" runs off the
  // end of the table.
  const std::size_t strtab_header = test::header_at(file, 4);
  std::uint32_t offset, size;
  std::memcpy(&offset, file.data() + strtab_header + offsetof(Elf32_Shdr, sh_offset), 4);
  std::memcpy(&size, file.data() + strtab_header + offsetof(Elf32_Shdr, sh_size), 4);
  file[offset + size - 1] = 'x';
  const std::vector<std::span<const std::uint8_t>> views{file};
  LinkOptions options;
  options.entry_symbol = "main";
  try {
    (void)link(views, options);
    ADD_FAILURE();
  } catch (const ElfError& error) {
    EXPECT_EQ(error.kind(), ElfError::Kind::Object);
    EXPECT_EQ(error.message(), "object error: symbol 2 has no readable name");
  }
}

// A compressed section holding zlib data: its header, then the stream.
Bytes compressed_contents(const Bytes& payload, std::uint32_t claimed, std::uint32_t method = ELFCOMPRESS_ZLIB) {
  uLongf length = compressBound(payload.size());
  Bytes stream(length);
  EXPECT_EQ(compress2(stream.data(), &length, payload.data(), payload.size(), 9), Z_OK);
  stream.resize(length);
  Bytes contents;
  for (std::uint32_t word : {method, claimed, 1u}) test::append(contents, word);
  contents.insert(contents.end(), stream.begin(), stream.end());
  return contents;
}

// The linker requires the inflated contents to be exactly sh_size bytes; a
// payload of that length is found by trying lengths until the stored
// section is as long as what it inflates to.
TEST(Link, InflatesCompressedSections) {
  Bytes payload, contents;
  for (std::size_t n = 24; n < 512 && contents.empty(); ++n) {
    payload.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0xA5 : i / 64);
    const Bytes candidate = compressed_contents(payload, static_cast<std::uint32_t>(n));
    if (candidate.size() == n) contents = candidate;
  }
  ASSERT_FALSE(contents.empty());
  const auto section = [](Bytes data) {
    return test::SectionSpec{".text", SHT_PROGBITS, std::move(data), 0, 0, 0, kExec | SHF_COMPRESSED};
  };
  LinkOptions options;
  options.entry_symbol = "main";
  EXPECT_EQ(link_objects({{{section(contents)}, {{"main", 1}}, {}}}, options).bytes, payload);

  // A header claiming another length is refused before anything is inflated.
  Bytes claims_more = contents;
  test::put(claims_more, 4, 0xFFFFFFFF);
  EXPECT_EQ(link_error({{{section(claims_more)}, {{"main", 1}}, {}}}, options),
            "link error: section data size mismatch");

  Bytes corrupt = contents;
  corrupt[12] ^= 0xFF;
  EXPECT_EQ(link_error({{{section(corrupt)}, {{"main", 1}}, {}}}, options, ElfError::Kind::Object)
                .rfind("object error: section 1 holds corrupt compressed data", 0),
            0u);
  Bytes zstd = contents;
  test::put(zstd, 0, 2);
  EXPECT_EQ(link_error({{{section(zstd)}, {{"main", 1}}, {}}}, options, ElfError::Kind::Object),
            "object error: section 1 is compressed with unknown method 2");
}

// inflate_into checks the stream against the header's length both ways.
TEST(InflateInto, RefusesStreamsOfAnotherLength) {
  const Bytes payload = pattern(100, 1);
  struct Case {
    std::uint32_t claimed;
    std::size_t cut;  // bytes dropped from the end of the stream
    std::string message;
  };
  const Case cases[] = {
      {100, 0, ""},
      {99, 0, "object error: section 3 inflates to more than the 99 bytes its header states"},
      {101, 0, "object error: section 3 inflates to less than the 101 bytes its header states"},
      {100, 6, "object error: compressed data of section 3 ends early"},
  };
  for (const Case& c : cases) {
    Bytes contents = compressed_contents(payload, c.claimed);
    contents.resize(contents.size() - c.cut);
    Section section;
    section.index = 3;
    section.flags = SHF_COMPRESSED;
    section.size = static_cast<std::uint32_t>(contents.size());
    section.data = contents.data();
    ASSERT_EQ(inflated_size(section), c.claimed);
    Bytes out(c.claimed);
    try {
      inflate_into(section, out);
      EXPECT_EQ(c.message, "");
      EXPECT_EQ(out, payload);
    } catch (const ElfError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace zuv::elf
