/*
 * Builds application models in memory and compares the summary, binding and tile lines with their
 * exact text, so a changed key, order or number format fails here.
 */
#include "cli/package_report.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"

namespace zuv::cli {
namespace {

// Reading refuses a package without tiles, but the report itself must still
// cope with one (the loader and tests build models directly).
TEST(PackageReport, EmptyApplication) {
  const package::Application empty;
  EXPECT_EQ(package_summary_lines(empty, true),
            "producer= tiles=0 storedBytes=0 inputs=0 outputs=0 weights=0 entries=0 calls=0\n");
  try {
    package_tile_lines(empty, 0);
    // FAIL returns from the test without throwing, so the handler below sees just the error from
    // the report.
    FAIL() << "tile 0 reported";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "package has no physical tile 0");
  }
}

TEST(PackageReport, StoredBytesCountDataNotMemorySize) {
  package::Application a;
  // The data adds up to 16 + 0 + 8 = 24 bytes, while the memory sizes add up to 64 + 4096 + 8 =
  // 4168.
  a.tiles = {{1, 0, 0, 0, {{0x4C000, 64, std::vector<std::uint8_t>(16), 0}, {0x4D000, 0x1000, {}, 0}}},
             {2, 0, 0, 0, {{0x4C000, 8, std::vector<std::uint8_t>(8), 0}}}};
  // The largest 32-bit value shows that a dimension is printed unsigned.
  a.weights = {{"w", "f32", {4294967295u}, {}}};
  EXPECT_EQ(package_summary_lines(a, true),
            "producer= tiles=2 storedBytes=24 inputs=0 outputs=0 weights=1 entries=0 calls=0\n"
            "binding kind=weight name=\"w\" dtype=f32 shape=[4294967295] slices=0\n");
  EXPECT_EQ(package_tile_lines(a, 1),
            "tile=1 entry=0x0 command=0x0 diagnostic=0x0 segments=2\n"
            "segment address=0x4c000 memorySize=64 dataBytes=16 flags=0x0\n"
            "segment address=0x4d000 memorySize=4096 dataBytes=0 flags=0x0\n");
}

}  // namespace
}  // namespace zuv::cli
