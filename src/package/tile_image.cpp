// Application::tile_image: one tile's memory as the single block the loader
// writes, from its lowest segment address to the end of its highest segment.
// Validation guarantees the segments fit; this still clips every copy to the
// image and caps the image at the tile-memory size, so an unvalidated model
// can never make it write outside the block or allocate without bound.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/log.hpp"
#include "package/application.hpp"
#include "package/package_error.hpp"

namespace zuv::package {

std::vector<std::uint8_t> Application::tile_image(std::uint32_t physical_tile) const {
  std::vector<std::uint8_t> image;
  tile_image_into(physical_tile, image);
  return image;
}

void Application::tile_image_into(std::uint32_t physical_tile, std::vector<std::uint8_t>& image) const {
  const auto tile = std::find_if(tiles.begin(), tiles.end(),
                                 [&](const TileImage& candidate) { return candidate.physical_tile == physical_tile; });
  if (tile == tiles.end()) throw PackageError::invalid(fmt::format("unknown tile {}", physical_tile));
  if (tile->segments.empty()) throw PackageError::invalid("tile has no loadable segments");

  const auto lowest = std::min_element(tile->segments.begin(), tile->segments.end(),
                                       [](const Segment& a, const Segment& b) { return a.address < b.address; });
  const std::uint32_t load_base = lowest->address;
  std::uint64_t image_bytes = 0;
  for (const Segment& segment : tile->segments) {
    image_bytes = std::max(image_bytes, std::uint64_t{segment.address} - load_base + segment.memory_size);
  }
  image_bytes = std::min<std::uint64_t>(image_bytes, kTileMemorySize);

  image.assign(static_cast<std::size_t>(image_bytes), 0);
  log::trace("zuv_package", "reconstructing tile image",
             {{"physical_tile", physical_tile},
              {"load_base", fmt::format("0x{:x}", load_base)},
              {"image_bytes", image_bytes}});
  for (const Segment& segment : tile->segments) {
    const std::uint64_t offset = segment.address - load_base;
    if (offset >= image.size()) continue;
    const std::size_t count = std::min<std::uint64_t>(segment.data.size(), image.size() - offset);
    if (count == 0) continue;
    std::memcpy(image.data() + offset, segment.data.data(), count);
  }
}

}  // namespace zuv::package
