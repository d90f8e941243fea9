// Application::profile_report: the cycle counters of a run, out of the
// device output, paired with the planned steps they bracket.
//
// The device output is the application's output bindings laid out one after
// another, each as long as its flat image (binding_size). Only the bindings
// up to "profile.cycles" matter here; of that one only the slices of tiles
// with a plan are read, each checked against the output's length first. The
// counters themselves are carried as they are: a counter that wraps or runs
// backwards is for the analyses to interpret.
#include <endian.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/sorted_lookup.hpp"
#include "package/application.hpp"
#include "package/package_error.hpp"

namespace zuv::package {
namespace {

constexpr std::string_view kProfileBinding = "profile.cycles";

struct ProfileBinding {
  const Binding* binding;
  std::uint64_t base;  // where it starts in the device output
};

ProfileBinding find_profile_binding(const std::vector<Binding>& outputs) {
  std::uint64_t base = 0;
  for (const Binding& output : outputs) {
    if (output.name == kProfileBinding) return {&output, base};
    const std::uint64_t size = binding_size(output);
    if (size > std::numeric_limits<std::uint64_t>::max() - base) {
      throw PackageError::invalid("output binding size overflow");
    }
    base += size;
  }
  throw PackageError::invalid("application has no cycle profile binding");
}

// The byte range of one tile's counters in the device output.
std::span<const std::uint8_t> counter_bytes(const RegionSlice& slice, std::uint64_t base, std::uint64_t step_count,
                                            std::span<const std::uint8_t> output) {
  if (step_count == std::numeric_limits<std::uint64_t>::max())
    throw PackageError::invalid("profile sample count overflow");
  const std::uint64_t values = step_count + 1;
  if (values > std::numeric_limits<std::uint64_t>::max() / 4)
    throw PackageError::invalid("profile sample size overflow");
  const std::uint64_t expected = values * 4;
  if (slice.size != expected) {
    throw PackageError::invalid(
        fmt::format("cycle profile slice for tile {} has size {}, expected {}", slice.tile, slice.size, expected));
  }
  // The binding's base plus the slice's offset has no message of its own;
  // it is where the counters start, so an overflow reads as the start's.
  if (slice.file_offset > std::numeric_limits<std::uint64_t>::max() - base) {
    throw PackageError::invalid("profile output offset overflow");
  }
  const std::uint64_t start64 = base + slice.file_offset;
  if (start64 > std::numeric_limits<std::size_t>::max()) throw PackageError::invalid("profile output offset overflow");
  if (slice.size > std::numeric_limits<std::size_t>::max()) {
    throw PackageError::invalid("profile output size exceeds usize");
  }
  const auto start = static_cast<std::size_t>(start64);
  const auto size = static_cast<std::size_t>(slice.size);
  if (size > std::numeric_limits<std::size_t>::max() - start)
    throw PackageError::invalid("profile output range overflow");
  if (start + size > output.size()) throw PackageError::invalid("profile binding exceeds runtime output");
  return output.subspan(start, size);
}

}  // namespace

std::uint64_t binding_size(const Binding& binding) {
  std::uint64_t size = 0;
  for (const RegionSlice& slice : binding.slices) {
    const std::uint64_t end = slice.file_offset > std::numeric_limits<std::uint64_t>::max() - slice.size
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : slice.file_offset + slice.size;
    size = std::max(size, end);
  }
  return size;
}

ProfileReport Application::profile_report(std::span<const std::uint8_t> device_output, std::uint64_t clock_hz) const {
  const auto [binding, base] = find_profile_binding(outputs);

  // Tile to slice, the later slice of a tile winning: the map keeps the
  // first of equal keys, so it is given the slices last first. The tile
  // numbers come from the package, so they are looked up by bisection, not
  // hashed.
  std::vector<std::pair<std::uint32_t, const RegionSlice*>> by_tile;
  by_tile.reserve(binding->slices.size());
  for (auto slice = binding->slices.rbegin(); slice != binding->slices.rend(); ++slice) {
    by_tile.emplace_back(slice->tile, &*slice);
  }
  const SortedMap<std::uint32_t, const RegionSlice*> slices(std::move(by_tile));

  ProfileReport report;
  report.clock_hz = clock_hz;
  report.tiles.reserve(profile_tiles.size());
  for (const TileProfilePlan& plan : profile_tiles) {
    const RegionSlice* const* slice = slices.find(plan.physical_tile);
    if (slice == nullptr) {
      throw PackageError::invalid(fmt::format("cycle profile has no slice for tile {}", plan.physical_tile));
    }
    const std::span<const std::uint8_t> bytes = counter_bytes(**slice, base, plan.steps.size(), device_output);
    TileProfile tile;
    tile.physical_tile = plan.physical_tile;
    tile.samples.reserve(plan.steps.size());
    std::uint32_t start = 0;
    std::memcpy(&start, bytes.data(), 4);
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
      std::uint32_t end = 0;
      std::memcpy(&end, bytes.data() + 4 * (i + 1), 4);
      tile.samples.push_back({plan.steps[i], le32toh(start), le32toh(end)});
      start = end;
    }
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

}  // namespace zuv::package
