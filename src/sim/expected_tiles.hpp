// What a correct load leaves in the tiles of an application, worked out by
// the device from the package itself: each tile's image (from its lowest
// segment address, every segment's bytes in place and zeros elsewhere),
// padded with zeros to the smallest image the bootloader takes and to whole
// frames, as the bootloader's count and digest of what it received.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "package/application.hpp"
#include "sim/loader_model.hpp"

namespace zuv::sim {

// One entry per tile of the application, the first image of a tile number
// where several share it, sorted by tile. A tile without segments has none.
std::vector<std::pair<std::uint32_t, TileMemory>> expected_tile_memory(const package::Application& application);

}  // namespace zuv::sim
