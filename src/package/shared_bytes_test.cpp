#include "package/shared_bytes.hpp"

#include <gtest/gtest.h>

namespace zuv::package {
namespace {

TEST(ByteArena, CopiesOutliveTheArenaAndOverflowGetsItsOwnBlock) {
  // The arena rounds its capacity up to whole pages; the second copy does not
  // fit in one page.
  const std::vector<std::uint8_t> a(4000, 'a'), b(200, 'b');
  SharedBytes first, second, empty;
  {
    ByteArena arena(16);
    first = arena.copy(a);
    second = arena.copy(b);
    empty = arena.copy({});
    arena.seal();
  }
  EXPECT_EQ(first, SharedBytes(a));
  EXPECT_EQ(second, SharedBytes(b));
  EXPECT_NE(second.data(), first.data() + a.size());  // not in the arena
  EXPECT_TRUE(empty.empty());
  // Copies of a string share its bytes.
  const SharedBytes copy = first;
  EXPECT_EQ(copy.data(), first.data());
}

}  // namespace
}  // namespace zuv::package
