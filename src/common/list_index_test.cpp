#include "common/list_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/keyed_hash.hpp"

namespace zuv {
namespace {

using Words = std::vector<std::uint32_t>;

TEST(ListIndex, NumbersListsByContentInFirstMetOrder) {
  ListIndex index;
  // Prefixes, the empty list, a reordering and a repeat: only the repeat
  // is known.
  const struct {
    Words list;
    std::uint32_t number;
    bool added;
  } cases[] = {
      {{1, 2}, 0, true}, {{}, 1, true},      {{1}, 2, true},       {{1, 2, 0}, 3, true},
      {{2, 1}, 4, true}, {{1, 2}, 0, false}, {{}, 1, false},       {{0xFFFFFFFF}, 5, true},
      {{1}, 2, false},   {{2, 1}, 4, false}, {{0, 0, 0}, 6, true}, {{0, 0}, 7, true},
  };
  for (const auto& c : cases) {
    const auto [number, added] = index.insert(c.list);
    EXPECT_EQ(number, c.number) << ::testing::PrintToString(c.list);
    EXPECT_EQ(added, c.added) << ::testing::PrintToString(c.list);
  }
  ASSERT_EQ(index.size(), 8u);
  for (const auto& c : cases) {
    const auto list = index.list(c.number);
    EXPECT_EQ(Words(list.begin(), list.end()), c.list);
  }
}

// Lists that differ in one word, as metadata lists of one plan step on
// every tile and iteration do: every one found again after the index has
// grown many times, or when it was sized up front.
TEST(ListIndex, FindsEveryListAgainAfterGrowing) {
  constexpr std::uint32_t kLists = 100000;
  for (const bool reserved : {false, true}) {
    ListIndex index;
    if (reserved) index.reserve(kLists);
    for (std::uint32_t i = 0; i < kLists; ++i) {
      const std::uint32_t list[] = {7, i / 16, i % 16, i};
      ASSERT_EQ(index.insert(list), std::make_pair(i, true)) << i;
    }
    for (std::uint32_t i = kLists; i-- > 0;) {
      const std::uint32_t list[] = {7, i / 16, i % 16, i};
      ASSERT_EQ(index.insert(list), std::make_pair(i, false)) << i;
    }
    EXPECT_EQ(index.size(), kLists);
  }
}

// A led index numbers lists as any other does, whatever order the parts in
// its lead word come in: parts met in order, a part met again with other
// words, parts ahead of the order (which then come in order later), and
// lists too short to have the word.
TEST(ListIndex, ALeadWordChangesNoNumber) {
  const Words lists[] = {
      {5, 0, 1}, {5, 0, 1}, {6, 0, 1}, {5, 1},    {5, 3, 0},    {6, 3, 0}, {5, 2, 9}, {5, 3, 0},
      {7, 2},    {5, 2, 9}, {},        {5},       {5, 4, 4},    {6, 0, 1}, {5, 5},    {7, 3, 0},
      {6, 1},    {5, 1},    {8, 0xFFFFFFFF}, {9, 0xFFFFFFFF}, {8, 0xFFFFFFFF}, {5, 6}, {6, 6}, {5, 4, 4},
  };
  ListIndex plain;
  ListIndex led(1);
  for (const Words& list : lists) {
    const auto expected = plain.insert(list);
    EXPECT_EQ(led.insert(list), expected) << ::testing::PrintToString(list);
  }
  ASSERT_EQ(led.size(), plain.size());
  for (std::uint32_t n = 0; n < plain.size(); ++n) {
    EXPECT_EQ(Words(led.list(n).begin(), led.list(n).end()), Words(plain.list(n).begin(), plain.list(n).end()));
  }
}

// Steps of a profile as a led index meets them: most with a metadata list
// of their own, some sharing one with the step before, every one found
// again after the table has grown.
TEST(ListIndex, ALedIndexFindsEveryListAgain) {
  constexpr std::uint32_t kLists = 100000;
  const auto list = [](std::uint32_t i) { return Words{i % 16, i % 3 == 2 ? i - 1 - i / 3 : i - i / 3, i}; };
  for (const bool reserved : {false, true}) {
    ListIndex index(1);
    if (reserved) index.reserve(kLists);
    for (std::uint32_t i = 0; i < kLists; ++i) ASSERT_EQ(index.insert(list(i)), std::make_pair(i, true)) << i;
    for (std::uint32_t i = kLists; i-- > 0;) ASSERT_EQ(index.insert(list(i)), std::make_pair(i, false)) << i;
    EXPECT_EQ(index.size(), kLists);
  }
}

// Texts are hashed several bytes a word: every byte must count, at every
// place a word starts or ends, and the length must too.
TEST(KeyedHash, EveryByteOfATextCounts) {
  const KeyedHash hash;
  std::set<std::size_t> seen;
  std::size_t texts = 0;
  for (std::size_t length = 0; length <= 24; ++length) {
    const std::string base(length, 'a');
    seen.insert(hash(base));
    ++texts;
    for (std::size_t at = 0; at < length; ++at) {
      for (const char other : {'b', '\0', '\xff'}) {
        std::string text = base;
        text[at] = other;
        seen.insert(hash(text));
        ++texts;
      }
    }
  }
  EXPECT_EQ(seen.size(), texts);
}

}  // namespace
}  // namespace zuv
