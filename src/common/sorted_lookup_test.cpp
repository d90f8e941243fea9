/*
 * Tests the sorted set and map and the search for the first repeated key, with emphasis on
 * repeated keys, absent keys and empty input.
 */
#include "common/sorted_lookup.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace zuv {
namespace {

TEST(FirstRepeat, FindsWhatAnInsertingScanWouldStopAt) {
  const struct {
    std::vector<std::uint32_t> keys;
    std::optional<std::size_t> repeat;
  } cases[] = {
      {{}, std::nullopt},
      {{7}, std::nullopt},
      {{3, 1, 2}, std::nullopt},
      {{5, 1, 5}, 2},
      // 1 repeats at 2 before 3 repeats at 3, though 3 sorts later and 3 came first.
      {{3, 1, 1, 3}, 2},
      {{9, 4, 9, 4, 9}, 2},
      {{0, 0xFFFFFFFF, 0xFFFFFFFF}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(first_repeat(c.keys), c.repeat) << ::testing::PrintToString(c.keys);

  // Both a (at 4) and the empty string (at 5) repeat. The empty string sorts first, yet the
  // smaller position must win.
  const std::vector<std::string_view> names{"b", "a", "", "ab", "a", ""};
  EXPECT_EQ(first_repeat(names), 4u);
}

// Keys that all share one bucket of a hash table: what a file can choose.
TEST(SortedSet, LooksUpCollidingKeys) {
  std::vector<std::uint32_t> keys;
  // The largest product, 49999 * 85229 = 4261364771, still fits in 32 bits, so no key wraps and
  // all differ, as the size check needs.
  for (std::uint32_t k = 0; k < 50000; ++k) keys.push_back(k * 85229);
  const SortedSet<std::uint32_t> set(keys);
  EXPECT_EQ(set.size(), keys.size());
  for (std::uint32_t key : keys) ASSERT_TRUE(set.contains(key));
  EXPECT_FALSE(set.contains(1));
  EXPECT_FALSE(set.contains(85228));
}

TEST(SortedMap, KeepsTheFirstValueOfARepeatedKey) {
  const SortedMap<std::uint32_t, std::uint64_t> map({{4, 40}, {1, 10}, {4, 41}, {2, 20}});
  EXPECT_EQ(map.size(), 3u);
  ASSERT_NE(map.find(4), nullptr);
  EXPECT_EQ(*map.find(4), 40u);
  EXPECT_EQ(*map.find(1), 10u);
  // 3 falls between two keys and 5 after the last, where the bisection ends past the entries.
  EXPECT_EQ(map.find(3), nullptr);
  EXPECT_EQ(map.find(5), nullptr);
  EXPECT_FALSE((SortedMap<std::uint32_t, int>().contains(0)));
}

}  // namespace
}  // namespace zuv
