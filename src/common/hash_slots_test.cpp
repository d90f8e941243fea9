#include "common/hash_slots.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zuv {
namespace {

// Keys given as (hash, value): slots are told apart by the keys, not the
// hashes, whether keys share a whole hash, only its tag bits, or nothing;
// every key is found again after the table has grown past them.
TEST(HashSlots, FindsKeysByTheirOwnTestWhateverTheirHashesShare) {
  struct Key {
    std::uint64_t hash;
    std::uint32_t value;
  };
  const struct {
    const char* name;
    std::uint64_t (*hash)(std::uint32_t);
  } cases[] = {
      {"one hash", [](std::uint32_t) -> std::uint64_t { return 0x123456789; }},
      {"one tag", [](std::uint32_t i) -> std::uint64_t { return std::uint64_t{i} << 32 | 77; }},
      {"two tags", [](std::uint32_t i) -> std::uint64_t { return i % 2; }},
      {"all different", [](std::uint32_t i) -> std::uint64_t { return std::uint64_t{i} * 0x9E3779B97F4A7C15u; }},
  };
  constexpr std::uint32_t kKeys = 2000;
  for (const auto& c : cases) {
    HashSlots slots;
    std::vector<Key> keys;
    const auto find = [&](const Key& key) {
      return slots.find(key.hash, [&](std::uint32_t number) { return keys[number].value == key.value; });
    };
    for (std::uint32_t i = 0; i < kKeys; ++i) {
      const Key key{c.hash(i), i * 3};
      const HashSlots::Probe probe = find(key);
      ASSERT_EQ(probe.number, HashSlots::kNone) << c.name << " " << i;
      keys.push_back(key);
      slots.add(probe, i);
    }
    EXPECT_EQ(slots.size(), kKeys) << c.name;
    for (std::uint32_t i = kKeys; i-- > 0;) {
      ASSERT_EQ(find({c.hash(i), i * 3}).number, i) << c.name << " " << i;
      ASSERT_EQ(find({c.hash(i), i * 3 + 1}).number, HashSlots::kNone) << c.name << " " << i;
    }
  }
}

}  // namespace
}  // namespace zuv
