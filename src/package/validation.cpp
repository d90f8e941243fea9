// Application::validate: the checks that make a package safe to load and to
// run host calls against, in a fixed order, stopping at the first violation.
// It reads the model only; it neither repairs nor reports more than one
// fault. Sums that could wrap are done in a wider type and refused when they
// leave the width the device uses. The sets and maps of tile numbers, page
// indices and names are sorted vectors (sorted_lookup.hpp), so no choice of
// keys in a package makes validation slow.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sorted_lookup.hpp"
#include "package/application.hpp"
#include "package/package_error.hpp"

namespace zuv::package {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kCommandWordBytes = 4;

[[noreturn]] void invalid(std::string message) {
  throw PackageError::invalid(std::move(message));
}

// a + b, or nothing when the sum does not fit in 64 bits.
std::optional<std::uint64_t> add_u64(std::uint64_t a, std::uint64_t b) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
  return a + b;
}

using TileSet = SortedSet<std::uint32_t>;
using PageSizes = SortedMap<std::uint32_t, std::uint64_t>;

void check_config_writes(const Application& application) {
  std::vector<std::uint32_t> offsets;
  offsets.reserve(application.device_config_writes.size());
  for (const DeviceConfigWrite& write : application.device_config_writes) {
    if (write.offset % 4 != 0) invalid("unaligned or duplicate device configuration write");
    offsets.push_back(write.offset);
  }
  if (first_repeat(offsets)) invalid("unaligned or duplicate device configuration write");
}

void check_segments(const TileImage& tile) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const Segment& segment : tile.segments) {
    const std::uint64_t end = std::uint64_t{segment.address} + segment.memory_size;
    if (end > kU32Max) invalid("segment address overflow");
    if (segment.address < kTileMemoryBase || end > kTileMemoryEnd || segment.data.size() > segment.memory_size) {
      invalid(fmt::format("invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}",
                          tile.physical_tile, segment.address, end, segment.memory_size, segment.data.size()));
    }
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, static_cast<std::uint32_t>(end));
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& [first_start, first_end] = ranges[i - 1];
    const auto& [second_start, second_end] = ranges[i];
    if (second_start < first_end) {
      invalid(fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}", tile.physical_tile,
                          first_start, first_end, second_start, second_end));
    }
  }
}

TileSet check_tiles(const Application& application) {
  std::vector<std::uint32_t> numbers;
  numbers.reserve(application.tiles.size());
  for (const TileImage& tile : application.tiles) numbers.push_back(tile.physical_tile);
  // Tiles are checked in order, each for being a repeat and then for its
  // segments, so a repeat is reported only if no earlier tile failed.
  const std::size_t repeat = first_repeat(numbers).value_or(numbers.size());
  for (std::size_t i = 0; i < application.tiles.size(); ++i) {
    const TileImage& tile = application.tiles[i];
    if (i == repeat) invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
    check_segments(tile);
  }
  return TileSet(std::move(numbers));
}

void check_profile_plans(const Application& application, const TileSet& tiles) {
  // Every fault of a plan has the same message, so the order of the checks
  // cannot show.
  std::vector<std::uint32_t> planned;
  planned.reserve(application.profile_tiles.size());
  for (const TileProfilePlan& plan : application.profile_tiles) {
    bool valid = tiles.contains(plan.physical_tile);
    for (std::size_t i = 0; valid && i < plan.steps.size(); ++i) {
      valid = plan.steps[i]->local_index == static_cast<std::uint32_t>(i);
    }
    if (!valid) invalid("invalid tile profile plan");
    planned.push_back(plan.physical_tile);
  }
  if (first_repeat(planned)) invalid("invalid tile profile plan");
}

void check_debug_map(const Application& application, const TileSet& tiles) {
  for (const DebugSymbol& symbol : application.debug_symbols) {
    if (symbol.name.empty()) invalid("invalid package debug map");
  }
  for (const DebugRegion& region : application.debug_regions) {
    const bool overflows = std::uint64_t{region.address} + region.size > kU32Max;
    const bool known_tile = region.physical_tile == kNoTile || tiles.contains(region.physical_tile);
    if (region.name.empty() || region.size == 0 || overflows || !known_tile) invalid("invalid package debug map");
  }
}

void check_bindings(const Application& application, const TileSet& tiles) {
  const auto lists = {&application.inputs, &application.outputs, &application.weights};
  std::vector<std::string_view> names;
  for (const auto* list : lists) {
    for (const Binding& binding : *list) names.push_back(binding.name);
  }
  // As with tiles: a binding is checked for its name, then for its slices,
  // one after the other.
  const std::size_t repeat = first_repeat(names).value_or(names.size());
  std::size_t position = 0;
  for (const auto* list : lists) {
    for (const Binding& binding : *list) {
      if (binding.name.empty() || position++ == repeat) {
        invalid(fmt::format("empty or duplicate binding {}", binding.name));
      }
      for (const RegionSlice& slice : binding.slices) {
        if (slice.size > kU32Max) invalid(fmt::format("binding {} slice is too large", binding.name));
        const std::uint64_t end = slice.tile_address + slice.size;
        if (end > kU32Max) invalid("binding address overflow");
        if (!tiles.contains(slice.tile) || slice.tile_address < kTileMemoryBase || end > kTileMemoryEnd) {
          invalid(fmt::format("binding {} references invalid tile memory", binding.name));
        }
      }
    }
  }
}

PageSizes check_host_pages(const HostExchange& exchange) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> entries;
  entries.reserve(exchange.pages.size());
  for (const HostPage& page : exchange.pages) entries.emplace_back(page.index, page.size);
  PageSizes pages(std::move(entries));
  if (pages.size() != exchange.pages.size()) invalid("invalid host page table");
  for (std::uint32_t index : exchange.attach_order) {
    if (!pages.contains(index)) invalid("invalid host page table");
  }
  return pages;
}

void check_startup_protocol(const HostExchange& exchange, const PageSizes& pages) {
  if (exchange.calls.empty()) return;
  const std::uint64_t* page_size = pages.find(exchange.command_page);
  const auto word_end = add_u64(exchange.command_offset, kCommandWordBytes);
  if (page_size == nullptr || !word_end || *word_end > *page_size) invalid("invalid host startup protocol");
}

void check_host_slices(const HostCall& call, const std::vector<HostSlice>& slices, const PageSizes& pages) {
  for (const HostSlice& slice : slices) {
    const std::uint64_t* page_size = pages.find(slice.page);
    if (page_size == nullptr) invalid(fmt::format("host call {} references missing page", call.name));
    const auto end = add_u64(slice.page_offset, slice.size);
    if (!end || *end > *page_size) invalid(fmt::format("host call {} exceeds page bounds", call.name));
  }
}

void check_host_calls(const HostExchange& exchange, const PageSizes& pages) {
  for (const HostCall& call : exchange.calls) {
    if (call.invocations == 0) invalid(fmt::format("host call {} has no invocations", call.name));
    validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size());
    validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size());
    check_host_slices(call, call.inputs, pages);
    check_host_slices(call, call.outputs, pages);
  }
}

}  // namespace

void validate_host_batch_ends(const HostCall& call, std::string_view kind, const std::vector<std::uint32_t>& batch_ends,
                              std::size_t slice_count) {
  // Every u32 end fits the host's size type on the hosts we build for, so
  // "host batch index exceeds usize" cannot arise here.
  static_assert(sizeof(std::size_t) >= sizeof(std::uint32_t));
  std::size_t previous = 0;
  for (std::uint32_t end : batch_ends) {
    const std::size_t host_end = end;
    if (host_end <= previous || host_end > slice_count) {
      invalid(fmt::format("host call {} has invalid {} batch boundary {}", call.name, kind, end));
    }
    previous = host_end;
  }
  if (previous != slice_count) {
    invalid(fmt::format("host call {} {} batches cover {} of {} slices", call.name, kind, previous, slice_count));
  }
}

void Application::validate() const {
  if (tiles.empty()) invalid("application has no tiles");
  check_config_writes(*this);
  const TileSet tile_set = check_tiles(*this);
  check_profile_plans(*this, tile_set);
  check_debug_map(*this, tile_set);
  check_bindings(*this, tile_set);
  const PageSizes pages = check_host_pages(host_exchange);
  check_startup_protocol(host_exchange, pages);
  check_host_calls(host_exchange, pages);
}

}  // namespace zuv::package
