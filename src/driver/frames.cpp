/*
 * Cuts a tile image into fixed-size frames. The allocating form sizes a vector and hands it to the
 * in-place form, which writes header, payload, padding and trailer for each frame in turn.
 */
#include "driver/frames.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/little_endian.hpp"
#include "driver/driver_error.hpp"

namespace zuv::driver {
std::vector<std::uint8_t> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) throw DriverError::invalid("cannot frame empty tile image");
  // A 993-byte image needs 2 frames, so 2048 bytes are allocated.
  std::vector<std::uint8_t> framed(frame_count(image.size()) * kFrameBytes);
  frame_tile_into(framed, physical_tile, image);
  return framed;
}

void frame_tile_into(std::span<std::uint8_t> out, std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) throw DriverError::invalid("cannot frame empty tile image");
  const std::size_t frames = frame_count(image.size());
  if (out.size() != frames * kFrameBytes) throw std::logic_error("frame_tile_into: output of the wrong size");
  for (std::size_t k = 0; k < frames; ++k) {
    std::uint8_t* frame = out.data() + k * kFrameBytes;
    store_le(frame, k, 4);
    store_le(frame + 4, physical_tile, 4);
    store_le(frame + 8, k + 1 == frames ? kLastFrame : 0, 4);
    store_le(frame + 12, 0, 4);
    // With 993 bytes, frame 0 takes 992 and frame 1 takes the remaining 1, leaving 991 to zero.
    // The subtraction cannot wrap, since each k below frames starts inside the image.
    const std::size_t part = std::min(kFramePayload, image.size() - k * kFramePayload);
    std::memcpy(frame + kFrameHeader, image.data() + k * kFramePayload, part);
    std::memset(frame + kFrameHeader + part, 0, kFramePayload - part);
    std::memset(frame + kFrameHeader + kFramePayload, 0xFF, kFrameBytes - kFrameHeader - kFramePayload);
  }
}

}  // namespace zuv::driver
