#include "elf/string_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace zuv::elf {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<std::string> name_at(StringTable& table, std::uint32_t offset) {
  const char* name = table.find(offset);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

// What a name is by definition: from the offset to the first NUL inside the
// table, readable when that text is UTF-8.
std::optional<std::string> expected_name(std::string_view table, std::size_t offset) {
  if (offset >= table.size()) return std::nullopt;
  const std::size_t end = table.find('\0', offset);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string name(table.substr(offset, end - offset));
  if (!is_utf8(name)) return std::nullopt;
  return name;
}

struct Lookup {
  std::string_view table;
  std::uint32_t offset;
  std::optional<std::string> name;
};

TEST(StringTable, ReadsOnlyTerminatedUtf8InsideTheTable) {
  using namespace std::string_view_literals;
  const Lookup lookups[] = {
      {"\0abc\0"sv, 1, "abc"},
      {"\0abc\0"sv, 2, "bc"},
      {"\0abc\0"sv, 0, ""},
      {"\0abc\0"sv, 4, ""},
      {"\0abc\0"sv, 5, std::nullopt},  // past the end
      {"\0abc"sv, 1, std::nullopt},    // no NUL before the end
      {""sv, 0, std::nullopt},         // no table
      {"\xc3\xa9t\xc3\xa9\0"sv, 0, "\u00e9t\u00e9"},
      {"\xc3\xa9\0"sv, 1, std::nullopt},          // starts inside a character
      {"a\xc3\0"sv, 0, std::nullopt},             // the NUL cuts a character
      {"\xe2\x82"sv, 0, std::nullopt},            // a character cut by the end
      {"\xc0\x80\0"sv, 0, std::nullopt},          // overlong NUL
      {"\xe0\x9f\xbf\0"sv, 0, std::nullopt},      // overlong three-byte form
      {"\xed\xa0\x80\0"sv, 0, std::nullopt},      // surrogate
      {"\xed\x9f\xbf\0"sv, 0, "\ud7ff"},          // just below the surrogates
      {"\xf4\x90\x80\x80\0"sv, 0, std::nullopt},  // past U+10FFFF
      {"\xf0\x9f\x98\x80\0"sv, 0, "\U0001F600"},
      {"ab\xff\0"sv, 0, std::nullopt},
  };
  for (const Lookup& lookup : lookups) {
    StringTable table(bytes_of(lookup.table));
    EXPECT_EQ(name_at(table, lookup.offset), lookup.name) << "offset " << lookup.offset;
  }
}

// Remembered results must not depend on which lookups came first: random
// tables of short runs, every offset looked up in a random order, twice.
TEST(StringTable, AgreesWithTheDefinitionInAnyLookupOrder) {
  using namespace std::string_view_literals;
  const std::string_view pieces[] = {"\0"sv,   "a"sv,    "\xc3\xa9"sv, "\xe2\x82\xac"sv, "\xf0\x9f\x98\x80"sv,
                                     "\xff"sv, "\x80"sv, "\xc3"sv,     "\xed\xa0\x80"sv, "\xe0\x80"sv};
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int length = std::uniform_int_distribution<int>(0, 24)(random);
    for (int i = 0; i < length; ++i) {
      const std::string_view piece =
          pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(random)];
      text += piece;
    }
    std::vector<std::uint32_t> offsets(text.size() + 1);
    for (std::uint32_t i = 0; i < offsets.size(); ++i) offsets[i] = i;
    std::shuffle(offsets.begin(), offsets.end(), random);

    StringTable table(bytes_of(text));
    for (int pass = 0; pass < 2; ++pass) {
      for (std::uint32_t offset : offsets) {
        ASSERT_EQ(name_at(table, offset), expected_name(text, offset)) << "round " << round << " offset " << offset;
      }
    }
  }
}

}  // namespace
}  // namespace zuv::elf
