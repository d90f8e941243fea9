// The exchange activity summary. What depends on a step alone (its phase,
// its activity counts, the split of its scheduled window by role) is worked
// out once per distinct step and multiplied by the number of its samples;
// the one pass over the samples counts them and keeps, per exchange phase,
// the four figures the phase comparison needs. Phases are told apart by
// (phase, epoch) through a randomly seeded table, since both numbers come
// from the file. No entry span is removed here: offsets are measured from
// the cycle origin.
#include "profile/exchange_summary.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/dense_index.hpp"
#include "profile/timing.hpp"

namespace zuv::profile {
namespace {

using package::ExchangeActivityKind;
using package::ProfileExchangeActivity;

struct Event {
  std::uint32_t position;
  std::uint8_t counter;  // the activity kind
  std::int8_t delta;
};

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// The sweep, with the event list passed in so that the summary can reuse
// one buffer for all steps.
ExchangeRoleCycles sweep(std::span<const ProfileExchangeActivity> activities, std::uint32_t event_cycles,
                         std::vector<Event>& events) {
  events.clear();
  for (const ProfileExchangeActivity& activity : activities) {
    const auto counter = static_cast<std::uint8_t>(activity.kind);
    if (counter > static_cast<std::uint8_t>(ExchangeActivityKind::PartnerBusy)) continue;
    const std::uint32_t start = std::min(activity.start_cycle, event_cycles);
    const std::uint32_t end = std::min(activity.end_cycle, event_cycles);
    if (start >= end) continue;
    events.push_back({start, counter, +1});
    events.push_back({end, counter, -1});
  }
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.position < b.position; });

  ExchangeRoleCycles out;
  std::array<std::int64_t, 3> active{};  // sends, receives, partner-busy
  std::uint64_t cursor = 0;
  for (std::size_t i = 0; i < events.size();) {
    const std::uint32_t position = events[i].position;
    const std::uint64_t gap = saturating_sub(position, cursor);
    const bool sending = active[0] > 0;
    const bool receiving = active[1] > 0;
    const bool partner_busy = active[2] > 0;
    if (sending) out.send += gap;
    if (receiving) out.receive += gap;
    if (sending && receiving) out.simultaneous += gap;
    if (partner_busy) out.partner_busy += gap;
    if (active[0] == 0 && active[1] == 0 && active[2] == 0) out.idle += gap;
    for (; i < events.size() && events[i].position == position; ++i) active[events[i].counter] += events[i].delta;
    cursor = position;
  }
  out.idle += saturating_sub(event_cycles, cursor);
  return out;
}

struct ExchangePhase {
  std::uint64_t earliest_start;
  std::uint64_t latest_start;
  std::uint64_t latest_end;
  std::uint64_t scheduled;
};

}  // namespace

ExchangeRoleCycles exchange_role_cycles(std::span<const ProfileExchangeActivity> activities,
                                        std::uint32_t event_cycles) {
  std::vector<Event> events;
  return sweep(activities, event_cycles, events);
}

ExchangeActivitySummary exchange_activity_summary(const package::ProfileReport& report) {
  ExchangeActivitySummary out;
  const std::uint32_t origin = cycle_origin(report);

  // The exchange phase each step belongs to, if it has scheduled cycles.
  constexpr std::uint32_t kNoPhase = 0xFFFFFFFF;
  DenseIndex<2> phase_numbers;  // (phase, epoch) → index into phases
  std::vector<std::uint32_t> phase_of(report.steps.size(), kNoPhase);
  for (std::size_t s = 0; s < report.steps.size(); ++s) {
    const package::ProfileStep& step = report.steps[s];
    if (step.kind == package::ProfileStepKind::Exchange && step.exchange_event_cycles != 0) {
      phase_of[s] = phase_numbers.insert({step.phase, step.epoch}).first;
    }
  }

  // Per sample only the phase figures, which depend on its timing; what
  // depends on the step alone is added up per step, times its samples.
  std::vector<ExchangePhase> phases(phase_numbers.size(), ExchangePhase{~std::uint64_t{0}, 0, 0, 0});
  std::vector<std::uint64_t> uses(report.steps.size(), 0);
  for (const package::TileProfile& tile : report.tiles) {
    for (const package::CycleSample& sample : tile.samples) {
      ++uses[sample.step];
      const std::uint32_t index = phase_of[sample.step];
      if (index == kNoPhase) continue;
      const NormalisedSample at = normalise(sample, origin, 0);
      ExchangePhase& phase = phases[index];
      phase.earliest_start = std::min(phase.earliest_start, at.offset);
      phase.latest_start = std::max(phase.latest_start, at.offset);
      phase.latest_end = std::max(phase.latest_end, at.end);
      phase.scheduled = std::max<std::uint64_t>(phase.scheduled, report.steps[sample.step].exchange_event_cycles);
    }
  }

  std::vector<Event> events;
  for (std::size_t s = 0; s < report.steps.size(); ++s) {
    const package::ProfileStep& step = report.steps[s];
    const std::uint64_t n = uses[s];
    if (n == 0 || step.kind != package::ProfileStepKind::Exchange) continue;
    out.exchange_samples += n;
    if (step.exchange_event_cycles == 0 || step.exchange_activities.empty()) continue;
    out.described_samples += n;
    for (const ProfileExchangeActivity& activity : step.exchange_activities) {
      switch (activity.kind) {
        case ExchangeActivityKind::Send: out.send_intervals += n; break;
        case ExchangeActivityKind::Receive: out.receive_intervals += n; break;
        case ExchangeActivityKind::PartnerBusy: out.partner_busy_intervals += n; break;
      }
    }
    const ExchangeRoleCycles roles = sweep(step.exchange_activities, step.exchange_event_cycles, events);
    out.estimated_send_work_cycles += n * roles.send;
    out.estimated_receive_work_cycles += n * roles.receive;
    out.estimated_simultaneous_work_cycles += n * roles.simultaneous;
    out.estimated_partner_busy_work_cycles += n * roles.partner_busy;
    out.estimated_idle_work_cycles += n * roles.idle;
  }

  for (const ExchangePhase& phase : phases) {
    if (phase.scheduled == 0) continue;  // a phase no sample reached
    const std::uint64_t measured = saturating_sub(phase.latest_end, phase.latest_start);
    out.measured_phase_cycles += measured;
    out.scheduled_event_cycles += phase.scheduled;
    out.arrival_wait_cycles += saturating_sub(phase.latest_start, phase.earliest_start);
    out.phase_boundary_cycles += saturating_sub(measured, phase.scheduled);
  }
  return out;
}

}  // namespace zuv::profile
