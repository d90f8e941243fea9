#include "common/text_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zuv {
namespace {

// Texts kept the way the index's users keep them: bytes that stay put.
struct Kept {
  std::deque<std::string> texts;

  std::pair<std::uint32_t, bool> insert(TextIndex& index, std::string_view text) {
    return index.insert(text, [&](std::string_view added) { return std::string_view(texts.emplace_back(added)); });
  }
};

TEST(TextIndex, NumbersTextsByContentInFirstMetOrder) {
  TextIndex index;
  Kept kept;
  // Prefixes, the empty text, a NUL inside, a change in the last byte and
  // repeats: only the repeats are known.
  const struct {
    std::string_view text;
    std::uint32_t number;
    bool added;
  } cases[] = {
      {"abc", 0, true},
      {"", 1, true},
      {"ab", 2, true},
      {"abcd", 3, true},
      {std::string_view("ab\0c", 4), 4, true},
      {"abc", 0, false},
      {"", 1, false},
      {"abd", 5, true},
      {std::string_view("ab\0c", 4), 4, false},
      {"ab", 2, false},
      {"a very long text of many words, hashed seven bytes at a time", 6, true},
      {"a very long text of many words, hashed seven bytes at a timf", 7, true},
      {"a very long text of many words, hashed seven bytes at a time", 6, false},
  };
  for (const auto& c : cases) {
    const auto [number, added] = kept.insert(index, c.text);
    EXPECT_EQ(number, c.number) << c.text;
    EXPECT_EQ(added, c.added) << c.text;
  }
  ASSERT_EQ(index.size(), 8u);
  for (const auto& c : cases) EXPECT_EQ(index.text(c.number), c.text);
}

// Texts that differ in a byte or two, as the operations and metadata values
// of one plan step on every tile and iteration do: every one found again
// after the index has grown many times, or when it was sized up front.
TEST(TextIndex, FindsEveryTextAgainAfterGrowing) {
  constexpr std::uint32_t kTexts = 100000;
  const auto text = [](std::uint32_t i) { return "layer3/step12/iteration" + std::to_string(i); };
  for (const bool reserved : {false, true}) {
    TextIndex index;
    Kept kept;
    if (reserved) index.reserve(kTexts);
    for (std::uint32_t i = 0; i < kTexts; ++i) ASSERT_EQ(kept.insert(index, text(i)), std::make_pair(i, true)) << i;
    for (std::uint32_t i = kTexts; i-- > 0;) {
      ASSERT_EQ(kept.insert(index, text(i)), std::make_pair(i, false)) << i;
      ASSERT_EQ(index.text(i), text(i));
    }
    EXPECT_EQ(index.size(), kTexts);
    EXPECT_EQ(kept.texts.size(), kTexts);
  }
}

// A text refused while it is added is not numbered, and the next one
// takes the number it would have had.
TEST(TextIndex, ARefusedTextIsNotNumbered) {
  TextIndex index;
  Kept kept;
  ASSERT_EQ(kept.insert(index, "first"), std::make_pair(0u, true));
  EXPECT_THROW(index.insert("refused", [](std::string_view) -> std::string_view { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(kept.insert(index, "second"), std::make_pair(1u, true));
  EXPECT_EQ(kept.insert(index, "refused"), std::make_pair(2u, true));
  EXPECT_EQ(kept.insert(index, "first"), std::make_pair(0u, false));
}

}  // namespace
}  // namespace zuv
