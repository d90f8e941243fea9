// The cycle counters a profiled application would leave behind, from its
// profiling plans: for each profiled tile one 32-bit reading before each
// planned step and one after the last. A small deterministic timing model,
// in cycles of one clock that all tiles share:
//
// - A tile enters profiling 0-383 cycles after the run starts (its skew,
//   drawn from the seed and the physical tile) and takes its first reading.
// - Compute: per invocation 64 + work / 256, where work is the product of the
//   metadata numbers "m", "n" and "k" when any is given, else of the extents
//   "shape" and "filter" ("1x14x14x64"; a missing one counts as 1), else 256;
//   times "invocations" (default 1). Values that are not plain decimal
//   numbers or extents count as missing. A tile runs up to 3% slow and each
//   step has up to 6% jitter.
// - Synchronization: 24 cycles plus up to 15; idle: its "cycles" (64 when
//   missing) plus up to 31.
// - Exchange steps of one (epoch, phase) form a group: the tiles that take
//   part end it together, once the last of them has arrived, after the
//   largest exchange_event_cycles among their steps, each plus up to 23
//   cycles of overrun. Tiles run until they wait at an exchange, and the
//   waiting group with the smallest (epoch, phase) goes first, with every
//   tile waiting at it; so plans that disagree about the order of their
//   exchanges still finish.
// - Arithmetic saturates, and no step other than an exchange takes more than
//   2^32 - 1 cycles, so its two readings still tell its length.
// - A reading is counter_start + cycle, wrapping at 2^32.
#pragma once

#include <cstdint>
#include <vector>

#include "package/application.hpp"

namespace zuv::sim {

struct CounterModel {
  std::uint32_t counter_start = 0xFFC00000;  // counter reading at cycle 0 of the run, so long runs wrap
  std::uint64_t seed = 0;                    // varies the per-tile skew and jitter
};

// For each plan, in order: plan.steps.size() + 1 counter readings. The same
// plans and model give the same readings. Costs O(steps × log(plans)).
std::vector<std::vector<std::uint32_t>> model_counters(const std::vector<package::TileProfilePlan>& plans,
                                                       const CounterModel& model);

}  // namespace zuv::sim
