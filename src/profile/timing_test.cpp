/*
 * Checks the time-axis helpers against results worked out by hand and, for the order statistics,
 * against a full sort. Most tests loop over a table and stream the row's name or inputs into the
 * expectation, so a failure tells which row broke. Where a helper needs a report, the builders
 * make one. The tests share no state but a constant and can run in any order.
 */
#include "profile/timing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "profile/test_profiles.hpp"

namespace zuv::profile {
namespace {

using namespace testing;
using package::ProfileReport;
using package::ProfileStepKind;

// Six cycles before the 32-bit counter wraps to 0, so a sample from here to 10 lasts 16 cycles.
constexpr std::uint32_t kNearWrap = 4294967290u;

TEST(ProfileTiming, OriginIsTheEarliestFirstSampleAndSpanTheLatest) {
  struct Case {
    const char* name;
    ProfileReport report;
    std::uint32_t origin;
    std::uint64_t entry_span;
  };
  // Only a tile's first sample counts: the one at 10 on tile 4 leaves the origin at 100. In the
  // wrap row, kNearWrap − 10 read as signed is −16, which puts the origin 16 cycles before tile
  // 0's start.
  const Case cases[] = {
      {"no tiles", profile({}), 0, 0},
      {"no samples", profile({tile(0, {}), tile(1, {})}), 0, 0},
      {"later tile enters later",
       profile({tile(0, {}), tile(4, {Step().at(100, 150), Step().at(10, 20)}), tile(5, {Step().at(160, 200)})}), 100,
       60},
      {"later tile enters earlier", profile({tile(0, {Step().at(160, 200)}), tile(1, {Step().at(100, 150)})}), 100, 60},
      {"entries across a wrap", profile({tile(0, {Step().at(10, 20)}), tile(1, {Step().at(kNearWrap, 5)})}), kNearWrap,
       16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cycle_origin(c.report), c.origin) << c.name;
    // Takes the expected origin, not the computed one, so a wrong origin does not fail this check
    // too.
    EXPECT_EQ(initial_sample_entry_span(c.report, c.origin), c.entry_span) << c.name;
  }
}

TEST(ProfileTiming, NormaliseClipsAtTheEntrySpan) {
  struct Case {
    std::uint32_t start, end, origin;
    std::uint64_t entry_span;
    // In the order offset, start, end, length. For 140..180 with origin 100 and span 60 the offset
    // is 40 and the raw end 80; taking off 60 leaves 0 to 20.
    NormalisedSample expected;
  };
  // Tiles entering at 100 and 160: origin 100, entry span 60.
  const Case cases[] = {
      {160, 200, 100, 60, {60, 0, 40, 40}},  // second tile's first sample
      {100, 150, 100, 60, {0, 0, 0, 0}},     // wholly inside the entry span
      {140, 180, 100, 60, {40, 0, 20, 20}},  // straddles its end
      {160, 200, 100, 0, {60, 60, 100, 40}},
      {100, 150, 100, 0, {0, 0, 50, 50}},
      {140, 180, 100, 0, {40, 40, 80, 40}},
      {kNearWrap, 10, kNearWrap, 0, {0, 0, 16, 16}},  // the counter wrapped during the sample
      {5, 9, kNearWrap, 0, {11, 11, 15, 4}},          // after a wrap, measured from before it
      {kNearWrap, kNearWrap - 1, 0, 0, {kNearWrap, kNearWrap, kNearWrap + 4294967295ull, 4294967295u}},
  };
  for (const Case& c : cases) {
    // normalise reads only the two cycles, so the leading 0 has no effect.
    const NormalisedSample got = normalise(package::CycleSample{0, c.start, c.end}, c.origin, c.entry_span);
    EXPECT_EQ(got, c.expected) << c.start << ".." << c.end << " span " << c.entry_span << " got " << got.offset << " "
                               << got.start << " " << got.end << " " << got.length;
  }
}

TEST(ProfileTiming, PercentileTakesTheFlooredIndex) {
  std::vector<std::uint32_t> one_to_twenty(20);
  for (std::uint32_t i = 0; i < 20; ++i) one_to_twenty[i] = i + 1;
  struct Case {
    std::vector<std::uint32_t> values;
    unsigned p;
    std::uint32_t expected;
  };
  // With two values p95 gives index 95 × 1 ÷ 100 = 0, so only p100 reaches the second. With
  // twenty, p95 gives 95 × 19 ÷ 100 = 18, the value 19.
  const Case cases[] = {
      {{}, 50, 0},
      {{10}, 50, 10},
      {{10}, 95, 10},
      {{10, 20}, 50, 10},
      {{10, 20}, 95, 10},
      {{10, 20}, 100, 20},
      {one_to_twenty, 95, 19},
      {one_to_twenty, 50, 10},
      {{10, 20, 30, 40}, 50, 20},
      {{10, 20, 30, 40}, 95, 30},
      {{10, 20, 30, 40}, 0, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentile(c.values, c.p), c.expected) << "p" << c.p << " of " << c.values.size() << " values";
  }
}

// Order statistics are selected, not sorted, and counted for long lists;
// they must be what sorting and percentile() give, whatever the values.
TEST(ProfileTiming, OrderStatisticsAreWhatSortingGives) {
  // A fixed seed, and a plain remainder below instead of a library distribution, give the same
  // values on every platform.
  std::mt19937 random(7);
  struct Case {
    const char* name;
    std::size_t count;
    std::uint32_t below;  // values drawn from [0, below)
  };
  // The rows reach each way of selecting: under 2^16 values partitioning, otherwise counting, in
  // one pass while the largest value fits 16 bits and in two beyond that.
  const Case cases[] = {
      {"one", 1, 100},
      {"short", 37, 1000},
      {"all equal", 100'000, 1},
      {"small values", 100'000, 60'000},
      {"wide values", 150'000, 0xFFFFFFFF},
      {"just past 2^16", 70'000, 70'000},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> values(c.count);
    for (std::uint32_t& value : values) value = static_cast<std::uint32_t>(random() % c.below);
    // Copied before the call, because order_statistics may reorder its argument.
    std::vector<std::uint32_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const OrderStatistics got = order_statistics(values);
    EXPECT_EQ(got.minimum, sorted.front()) << c.name;
    EXPECT_EQ(got.p50, percentile(sorted, 50)) << c.name;
    EXPECT_EQ(got.p95, percentile(sorted, 95)) << c.name;
    EXPECT_EQ(got.maximum, sorted.back()) << c.name;
  }
}

TEST(ProfileTiming, UnionLengthMergesOverlappingAndTouchingIntervals) {
  struct Case {
    const char* name;
    std::vector<Interval> intervals;
    std::uint64_t expected;
  };
  // These short lists take the comparison sort. Out of order, [0, 10), [5, 25) and [20, 30) chain
  // into one run of 30 only once sorted by start.
  const Case cases[] = {
      {"none", {}, 0},
      {"touching", {{0, 10}, {10, 20}}, 20},
      {"nested", {{0, 10}, {5, 8}}, 10},
      {"apart", {{0, 10}, {20, 30}}, 20},
      {"out of order", {{20, 30}, {0, 10}, {5, 25}}, 30},
      {"equal starts", {{5, 6}, {5, 9}, {5, 7}}, 4},
      {"inverted", {{10, 5}}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(union_length(c.intervals), c.expected) << c.name;
}

TEST(ProfileTiming, UnionLengthOfManyIntervalsBeyond32Bits) {
  // Enough intervals for the radix ordering, in descending order, each
  // twice, with starts whose high bytes vary: [B + 10i, B + 10i + 5) covers
  // 5000 cycles, and one extra interval bridges the first three gaps.
  const std::uint64_t base = (std::uint64_t{1} << 40) + 7;
  std::vector<Interval> intervals;
  // The test sits before the decrement, so the unsigned index runs from 999 down to 0 without
  // wrapping.
  for (std::uint64_t i = 1000; i-- > 0;) {
    intervals.emplace_back(base + 10 * i, base + 10 * i + 5);
    intervals.emplace_back(base + 10 * i, base + 10 * i + 5);
  }
  EXPECT_EQ(union_length(intervals), 5000u);
  // Counted from the base, [3, 22) fills 5 to 10 and 15 to 20, which adds 10 cycles.
  intervals.emplace_back(base + 3, base + 22);
  // A start at 2^56 makes the top byte vary, so the sort cannot skip that digit; it adds one
  // cycle.
  intervals.emplace_back(std::uint64_t{1} << 56, (std::uint64_t{1} << 56) + 1);
  EXPECT_EQ(union_length(intervals), 5000u + 10 + 1);
}

TEST(ProfileTiming, CyclesToMilliseconds) {
  EXPECT_EQ(cycles_to_ms(1500, 1000), 1500.0);
  EXPECT_EQ(cycles_to_ms(3000000, 1500000000), 2.0);
  // Exact equality holds because the function does the same double arithmetic.
  EXPECT_EQ(cycles_to_ms(1, 3), 1000.0 / 3.0);
  EXPECT_EQ(cycles_to_ms(123456, 0), 0.0);
}

TEST(ProfileTiming, KindNames) {
  const std::pair<ProfileStepKind, const char*> names[] = {
      {ProfileStepKind::Exchange, "exchange"},
      {ProfileStepKind::Compute, "compute"},
      {ProfileStepKind::Synchronization, "synchronization"},
      {ProfileStepKind::Idle, "idle"},
  };
  for (const auto& [kind, name] : names) {
    const package::ProfileReport report = profile({tile(0, {Step(kind).at(0, 1)})});
    EXPECT_EQ(kind_name(report, report.tiles[0].samples[0]), name);
    EXPECT_EQ(kind_of(report, report.tiles[0].samples[0]), kind);
  }
}

}  // namespace
}  // namespace zuv::profile
