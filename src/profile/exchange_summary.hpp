// How a profile's exchange steps spent their scheduled cycles, and how the
// measured exchange phases compare with the schedule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "package/profile_report.hpp"

namespace zuv::profile {

// The division of one exchange step's scheduled window. `simultaneous` is
// also counted in `send` and `receive`; `partner_busy` may overlap any of
// them; `idle` is the part no activity covers.
struct ExchangeRoleCycles {
  std::uint64_t send = 0;
  std::uint64_t receive = 0;
  std::uint64_t simultaneous = 0;
  std::uint64_t partner_busy = 0;
  std::uint64_t idle = 0;

  friend bool operator==(const ExchangeRoleCycles&, const ExchangeRoleCycles&) = default;
};

struct ExchangeActivitySummary {
  std::size_t exchange_samples = 0;
  std::size_t described_samples = 0;  // with scheduled cycles and activities
  std::size_t send_intervals = 0;
  std::size_t receive_intervals = 0;
  std::size_t partner_busy_intervals = 0;
  std::uint64_t estimated_send_work_cycles = 0;
  std::uint64_t estimated_receive_work_cycles = 0;
  std::uint64_t estimated_simultaneous_work_cycles = 0;
  std::uint64_t estimated_partner_busy_work_cycles = 0;
  std::uint64_t estimated_idle_work_cycles = 0;
  // Over exchange phases, the samples of all tiles with one (phase, epoch)
  // and scheduled cycles, on the axis from the cycle origin:
  std::uint64_t measured_phase_cycles = 0;   // latest end − latest start
  std::uint64_t scheduled_event_cycles = 0;  // the largest scheduled cycles
  std::uint64_t arrival_wait_cycles = 0;     // latest start − earliest start
  std::uint64_t phase_boundary_cycles = 0;   // measured beyond scheduled

  friend bool operator==(const ExchangeActivitySummary&, const ExchangeActivitySummary&) = default;
};

// One pass over the samples. Never fails.
ExchangeActivitySummary exchange_activity_summary(const package::ProfileReport& report);

// Sweeps the activities over the window [0, event_cycles); the parts of
// activities outside it count nowhere.
ExchangeRoleCycles exchange_role_cycles(std::span<const package::ProfileExchangeActivity> activities,
                                        std::uint32_t event_cycles);

}  // namespace zuv::profile
