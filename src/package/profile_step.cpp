/*
 * Maps the words for step kinds to enum values and prints a shared step by index and operation; a
 * default SharedStep prints too, since its arrow operator falls back to a static default step.
 */
#include "package/profile_step.hpp"

#include <ostream>

#include "common/text.hpp"

namespace zuv::package {

ProfileStepKind parse_profile_step_kind(std::string_view text) {
  if (text == "exchange") return ProfileStepKind::Exchange;
  if (text == "compute") return ProfileStepKind::Compute;
  if (text == "synchronization" || text == "sync") return ProfileStepKind::Synchronization;
  if (text == "idle") return ProfileStepKind::Idle;
  throw ParseError("expected exchange, compute, synchronization, or idle");
}

std::ostream& operator<<(std::ostream& out, const SharedStep& step) {
  return out << "step " << step->local_index << " (" << step->operation << ")";
}

}  // namespace zuv::package
