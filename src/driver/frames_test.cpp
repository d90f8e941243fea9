/*
 * Checks the framed bytes one by one for image sizes around the frame boundaries, then the refusal
 * of an empty image. The expected layout is written as plain numbers, so changing a constant in
 * the header makes the test fail.
 */
#include "driver/frames.hpp"

#include <gtest/gtest.h>

#include "driver/driver_error.hpp"

namespace zuv::driver {
namespace {

std::uint32_t word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // The top byte is cast first because it would otherwise promote to int, where a value of 128 or
  // more shifted by 24 reaches the sign bit.
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// Frame sizes at the edges: one byte, exactly one frame, one byte over, the
// padded smallest image (16692 bytes: 17 frames, 820 bytes in the last) and
// the largest image the secondary loader takes (643 frames).
TEST(FrameTile, CutsImagesIntoNumberedFrames) {
  const struct {
    std::size_t size;
    std::size_t frames;
    std::size_t last_payload;
  } cases[] = {{1, 1, 1}, {992, 1, 992}, {993, 2, 1}, {16692, 17, 820}, {992 * 643, 643, 992}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> image(c.size);
    // Any 256 successive bytes differ, and 992 is not a multiple of 256, so payload taken from a
    // neighbouring frame would not match.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::vector<std::uint8_t> framed = frame_tile(0x12345, image);
    ASSERT_EQ(framed.size(), c.frames * 1024) << c.size;
    EXPECT_EQ(frame_count(c.size), c.frames);
    for (std::size_t k = 0; k < c.frames; ++k) {
      const std::size_t at = k * 1024;
      EXPECT_EQ(word(framed, at), k);
      EXPECT_EQ(word(framed, at + 4), 0x12345u);
      EXPECT_EQ(word(framed, at + 8), k + 1 == c.frames ? 0x08000000u : 0u);
      EXPECT_EQ(word(framed, at + 12), 0u);
      const std::size_t payload = k + 1 == c.frames ? c.last_payload : 992;
      for (std::size_t i = 0; i < 992; ++i) {
        const std::uint8_t expected = i < payload ? image[k * 992 + i] : 0;
        ASSERT_EQ(framed[at + 16 + i], expected) << "size " << c.size << " frame " << k << " byte " << i;
      }
      // The trailer starts at 16 + 992 = 1008.
      for (std::size_t i = 1008; i < 1024; ++i) ASSERT_EQ(framed[at + i], 0xFF);
    }
  }
}

TEST(FrameTile, RefusesAnEmptyImage) {
  try {
    (void)frame_tile(0, {});
    // Reached only when no exception was thrown.
    ADD_FAILURE();
  } catch (const DriverError& error) {
    EXPECT_EQ(error.kind(), DriverError::Kind::Invalid);
    EXPECT_EQ(error.message(), "invalid device data: cannot frame empty tile image");
  }
}

}  // namespace
}  // namespace zuv::driver
