/*
 * Tests how cycle counters are cut out of a device output and paired with planned steps. The tests
 * build an Application by hand, with output bindings that decide where the counters lie and plans
 * that decide how many are expected, then run profile_report over bytes made to match.
 * profile_output_bytes is checked alongside it: cutting the output to that length must change
 * neither the report nor the error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "common/test_progress.hpp"
#include "package/application.hpp"
#include "package/package_error.hpp"

namespace zuv::package {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Equal arguments give equal steps, so expected reports can be built from fresh calls and compared
// by content.
ProfileStep step(std::uint32_t index, const char* operation) {
  ProfileStep s;
  s.local_index = index;
  s.operation = operation;
  s.kind = ProfileStepKind::Compute;
  s.kernel = "k";
  s.metadata = {{"invocations", "2"}};
  return s;
}

Binding binding(const char* name, std::vector<RegionSlice> slices) {
  return {name, "u32", {}, std::move(slices)};
}

// Little-endian counter values at `at` of a zeroed output of `size` bytes.
std::vector<std::uint8_t> output_with(std::size_t size, std::size_t at, std::vector<std::uint32_t> values) {
  // The filler is 0xEE, so a counter read from the wrong place shows up as a large odd value
  // rather than a plausible zero.
  std::vector<std::uint8_t> out(size, 0xEE);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Shifting puts the low byte first whatever the host's byte order; at() throws if the values
    // do not fit in the output.
    for (int b = 0; b < 4; ++b) out.at(at + 4 * i + b) = static_cast<std::uint8_t>(values[i] >> (8 * b));
  }
  return out;
}

TEST(BindingSize, LargestSliceEndSaturating) {
  EXPECT_EQ(binding_size(binding("a", {})), 0u);
  // The size is the furthest end, not the sum: 90 + 10 = 100 beats 0 + 40, although the slice that
  // ends last comes first.
  EXPECT_EQ(binding_size(binding("a", {{0, 0, 90, 10}, {1, 0, 0, 40}})), 100u);
  EXPECT_EQ(binding_size(binding("a", {{0, 0, kMax - 3, 4}})), kMax);
  // The second slice ends at 2 and must not pull the saturated size back down.
  EXPECT_EQ(binding_size(binding("a", {{0, 0, kMax - 3, 5}, {0, 0, 1, 1}})), kMax);
}

TEST(ProfileExtraction, PairsCountersWithTheStepsTheyBracket) {
  Application application;
  // A first output whose slices end at byte 100 puts the counters there.
  application.outputs = {binding("a", {{0, 0, 60, 40}, {1, 0, 0, 8}}), binding("empty", {}),
                         binding("profile.cycles", {{5, 0, 0, 8}, {7, 0, 8, 16}, {5, 0, 24, 4}})};
  // Tile 7 has three steps, so it needs four counters, 16 bytes, at 100 + 8 = 108. Tile 5 has no
  // steps but still needs one counter, 4 bytes, at 100 + 24 = 124. The report follows the order of
  // the plans, not of the slices.
  application.profile_tiles = {{7, {step(0, "s0"), step(1, "s1"), step(2, "s2")}}, {5, {}}};
  const auto output = output_with(128, 108, {100, 150, 400, 410});

  // Tile 5's later, 4-byte slice wins over its first one; no steps, no samples.
  const ProfileReport want = make_profile_report(
      1'000'000, {{7, {{step(0, "s0"), 100, 150}, {step(1, "s1"), 150, 400}, {step(2, "s2"), 400, 410}}}, {5, {}}});
  EXPECT_EQ(application.profile_report(output, 1'000'000), want);

  // Only the outputs up to the end of the last counters are read.
  EXPECT_EQ(application.profile_output_bytes(), 128u);
  EXPECT_EQ(application.profile_report(std::span(output).first(128), 1'000'000), want);

  // Wrapping and backward counters are carried unchanged.
  application.outputs = {binding("profile.cycles", {{7, 0, 0, 16}})};
  application.profile_tiles = {{7, {step(0, "a"), step(1, "b"), step(2, "c")}}};
  // Neighbouring samples share a counter: step a runs from 0xFFFFFFF0 to 0x10, b from 0x10 to 0x8,
  // and c from 0x8 to 0x8.
  const auto wrapped = application.profile_report(output_with(16, 0, {0xFFFFFFF0, 0x10, 0x8, 0x8}), 1);
  EXPECT_EQ(wrapped.tiles[0].samples[0].end_cycle, 0x10u);
  EXPECT_EQ(wrapped.tiles[0].samples[1].end_cycle, 0x8u);
}

TEST(ProfileExtraction, ReportsTheTilesDone) {
  using ::testing::ElementsAre;
  using ::testing::StartsWith;
  Application application;
  application.outputs = {binding("profile.cycles", {{3, 0, 0, 8}, {4, 0, 8, 8}})};
  application.profile_tiles = {{3, {step(0, "a")}}, {4, {step(0, "a")}}};
  progress_test::DrawingProgress meter;
  const ProfileReport report = application.profile_report(output_with(16, 0, {1, 2, 3, 4}), 1'000'000, &meter.progress);
  EXPECT_EQ(report.tiles.size(), 2u);
  EXPECT_THAT(meter.terminal.lines(),
              ElementsAre(StartsWith("extracting  0%  0/2 tiles"), StartsWith("extracting  50%  1/2 tiles  "),
                          StartsWith("extracting  100%  2/2 tiles  ")));
  EXPECT_TRUE(meter.terminal.erased());

  // A tile that fails takes the line with it.
  application.profile_tiles.push_back({5, {step(0, "a")}});
  progress_test::DrawingProgress failed;
  EXPECT_THROW((void)application.profile_report(output_with(16, 0, {1, 2, 3, 4}), 1, &failed.progress), PackageError);
  // Tile 5 has no slice and throws before its advance, leaving the lines for 0, 1 and 2 of 3
  // tiles.
  EXPECT_EQ(failed.terminal.lines().size(), 3u);
  EXPECT_TRUE(failed.terminal.erased());
}

TEST(ProfileExtraction, NoPlansGiveAnEmptyReport) {
  Application application;
  application.outputs = {binding("profile.cycles", {{9, 0, kMax, 4}})};  // never read
  // Without plans the loop over tiles has no rounds, so neither the slice's overflowing range nor
  // the empty output raises an error.
  const ProfileReport report = application.profile_report({}, 42);
  EXPECT_EQ(report, (ProfileReport{42, {}, {}}));
}

struct Failure {
  const char* name;
  std::vector<Binding> outputs;
  std::vector<TileProfilePlan> plans;
  std::size_t output_size;
  // The text after the "invalid package: " prefix, which the test adds itself.
  const char* message;
};

class ProfileExtractionFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(ProfileExtractionFailure, Message) {
  const Failure& f = GetParam();
  Application application;
  application.outputs = f.outputs;
  application.profile_tiles = f.plans;
  const std::vector<std::uint8_t> output(f.output_size);
  // The same failure from the part of the output a caller keeps.
  const std::size_t kept =
      static_cast<std::size_t>(std::min<std::uint64_t>(application.profile_output_bytes(), output.size()));
  // Both passes must fail alike because a slice is looked up and its range checked before the
  // output's length is. In NoSliceForTile, for instance, profile_output_bytes gives 0, and the
  // empty span still yields the missing slice's message.
  for (const std::span<const std::uint8_t> given :
       {std::span<const std::uint8_t>(output), std::span<const std::uint8_t>(output).first(kept)}) {
    try {
      application.profile_report(given, 1);
      FAIL() << "extracted";
    } catch (const PackageError& error) {
      EXPECT_EQ(error.kind(), PackageError::Kind::Invalid);
      // The span's size is printed to tell which of the two passes went wrong.
      EXPECT_EQ(std::string(error.what()), std::string("invalid package: ") + f.message) << given.size();
    }
  }
}

// Three steps take four counters, so the one slice size accepted for tile 3 is 16; the cases with
// 12 and 20 are one counter off on either side.
const std::vector<TileProfilePlan> kThreeSteps{{3, {step(0, "a"), step(1, "b"), step(2, "c")}}};

// Each overflow case passes the checks that come before its own. In OutputSizesOverflow the first
// binding ends exactly at kMax, so one more byte is too many. In BasePlusOffsetOverflows the base
// of 16 leaves room for an offset of kMax - 16, less than kMax - 8. In RangeOverflows the base is
// 0, so the start fits, but 16 bytes do not fit in the 8 left above it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileExtractionFailure,
    ::testing::Values(
        Failure{"NoProfileBinding", {binding("a", {})}, {}, 0, "application has no cycle profile binding"},
        Failure{"NoSliceForTile",
                {binding("profile.cycles", {{4, 0, 0, 16}})},
                kThreeSteps,
                16,
                "cycle profile has no slice for tile 3"},
        Failure{"SliceTooShort",
                {binding("profile.cycles", {{3, 0, 0, 12}})},
                kThreeSteps,
                16,
                "cycle profile slice for tile 3 has size 12, expected 16"},
        Failure{"SliceTooLong",
                {binding("profile.cycles", {{3, 0, 0, 20}})},
                kThreeSteps,
                32,
                "cycle profile slice for tile 3 has size 20, expected 16"},
        Failure{"OutputOneByteShort",
                {binding("a", {{0, 0, 0, 8}}), binding("profile.cycles", {{3, 0, 4, 16}})},
                kThreeSteps,
                27,
                "profile binding exceeds runtime output"},
        Failure{"OutputSizesOverflow",
                {binding("a", {{0, 0, kMax - 10, 10}}), binding("b", {{0, 0, 0, 1}}),
                 binding("profile.cycles", {{3, 0, 0, 16}})},
                kThreeSteps,
                16,
                "output binding size overflow"},
        Failure{"BasePlusOffsetOverflows",
                {binding("a", {{0, 0, 0, 16}}), binding("profile.cycles", {{3, 0, kMax - 8, 16}})},
                kThreeSteps,
                64,
                "profile output offset overflow"},
        Failure{"RangeOverflows",
                {binding("profile.cycles", {{3, 0, kMax - 8, 16}})},
                kThreeSteps,
                64,
                "profile output range overflow"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuv::package
