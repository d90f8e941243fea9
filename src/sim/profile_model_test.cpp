/*
 * Runs model_counters over small hand-made plans and checks the readings against the timing rules.
 * Helpers build steps and plans, and two more turn raw wrapping readings back into cycle counts by
 * 32-bit subtraction. Skew, slowdown, jitter and overrun are hash draws, so the tests mostly
 * assert ranges and relations between readings instead of exact values. The draws depend only on
 * seed, tile and step, so a test that passes once keeps passing until the model or the plans
 * change.
 */
#include "sim/profile_model.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zuv::sim {
namespace {

using package::ProfileStep;
using package::ProfileStepKind;
using package::SharedStep;
using package::TileProfilePlan;
using Metadata = std::vector<std::pair<std::string, std::string>>;
using Readings = std::vector<std::vector<std::uint32_t>>;

// Metadata keeps the order it is given in, duplicates included, which the case with two "m"
// entries relies on.
SharedStep step(ProfileStepKind kind, const Metadata& metadata = {}) {
  ProfileStep made;
  made.kind = kind;
  for (const auto& [name, value] : metadata) made.metadata.push_back({name, value});
  return made;
}
SharedStep compute(const Metadata& metadata = {}) {
  return step(ProfileStepKind::Compute, metadata);
}
SharedStep idle(const Metadata& metadata = {}) {
  return step(ProfileStepKind::Idle, metadata);
}
SharedStep sync() {
  return step(ProfileStepKind::Synchronization);
}
// Tiles whose steps carry the same epoch and phase end the exchange as one group. With the default
// of 0 event cycles the group ends at the last arrival plus overrun.
SharedStep exchange(std::uint32_t epoch, std::uint32_t phase, std::uint32_t event_cycles = 0) {
  ProfileStep made;
  made.kind = ProfileStepKind::Exchange;
  made.epoch = epoch;
  made.phase = phase;
  made.exchange_event_cycles = event_cycles;
  return made;
}

// Cycles since the run started; exact while a run stays under 2^32 cycles.
std::uint32_t elapsed(std::uint32_t reading, const CounterModel& model) {
  // Unsigned subtraction undoes the wrap: with a start of 0xFFC00000, a reading of 0x10 gives
  // 0x400010, or 4194320 cycles.
  return static_cast<std::uint32_t>(reading - model.counter_start);
}
// The length of step `index` as the profile extraction sees it.
std::uint32_t duration(const std::vector<std::uint32_t>& readings, std::size_t index) {
  // Reading i is taken before step i, so the step needs reading i + 1 as well, and the last valid
  // index is the size minus 2. A step from 0xFFFFFFF0 to 0x10 comes out as 32 cycles.
  return static_cast<std::uint32_t>(readings[index + 1] - readings[index]);
}

// One plan per tile 0..count-1, each the same steps.
std::vector<TileProfilePlan> same_plans(std::uint32_t count, const std::vector<SharedStep>& steps) {
  std::vector<TileProfilePlan> plans;
  // The plans differ only in the tile number, which is enough to give each tile its own skew,
  // slowdown and jitter draws.
  for (std::uint32_t tile = 0; tile < count; ++tile) plans.push_back({tile, steps});
  return plans;
}

// A compute step of m = n = k = 64: 64 + 64^3 / 256 = 1088 cycles nominal.
const Metadata kCube64 = {{"m", "64"}, {"n", "64"}, {"k", "64"}};
constexpr std::uint64_t kCube64Cycles = 1088;

// Slowdown (up to 3%) and jitter (up to 6%) can only lengthen a compute step,
// and together by at most 1.03 × 1.06 = 1.0918.
void expect_compute_duration(std::uint64_t duration, std::uint64_t nominal, const std::string& context) {
  EXPECT_GE(duration, nominal) << context;
  // Both this bound and the model round down, so the limit is exact even for tiny steps: a nominal
  // 65 may take at most 65 × 10918 / 10000 = 70 cycles. A nominal 0 allows only 0.
  EXPECT_LE(duration, nominal * 10918 / 10000) << context;
}

// The plans cover a tile without steps, tile numbers out of order, an exchange shared by two tiles
// and one tile that visits the same (epoch, phase) twice. Even the tile without steps gets one
// reading, taken on entry.
TEST(ModelCounters, OneReadingPerStepBoundaryAndRepeatable) {
  EXPECT_TRUE(model_counters({}, {}).empty());

  const std::vector<TileProfilePlan> plans = {
      {7, {}},
      {3, {compute(kCube64)}},
      {12, {sync(), exchange(1, 0, 40), idle(), compute()}},
      {1000, {exchange(1, 0, 40), compute(kCube64), exchange(2, 0), sync(), exchange(2, 0)}},
      {5, std::vector<SharedStep>(17, sync())},
  };
  const Readings readings = model_counters(plans, {});
  ASSERT_EQ(readings.size(), plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) EXPECT_EQ(readings[i].size(), plans[i].steps.size() + 1) << i;

  EXPECT_EQ(model_counters(plans, {}), readings);
  CounterModel other_seed;
  other_seed.seed = 1;
  EXPECT_EQ(model_counters(plans, other_seed), model_counters(plans, other_seed));
  // One differing reading is enough here. It shows that the seed reaches the draws, while the line
  // above shows that a given seed still repeats its result.
  EXPECT_NE(model_counters(plans, other_seed), readings);
}

TEST(ModelCounters, EntrySkewIsPerTileAndBelow384Cycles) {
  std::vector<TileProfilePlan> plans;
  // Without steps, the single reading of a tile is its entry skew and nothing else. The tile
  // numbers are spread out so that the draw has to depend on the tile itself.
  for (std::uint32_t i = 0; i < 1000; ++i) plans.push_back({i * 37 + 5, {}});
  for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0xDEADBEEFCAFE}}) {
    CounterModel model;
    model.seed = seed;
    const Readings readings = model_counters(plans, model);
    std::set<std::uint32_t> skews;
    for (const auto& tile : readings) {
      ASSERT_EQ(tile.size(), 1u);
      EXPECT_LT(elapsed(tile[0], model), 384u) << seed;
      skews.insert(elapsed(tile[0], model));
    }
    // A thousand draws over 384 values cover most of them and reach both
    // ends of the range; a narrower or constant skew would not.
    EXPECT_GT(skews.size(), 300u) << seed;
    EXPECT_LT(*skews.begin(), 16u) << seed;
    EXPECT_GE(*skews.rbegin(), 368u) << seed;
  }
}

// Each case states the nominal cost worked out by hand. For shape and filter together, work is
// 12544 × 36864, which over 256 is 1806336, so the step costs 1806400 cycles before slowdown and
// jitter.
TEST(ModelCounters, ComputeCostFollowsMetadata) {
  struct Case {
    const char* name;
    Metadata metadata;
    std::uint64_t nominal;  // 64 + work / 256 per invocation
  };
  // A zero extent is a valid value and makes the work 0, leaving the fixed 64, whereas a value
  // that does not parse counts as missing. When nothing parses, work falls back to 256 and the
  // cost to 64 + 1 = 65. Names match exactly, so "M" does not stand in for "m".
  const std::vector<Case> cases = {
      {"no metadata: work 256", {}, 65},
      {"m n k", kCube64, kCube64Cycles},
      {"m n k eight times the work", {{"m", "128"}, {"n", "128"}, {"k", "128"}}, 64 + 8192},
      {"m alone, n and k count 1", {{"m", "25600"}}, 64 + 100},
      {"three invocations", {{"m", "64"}, {"n", "64"}, {"k", "64"}, {"invocations", "3"}}, 3 * kCube64Cycles},
      {"no invocations", {{"invocations", "0"}}, 0},
      {"shape", {{"shape", "1x14x14x64"}}, 64 + 12544 / 256},
      {"filter", {{"filter", "3x3x64x64"}}, 64 + 36864 / 256},
      {"shape and filter", {{"shape", "1x14x14x64"}, {"filter", "3x3x64x64"}}, 64 + 12544ull * 36864 / 256},
      {"a zero extent", {{"shape", "0x5"}}, 64},
      {"m n k win over shape", {{"shape", "1x1000000"}, {"m", "64"}, {"n", "64"}, {"k", "64"}}, kCube64Cycles},
      {"a broken m leaves the shape", {{"m", "12a"}, {"shape", "1x14x14x64"}}, 64 + 12544 / 256},
      {"a later m that parses counts", {{"m", "abc"}, {"m", "25600"}}, 64 + 100},
      {"nothing parses",
       {{"m", "-5"},
        {"n", "0x10"},
        {"k", " 7"},
        {"shape", "1x"},
        {"filter", "x3"},
        {"invocations", "two"},
        {"M", "1000000"}},
       65},
  };
  for (const Case& c : cases) {
    // The step under test sits between two synchronizations, hence index 1 below. Sixteen tiles
    // give each case sixteen different slowdown and jitter draws.
    const std::vector<TileProfilePlan> plans = same_plans(16, {sync(), compute(c.metadata), sync()});
    for (const auto& readings : model_counters(plans, {}))
      expect_compute_duration(duration(readings, 1), c.nominal, c.name);
  }
}

TEST(ModelCounters, SlowdownAndJitterVaryComputeWithinBounds) {
  // m = n = k = 1024: 64 + 2^30 / 256 cycles, large enough that each basis
  // point of slowdown or jitter shows.
  const std::uint64_t nominal = 64 + (std::uint64_t{1} << 22);
  // One step object serves all 2048 positions. Jitter is drawn from the tile and the step index,
  // so the repeats still get their own draws.
  const SharedStep big = compute({{"m", "1024"}, {"n", "1024"}, {"k", "1024"}});
  const Readings readings = model_counters(same_plans(256, std::vector<SharedStep>(8, big)), {});
  std::uint64_t shortest = UINT64_MAX, longest = 0;
  for (const auto& tile : readings) {
    for (std::size_t i = 0; i + 1 < tile.size(); ++i) {
      expect_compute_duration(duration(tile, i), nominal, "big compute");
      shortest = std::min<std::uint64_t>(shortest, duration(tile, i));
      longest = std::max<std::uint64_t>(longest, duration(tile, i));
    }
  }
  // Jitter alone stops at 6%: only a tile's slowdown added to it goes past.
  EXPECT_GT(longest, nominal * 106 / 100);
  // The bounds checked in the loop would also accept a model that always adds 5%. A shortest step
  // within 1% of nominal shows that slowdown and jitter both reach down close to zero.
  EXPECT_LT(shortest, nominal * 101 / 100);
}

// The upper bounds are inclusive and one below the jitter constants, since a draw stays under its
// bound: 16 gives 0 to 15 and 32 gives 0 to 31. An explicit "cycles" of 0 is honoured, but "1k"
// falls back to 64.
TEST(ModelCounters, SynchronizationAndIdleCosts) {
  struct Case {
    const char* name;
    SharedStep step;
    std::uint32_t least;
    std::uint32_t most;
  };
  const std::vector<Case> cases = {
      {"synchronization", sync(), 24, 24 + 15},
      {"idle without cycles", idle(), 64, 64 + 31},
      {"idle cycles", idle({{"cycles", "1000"}}), 1000, 1000 + 31},
      {"idle zero cycles", idle({{"cycles", "0"}}), 0, 31},
      {"idle cycles not a number", idle({{"cycles", "1k"}}), 64, 64 + 31},
  };
  for (const Case& c : cases) {
    std::set<std::uint32_t> seen;
    for (const auto& readings : model_counters(same_plans(64, {c.step}), {})) {
      EXPECT_GE(duration(readings, 0), c.least) << c.name;
      EXPECT_LE(duration(readings, 0), c.most) << c.name;
      seen.insert(duration(readings, 0));
    }
    // A constant cost inside the range would pass both bounds, so the 64 tiles must show at least
    // two different lengths.
    EXPECT_GT(seen.size(), 1u) << c.name << ": no jitter";
  }
}

// The last arrival and the longest event belong to different tiles, so the end is right only if
// the model takes the two maxima separately. Adding up each tile's own arrival and event would
// give tile 2 an end only 200 cycles after its arrival.
TEST(ModelCounters, ExchangeEndsAfterTheLastArrivalAndTheLongestEvent) {
  // Tile 2 computes for about four million cycles first (and so wraps the
  // default counter); the longest event is tile 1's.
  const SharedStep big = compute({{"m", "1024"}, {"n", "1024"}, {"k", "1024"}});
  const std::vector<std::uint32_t> events = {100, 500, 200, 50};
  std::vector<TileProfilePlan> plans;
  for (std::uint32_t tile = 0; tile < events.size(); ++tile) {
    plans.push_back({tile, {tile == 2 ? big : sync(), exchange(3, 7, events[tile]), sync()}});
  }
  const CounterModel model;
  const Readings readings = model_counters(plans, model);
  // Reading 1 follows the first step, so it is the moment the tile reaches the exchange.
  const std::uint32_t late_arrival = elapsed(readings[2][1], model);
  std::uint32_t first_end = UINT32_MAX, last_end = 0;
  for (std::size_t tile = 0; tile < plans.size(); ++tile) {
    if (tile != 2) {
      // The expected end is built on tile 2 being last. The others arrive by cycle 383 + 39 = 422
      // at the latest, against more than four million for tile 2.
      ASSERT_LT(elapsed(readings[tile][1], model), late_arrival) << "fixture: tile 2 is not last";
    }
    const std::uint32_t end = elapsed(readings[tile][2], model);
    EXPECT_GE(end, late_arrival + 500) << tile;
    EXPECT_LE(end, late_arrival + 500 + 23) << tile;
    first_end = std::min(first_end, end);
    last_end = std::max(last_end, end);
  }
  // If the common end is wrong for the whole group, the bounds above fail, and this check still
  // tells whether the tiles ended together.
  EXPECT_LE(last_end - first_end, 23u);
}

// The group with the smaller key is released first even when its tile is far behind. That order
// must affect only the simulation and not the clock of a tile in another group.
TEST(ModelCounters, SeparateGroupsDoNotWaitForEachOther) {
  struct Case {
    std::uint32_t late_epoch, late_phase, early_epoch, early_phase;
  };
  // Tile 0 arrives late; tile 1's group comes before, after or beside it.
  const std::vector<Case> cases = {{1, 0, 1, 1}, {1, 1, 1, 0}, {1, 0, 2, 0}, {2, 0, 1, 0}, {0, 5, 5, 0}};
  const SharedStep big = compute({{"m", "1024"}, {"n", "1024"}, {"k", "1024"}});
  const CounterModel model;
  for (const Case& c : cases) {
    const std::string name =
        fmt::format("({}, {}) against ({}, {})", c.late_epoch, c.late_phase, c.early_epoch, c.early_phase);
    const std::vector<TileProfilePlan> plans = {{0, {big, exchange(c.late_epoch, c.late_phase, 10)}},
                                                {1, {sync(), exchange(c.early_epoch, c.early_phase, 10)}}};
    const Readings readings = model_counters(plans, model);
    for (std::size_t tile = 0; tile < 2; ++tile) {
      const std::uint32_t arrival = elapsed(readings[tile][1], model);
      const std::uint32_t end = elapsed(readings[tile][2], model);
      EXPECT_GE(end, arrival + 10) << name << " tile " << tile;
      EXPECT_LE(end, arrival + 10 + 23) << name << " tile " << tile;
    }
    // Tile 1 is through its exchange by about cycle 455, long before tile 0 arrives at its own.
    // Had the groups been merged, tile 1 would end after tile 0's arrival.
    EXPECT_LT(elapsed(readings[1][2], model), elapsed(readings[0][1], model)) << name;
  }
}

TEST(ModelCounters, CounterStartsAtCounterStartAndWraps) {
  std::vector<TileProfilePlan> plans = same_plans(8, {compute(kCube64), exchange(1, 1, 30), sync()});
  CounterModel from_zero;
  // With a start of 0 and a run far below 2^32 cycles, the base readings are plain cycle counts
  // that the other starts can be compared with.
  from_zero.counter_start = 0;
  from_zero.seed = 9;
  const Readings base = model_counters(plans, from_zero);

  // The counter start shifts every reading and changes nothing else.
  for (const std::uint32_t start : {0xFFFFFF00u, 0x80000000u, 0xFFC00000u}) {
    CounterModel model = from_zero;
    model.counter_start = start;
    const Readings readings = model_counters(plans, model);
    ASSERT_EQ(readings.size(), base.size());
    for (std::size_t tile = 0; tile < base.size(); ++tile) {
      ASSERT_EQ(readings[tile].size(), base[tile].size());
      for (std::size_t i = 0; i < base[tile].size(); ++i) {
        // The cast wraps the expected sum at 2^32, just as the model's readings do.
        EXPECT_EQ(readings[tile][i], static_cast<std::uint32_t>(base[tile][i] + start)) << start << " " << tile;
      }
    }
  }

  // From 0xFFFFFF00 a tile that enters before cycle 256 wraps during its
  // first step: the later reading is the smaller, their difference the step.
  CounterModel wrapping = from_zero;
  // A tile that enters at cycle 10 and computes for 1100 cycles reads 0xFFFFFF0A and then 0x356.
  // The second is smaller, yet their 32-bit difference is still 1100.
  wrapping.counter_start = 0xFFFFFF00;
  const Readings readings = model_counters(plans, wrapping);
  int wrapped = 0;
  for (std::size_t tile = 0; tile < readings.size(); ++tile) {
    // A skew of 256 or more puts the first reading past the wrap already, so such a tile does not
    // wrap during its first step.
    if (base[tile][0] >= 0x100) continue;
    ++wrapped;
    EXPECT_LT(readings[tile][1], readings[tile][0]) << tile;
    EXPECT_EQ(duration(readings[tile], 0), base[tile][1] - base[tile][0]) << tile;
    expect_compute_duration(duration(readings[tile], 0), kCube64Cycles, "wrapped");
  }
  // Without this count the loop could skip every tile and pass without checking anything.
  EXPECT_GT(wrapped, 0) << "fixture: no tile entered before cycle 256";
}

TEST(ModelCounters, PlansThatDisagreeAboutExchangesFinish) {
  struct Together {
    // The step fields index the exchange itself; the check below adds 1 to get the reading at its
    // end.
    std::size_t tile_a, step_a, tile_b, step_b;  // exchanges released as one group
  };
  struct Case {
    const char* name;
    std::vector<std::vector<SharedStep>> plans;
    std::vector<Together> together;
  };
  const std::uint32_t top = UINT32_MAX;
  // In the cycle of three, (1, 0) lets tile 0 through to join tile 1 at (2, 0), that release sends
  // tile 1 to join tile 2 at (3, 0), and tile 2 then passes (1, 0) alone. A key may therefore come
  // up again after its group was released, as it also does when one plan repeats it.
  const std::vector<Case> cases = {
      {"swapped order",
       {{exchange(1, 0), exchange(2, 0)}, {exchange(2, 0), exchange(1, 0)}},
       // Tile 0 passes (1, 0) alone, then meets tile 1 at (2, 0).
       {{0, 1, 1, 0}}},
      {"epoch orders before phase",
       {{exchange(1, 2), exchange(2, 1)}, {exchange(2, 1), exchange(1, 2)}},
       // (1, 2) comes first: tile 0 passes it alone and meets tile 1 at (2, 1).
       {{0, 1, 1, 0}}},
      {"a group repeated in one plan",
       {{exchange(1, 0), compute(), exchange(1, 0), exchange(1, 0)}, {sync(), exchange(1, 0)}},
       {{0, 0, 1, 1}}},
      {"a cycle of three",
       {{exchange(1, 0), exchange(2, 0)}, {exchange(2, 0), exchange(3, 0)}, {exchange(3, 0), exchange(1, 0)}},
       {}},
      {"extreme keys",
       {{exchange(top, top), exchange(0, 0), idle()}, {exchange(0, 0), exchange(top, top)}, {exchange(top, 0)}},
       // Tile 1 passes (0, 0) alone and meets tile 0 at the top key.
       {{0, 0, 1, 1}}},
      {"exchanges only on some tiles", {{compute(kCube64), exchange(4, 4)}, {}, {sync(), sync()}}, {}},
  };
  const CounterModel model;
  for (const Case& c : cases) {
    std::vector<TileProfilePlan> plans;
    for (std::uint32_t tile = 0; tile < c.plans.size(); ++tile) plans.push_back({tile, c.plans[tile]});
    const Readings readings = model_counters(plans, model);
    ASSERT_EQ(readings.size(), plans.size()) << c.name;
    for (std::size_t tile = 0; tile < plans.size(); ++tile) {
      ASSERT_EQ(readings[tile].size(), plans[tile].steps.size() + 1) << c.name << " tile " << tile;
      for (std::size_t i = 0; i + 1 < readings[tile].size(); ++i) {
        // Equality is allowed because an exchange without event cycles may draw an overrun of 0.
        // Comparing elapsed cycles keeps a counter wrap from looking like time running backwards.
        EXPECT_LE(elapsed(readings[tile][i], model), elapsed(readings[tile][i + 1], model))
            << c.name << " tile " << tile << " step " << i;
      }
    }
    for (const Together& t : c.together) {
      const std::uint32_t a = elapsed(readings[t.tile_a][t.step_a + 1], model);
      const std::uint32_t b = elapsed(readings[t.tile_b][t.step_b + 1], model);
      // The values are unsigned and either tile may end first, so the smaller is subtracted from
      // the larger.
      EXPECT_LE(std::max(a, b) - std::min(a, b), 23u) << c.name;
    }
  }
}

// Oversized numbers must saturate and malformed ones must count as missing, while 6.4 million
// steps keep the simulation busy with exchanges met in conflicting orders.
TEST(ModelCounters, HostileMetadataIsCappedAndCheap) {
  constexpr std::uint32_t kCapped = 0xFFFFFFFF;
  struct Prototype {
    SharedStep step;
    // An exchange has no fixed range, because its length includes the wait for other tiles.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> duration;  // none for exchanges
  };
  // A twenty-digit "m" saturates at 2^64 - 1, and even after the division by 256 the cost is far
  // above the cap. Stretching is capped again, so least and most are both 0xFFFFFFFF. The compute
  // step with only malformed values falls back to 65 nominal cycles, at most 70 when stretched.
  const std::vector<Prototype> prototypes = {
      {compute({{"m", "99999999999999999999"}}), {{kCapped, kCapped}}},
      {exchange(2, 1, UINT32_MAX), std::nullopt},
      {compute({{"shape", "4294967295x4294967295x4294967295"}, {"invocations", "18446744073709551615"}}),
       {{kCapped, kCapped}}},
      {sync(), {{24, 39}}},
      {idle({{"cycles", "99999999999999999999"}}), {{kCapped, kCapped}}},
      {exchange(0, 4, 7), std::nullopt},
      {compute({{"invocations", "999999999999999999999999999999"}}), {{kCapped, kCapped}}},
      {compute({{"m", "1e9"},
                {"n", "NaN"},
                {"k", "\xEF\xBC\x99"},
                {"shape", "1x2x"},
                {"filter", ""},
                {"invocations", "+3"}}),
       {{65, 65 * 10918 / 10000}}},
      {exchange(2, 1, 3), std::nullopt},
      {idle({{"cycles", "-1"}}), {{64, 95}}},
  };
  // Each tile runs the prototypes from its own starting point, so the tiles
  // meet their exchanges in different orders.
  constexpr std::uint32_t kTiles = 64;
  // With 64 tiles, all steps together come to less than about 3 × 10^16 cycles, well below 2^64.
  // The clock itself must not saturate, since later steps would then measure 0.
  constexpr std::size_t kSteps = 100000;
  std::vector<TileProfilePlan> plans(kTiles);
  for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
    plans[tile].physical_tile = tile;
    plans[tile].steps.reserve(kSteps);
    for (std::size_t i = 0; i < kSteps; ++i)
      plans[tile].steps.push_back(prototypes[(i + tile) % prototypes.size()].step);
  }
  const Readings readings = model_counters(plans, {});
  ASSERT_EQ(readings.size(), kTiles);
  for (std::uint32_t tile = 0; tile < kTiles; ++tile) {
    ASSERT_EQ(readings[tile].size(), kSteps + 1);
    for (std::size_t i = 0; i < kSteps; ++i) {
      // The index must use the same formula as the loop that built the plans, or steps would be
      // held against another prototype's range.
      const auto& expected = prototypes[(i + tile) % prototypes.size()].duration;
      if (!expected) continue;
      const std::uint32_t length = duration(readings[tile], i);
      if (length < expected->first || length > expected->second) {
        ADD_FAILURE() << "tile " << tile << " step " << i << " took " << length << " cycles, expected "
                      << expected->first << " to " << expected->second;
        // One failure is enough: a systematic error would otherwise report millions of steps.
        return;
      }
    }
  }
}

}  // namespace
}  // namespace zuv::sim
