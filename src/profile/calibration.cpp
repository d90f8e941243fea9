// Builds the calibration database. Each distinct step's key is found once,
// in an ordered map, through a borrowed view of its kernel and dimensions,
// so a step costs O(log k) key comparisons and no allocation unless its key
// is new, however the file chooses its texts; a sample then costs one
// division and one append. The map's order is the database's order.
#include "profile/calibration.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "profile/profile_error.hpp"
#include "profile/timing.hpp"

namespace zuv::profile {
namespace {

using DimensionView = std::pair<std::string_view, std::string_view>;

// A sample's key before it is copied: the dimensions sorted by name, one
// entry per name.
struct KeyView {
  std::string_view kernel;
  std::span<const DimensionView> dimensions;
};

std::strong_ordering compare(const KeyView& a, const CalibrationKey& b) {
  if (const auto kernel = a.kernel <=> std::string_view(b.kernel); kernel != 0) return kernel;
  return std::lexicographical_compare_three_way(
      a.dimensions.begin(), a.dimensions.end(), b.dimensions.begin(), b.dimensions.end(),
      [](const DimensionView& x, const std::pair<const std::string, std::string>& y) {
        if (const auto name = x.first <=> std::string_view(y.first); name != 0) return name;
        return x.second <=> std::string_view(y.second);
      });
}

struct KeyOrder {
  using is_transparent = void;
  bool operator()(const CalibrationKey& a, const CalibrationKey& b) const { return a < b; }
  bool operator()(const KeyView& a, const CalibrationKey& b) const { return compare(a, b) < 0; }
  bool operator()(const CalibrationKey& a, const KeyView& b) const { return compare(b, a) > 0; }
};

// A decimal u32 as the integer reader takes it (an optional "+", then
// digits), without throwing: unreadable values are common enough here to be
// an ordinary answer.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFF) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

bool is_dimension(std::string_view name) {
  return name != "reason" && name != "value" && name != "invocations";
}

// Fills `dimensions` with the step's dimensions in key order; of repeated
// names the last occurrence stays.
void collect_dimensions(const package::ProfileStep& step, std::vector<DimensionView>& dimensions) {
  dimensions.clear();
  for (const package::ProfileMetadata& entry : step.metadata) {
    if (is_dimension(entry.name)) dimensions.emplace_back(entry.name.view(), entry.value.view());
  }
  std::stable_sort(dimensions.begin(), dimensions.end(),
                   [](const DimensionView& a, const DimensionView& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < dimensions.size(); ++i) {
    if (i + 1 < dimensions.size() && dimensions[i + 1].first == dimensions[i].first) continue;
    dimensions[kept++] = dimensions[i];
  }
  dimensions.resize(kept);
}

std::uint32_t invocations(const package::ProfileStep& step) {
  for (const package::ProfileMetadata& entry : step.metadata) {
    if (entry.name == "invocations") {
      const std::optional<std::uint32_t> count = read_u32(entry.value);
      return count && *count > 0 ? *count : 1;
    }
  }
  return 1;
}

}  // namespace

CalibrationDatabase calibrate_profiles(std::span<const package::ProfileReport> profiles, std::string_view target,
                                       std::string_view build_id) {
  if (profiles.empty()) throw ProfileError("at least one profile is required");
  const std::uint64_t clock_hz = profiles.front().clock_hz;
  for (const package::ProfileReport& profile : profiles) {
    if (profile.clock_hz != clock_hz) throw ProfileError("profile clock frequencies differ");
  }

  std::map<CalibrationKey, std::vector<std::uint32_t>, KeyOrder> cycles_by_key;
  std::vector<DimensionView> dimensions;
  for (const package::ProfileReport& profile : profiles) {
    // Once per step: whether its samples count, their divisor, and the list
    // they go to (map values stay where they are as the map grows).
    struct Destination {
      std::vector<std::uint32_t>* cycles = nullptr;
      std::uint32_t invocations = 1;
    };
    std::vector<Destination> destinations(profile.steps.size());
    for (std::size_t s = 0; s < profile.steps.size(); ++s) {
      const package::ProfileStep& step = profile.steps[s];
      if (step.kind != package::ProfileStepKind::Compute || step.kernel.empty()) continue;
      collect_dimensions(step, dimensions);
      const KeyView view{step.kernel.view(), dimensions};
      auto at = cycles_by_key.lower_bound(view);
      if (at == cycles_by_key.end() || compare(view, at->first) != 0) {
        CalibrationKey key{step.kernel.str(), {}};
        for (const auto& [name, value] : dimensions) key.dimensions.emplace(name, value);
        at = cycles_by_key.emplace_hint(at, std::move(key), std::vector<std::uint32_t>{});
      }
      destinations[s] = {&at->second, invocations(step)};
    }
    for (const package::TileProfile& tile : profile.tiles) {
      for (const package::CycleSample& sample : tile.samples) {
        const Destination& destination = destinations[sample.step];
        if (destination.cycles == nullptr) continue;
        const std::uint32_t count = destination.invocations;
        const std::uint32_t length = duration(sample);
        destination.cycles->push_back(length / count + (length % count != 0 ? 1 : 0));
      }
    }
  }

  CalibrationDatabase out;
  out.target = std::string(target);
  out.build_id = std::string(build_id);
  out.clock_hz = clock_hz;
  out.measurements.reserve(cycles_by_key.size());
  for (auto& [key, cycles] : cycles_by_key) {
    if (cycles.empty()) continue;  // a key of steps that no sample names
    const OrderStatistics statistics = order_statistics(cycles);
    out.measurements.push_back(
        {key, cycles.size(), statistics.minimum, statistics.p50, statistics.p95, statistics.maximum});
  }
  return out;
}

nlohmann::ordered_json calibration_json(const CalibrationDatabase& database) {
  nlohmann::ordered_json measurements = nlohmann::ordered_json::array();
  for (const CalibrationMeasurement& measurement : database.measurements) {
    nlohmann::ordered_json dimensions = nlohmann::ordered_json::object();
    for (const auto& [name, value] : measurement.key.dimensions) dimensions[name] = value;
    nlohmann::ordered_json key = nlohmann::ordered_json::object();
    key["kernel"] = measurement.key.kernel;
    key["dimensions"] = std::move(dimensions);
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["key"] = std::move(key);
    entry["samples"] = measurement.samples;
    entry["minimumCycles"] = measurement.minimum_cycles;
    entry["medianCycles"] = measurement.median_cycles;
    entry["p95Cycles"] = measurement.p95_cycles;
    entry["maximumCycles"] = measurement.maximum_cycles;
    measurements.push_back(std::move(entry));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = database.schema_version;
  out["target"] = database.target;
  out["buildId"] = database.build_id;
  out["clockHz"] = database.clock_hz;
  out["measurements"] = std::move(measurements);
  return out;
}

}  // namespace zuv::profile
