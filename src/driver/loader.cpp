// The application loader: the bootloader from its ELF file, the autoloader
// sequence that installs it, and the batches of tile frames.
//
// The transport buffer is attached once for the whole load. Each batch must
// find it zero apart from what the batch itself writes: a batch writes every
// byte of its table and frames, so only the part of the previous batch beyond
// the new end is cleared. Tile images are built into one scratch vector and
// framed straight into the buffer, so a tile costs a copy into the image and
// one into its frames.
#include "driver/loader.hpp"

#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>

#include "common/little_endian.hpp"
#include "common/log.hpp"
#include "driver/driver_error.hpp"
#include "driver/frames.hpp"
#include "driver/host_buffer.hpp"
#include "driver/host_faults.hpp"
#include "package/package_error.hpp"

namespace zuv::driver {
namespace {

using namespace loader;

constexpr std::string_view kTarget = "zuv_driver";
constexpr std::uint32_t kAutoloaderDescriptor = 0x206C;
constexpr std::uint32_t kAutoloaderData = 0x2070;
constexpr std::size_t kWordsPerReadBack = 32;
constexpr std::size_t kDescriptorEntryBytes = 8;

// libelf's description of its last error, as the ELF reader's error.
DriverError elf_failure() {
  const char* message = elf_errmsg(-1);
  return DriverError::elf(Error(message != nullptr ? message : "unknown libelf error"));
}

struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};

template <class F>
auto package_step(F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const package::PackageError& error) {
    throw DriverError::package(error);
  }
}

void full_fence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// One HSP wait of the loader; its failure is wrapped as `context: message`.
void wait_mark_cleared(Device& device, const std::string& context) {
  try {
    device.wait_mark(reg::kHspMark, 0, kMarkTimeout);
  } catch (const DriverError& error) {
    throw DriverError::timeout(fmt::format("{}: {}", context, error.message()));
  }
}

}  // namespace

std::vector<std::uint8_t> read_bootloader(std::span<const std::uint8_t> file) {
  if (elf_version(EV_CURRENT) == EV_NONE) throw elf_failure();
  // libelf may convert headers in place, so it gets its own copy.
  std::vector<char> copy(file.begin(), file.end());
  const std::unique_ptr<Elf, ElfCloser> elf(elf_memory(copy.data(), copy.size()));
  if (elf == nullptr) throw elf_failure();
  if (elf_kind(elf.get()) != ELF_K_ELF) throw DriverError::elf(Error("not an ELF file"));
  GElf_Ehdr header;
  if (gelf_getehdr(elf.get(), &header) == nullptr) throw elf_failure();
  std::size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0) throw elf_failure();
  // libelf quietly reports no program headers when their table runs past
  // the end of the file; a truncated file must not look like one without a
  // bootloader.
  const std::uint64_t claimed = header.e_phnum == PN_XNUM ? count : header.e_phnum;
  if (claimed != count || (count != 0 && (header.e_phentsize == 0 || header.e_phoff > file.size() ||
                                          count > (file.size() - header.e_phoff) / header.e_phentsize))) {
    throw DriverError::elf(Error("program header table runs past the end of the file"));
  }

  std::optional<GElf_Phdr> chosen;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr segment;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &segment) == nullptr) throw elf_failure();
    if (segment.p_type != PT_LOAD || segment.p_vaddr != kBootloaderAddress || segment.p_memsz == 0) continue;
    if (chosen) throw DriverError::invalid("multiple bootloader load segments");
    chosen = segment;
  }
  // A segment with memory but no file bytes would give an empty bootloader,
  // which the autoloader sequence cannot describe.
  if (!chosen || chosen->p_filesz == 0) throw DriverError::invalid("missing bootloader segment");
  Elf_Data* data = elf_getdata_rawchunk(elf.get(), static_cast<off_t>(chosen->p_offset),
                                        static_cast<std::size_t>(chosen->p_filesz), ELF_T_BYTE);
  if (data == nullptr) throw elf_failure();
  if (data->d_size > kMaxBootloaderBytes) throw DriverError::invalid("bootloader exceeds descriptor area");

  const auto* bytes = static_cast<const std::uint8_t*>(data->d_buf);
  std::vector<std::uint8_t> bootloader(bytes, bytes + data->d_size);
  bootloader.resize((bootloader.size() + kBootloaderUnit - 1) / kBootloaderUnit * kBootloaderUnit, 0);
  return bootloader;
}

std::size_t fill_batch(std::span<std::uint8_t> transport, const package::Application& application,
                       std::size_t first_tile, std::vector<std::uint8_t>& image) {
  if (transport.size() < kFirstFrameOffset) throw DriverError::invalid("tile batch exceeds transport");
  std::memset(transport.data(), 0, kFirstFrameOffset);
  std::size_t next = kFirstFrameOffset;
  for (std::size_t i = 0; i < kBatchTiles; ++i) {
    const package::TileImage& tile = application.tiles.at(first_tile + i);
    const auto lowest = std::min_element(tile.segments.begin(), tile.segments.end(),
                                         [](const auto& a, const auto& b) { return a.address < b.address; });
    if (lowest == tile.segments.end() || lowest->address != kSecondaryLoaderAddress) {
      throw DriverError::invalid(
          fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}", tile.physical_tile,
                      lowest == tile.segments.end() ? std::string("None") : fmt::format("Some({})", lowest->address),
                      kSecondaryLoaderAddress));
    }
    package_step([&] { application.tile_image_into(tile.physical_tile, image); });
    // Unpadded, a short image has fewer frames than the bootloader counts on.
    if (image.size() < kMinTileImageBytes && !host_fault(HostFault::UnpaddedImages)) {
      image.resize(kMinTileImageBytes, 0);
    }
    // The tile's memory would differ from its package in its first byte.
    if (host_fault(HostFault::FirstByteFlipped) && !image.empty()) image[0] ^= 0xFF;
    const std::size_t frames = frame_count(image.size());
    if (frames > kMaxFramesPerTile) {
      throw DriverError::invalid(fmt::format(
          "tile {} application image needs {} frames, but the secondary loader accepts at most {}; image ends "
          "beyond 0x{:x}",
          tile.physical_tile, frames, kMaxFramesPerTile, kSecondaryLoaderAddress + kMaxFramesPerTile * kFramePayload));
    }
    const std::size_t framed = frames * kFrameBytes;
    if (framed > transport.size() - next) throw DriverError::invalid("tile batch exceeds transport");
    store_le(transport.data() + i * kDescriptorEntryBytes, next, 4);
    store_le(transport.data() + i * kDescriptorEntryBytes + 4, frames, 4);
    frame_tile_into(transport.subspan(next, framed), tile.physical_tile, image);
    next += framed;
  }
  return next;
}

Loader::Loader(Device& device, std::span<const std::uint8_t> bootloader_file)
    : device_(&device), bootloader_(read_bootloader(bootloader_file)) {}

void Loader::install_bootloader(std::uint32_t tile_count) {
  const auto length = static_cast<std::uint32_t>(bootloader_.size());
  log::debug(kTarget, "installing secondary bootloader", {{"tile_count", tile_count}, {"bootloader_bytes", length}});
  const std::uint32_t e = (length / 4 - 1) & 0x3F;
  device_->write_config(reg::kAutoloaderControl, 0);
  for (std::size_t word = 0; word < length / 4; ++word) {
    device_->write_config(kAutoloaderData, load_le32(bootloader_.data() + word * 4));
    // Without the read-back the autoloader's data FIFO overflows.
    if (word % kWordsPerReadBack == kWordsPerReadBack - 1 && !host_fault(HostFault::NoAutoloaderReadback)) {
      (void)device_->read_config(reg::kAutoloaderControl);
    }
  }
  device_->write_config(kAutoloaderDescriptor, 0x02000000 | length);
  device_->write_config(reg::kAutoloaderControl, e | 0x100100);
  device_->wait_autoloader(kAutoloaderTimeout);
  device_->write_config(kAutoloaderDescriptor, (length / 1024) | 0x209C000);
  device_->write_config(reg::kAutoloaderControl, e | ((tile_count - 1) << 9) | 0x100);
  device_->wait_autoloader(kAutoloaderTimeout);
}

void Loader::load(const package::Application& application, std::uint32_t final_mark, Progress* progress) {
  package_step([&] { application.validate(); });
  const std::size_t tile_count = application.tiles.size();
  log::info(kTarget, "loading application", {{"tile_count", tile_count}, {"final_mark", final_mark}});
  if (tile_count == 0 || tile_count % kBatchTiles != 0 || tile_count > kMaxTiles) {
    throw DriverError::invalid("tile count is not complete loader batches");
  }
  ProgressStage stage(progress, "loading", ProgressUnit::Tiles, tile_count);
  install_bootloader(static_cast<std::uint32_t>(tile_count));
  // Without it the device may not reach the transport buffer.
  if (!host_fault(HostFault::NoHostAccess)) device_->write_config(kHostAccessRegister, kHostAccessValue);

  // Ends in reverse order: the guard restores, the attachment detaches, the
  // buffer goes.
  HostBuffer transport(kTransportBytes);
  const BufferAttachment attachment(*device_, 0, transport.bytes());
  ExchangeBufferGuard guard(*device_);
  // Left in the loader setting, exchange buffers 0 to 7 would carry the batches.
  if (!host_fault(HostFault::PrimaryLeftInLoader)) guard.restore_primary();

  const std::span<std::uint8_t> buffer = transport.bytes_mut();
  std::vector<std::uint8_t> image;
  std::size_t dirty = 0;  // the end of what the previous batch wrote
  for (std::size_t batch = 0; batch * kBatchTiles < tile_count; ++batch) {
    const std::size_t first_tile = batch * kBatchTiles;
    // Marked first, the batch is written while the device may already read it.
    const bool mark_first = host_fault(HostFault::FramesAfterMark);
    if (mark_first) device_->set_mark(1);
    const std::size_t end = fill_batch(buffer, application, first_tile, image);
    // The batch wrote every byte before its end; after it the buffer must
    // be zero again, or the previous batch's frames follow this one's.
    if (dirty > end && !host_fault(HostFault::StaleFrames)) std::memset(buffer.data() + end, 0, dirty - end);
    dirty = end;
    full_fence();
    log::debug(kTarget, "submitting application tile batch",
               {{"batch", batch}, {"first_tile", first_tile}, {"transport_bytes", dirty}});
    if (!mark_first) device_->set_mark(1);
    wait_mark_cleared(*device_, fmt::format("bootloader batch {}", batch));
    stage.update(first_tile + kBatchTiles);
  }

  std::size_t sentinel_bytes = buffer.size();
  // Cut short, the sentinel leaves the rest of the buffer as the batches did.
  if (host_fault(HostFault::ShortSentinel)) sentinel_bytes /= 2;
  std::memset(buffer.data(), 0xFF, sentinel_bytes);
  full_fence();
  // Skipped, the sentinel's mark may meet a mark the device has not taken.
  if (!host_fault(HostFault::SentinelSkipsWait)) wait_mark_cleared(*device_, "before execute sentinel");
  device_->set_mark(1);
  wait_mark_cleared(*device_, "execute sentinel");
  device_->set_mark(final_mark != 0 ? final_mark : static_cast<std::uint32_t>(tile_count / kBatchTiles));
  wait_mark_cleared(*device_, "application initial sync");

  guard.restore_all();
  log::info(kTarget, "application loaded and initial synchronization completed", {{"tile_count", tile_count}});
}

}  // namespace zuv::driver
