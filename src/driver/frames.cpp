#include "driver/frames.hpp"

#include <algorithm>
#include <cstring>

#include "common/little_endian.hpp"
#include "driver/driver_error.hpp"

namespace zuv::driver {
std::vector<std::uint8_t> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) throw DriverError::invalid("cannot frame empty tile image");
  const std::size_t frames = frame_count(image.size());
  std::vector<std::uint8_t> framed(frames * kFrameBytes, 0);
  for (std::size_t k = 0; k < frames; ++k) {
    std::uint8_t* frame = framed.data() + k * kFrameBytes;
    store_le(frame, k, 4);
    store_le(frame + 4, physical_tile, 4);
    store_le(frame + 8, k + 1 == frames ? kLastFrame : 0, 4);
    const std::span<const std::uint8_t> part =
        image.subspan(k * kFramePayload, std::min(kFramePayload, image.size() - k * kFramePayload));
    std::memcpy(frame + kFrameHeader, part.data(), part.size());
    std::memset(frame + kFrameHeader + kFramePayload, 0xFF, kFrameBytes - kFrameHeader - kFramePayload);
  }
  return framed;
}

}  // namespace zuv::driver
