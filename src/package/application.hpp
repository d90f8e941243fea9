// The application package model: what Application::read makes of a package
// file. Every part owns its contents; nothing refers back into the file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_descriptor.hpp"
#include "common/progress.hpp"
#include "package/profile_report.hpp"
#include "package/profile_step.hpp"
#include "package/shared_bytes.hpp"

namespace zuv::package {

// The tile-memory window every package is built for.
inline constexpr std::uint32_t kTileMemoryBase = 0x4C000;
inline constexpr std::uint32_t kTileMemorySize = 0x9C000;
inline constexpr std::uint32_t kTileMemoryEnd = kTileMemoryBase + kTileMemorySize;
// The other two header values a package must carry to be read.
inline constexpr std::uint32_t kPackageSchemaVersion = 5;
inline constexpr std::string_view kPackageTarget = "zuv21";

struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;  // may exceed data.size(); the rest is zero
  SharedBytes data;               // the initialised bytes
  std::uint32_t flags = 0;        // carried, not interpreted

  friend bool operator==(const Segment&, const Segment&) = default;
};

struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_point = 0;
  std::uint32_t command_address = 0;
  std::uint32_t diagnostic_address = 0;
  std::vector<Segment> segments;

  friend bool operator==(const TileImage&, const TileImage&) = default;
};

struct RegionSlice {
  std::uint32_t tile = 0;
  std::uint32_t tile_address = 0;
  std::uint64_t file_offset = 0;  // within the binding's flat host byte image
  std::uint64_t size = 0;

  friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

struct Binding {
  std::string name;
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;

  friend bool operator==(const Binding&, const Binding&) = default;
};

struct HostPage {
  std::uint32_t index = 0;
  std::uint64_t size = 0;

  friend bool operator==(const HostPage&, const HostPage&) = default;
};

struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t file_offset = 0;  // within the call's input or output bytes
  std::uint64_t size = 0;

  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct HostCall {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::uint32_t invocations = 1;
  // Cumulative slice counts: batch k ends before entry k.
  std::vector<std::uint32_t> input_batch_ends;
  std::vector<std::uint32_t> output_batch_ends;

  friend bool operator==(const HostCall&, const HostCall&) = default;
};

struct HostExchange {
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attach_order;
  std::vector<HostCall> calls;

  friend bool operator==(const HostExchange&, const HostExchange&) = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t command = 0;
  std::uint32_t external_syncs = 0;

  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

struct DeviceConfigWrite {
  std::uint32_t offset = 0;
  std::uint32_t value = 0;

  friend bool operator==(const DeviceConfigWrite&, const DeviceConfigWrite&) = default;
};

struct TileProfilePlan {
  std::uint32_t physical_tile = 0;
  std::vector<SharedStep> steps;  // shared with the samples extracted for them

  friend bool operator==(const TileProfilePlan&, const TileProfilePlan&) = default;
};

struct DebugSymbol {
  std::string name;
  std::uint32_t address = 0;

  friend bool operator==(const DebugSymbol&, const DebugSymbol&) = default;
};

// physical_tile 0xFFFFFFFF marks a region that belongs to no tile.
struct DebugRegion {
  std::uint32_t physical_tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::string name;

  friend bool operator==(const DebugRegion&, const DebugRegion&) = default;
};

inline constexpr std::uint32_t kNoTile = 0xFFFFFFFF;

struct Application {
  std::string compiler_version;
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;  // order matters to profile extraction
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  std::vector<TileProfilePlan> profile_tiles;
  std::vector<DebugSymbol> debug_symbols;
  std::vector<DebugRegion> debug_regions;

  friend bool operator==(const Application&, const Application&) = default;

  // Whether a read tells of itself in INFO events: the program's own read
  // of its package does; a reader of its own kind (the simulated device)
  // tells of it in its own words.
  enum class Events { Logged, Quiet };

  // Reads and validates the package in the file; takes the descriptor and
  // closes it on every path. Reports the bytes read and the profiling plans
  // decoded to `progress`, if any. Throws PackageError.
  static Application read(FileDescriptor file, Progress* progress = nullptr, Events events = Events::Logged);

  // Throws PackageError Invalid with the first violation; changes nothing.
  void validate() const;

  // The tile's memory from its lowest segment address up to the end of its
  // highest segment, zero where no data is stored. Throws PackageError
  // Invalid for an unknown tile or one without segments. Meant for validated
  // applications; for others it still never writes outside the image.
  std::vector<std::uint8_t> tile_image(std::uint32_t physical_tile) const;
  // The same image in `image`, whose memory is reused: a caller building
  // many images saves an allocation and its page faults per tile.
  void tile_image_into(std::uint32_t physical_tile, std::vector<std::uint8_t>& image) const;

  // The cycle samples of a run: each profiled tile's counters, found in the
  // device output through the output binding "profile.cycles", paired with
  // the steps of its profiling plan. Reads only the bytes it needs, never
  // past the output. Throws PackageError Invalid. Meant for validated
  // applications. Reports the tiles done to `progress`, if any.
  ProfileReport profile_report(std::span<const std::uint8_t> device_output, std::uint64_t clock_hz,
                               Progress* progress = nullptr) const;

  // How many leading bytes of a device output profile_report reads at most,
  // so that a caller need not hold the rest. Where extraction fails whatever
  // the output holds, the bytes it would read before failing.
  std::uint64_t profile_output_bytes() const;
};

// The size of a binding's flat host byte image: the largest end of its
// slices, each end saturating at 2^64 - 1; 0 without slices.
std::uint64_t binding_size(const Binding& binding);

// Checks one batch-ends list of a host call against its slice count; kind is
// "input" or "output". Throws PackageError Invalid.
void validate_host_batch_ends(const HostCall& call, std::string_view kind, const std::vector<std::uint32_t>& batch_ends,
                              std::size_t slice_count);

}  // namespace zuv::package
