// Profile queries: which samples match a filter, how they group, and their
// timing statistics on the normalised axis (see timing.hpp).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "package/profile_report.hpp"
#include "profile/timing.hpp"

namespace zuv::profile {

enum class GroupBy { Kind, Kernel, Operation, Phase, Tile, Metadata };
enum class SortBy { PhaseCycles, WorkCycles, MaximumCycles, Samples, Name };

std::string_view to_string(GroupBy value);
std::string_view to_string(SortBy value);

// Exact, case-sensitive readings of the text forms; ParseError otherwise.
GroupBy parse_group_by(std::string_view text);
SortBy parse_sort_by(std::string_view text);

using Dimensions = std::map<std::string, std::string>;  // ascending byte order

// A step passes when one of its metadata entries has this name and, when a
// value is given, this value.
struct MetadataFilter {
  std::string name;
  std::optional<std::string> value;
};

// The question. Empty sets and absent options filter nothing.
struct Query {
  GroupBy group_by = GroupBy::Kernel;
  SortBy sort_by = SortBy::PhaseCycles;
  std::optional<package::ProfileStepKind> kind;
  std::optional<std::string> kernel;              // equal to the step's kernel
  std::optional<std::string> operation_contains;  // a substring of the step's operation
  std::set<std::uint32_t> tiles;                  // physical tiles
  std::set<std::uint32_t> phases;                 // any epoch
  std::vector<MetadataFilter> metadata;           // all must pass
  std::optional<std::string> metadata_key;        // for GroupBy::Metadata; absent reads as ""
  std::optional<std::uint64_t> at_offset;         // samples active at this normalised cycle
  bool shared_clock = false;                      // keep the entry span on the axis
  std::optional<std::size_t> limit;               // groups kept
  std::size_t sample_limit = 0;                   // samples listed
  bool sample_metadata = true;                    // listed samples carry their metadata (text output prints none)
};

// A matching sample kept for the listing; it points at its step in the
// profile and never outlives the query call.
struct Candidate {
  std::uint32_t tile = 0;
  std::uint64_t offset = 0;
  std::uint32_t duration = 0;
  const package::ProfileStep* step = nullptr;
};

// One group's running state. While accumulating, `tiles` and `phases` may
// hold repeats in any order and `intervals` may already be merged where they
// overlap: the summary counts distinct values and the union of the intervals.
struct Accumulator {
  Dimensions dimensions;
  std::vector<std::uint32_t> durations;
  std::vector<std::uint32_t> tiles;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> phases;  // (phase, epoch)
  std::vector<Interval> intervals;
  std::uint64_t work_cycles = 0;
  std::uint64_t first_offset = 0;
  std::uint64_t last_offset = 0;
};

struct GroupSummary {
  std::string name;
  Dimensions dimensions;
  std::size_t sample_count = 0;
  std::size_t tile_count = 0;
  std::size_t phase_count = 0;     // distinct (phase, epoch) pairs
  std::uint64_t phase_cycles = 0;  // cycles during which some sample was active
  double phase_ms = 0.0;
  std::uint64_t work_cycles = 0;  // sum of the clipped durations
  double average_active_tiles = 0.0;
  double mean_cycles = 0.0;
  std::uint32_t p50_cycles = 0;
  std::uint32_t p95_cycles = 0;
  std::uint32_t maximum_cycles = 0;
  std::uint64_t first_offset = 0;
  std::uint64_t last_offset = 0;

  friend bool operator==(const GroupSummary&, const GroupSummary&) = default;
};

struct MetadataEntry {
  std::string name;
  std::string value;

  friend bool operator==(const MetadataEntry&, const MetadataEntry&) = default;
};

struct SampleRecord {
  std::uint32_t physical_tile = 0;
  std::uint64_t offset = 0;
  std::uint32_t duration = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string kind;
  std::string operation;
  std::string kernel;
  std::vector<MetadataEntry> metadata;

  friend bool operator==(const SampleRecord&, const SampleRecord&) = default;
};

// The answer; owns all its values.
struct QueryReport {
  std::uint64_t clock_hz = 0;
  std::size_t tile_count = 0;
  std::size_t sample_count = 0;
  std::size_t matched_sample_count = 0;
  std::uint64_t profile_span_cycles = 0;
  double profile_span_ms = 0.0;
  std::optional<std::uint64_t> at_offset;
  std::vector<GroupSummary> groups;
  std::vector<SampleRecord> samples;

  friend bool operator==(const QueryReport&, const QueryReport&) = default;
};

// Runs the query over the profile: what depends on a step once per step,
// then one pass over the samples. Never fails.
QueryReport query(const package::ProfileReport& report, const Query& query);

// Whether a sample of this step on this tile, with this normalised offset
// and clipped length, passes every filter of the query.
bool matches_query(const Query& query, std::uint32_t tile, const package::ProfileStep& step, std::uint64_t offset,
                   std::uint32_t duration);

// The name of the group of a sample of this step on this tile, and the
// dimensions a new group gets.
std::pair<std::string, Dimensions> group_key(const Query& query, std::uint32_t tile, const package::ProfileStep& step);

// The summary of a group from its accumulated state; clock_hz converts
// cycles to milliseconds.
GroupSummary group_summary(std::string name, Accumulator accumulator, std::uint64_t clock_hz);

// The report order: the sort key, then first offset ascending, then name.
std::strong_ordering compare_groups(SortBy sort_by, const GroupSummary& a, const GroupSummary& b);

// The listed sample; its metadata stays empty unless asked for.
SampleRecord sample_record(const Candidate& candidate, bool with_metadata = true);

// The JSON form; numbers that are f64 in the report are written as floats
// (0.0, not 0), an absent at_offset as null.
nlohmann::ordered_json query_report_json(const QueryReport& report);

}  // namespace zuv::profile
