/*
 * Builds each tile's image in one reused buffer and keeps only its length and digest. The segments
 * first give the lowest address and the extent, then their bytes are copied in package order, so a
 * later segment wins an overlap. Sorting and removal of repeated tile numbers come last.
 */
#include "sim/expected_tiles.hpp"

#include <algorithm>
#include <cstring>

#include "sim/device_interface.hpp"
#include "sim/memory_digest.hpp"

namespace zuv::sim {

std::vector<std::pair<std::uint32_t, TileMemory>> expected_tile_memory(const package::Application& application) {
  using namespace device::transport;
  std::vector<std::pair<std::uint32_t, TileMemory>> expected;
  expected.reserve(application.tiles.size());
  std::vector<std::uint8_t> image;
  for (const package::TileImage& tile : application.tiles) {
    if (tile.segments.empty()) continue;
    std::uint64_t base = UINT64_MAX;
    for (const package::Segment& segment : tile.segments) base = std::min<std::uint64_t>(base, segment.address);
    std::uint64_t size = 0;
    for (const package::Segment& segment : tile.segments) {
      size = std::max(size, segment.address - base + segment.memory_size);
    }
    // The bootloader receives whole frames of image bytes.
    const std::uint64_t padded = std::max<std::uint64_t>(size, kSmallestImage);
    // Rounds up: the smallest image, 16692 bytes, takes 17 frames and so becomes 16864 bytes.
    const std::uint64_t frames = (padded + kFramePayload - 1) / kFramePayload;
    // Also clears what the previous tile left in the buffer.
    image.assign(frames * kFramePayload, 0);
    for (const package::Segment& segment : tile.segments) {
      // A validated package keeps every segment's data inside its memory.
      const std::uint64_t offset = segment.address - base;
      // Clips data to the image's end; an offset past the end gives length 0 instead of wrapping
      // around.
      const std::size_t length =
          std::min<std::uint64_t>(segment.data.size(), image.size() - std::min(offset, image.size()));
      if (length > 0) std::memcpy(image.data() + offset, segment.data.data(), length);
    }
    expected.emplace_back(tile.physical_tile, TileMemory{image.size(), MemoryDigest::of(image)});
  }
  // Stability keeps equal tile numbers in package order, which lets unique keep the first: tiles
  // 7, 3, 7 end as 3 and the earlier 7.
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The first image of a tile number counts, as the host's lookup finds it.
  expected.erase(
      std::unique(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
      expected.end());
  return expected;
}

}  // namespace zuv::sim
