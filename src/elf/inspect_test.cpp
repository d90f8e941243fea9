/*
 * Checks the streamed JSON text against a whole nlohmann dump of the same summary, and the name
 * lists of inspect_object against an object built in memory. The JSON test passes each summary
 * through both helpers, so neither layout nor escaping is spelled out as expected text. The
 * inspection test needs no file, and its byte buffer must outlive the summary that points into it.
 */
#include "elf/inspect.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "elf/test_objects.hpp"

namespace zuv::elf {
namespace {

using test::Bytes;

std::string written(const ObjectSummary& summary) {
  std::string text;
  write_json(summary, [&](std::string_view piece) { text += piece; });
  return text;
}

// The layout of a whole document dumped by nlohmann, which the written text
// must match byte for byte.
std::string dumped(const ObjectSummary& summary) {
  const auto list = [](const auto& items) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& item : items) array.push_back(item);
    return array;
  };
  // ordered_json keeps the keys as listed; plain json would sort them and put definedSymbols
  // before sections.
  return nlohmann::ordered_json{
      {"architecture", summary.architecture},
      {"sections", list(summary.sections)},
      {"definedSymbols", list(summary.defined_symbols)},
      {"undefinedSymbols", list(summary.undefined_symbols)},
      {"relocationTypes", list(summary.relocation_types)},
  }
      .dump(2);
}

TEST(WriteJson, MatchesAWholeDocumentDump) {
  // The explicit length 4 keeps the name that starts with NUL; measured as a C string it would be
  // empty.
  const std::vector<ObjectSummary> summaries = {
      {"Quenlith", {}, {}, {}, {}},
      {"Quenlith", {".text"}, {"main"}, {"printf"}, {0}},
      {"Quenlith",
       {"", "quote\"d", "back\\slash", "line\nfeed\ttab\r", std::string_view("\0\x01\x1f\x7f", 4)},
       {"\u00e9t\u00e9", "\U0001F600", "\b\f"},
       {},
       {1, 9, 255}},
  };
  for (const ObjectSummary& summary : summaries) EXPECT_EQ(written(summary), dumped(summary));
}

TEST(InspectObject, SortsNamesByBytesKeepingDuplicates) {
  test::Strings strings;
  const std::uint32_t b = strings.add("b");
  const std::uint32_t b_again = strings.add("b");
  const std::uint32_t accent = strings.add("\u00e9");
  const std::uint32_t z = strings.add("z");
  const std::uint32_t ab = strings.add("ab");
  const std::uint32_t a = strings.add("a");
  // ELF reserves symbol index 0 for a null entry, so the named symbols start at 1.
  Bytes symbols = test::symbol(0, 0, 0, 0);
  for (std::uint32_t name : {b, accent, b, z, b_again, ab, a}) {
    symbols = test::concat(
        {symbols, test::symbol(name, STT_FUNC, STB_GLOBAL, 1), test::symbol(name, STT_NOTYPE, STB_GLOBAL, SHN_UNDEF)});
  }
  const Bytes bytes = test::build_object({
      {".text", SHT_PROGBITS, Bytes(4)},
      {".symtab", SHT_SYMTAB, symbols, 3, 1, 16},
      {".strtab", SHT_STRTAB, strings.bytes},
  });

  const ObjectSummary summary = inspect_object(bytes);
  // The accented name is the bytes C3 A9 and sorts after "z" (7A) only when bytes compare as
  // unsigned.
  const std::vector<std::string_view> sorted = {"a", "ab", "b", "b", "b", "z", "\u00e9"};
  EXPECT_EQ(summary.defined_symbols, sorted);
  EXPECT_EQ(summary.undefined_symbols, sorted);
  // A name copied out of the object would point outside this range.
  EXPECT_GE(summary.defined_symbols[0].data(), reinterpret_cast<const char*>(bytes.data()));
  EXPECT_LT(summary.defined_symbols[0].data(), reinterpret_cast<const char*>(bytes.data() + bytes.size()));
}

}  // namespace
}  // namespace zuv::elf
