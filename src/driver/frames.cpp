#include "driver/frames.hpp"

#include <algorithm>
#include <cstring>

#include "driver/driver_error.hpp"

namespace zuv::driver {
namespace {

void put_le32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<std::uint8_t> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) throw DriverError::invalid("cannot frame empty tile image");
  const std::size_t frames = frame_count(image.size());
  std::vector<std::uint8_t> framed(frames * kFrameBytes, 0);
  for (std::size_t k = 0; k < frames; ++k) {
    std::uint8_t* frame = framed.data() + k * kFrameBytes;
    put_le32(frame, static_cast<std::uint32_t>(k));
    put_le32(frame + 4, physical_tile);
    put_le32(frame + 8, k + 1 == frames ? kLastFrame : 0);
    const std::span<const std::uint8_t> part =
        image.subspan(k * kFramePayload, std::min(kFramePayload, image.size() - k * kFramePayload));
    std::memcpy(frame + kFrameHeader, part.data(), part.size());
    std::memset(frame + kFrameHeader + kFramePayload, 0xFF, kFrameBytes - kFrameHeader - kFramePayload);
  }
  return framed;
}

}  // namespace zuv::driver
