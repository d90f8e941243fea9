/*
 * Runs profile queries over small hand-built profiles and compares the reports with figures worked
 * out by hand or, for busy time, with union_length over the same intervals. Whole-query tests
 * chain Step, tile and profile into a ProfileReport and pass it to query(). The filter, ordering,
 * summary and record functions are also called directly, so edge cases need no profile that
 * reaches them. Without a shared clock, offsets count from the latest tile entry, so outside the
 * entry-span test every tile with samples starts at cycle 0, which keeps offsets equal to the raw
 * times. The tests share no state and can run in any order.
 */
#include "profile/query.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "common/text.hpp"
#include "profile/test_profiles.hpp"

namespace zuv::profile {
namespace {

using namespace testing;
using package::CycleSample;
using package::ProfileReport;
using package::ProfileStepKind;

// Keeps the report's own order, so comparing the result with a list checks sorting and the limit
// together.
std::vector<std::string> names(const QueryReport& report) {
  std::vector<std::string> out;
  for (const GroupSummary& group : report.groups) out.push_back(group.name);
  return out;
}

// The round trip would still pass if both directions shared a wrong spelling, so one literal per
// enum is pinned as well.
TEST(ProfileQueryText, ReadsAndShowsEveryValueExactly) {
  for (GroupBy value :
       {GroupBy::Kind, GroupBy::Kernel, GroupBy::Operation, GroupBy::Phase, GroupBy::Tile, GroupBy::Metadata}) {
    EXPECT_EQ(parse_group_by(to_string(value)), value) << to_string(value);
  }
  for (SortBy value : {SortBy::PhaseCycles, SortBy::WorkCycles, SortBy::MaximumCycles, SortBy::Samples, SortBy::Name}) {
    EXPECT_EQ(parse_sort_by(to_string(value)), value) << to_string(value);
  }
  EXPECT_EQ(to_string(GroupBy::Metadata), "metadata");
  EXPECT_EQ(to_string(SortBy::PhaseCycles), "phase-cycles");

  // Near misses: a capital, nothing, a trailing space, and a word that belongs to the other enum.
  // Matching must be exact, with no trimming or case folding.
  for (const char* text : {"Kernel", "", "kernel ", "samples"}) {
    try {
      parse_group_by(text);
      // Reached only when the parser returns normally. Another exception type is not caught here
      // and fails the test by itself.
      ADD_FAILURE() << "read " << text;
    } catch (const ParseError& error) {
      EXPECT_STREQ(error.what(), "expected kind, kernel, operation, phase, tile, or metadata");
    }
  }
  // The underscore form guards the hyphen in phase-cycles; kernel is valid for grouping but not
  // for sorting.
  for (const char* text : {"Name", "", "phase_cycles", "kernel"}) {
    try {
      parse_sort_by(text);
      ADD_FAILURE() << "read " << text;
    } catch (const ParseError& error) {
      EXPECT_STREQ(error.what(), "expected phase-cycles, work-cycles, maximum-cycles, samples, or name");
    }
  }
}

TEST(ProfileQuery, ProfileWithoutSamples) {
  // Tiles count even when they hold no samples, while the span falls to zero and no group is made,
  // so nothing may depend on a first sample existing.
  const QueryReport report = query(profile({tile(0, {}), tile(1, {})}, 5), Query{});
  EXPECT_EQ(report.clock_hz, 5u);
  EXPECT_EQ(report.tile_count, 2u);
  EXPECT_EQ(report.sample_count, 0u);
  EXPECT_EQ(report.matched_sample_count, 0u);
  EXPECT_EQ(report.profile_span_cycles, 0u);
  EXPECT_EQ(report.profile_span_ms, 0.0);
  EXPECT_TRUE(report.groups.empty());
  EXPECT_TRUE(report.samples.empty());
}

// Tiles entering at 100 and 160: without a shared clock the first 60 cycles
// are cut off the axis.
TEST(ProfileQuery, EntrySpanIsCutUnlessTheClockIsShared) {
  // The axis starts at 160, the latest entry. 100-150 ends before it and drops out, 140-180 is
  // clipped to offset 0 with length 20, and 160-200 becomes offset 0 with length 40.
  const ProfileReport report = profile({tile(0, {Step().kernel("k").at(100, 150), Step().kernel("k").at(140, 180)}),
                                        tile(1, {Step().kernel("k").at(160, 200)})},
                                       1000);
  Query question;
  question.sample_limit = 3;

  const QueryReport cut = query(report, question);
  // The total counts samples before any cut or filter, so it stays at 3 while the matched count
  // falls.
  EXPECT_EQ(cut.sample_count, 3u);
  EXPECT_EQ(cut.matched_sample_count, 2u);  // the sample inside the span is skipped
  EXPECT_EQ(cut.profile_span_cycles, 40u);
  // At 1000 Hz one cycle lasts one millisecond, so 40 cycles read as 40.0 ms.
  EXPECT_EQ(cut.profile_span_ms, 40.0);
  ASSERT_EQ(cut.groups.size(), 1u);
  // Busy time is the union of 0-20 and 0-40, which is 40; work adds the clipped lengths, 20 + 40 =
  // 60.
  EXPECT_EQ(cut.groups[0].phase_cycles, 40u);
  EXPECT_EQ(cut.groups[0].work_cycles, 60u);
  EXPECT_EQ(cut.groups[0].tile_count, 2u);
  EXPECT_EQ(cut.groups[0].first_offset, 0u);
  EXPECT_EQ(cut.groups[0].last_offset, 40u);
  // The limit of 3 is an upper bound; two samples match and two are listed. The longer one comes
  // first although its tile number is higher.
  ASSERT_EQ(cut.samples.size(), 2u);
  EXPECT_EQ((std::tuple(cut.samples[0].physical_tile, cut.samples[0].offset, cut.samples[0].duration)),
            std::tuple(1u, 0u, 40u));
  EXPECT_EQ((std::tuple(cut.samples[1].physical_tile, cut.samples[1].offset, cut.samples[1].duration)),
            std::tuple(0u, 0u, 20u));

  // With a shared clock the axis starts at 100, the earliest entry, so the samples become 0-50,
  // 40-80 and 60-100. Nothing is clipped: the union is 100 and the work is 50 + 40 + 40 = 130.
  question.shared_clock = true;
  const QueryReport shared = query(report, question);
  EXPECT_EQ(shared.matched_sample_count, 3u);
  EXPECT_EQ(shared.profile_span_cycles, 100u);
  ASSERT_EQ(shared.groups.size(), 1u);
  EXPECT_EQ(shared.groups[0].phase_cycles, 100u);
  EXPECT_EQ(shared.groups[0].work_cycles, 130u);
  EXPECT_EQ(shared.groups[0].last_offset, 100u);
  std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>> listed;
  for (const SampleRecord& s : shared.samples) listed.emplace_back(s.physical_tile, s.offset, s.duration);
  // The two samples of length 40 tie, and the lower tile goes first.
  EXPECT_EQ(listed, (decltype(listed){{0, 0, 50}, {0, 40, 40}, {1, 60, 40}}));
}

TEST(ProfileQuery, MatchesEveryFilter) {
  // The name shape appears twice with different values, so the cases can tell a search through all
  // entries from one that stops at the first name found.
  const package::ProfileStep step = Step()
                                        .kernel("conv")
                                        .operation("matmul/fwd")
                                        .phase(3, 1)
                                        .meta("shape", "4x4")
                                        .meta("reason", "r")
                                        .meta("shape", "8x8")
                                        .step();
  // Each case changes one fresh Query. The lambdas capture nothing, which lets them convert to
  // plain function pointers, and cases that give no offset use 100.
  struct Case {
    const char* name;
    void (*change)(Query&);
    bool matches;
    std::uint64_t offset = 100;
  };
  // This is 2^64 - 6, so adding the length of 10 wraps round to 4. The case that uses it asks for
  // cycle 2^64 - 2, four cycles after the start and therefore active; comparing against offset +
  // duration would wrongly reject it.
  const std::uint64_t near_end = ~std::uint64_t{0} - 5;
  const Case cases[] = {
      {"no filter", [](Query&) {}, true},
      {"kind", [](Query& q) { q.kind = ProfileStepKind::Compute; }, true},
      {"other kind", [](Query& q) { q.kind = ProfileStepKind::Exchange; }, false},
      {"kernel", [](Query& q) { q.kernel = "conv"; }, true},
      {"kernel prefix", [](Query& q) { q.kernel = "con"; }, false},
      {"empty kernel", [](Query& q) { q.kernel = ""; }, false},
      {"operation part", [](Query& q) { q.operation_contains = "mul/f"; }, true},
      {"empty operation part", [](Query& q) { q.operation_contains = ""; }, true},
      {"operation case", [](Query& q) { q.operation_contains = "MATMUL"; }, false},
      {"tile",
       [](Query& q) {
         // The set is a choice of alternatives: tile 7 passes because it is one of the members.
         q.tiles = {2, 7};
       },
       true},
      {"other tile", [](Query& q) { q.tiles = {2}; }, false},
      {"phase of any epoch", [](Query& q) { q.phases = {3}; }, true},
      {"other phase", [](Query& q) { q.phases = {1}; }, false},
      {"at the start", [](Query& q) { q.at_offset = 100; }, true},
      {"at the last cycle", [](Query& q) { q.at_offset = 109; }, true},
      {"at the end", [](Query& q) { q.at_offset = 110; }, false},
      {"before the start", [](Query& q) { q.at_offset = 99; }, false},
      {"at the top of the axis", [](Query& q) { q.at_offset = ~std::uint64_t{0} - 1; }, true, near_end},
      {"metadata name",
       [](Query& q) {
         // The empty braces leave the value absent, so the name alone decides.
         q.metadata = {{"reason", {}}};
       },
       true},
      {"metadata value of a later entry",
       [](Query& q) {
         // The first shape entry holds 4x4; the filter must go on to the second one to pass.
         q.metadata = {{"shape", "8x8"}};
       },
       true},
      {"metadata value",
       [](Query& q) {
         // Neither shape entry has this value, and having the right name is not enough once a
         // value is given.
         q.metadata = {{"shape", "4x5"}};
       },
       false},
      {"metadata name missing",
       [](Query& q) {
         q.metadata = {{"size", {}}};
       },
       false},
      {"all metadata filters",
       [](Query& q) {
         // The filters may be met by different entries of the same step.
         q.metadata = {{"shape", "4x4"}, {"reason", "r"}};
       },
       true},
      {"one metadata filter fails",
       [](Query& q) {
         // The first filter passes and the second does not, which separates "all must pass" from
         // "one is enough".
         q.metadata = {{"shape", "4x4"}, {"reason", "s"}};
       },
       false},
  };
  for (const Case& c : cases) {
    Query question;
    c.change(question);
    // Tile 7 with offset 100 and length 10 is active in cycles 100 to 109; the end, 110, is
    // exclusive.
    EXPECT_EQ(matches_query(question, 7, step, c.offset, 10), c.matches) << c.name;
  }
}

TEST(ProfileQuery, EachFilterNarrowsTheQuery) {
  // Two compute samples and one exchange sample, with steps that differ enough for every filter to
  // drop at least one. At cycle 12, for instance, only the 10-30 sample is active, since the
  // others end at 10 and 5.
  const ProfileReport report = profile({
      tile(0, {Step().kernel("conv").operation("mm").phase(1).meta("shape", "4").at(0, 10),
               Step(ProfileStepKind::Exchange).operation("copy").phase(2).at(10, 30)}),
      tile(1, {Step().kernel("pool").operation("mm").phase(2).at(0, 5)}),
  });
  struct Case {
    const char* name;
    void (*change)(Query&);
    std::size_t matched;
  };
  const Case cases[] = {
      {"none", [](Query&) {}, 3},
      {"kind", [](Query& q) { q.kind = ProfileStepKind::Compute; }, 2},
      {"kernel", [](Query& q) { q.kernel = "pool"; }, 1},
      {"operation", [](Query& q) { q.operation_contains = "m"; }, 2},
      {"tiles", [](Query& q) { q.tiles = {1}; }, 1},
      {"phases", [](Query& q) { q.phases = {2}; }, 2},
      {"at offset", [](Query& q) { q.at_offset = 12; }, 1},
      {"metadata",
       [](Query& q) {
         q.metadata = {{"shape", {}}};
       },
       1},
  };
  for (const Case& c : cases) {
    Query question;
    c.change(question);
    const QueryReport result = query(report, question);
    EXPECT_EQ(result.matched_sample_count, c.matched) << c.name;
    // The sample total and the span describe the whole profile, so no filter may change them: the
    // axis runs to 30 even when the sample that ends there is filtered out.
    EXPECT_EQ(result.sample_count, 3u) << c.name;
    EXPECT_EQ(result.profile_span_cycles, 30u) << c.name;
  }
}

TEST(ProfileQuery, GroupsByEachKey) {
  // Some steps carry the placeholder texts as real values. A kernel literally named "(no kernel)"
  // joins the exchange step that has none, and a real "(missing)" value joins the samples without
  // the key, so a group is identified by its text alone. For a repeated key the first entry names
  // the group: 8x8, not 2x2.
  const ProfileReport report = profile({
      tile(0,
           {
               Step().kernel("conv").operation("mm/fwd").phase(1, 0).meta("", "v1").meta("shape", "4x4").at(0, 10),
               Step(ProfileStepKind::Exchange).operation("copy").phase(2).at(10, 20),
               Step()
                   .kernel("(no kernel)")
                   .operation("mm/bwd")
                   .phase(1, 1)
                   .meta("shape", "8x8")
                   .meta("shape", "2x2")
                   .at(20, 30),
           }),
      tile(3, {Step().kernel("conv").operation("mm/fwd").phase(1, 0).meta("", "(missing)").at(0, 5)}),
  });
  using Group = std::tuple<std::string, Dimensions, std::size_t>;
  struct Case {
    GroupBy group_by;
    std::optional<std::string> metadata_key;
    std::vector<Group> groups;  // in name order
  };
  const Case cases[] = {
      {GroupBy::Kind, {}, {{"compute", {}, 3}, {"exchange", {}, 1}}},
      {GroupBy::Kernel, {}, {{"(no kernel)", {}, 2}, {"conv", {}, 2}}},
      {GroupBy::Operation, {}, {{"copy", {}, 1}, {"mm/bwd", {}, 1}, {"mm/fwd", {}, 2}}},
      {GroupBy::Phase,
       {},
       {{"phase 1/0", {{"epoch", "0"}, {"phase", "1"}}, 2},
        {"phase 1/1", {{"epoch", "1"}, {"phase", "1"}}, 1},
        {"phase 2/0", {{"epoch", "0"}, {"phase", "2"}}, 1}}},
      {GroupBy::Tile, {}, {{"tile 0", {{"physicalTile", "0"}}, 3}, {"tile 3", {{"physicalTile", "3"}}, 1}}},
      {GroupBy::Metadata,
       {},
       {{"(missing)", {{"metadataKey", ""}, {"metadataValue", "(missing)"}}, 3},
        {"v1", {{"metadataKey", ""}, {"metadataValue", "v1"}}, 1}}},
      {GroupBy::Metadata,
       "shape",
       {{"(missing)", {{"metadataKey", "shape"}, {"metadataValue", "(missing)"}}, 2},
        {"4x4", {{"metadataKey", "shape"}, {"metadataValue", "4x4"}}, 1},
        {"8x8", {{"metadataKey", "shape"}, {"metadataValue", "8x8"}}, 1}}},
  };
  for (const Case& c : cases) {
    Query question;
    question.group_by = c.group_by;
    question.metadata_key = c.metadata_key;
    // Sorting by name gives a fixed order that does not depend on offsets or counts, so the groups
    // can be compared as a list.
    question.sort_by = SortBy::Name;
    std::vector<Group> got;
    for (const GroupSummary& g : query(report, question).groups) got.emplace_back(g.name, g.dimensions, g.sample_count);
    EXPECT_EQ(got, c.groups) << to_string(c.group_by) << " " << c.metadata_key.value_or("(none)");
  }
}

// Groups whose every sort key gives another order:
//        samples  phase  work  maximum  first
//   a       3      32     32     30      100
//   b       4      10     40     10        0
//   c       2      39     39     20      200
TEST(ProfileQuery, SortsAndLimitsGroups) {
  // Kernel b at cycle 0 on every tile also keeps the latest entry at 0. Without it, a later entry
  // would cut the early samples of a and c.
  const ProfileReport report = profile({
      tile(0, {Step().kernel("b").at(0, 10), Step().kernel("a").at(100, 130), Step().kernel("c").at(200, 220)}),
      tile(1, {Step().kernel("b").at(0, 10), Step().kernel("a").at(300, 301), Step().kernel("c").at(400, 419)}),
      tile(2, {Step().kernel("b").at(0, 10), Step().kernel("a").at(500, 501)}),
      tile(3, {Step().kernel("b").at(0, 10)}),
  });
  struct Case {
    SortBy sort_by;
    std::optional<std::size_t> limit;
    std::vector<std::string> order;
  };
  // Numeric keys sort descending and names ascending. The limit applies after sorting: 2 keeps the
  // top two, 3 equals the group count and keeps all, and 0 keeps none, unlike an absent limit.
  const Case cases[] = {
      {SortBy::PhaseCycles, {}, {"c", "a", "b"}},   {SortBy::WorkCycles, {}, {"b", "c", "a"}},
      {SortBy::MaximumCycles, {}, {"a", "c", "b"}}, {SortBy::Samples, {}, {"b", "a", "c"}},
      {SortBy::Name, {}, {"a", "b", "c"}},          {SortBy::PhaseCycles, 2, {"c", "a"}},
      {SortBy::WorkCycles, 3, {"b", "c", "a"}},     {SortBy::Samples, 0, {}},
  };
  for (const Case& c : cases) {
    Query question;
    question.sort_by = c.sort_by;
    question.limit = c.limit;
    EXPECT_EQ(names(query(report, question)), c.order) << to_string(c.sort_by);
  }

  Query question;
  question.sort_by = SortBy::Name;
  const QueryReport all = query(report, question);
  ASSERT_EQ(all.groups.size(), 3u);
  const GroupSummary& a = all.groups[0];
  // The samples of a last 30, 1 and 1 cycles on three tiles and never overlap, so busy time and
  // work are both 32.
  EXPECT_EQ((std::tuple(a.sample_count, a.tile_count, a.phase_cycles, a.work_cycles, a.maximum_cycles)),
            std::tuple(3u, 3u, 32u, 32u, 30u));
  // The last offset is the exclusive end of the sample at 500-501, not its start.
  EXPECT_EQ((std::tuple(a.first_offset, a.last_offset)), std::tuple(100u, 501u));
}

TEST(ProfileQuery, EqualKeysOrderByFirstOffsetThenName) {
  // The first offset of early stays at its default of 0. It must therefore beat late at 7,
  // although its name z sorts last.
  GroupSummary early, late, late_too;
  early.name = "z";
  early.phase_cycles = late.phase_cycles = late_too.phase_cycles = 50;
  late.name = "b";
  late.first_offset = late_too.first_offset = 7;
  late_too.name = "a";
  EXPECT_EQ(compare_groups(SortBy::PhaseCycles, early, late), std::strong_ordering::less);
  EXPECT_EQ(compare_groups(SortBy::PhaseCycles, late_too, late), std::strong_ordering::less);
  EXPECT_EQ(compare_groups(SortBy::PhaseCycles, late, late), std::strong_ordering::equal);
  // One more cycle outweighs the later start: "less" means earlier in the report, so the larger
  // figure compares as less.
  late.phase_cycles = 51;
  EXPECT_EQ(compare_groups(SortBy::PhaseCycles, late, early), std::strong_ordering::less);
  EXPECT_EQ(compare_groups(SortBy::Name, late_too, late), std::strong_ordering::less);
  // When sorting by name, the name is the main key and the earlier start of z does not help it.
  EXPECT_EQ(compare_groups(SortBy::Name, early, late), std::strong_ordering::greater);
}

TEST(ProfileQuery, GroupSummaryFigures) {
  struct Case {
    std::vector<std::uint32_t> durations;
    std::uint32_t p50, p95, maximum;
  };
  // The numbers 1 to 20 shuffled, so percentiles come out right only if the durations are put in
  // order first.
  std::vector<std::uint32_t> twenty{20, 3, 17, 1, 9, 12, 5, 19, 14, 7, 2, 18, 11, 6, 16, 4, 13, 8, 15, 10};
  // The expected percentiles fit the sorted index (n - 1) * p rounded down. For twenty values, p95
  // gives 18.05, index 18, value 19. For two values it gives 0.95, index 0, so p95 is the smaller
  // value, 10, while the maximum is 20.
  const Case cases[] = {
      {{}, 0, 0, 0}, {{10}, 10, 10, 10}, {{20, 10}, 10, 10, 20}, {twenty, 10, 19, 20}, {{5, 5, 5}, 5, 5, 5},
  };
  for (const Case& c : cases) {
    Accumulator accumulator;
    accumulator.durations = c.durations;
    const GroupSummary summary = group_summary("g", accumulator, 1000);
    EXPECT_EQ((std::tuple(summary.sample_count, summary.p50_cycles, summary.p95_cycles, summary.maximum_cycles)),
              std::tuple(c.durations.size(), c.p50, c.p95, c.maximum))
        << c.durations.size() << " durations";
  }

  // The lists hold repeats and unsorted, overlapping intervals, as an accumulator may while
  // samples are still coming in.
  Accumulator accumulator;
  accumulator.dimensions = {{"d", "v"}};
  accumulator.durations = twenty;
  accumulator.tiles = {3, 1, 3, 2, 1};
  accumulator.phases = {{1, 0}, {1, 1}, {1, 0}};
  accumulator.intervals = {{30, 40}, {0, 10}, {5, 20}};
  accumulator.work_cycles = 210;
  accumulator.first_offset = 4;
  accumulator.last_offset = 40;
  // The accumulator is passed by value as a copy. Moving it instead would leave its dimensions
  // unspecified for the comparison below.
  const GroupSummary summary = group_summary("g", accumulator, 1000);
  EXPECT_EQ(summary.name, "g");
  EXPECT_EQ(summary.dimensions, accumulator.dimensions);
  EXPECT_EQ(summary.tile_count, 3u);
  EXPECT_EQ(summary.phase_count, 2u);
  // 0-10 and 5-20 merge into 0-20, and 30-40 adds 10 more, which makes 30.
  EXPECT_EQ(summary.phase_cycles, 30u);
  EXPECT_EQ(summary.phase_ms, 30.0);
  EXPECT_EQ(summary.work_cycles, 210u);
  // 210 work cycles over 20 durations give 10.5; the same 210 over 30 busy cycles give 7.0 tiles
  // active on average.
  EXPECT_EQ(summary.mean_cycles, 10.5);
  EXPECT_EQ(summary.average_active_tiles, 7.0);
  // The offsets are carried over from the accumulator and not worked out from the intervals, which
  // start at 0 here.
  EXPECT_EQ((std::tuple(summary.first_offset, summary.last_offset)), std::tuple(4u, 40u));

  // With no durations and no busy cycles both averages would divide by zero; they must read 0.0
  // and not NaN.
  const GroupSummary empty = group_summary("e", Accumulator{}, 1000);
  EXPECT_EQ((std::tuple(empty.mean_cycles, empty.average_active_tiles, empty.phase_ms)), std::tuple(0.0, 0.0, 0.0));
}

// The busy time is merged tile by tile as the samples come; it must equal
// the union of all intervals taken at once, in time order or not.
TEST(ProfileQuery, PhaseCyclesAreTheUnionOfAllSamples) {
  // The fixed start value makes every run build the same profile, so a failure can be repeated.
  std::uint32_t state = 12345;
  const auto next = [&state](std::uint32_t bound) {
    // Unsigned arithmetic wraps, which this generator relies on. The low bits of such a sequence
    // repeat quickly, so they are shifted out before the remainder is taken.
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % bound;
  };
  std::vector<package::ExpandedTile> tiles;
  // Holds the same intervals in the order they were generated, tile after tile. The slices taken
  // further down depend on that order.
  std::vector<Interval> all;
  for (std::uint32_t t = 0; t < 60; ++t) {
    // A sample at cycle 0 on each tile keeps the latest entry at 0, so offsets equal these raw
    // starts and nothing is clipped.
    std::vector<package::ExpandedSample> samples{Step().at(0, 1)};
    all.emplace_back(0, 1);
    std::uint32_t clock = 0;
    for (std::uint32_t i = 0; i < 200; ++i) {
      // Even tiles run forward with gaps and overlaps; odd tiles jump about.
      const std::uint32_t start = t % 2 == 0 ? clock + next(40) : next(20000);
      const std::uint32_t length = 1 + next(60);
      // The clock moves only half a length on, so the next forward sample may overlap this one or
      // leave a gap. From 100 with length 40, the next start lies in 120 to 159 while this sample
      // ends at 140.
      clock = start + length / 2;
      samples.push_back(Step().at(start, start + length));
      all.emplace_back(start, start + length);
    }
    tiles.push_back(tile(t, std::move(samples)));
  }
  const ProfileReport report = profile(std::move(tiles));

  // Every sample is of the same kind, so all tiles meet in one group and their intervals must
  // merge across tiles.
  Query by_kind;
  by_kind.group_by = GroupBy::Kind;
  const QueryReport one = query(report, by_kind);
  ASSERT_EQ(one.groups.size(), 1u);
  EXPECT_EQ(one.groups[0].phase_cycles, union_length(all));

  Query by_tile;
  by_tile.group_by = GroupBy::Tile;
  for (const GroupSummary& group : query(report, by_tile).groups) {
    const std::size_t t = std::stoul(group.dimensions.at("physicalTile"));
    // Each tile added 201 intervals, the opening one and 200 generated ones, so tile 2 owns
    // positions 402 to 602.
    const std::vector<Interval> own(all.begin() + static_cast<std::ptrdiff_t>(201 * t),
                                    all.begin() + static_cast<std::ptrdiff_t>(201 * (t + 1)));
    EXPECT_EQ(group.phase_cycles, union_length(own)) << group.name;
  }
}

TEST(ProfileQuery, ListsTheLongestSamplesByTileThenOffset) {
  // The lengths are 30 for p, 1 for t and 20 for the other four. Length decides first, and tile
  // and offset settle the ties, so tile 2 comes before q on tile 5.
  const ProfileReport report = profile({
      tile(5, {Step().operation("p").at(0, 30), Step().operation("q").at(40, 60)}),
      tile(2, {Step().operation("r").at(0, 20), Step().operation("s").at(30, 50), Step().operation("t").at(60, 61)}),
      // The same tile and times again: equal in every key, kept in profile order.
      tile(2, {Step().operation("u").at(0, 20)}),
  });
  struct Case {
    std::size_t sample_limit;
    std::vector<std::string> operations;
  };
  // A limit of 3 cuts through the four samples of length 20, so the full order decides which ones
  // are kept. A limit of 10 exceeds the six samples and lists them all.
  const Case cases[] = {
      {0, {}},
      {3, {"p", "r", "u"}},
      {1, {"p"}},
      {10, {"p", "r", "u", "s", "q", "t"}},
  };
  for (const Case& c : cases) {
    Query question;
    question.sample_limit = c.sample_limit;
    std::vector<std::string> got;
    for (const SampleRecord& s : query(report, question).samples) got.push_back(s.operation);
    EXPECT_EQ(got, c.operations) << c.sample_limit;
  }
}

TEST(ProfileQuery, SampleRecordCopiesTheStep) {
  // The step is a named local because the candidate stores only its address; it has to live until
  // the record is made.
  const package::ProfileStep step =
      Step(ProfileStepKind::Exchange).kernel("k").operation("op").phase(4, 2).meta("b", "2").meta("a", "1").step();
  // Metadata keeps the order of the step, b before a, and is not sorted by name.
  SampleRecord expected{9, 123, 45, 4, 2, "exchange", "op", "k", {{"b", "2"}, {"a", "1"}}};
  EXPECT_EQ(sample_record({9, 123, 45, &step}), expected);
  // The text output prints no metadata, and a listing for it copies none.
  expected.metadata.clear();
  EXPECT_EQ(sample_record({9, 123, 45, &step}, false), expected);
}

TEST(ProfileQuery, JsonFormHasTheKeysInOrderAndFloatsAsFloats) {
  // A clock of 0 has no meaningful conversion to milliseconds; the report must give 0.0 rather
  // than the result of a division by zero.
  const ProfileReport report = profile(
      {
          tile(0, {Step().kernel("conv").operation("mm").phase(3, 1).meta("shape", "4x4").at(0, 40)}),
          tile(1, {Step().kernel("conv").operation("mm").phase(3, 1).at(0, 11)}),
      },
      0);
  Query question;
  question.group_by = GroupBy::Phase;
  question.sample_limit = 1;
  // Comparing the dumped text checks key order and number format too, which comparing parsed
  // values would miss. The figures follow from lengths 40 and 11: work is 51, 51 / 40 = 1.275
  // active tiles, the mean is 25.5, and both percentiles of two values take the smaller one.
  EXPECT_EQ(query_report_json(query(report, question)).dump(),
            R"({"clockHz":0,"tileCount":2,"sampleCount":2,"matchedSampleCount":2,"profileSpanCycles":40,)"
            R"("profileSpanMs":0.0,"atOffset":null,"groups":[{"name":"phase 3/1","dimensions":{"epoch":"1",)"
            R"("phase":"3"},"sampleCount":2,"tileCount":2,"phaseCount":1,"phaseCycles":40,"phaseMs":0.0,)"
            R"("workCycles":51,"averageActiveTiles":1.275,"meanCycles":25.5,"p50Cycles":11,"p95Cycles":11,)"
            R"("maximumCycles":40,"firstOffset":0,"lastOffset":40}],"samples":[{"physicalTile":0,"offset":0,)"
            R"("duration":40,"phase":3,"epoch":1,"kind":"compute","operation":"mm","kernel":"conv",)"
            R"("metadata":[{"name":"shape","value":"4x4"}]}]})");

  question.group_by = GroupBy::Kernel;
  question.sample_limit = 0;
  // Cycle 7 lies inside both samples, so the filter removes nothing and the group remains.
  question.at_offset = 7;
  package::ProfileReport with_clock = report;
  with_clock.clock_hz = 1000;
  // Indexing a const JSON object with a missing key is not allowed, so the lookups below rely on
  // these keys being written.
  const nlohmann::ordered_json json = query_report_json(query(with_clock, question));
  EXPECT_EQ(json["atOffset"].dump(), "7");
  EXPECT_EQ(json["profileSpanMs"].dump(), "40.0");
  // A kernel group has no dimensions and no samples were asked for; both must appear as empty
  // containers and not as null.
  EXPECT_EQ(json["groups"][0]["dimensions"].dump(), "{}");
  EXPECT_EQ(json["samples"].dump(), "[]");
}

// A hostile profile: every sample names its own group, and the same phase
// numbers are strided so that a table indexed by their low bits would put
// them all in one bucket. Both must stay cheap and counted right.
TEST(ProfileQuery, ManyDistinctNamesAndPhases) {
  constexpr std::uint32_t kCount = 200000;
  std::vector<package::ExpandedSample> samples;
  samples.reserve(kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    // Swapping the 16-bit halves of i keeps every phase number distinct, while the low half takes
    // only the values 0 to 3 for this count. The samples fill every second cycle, so they never
    // touch.
    samples.push_back(Step().kernel(fmt::format("k{}", i)).phase((i << 16) | (i >> 16), i).at(2 * i, 2 * i + 1));
  }
  // Equal texts that share no bytes still meet in one group.
  for (std::uint32_t i = 0; i < 1000; ++i) samples.push_back(Step().kernel("k7").phase(7 << 16, 7).at(0, 3));
  // The 1000 extra samples come after the long run but start at cycle 0, so they also arrive out
  // of time order.
  const ProfileReport report = profile({tile(0, std::move(samples))});

  Query by_kernel;
  by_kernel.sort_by = SortBy::Samples;
  const QueryReport kernels = query(report, by_kernel);
  EXPECT_EQ(kernels.matched_sample_count, kCount + 1000);
  ASSERT_EQ(kernels.groups.size(), kCount);
  // Every group but k7 has one sample, which puts k7 first despite its name and place in the
  // profile.
  EXPECT_EQ(kernels.groups[0].name, "k7");
  EXPECT_EQ(kernels.groups[0].sample_count, 1001u);
  // Sample 7 of the first loop already has phase 7 << 16 and epoch 7, so the extra samples repeat
  // that pair and add no new one.
  EXPECT_EQ(kernels.groups[0].phase_count, 1u);
  EXPECT_EQ(kernels.groups[1].name, "k0");  // the rest by first offset
  EXPECT_EQ(kernels.groups.back().name, "k" + std::to_string(kCount - 1));
  EXPECT_TRUE(std::all_of(kernels.groups.begin() + 1, kernels.groups.end(),
                          [](const GroupSummary& g) { return g.sample_count == 1 && g.phase_count == 1; }));

  Query by_kind;
  by_kind.group_by = GroupBy::Kind;
  const QueryReport kinds = query(report, by_kind);
  ASSERT_EQ(kinds.groups.size(), 1u);
  EXPECT_EQ(kinds.groups[0].phase_count, kCount);
  // The extra samples cover cycles 0 to 2, which already include the first two even cycles; the
  // other kCount - 2 samples add one cycle each, so 3 + kCount - 2 = kCount + 1.
  EXPECT_EQ(kinds.groups[0].phase_cycles, kCount + 1);  // cycles 0..2, then every even cycle

  Query by_phase;
  by_phase.group_by = GroupBy::Phase;
  // The extra samples fall into the existing group of their phase and epoch, so the count stays at
  // kCount.
  EXPECT_EQ(query(report, by_phase).groups.size(), kCount);
}

}  // namespace
}  // namespace zuv::profile
