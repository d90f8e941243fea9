// The profiled part of a sample package: per-tile profiling plans shaped like
// the device compiler's, the "profile.cycles" output binding that carries the
// counters, and the device output of one modelled run of the package.
//
// The device output is computed from the package as written (its output
// bindings and their slices), so the two always match; the counters come from
// a small deterministic timing model described in sample_profile.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "package/schema/application.capnp.h"

namespace zuv::tools {

struct ProfileSettings {
  std::uint32_t steps = 0;  // steps in every tile's profiling plan
  std::uint64_t seed = 1;
  // Counter value at cycle 0 of the run (the earliest moment a tile can
  // enter profiling). Close to 2^32 so a long run wraps the counter once.
  std::uint32_t counter_start = 0xFFC00000;
};

inline constexpr const char* kCycleBindingName = "profile.cycles";

// Bytes of one tile's counter array: a reading before every step and one
// after the last.
std::uint64_t cycle_slice_bytes(std::uint32_t steps);

// Fills one plan per tile of `root` (in tile order), all following the same
// compiled schedule: the same kinds, texts and phases at each step index.
void write_profiled_plans(package::schema::Application::Builder root, const ProfileSettings& settings);

// Fills `binding` as the counter binding: one slice per tile of `root`, each
// `cycle_slice_bytes` long at `tile_address`, packed one after another.
void write_cycle_binding(package::schema::Binding::Builder binding, package::schema::Application::Reader root,
                         std::uint32_t steps, std::uint32_t tile_address);

// The device output of one run: every output binding laid out one after
// another, each as long as its furthest slice end; regular outputs filled
// from the seed, the counter binding from the timing model. Throws
// std::runtime_error when a counter slice does not match its tile's plan.
std::vector<std::uint8_t> device_output(package::schema::Application::Reader root, const ProfileSettings& settings);

}  // namespace zuv::tools
