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
