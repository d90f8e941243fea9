// The time axis every profile analysis shares.
//
// Each tile's cycle counter is a free-running 32-bit register, started when
// the tile entered profiling. Analyses place samples on one axis measured
// from the earliest first sample of all tiles (the origin), optionally with
// the leading interval removed during which only some tiles had started (the
// entry span). Counter differences wrap; offsets and lengths saturate.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "package/profile_report.hpp"

namespace zuv::profile {

// The earliest first-sample start of all tiles, correct across a counter
// wrap while all tiles entered within 2^31 cycles of each other; 0 for a
// profile without samples.
std::uint32_t cycle_origin(const package::ProfileReport& report);

// How long after the origin the last tile took its first sample; 0 for a
// profile without samples.
std::uint64_t initial_sample_entry_span(const package::ProfileReport& report, std::uint32_t origin);

// end − start in wrap-around arithmetic: a counter that wrapped during the
// sample still gives its true length.
inline std::uint32_t duration(const package::CycleSample& sample) {
  return sample.end_cycle - sample.start_cycle;
}

// The kind of the sample's step in the report.
package::ProfileStepKind kind_of(const package::ProfileReport& report, const package::CycleSample& sample);

// "exchange", "compute", "synchronization" or "idle".
std::string_view kind_name(package::ProfileStepKind kind);
std::string_view kind_name(const package::ProfileReport& report, const package::CycleSample& sample);

// One sample on the normalised axis, with the entry span (0 for a shared
// clock) cut off the front: a sample wholly inside it has length 0, one that
// straddles its end keeps the part after it.
struct NormalisedSample {
  std::uint64_t offset = 0;  // start − origin, before the entry span is removed
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t length = 0;  // end − start, limited to the largest u32

  friend bool operator==(const NormalisedSample&, const NormalisedSample&) = default;
};

// Inline: the analyses call it once per sample of profiles with millions.
inline NormalisedSample normalise(const package::CycleSample& sample, std::uint32_t origin, std::uint64_t entry_span) {
  const auto saturating_sub = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  NormalisedSample out;
  out.offset = static_cast<std::uint32_t>(sample.start_cycle - origin);
  // Both terms are below 2^32, so the end cannot overflow.
  const std::uint64_t end = out.offset + duration(sample);
  out.start = saturating_sub(out.offset, entry_span);
  out.end = saturating_sub(end, entry_span);
  out.length = static_cast<std::uint32_t>(std::min<std::uint64_t>(out.end - out.start, 0xFFFFFFFF));
  return out;
}

// The value at index ⌊p × (n − 1) ÷ 100⌋ of ascending values (p above 100
// reads as 100); 0 for no values.
std::uint32_t percentile(const std::vector<std::uint32_t>& sorted_values, unsigned p);

// What percentile() and the first and last values would give if the values
// were sorted: found by selection, in linear time, leaving the values in
// some other order. Not for an empty list.
struct OrderStatistics {
  std::uint32_t minimum = 0;
  std::uint32_t p50 = 0;
  std::uint32_t p95 = 0;
  std::uint32_t maximum = 0;
};
OrderStatistics order_statistics(std::vector<std::uint32_t>& values);

// cycles × 1000 ÷ clock_hz; 0 when the clock is unknown (0).
double cycles_to_ms(std::uint64_t cycles, std::uint64_t clock_hz);

// Half-open [start, end) cycle ranges.
using Interval = std::pair<std::uint64_t, std::uint64_t>;

// How many cycles at least one of the intervals covers (touching intervals
// merge; an interval that ends before it starts covers nothing). Takes the
// list by value: pass it moved when it is no longer needed.
std::uint64_t union_length(std::vector<Interval> intervals);

}  // namespace zuv::profile
