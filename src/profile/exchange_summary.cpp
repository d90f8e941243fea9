// The exchange activity summary: one pass over the exchange samples that
// splits each described step's scheduled window by role and keeps, per
// exchange phase, the four figures the phase comparison needs. Phases are
// told apart by (phase, epoch) through a randomly seeded table, since both
// numbers come from the file. No entry span is removed here: offsets are
// measured from the cycle origin.
#include "profile/exchange_summary.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "profile/dense_index.hpp"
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
  detail::DenseIndex<2> phase_numbers;  // (phase, epoch) → index into phases
  std::vector<ExchangePhase> phases;
  std::vector<Event> events;
  for (const package::TileProfile& tile : report.tiles) {
    for (const package::CycleSample& sample : tile.samples) {
      const package::ProfileStep& step = *sample.step;
      if (step.kind != package::ProfileStepKind::Exchange) continue;
      ++out.exchange_samples;
      const std::uint32_t scheduled = step.exchange_event_cycles;
      if (scheduled == 0) continue;

      const NormalisedSample at = normalise(sample, origin, 0);
      const auto [index, added] = phase_numbers.insert({step.phase, step.epoch});
      if (added) phases.push_back({at.offset, at.offset, at.end, scheduled});
      ExchangePhase& phase = phases[index];
      phase.earliest_start = std::min(phase.earliest_start, at.offset);
      phase.latest_start = std::max(phase.latest_start, at.offset);
      phase.latest_end = std::max(phase.latest_end, at.end);
      phase.scheduled = std::max<std::uint64_t>(phase.scheduled, scheduled);

      if (step.exchange_activities.empty()) continue;
      ++out.described_samples;
      for (const ProfileExchangeActivity& activity : step.exchange_activities) {
        switch (activity.kind) {
          case ExchangeActivityKind::Send: ++out.send_intervals; break;
          case ExchangeActivityKind::Receive: ++out.receive_intervals; break;
          case ExchangeActivityKind::PartnerBusy: ++out.partner_busy_intervals; break;
        }
      }
      const ExchangeRoleCycles roles = sweep(step.exchange_activities, scheduled, events);
      out.estimated_send_work_cycles += roles.send;
      out.estimated_receive_work_cycles += roles.receive;
      out.estimated_simultaneous_work_cycles += roles.simultaneous;
      out.estimated_partner_busy_work_cycles += roles.partner_busy;
      out.estimated_idle_work_cycles += roles.idle;
    }
  }
  for (const ExchangePhase& phase : phases) {
    const std::uint64_t measured = saturating_sub(phase.latest_end, phase.latest_start);
    out.measured_phase_cycles += measured;
    out.scheduled_event_cycles += phase.scheduled;
    out.arrival_wait_cycles += saturating_sub(phase.latest_start, phase.earliest_start);
    out.phase_boundary_cycles += saturating_sub(measured, phase.scheduled);
  }
  return out;
}

}  // namespace zuv::profile
