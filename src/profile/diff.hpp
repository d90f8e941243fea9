// Comparing two profiles group by group: the groups of one query (the same
// filters, grouping and group names as profile queries) in a base and a new
// profile, side by side, with what changed.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/profile_report.hpp"
#include "profile/query.hpp"

namespace zuv::profile {

// What the group's amounts are counted in. Profiles of one clock compare
// cycles; profiles of different clocks compare time, each profile's cycles
// turned into nanoseconds by its own clock.
enum class DiffUnit { Cycles, Nanoseconds };

// A group in both profiles is Changed when any of its amounts differ.
enum class DiffStatus { Added, Removed, Changed, Unchanged };

std::string_view to_string(DiffUnit value);
std::string_view to_string(DiffStatus value);

// The amounts a group is compared on, in display order.
enum class DiffAmount { Samples, Work, Timeline, P95, Maximum };
inline constexpr DiffAmount kDiffAmounts[] = {DiffAmount::Samples, DiffAmount::Work, DiffAmount::Timeline,
                                              DiffAmount::P95, DiffAmount::Maximum};

// One profile of the comparison, as its query saw it.
struct DiffSide {
  std::uint64_t clock_hz = 0;
  std::size_t tile_count = 0;
  std::size_t sample_count = 0;
  std::size_t matched_sample_count = 0;
  std::uint64_t profile_span_cycles = 0;

  friend bool operator==(const DiffSide&, const DiffSide&) = default;
};

struct GroupDiff {
  std::string name;
  Dimensions dimensions;  // the base profile's, or the new one's for an added group
  DiffStatus status = DiffStatus::Unchanged;
  GroupSummary base;  // all zero for an added group
  GroupSummary next;  // all zero for a removed group

  friend bool operator==(const GroupDiff&, const GroupDiff&) = default;
};

struct DiffReport {
  DiffUnit unit = DiffUnit::Cycles;
  DiffSide base;
  DiffSide next;
  // Of every group in either profile, before the limit.
  std::size_t group_count = 0;
  std::size_t added_count = 0;
  std::size_t removed_count = 0;
  std::size_t changed_count = 0;
  std::size_t unchanged_count = 0;
  std::vector<GroupDiff> groups;  // sorted, then limited

  friend bool operator==(const DiffReport&, const DiffReport&) = default;
};

// One amount of a group in both profiles, in the report's unit. Counts of
// samples, and cycles, stay exact integers; nanoseconds are floating point.
struct AmountChange {
  bool exact = true;
  std::uint64_t base_count = 0, next_count = 0;
  // The change as a sign and a magnitude, so that no pair of counts can
  // overflow it.
  bool decrease = false;
  std::uint64_t change_count = 0;
  double base_value = 0.0, next_value = 0.0, change_value = 0.0;  // when not exact
  // (new − base) ÷ base; 0 when both are 0, none when only the base is 0.
  std::optional<double> relative;
};

AmountChange amount_change(const DiffReport& report, const GroupDiff& group, DiffAmount amount);
// The two profiles' spans (profile_span_cycles), in the report's unit.
AmountChange span_change(const DiffReport& report);

// The samples of each profile on the query's axis, grouped as the query
// groups them; `query.limit` limits the groups of the comparison, and
// `query.sort_by` orders them by the absolute change of that amount, largest
// first (work cycles, timeline cycles, maximum, samples; name goes by name
// alone), then by name. Samples are not listed. Each profile is needed only
// for its own call, so the caller may let the first go before reading the
// second.
QueryReport diff_query(const package::ProfileReport& report, const Query& query);
DiffReport compare_queries(QueryReport base, QueryReport next, SortBy sort_by, std::optional<std::size_t> limit);

// Both in one, for profiles already in memory.
DiffReport diff_profiles(const package::ProfileReport& base, const package::ProfileReport& next, const Query& query);

// The comparison order of two groups of one report.
std::strong_ordering compare_group_diffs(const DiffReport& report, SortBy sort_by, const GroupDiff& a,
                                         const GroupDiff& b);

// The JSON form; see README.
nlohmann::ordered_json diff_report_json(const DiffReport& report, GroupBy group_by, SortBy sort_by);

}  // namespace zuv::profile
