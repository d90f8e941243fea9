// The autoloader's register sequence and the secondary bootloader's checks
// of each batch, the execute sentinel and the initial synchronization.
//
// A batch is checked in place in the host's transport buffer, in one pass:
// the descriptor table, then every frame's header and trailer, with the
// frame's image bytes fed to the tile's digest on the way, then the zeros
// after the last frame. It is checked when the host writes its mark, since
// the bootloader may read the buffer from then on, and taken into tile
// memory when the device takes the mark, if the buffer is still as it was.
// Nothing of a batch is kept until then, so a refused batch leaves tile
// memory as it was. With the package, the tiles are compared with what the
// package gives them at the execute sentinel.
#include "sim/loader_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/little_endian.hpp"
#include "sim/device_interface.hpp"
#include "sim/memory_digest.hpp"

namespace zuv::sim {
namespace {

namespace reg = device::reg;
using namespace device::transport;

constexpr std::uint32_t kDescriptor = reg::kAutoloaderDescriptor;
constexpr std::uint32_t kData = reg::kAutoloaderData;

constexpr std::uint32_t kFifoWords = 32;
// This is four times kBootloaderUnit, so the lengths that store accepts are 1024, 2048, 3072 and
// 4096 bytes.
constexpr std::size_t kLargestBootloader = 4096;
constexpr std::uint32_t kBootloaderUnit = 1024;
// The length in bytes goes into the low bits: 1024 bytes collected give 0x2000400.
constexpr std::uint32_t kCollectedDescriptor = 0x02000000;
// Here the low bits hold the length in KiB, not in bytes: 1024 bytes give 0x209C001.
constexpr std::uint32_t kPlacementDescriptor = 0x0209C000;
constexpr std::uint32_t kCopyJob = 0x100100;
constexpr std::uint32_t kTileCountShift = 9;
// The field holds the tile count less one, so its 11 bits span 1 to 2048 tiles and cannot express
// zero.
constexpr std::uint32_t kTileCountMask = 0x7FF;

constexpr std::uint32_t kTransport = kBufferIndex;
constexpr std::uint32_t kLoaderControl = device::exchange_buffer::kLoaderControl;
// Bits 8 to 15 of HostSetting::loader_buffers, one per exchange buffer. During the batches all of
// them must be set and the low eight clear.
constexpr std::uint16_t kSecondaryExchangeBuffers = 0xFF00;
constexpr std::uint32_t kSentinelError = 0xE;
constexpr std::uint32_t kLoaderMarkFault = 2;

// e of the control values: the last word of the descriptor area, 6 bits.
std::uint32_t last_word(std::uint32_t bootloader_bytes) {
  // For 1024 bytes this is 255 & 0x3F = 63. Every length in whole KiB gives 63 too, because its
  // word count is a multiple of 64. The length must not be zero, or the subtraction wraps; store
  // rules that out before the stage reaches a job that uses it.
  return (bootloader_bytes / 4 - 1) & 0x3F;
}

// The first byte of [from, to) that is not `value`; `to` when there is none.
std::size_t first_other(const std::uint8_t* bytes, std::size_t from, std::size_t to, std::uint8_t value) {
  // Eight copies of the byte compare the same in either byte order, so whole words can be tested
  // against it.
  std::uint64_t pattern;
  std::memset(&pattern, value, sizeof pattern);
  std::size_t at = from;
  // Whole words are skipped while they match. A differing word ends this loop without moving `at`,
  // so the byte loop below finds the exact position in it and also covers a tail of under 8 bytes.
  // With 1008 to 1024 and a wrong byte 1023, the first word passes, the second stops at 1016, and
  // the byte loop returns 1023.
  for (; at + 8 <= to; at += 8) {
    std::uint64_t word;
    // Copying the word out keeps the read valid at any alignment of `bytes + at`.
    std::memcpy(&word, bytes + at, 8);
    if (word != pattern) break;
  }
  for (; at < to; ++at) {
    if (bytes[at] != value) return at;
  }
  return to;
}

}  // namespace

std::optional<TileMemory> LoaderModel::tile_memory(std::uint32_t tile) const {
  // A tile appears here once its batch is taken, not when the batch's mark is written, so a batch
  // still waiting for the device is not visible.
  const auto found = tiles_.find(tile);
  if (found == tiles_.end()) return std::nullopt;
  return found->second;
}

std::string LoaderModel::expected_next() const {
  // The values named in the texts are computed from the words collected so far, so for 1024 bytes
  // they read 0x10013f, 0x209c001 and 0x13f.
  const std::uint32_t bytes = bootloader_bytes();
  switch (stage_) {
    case Stage::Idle: return "autoloader control 0 to begin a bootloader";
    case Stage::Collecting: return "bootloader words to 0x2070, then the descriptor 0x2000000 | its length to 0x206c";
    case Stage::Described:
      return fmt::format("autoloader control {:#x} to copy the bootloader", last_word(bytes) | kCopyJob);
    case Stage::Copied:
      return fmt::format("autoloader descriptor {:#x} to place the bootloader",
                         bytes / kBootloaderUnit | kPlacementDescriptor);
    case Stage::Placed:
      return fmt::format("autoloader control {:#x} | (tiles - 1) << 9 to install the bootloader",
                         last_word(bytes) | reg::kAutoloaderBusy);
    case Stage::Copying:
    case Stage::Installing: return "the autoloader to finish its job";
    // From here on the autoloader has nothing left to do for this load, so the one register write
    // accepted is the restart named below.
    case Stage::Batches:
    case Stage::Sentinel:
    case Stage::InitialSync:
    case Stage::Running:
    case Stage::Halted: break;
  }
  return "autoloader control 0 to begin another bootloader";
}

std::optional<Violation> LoaderModel::store(std::uint32_t offset, std::uint32_t value) {
  // The text of what came is always the refused write itself. Refusing changes no member, so the
  // stage stays where it was.
  const auto refuse = [&](std::string expected) {
    return std::optional<Violation>(Violation{std::move(expected), store_text(offset, value)});
  };
  // This comes before the switch, so it works from any stage, a halted one included. Assigning a
  // new model clears the word counts, tiles, batch and initial synchronization in one go; the
  // faults and the expected tiles are carried over because they belong to the device's settings
  // and not to one load.
  if (offset == reg::kAutoloaderControl && value == 0) {
    // A new bootloader, and with it a new load.
    *this = LoaderModel(faults_, expected_);
    stage_ = Stage::Collecting;
    return std::nullopt;
  }
  const std::uint32_t bytes = bootloader_bytes();
  switch (stage_) {
    case Stage::Idle:
      // A job started without a bootloader runs and installs nothing.
      if (offset == reg::kAutoloaderControl) return std::nullopt;
      break;
    case Stage::Collecting:
      if (offset == kData) {
        // The count drops to zero in control_read, so the 33rd word in a row without a read of the
        // control register is refused. This test comes before the one on the length, so a word
        // that breaks both limits gets the FIFO's message.
        if (fifo_words_ == kFifoWords) {
          return refuse("a read of autoloader control 0x2068 after every 32 words, as the data FIFO holds 32");
        }
        if (words_ * 4 == kLargestBootloader) return refuse("a bootloader of at most 4096 bytes");
        ++words_;
        ++fifo_words_;
        return std::nullopt;
      }
      if (offset == kDescriptor) {
        // Zero needs its own test because 0 is a multiple of 1024. With 255 words the length is
        // 1020 and is refused here as well, whatever the descriptor's value.
        if (bytes == 0 || bytes % kBootloaderUnit != 0) {
          return Violation{"a bootloader of 1024 to 4096 bytes in whole KiB before its descriptor",
                           fmt::format("{} after {} bytes", store_text(offset, value), bytes)};
        }
        if (value != (kCollectedDescriptor | bytes)) {
          return refuse(fmt::format("autoloader descriptor {:#x} for the {} bytes collected",
                                    kCollectedDescriptor | bytes, bytes));
        }
        stage_ = Stage::Described;
        return std::nullopt;
      }
      break;
    case Stage::Described:
      // The stage moves to Copying and not straight to Copied, since job_finished has to report
      // the end of the copy before the placement descriptor is accepted.
      if (offset == reg::kAutoloaderControl && value == (last_word(bytes) | kCopyJob)) {
        stage_ = Stage::Copying;
        return std::nullopt;
      }
      break;
    case Stage::Copied:
      // The division binds tighter than the bitwise or, so 4096 bytes expect 4 | 0x209C000, which
      // is 0x209C004.
      if (offset == kDescriptor && value == (bytes / kBootloaderUnit | kPlacementDescriptor)) {
        stage_ = Stage::Placed;
        return std::nullopt;
      }
      break;
    case Stage::Placed: {
      // All bits outside the tile count must match this. For 1024 bytes it is 0x3F | 0x100 =
      // 0x13F, so a write without the busy bit falls through to the refusal at the end.
      const std::uint32_t fixed = last_word(bytes) | reg::kAutoloaderBusy;
      if (offset != reg::kAutoloaderControl || (value & ~(kTileCountMask << kTileCountShift)) != fixed) break;
      // The shift binds tighter than the mask. 0x7F3F shifted by 9 is 63, hence 64 tiles; 0x813F
      // gives 64, hence 65 tiles, which is no whole batch and is refused below.
      const std::uint32_t tiles = (value >> kTileCountShift & kTileCountMask) + 1;
      if (tiles % kTilesPerBatch != 0) {
        return Violation{"a tile count in whole batches of 64",
                         fmt::format("{} for {} tiles", store_text(offset, value), tiles)};
      }
      // The count waits here until job_finished, so installed_tiles() still returns 0 while the
      // install job runs.
      tiles_to_install_ = tiles;
      stage_ = Stage::Installing;
      return std::nullopt;
    }
    case Stage::Copying:
    case Stage::Installing:
    case Stage::Batches:
    case Stage::Sentinel:
    case Stage::InitialSync:
    case Stage::Running:
    case Stage::Halted: break;
  }
  return refuse(expected_next());
}

// In a stage other than the two job stages this changes nothing, which covers a job that was
// started with no bootloader begun.
void LoaderModel::job_finished(std::vector<std::string>* notes) {
  if (stage_ == Stage::Copying) {
    stage_ = Stage::Copied;
  } else if (stage_ == Stage::Installing) {
    installed_tiles_ = tiles_to_install_;
    stage_ = Stage::Batches;
    if (notes) notes->push_back(fmt::format("bootloader installed on {} tiles", installed_tiles_));
  }
}

std::optional<Violation> LoaderModel::mark_written(std::uint32_t mark, const HostMemory& memory,
                                                   const HostSetting& setting) {
  // Marks in the other stages are judged in take_mark, so nothing is reported for them at the
  // write.
  if (stage_ != Stage::Batches) return std::nullopt;
  // The install job accepts multiples of 64 only, so this division is exact. The batch number in
  // the message counts from 0: with 128 tiles the second batch is "batch 1 of 2".
  const std::uint32_t batches = installed_tiles_ / kTilesPerBatch;
  if (mark != 1) {
    return Violation{fmt::format("mark 1 for bootloader batch {} of {}", batches_taken_, batches),
                     fmt::format("mark {}", mark)};
  }
  // On success this leaves the batch in batch_, which take_mark requires.
  return check_batch(memory, setting);
}

HspAnswer LoaderModel::take_mark(std::uint32_t mark, const HostMemory& memory, std::vector<std::string>* notes) {
  HspAnswer answer;
  // A refused mark is left untaken and carries a violation, while a halted bootloader leaves it
  // untaken without one.
  const auto refuse = [&](std::string expected, std::string came) {
    answer.taken = false;
    answer.violation = Violation{std::move(expected), std::move(came)};
    return answer;
  };
  switch (stage_) {
    case Stage::Idle:
    // Once the application runs, marks are no longer this model's concern and leave its state
    // alone.
    case Stage::Running: return answer;
    case Stage::Collecting:
    case Stage::Described:
    case Stage::Copying:
    case Stage::Copied:
    case Stage::Placed:
    case Stage::Installing: return refuse("the bootloader installed before an HSP mark", fmt::format("mark {}", mark));
    case Stage::Batches: {
      // mark_written checked the batch's framing, which the host may not
      // touch since; the tiles get what the frames hold now.
      if (!batch_) return refuse("a bootloader batch checked when its mark was written", fmt::format("mark {}", mark));
      // The buffer is parsed again in full, this time with digests, so the framing compared below
      // and the image contents stored come from the same reading.
      std::variant<Batch, Violation> now = read_batch(memory, Payload::Digested);
      const Batch* taken = std::get_if<Batch>(&now);
      // The digests are left out on purpose: the batch stored at the write was read with
      // Payload::Skipped and has none to compare. The byte count stands for the frame count, as
      // each frame adds the same payload.
      const auto framed_alike = [&](const Batch::Loaded& a, const Batch::Loaded& b) {
        return a.tile == b.tile && a.memory.bytes == b.memory.bytes;
      };
      // The first test covers a buffer that no longer parses, the others one that parses as a
      // different batch, such as the next batch written over this one. Both get the same message,
      // and the reason read_batch gave is dropped.
      if (taken == nullptr || taken->end != batch_->end ||
          !std::equal(taken->tiles.begin(), taken->tiles.end(), batch_->tiles.begin(), batch_->tiles.end(),
                      framed_alike)) {
        return refuse(fmt::format("the transport buffer framed as it was when the mark of bootloader batch {} was "
                                  "written, until the device took it",
                                  batches_taken_),
                      fmt::format("bootloader batch {}: the transport buffer changed after its mark", batches_taken_));
      }
      // `taken` points into `now`, so it must not be used after this move.
      batch_ = std::move(std::get<Batch>(now));
      for (const Batch::Loaded& tile : batch_->tiles) {
        // The insertion cannot meet an existing entry, because read_batch refuses a tile that is
        // already in tiles_ or comes twice in the batch.
        tiles_.emplace(tile.tile, tile.memory);
        if (notes) {
          notes->push_back(fmt::format("tile {}: {} bytes at {:#x} digest {:#018x}", tile.tile, tile.memory.bytes,
                                       kTileImageAddress, tile.memory.digest));
        }
      }
      // With the batch gone, the next mark can only be taken after mark_written has checked a new
      // one.
      batch_.reset();
      // Tiles are stored before this count moves on, so the last batch is complete in tile memory
      // even when the injected fault halts the load right after it.
      if (++batches_taken_ == installed_tiles_ / kTilesPerBatch) {
        stage_ = Stage::Sentinel;
        if (faults_.loader_mark) {
          answer.raise_at_next_load = kLoaderMarkFault;
          stage_ = Stage::Halted;
        }
      }
      return answer;
    }
    // The mark is checked first, then the buffer, then the tiles. The package comparison has to
    // wait until now, since a tile missing earlier could still arrive in a later batch.
    case Stage::Sentinel:
      if (mark != 1) return refuse("mark 1 for the execute sentinel", fmt::format("mark {}", mark));
      if (auto violation = check_sentinel(memory)) {
        return refuse(std::move(violation->expected), std::move(violation->came));
      }
      // Every tile now holds what it will run.
      if (auto violation = check_tiles()) return refuse(std::move(violation->expected), std::move(violation->came));
      // The fault acts after the checks, so a wrong sentinel or a wrong image is still reported as
      // a violation with it switched on.
      if (faults_.sentinel_reply) {
        answer.register_value = kSentinelError;
        stage_ = Stage::Halted;
        return answer;
      }
      stage_ = Stage::InitialSync;
      if (notes) notes->push_back("execute sentinel taken");
      return answer;
    // Any value is accepted and recorded; the bootloader's rule that a mark must be 1 ends with
    // the sentinel.
    case Stage::InitialSync:
      initial_sync_ = mark;
      stage_ = Stage::Running;
      if (notes) notes->push_back(fmt::format("application running, initial synchronization {}", mark));
      return answer;
    // No violation is attached, because the stop was injected and the host did nothing wrong.
    case Stage::Halted: answer.taken = false; return answer;
  }
  return answer;
}

// The register settings are checked before the buffer, and the first mismatch is the one reported.
// A refusal leaves batch_ unassigned.
std::optional<Violation> LoaderModel::check_batch(const HostMemory& memory, const HostSetting& setting) {
  const auto refuse = [&](std::string expected, std::string came) {
    return std::optional<Violation>(
        Violation{std::move(expected), fmt::format("bootloader batch {}: {}", batches_taken_, came)});
  };
  if (setting.host_access != reg::kHostAccessOpen) {
    return refuse(fmt::format("host access {:#x} in register {:#x} before the transport buffer is used",
                              reg::kHostAccessOpen, reg::kHostAccess),
                  fmt::format("register {:#x} at {:#x}", reg::kHostAccess, setting.host_access));
  }
  if ((setting.loader_buffers & kSecondaryExchangeBuffers) != kSecondaryExchangeBuffers) {
    // Filling the low byte makes the count of trailing ones run up to the first clear bit at 8 or
    // above: 0xFD00 becomes 0xFDFF and yields 9. The cast is needed because the bitwise or gives
    // an int, which std::countr_one does not accept.
    const int instance = std::countr_one(static_cast<std::uint16_t>(setting.loader_buffers | 0xFF));
    return refuse(fmt::format("exchange buffers 8 to 15 at the loader control {:#x}", kLoaderControl),
                  fmt::format("exchange buffer {} not at the loader control", instance));
  }
  if ((setting.loader_buffers & 0xFF) != 0) {
    // The lowest set bit names the buffer: 0xFF04 yields 2. The test above has made sure that one
    // of the low eight bits is set.
    const int instance = std::countr_zero(static_cast<std::uint16_t>(setting.loader_buffers));
    return refuse("exchange buffers 0 to 7 back at their operational control during the batches",
                  fmt::format("exchange buffer {} at the loader control", instance));
  }
  if ((setting.ccsr & reg::kCcsrLoaderBits) != 0) {
    return refuse(fmt::format("CCSR bits 1 and 10 clear during the batches ({:#x})", reg::kCcsrLoaderBits),
                  fmt::format("CCSR {:#x}", setting.ccsr));
  }
  // Hashing the images now would be wasted work, as take_mark reads them again and keeps that
  // result.
  std::variant<Batch, Violation> batch = read_batch(memory, Payload::Skipped);
  if (Violation* violation = std::get_if<Violation>(&batch)) return std::move(*violation);
  batch_ = std::move(std::get<Batch>(batch));
  return std::nullopt;
}

// The parse changes no member, so it can run at the write and again at the take. It stops at the
// first deviation, and the checks are ordered so that each read of the buffer lies inside bounds
// already established.
std::variant<LoaderModel::Batch, Violation> LoaderModel::read_batch(const HostMemory& memory, Payload payload) const {
  const auto refuse = [&](std::string expected, std::string came) {
    return Violation{std::move(expected), fmt::format("bootloader batch {}: {}", batches_taken_, came)};
  };
  const std::optional<std::uint32_t> size = memory.size(kTransport);
  if (!size) return refuse("the transport buffer attached under index 0", "no host buffer 0");
  // The table and the padding behind it are read without further bounds checks, so the size has to
  // be settled first.
  if (*size < kFirstFrame) {
    return refuse("a transport buffer of at least 4096 bytes", fmt::format("host buffer 0 of {} bytes", *size));
  }
  const std::uint8_t* transport = memory.bytes(kTransport, 0, *size);

  // 64 entries of 8 bytes fill the first 0x200 bytes, and the rest up to the first frame must be
  // zero.
  if (const std::size_t at = first_other(transport, kTableBytes, kFirstFrame, 0); at != kFirstFrame) {
    return refuse("zero bytes from 0x200 to 0xfff of the transport buffer",
                  fmt::format("byte {:#x} is {:#x}", at, transport[at]));
  }

  Batch batch;
  batch.tiles.reserve(kTilesPerBatch);
  // It is 64 bits wide so that adding an entry's frames cannot wrap. It is both the offset the
  // next entry must have and, after the loop, the end of the last frame.
  std::uint64_t next = kFirstFrame;
  for (std::uint32_t entry = 0; entry < kTilesPerBatch; ++entry) {
    const std::uint32_t offset = load_le32(transport + 8 * entry);
    const std::uint32_t frames = load_le32(transport + 8 * entry + 4);
    // Requiring equality rules out gaps, overlaps and reordering at once, and bounds `offset`,
    // since `next` has already been checked against the buffer's size.
    if (offset != next) {
      return refuse(fmt::format("descriptor entry {} at offset {:#x}, right after the frames before it", entry, next),
                    fmt::format("entry {} at offset {:#x}", entry, offset));
    }
    if (frames < kFewestFrames || frames > kMostFrames) {
      return refuse(fmt::format("{} to {} frames in descriptor entry {} (a tile image padded to {} bytes or more)",
                                kFewestFrames, kMostFrames, entry, kSmallestImage),
                    fmt::format("entry {} with {} frames", entry, frames));
    }
    // The first entry with 17 frames ends at 4096 + 17 * 1024 = 21504, or 0x5400.
    const std::uint64_t end = next + std::uint64_t{frames} * kFrameBytes;
    if (end > *size) {
      return refuse(fmt::format("the frames of entry {} inside the {} byte transport buffer", entry, *size),
                    fmt::format("entry {} frames end at {:#x}", entry, end));
    }

    // The first frame's tile number sets what the entry's other frames must repeat. It can be read
    // because the entry has at least one frame and all its frames lie inside the buffer.
    const std::uint32_t tile = load_le32(transport + offset + 4);
    // tiles_ knows only the batches already taken, so repeats within this one need their own
    // search.
    const auto earlier = std::find_if(batch.tiles.begin(), batch.tiles.end(),
                                      [&](const Batch::Loaded& other) { return other.tile == tile; });
    if (tiles_.contains(tile) || earlier != batch.tiles.end()) {
      return refuse("every tile loaded once in a load", fmt::format("entry {} loads tile {} again", entry, tile));
    }

    MemoryDigest digest;
    for (std::uint32_t k = 0; k < frames; ++k) {
      // The widening to size_t comes before the multiplication, and the result is an offset in the
      // whole buffer, as the messages print it.
      const std::size_t at = offset + std::size_t{k} * kFrameBytes;
      const std::uint8_t* frame = transport + at;
      const auto where = [&] { return fmt::format("entry {} frame {} at {:#x}", entry, k, at); };
      const std::uint32_t number = load_le32(frame);
      if (number != k) return refuse(fmt::format("frame number {}", k), fmt::format("{}: number {}", where(), number));
      const std::uint32_t frame_tile = load_le32(frame + 4);
      if (frame_tile != tile) {
        return refuse(fmt::format("tile {} in every frame of entry {}", tile, entry),
                      fmt::format("{}: tile {}", where(), frame_tile));
      }
      const std::uint32_t flags = load_le32(frame + 8);
      // The flag must be on the final frame and on no other, so a frame count that disagrees with
      // the flags is caught too.
      const std::uint32_t last = k + 1 == frames ? kLastFrameFlag : 0;
      if (flags != last) {
        return refuse(fmt::format("flags {:#x}", last), fmt::format("{}: flags {:#x}", where(), flags));
      }
      if (const std::uint32_t word = load_le32(frame + 12); word != 0) {
        return refuse("0 in bytes 12 to 15 of every frame", fmt::format("{}: {:#x}", where(), word));
      }
      if (const std::size_t other = first_other(frame, kFrameTrailer, kFrameBytes, 0xFF); other != kFrameBytes) {
        return refuse("0xff in bytes 1008 to 1023 of every frame",
                      fmt::format("{}: byte {} is {:#x}", where(), other, frame[other]));
      }
      // The payloads are fed in frame order without headers or trailers, so the digest is that of
      // the image as it lies in tile memory, including the padding of the last frame.
      if (payload == Payload::Digested) digest.update({frame + kFrameHeader, kFramePayload});
    }
    // The byte count covers whole frames: 17 frames give 17 * 992 = 16864 bytes, even for a
    // shorter image. With Payload::Skipped the digest is that of no input and means nothing.
    batch.tiles.push_back({tile, {std::uint64_t{frames} * kFramePayload, digest.value()}});
    next = end;
  }
  // Nothing of an earlier batch may stay behind the last frame.
  if (const std::size_t at = first_other(transport, next, *size, 0); at != *size) {
    return refuse(fmt::format("zero bytes after the last frame, from {:#x} to the end of the transport buffer", next),
                  fmt::format("byte {:#x} is {:#x}", at, transport[at]));
  }
  batch.end = next;
  return batch;
}

// Two passes are needed: the first finds tiles that are missing or differ, the second finds tiles
// the package does not have. Without expected tiles there is nothing to compare and the load
// passes.
std::optional<Violation> LoaderModel::check_tiles() const {
  if (!expected_) return std::nullopt;
  for (const auto& [tile, memory] : *expected_) {
    const auto loaded = tiles_.find(tile);
    if (loaded == tiles_.end()) {
      return Violation{fmt::format("tile {} of the package loaded before the execute sentinel", tile),
                       fmt::format("execute sentinel with tile {} never loaded", tile)};
    }
    if (loaded->second != memory) {
      return Violation{
          fmt::format("tile {} loaded with its image from the package: {} bytes, digest {:#018x}", tile, memory.bytes,
                      memory.digest),
          fmt::format("tile {} received {} bytes, digest {:#018x}", tile, loaded->second.bytes, loaded->second.digest)};
    }
  }
  for (const auto& [tile, memory] : tiles_) {
    // The binary search relies on expected_ being sorted by tile number.
    const auto found = std::lower_bound(expected_->begin(), expected_->end(), tile,
                                        [](const auto& entry, std::uint32_t t) { return entry.first < t; });
    if (found == expected_->end() || found->first != tile) {
      return Violation{"only the package's tiles loaded",
                       fmt::format("tile {} loaded, which the package has not", tile)};
    }
  }
  return std::nullopt;
}

std::optional<std::string> LoaderModel::unfinished() const {
  switch (stage_) {
    case Stage::Idle:
    case Stage::Running: return std::nullopt;
    // The count is of batches taken, so a batch that was refused or still waits for the device is
    // not in it.
    case Stage::Batches:
    case Stage::Sentinel:
      return fmt::format("the bootloader took {} of {} tile batches and never the execute sentinel", batches_taken_,
                         installed_tiles_ / kTilesPerBatch);
    case Stage::InitialSync: return "the application never took its initial synchronization mark";
    case Stage::Halted: return std::nullopt;  // a fault the settings asked for
    case Stage::Collecting:
    case Stage::Described:
    case Stage::Copying:
    case Stage::Copied:
    case Stage::Placed:
    case Stage::Installing: return "the bootloader was never installed";
  }
  return std::nullopt;
}

std::optional<Violation> LoaderModel::check_sentinel(const HostMemory& memory) const {
  const std::optional<std::uint32_t> size = memory.size(kTransport);
  if (!size) return Violation{"the transport buffer attached under index 0", "execute sentinel without host buffer 0"};
  const std::uint8_t* transport = memory.bytes(kTransport, 0, *size);
  // The range starts at 0, so the descriptor table and the unused tail of the buffer must be 0xff
  // as well as the frames.
  if (const std::size_t at = first_other(transport, 0, *size, 0xFF); at != *size) {
    return Violation{"the execute sentinel: 0xff in every byte of the transport buffer",
                     fmt::format("byte {:#x} of the transport buffer is {:#x}", at, transport[at])};
  }
  return std::nullopt;
}

}  // namespace zuv::sim
