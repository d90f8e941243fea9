#include "common/text.hpp"

#include <gtest/gtest.h>

namespace zuv {
namespace {

// quote and escape_controls escape control characters alike; only quote
// adds the quotes and escapes quotes and backslashes.
TEST(Quote, EscapesControlCharactersAndQuoteAddsQuotes) {
  const struct {
    std::string_view text;
    std::string_view quoted;
    std::string_view escaped;
  } cases[] = {
      {"", R"("")", ""},
      {"plain name", R"("plain name")", "plain name"},
      {"in\"x", R"("in\"x")", R"(in"x)"},
      {"a\\b", R"("a\\b")", R"(a\b)"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")", R"(tab\tnl\ncr\r)"},
      {std::string_view("nul\0", 4), R"("nul\0")", R"(nul\0)"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")", R"(\u{1b}[0m\u{7f})"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\"", "h\xc3\xa9llo"},
      // C1 controls (U+0080..U+009F: NEL, CSI) are escaped; the characters
      // around them (U+007F is DEL, U+00A0 a no-break space) as before.
      {"\xc2\x85x\xc2\x9b"
       "2J",
       R"("\u{85}x\u{9b}2J")", R"(\u{85}x\u{9b}2J)"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\"\\u{80}\\u{9f}\xc2\xa0\"", "\\u{80}\\u{9f}\xc2\xa0"},
      // Not UTF-8: bytes that are no character pass unchanged, a trailing
      // C2 included.
      {"\x85\xc2", "\"\x85\xc2\"", "\x85\xc2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.text), c.quoted) << c.text;
    EXPECT_EQ(escape_controls(c.text), c.escaped) << c.text;
  }
}

TEST(ParseUnsigned, StandardReadingAndMessages) {
  EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("+17"), 17u);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("00012"), 12u);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("4c000", 16), 0x4c000u);
  EXPECT_EQ(parse_unsigned<std::uint32_t>("FfFf", 16), 0xffffu);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615"), UINT64_MAX);

  const struct {
    std::string_view text;
    unsigned radix;
    std::string_view message;
  } failures[] = {
      {"", 10, "cannot parse integer from empty string"},
      {"+", 10, "invalid digit found in string"},
      {"-1", 10, "invalid digit found in string"},
      {" 1", 10, "invalid digit found in string"},
      {"1_000", 10, "invalid digit found in string"},
      {"4c000", 10, "invalid digit found in string"},
      {"12g", 16, "invalid digit found in string"},
      {"4294967296", 10, "number too large to fit in target type"},
      {"100000000", 16, "number too large to fit in target type"},
      // Digits are read left to right: the overflow comes before the bad digit.
      {"99999999999x", 10, "number too large to fit in target type"},
  };
  for (const auto& f : failures) {
    try {
      parse_unsigned<std::uint32_t>(f.text, f.radix);
      ADD_FAILURE() << "accepted " << f.text;
    } catch (const ParseError& error) {
      EXPECT_EQ(error.message(), f.message) << f.text;
    }
  }
}

TEST(Utf8, FindsTheValidPrefixAndTheMaximalSubpart) {
  const struct {
    std::string_view bytes;
    std::optional<std::size_t> valid_up_to;
    std::optional<std::size_t> error_len;
  } cases[] = {
      {"ascii", std::nullopt, std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt, std::nullopt},
      {"ab\x80", 2, 1},         // stray continuation byte
      {"\xc0\x80", 0, 1},       // overlong lead byte
      {"x\xe0\x80\x80", 1, 1},  // overlong three-byte form: second byte out of range
      {"\xed\xa0\x80", 0, 1},   // surrogate
      {"\xe2\x82x", 0, 2},      // two good bytes, then a non-continuation
      {"\xf0\x9f\x98x", 0, 3},
      {"\xf4\x90\x80\x80", 0, 1},       // above U+10FFFF
      {"ok\xe2\x82", 2, std::nullopt},  // ends inside a sequence
      {"\xf0", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto error = find_utf8_error(c.bytes);
    if (!c.valid_up_to) {
      EXPECT_FALSE(error) << c.bytes;
      continue;
    }
    ASSERT_TRUE(error) << c.bytes;
    EXPECT_EQ(error->valid_up_to, *c.valid_up_to);
    EXPECT_EQ(error->error_len, c.error_len);
  }
  EXPECT_EQ((Utf8Error{4, 2}).message(), "invalid utf-8 sequence of 2 bytes from index 4");
  EXPECT_EQ((Utf8Error{3, std::nullopt}).message(), "incomplete utf-8 byte sequence from index 3");
}

}  // namespace
TEST(ClosestNames, SuggestsWhatAMistypedWordMeant) {
  const std::vector<std::string> options = {"--group-by", "--sort-by", "--kind",  "--kernel", "--tile",
                                            "--phase",    "--json",    "--limit", "--help",   "--version"};
  const struct {
    std::string_view word;
    std::vector<std::string> meant;
  } cases[] = {
      {"--grup-by", {"--group-by"}},  // a character left out
      {"--verison", {"--version"}},   // two neighbours swapped: one edit
      {"--sort-byy", {"--sort-by"}},  // one too many
      {"--jsno", {"--json"}},
      {"--tilt", {"--tile"}},      // one change; --limit is two away
      {"--pha", {"--phase"}},      // two edits are near enough at five characters
      {"--grou", {"--group-by"}},  // too far to be a typo, but only --group-by begins so
      {"--k", {}},                 // begins --kind and --kernel: no single one
      {"--frob", {}},              // near nothing
      {"--json", {}},              // a word is not its own suggestion
  };
  for (const auto& c : cases) EXPECT_EQ(closest_names(c.word, options), c.meant) << c.word;

  // Ties are all offered, in the candidates' order.
  EXPECT_EQ(closest_names("--tine", {"--tile", "--time", "--line"}),
            (std::vector<std::string>{"--tile", "--time", "--line"}));
  EXPECT_EQ(closest_names("profile-querry", {"profile-inspect", "profile-query", "profile-render"}),
            (std::vector<std::string>{"profile-query"}));
  EXPECT_TRUE(closest_names(std::string(65, 'a'), {std::string(64, 'a')}).empty());
  EXPECT_TRUE(closest_names("", options).empty());

  EXPECT_EQ(either({"a"}), "a");
  EXPECT_EQ(either({"a", "b"}), "a or b");
  EXPECT_EQ(either({"a", "b", "c"}), "a, b or c");
  EXPECT_EQ(either({"a", "b", "c"}, "and"), "a, b and c");
}

}  // namespace zuv
