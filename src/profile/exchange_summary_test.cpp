/*
 * Checks how the sweep splits one step's scheduled window between roles, then how a whole
 * profile's samples add up to the activity and phase figures. Small builders make the activities;
 * the sweep tests pass them straight to `exchange_role_cycles`, while the summary tests put them
 * in steps placed on tiles and run `exchange_activity_summary` over the resulting profile.
 * Expected values are worked out by hand from the start and end cycles, so changing a sample's
 * timing means recomputing the phase figures too.
 */
#include "profile/exchange_summary.hpp"

#include <gtest/gtest.h>

#include "profile/test_profiles.hpp"

namespace zuv::profile {
namespace {

using namespace testing;
using package::ExchangeActivityKind;
using package::ProfileExchangeActivity;
using package::ProfileStepKind;

constexpr auto kExchange = ProfileStepKind::Exchange;

// The builders take a half-open range, [start, end), counted from the start of the step's window,
// and don't check it, so a case can pass a reversed or empty one.
ProfileExchangeActivity send(std::uint32_t start, std::uint32_t end) {
  return {ExchangeActivityKind::Send, start, end};
}
ProfileExchangeActivity receive(std::uint32_t start, std::uint32_t end) {
  return {ExchangeActivityKind::Receive, start, end};
}
ProfileExchangeActivity busy(std::uint32_t start, std::uint32_t end) {
  return {ExchangeActivityKind::PartnerBusy, start, end};
}

TEST(ProfileExchangeRoles, SplitsTheScheduledWindow) {
  struct Case {
    const char* name;
    std::vector<ProfileExchangeActivity> activities;
    std::uint32_t event_cycles;
    ExchangeRoleCycles expected;  // send, receive, simultaneous, partner busy, idle
  };
  // Nested sends need a count rather than a flag: at 8 the inner send ends but one is still
  // active, so all 10 cycles count, once. Back to back, both changes at 10 are applied before the
  // next gap is measured, so nothing is simultaneous. A reversed range must be dropped, or its end
  // would be swept first and take the count below zero.
  const Case cases[] = {
      {"overlapping send and receive", {send(0, 10), receive(5, 15)}, 20, {10, 10, 5, 0, 5}},
      {"clipped at the window's end", {send(10, 30)}, 20, {10, 0, 0, 0, 10}},
      {"beyond the window", {receive(25, 30)}, 20, {0, 0, 0, 0, 20}},
      {"starting at the window's end", {receive(20, 30)}, 20, {0, 0, 0, 0, 20}},
      {"ending before it starts", {send(10, 5), send(7, 7)}, 20, {0, 0, 0, 0, 20}},
      {"no activities", {}, 20, {0, 0, 0, 0, 20}},
      {"no window", {send(0, 10)}, 0, {0, 0, 0, 0, 0}},
      {"nested sends", {send(5, 8), send(0, 10)}, 10, {10, 0, 0, 0, 0}},
      {"partner busy over a send", {busy(0, 20), send(5, 10)}, 20, {5, 0, 0, 20, 0}},
      {"all at once", {receive(0, 20), send(0, 20), busy(10, 20)}, 30, {20, 20, 20, 10, 10}},
      {"back to back", {receive(10, 20), send(0, 10)}, 20, {10, 10, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange_role_cycles(c.activities, c.event_cycles), c.expected) << c.name;
}

// Kernel and idle samples must leave every field at its default, which the defaulted equality
// checks in one go.
TEST(ProfileExchangeSummary, ProfileWithoutExchangesIsAllZero) {
  const auto report = profile({tile(0, {Step().kernel("k").at(0, 10), Step(ProfileStepKind::Idle).at(10, 20)})});
  EXPECT_EQ(exchange_activity_summary(report), ExchangeActivitySummary{});
}

TEST(ProfileExchangeSummary, CountsSamplesIntervalsAndRoles) {
  const auto report = profile({
      tile(0,
           {
               // No scheduled cycles: counted as an exchange sample only.
               Step(kExchange).phase(1).exchange(0, {send(0, 10)}).at(0, 10),
               // Scheduled but not described: in the phase figures only.
               Step(kExchange).phase(2).exchange(30).at(10, 50),
               Step(kExchange).phase(3).exchange(20, {send(0, 10), receive(5, 15), busy(0, 2)}).at(50, 70),
           }),
      tile(1, {Step(kExchange).phase(3).exchange(20, {send(10, 30), receive(25, 30)}).at(50, 75)}),
  });
  ExchangeActivitySummary expected;
  expected.exchange_samples = 4;
  expected.described_samples = 2;
  expected.send_intervals = 2;
  // Intervals are counted before clipping, so receive(25, 30) counts here although it lies beyond
  // its 20-cycle window and adds no receive cycles.
  expected.receive_intervals = 2;
  expected.partner_busy_intervals = 1;
  // The second send, 10 to 30, is clipped at 20 and gives 10 cycles.
  expected.estimated_send_work_cycles = 10 + 10;
  expected.estimated_receive_work_cycles = 10;
  expected.estimated_simultaneous_work_cycles = 5;
  expected.estimated_partner_busy_work_cycles = 2;
  expected.estimated_idle_work_cycles = 5 + 10;
  // Phase 2: one sample 10..50, scheduled 30. Phase 3: starts 50 and 50,
  // ends 70 and 75, scheduled 20.
  expected.measured_phase_cycles = 40 + 25;
  // Phase 3 has two samples but adds its largest schedule once, 20 rather than 40.
  expected.scheduled_event_cycles = 30 + 20;
  expected.arrival_wait_cycles = 0;
  expected.phase_boundary_cycles = 10 + 5;
  EXPECT_EQ(exchange_activity_summary(report), expected);
}

// The boundary figure saturates: in the first case 170 - 130 = 40 measured cycles fall short of
// the 50 scheduled, giving 0. With another epoch each tile's exchange is a phase of its own, so
// the 30-cycle wait disappears and only the first, 60 against 50, runs over.
TEST(ProfileExchangeSummary, ComparesEachPhaseWithItsSchedule) {
  struct Case {
    const char* name;
    std::uint32_t second_epoch, second_end;
    std::uint64_t measured, scheduled, arrival_wait, boundary;
  };
  // Tile 0 starts the axis at 0 and reaches the exchange at 100, ending at
  // 160; tile 1 reaches it at 130. Each schedules 50 cycles.
  const Case cases[] = {
      {"same phase", 0, 170, 40, 50, 30, 0},
      {"same phase, late end", 0, 190, 60, 50, 30, 10},
      {"another epoch", 1, 170, 60 + 40, 100, 0, 10},
  };
  for (const Case& c : cases) {
    const auto report = profile({
        tile(0, {Step().kernel("k").at(0, 100), Step(kExchange).phase(4).exchange(50).at(100, 160)}),
        tile(1, {Step().kernel("k").at(0, 130),
                 Step(kExchange).phase(4, c.second_epoch).exchange(50).at(130, c.second_end)}),
    });
    const ExchangeActivitySummary summary = exchange_activity_summary(report);
    EXPECT_EQ(summary.measured_phase_cycles, c.measured) << c.name;
    EXPECT_EQ(summary.scheduled_event_cycles, c.scheduled) << c.name;
    EXPECT_EQ(summary.arrival_wait_cycles, c.arrival_wait) << c.name;
    EXPECT_EQ(summary.phase_boundary_cycles, c.boundary) << c.name;
  }
}

// The first start is 6 cycles before the 32-bit counter wraps, so tile 1's start at 4 has offset
// 10 and its end at 30 has offset 36, which leaves 36 - 10 = 26 measured cycles.
TEST(ProfileExchangeSummary, OffsetsRunFromTheOriginAcrossACounterWrap) {
  const auto report = profile({
      tile(0, {Step(kExchange).phase(1).exchange(10).at(4294967290u, 20)}),
      tile(1, {Step(kExchange).phase(1).exchange(10).at(4, 30)}),
  });
  const ExchangeActivitySummary summary = exchange_activity_summary(report);
  EXPECT_EQ(summary.arrival_wait_cycles, 10u);
  EXPECT_EQ(summary.measured_phase_cycles, 26u);
}

// A hostile profile: every sample its own (phase, epoch), strided so that a
// table indexed by their low bits would put them all in one bucket.
TEST(ProfileExchangeSummary, ManyDistinctPhases) {
  constexpr std::uint32_t kCount = 200000;
  std::vector<package::ExpandedSample> samples;
  samples.reserve(kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    // Swapping the 16-bit halves loses no bits, so the phases stay distinct while their low halves
    // only take values 0 to 3. Each sample lasts 2 cycles against 1 scheduled, so every phase adds
    // 2 measured cycles and 1 boundary cycle.
    samples.push_back(Step(kExchange).phase((i << 16) | (i >> 16), i % 3).exchange(1).at(3 * i, 3 * i + 2));
  }
  const ExchangeActivitySummary summary = exchange_activity_summary(profile({tile(0, std::move(samples))}));
  EXPECT_EQ(summary.exchange_samples, kCount);
  EXPECT_EQ(summary.measured_phase_cycles, 2u * kCount);
  EXPECT_EQ(summary.scheduled_event_cycles, kCount);
  EXPECT_EQ(summary.phase_boundary_cycles, kCount);
  EXPECT_EQ(summary.arrival_wait_cycles, 0u);
}

}  // namespace
}  // namespace zuv::profile
