// The loader and the host session against the simulated device: whole loads
// with the tile memory the device ends up with, and a host call answered by
// its device program.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include "driver/driver_error.hpp"
#include "driver/loader.hpp"
#include "sim/memory_digest.hpp"
#include "sim/test_support.hpp"

namespace zuv::runtime {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pseudo_random(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return bytes;
}

// Tiles numbered from 1000 in reverse order, of many sizes: tile i has code
// at the secondary-loader address and, for every third tile, data further up
// with a zero gap between.
package::Application application(std::uint32_t tiles) {
  package::Application app;
  for (std::uint32_t i = 0; i < tiles; ++i) {
    package::TileImage tile;
    tile.physical_tile = 1000 + tiles - i;
    const std::uint32_t code = 100 + 2011 * i;
    tile.segments.push_back(
        {driver::loader::kSecondaryLoaderAddress, code + 64, package::SharedBytes(pseudo_random(code, i)), 5});
    if (i % 3 == 0) {
      tile.segments.push_back({0x90000, 4096, package::SharedBytes(pseudo_random(4000, i + 7)), 6});
    }
    app.tiles.push_back(std::move(tile));
  }
  return app;
}

Bytes bootloader_file() {
  // A 32-bit little-endian executable with one 2 KiB load segment at 0x4c000.
  Bytes file(84, 0);
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::memcpy(file.data(), ident, sizeof ident);
  const auto put = [&](std::size_t at, std::uint32_t value, std::size_t width) { store_le(&file[at], value, width); };
  put(16, 2, 2);
  put(20, 1, 4);
  put(28, 52, 4);
  put(40, 52, 2);
  put(42, 32, 2);
  put(44, 1, 2);
  put(52, 1, 4);        // PT_LOAD
  put(56, 84, 4);       // p_offset
  put(60, 0x4C000, 4);  // p_vaddr
  put(68, 2048, 4);     // p_filesz
  put(72, 2048, 4);     // p_memsz
  const Bytes code = pseudo_random(2048, 99);
  file.insert(file.end(), code.begin(), code.end());
  return file;
}

TEST(LoadOnTheSimulatedDevice, EveryTileHoldsItsImage) {
  for (const std::uint32_t tiles : {64u, 128u}) {
    SCOPED_TRACE(tiles);
    sim::test::Events events;
    {
      sim::test::Bench bench("time=virtual");
      const package::Application app = application(tiles);
      driver::Loader loader(bench.device(), bootloader_file());
      loader.load(app, 0);

      EXPECT_EQ(bench.sim->installed_tiles(), tiles);
      EXPECT_EQ(bench.sim->initial_sync(), tiles / 64);  // final mark 0: the number of batches
      EXPECT_TRUE(bench.sim->application_running());
      for (const package::TileImage& tile : app.tiles) {
        Bytes expected = app.tile_image(tile.physical_tile);
        if (expected.size() < driver::loader::kMinTileImageBytes) expected.resize(driver::loader::kMinTileImageBytes);
        expected.resize(driver::frame_count(expected.size()) * driver::kFramePayload, 0);
        const auto memory = bench.sim->tile_memory(tile.physical_tile);
        ASSERT_TRUE(memory.has_value()) << tile.physical_tile;
        EXPECT_EQ(memory->bytes, expected.size()) << tile.physical_tile;
        EXPECT_EQ(memory->digest, sim::MemoryDigest::of(expected)) << tile.physical_tile;
      }
    }
    // No violation while loading and nothing left attached or in the
    // loader's setting when the device closes.
    EXPECT_EQ(events.take(), std::vector<std::string>{});
  }
}

TEST(LoadOnTheSimulatedDevice, FaultsEndTheLoadWithEverythingPutBack) {
  const std::pair<const char*, const char*> cases[] = {
      {"time=virtual,take-marks=1",
       "device timeout: bootloader batch 1: device timeout: HSP register 0x302c: expected 0, observed 1"},
      {"time=virtual,fault=loader-mark",
       "device timeout: before execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 2"},
      {"time=virtual,fault=sentinel-reply",
       "device timeout: execute sentinel: device timeout: HSP register 0x302c: expected 0, observed 14"},
      {"time=virtual,take-marks=3",
       "device timeout: application initial sync: device timeout: HSP register 0x302c: expected 0, observed 2"},
  };
  const package::Application app = application(128);
  for (const auto& [settings, message] : cases) {
    SCOPED_TRACE(settings);
    sim::test::Events events;
    {
      sim::test::Bench bench(settings);
      driver::Loader loader(bench.device(), bootloader_file());
      try {
        loader.load(app, 0);
        ADD_FAILURE() << "loaded";
      } catch (const driver::DriverError& error) {
        EXPECT_EQ(error.message(), message);
      }
    }
    EXPECT_EQ(events.take(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zuv::runtime
