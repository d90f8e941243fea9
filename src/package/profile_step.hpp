// The profiled step shared by packages (profiling plans) and profile files
// (samples).
#pragma once

#include <cstdint>
#include <string_view>

namespace zuv::package {

enum class ProfileStepKind : std::uint16_t { Exchange = 0, Compute = 1, Synchronization = 2, Idle = 3 };

// "exchange", "compute", "synchronization" or "sync", "idle" (exact match);
// anything else throws ParseError "expected exchange, compute, synchronization, or idle".
ProfileStepKind parse_profile_step_kind(std::string_view text);

}  // namespace zuv::package
