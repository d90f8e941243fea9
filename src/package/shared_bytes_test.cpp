/*
 * Checks that a slice keeps its whole block alive and that equality goes by content.
 */
#include "package/shared_bytes.hpp"

#include <gtest/gtest.h>

namespace zuv::package {
namespace {

TEST(SharedBytes, SharesOutliveTheirCreatorAndCompareByContent) {
  SharedBytes tail;
  {
    auto block = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
    // Skips two bytes; once block leaves scope, tail holds the only share.
    tail = SharedBytes(block, std::span<const std::uint8_t>(block->data() + 2, 3));
  }
  EXPECT_EQ(tail, (SharedBytes{3, 4, 5}));
  EXPECT_NE(tail, (SharedBytes{3, 4}));
  // Both sizes are zero, so the comparison never reaches memcmp.
  EXPECT_EQ(SharedBytes{}, SharedBytes(std::vector<std::uint8_t>{}));
  // Copies share the bytes rather than duplicating them.
  const SharedBytes copy = tail;
  EXPECT_EQ(copy.data(), tail.data());
}

}  // namespace
}  // namespace zuv::package
