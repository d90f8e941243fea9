// The profile query engine. What depends on a step alone (whether it passes
// the filters, its group, its (phase, epoch) number) is worked out once per
// distinct step, the first time a sample needs it; the pass over the samples
// then normalises, filters and adds up numbers, and allocates nothing per
// sample in the common case: the busy-time union is merged as the tiles go
// by, and percentiles are selected once per group at the end. Groups are
// found by name in an ordered map, once per step or tile, so a file full of
// distinct or colliding names costs O(log n) comparisons per step at worst.
// Output formatting is left to the caller, except for the JSON form.
#include "profile/query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "common/dense_index.hpp"
#include "common/text.hpp"

namespace zuv::profile {
namespace {

using package::CycleSample;
using package::ProfileReport;
using package::ProfileStep;
using package::SharedText;

constexpr std::string_view kNoKernel = "(no kernel)";
constexpr std::string_view kMissing = "(missing)";
constexpr std::uint32_t kNoNumber = 0xFFFFFFFF;

constexpr std::array<std::pair<GroupBy, std::string_view>, 6> group_by_names{{
    {GroupBy::Kind, "kind"},
    {GroupBy::Kernel, "kernel"},
    {GroupBy::Operation, "operation"},
    {GroupBy::Phase, "phase"},
    {GroupBy::Tile, "tile"},
    {GroupBy::Metadata, "metadata"},
}};

constexpr std::array<std::pair<SortBy, std::string_view>, 5> sort_by_names{{
    {SortBy::PhaseCycles, "phase-cycles"},
    {SortBy::WorkCycles, "work-cycles"},
    {SortBy::MaximumCycles, "maximum-cycles"},
    {SortBy::Samples, "samples"},
    {SortBy::Name, "name"},
}};

template <class E, std::size_t N>
std::string_view name_of(const std::array<std::pair<E, std::string_view>, N>& names, E value) {
  for (const auto& [v, name] : names) {
    if (v == value) return name;
  }
  return {};
}

template <class E, std::size_t N>
E value_of(const std::array<std::pair<E, std::string_view>, N>& names, std::string_view text, const char* message) {
  for (const auto& [v, name] : names) {
    if (name == text) return v;
  }
  throw ParseError(message);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The value of the step's first metadata entry with this name, or null.
const SharedText* metadata_value(const ProfileStep& step, std::string_view name) {
  for (const package::ProfileMetadata& entry : step.metadata) {
    if (entry.name == name) return &entry.value;
  }
  return nullptr;
}

std::string_view metadata_key(const Query& query) {
  return query.metadata_key ? std::string_view(*query.metadata_key) : std::string_view();
}

// Room for "phase 4294967295/4294967295" and "tile 4294967295".
using NameBuffer = std::array<char, 32>;

std::string_view formatted(NameBuffer& buffer, fmt::format_to_n_result<char*> result) {
  return {buffer.data(), static_cast<std::size_t>(result.out - buffer.data())};
}

// The group name of a sample of this step on this tile; numbered names are
// written into the buffer.
std::string_view group_name(const Query& query, std::uint32_t tile, const ProfileStep& step, NameBuffer& buffer) {
  switch (query.group_by) {
    case GroupBy::Kind: return kind_name(step.kind);
    case GroupBy::Kernel: return step.kernel.empty() ? kNoKernel : step.kernel.view();
    case GroupBy::Operation: return step.operation.view();
    case GroupBy::Phase:
      return formatted(buffer, fmt::format_to_n(buffer.data(), buffer.size(), "phase {}/{}", step.phase, step.epoch));
    case GroupBy::Tile: return formatted(buffer, fmt::format_to_n(buffer.data(), buffer.size(), "tile {}", tile));
    case GroupBy::Metadata: {
      const SharedText* value = metadata_value(step, metadata_key(query));
      return value ? value->view() : kMissing;
    }
  }
  return {};
}

// The filters that depend on the step alone.
bool step_matches(const Query& query, const ProfileStep& step) {
  if (query.kind && *query.kind != step.kind) return false;
  if (query.kernel && step.kernel != *query.kernel) return false;
  if (query.operation_contains && step.operation.view().find(*query.operation_contains) == std::string_view::npos) {
    return false;
  }
  if (!query.phases.empty() && !query.phases.contains(step.phase)) return false;
  for (const MetadataFilter& filter : query.metadata) {
    const bool found = std::any_of(step.metadata.begin(), step.metadata.end(), [&](const auto& entry) {
      return entry.name == filter.name && (!filter.value || entry.value == *filter.value);
    });
    if (!found) return false;
  }
  return true;
}

bool offset_matches(const Query& query, std::uint64_t offset, std::uint32_t duration) {
  return !query.at_offset || (offset <= *query.at_offset && *query.at_offset < saturating_add(offset, duration));
}

// The union of two ascending lists of disjoint intervals, ascending and
// disjoint again (touching intervals merge).
void merge_union(std::span<const Interval> a, std::span<const Interval> b, std::vector<Interval>& out) {
  out.clear();
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    const Interval& next = j == b.size() || (i < a.size() && a[i].first <= b[j].first) ? a[i++] : b[j++];
    if (!out.empty() && next.first <= out.back().second) {
      out.back().second = std::max(out.back().second, next.second);
    } else {
      out.push_back(next);
    }
  }
}

struct Group {
  std::string name;
  Accumulator accumulator;
  // The group's intervals form runs, each ascending and disjoint, each more
  // than twice as long as the next; only the last one grows. A tile's samples
  // come in time order, so a run is usually a tile's worth of samples, and
  // merging it into the union of the tiles before keeps the list about one
  // tile long: a few cycles per sample and little memory instead of sixteen
  // bytes per sample. Out-of-order samples only start more runs; the size
  // rule bounds the merging at O(n log n) whatever the order.
  std::vector<std::size_t> run_starts;  // of every run but the first
  // The (phase, epoch) number of the group's last sample: consecutive
  // samples of one phase need no lookup.
  std::uint32_t last_phase = kNoNumber;

  void add_interval(std::uint64_t start, std::uint64_t end, std::vector<Interval>& scratch) {
    std::vector<Interval>& intervals = accumulator.intervals;
    if (intervals.empty()) {
      intervals.emplace_back(start, end);
    } else if (start < intervals.back().first) {
      merge_runs(scratch);
      run_starts.push_back(intervals.size());
      intervals.emplace_back(start, end);
    } else if (start <= intervals.back().second) {
      intervals.back().second = std::max(intervals.back().second, end);
    } else {
      intervals.emplace_back(start, end);
    }
  }

  // Merges the last run into the one before while that one is not more
  // than twice as long.
  void merge_runs(std::vector<Interval>& scratch) {
    std::vector<Interval>& intervals = accumulator.intervals;
    while (!run_starts.empty()) {
      const std::size_t first = run_starts.size() >= 2 ? run_starts[run_starts.size() - 2] : 0;
      const std::size_t second = run_starts.back();
      if (second - first > 2 * (intervals.size() - second)) break;
      const std::span<const Interval> all(intervals);
      merge_union(all.subspan(first, second - first), all.subspan(second), scratch);
      std::copy(scratch.begin(), scratch.end(), intervals.begin() + static_cast<std::ptrdiff_t>(first));
      intervals.resize(first + scratch.size());
      run_starts.pop_back();
    }
  }
};

// The groups of one query, found by name, each made when its first sample
// matches; an ordered map, whose cost no choice of names can drive up.
class GroupTable {
 public:
  std::uint32_t find_or_add(const Query& query, std::uint32_t tile, const ProfileStep& step, std::uint64_t start) {
    NameBuffer buffer;
    const std::string_view name = group_name(query, tile, step, buffer);
    const auto at = by_name_.lower_bound(name);
    if (at != by_name_.end() && at->first == name) return at->second;
    // A later sample with the same name but other dimensions joins this
    // group as it is.
    auto [key, dimensions] = group_key(query, tile, step);
    const auto index = static_cast<std::uint32_t>(groups_.size());
    Accumulator accumulator;
    accumulator.dimensions = std::move(dimensions);
    accumulator.first_offset = start;
    groups_.push_back({key, std::move(accumulator), {}, kNoNumber});
    by_name_.emplace_hint(at, std::move(key), index);
    return index;
  }

  std::vector<Group>& groups() { return groups_; }

 private:
  std::vector<Group> groups_;
  std::map<std::string, std::uint32_t, std::less<>> by_name_;
};

// A candidate with its position among the matching samples, so that the
// listing order is total and a heap gives what a stable sort would.
struct RankedCandidate {
  Candidate candidate;
  std::size_t ordinal = 0;
};

bool listed_before(const RankedCandidate& a, const RankedCandidate& b) {
  if (a.candidate.duration != b.candidate.duration) return a.candidate.duration > b.candidate.duration;
  if (a.candidate.tile != b.candidate.tile) return a.candidate.tile < b.candidate.tile;
  if (a.candidate.offset != b.candidate.offset) return a.candidate.offset < b.candidate.offset;
  return a.ordinal < b.ordinal;
}

nlohmann::ordered_json dimensions_json(const Dimensions& dimensions) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, value] : dimensions) out[name] = value;
  return out;
}

}  // namespace

std::string_view to_string(GroupBy value) {
  return name_of(group_by_names, value);
}
std::string_view to_string(SortBy value) {
  return name_of(sort_by_names, value);
}

GroupBy parse_group_by(std::string_view text) {
  return value_of(group_by_names, text, "expected kind, kernel, operation, phase, tile, or metadata");
}

SortBy parse_sort_by(std::string_view text) {
  return value_of(sort_by_names, text, "expected phase-cycles, work-cycles, maximum-cycles, samples, or name");
}

bool matches_query(const Query& query, std::uint32_t tile, const ProfileStep& step, std::uint64_t offset,
                   std::uint32_t duration) {
  return step_matches(query, step) && (query.tiles.empty() || query.tiles.contains(tile)) &&
         offset_matches(query, offset, duration);
}

std::pair<std::string, Dimensions> group_key(const Query& query, std::uint32_t tile, const ProfileStep& step) {
  NameBuffer buffer;
  std::string name(group_name(query, tile, step, buffer));
  Dimensions dimensions;
  switch (query.group_by) {
    case GroupBy::Kind:
    case GroupBy::Kernel:
    case GroupBy::Operation: break;
    case GroupBy::Phase:
      dimensions.emplace("phase", std::to_string(step.phase));
      dimensions.emplace("epoch", std::to_string(step.epoch));
      break;
    case GroupBy::Tile: dimensions.emplace("physicalTile", std::to_string(tile)); break;
    case GroupBy::Metadata:
      dimensions.emplace("metadataKey", std::string(metadata_key(query)));
      dimensions.emplace("metadataValue", name);
      break;
  }
  return {std::move(name), std::move(dimensions)};
}

GroupSummary group_summary(std::string name, Accumulator accumulator, std::uint64_t clock_hz) {
  GroupSummary out;
  out.name = std::move(name);
  out.dimensions = std::move(accumulator.dimensions);

  // Only three order statistics are needed; selecting them gives the values
  // a full sort would, in linear time.
  auto& durations = accumulator.durations;
  out.sample_count = durations.size();
  if (!durations.empty()) {
    const OrderStatistics statistics = order_statistics(durations);
    out.p50_cycles = statistics.p50;
    out.p95_cycles = statistics.p95;
    out.maximum_cycles = statistics.maximum;
  }

  auto& tiles = accumulator.tiles;
  std::sort(tiles.begin(), tiles.end());
  out.tile_count = static_cast<std::size_t>(std::unique(tiles.begin(), tiles.end()) - tiles.begin());
  auto& phases = accumulator.phases;
  std::sort(phases.begin(), phases.end());
  out.phase_count = static_cast<std::size_t>(std::unique(phases.begin(), phases.end()) - phases.begin());

  out.phase_cycles = union_length(std::move(accumulator.intervals));
  out.phase_ms = cycles_to_ms(out.phase_cycles, clock_hz);
  out.work_cycles = accumulator.work_cycles;
  if (out.sample_count > 0) {
    out.mean_cycles = static_cast<double>(out.work_cycles) / static_cast<double>(out.sample_count);
  }
  if (out.phase_cycles > 0) {
    out.average_active_tiles = static_cast<double>(out.work_cycles) / static_cast<double>(out.phase_cycles);
  }
  out.first_offset = accumulator.first_offset;
  out.last_offset = accumulator.last_offset;
  return out;
}

std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& a, const GroupSummary& b) {
  std::strong_ordering first = std::strong_ordering::equal;
  switch (sort_by) {
    case SortBy::PhaseCycles: first = b.phase_cycles <=> a.phase_cycles; break;
    case SortBy::WorkCycles: first = b.work_cycles <=> a.work_cycles; break;
    case SortBy::MaximumCycles: first = b.maximum_cycles <=> a.maximum_cycles; break;
    case SortBy::Samples: first = b.sample_count <=> a.sample_count; break;
    case SortBy::Name: first = a.name <=> b.name; break;
  }
  if (first != 0) return first;
  if (const auto by_offset = a.first_offset <=> b.first_offset; by_offset != 0) return by_offset;
  return a.name <=> b.name;
}

SampleRecord sample_record(const Candidate& candidate, bool with_metadata) {
  const ProfileStep& step = *candidate.step;
  SampleRecord out;
  out.physical_tile = candidate.tile;
  out.offset = candidate.offset;
  out.duration = candidate.duration;
  out.phase = step.phase;
  out.epoch = step.epoch;
  out.kind = std::string(kind_name(step.kind));
  out.operation = step.operation.str();
  out.kernel = step.kernel.str();
  if (with_metadata) {
    out.metadata.reserve(step.metadata.size());
    for (const package::ProfileMetadata& entry : step.metadata) {
      out.metadata.push_back({entry.name.str(), entry.value.str()});
    }
  }
  return out;
}

QueryReport query(const ProfileReport& report, const Query& query) {
  QueryReport out;
  out.clock_hz = report.clock_hz;
  out.tile_count = report.tiles.size();
  out.at_offset = query.at_offset;

  const std::uint32_t origin = cycle_origin(report);
  const std::uint64_t entry_span = query.shared_clock ? 0 : initial_sample_entry_span(report, origin);

  // Once per step: whether it passes the step's filters, and the number of
  // its (phase, epoch).
  const bool filtered = query.kind || query.kernel || query.operation_contains || !query.tiles.empty() ||
                        !query.phases.empty() || query.at_offset || !query.metadata.empty();
  std::vector<char> step_passes(report.steps.size(), 1);
  DenseIndex<2> phase_numbers;
  std::vector<std::uint32_t> phase_of(report.steps.size());
  for (std::size_t s = 0; s < report.steps.size(); ++s) {
    const ProfileStep& step = report.steps[s];
    if (filtered) step_passes[s] = step_matches(query, step);
    phase_of[s] = phase_numbers.insert({step.phase, step.epoch}).first;
  }
  // The group of each step (or of each tile), found when a sample first
  // needs it.
  const bool by_tile = query.group_by == GroupBy::Tile;
  std::vector<std::uint32_t> group_of_step(by_tile ? 0 : report.steps.size(), kNoNumber);
  std::vector<char> step_counted(by_tile ? 0 : report.steps.size(), 0);

  GroupTable table;
  DenseIndex<2> group_phases;  // (group, phase number)
  std::vector<RankedCandidate> candidates;
  std::vector<Interval> scratch;
  for (const package::TileProfile& tile_profile : report.tiles) {
    const std::uint32_t tile = tile_profile.physical_tile;
    const bool tile_passes = query.tiles.empty() || query.tiles.contains(tile);
    std::uint32_t tile_group = kNoNumber;
    out.sample_count += tile_profile.samples.size();
    for (const CycleSample& sample : tile_profile.samples) {
      const NormalisedSample at = normalise(sample, origin, entry_span);
      out.profile_span_cycles = std::max(out.profile_span_cycles, at.end);
      const std::uint32_t d = at.length;
      if (d == 0) continue;
      if (filtered && !(tile_passes && step_passes[sample.step] && offset_matches(query, at.start, d))) continue;
      ++out.matched_sample_count;

      const ProfileStep& step = report.step(sample);
      std::uint32_t& index = by_tile ? tile_group : group_of_step[sample.step];
      if (index == kNoNumber) index = table.find_or_add(query, tile, step, at.start);
      Group& group = table.groups()[index];
      Accumulator& state = group.accumulator;
      state.durations.push_back(d);
      // Samples come tile by tile, so remembering the last tile added keeps
      // the list to about one entry per tile.
      if (state.tiles.empty() || state.tiles.back() != tile) state.tiles.push_back(tile);
      // A step's group and phase are the step's own, so without grouping by
      // tile each step adds its (group, phase) pair once.
      const std::uint32_t phase = phase_of[sample.step];
      if (by_tile ? group.last_phase != phase : !step_counted[sample.step]) {
        group.last_phase = phase;
        if (!by_tile) step_counted[sample.step] = 1;
        if (group_phases.insert({index, phase}).second) state.phases.emplace_back(step.phase, step.epoch);
      }
      const std::uint64_t end = at.start + d;
      group.add_interval(at.start, end, scratch);
      state.work_cycles += d;
      state.first_offset = std::min(state.first_offset, at.start);
      state.last_offset = std::max(state.last_offset, end);

      // Only the best sample_limit candidates are ever needed: a heap keeps
      // them, with the one listed last on top.
      if (query.sample_limit > 0) {
        const RankedCandidate candidate{{tile, at.start, d, &step}, out.matched_sample_count};
        if (candidates.size() < query.sample_limit) {
          candidates.push_back(candidate);
          std::push_heap(candidates.begin(), candidates.end(), listed_before);
        } else if (listed_before(candidate, candidates.front())) {
          std::pop_heap(candidates.begin(), candidates.end(), listed_before);
          candidates.back() = candidate;
          std::push_heap(candidates.begin(), candidates.end(), listed_before);
        }
      }
    }
  }
  out.profile_span_ms = cycles_to_ms(out.profile_span_cycles, report.clock_hz);

  out.groups.reserve(table.groups().size());
  for (Group& group : table.groups()) {
    out.groups.push_back(group_summary(std::move(group.name), std::move(group.accumulator), report.clock_hz));
  }
  std::stable_sort(out.groups.begin(), out.groups.end(), [&](const GroupSummary& a, const GroupSummary& b) {
    return compare_groups(query.sort_by, a, b) < 0;
  });
  if (query.limit && *query.limit < out.groups.size()) {
    out.groups.erase(out.groups.begin() + static_cast<std::ptrdiff_t>(*query.limit), out.groups.end());
  }

  std::sort_heap(candidates.begin(), candidates.end(), listed_before);
  out.samples.reserve(candidates.size());
  for (const RankedCandidate& candidate : candidates) {
    out.samples.push_back(sample_record(candidate.candidate, query.sample_metadata));
  }
  return out;
}

nlohmann::ordered_json query_report_json(const QueryReport& report) {
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const GroupSummary& group : report.groups) {
    groups.push_back({
        {"name", group.name},
        {"dimensions", dimensions_json(group.dimensions)},
        {"sampleCount", group.sample_count},
        {"tileCount", group.tile_count},
        {"phaseCount", group.phase_count},
        {"phaseCycles", group.phase_cycles},
        {"phaseMs", group.phase_ms},
        {"workCycles", group.work_cycles},
        {"averageActiveTiles", group.average_active_tiles},
        {"meanCycles", group.mean_cycles},
        {"p50Cycles", group.p50_cycles},
        {"p95Cycles", group.p95_cycles},
        {"maximumCycles", group.maximum_cycles},
        {"firstOffset", group.first_offset},
        {"lastOffset", group.last_offset},
    });
  }
  nlohmann::ordered_json samples = nlohmann::ordered_json::array();
  for (const SampleRecord& sample : report.samples) {
    // Built in place: a sample may carry many entries, and an initialiser
    // list would copy each of them twice over.
    nlohmann::ordered_json metadata = nlohmann::ordered_json::array();
    auto& entries = metadata.get_ref<nlohmann::ordered_json::array_t&>();
    entries.reserve(sample.metadata.size());
    for (const MetadataEntry& entry : sample.metadata) {
      nlohmann::ordered_json& item = entries.emplace_back(nlohmann::ordered_json::value_t::object);
      item["name"] = entry.name;
      item["value"] = entry.value;
    }
    samples.push_back({
        {"physicalTile", sample.physical_tile},
        {"offset", sample.offset},
        {"duration", sample.duration},
        {"phase", sample.phase},
        {"epoch", sample.epoch},
        {"kind", sample.kind},
        {"operation", sample.operation},
        {"kernel", sample.kernel},
        {"metadata", std::move(metadata)},
    });
  }
  return {
      {"clockHz", report.clock_hz},
      {"tileCount", report.tile_count},
      {"sampleCount", report.sample_count},
      {"matchedSampleCount", report.matched_sample_count},
      {"profileSpanCycles", report.profile_span_cycles},
      {"profileSpanMs", report.profile_span_ms},
      {"atOffset", report.at_offset ? nlohmann::ordered_json(*report.at_offset) : nlohmann::ordered_json(nullptr)},
      {"groups", std::move(groups)},
      {"samples", std::move(samples)},
  };
}

}  // namespace zuv::profile
