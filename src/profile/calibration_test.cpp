/*
 * Checks calibrate_profiles and the JSON made from its result on small profiles built in place
 * with the Step, tile and profile helpers. Samples get explicit start and end counts, so the
 * expected cycles can be worked out by hand. The cases follow a sample through the collation:
 * whether it counts, how its duration is divided, which key it lands under, and how the samples of
 * one key become a minimum, median, p95 and maximum.
 */
#include "profile/calibration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "profile/profile_error.hpp"
#include "profile/test_profiles.hpp"

namespace zuv::profile {
namespace {

using namespace testing;
using package::ProfileReport;
using package::ProfileStepKind;

// Takes the profiles by value so that a test can pass a braced list; the vector outlives the span
// that the call makes from it.
CalibrationDatabase calibrate(std::vector<ProfileReport> profiles) {
  return calibrate_profiles(profiles, "target", "build");
}

TEST(ProfileCalibration, DividesByInvocationsRoundingUp) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> metadata;
    std::uint32_t cycles;
    std::uint32_t start = 0, end = 1000;
  };
  // 1000 cycles over 3 invocations is 333.3 and becomes 334; over 2000 it becomes 1, not 0.
  // 4294967296 is one more than a u32 holds, so it counts as 1 invocation, like text that does not
  // parse. Of two "invocations" entries the first wins, unlike repeated dimensions. In the last
  // row the counter wraps: 6 cycles up to 2^32 and 10 after it make 16.
  const Case cases[] = {
      {"three", {{"invocations", "3"}}, 334},
      {"plus sign", {{"invocations", "+4"}}, 250},
      {"more than the cycles", {{"invocations", "2000"}}, 1},
      {"zero", {{"invocations", "0"}}, 1000},
      {"negative", {{"invocations", "-2"}}, 1000},
      {"not a number", {{"invocations", "abc"}}, 1000},
      {"empty", {{"invocations", ""}}, 1000},
      {"beyond u32", {{"invocations", "4294967296"}}, 1000},
      {"absent", {{"shape", "3"}}, 1000},
      {"first of two", {{"invocations", "2"}, {"invocations", "4"}}, 500},
      {"wrapped counter", {}, 16, 4294967290u, 10},
  };
  for (const Case& c : cases) {
    Step step = Step().kernel("k");
    for (const auto& [name, value] : c.metadata) step.meta(name, value);
    const CalibrationDatabase database = calibrate({profile({tile(0, {step.at(c.start, c.end)})})});
    ASSERT_EQ(database.measurements.size(), 1u) << c.name;
    EXPECT_EQ(database.measurements[0].minimum_cycles, c.cycles) << c.name;
  }
}

TEST(ProfileCalibration, OnlyComputeSamplesWithAKernelCount) {
  // The first three samples have a kernel but the wrong kind, the last has no kernel, so each
  // fails on one condition alone. The clock still comes through as 77.
  const CalibrationDatabase database =
      calibrate({profile({tile(0, {Step(ProfileStepKind::Exchange).kernel("k").at(0, 10),
                                   Step(ProfileStepKind::Synchronization).kernel("k").at(0, 10),
                                   Step(ProfileStepKind::Idle).kernel("k").at(0, 10), Step().at(0, 10)})},
                         77)});
  EXPECT_TRUE(database.measurements.empty());
  EXPECT_EQ(calibration_json(database).dump(),
            R"({"schemaVersion":1,"target":"target","buildId":"build","clockHz":77,"measurements":[]})");
}

TEST(ProfileCalibration, KeysByKernelAndDescribingMetadata) {
  const CalibrationDatabase database = calibrate({profile({tile(
      0, {
             Step().kernel("b").at(0, 1),
             Step().kernel("a").meta("shape", "2").meta("dtype", "f16").at(0, 2),
             // Same dimensions in another order, plus entries that never count.
             Step().kernel("a").meta("reason", "x").meta("dtype", "f16").meta("value", "y").meta("shape", "2").at(0, 3),
             // The last of repeated names wins.
             Step().kernel("a").meta("shape", "9").meta("dtype", "f16").meta("shape", "2").at(0, 4),
             Step().kernel("a").meta("shape", "3").at(0, 5),
             Step().kernel("a").meta("reason", "only").at(0, 6),
             Step().kernel("a").meta("dtype", "f16").at(0, 7),
         })})});
  using Row = std::tuple<std::string, std::map<std::string, std::string>, std::uint64_t, std::uint32_t>;
  std::vector<Row> got;
  for (const CalibrationMeasurement& m : database.measurements) {
    got.emplace_back(m.key.kernel, m.key.dimensions, m.samples, m.minimum_cycles);
  }
  // The samples of 2, 3 and 4 cycles share one key, hence 3 samples with minimum 2. "reason" adds
  // no dimension, so the 6-cycle sample has an empty map and comes first. Kernel b was given first
  // but sorts last.
  const std::vector<Row> expected{
      {"a", {}, 1, 6},
      {"a", {{"dtype", "f16"}}, 1, 7},
      {"a", {{"dtype", "f16"}, {"shape", "2"}}, 3, 2},
      {"a", {{"shape", "3"}}, 1, 5},
      {"b", {}, 1, 1},
  };
  EXPECT_EQ(got, expected);
}

TEST(ProfileCalibration, KeyOrder) {
  const CalibrationKey a{"a", {}};
  const CalibrationKey a_x1{"a", {{"x", "1"}}};
  const CalibrationKey a_x1_y0{"a", {{"x", "1"}, {"y", "0"}}};
  const CalibrationKey a_x2{"a", {{"x", "2"}}};
  const CalibrationKey a_y0{"a", {{"y", "0"}}};
  const CalibrationKey b{"b", {}};
  const std::vector<CalibrationKey> ascending{a, a_x1, a_x1_y0, a_x2, a_y0, b};
  // Equal indices are included, so a key is also shown not to be less than itself. {x=1, y=0}
  // precedes {x=2} because the first pair already decides; {x=2} precedes {y=0} because names are
  // compared before values.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(ascending[i] < ascending[j], i < j) << i << " " << j;
    }
  }
}

TEST(ProfileCalibration, SummarisesAcrossProfiles) {
  // Sorted, the durations of both profiles are 10, 20, 30, 40. The median expected is 20, the
  // lower of the two middle values, and the p95 is 30, the third value and not the maximum.
  const CalibrationDatabase database =
      calibrate({profile({tile(0, {Step().kernel("k").at(0, 40), Step().kernel("k").at(0, 10)})}, 1500),
                 profile({tile(3, {Step().kernel("k").at(5, 35)}), tile(4, {Step().kernel("k").at(0, 20)})}, 1500)});
  EXPECT_EQ(database.clock_hz, 1500u);
  ASSERT_EQ(database.measurements.size(), 1u);
  const CalibrationMeasurement& m = database.measurements[0];
  EXPECT_EQ((std::tuple(m.samples, m.minimum_cycles, m.median_cycles, m.p95_cycles, m.maximum_cycles)),
            std::tuple(4u, 10u, 20u, 30u, 40u));
}

TEST(ProfileCalibration, RefusesNoProfilesAndMixedClocks) {
  struct Case {
    std::vector<ProfileReport> profiles;
    const char* message;
  };
  // Clocks that differ are refused even when the odd profile has no tiles, and when it comes last
  // after two that agree.
  const Case cases[] = {
      {{}, "at least one profile is required"},
      {{profile({tile(0, {Step().kernel("k").at(0, 1)})}, 1500000000), profile({}, 1000000000)},
       "profile clock frequencies differ"},
      {{profile({}, 5), profile({}, 5), profile({}, 6)}, "profile clock frequencies differ"},
  };
  for (const Case& c : cases) {
    try {
      calibrate(c.profiles);
      // Reached when nothing was thrown; without it a call that succeeds would pass unnoticed.
      ADD_FAILURE() << "calibrated: " << c.message;
    } catch (const ProfileError& error) {
      EXPECT_EQ(error.message(), c.message);
      EXPECT_FALSE(error.cause());
    }
  }
}

TEST(ProfileCalibration, JsonForm) {
  // The tile lists k before j and the metadata "shape" before "dtype", so the text below shows
  // that both come out sorted.
  const CalibrationDatabase database = calibrate_profiles(
      std::vector{profile({tile(0, {Step().kernel("k").meta("shape", "4x4").meta("dtype", "f32").at(0, 9),
                                    Step().kernel("j").at(0, 3)})},
                          1000000000)},
      "tgt", "id-1");
  EXPECT_EQ(calibration_json(database).dump(),
            R"({"schemaVersion":1,"target":"tgt","buildId":"id-1","clockHz":1000000000,"measurements":[)"
            R"({"key":{"kernel":"j","dimensions":{}},"samples":1,"minimumCycles":3,"medianCycles":3,)"
            R"("p95Cycles":3,"maximumCycles":3},)"
            R"({"key":{"kernel":"k","dimensions":{"dtype":"f32","shape":"4x4"}},"samples":1,"minimumCycles":9,)"
            R"("medianCycles":9,"p95Cycles":9,"maximumCycles":9}]})");
}

// A hostile profile: every sample its own key. The keys must come out
// complete and in order.
TEST(ProfileCalibration, ManyDistinctKeys) {
  constexpr std::uint32_t kCount = 200000;
  std::vector<package::ExpandedSample> samples;
  samples.reserve(kCount);
  // Runs from 199999 down to 0; the test comes before the decrement, so the unsigned index still
  // reaches 0. Shape i lasts i + 1 cycles, which ties a measurement to its key.
  for (std::uint32_t i = kCount; i-- > 0;) {
    samples.push_back(Step().kernel("k").meta("shape", std::to_string(i)).at(0, i + 1));
  }
  const CalibrationDatabase database = calibrate({profile({tile(0, std::move(samples))})});
  ASSERT_EQ(database.measurements.size(), kCount);
  EXPECT_TRUE(std::is_sorted(database.measurements.begin(), database.measurements.end(),
                             [](const auto& a, const auto& b) { return a.key < b.key; }));
  // Shapes are compared as text, so "10" follows "1" and precedes "2".
  EXPECT_EQ(database.measurements[0].key.dimensions.at("shape"), "0");
  EXPECT_EQ(database.measurements[0].maximum_cycles, 1u);
  EXPECT_EQ(database.measurements[1].key.dimensions.at("shape"), "1");
  EXPECT_EQ(database.measurements[2].key.dimensions.at("shape"), "10");
  EXPECT_TRUE(std::all_of(database.measurements.begin(), database.measurements.end(),
                          [](const auto& m) { return m.samples == 1; }));
}

}  // namespace
}  // namespace zuv::profile
