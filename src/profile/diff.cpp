// Profile comparison. Each profile is queried on its own, by the query
// engine itself, so the groups, their names and every statistic are the ones
// profile queries show; this file only pairs the groups by name and puts the
// pairs in order. Pairing sorts both lists by name and walks them together:
// O(g log g) in the number of groups, which no choice of names can make
// worse. Output formatting is left to the caller, except for the JSON form.
#include "profile/diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "profile/profile_error.hpp"

namespace zuv::profile {
namespace {

std::uint64_t raw_amount(const GroupSummary& group, DiffAmount amount) {
  switch (amount) {
    case DiffAmount::Samples: return group.sample_count;
    case DiffAmount::Work: return group.work_cycles;
    case DiffAmount::Timeline: return group.phase_cycles;
    case DiffAmount::P95: return group.p95_cycles;
    case DiffAmount::Maximum: return group.maximum_cycles;
  }
  // Reached only by a value outside the enumerators, as every named amount returns above.
  return 0;
}

// The clock must not be 0. compare_queries keeps to that by choosing nanoseconds only when both
// clocks are known. 20 cycles at 1000 Hz give 2e7.
double nanoseconds(std::uint64_t cycles, std::uint64_t clock_hz) {
  return static_cast<double>(cycles) * 1e9 / static_cast<double>(clock_hz);
}

// Two counts compared in the report's unit; a count of samples is one in
// any unit.
AmountChange change_of(const DiffReport& report, std::uint64_t base, std::uint64_t next, bool samples) {
  AmountChange out;
  out.base_count = base;
  out.next_count = next;
  // Readers must look at this flag first: the exact branch leaves the three double values at 0,
  // and the other one leaves change_count at 0 whatever the change is.
  out.exact = report.unit == DiffUnit::Cycles || samples;
  if (out.exact) {
    // The counts are unsigned, so the smaller is taken from the larger and the sign kept apart: 10
    // to 0 is a decrease of 10, with relative -1.
    out.decrease = next < base;
    out.change_count = out.decrease ? base - next : next - base;
    // From 20 to 30 the relative change is 10 / 20 = 0.5. From 0 to 7 neither branch applies and
    // it stays empty, as there is no base to divide by.
    if (base > 0) {
      const double magnitude = static_cast<double>(out.change_count) / static_cast<double>(base);
      out.relative = out.decrease ? -magnitude : magnitude;
    } else if (next == 0) {
      out.relative = 0.0;
    }
    return out;
  }
  out.base_value = nanoseconds(base, report.base.clock_hz);
  out.next_value = nanoseconds(next, report.next.clock_hz);
  out.change_value = out.next_value - out.base_value;
  out.decrease = out.change_value < 0.0;
  if (out.base_value > 0.0) {
    out.relative = out.change_value / out.base_value;
  } else if (out.next_value == 0.0) {
    out.relative = 0.0;
  }
  return out;
}

DiffSide side_of(const QueryReport& report) {
  // Filled by position, so this must follow the member order of DiffSide. The three counts in the
  // middle share a type, and swapping two of them would still compile.
  return {report.clock_hz, report.tile_count, report.sample_count, report.matched_sample_count,
          report.profile_span_cycles};
}

// The amount the groups are ordered by, for a sort key other than the name.
DiffAmount sort_amount(SortBy sort_by) {
  switch (sort_by) {
    case SortBy::PhaseCycles: return DiffAmount::Timeline;
    case SortBy::MaximumCycles: return DiffAmount::Maximum;
    case SortBy::Samples: return DiffAmount::Samples;
    case SortBy::WorkCycles:
    // compare_group_diffs handles Name before it asks for an amount, so this label just completes
    // the switch.
    case SortBy::Name: break;
  }
  return DiffAmount::Work;
}

// Works in the report's unit, so the unit and both clocks must be set before the call. On time, 10
// cycles at 1000 Hz and 20 at 2000 Hz are both 1e7 ns and count as no change.
bool unchanged(const DiffReport& report, const GroupDiff& group) {
  return std::all_of(std::begin(kDiffAmounts), std::end(kDiffAmounts), [&](DiffAmount amount) {
    const AmountChange change = amount_change(report, group, amount);
    return change.exact ? change.change_count == 0 : change.change_value == 0.0;
  });
}

// The amount in the profile's own unit, as JSON: an integer when exact.
nlohmann::ordered_json amount_json(const AmountChange& change) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (change.exact) {
    out["base"] = change.base_count;
    out["new"] = change.next_count;
    // An increase is stored unsigned, so even 2^64 - 1 stays an integer.
    if (!change.decrease) {
      out["change"] = change.change_count;
    } else if (change.change_count <= std::uint64_t{1} << 63) {
      // −2^63 is the one negative number whose magnitude is 2^63.
      out["change"] = static_cast<std::int64_t>(0 - change.change_count);
    } else {
      // A decrease of more than 2^63 does not fit a signed 64-bit integer, so it becomes a double
      // and may be rounded.
      out["change"] = -static_cast<double>(change.change_count);
    }
  } else {
    out["base"] = change.base_value;
    out["new"] = change.next_value;
    out["change"] = change.change_value;
  }
  // The key is present either way; null marks a group that grew from a base of 0.
  out["relativeChange"] = change.relative ? nlohmann::ordered_json(*change.relative) : nlohmann::ordered_json(nullptr);
  return out;
}

// Runs parallel to kDiffAmounts: diff_report_json reads both with one index and takes its bound
// from kDiffAmounts, so a new amount needs a key here at the same position.
constexpr std::string_view kAmountKeys[] = {"samples", "work", "timeline", "p95", "maximum"};

}  // namespace

std::string_view to_string(DiffUnit value) {
  return value == DiffUnit::Cycles ? "cycles" : "ns";
}

std::string_view to_string(DiffStatus value) {
  switch (value) {
    case DiffStatus::Added: return "added";
    case DiffStatus::Removed: return "removed";
    case DiffStatus::Changed: return "changed";
    case DiffStatus::Unchanged: return "unchanged";
  }
  return {};
}

// Computed afresh from the stored counts at each call. Samples are flagged because they stay a
// plain count even when the report is in nanoseconds.
AmountChange amount_change(const DiffReport& report, const GroupDiff& group, DiffAmount amount) {
  return change_of(report, raw_amount(group.base, amount), raw_amount(group.next, amount),
                   amount == DiffAmount::Samples);
}

AmountChange span_change(const DiffReport& report) {
  return change_of(report, report.base.profile_span_cycles, report.next.profile_span_cycles, false);
}

std::strong_ordering compare_group_diffs(const DiffReport& report, SortBy sort_by, const GroupDiff& a,
                                         const GroupDiff& b) {
  if (sort_by != SortBy::Name) {
    const DiffAmount amount = sort_amount(sort_by);
    const AmountChange x = amount_change(report, a, amount);
    const AmountChange y = amount_change(report, b, amount);
    if (x.exact) {
      // The operands are swapped to put the larger change first. The direction is ignored: 20 to
      // 30 and 10 to 0 are both a change of 10, and the name decides.
      if (const auto larger = y.change_count <=> x.change_count; larger != 0) return larger;
    } else {
      // Finite, as both clocks are known.
      const double dx = std::fabs(x.change_value), dy = std::fabs(y.change_value);
      // Spelled out because <=> on doubles yields a partial ordering, which does not convert to
      // the strong one returned here.
      if (dx != dy) return dx > dy ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  return a.name <=> b.name;
}

QueryReport diff_query(const package::ProfileReport& report, const Query& query) {
  Query whole = query;
  // A limit applied to each profile on its own could cut a group from one side only, and the
  // pairing would then report it as added or removed. The limit belongs to compare_queries.
  whole.limit.reset();
  whole.sample_limit = 0;
  return profile::query(report, whole);
}

DiffReport compare_queries(QueryReport base, QueryReport next, SortBy sort_by, std::optional<std::size_t> limit) {
  DiffReport out;
  out.base = side_of(base);
  out.next = side_of(next);
  if (base.clock_hz != next.clock_hz) {
    // The clocks differ here, so at most one of them is 0 and the message can name that side. Two
    // profiles without a clock count as equal and compare cycles.
    if (base.clock_hz == 0 || next.clock_hz == 0) {
      throw ProfileError(fmt::format(
          "the profiles have different clocks ({} Hz and {} Hz) and the {} profile has none, so they cannot be "
          "compared on time",
          base.clock_hz, next.clock_hz, base.clock_hz == 0 ? "base" : "new"));
    }
    // Has to be set before the statuses and the sort below, as both go through amount_change,
    // which reads the unit and the clocks from out.
    out.unit = DiffUnit::Nanoseconds;
  }

  const auto by_name = [](const GroupSummary& a, const GroupSummary& b) { return a.name < b.name; };
  std::sort(base.groups.begin(), base.groups.end(), by_name);
  std::sort(next.groups.begin(), next.groups.end(), by_name);
  out.groups.reserve(std::max(base.groups.size(), next.groups.size()));
  auto b = base.groups.begin(), n = next.groups.begin();
  while (b != base.groups.end() || n != next.groups.end()) {
    GroupDiff pair;
    // The end checks come first so that neither iterator is read past its list. With a, b, c
    // against a, b, d, the first two names pair up, then c < d makes c removed, and d is left as
    // added.
    if (n == next.groups.end() || (b != base.groups.end() && b->name < n->name)) {
      pair.status = DiffStatus::Removed;
      pair.base = std::move(*b++);
    } else if (b == base.groups.end() || n->name < b->name) {
      pair.status = DiffStatus::Added;
      pair.next = std::move(*n++);
    } else {
      // The names are equal. The status keeps its default of Unchanged until the amounts are
      // compared in the loop below.
      pair.base = std::move(*b++);
      pair.next = std::move(*n++);
    }
    // Refers into pair, so the name and dimensions must be copied before pair is moved into the
    // list.
    const GroupSummary& present = pair.status == DiffStatus::Added ? pair.next : pair.base;
    pair.name = present.name;
    pair.dimensions = present.dimensions;
    out.groups.push_back(std::move(pair));
  }
  for (GroupDiff& group : out.groups) {
    // Only groups found in both profiles can still change status here. The counting follows at
    // once, before the limit removes groups.
    if (group.status == DiffStatus::Unchanged && !unchanged(out, group)) group.status = DiffStatus::Changed;
    switch (group.status) {
      case DiffStatus::Added: ++out.added_count; break;
      case DiffStatus::Removed: ++out.removed_count; break;
      case DiffStatus::Changed: ++out.changed_count; break;
      case DiffStatus::Unchanged: ++out.unchanged_count; break;
    }
  }
  out.group_count = out.groups.size();

  // The comparison is handed out while its groups are being moved about, which works because it
  // reads just the unit and the clocks from it, never out.groups.
  std::sort(out.groups.begin(), out.groups.end(),
            [&](const GroupDiff& x, const GroupDiff& y) { return compare_group_diffs(out, sort_by, x, y) < 0; });
  // A limit of 0 leaves no groups; none, or one at least as large as the list, keeps them all.
  if (limit && *limit < out.groups.size()) {
    out.groups.erase(out.groups.begin() + static_cast<std::ptrdiff_t>(*limit), out.groups.end());
  }
  return out;
}

DiffReport diff_profiles(const package::ProfileReport& base, const package::ProfileReport& next, const Query& query) {
  return compare_queries(diff_query(base, query), diff_query(next, query), query.sort_by, query.limit);
}

// group_by and sort_by are written out as labels; the groups are neither regrouped nor sorted
// again and must already be in the order wanted.
nlohmann::ordered_json diff_report_json(const DiffReport& report, GroupBy group_by, SortBy sort_by) {
  const AmountChange span = span_change(report);
  const auto side_json = [&](const DiffSide& side, bool base) {
    nlohmann::ordered_json out = {
        {"clockHz", side.clock_hz},
        {"tileCount", side.tile_count},
        {"sampleCount", side.sample_count},
        {"matchedSampleCount", side.matched_sample_count},
    };
    if (span.exact) {
      out["profileSpan"] = base ? span.base_count : span.next_count;
    } else {
      out["profileSpan"] = base ? span.base_value : span.next_value;
    }
    return out;
  };
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const GroupDiff& group : report.groups) {
    nlohmann::ordered_json dimensions = nlohmann::ordered_json::object();
    for (const auto& [name, value] : group.dimensions) dimensions[name] = value;
    nlohmann::ordered_json item = {
        {"name", group.name},
        {"dimensions", std::move(dimensions)},
        {"status", to_string(group.status)},
    };
    for (std::size_t i = 0; i < std::size(kDiffAmounts); ++i) {
      item[std::string(kAmountKeys[i])] = amount_json(amount_change(report, group, kDiffAmounts[i]));
    }
    groups.push_back(std::move(item));
  }
  // groupCount and the four status counts cover the groups before the limit, so they can exceed
  // the length of the groups array.
  return {
      {"unit", to_string(report.unit)},       {"groupBy", to_string(group_by)},
      {"sortBy", to_string(sort_by)},         {"base", side_json(report.base, true)},
      {"new", side_json(report.next, false)}, {"groupCount", report.group_count},
      {"addedCount", report.added_count},     {"removedCount", report.removed_count},
      {"changedCount", report.changed_count}, {"unchangedCount", report.unchanged_count},
      {"groups", std::move(groups)},
  };
}

}  // namespace zuv::profile
