// Builders for the small profiles of the profile library's unit tests:
//   profile({tile(0, {Step().kernel("conv").at(100, 150)})})
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "package/profile_report.hpp"

namespace zuv::profile::testing {

// Each setter changes the one step held here and returns the builder, so calls chain until at()
// joins that step to a start and end cycle. The samples go into tile(), and the tiles into
// profile(), which has make_profile_report build the report.
class Step {
 public:
  explicit Step(package::ProfileStepKind kind = package::ProfileStepKind::Compute) { step_.kind = kind; }

  Step& kernel(std::string_view text) {
    step_.kernel = text;
    return *this;
  }
  Step& operation(std::string_view text) {
    step_.operation = text;
    return *this;
  }
  // Leaving out the epoch sets it back to 0, whatever an earlier call gave.
  Step& phase(std::uint32_t phase, std::uint32_t epoch = 0) {
    step_.phase = phase;
    step_.epoch = epoch;
    return *this;
  }
  // Appends, so repeated calls list entries in call order; the other setters replace.
  Step& meta(std::string_view name, std::string_view value) {
    step_.metadata.push_back({name, value});
    return *this;
  }
  Step& exchange(std::uint32_t event_cycles, std::vector<package::ProfileExchangeActivity> activities = {}) {
    step_.exchange_event_cycles = event_cycles;
    step_.exchange_activities = std::move(activities);
    return *this;
  }

  const package::ProfileStep& step() const { return step_; }
  package::ExpandedSample at(std::uint32_t start, std::uint32_t end) const { return {step_, start, end}; }

 private:
  package::ProfileStep step_;
};

inline package::ExpandedTile tile(std::uint32_t physical_tile, std::vector<package::ExpandedSample> samples) {
  return {physical_tile, std::move(samples)};
}

// At the default clock of 1000 Hz one cycle lasts one millisecond.
inline package::ProfileReport profile(const std::vector<package::ExpandedTile>& tiles, std::uint64_t clock_hz = 1000) {
  return package::make_profile_report(clock_hz, tiles);
}

}  // namespace zuv::profile::testing
