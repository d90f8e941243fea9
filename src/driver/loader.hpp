// Putting an application onto the device.
//
// Loading has two stages. The hardware autoloader first pushes a small
// secondary bootloader, taken from an ELF file, into the tiles. The tiles'
// memory images, cut into frames (frames.hpp), then go to that bootloader in
// batches of 64 tiles through one large host buffer, the transport buffer,
// with an HSP mark for every batch. A buffer full of 0xFF (the execute
// sentinel) and two more marks start the application and wait for its first
// synchronization.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/progress.hpp"
#include "driver/device.hpp"
#include "package/application.hpp"

namespace zuv::driver {

namespace loader {
// The virtual address of the bootloader's load segment.
inline constexpr std::uint64_t kBootloaderAddress = 0x4C000;
// The autoloader's descriptor area: the largest bootloader.
inline constexpr std::size_t kMaxBootloaderBytes = 4096;
// The bootloader is padded to a multiple of this.
inline constexpr std::size_t kBootloaderUnit = 1024;
inline constexpr std::size_t kBatchTiles = 64;
inline constexpr std::size_t kMaxTiles = 2048;
// Every tile image must start here, where the secondary loader ends.
inline constexpr std::uint32_t kSecondaryLoaderAddress = 0x4C010;
// Shorter tile images are padded with zeros to this length.
inline constexpr std::size_t kMinTileImageBytes = 16692;
inline constexpr std::size_t kMaxFramesPerTile = 643;
inline constexpr std::size_t kTransportBytes = 0x2842000;
// Where the first frame of a batch goes in the transport buffer; before it
// sits the batch descriptor table of kBatchTiles (offset, frames) pairs.
inline constexpr std::size_t kFirstFrameOffset = 4096;
inline constexpr std::chrono::seconds kMarkTimeout{10};
inline constexpr std::chrono::seconds kAutoloaderTimeout{2};
// The configuration register both the loader and the host session set to
// 0x800 before they use host buffers.
inline constexpr std::uint32_t kHostAccessRegister = 0x3044;
inline constexpr std::uint32_t kHostAccessValue = 0x800;
}  // namespace loader

// The bootloader in an ELF file (32 or 64 bits, either byte order): the file
// bytes of its one PT_LOAD segment at 0x4C000 with a non-zero memory size,
// zero-padded to a multiple of 1024. Throws DriverError: Elf when the file
// does not read, Invalid "multiple bootloader load segments", "missing
// bootloader segment" (also for a segment without file bytes) or
// "bootloader exceeds descriptor area".
std::vector<std::uint8_t> read_bootloader(std::span<const std::uint8_t> file);

// Frames the tiles f to f + 63 of the application (in its tile list order)
// into the transport buffer: the descriptor table and the zeros up to the
// first frame, then the frames. Every byte before the returned end (the
// offset after the last frame) is written; the rest is left as it is.
// `image` is scratch space, kept between calls to save allocations. Throws
// DriverError.
std::size_t fill_batch(std::span<std::uint8_t> transport, const package::Application& application,
                       std::size_t first_tile, std::vector<std::uint8_t>& image);

class Loader {
 public:
  // Reads the bootloader (read_bootloader); the device is borrowed.
  Loader(Device& device, std::span<const std::uint8_t> bootloader_file);

  const std::vector<std::uint8_t>& bootloader() const { return bootloader_; }

  // The autoloader sequence that installs the bootloader on `tile_count`
  // tiles.
  void install_bootloader(std::uint32_t tile_count);

  // Validates the application, installs the bootloader, sends the tiles in
  // batches and starts the application with `final_mark` (0: the number of
  // batches). Every way out leaves the exchange buffers operational and the
  // transport buffer detached and released. Reports the tiles the device
  // has taken, batch by batch, to `progress`, if any. Throws DriverError.
  void load(const package::Application& application, std::uint32_t final_mark, Progress* progress = nullptr);

 private:
  Device* device_;
  std::vector<std::uint8_t> bootloader_;
};

}  // namespace zuv::driver
