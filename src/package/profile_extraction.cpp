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
#include <unordered_map>

#include "common/sorted_lookup.hpp"
#include "package/application.hpp"
#include "package/package_error.hpp"
#include "package/step_interner.hpp"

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

// Where one tile's counters lie in the device output: [start, start + size).
struct CounterRange {
  std::size_t start;
  std::size_t size;
};

CounterRange counter_range(const RegionSlice& slice, std::uint64_t base, std::uint64_t step_count) {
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
  return {start, size};
}

// The bytes of one tile's counters in the device output.
std::span<const std::uint8_t> counter_bytes(const RegionSlice& slice, std::uint64_t base, std::uint64_t step_count,
                                            std::span<const std::uint8_t> output) {
  const auto [start, size] = counter_range(slice, base, step_count);
  if (start + size > output.size()) throw PackageError::invalid("profile binding exceeds runtime output");
  return output.subspan(start, size);
}

// Tile to slice, the later slice of a tile winning: the map keeps the first
// of equal keys, so it is given the slices last first. The tile numbers come
// from the package, so they are looked up by bisection, not hashed.
SortedMap<std::uint32_t, const RegionSlice*> slices_by_tile(const Binding& binding) {
  std::vector<std::pair<std::uint32_t, const RegionSlice*>> by_tile;
  by_tile.reserve(binding.slices.size());
  for (auto slice = binding.slices.rbegin(); slice != binding.slices.rend(); ++slice) {
    by_tile.emplace_back(slice->tile, &*slice);
  }
  return SortedMap<std::uint32_t, const RegionSlice*>(std::move(by_tile));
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

std::uint64_t Application::profile_output_bytes() const {
  std::uint64_t extent = 0;
  try {
    const auto [binding, base] = find_profile_binding(outputs);
    const SortedMap<std::uint32_t, const RegionSlice*> slices = slices_by_tile(*binding);
    for (const TileProfilePlan& plan : profile_tiles) {
      const RegionSlice* const* slice = slices.find(plan.physical_tile);
      if (slice == nullptr) break;
      const auto [start, size] = counter_range(**slice, base, plan.steps.size());
      extent = std::max<std::uint64_t>(extent, std::uint64_t{start} + size);
    }
  } catch (const PackageError&) {
    // Extraction fails here, whatever the output holds: what it read before
    // is all that matters.
  }
  return extent;
}

ProfileReport Application::profile_report(std::span<const std::uint8_t> device_output, std::uint64_t clock_hz,
                                          Progress* progress) const {
  const auto [binding, base] = find_profile_binding(outputs);
  const SortedMap<std::uint32_t, const RegionSlice*> slices = slices_by_tile(*binding);

  // Plans share their step objects (the package reader shares equal
  // steps), so a step is looked up by object first and numbered by content
  // only once per object.
  StepInterner steps;
  std::unordered_map<const ProfileStep*, std::uint32_t> step_ids;
  ProfileReport report;
  report.clock_hz = clock_hz;
  report.tiles.reserve(profile_tiles.size());
  ProgressStage stage(progress, "extracting", ProgressUnit::Tiles, profile_tiles.size());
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
      const ProfileStep& step = *plan.steps[i];
      const auto [known, added] = step_ids.try_emplace(&step, 0);
      if (added) known->second = steps.step(step);
      tile.samples.push_back({known->second, le32toh(start), le32toh(end)});
      start = end;
    }
    report.tiles.push_back(std::move(tile));
    stage.advance(1);
  }
  report.steps = steps.take_steps();
  return report;
}

}  // namespace zuv::package
