// The shared time-axis helpers. Two pieces are not trivial, since callers
// hand them a value per sample of a large profile: union_length puts the
// intervals in start order by a radix sort (linear, whatever the values)
// rather than by comparisons, and order_statistics counts rather than
// sorts.
#include "profile/timing.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <span>

namespace zuv::profile {
namespace {

using package::CycleSample;
using package::ProfileReport;
using package::ProfileStepKind;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// Below this a comparison sort is quicker than the radix passes.
constexpr std::size_t kRadixThreshold = 256;

// Puts the intervals in ascending start order; the order among equal starts
// is left as it comes, since the union does not depend on it. One counting
// pass finds, for each byte of the start, whether it varies at all; the
// common case (starts below 2^32) needs at most four passes.
void sort_by_start(std::vector<Interval>& intervals) {
  if (intervals.size() < kRadixThreshold) {
    std::sort(intervals.begin(), intervals.end(),
              [](const Interval& a, const Interval& b) { return a.first < b.first; });
    return;
  }
  constexpr int kDigits = 8;
  std::array<std::array<std::size_t, 256>, kDigits> counts{};
  for (const Interval& interval : intervals) {
    for (int digit = 0; digit < kDigits; ++digit) ++counts[digit][(interval.first >> (8 * digit)) & 0xFF];
  }
  std::vector<Interval> scratch(intervals.size());
  for (int digit = 0; digit < kDigits; ++digit) {
    auto& count = counts[digit];
    if (std::find(count.begin(), count.end(), intervals.size()) != count.end()) continue;  // one value only
    std::size_t position = 0;
    for (std::size_t& c : count) position += std::exchange(c, position);
    for (const Interval& interval : intervals) scratch[count[(interval.first >> (8 * digit)) & 0xFF]++] = interval;
    intervals.swap(scratch);
  }
}

// The values that would stand at the given indices (ascending) if `values`
// were sorted. Large lists are counted rather than partitioned: values below
// 2^16 in one pass of counting, larger ones in two, first by their top 16
// significant bits, which gives the bucket of each index, then by the bits
// below in those buckets, which gives the value: two sequential passes
// instead of the several a selection by partitioning makes. Small lists are
// partitioned.
void select_ranks(std::vector<std::uint32_t>& values, std::uint32_t largest, std::span<const std::size_t, 2> ranks,
                  std::span<std::uint32_t, 2> out) {
  constexpr std::size_t kCountingThreshold = std::size_t{1} << 16;
  if (values.size() < kCountingThreshold) {
    const auto second = values.begin() + static_cast<std::ptrdiff_t>(ranks[1]);
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(ranks[0]);
    std::nth_element(values.begin(), second, values.end());
    std::nth_element(values.begin(), first, second);
    out[0] = *first;
    out[1] = *second;
    return;
  }
  // The digit holding the rank, and the rank left within that digit.
  const auto find = [](const std::vector<std::uint32_t>& counts, std::size_t rank) {
    std::size_t digit = 0;
    while (rank >= counts[digit]) rank -= counts[digit++];
    return std::pair<std::uint32_t, std::size_t>(static_cast<std::uint32_t>(digit), rank);
  };
  const int shift = std::max(static_cast<int>(std::bit_width(largest)) - 16, 0);
  std::vector<std::uint32_t> high(std::size_t{1} << 16, 0);
  for (const std::uint32_t value : values) ++high[value >> shift];
  const std::array<std::pair<std::uint32_t, std::size_t>, 2> at{find(high, ranks[0]), find(high, ranks[1])};
  if (shift == 0) {
    out[0] = at[0].first;
    out[1] = at[1].first;
    return;
  }
  const std::uint32_t mask = (std::uint32_t{1} << shift) - 1;
  std::array<std::vector<std::uint32_t>, 2> low{std::vector<std::uint32_t>(mask + std::size_t{1}, 0),
                                                std::vector<std::uint32_t>(mask + std::size_t{1}, 0)};
  for (const std::uint32_t value : values) {
    if (value >> shift == at[0].first) ++low[0][value & mask];
    if (value >> shift == at[1].first) ++low[1][value & mask];
  }
  for (std::size_t i = 0; i < 2; ++i) out[i] = at[i].first << shift | find(low[i], at[i].second).first;
}

}  // namespace

std::uint32_t cycle_origin(const ProfileReport& report) {
  const package::TileProfile* first = nullptr;
  std::int32_t earliest = 0;
  for (const package::TileProfile& tile : report.tiles) {
    if (tile.samples.empty()) continue;
    if (first == nullptr) first = &tile;
    const std::uint32_t difference = tile.samples.front().start_cycle - first->samples.front().start_cycle;
    earliest = std::min(earliest, static_cast<std::int32_t>(difference));
  }
  if (first == nullptr) return 0;
  return first->samples.front().start_cycle + static_cast<std::uint32_t>(earliest);
}

std::uint64_t initial_sample_entry_span(const ProfileReport& report, std::uint32_t origin) {
  std::uint64_t span = 0;
  for (const package::TileProfile& tile : report.tiles) {
    if (tile.samples.empty()) continue;
    span = std::max<std::uint64_t>(span, static_cast<std::uint32_t>(tile.samples.front().start_cycle - origin));
  }
  return span;
}

ProfileStepKind kind_of(const ProfileReport& report, const CycleSample& sample) {
  return report.step(sample).kind;
}

std::string_view kind_name(ProfileStepKind kind) {
  switch (kind) {
    case ProfileStepKind::Exchange: return "exchange";
    case ProfileStepKind::Compute: return "compute";
    case ProfileStepKind::Synchronization: return "synchronization";
    case ProfileStepKind::Idle: return "idle";
  }
  return "unknown";  // not a value of the enumeration; readers refuse such steps
}

std::string_view kind_name(const ProfileReport& report, const CycleSample& sample) {
  return kind_name(kind_of(report, sample));
}

std::uint32_t percentile(const std::vector<std::uint32_t>& sorted_values, unsigned p) {
  if (sorted_values.empty()) return 0;
  const std::uint64_t index = std::uint64_t{std::min(p, 100u)} * (sorted_values.size() - 1) / 100;
  return sorted_values[index];
}

OrderStatistics order_statistics(std::vector<std::uint32_t>& values) {
  const auto [smallest, largest] = std::minmax_element(values.begin(), values.end());
  OrderStatistics out;
  out.minimum = *smallest;
  out.maximum = *largest;
  const std::size_t last = values.size() - 1;
  const std::array<std::size_t, 2> ranks{50 * last / 100, 95 * last / 100};
  std::array<std::uint32_t, 2> picked{};
  select_ranks(values, out.maximum, ranks, picked);
  out.p50 = picked[0];
  out.p95 = picked[1];
  return out;
}

double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz) {
  if (clock_hz == 0) return 0.0;
  return static_cast<double>(cycles) * 1000.0 / static_cast<double>(clock_hz);
}

std::uint64_t union_length(std::vector<Interval> intervals) {
  if (intervals.empty()) return 0;
  sort_by_start(intervals);
  std::uint64_t total = 0;
  Interval current = intervals.front();
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    const Interval& next = intervals[i];
    if (next.first <= current.second) {
      current.second = std::max(current.second, next.second);
    } else {
      total += saturating_sub(current.second, current.first);
      current = next;
    }
  }
  return total + saturating_sub(current.second, current.first);
}

}  // namespace zuv::profile
