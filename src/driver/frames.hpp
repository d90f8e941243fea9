// Tile frames: how a tile's memory image travels to the secondary
// bootloader, cut into 1024-byte frames of 992 image bytes each.
//
// A frame, little-endian: the frame number within the tile (from 0), the
// physical tile number, the flags (kLastFrame on the tile's last frame), a
// zero word, 992 image bytes (zeros after the image's end) and 16 bytes of
// 0xFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zuv::driver {

inline constexpr std::size_t kFrameBytes = 1024;
inline constexpr std::size_t kFramePayload = 992;
inline constexpr std::size_t kFrameHeader = 16;
inline constexpr std::uint32_t kLastFrame = 0x08000000;

// The number of frames an image of `size` bytes needs.
inline std::size_t frame_count(std::size_t size) {
  return (size + kFramePayload - 1) / kFramePayload;
}

// The image's frames, one after another. Throws DriverError Invalid "cannot
// frame empty tile image".
std::vector<std::uint8_t> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image);

// The same frames written into `out`, which must hold exactly
// frame_count(image.size()) frames; every byte of it is written.
void frame_tile_into(std::span<std::uint8_t> out, std::uint32_t physical_tile, std::span<const std::uint8_t> image);

}  // namespace zuv::driver
