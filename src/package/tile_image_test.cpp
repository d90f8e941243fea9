/*
 * Checks tile_image on small hand-made applications: where the image starts, how long it is, which
 * bytes stay zero, which errors come back and what is logged. The tests build a tile from a list
 * of segments and compare the resulting bytes, message or log line with values worked out by hand.
 * The logging test installs its own filter and replaces it again before it checks the output.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "package/application.hpp"
#include "package/package_error.hpp"

namespace zuv::package {
namespace {

Application with_segments(std::vector<Segment> segments) {
  Application a;
  // Tile 2 has no segments and serves the error case; the given segments go to tile 5, which the
  // other tests ask for.
  a.tiles = {{2, 0, 0, 0, {}}, {5, 0, 0, 0, std::move(segments)}};
  return a;
}

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(TileImage, ZeroFillsTheTailAndTheGaps) {
  const auto one = with_segments({{0x4C000, 64, bytes("0123456789abcdef"), 0}}).tile_image(5);
  ASSERT_EQ(one.size(), 64u);
  EXPECT_EQ(std::vector<std::uint8_t>(one.begin(), one.begin() + 16), bytes("0123456789abcdef"));
  EXPECT_TRUE(std::all_of(one.begin() + 16, one.end(), [](std::uint8_t b) { return b == 0; }));

  // The base is the lowest address, whatever the segment order.
  const auto two = with_segments({{0x50000, 8, bytes("abcdefgh"), 0}, {0x4C000, 4, bytes("wxyz"), 0}}).tile_image(5);
  // 0x50000 - 0x4C000 + 8 = 0x4008.
  ASSERT_EQ(two.size(), 0x4008u);
  EXPECT_EQ(std::vector<std::uint8_t>(two.begin(), two.begin() + 4), bytes("wxyz"));
  EXPECT_TRUE(std::all_of(two.begin() + 4, two.begin() + 0x4000, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::vector<std::uint8_t>(two.begin() + 0x4000, two.end()), bytes("abcdefgh"));
}

TEST(TileImage, EmptySegmentsMoveTheBase) {
  const auto lowered = with_segments({{0x4C010, 4, bytes("abcd"), 0}, {0x4C000, 0, {}, 0}}).tile_image(5);
  // The empty segment at 0x4C000 sets the base, so the data starts 16 bytes into the image.
  EXPECT_EQ(lowered, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c', 'd'}));
  EXPECT_TRUE(with_segments({{0x4C000, 0, {}, 0}}).tile_image(5).empty());
}

TEST(TileImage, UnknownTileAndTileWithoutSegments) {
  const Application a = with_segments({{0x4C000, 4, {}, 0}});
  const std::pair<std::uint32_t, const char*> cases[] = {
      {7, "invalid package: unknown tile 7"},
      {2, "invalid package: tile has no loadable segments"},
  };
  for (const auto& [tile, message] : cases) {
    try {
      a.tile_image(tile);
      // Does not end the test, so the remaining cases still run.
      ADD_FAILURE() << "tile " << tile << " gave an image";
    } catch (const PackageError& error) {
      EXPECT_EQ(error.kind(), PackageError::Kind::Invalid);
      EXPECT_STREQ(error.what(), message);
    }
  }
}

TEST(TileImage, UnvalidatedSegmentsStayInsideTheImage) {
  // Data longer than its segment, a segment far above the base and one whose
  // end wraps past 4 GiB: the image is capped at tile-memory size and every
  // copy clipped to it.
  const Application a = with_segments(
      {{0x4C000, 2, bytes("abcdefgh"), 0}, {0xFFFFFFF0, 0x100, bytes("zz"), 0}, {0x4C004, 0, bytes("xy"), 0}});
  const auto image = a.tile_image(5);
  ASSERT_EQ(image.size(), kTileMemorySize);
  // All eight bytes of the first segment are copied although its memory size is 2. The segment at
  // offset 4 is copied later and replaces "ef" with "xy"; the one near 4 GiB starts beyond the
  // capped image and is skipped.
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin(), image.begin() + 8), bytes("abcdxygh"));
  EXPECT_TRUE(std::all_of(image.begin() + 8, image.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(TileImage, TraceEventGivesBaseAndSize) {
  log::install(*log::Filter::parse("zuv_package=trace"), log::Format::Human);
  ::testing::internal::CaptureStdout();
  with_segments({{0x4C010, 4, {}, 0}, {0x4C000, 0, {}, 0}}).tile_image(5);
  const std::string out = ::testing::internal::GetCapturedStdout();
  log::install(*log::Filter::parse("info"), log::Format::Human);
  // The 20 bytes are the 16 from the base up to 0x4C010 plus the 4 of the segment there.
  EXPECT_NE(out.find("TRACE reconstructing tile image physical_tile=5 load_base=\"0x4c000\" image_bytes=20\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace zuv::package
